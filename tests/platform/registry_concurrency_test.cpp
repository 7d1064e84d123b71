// Several processes on one registry, as careless users meet it: a stalled writer, a registration
// racing another module's unregistration, an import that runs into a full disk, a registry that
// cannot be opened, output that cannot be written. The tools run as child processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace {

using korva::test::ChildOptions;
using korva::test::ChildResult;
using korva::test::RunChild;

constexpr const char* kSimulationClass = "{E3DB549F-4B85-4653-A139-B5EAD52307B5}";

// Runs one of the tools (or a shell line) on the test's registry. Writers that race wait for
// the lock as long as the tools do by default: a slow (sanitized) writer may hold it for a while.
ChildResult RunTool(const std::string& program, const std::vector<std::string>& args,
                    std::vector<std::string> environment = {}) {
    ChildOptions options;
    options.environment = std::move(environment);
    options.deadline = std::chrono::seconds(20);
    return RunChild(program, args, options);
}

ChildResult Shell(const std::string& line) {
    return RunTool("/bin/sh", {"-c", line});
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

bool KeyExists(HKEY root, const std::string& path) {
    TRegistry registry(KEY_READ);
    registry.SetRootKey(root);
    return registry.KeyExists("\\" + path);
}

std::optional<std::string> ReadDefault(HKEY root, const std::string& path) {
    TRegistry registry(KEY_READ);
    registry.SetRootKey(root);
    if (!registry.OpenKeyReadOnly("\\" + path))
        return std::nullopt;
    return registry.ReadString("");
}

class RegistryConcurrencyTest : public ::testing::Test {
  protected:
    korva::test::PrivateRegistry privateRegistry_;
    const std::string directory_ = privateRegistry_.directory();
};

// A writer stopped in the middle of its transaction holds the write lock. Readers go on with the
// registry as it was; another writer gives up within its wait and says why, naming the registry.
TEST_F(RegistryConcurrencyTest, AStalledWriterHoldsUpNoReaderAndOtherWritersSaySo) {
    ASSERT_EQ(korva::test::RegisterSimulationServer(), S_OK);
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Software\\Stall", true));
        ASSERT_TRUE(registry.WriteString("v", "before"));
    }

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        RegistryTransaction transaction;
        TRegistry registry;
        const bool wrote = transaction.ok() && registry.OpenKey("Software\\Stall", false) &&
                           registry.WriteString("v", "during");
        const char state = wrote ? 'w' : 'x';
        if (write(ready[1], &state, 1) != 1)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char state = 0;
    ASSERT_EQ(poll(&wait, 1, 20000), 1) << "the writer did not begin";
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'w');

    const ChildResult query = RunTool(REG_TOOL_PATH, {"query", "HKCU\\Software\\Stall", "/v", "v"});
    EXPECT_FALSE(query.timedOut);
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_NE(query.out.find("REG_SZ    before"), std::string::npos) << query.out;

    // A writer that waits only briefly, so that its refusal shows within the child's deadline.
    const ChildResult add =
        RunTool(REG_TOOL_PATH, {"add", "HKCU\\Software\\Stall", "/v", "w", "/d", "x", "/f"},
                {"KORVA_REGISTRY_WAIT_MS=300"});
    EXPECT_FALSE(add.timedOut);
    EXPECT_EQ(add.exitCode, 1);
    EXPECT_NE(add.err.find("locked by another process"), std::string::npos) << add.err;
    EXPECT_NE(add.err.find(directory_), std::string::npos) << add.err;

    // The lookup of a ProgID, then the server's first read, in a fresh process.
    const ChildResult opc = RunTool(OPC_TOOL_PATH, {"read", "OPCSim.Server", "Registers.ReadOnly"});
    EXPECT_FALSE(opc.timedOut);
    EXPECT_EQ(opc.exitCode, 0) << opc.err;
    EXPECT_EQ(opc.err.find("Invalid class string"), std::string::npos) << opc.err;

    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Stall", false));
    EXPECT_EQ(registry.ReadString("v"), "before") << "the stopped writer never committed";
    EXPECT_TRUE(registry.WriteString("w", "after")) << "the killed writer's lock is gone";
}

// One module unregisters while another registers: each is one transaction, so the registration
// survives whatever the order, and nothing of the unregistered module is left.
TEST_F(RegistryConcurrencyTest, UnregisteringOneModuleNeverTakesAnotherModulesRegistration) {
    const std::string simulation = korva::test::SimulationServerModulePath();
    const std::string serverList = korva::test::ServerListModulePath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rounds = 0;
    for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        ASSERT_EQ(RunTool(REGSVR_PATH, {"-s", simulation}).exitCode, 0);
        ASSERT_EQ(RunTool(REGSVR_PATH, {"-s", "-u", serverList}).exitCode, 0);
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "OPC.ServerList"));

        const ChildResult race =
            Shell(std::string(REGSVR_PATH) + " -s -u " + Quoted(simulation) + " & " + REGSVR_PATH +
                  " -s " + Quoted(serverList) + "; a=$?; wait $!; b=$?; exit $((a * 16 + b))");
        ASSERT_EQ(race.exitCode, 0) << race.err;

        const std::optional<std::string> listed =
            ReadDefault(HKEY_CLASSES_ROOT, "OPC.ServerList\\CLSID");
        ASSERT_TRUE(listed) << "round " << rounds;
        ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + *listed + "\\InprocServer32"))
            << "round " << rounds << ": the server list's class is gone";
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "OPCSim.Server")) << "round " << rounds;
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kSimulationClass));
    }
    EXPECT_GT(rounds, 5);
}

// Unregistration takes what it wrote and nothing else: a value and a key that someone added to
// the server's keys stay, with the keys that hold them.
TEST_F(RegistryConcurrencyTest, UnregistrationLeavesWhatOthersAddedToTheServersKeys) {
    ASSERT_EQ(korva::test::RegisterSimulationServer(), S_OK);
    TRegistry registry;
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(registry.OpenKey("OPCSim.Server\\OPC", false));
    ASSERT_TRUE(registry.WriteString("Note", "added by hand"));
    ASSERT_TRUE(registry.CreateKey(std::string("\\CLSID\\") + kSimulationClass + "\\Extra"));
    registry.CloseKey();

    ASSERT_EQ(
        RunTool(REGSVR_PATH, {"-s", "-u", korva::test::SimulationServerModulePath()}).exitCode, 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "OPCSim.Server\\CLSID"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "OPCSim.Server\\OPC\\Vendor"));
    ASSERT_TRUE(registry.OpenKeyReadOnly("\\OPCSim.Server\\OPC"));
    EXPECT_EQ(registry.ReadString("Note"), "added by hand");
    EXPECT_TRUE(
        KeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kSimulationClass + "\\Extra"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT,
                           std::string("CLSID\\") + kSimulationClass + "\\InprocServer32"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "OPCSim.FlatServer.1"));
}

// The disk fills while an import that names both hives commits: neither hive keeps any of it.
TEST_F(RegistryConcurrencyTest, AnImportThatCannotBeStoredChangesNeitherHive) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.CreateKey("Software\\Existing"));
    }
    const std::string file = directory_ + "/both.reg";
    std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n"
                        << "[HKEY_CLASSES_ROOT\\Imported]\n\"small\"=\"1\"\n\n"
                        << "[HKEY_CURRENT_USER\\Software\\Imported]\n\"big\"=\""
                        << std::string(600 * 1024, 'x') << "\"\n";
    // 400 blocks of 512 bytes: the registry files may grow to 200 KiB. The signal a process
    // gets for writing past that is ignored, so that the write fails as on a full disk.
    const ChildResult import = Shell("trap '' XFSZ; ulimit -f 400; exec " +
                                     std::string(REG_TOOL_PATH) + " import " + Quoted(file));
    EXPECT_EQ(import.exitCode, 1) << import.out << import.err;
    EXPECT_NE(import.err.find("reg: "), std::string::npos) << import.err;
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Imported"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Imported"));

    // The registry is whole and usable afterwards.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Existing"));
    EXPECT_EQ(RunTool(REG_TOOL_PATH, {"import", file}).exitCode, 0);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "Imported"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Imported"));
}

// A registry that cannot be opened is reported as such by every tool, with a non-zero exit:
// never "succeeded", an empty server list or an invalid class string.
TEST_F(RegistryConcurrencyTest, ARegistryThatCannotBeOpenedIsReportedByEveryTool) {
    ASSERT_EQ(korva::test::RegisterSimulationServer(), S_OK);
    // A directory that cannot be made or used, whoever runs the test (root included): its
    // parent is a regular file.
    const std::string blocker = directory_ + "/blocker";
    std::ofstream(blocker) << "not a directory";
    const std::string unusable = blocker + "/registry";
    const std::string environment = "KORVA_REGISTRY=" + Quoted(unusable) + " ";

    struct Case {
        std::string line;
        int exitCode;
        std::vector<std::string> says;
    } cases[] = {
        {"regsvr -u", 6, {"cannot change the registry", unusable}},
        {"regsvr", 6, {"cannot change the registry", unusable}},
        {"opc servers", 1, {"cannot list the servers of this computer", unusable}},
        {"opc read", 1, {"REGDB_E_READREGDB", unusable}},
        {"reg query", 1, {unusable}},
    };
    const std::string simulation = korva::test::SimulationServerModulePath();
    for (Case& c : cases) {
        std::string command;
        if (c.line == "regsvr -u")
            command = std::string(REGSVR_PATH) + " -u " + Quoted(simulation);
        else if (c.line == "regsvr")
            command = std::string(REGSVR_PATH) + " " + Quoted(simulation);
        else if (c.line == "opc servers")
            command = std::string(OPC_TOOL_PATH) + " servers";
        else if (c.line == "opc read")
            command = std::string(OPC_TOOL_PATH) + " read OPCSim.Server Signals.Sine";
        else
            command = std::string(REG_TOOL_PATH) + " query HKCR\\\\CLSID";
        const ChildResult result = Shell(environment + "exec " + command);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.line << "\n" << result.out << result.err;
        EXPECT_EQ(result.out.find("succeeded"), std::string::npos) << c.line;
        for (const std::string& words : c.says)
            EXPECT_NE(result.err.find(words), std::string::npos) << c.line << "\n" << result.err;
        EXPECT_EQ(result.err.find("Invalid class string"), std::string::npos) << c.line;
    }
    // The real registry was never touched.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "OPCSim.Server"));
}

// Output that cannot be written is a failure with a message, not a silent success.
TEST_F(RegistryConcurrencyTest, ToolsWhoseOutputCannotBeWrittenFail) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Software\\Listed", true));
        ASSERT_TRUE(registry.WriteString("v", "1"));
    }
    const std::string reg = REG_TOOL_PATH;
    for (const std::string& command :
         {reg + " query HKCU\\\\Software\\\\Listed", reg + " query HKCU\\\\Software /s",
          reg + " export HKCU\\\\Software -",
          std::string(REGSVR_PATH) + " " + Quoted(korva::test::SimulationServerModulePath()),
          std::string(KORVA_PATH) + " info " + Quoted(DEMO_MODEL)}) {
        const ChildResult result = Shell("exec " + command + " > /dev/full");
        EXPECT_NE(result.exitCode, 0) << command;
        EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << command << "\n"
                                                                                 << result.err;
    }
}

}  // namespace
