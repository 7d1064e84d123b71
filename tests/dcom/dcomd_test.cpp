// The activation service dcomd: its configuration, which classes it hosts for whom, the
// supervision of its surrogates (a crashing one never takes the service down and is replaced),
// and the program itself on loopback with a stand-in surrogate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "opc/opc_common.h"
#include "platform//com/com.h"
#include "platform/com/remote_results.h"
#include "platform/dcom/activation_service.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/private_registry.h"
#include "tests/support/wait.h"
#include "tools/dcomd/class_policy.h"
#include "tools/dcomd/config.h"
#include "tools/dcomd/startup.h"
#include "tools/dcomd/surrogates.h"

extern char** environ;

namespace korva::dcomd {
namespace {

using namespace std::chrono_literals;
using dcom::ActivationReply;
using dcom::ActivationRequest;

// The class every Surrogates test activates, through Asking; the program tests register it too, so
// the service's class policy accepts it.
constexpr CLSID kHosted = MakeGuid("0C0A0B0D-1234-5678-9ABC-DEF012345678");
constexpr IID kIOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
constexpr IID kCrashIid = MakeGuid("DEADDEAD-0000-0000-0000-000000000000");

// Copies each UTF-16 code unit into one char, dropping its high byte; this is only right for ASCII
// text such as the GUID strings and network addresses compared here.
std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Every test process works on a registry of its own: the tests register and unregister the
// simulation server, and tests run side by side.
class PrivateRegistryEnvironment : public ::testing::Environment {
  public:
    // Created once before the first test and kept until the last test ends, so every registry
    // write in this file goes to the private copy.
    void SetUp() override { registry_ = std::make_unique<test::PrivateRegistry>(); }
    void TearDown() override { registry_.reset(); }

  private:
    std::unique_ptr<test::PrivateRegistry> registry_;
};
// Registration happens during static initialisation; googletest takes ownership of the environment
// object and calls SetUp and TearDown around the whole run.
const ::testing::Environment* const kPrivateRegistry =
    ::testing::AddGlobalTestEnvironment(new PrivateRegistryEnvironment);

// ---- configuration ------------------------------------------------------------------------------

TEST(DcomdConfig, ReadsEveryKey) {
    // Every key the parser knows appears at least once, with a trailing comment after one value
    // and repeated keys, so the whole mapping from text to fields is checked.
    Config c;
    std::string error;
    ASSERT_TRUE(
        ReadConfigText("# the service\n"
                       "listen = 127.0.0.1:1350\n"
                       "listen = [::1]:0   # and IPv6\n"
                       "users = /etc/korva/users\n"
                       "surrogate = /opt/s\n"
                       "registry = /var/lib/korva/registry\n"
                       "minimum_level = integrity\n"
                       "allow_ntlmv1 = yes\n"
                       "activation_timeout = 5\n"
                       "ping_period = 2\n"
                       "log = debug\n"
                       "log_target = journal\n"
                       "linger = 60\n"
                       "linger = OPCSim.Server 0\n"
                       "linger = {0C0A0B0D-1234-5678-9ABC-DEF012345678}   600\n"
                       "max_connections = 512\n"
                       "max_pending_connections = 100\n"
                       "max_pending_per_address = 8\n"
                       "logon_timeout = 5\n"
                       "request_memory = 16\n"
                       "max_interfaces_per_client = 300\n"
                       "max_ping_sets_per_client = 20\n",
                       &c, &error))
        << error;
    // Listen entries add up in order rather than replacing each other, and the brackets of an IPv6
    // address are removed from the stored address.
    EXPECT_EQ(c.listen, (std::vector<Endpoint>{{"127.0.0.1", 1350}, {"::1", 0}}));
    EXPECT_EQ(c.usersFile, "/etc/korva/users");
    EXPECT_EQ(c.surrogate, "/opt/s");
    EXPECT_EQ(c.registry, "/var/lib/korva/registry");
    EXPECT_EQ(c.minimumLevel, rpc::AuthLevel::Integrity);
    EXPECT_TRUE(c.allowNtlmV1);
    EXPECT_EQ(c.activationTimeout, 5s);
    EXPECT_EQ(c.pingPeriod, 2s);
    // "log = debug" shows up only as the debug flag.
    EXPECT_TRUE(c.debug);
    EXPECT_EQ(c.logTarget, Config::LogTarget::Journal);
    // A bare "linger = N" sets the service-wide linger; an entry with a name in front of the
    // seconds goes into classLinger instead, in file order, and the name is kept as written,
    // whether it is a ProgID or a braced CLSID.
    EXPECT_EQ(c.linger, 60s);
    using Linger = std::pair<std::string, std::chrono::seconds>;
    EXPECT_EQ(c.classLinger,
              (std::vector<Linger>{{"OPCSim.Server", 0s},
                                   {"{0C0A0B0D-1234-5678-9ABC-DEF012345678}", 600s}}));
    EXPECT_EQ(c.connections.maxConnections, 512u);
    EXPECT_EQ(c.connections.maxPendingConnections, 100u);
    // The key max_pending_per_address fills the field maxPendingPerHost.
    EXPECT_EQ(c.connections.maxPendingPerHost, 8u);
    EXPECT_EQ(c.connections.logonTimeout, 5s);
    // request_memory is given in MiB: 16 becomes 16 << 20 = 16777216 bytes.
    EXPECT_EQ(c.connections.requestMemory, size_t(16) << 20);
    EXPECT_EQ(c.maxInterfacesPerClient, 300u);
    EXPECT_EQ(c.maxPingSetsPerClient, 20u);
}

TEST(DcomdConfig, RefusesWhatItCannotMean) {
    // Each entry is one bad line: a listen address with no port or with an unbracketed IPv6
    // address, a port above 65535, unknown enum words, zero or negative numbers, values over their
    // limits, a key the parser does not know, and a line with no "=".
    const char* bad[] = {"listen = 127.0.0.1",
                         "listen = ::1:135",
                         "listen = host:70000",
                         "minimum_level = packet",
                         "allow_ntlmv1 = maybe",
                         "activation_timeout = 0",
                         "ping_period = soon",
                         "colour = blue",
                         "just some words",
                         "log_target = syslog",
                         "linger = -1",
                         "linger = soon",
                         "linger = a b 3",
                         "linger = 86401",
                         "max_connections = 0",
                         "logon_timeout = 601",
                         "request_memory = 1",
                         "max_pending_per_address = x",
                         "max_interfaces_per_client = -5"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Config c;
        std::string error;
        EXPECT_FALSE(ReadConfigText(std::string("\n") + text + "\n", &c, &error));
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
}

TEST(DcomdConfig, SurrogatesListenWhereOtherMachinesCanReachThemByAnAddressNotANameOfLoopback) {
    // Each case pairs a set of configured listen endpoints with the single address that surrogates
    // should be told to listen on.
    struct Case {
        std::vector<Endpoint> listen;
        const char* expected;
    } const cases[] = {
        {{{"10.1.2.3", 135}}, "10.1.2.3"},
        {{{"localhost", 1350}}, "127.0.0.1"},
        {{{"127.0.0.1", 135}}, "127.0.0.1"},
        {{{"::1", 135}}, "::1"},
        {{{"localhost", 135}, {"10.1.2.3", 135}}, "10.1.2.3"},
        {{{"127.0.0.1", 135}, {"0.0.0.0", 135}}, "0.0.0.0"},
        {{{"10.1.2.3", 135}, {"10.9.9.9", 135}}, "0.0.0.0"},
        {{{"::", 135}}, "::"},
        {{{"plant-a.example.org", 135}}, "plant-a.example.org"},
    };
    for (const Case& c : cases) {
        // The trace names the first endpoint and how many others follow, which is enough to tell
        // these cases apart.
        SCOPED_TRACE(c.listen.front().address + " and " + std::to_string(c.listen.size() - 1));
        EXPECT_EQ(SurrogateListenAddress(c.listen), c.expected);
    }
}

// ---- starting ---------------------------------------------------------------------------------

// A directory with a users file, a registry directory and a configuration naming them, for
// starting dcomd by hand.
class DcomdStart : public ::testing::Test {
  protected:
    // Each test gets a fresh temporary directory, so the configuration path is unique to it and
    // DcomdWith can tell its daemon from others.
    void SetUp() override {
        dir_ = test::MakeTempDirectory("korva-dcomd-start-");
        users_ = dir_ + "/users";
        registry_ = dir_ + "/registry";
        // Reset is run here and again before each case, because cases delete the users file, turn
        // it into a directory, loosen its mode or remove the registry directory.
        Reset();
    }
    // A users file of one account, the service's alone, and a registry directory.
    void Reset() {
        // remove_all and not remove, because a case may have left a directory at the users path.
        std::filesystem::remove_all(users_);
        std::ofstream(users_) << "PLANT:engineer:pw\n";
        // Only the owner may read or write the file; dcomd refuses a users file that others can
        // read, as a case below checks.
        chmod(users_.c_str(), 0600);
        std::filesystem::create_directories(registry_);
    }
    void TearDown() override { test::RemoveTree(dir_); }
    // The configuration: `lines` after the users file, the registry and the fake surrogate.
    std::string Config(const std::string& lines, bool withUsers = true) {
        const std::string path = dir_ + "/dcomd.conf";
        // Each call rewrites the same dcomd.conf, so a test works with the configuration it wrote
        // last.
        std::ofstream out(path);
        if (withUsers)
            out << "users = " << users_ << "\n";
        // The registry and surrogate lines are always written; only the users line can be left
        // out, which is how the "no users file named" case is built.
        out << "registry = " << registry_ << "\nsurrogate = " << FAKE_SURROGATE << "\n" << lines;
        return path;
    }
    test::ChildResult Run(std::vector<std::string> args) {
        // The 20-second bound keeps a service that neither exits nor detaches from hanging the
        // test; RunChild reports that as timedOut.
        return test::RunChild(DCOMD_PROGRAM, args, test::Within(20s));
    }
    // A dcomd whose command line names `config`, other than `except`; 0 when none runs.
    static pid_t DcomdWith(const std::string& config, pid_t except = 0) {
        // Looks at every numeric entry under /proc, that is, every process the test can see.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            // cmdline holds the arguments separated by NUL bytes; a substring search still finds
            // the configuration path and the program name inside it.
            const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state;
            // The third field of /proc/<pid>/stat is the process state; it is checked so that a
            // stopped daemon that has not yet been reaped, state Z, does not count as running.
            stat >> pid >> comm >> state;
            const pid_t found = static_cast<pid_t>(std::stol(name));
            if (state != "Z" && found != except && args.find(config) != std::string::npos &&
                args.find("dcomd") != std::string::npos)
                return found;
        }
        return 0;
    }

    std::string dir_, users_, registry_;
};

TEST_F(DcomdStart, RefusesSetUpsThatCanNeverWorkNamingTheFileAndTheFix) {
    // Each case damages the setup in one way and lists the pieces of text the error on standard
    // error must contain, including the hint for fixing it.
    struct Case {
        const char* name;
        std::function<std::string()> config;
        std::vector<std::string> said;
    } const cases[] = {
        {"no users file named",
         [&] { return Config("listen = 127.0.0.1:0\n", false); },
         {"dcomd.conf names no users file", "users = "}},
        {"the users file missing",
         [&] {
             // The lambdas capture the fixture by reference and change files before writing the
             // configuration, so each case's damage is made in the fresh state that Reset just
             // restored.
             std::filesystem::remove(users_);
             return Config("listen = 127.0.0.1:0\n");
         },
         {users_ + " does not exist", "chmod 600"}},
        {"the users file a directory",
         [&] {
             std::filesystem::remove(users_);
             std::filesystem::create_directory(users_);
             return Config("listen = 127.0.0.1:0\n");
         },
         {users_ + " is a directory"}},
        {"the users file readable by others",
         [&] {
             chmod(users_.c_str(), 0644);
             return Config("listen = 127.0.0.1:0\n");
         },
         {users_ + " may be read or written by others than its owner: chmod 600 " + users_}},
        {"the registry directory missing",
         [&] {
             std::filesystem::remove(registry_);
             return Config("listen = 127.0.0.1:0\n");
         },
         {"the registry directory " + registry_ + " does not exist", "regsvr --remote"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const std::string config = c.config();
        const auto run = Run({"--foreground", "--config", config});
        // Exit code 3 is what every refused setup gives here; the port failures below give 4, so
        // the two kinds can be told apart by the status alone.
        EXPECT_EQ(run.exitCode, 3) << run.err;
        for (const std::string& text : c.said)
            EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        // The absence of the "listening" line shows the checks run before any socket is opened.
        EXPECT_EQ(run.err.find("listening"), std::string::npos) << "refused before listening";
    }
}

TEST_F(DcomdStart, SaysWhyItCannotListen) {
    // A port another socket holds, attached and detached.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free loopback port; getsockname below reads back
    // which one.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket is put into the listening state so dcomd's own bind on the same address fails
    // with EADDRINUSE.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string held = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string config = Config("listen = " + held + "\n");
    // Both modes are tried, because a detached start must report the failure and its exit code
    // before it leaves the terminal, just as the foreground start does.
    for (const bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "attached" : "detached");
        std::vector<std::string> args = {"--config", config};
        if (foreground)
            args.push_back("--foreground");
        const auto run = Run(args);
        EXPECT_EQ(run.exitCode, 4) << run.err;
        EXPECT_NE(run.err.find("cannot listen on " + held + ": Address already in use"),
                  std::string::npos)
            << run.err;
    }
    // The holder is released before the second half, which needs no held port.
    close(holder);

    // A port below 1024 without the capability to bind it.
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // setpriv removes net_bind_service from both the bounding and the inheritable capability sets,
    // so dcomd cannot bind a port below 1024 even when the tests run as root; 1023 is the highest
    // such port.
    const auto run = test::RunChild(
        "/usr/bin/setpriv",
        {"--bounding-set", "-net_bind_service", "--inh-caps", "-net_bind_service", DCOMD_PROGRAM,
         "--foreground", "--config", Config("listen = 127.0.0.1:1023\n")},
        test::Within(20s));
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:1023: Permission denied"), std::string::npos)
        << run.err;
    // Besides the system's error text, the message must name the capability that would allow the
    // bind.
    EXPECT_NE(run.err.find("CAP_NET_BIND_SERVICE"), std::string::npos) << run.err;
}

TEST_F(DcomdStart, DetachedItLeavesTheTerminalOnceItListens) {
    const std::string config = Config("listen = 127.0.0.1:0\n");
    // The starting command ends with the service's answer, and its output with it: the service
    // holds neither, and writes none of its lines there.
    const auto run = Run({"--config", config});
    // timedOut would mean the detached process still held the pipes RunChild reads from, so
    // RunChild never saw them close.
    EXPECT_FALSE(run.timedOut) << "the detached service kept the terminal's output open";
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    pid_t daemon = 0;
    // The detached daemon is not a child of the test, so it is found through /proc by the unique
    // configuration path in its command line.
    ASSERT_TRUE(test::WaitUntil([&] { return (daemon = DcomdWith(config)) != 0; }))
        << "no detached dcomd runs";
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // DcomdWith skips zombies, so this waits until the daemon has ended, not until it has been
    // reaped.
    EXPECT_TRUE(test::WaitUntil([&] { return DcomdWith(config) == 0; }))
        << "the detached dcomd did not stop on SIGTERM";
}

// ---- which classes, for whom ---------------------------------------------------------------

void RegisterClass(const CLSID& clsid, bool hosted, std::optional<uint32_t> remote,
                   std::optional<RegValue> users) {
    // The registry keys use the braced text form of the CLSID.
    const std::string id = Narrow(GuidToString(clsid));
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    // The InprocServer32 default value alone registers the class for in-process use; an ASSERT
    // failing in this void helper only returns from it, and the calling test still fails.
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id + "\\InprocServer32", true));
    ASSERT_TRUE(reg.WriteString("", "/opt/modules/libserver.so"));
    if (!hosted)
        return;
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id, true));
    ASSERT_TRUE(reg.WriteString("AppID", id));
    ASSERT_TRUE(reg.OpenKey("\\AppID\\" + id, true));
    // An AppID with an empty DllSurrogate value marks the class as hostable by the service's
    // surrogate; the AppID key uses the CLSID's own text as its name.
    ASSERT_TRUE(reg.WriteString("DllSurrogate", ""));
    if (remote) {
        // RemoteActivation and ActivateUsers are written only when the case gives them, so their
        // absence can be tested as its own case.
        ASSERT_TRUE(reg.WriteInteger("RemoteActivation", *remote));
    }
    if (users) {
        ASSERT_TRUE(reg.WriteValue("ActivateUsers", *users));
    }
}

RegValue MultiString(std::vector<std::string> items) {
    RegValue v;
    v.type = REG_MULTI_SZ;
    // The list is stored as raw REG_MULTI_SZ bytes built by MultiStringData, while Text below
    // fills the text field, so both storage forms reach the policy reader.
    v.data = MultiStringData(items);
    return v;
}

RegValue Text(std::string text) {
    RegValue v;
    v.type = REG_SZ;
    v.text = std::move(text);
    return v;
}

TEST(DcomdClassPolicy, HostsOnlyWhatIsRegisteredForItAndOnlyForWhomItSays) {
    // Each case registers a class in one way, then asks whether a given user, local or remote, may
    // activate it, and names the expected HRESULT from either LookUpClass or MayActivate.
    struct Case {
        const char* name;
        bool registered, hosted;
        std::optional<uint32_t> remote;
        std::optional<RegValue> users;
        const char* user;
        bool local;
        HRESULT expected;
    } const cases[] = {
        {"not registered", false, false, {}, {}, "PLANT\\eng", true, REGDB_E_CLASSNOTREG},
        {"in-process use only", true, false, {}, {}, "PLANT\\eng", true, REGDB_E_CLASSNOTREG},
        {"local use, from this computer", true, true, {}, {}, "PLANT\\eng", true, S_OK},
        {"local use, from another machine",
         true,
         true,
         {},
         {},
         "PLANT\\eng",
         false,
         RPC_E_REMOTE_DISABLED},
        {"remote use, from another machine", true, true, 1u, {}, "PLANT\\eng", false, S_OK},
        {"remote switched off", true, true, 0u, {}, "PLANT\\eng", false, RPC_E_REMOTE_DISABLED},
        {"a list naming the user", true, true, 1u, MultiString({"OTHER\\x", "plant\\ENG"}),
         "PLANT\\eng", false, S_OK},
        {"a list naming another domain's user", true, true, 1u, MultiString({"OTHER\\eng"}),
         "PLANT\\eng", false, E_ACCESSDENIED},
        {"a list naming the user of any domain", true, true, 1u, Text("x; eng"), "PLANT\\eng",
         false, S_OK},
        {"a list of everyone", true, true, 1u, Text("*"), "PLANT\\eng", false, S_OK},
        {"an empty list", true, true, 1u, MultiString({}), "PLANT\\eng", true, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLSID clsid{};
        // Each case gets its own CLSID (Data1 0x100, 0x101 and so on, from the case's index),
        // because the registry is shared by the whole process and an earlier case's keys would
        // otherwise change a later case's answer.
        clsid.Data1 = static_cast<uint32_t>(0x100 + (&c - cases));
        if (c.registered)
            RegisterClass(clsid, c.hosted, c.remote, c.users);
        ClassPolicy policy;
        HRESULT hr = LookUpClass(clsid, &policy);
        // MayActivate is consulted only when the lookup succeeded, so a lookup failure is itself
        // the expected result for the first two cases.
        if (SUCCEEDED(hr))
            hr = MayActivate(policy, c.user, c.local);
        EXPECT_EQ(hr, c.expected);
    }
}

TEST(DcomdClassPolicy, TellsLoopbackPeers) {
    EXPECT_TRUE(IsLoopbackPeer("127.0.0.1:40312"));
    EXPECT_TRUE(IsLoopbackPeer("127.1.2.3:1"));
    EXPECT_TRUE(IsLoopbackPeer("[::1]:5000"));
    EXPECT_TRUE(IsLoopbackPeer("[::ffff:127.0.0.1]:5000"));
    EXPECT_FALSE(IsLoopbackPeer("10.0.0.2:40312"));
    EXPECT_FALSE(IsLoopbackPeer("[fe80::1]:5000"));
    EXPECT_FALSE(IsLoopbackPeer("128.0.0.1:1"));
}

// ---- surrogates ---------------------------------------------------------------------------------

// The lines the supervision logs, from the activating thread and from its watch.
class LogLines {
  public:
    // The mutex is needed because the supervisor calls the log from the activating thread and from
    // its watch thread at the same time.
    void Add(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    bool Empty() const {
        std::lock_guard lock(mutex_);
        return lines_.empty();
    }
    // Waits (bounded) for a line containing `text`; answers it, empty when none came.
    std::string WaitFor(const std::string& text) const {
        std::string found;
        // Rescans every stored line on each poll and stops at the first that contains the text;
        // WaitUntil bounds the wait, so a missing line gives an empty answer instead of a hang.
        test::WaitUntil([&] {
            std::lock_guard lock(mutex_);
            for (const std::string& line : lines_)
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::string All() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string& line : lines_)
            all += line + "\n";
        return all;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

Surrogates::Options FakeSurrogate(std::vector<std::string> arguments = {},
                                  LogLines* log = nullptr) {
    Surrogates::Options o;
    o.program = FAKE_SURROGATE;
    o.arguments = std::move(arguments);
    o.timeout = 10s;
    // The lambda copies the pointer; when no LogLines is given, lines are dropped.
    o.log = [log](LogPriority, std::string_view line) {
        if (log)
            log->Add(line);
    };
    return o;
}

// Always asks for kHosted, so only the interface list differs between requests.
ActivationRequest Asking(std::vector<IID> iids) {
    ActivationRequest r;
    r.clsid = kHosted;
    r.iids = std::move(iids);
    return r;
}

// The process id the stand-in surrogate put into the answer's IPID.
pid_t AnsweredBy(const ActivationReply& reply) {
    dcom::ObjRef ref;
    // 0 stands for "no answer", since it is not the id of any surrogate; it covers a reply with no
    // interfaces and an OBJREF that does not decode.
    if (reply.interfaces.empty() || FAILED(dcom::DecodeObjRef(reply.interfaces[0].objref, &ref)))
        return 0;
    return static_cast<pid_t>(ref.std.ipid.Data1);
}

TEST(DcomdSurrogates, OneSurrogatePerClassKeptBetweenActivations) {
    Surrogates surrogates(FakeSurrogate());
    ActivationReply first, second, factory;
    // The second argument, the empty string, is passed unchanged by every call in this file; the
    // user and the factory flag are what vary.
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &first),
              S_OK);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &second),
              S_OK);
    // The last argument true asks for the class object instead of an instance; the same surrogate
    // process still answers.
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), true, &factory),
              S_OK);
    const pid_t pid = surrogates.ProcessOf(kHosted);
    EXPECT_NE(pid, 0);
    EXPECT_EQ(AnsweredBy(first), pid);
    EXPECT_EQ(AnsweredBy(second), pid);
    EXPECT_EQ(AnsweredBy(factory), pid);
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(factory.interfaces[0].objref, &ref), S_OK);
    EXPECT_EQ(ref.std.oid, 1u) << "the class object was asked for";
    // ProcessOf gives 0 for a class with no surrogate, never a stale or invented id.
    EXPECT_EQ(surrogates.ProcessOf(MakeGuid("11111111-0000-0000-0000-000000000000")), 0)
        << "no surrogate for a class never activated";
}

TEST(DcomdSurrogates, ACrashedOrKilledSurrogateIsReplaced) {
    LogLines log;
    Surrogates surrogates(FakeSurrogate({}, &log));
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t first = surrogates.ProcessOf(kHosted);

    // Killed between activations: the next one starts a new surrogate.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t second = surrogates.ProcessOf(kHosted);
    EXPECT_NE(second, first);
    EXPECT_EQ(AnsweredBy(reply), second);

    // Crashing in the activation itself: the module fails again in the second surrogate, so
    // the activation fails, but the service goes on and so does the class.
    EXPECT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kCrashIid}), false, &reply),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    // The surrogate that answers now is a third one, started after the crash ended the second.
    EXPECT_NE(AnsweredBy(reply), second);
    EXPECT_EQ(AnsweredBy(reply), surrogates.ProcessOf(kHosted));
    // Every surrogate that ended was reaped, none left behind as a zombie.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
    EXPECT_EQ(waitpid(second, nullptr, WNOHANG), -1);
    EXPECT_FALSE(log.Empty());
}

TEST(DcomdSurrogates, ASurrogateThatDiesIsReapedAndLoggedAtOnce) {
    LogLines log;
    Surrogates surrogates(FakeSurrogate({}, &log));
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t pid = surrogates.ProcessOf(kHosted);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // No activation follows: the watch itself finds the end, logs how and reaps the process.
    const std::string id = Narrow(GuidToString(kHosted));
    // The expected line names the pid, the braced CLSID and how the process ended, as DescribeExit
    // words it for signal 9.
    EXPECT_NE(log.WaitFor("surrogate " + std::to_string(pid) + " for " + id +
                          " ended: killed by signal 9"),
              "")
        << log.All();
    // A zombie keeps its /proc entry, so the entry going away shows the process was reaped, not
    // just that it ended.
    EXPECT_TRUE(test::WaitUntil([&] {
        return !std::filesystem::exists("/proc/" + std::to_string(pid));
    })) << "the surrogate was left <defunct>";
}

TEST(DcomdSurrogates, TellsHowAChildEnded) {
    // W_EXITCODE builds a wait status from an exit code and a signal number; the signal case is
    // matched as a prefix, so the text after it may vary.
    EXPECT_EQ(DescribeExit(W_EXITCODE(3, 0)), "exited with code 3");
    EXPECT_EQ(DescribeExit(W_EXITCODE(0, SIGSEGV)).rfind("killed by signal 11", 0), 0u);
    // 0x80 is the core-dump flag of a Linux wait status, which must add "core dumped" to the
    // description.
    EXPECT_NE(DescribeExit(W_EXITCODE(0, SIGABRT) | 0x80).find("core dumped"), std::string::npos);
}

TEST(DcomdSurrogates, ReadsAFailureOnlyAsEightHexadecimalDigitsOfAFailureCode) {
    // Lowercase hexadecimal is accepted, as in 8007000e.
    EXPECT_EQ(ParseFailure("fail 80004005"), std::optional<HRESULT>(E_FAIL));
    EXPECT_EQ(ParseFailure("fail 8007000e"), std::optional<HRESULT>(E_OUTOFMEMORY));
    // Refused: a non-hexadecimal digit, seven or nine digits, a success code (00000000), a sign, a
    // second space, no code, an empty line, another verb, and the verb in capitals.
    for (const char* bad :
         {"fail 8000ZZZZ", "fail 0000000", "fail 800040051", "fail 00000000", "fail -8000400",
          "fail +8000400", "fail  8000400", "fail", "", "ok 80004005", "FAIL 80004005"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseFailure(bad), std::nullopt);
    }
}

TEST(DcomdSurrogates, AnAnswerItCannotReadIsLoggedAndFailsTheActivation) {
    LogLines log;
    Surrogates surrogates(FakeSurrogate({"--bad-fail"}, &log));
    ActivationReply reply;
    EXPECT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              CO_E_SERVER_EXEC_FAILURE);
    // The unreadable answer is logged in quotes exactly as received, and the activation fails as
    // if the surrogate had failed.
    EXPECT_NE(log.WaitFor("answered an activation with \"fail 8000ZZZZ\""), "") << log.All();
}

// A hosted module that prints to its standard output or error disturbs nothing: the channel is
// a descriptor of its own, and what it prints goes to the log marked with the surrogate.
TEST(DcomdSurrogates, WhatAHostedModulePrintsGoesToTheLogMarkedWithItsSurrogate) {
    LogLines log;
    Surrogates surrogates(FakeSurrogate({"--chatty"}, &log));
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t pid = surrogates.ProcessOf(kHosted);
    EXPECT_EQ(AnsweredBy(reply), pid);
    // Each line of the module's output is marked with the program's name, the surrogate's pid in
    // brackets and the braced CLSID.
    const std::string mark =
        "fake_surrogate[" + std::to_string(pid) + "] " + Narrow(GuidToString(kHosted)) + ": ";
    // Both streams reach the log, and the activation still succeeds, so nothing the module printed
    // was read as part of the answer.
    EXPECT_NE(log.WaitFor(mark + "a module's words on standard output"), "") << log.All();
    EXPECT_NE(log.WaitFor(mark + "a module's complaint"), "") << log.All();
}

// The most interfaces a client may ask for make an answer longer than the channel carries: the
// activation is refused, the surrogate (with every other client's objects) stays.
TEST(DcomdSurrogates, AnAnswerLongerThanTheChannelCarriesRefusesOnlyThatActivation) {
    LogLines log;
    Surrogates surrogates(FakeSurrogate({}, &log));
    ActivationReply reply;
    // The first activation starts the surrogate and leaves an object in it for another client, so
    // the test can later show that object's host is still there.
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t pid = surrogates.ProcessOf(kHosted);
    ASSERT_NE(pid, 0);
    // 32768 copies of one IID, as many as the test takes a client may ask for; the answer for them
    // is over the 8 MiB the channel carries.
    const std::vector<IID> most(32768, kIOPCServer);
    // A different user asks for the oversized answer, which stands for another client than the one
    // whose objects must survive.
    EXPECT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eve", Asking(most), false, &reply),
              E_OUTOFMEMORY);
    EXPECT_NE(log.WaitFor("answered an activation with more than 8 MiB"), "") << log.All();
    // The supervisor keeps the same surrogate after refusing, and it answers the first user's next
    // activation.
    EXPECT_EQ(surrogates.ProcessOf(kHosted), pid);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    EXPECT_EQ(AnsweredBy(reply), pid);
}

TEST(DcomdSurrogates, SurrogatesThatCannotStartOrAnswerFailTheActivation) {
    struct Case {
        // Each case gives a surrogate that fails in a different way: it exits at start, it starts
        // and never answers, or its program cannot be run.
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
    } const cases[] = {
        {"refuses to start", FAKE_SURROGATE, {"--fail-start"}},
        {"never answers", FAKE_SURROGATE, {"--silent"}},
        {"no such program", "/nonexistent/dcomd-surrogate", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Surrogates::Options o = FakeSurrogate(c.arguments);
        // FakeSurrogate fills the other options; only the program is replaced for the case with no
        // such file.
        o.program = c.program;
        o.timeout = 300ms;  // a deadline, not a wait: the silent surrogate is ended at it
        Surrogates surrogates(o);
        ActivationReply reply;
        EXPECT_EQ(
            surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
            CO_E_SERVER_EXEC_FAILURE);
        // After a failed start nothing is recorded for the class, so the next activation starts
        // from scratch.
        EXPECT_EQ(surrogates.ProcessOf(kHosted), 0);
    }
}

// ---- regsvr's registration for the service -----------------------------------------------

int RunRegsvr(std::vector<std::string> args) {
    // "-s" is put before the caller's arguments on every run; argv[0] is the program path itself.
    args.insert(args.begin(), {REGSVR_PROGRAM, "-s"});
    std::vector<char*> argv;
    // std::string::data gives a writable char* here, which posix_spawn's argv needs; args outlives
    // the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child is given this process's environment, so regsvr works on the same registry as the
    // tests.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A regsvr killed by a signal, like a failed spawn, gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DcomdRegsvr, RegistersAModuleForLocalOrRemoteUseAndUnregistersIt) {
    struct Case {
        const char* option;
        bool remote;
    } const cases[] = {{"--local", false}, {"--remote", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // --local and --remote differ only in RemoteActivation; neither writes a user list.
        ASSERT_EQ(RunRegsvr({c.option, OPCSIM_MODULE}), 0);
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
        ClassPolicy policy;
        ASSERT_EQ(LookUpClass(clsid, &policy), S_OK);
        EXPECT_EQ(policy.remote, c.remote);
        EXPECT_FALSE(policy.users.has_value());
        EXPECT_EQ(MayActivate(policy, "PLANT\\eng", false),
                  c.remote ? S_OK : RPC_E_REMOTE_DISABLED);

        ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
        // Unregistering removes the whole hosting, so the lookup finds nothing, and the AppID key
        // is checked separately because LookUpClass alone would not show it remains.
        EXPECT_EQ(LookUpClass(clsid, &policy), REGDB_E_CLASSNOTREG);
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        EXPECT_FALSE(reg.KeyExists("\\AppID\\" + Narrow(GuidToString(clsid))))
            << "nothing of the hosting is left behind";
    }
    // Plain registration is for in-process use only.
    ASSERT_EQ(RunRegsvr({OPCSIM_MODULE}), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    ClassPolicy policy;
    // Plain registration writes no AppID or DllSurrogate, so the class policy does not find the
    // class as hostable.
    EXPECT_EQ(LookUpClass(clsid, &policy), REGDB_E_CLASSNOTREG);
    // Exit code 2 is regsvr's answer to a combination of options it does not accept.
    EXPECT_EQ(RunRegsvr({"-u", "--remote", OPCSIM_MODULE}), 2) << "-u takes no hosting option";
}

// ---- the program --------------------------------------------------------------------------------

// dcomd started in the foreground on a free loopback port.
class DcomdProgram : public ::testing::Test {
  protected:
    void SetUp() override { Start(FAKE_SURROGATE); }
    void TearDown() override { service_.reset(); }
    void Start(const std::string& surrogate) {
        test::DcomdService::Options o;
        o.surrogate = surrogate;
        service_.emplace(o);
        // An ASSERT inside this helper only returns from Start; a test calling it goes on unless
        // it checks the result itself.
        ASSERT_TRUE(service_->started()) << "dcomd did not start";
    }
    std::unique_ptr<rpc::Client> ClientAs(std::string password) {
        rpc::ClientOptions o;
        o.authType = rpc::AuthType::Ntlm;
        o.authLevel = rpc::AuthLevel::Integrity;
        // The domain and user are the account the test service knows; only the password varies, so
        // a wrong one can be tried.
        o.identity = {test::kDcomdDomain, test::kDcomdUser, std::move(password)};
        o.callTimeout = 20s;
        return std::make_unique<rpc::Client>("127.0.0.1", service_->port(), o);
    }

    std::optional<test::DcomdService> service_;
};

TEST_F(DcomdProgram, ActivatesRegisteredClassesForItsUsersAndStopsOnSigterm) {
    // The class goes into the registry shared with the service, which reads its policy from there:
    // hosted, local use only, with no user list.
    RegisterClass(kHosted, true, {}, {});
    ActivationReply reply;
    ASSERT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), Asking({kIOPCServer}), false,
                                      &reply),
              S_OK);
    EXPECT_NE(AnsweredBy(reply), 0) << "answered by a surrogate";
    EXPECT_NE(AnsweredBy(reply), service_->pid()) << "not by the service itself";
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(reply.interfaces[0].objref, &ref), S_OK);
    EXPECT_EQ(ref.std.publicRefs, std::string("PLANT\\engineer").size())
        << "the surrogate was told who activated";

    // A wrong password fails authentication before any activation is looked at.
    EXPECT_EQ(dcom::RequestActivation(*ClientAs("wrong"), Asking({kIOPCServer}), false, &reply),
              SEC_E_LOGON_DENIED);
    ActivationRequest unknown = Asking({kIOPCServer});
    unknown.clsid = MakeGuid("99999999-0000-0000-0000-000000000000");
    EXPECT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), unknown, false, &reply),
              REGDB_E_CLASSNOTREG);

    // A module crashing its surrogate leaves the service serving.
    EXPECT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), Asking({kCrashIid}), false,
                                      &reply),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), Asking({kIOPCServer}), false,
                                      &reply),
              S_OK);

    // Stop sends the signal and returns the exit status, which must be 0 for an orderly stop.
    EXPECT_EQ(service_->Stop(SIGTERM), 0);
}

// ---- the real surrogate, hosting the simulation server ----------------------------------------

TEST(DcomdSurrogateProgram, HostsTheSimulationServerAndAnswersItsObjectReferences) {
    // The real surrogate loads the module through the registry, so the simulation server must be
    // registered first.
    ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    char dir[] = "/tmp/korva-surrogate-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string users = std::string(dir) + "/users";
    std::ofstream(users) << "PLANT:engineer:pw\n";
    chmod(users.c_str(), 0600);

    Surrogates::Options o;
    o.program = SURROGATE_PROGRAM;
    // This surrogate is started without dcomd and told directly where to listen and which users
    // file to use.
    o.arguments = {"--listen", "127.0.0.1", "--users", users};
    o.timeout = 20s;
    Surrogates surrogates(o);
    ActivationRequest request;
    request.clsid = clsid;
    const IID kMissing = MakeGuid("11111111-2222-3333-4444-555555555555");
    // The second IID is one no class answers, so one reply carries a success and a failure side by
    // side.
    request.iids = {IID_IConnectionPointContainer, kMissing};
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(clsid, "", "PLANT\\engineer", request, false, &reply), S_OK);
    ASSERT_EQ(reply.interfaces.size(), 2u);
    // A missing interface fails only its own entry; the activation as a whole still gives S_OK.
    EXPECT_EQ(reply.interfaces[1].result, E_NOINTERFACE);
    ASSERT_EQ(reply.interfaces[0].result, S_OK);
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(reply.interfaces[0].objref, &ref), S_OK);
    EXPECT_EQ(ref.iid, IID_IConnectionPointContainer);
    // The OBJREF's OXID matches the reply's, so the object is exported by the surrogate that
    // answered.
    EXPECT_EQ(ref.std.oxid, reply.oxid) << "the object lives in the surrogate's exporter";
    EXPECT_EQ(ref.std.publicRefs, 5u);
    ASSERT_FALSE(reply.oxidBindings.strings.empty());
    // The binding's network address starts with the listen address followed by "[", the form in
    // which a port is attached to it.
    EXPECT_TRUE(reply.oxidBindings.strings[0].networkAddress.starts_with(u"127.0.0.1["));
    // The reply must carry a real IRemUnknown IPID, not an all-zero GUID.
    EXPECT_NE(reply.remUnknown, GUID{});

    // The class object too, and a surrogate for a class it cannot host does not start.
    ASSERT_EQ(surrogates.Activate(
                  clsid, "", "PLANT\\engineer",
                  [&] {
                      // The class object is asked for through IClassFactory with the factory flag
                      // set.
                      ActivationRequest f = request;
                      f.iids = {IID_IClassFactory};
                      return f;
                  }(),
                  true, &reply),
              S_OK);
    EXPECT_EQ(reply.interfaces[0].result, S_OK);
    const CLSID unknown = MakeGuid("99999999-0000-0000-0000-000000000000");
    request.clsid = unknown;
    // The surrogate for a class it cannot load fails to start, and the failure is reported the
    // same way as a crash.
    EXPECT_EQ(surrogates.Activate(unknown, "", "PLANT\\engineer", request, false, &reply),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
    std::filesystem::remove_all(dir);
}

TEST(DcomdSurrogateProgram, AnActivationAskingMoreThanTheChannelCarriesIsRefusedByTheSurrogate) {
    ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    LogLines log;
    Surrogates::Options o;
    o.program = SURROGATE_PROGRAM;
    // No users file is given here, and "--minimum-level none" lets the surrogate run without one
    // for this test.
    o.arguments = {"--listen", "127.0.0.1", "--minimum-level", "none"};
    o.timeout = 20s;
    o.log = [&log](LogPriority, std::string_view line) { log.Add(line); };
    Surrogates surrogates(o);
    ActivationRequest request;
    request.clsid = clsid;
    request.iids = {IID_IConnectionPointContainer};
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(clsid, "", "PLANT\\engineer", request, false, &reply), S_OK);
    const pid_t pid = surrogates.ProcessOf(clsid);

    // The most a client may ask for: as many OBJREFs as make more than the channel carries.
    request.iids.assign(32768, IID_IConnectionPointContainer);
    EXPECT_EQ(surrogates.Activate(clsid, "", "PLANT\\eve", request, false, &reply), E_OUTOFMEMORY);
    // Refused by the surrogate before it wrote: the service never had to cut an answer short.
    EXPECT_EQ(log.All().find("more than 8 MiB"), std::string::npos) << log.All();
    EXPECT_EQ(surrogates.ProcessOf(clsid), pid);
    // What it marshalled for the refused answer is given back: only the first client's object
    // is left.
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    // One object and one IPID mean the references marshalled for the refused request were
    // released, and only the first activation's object is left.
    EXPECT_NE(log.WaitFor("counts objects=1 ipids=1 "), "") << log.All();
    request.iids = {IID_IConnectionPointContainer};
    EXPECT_EQ(surrogates.Activate(clsid, "", "PLANT\\engineer", request, false, &reply), S_OK);
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
}

// ---- the service with its real surrogate, hosting the simulation server ----------------------

// dcomd with dcomd-surrogate, the simulation server registered for local use, and this process
// as a client of this computer's service (KORVA_DCOM_PORT, a credentials file).
class DcomdHostsOpcSim : public DcomdProgram {
  protected:
    void SetUp() override {
        ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
        Start(SURROGATE_PROGRAM);
        // After this, CoCreateInstance with CLSCTX_LOCAL_SERVER in this process goes through the
        // test's dcomd.
        service_->UseFromThisProcess();
    }
};

// Through the service to the surrogate's object and back: the container finds the shutdown
// connection point, whose interface is the one asked for.
HRESULT AskShutdownPoint(IConnectionPointContainer* container) {
    ComPtr<IConnectionPoint> point;
    // ReleaseAndGetAddressOf releases anything held before the call writes into the pointer.
    HRESULT hr = container->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    IID iid{};
    hr = point->GetConnectionInterface(&iid);
    // A wrong interface IID is turned into E_UNEXPECTED so a test sees a plain failure.
    if (SUCCEEDED(hr) && iid != IID_IOPCShutdown)
        return E_UNEXPECTED;
    return hr;
}

// Kills the process that serves `clsid` for `container`: calls on the old object fail, and a
// new activation is served by a new process, which the service started.
void ExpectReplacedAfterKill(const test::DcomdService& service, const CLSID& clsid,
                             ComPtr<IConnectionPointContainer>& container) {
    // SurrogateOf asks the service which process serves the class now.
    const pid_t server = service.SurrogateOf(clsid);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    // The old proxy's call must fail once its server is gone, not hang.
    EXPECT_TRUE(FAILED(AskShutdownPoint(container.Get())));
    // The dead proxy is released before the new activation, and again at the end, so the caller's
    // pointer never refers to the killed server.
    container = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.AsOut()),
              S_OK);
    EXPECT_EQ(AskShutdownPoint(container.Get()), S_OK);
    // A different pid shows the service started a new process for the class.
    EXPECT_NE(service.SurrogateOf(clsid), server);
    container = nullptr;
}

TEST_F(DcomdHostsOpcSim, LocalServerObjectsLiveInTheSurrogateAndSurviveItsRestart) {
    // COM is initialised for this thread in the multithreaded apartment for the length of the
    // test.
    ComInit com(COINIT_MULTITHREADED);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.AsOut()),
              S_OK);
    EXPECT_EQ(AskShutdownPoint(container.Get()), S_OK);

    // The surrogate killed: calls on the old object fail (within their deadline), and a new
    // activation is served by the surrogate the service starts again.
    ExpectReplacedAfterKill(*service_, clsid, container);
    // Unregistering at the end keeps the simulation server's keys from reaching later tests in
    // this process.
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
}

// Listening on "localhost", the service hands out references by address: a name of loopback in
// an object reference sends whoever resolves it, on another machine, to itself.
TEST_F(DcomdProgram, ListeningOnLocalhostHandsOutReferencesByAddress) {
    ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
    test::DcomdService::Options o;
    o.surrogate = SURROGATE_PROGRAM;
    o.address = "localhost";
    // emplace destroys the service SetUp started and starts one listening on "localhost".
    service_.emplace(o);
    ASSERT_TRUE(service_->started()) << "dcomd did not start";
    ActivationRequest request;
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &request.clsid), S_OK);
    request.iids = {IID_IConnectionPointContainer};
    rpc::ClientOptions co;
    co.authType = rpc::AuthType::Ntlm;
    co.authLevel = rpc::AuthLevel::Integrity;
    co.identity = {test::kDcomdDomain, test::kDcomdUser, test::kDcomdPassword};
    co.callTimeout = 20s;
    rpc::Client client("localhost", service_->port(), co);
    ActivationReply reply;
    ASSERT_EQ(dcom::RequestActivation(client, request, false, &reply), S_OK);
    ASSERT_FALSE(reply.oxidBindings.strings.empty());
    // The reply's binding holds the loopback address, not the name the service was configured
    // with.
    EXPECT_TRUE(reply.oxidBindings.strings[0].networkAddress.starts_with(u"127.0.0.1["));
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(reply.interfaces.at(0).objref, &ref), S_OK);
    // Both the reply's OXID bindings and the resolver address inside the OBJREF are checked, since
    // a client could use either to reach the server.
    for (const auto& bindings : {reply.oxidBindings, ref.resolverAddress})
        for (const auto& binding : bindings.strings)
            EXPECT_EQ(Narrow(binding.networkAddress).find("localhost"), std::string::npos)
                << Narrow(binding.networkAddress);
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
}

// A class's surrogate stays a while after its last client, and with it what the class holds:
// a value one `opc` process writes, the next one reads. After the linger it ends; with a linger
// of 0 (here for the class alone, by its ProgID) it ends with its last client.
TEST_F(DcomdProgram, ASurrogateLingersAfterItsLastClientSoTheNextOneReadsWhatItWrote) {
    ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    // The first case lingers 8 seconds for every class; the second sets 600 seconds for all but
    // overrides it with 0 for this class by ProgID, which shows the per-class entry takes
    // precedence.
    struct Case {
        const char* config;
        bool lingers;
    } const cases[] = {
        {"linger = 8\n", true},
        {"linger = 600\nlinger = OPCSim.Server 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        test::DcomdService::Options o;
        o.surrogate = SURROGATE_PROGRAM;
        o.config = c.config;
        // Each case starts its own service with its own configuration; the one from the previous
        // case was reset at the end of the loop.
        service_.emplace(o);
        ASSERT_TRUE(service_->started()) << "dcomd did not start";
        test::ChildOptions client;
        client.environment = service_->ClientEnvironment();
        // Each opc run uses the service's client environment and may take up to 60 seconds.
        client.deadline = 60s;
        const auto write =
            test::RunChild(OPC_PROGRAM, {"write", "OPCSim.Server", "Registers.R8", "3.25"}, client);
        ASSERT_EQ(write.exitCode, 0) << write.err;
        // Read right after the writer exits, while the surrogate that served it can still be
        // found.
        const pid_t surrogate = service_->SurrogateOf(clsid);
        const std::string ended = "surrogate " + std::to_string(surrogate) + " for " +
                                  Narrow(GuidToString(clsid)) + " ended: exited with code 0";
        if (!c.lingers) {
            // Gone with its last client, and with it the plant.
            EXPECT_NE(service_->WaitForLogLine(ended), "");
            EXPECT_EQ(service_->SurrogateOf(clsid), 0);
        }
        const auto read = test::RunChild(
            OPC_PROGRAM, {"read", "OPCSim.Server", "Registers.R8", "-o", "csv"}, client);
        ASSERT_EQ(read.exitCode, 0) << read.err;
        // A lingering surrogate still holds 3.25; a new one starts the register at 0.
        EXPECT_NE(read.out.find(c.lingers ? "\nRegisters.R8,3.25,GOOD," : "\nRegisters.R8,0,GOOD,"),
                  std::string::npos)
            << read.out;
        if (c.lingers) {
            EXPECT_EQ(service_->SurrogateOf(clsid), surrogate) << "the same surrogate served both";
            // The linger passes without a client: the surrogate ends on its own, and says so.
            EXPECT_NE(service_->WaitForLogLine(ended, 0, 60s), "");
            EXPECT_TRUE(test::WaitUntil([&] { return service_->SurrogateOf(clsid) == 0; }));
        }
        // The service is stopped before the next case so that case's configuration is the only one
        // running.
        service_.reset();
    }
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
}

// ---- the service starting a local server program ----------------------------------------------

// A class served by a program of its own: LocalServer32 and, when `withAppId`, an application key
// without DllSurrogate.
void RegisterLocalServer(const CLSID& clsid, const std::string& program, bool withAppId) {
    const std::string id = Narrow(GuidToString(clsid));
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id + "\\LocalServer32", true));
    // LocalServer32's default value names the program that serves the class itself.
    ASSERT_TRUE(reg.WriteString("", program));
    if (!withAppId)
        return;
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id, true));
    ASSERT_TRUE(reg.WriteString("AppID", id));
    // The AppID key is created but left with no values, with no DllSurrogate in particular.
    ASSERT_TRUE(reg.OpenKey("\\AppID\\" + id, true));
}

TEST(DcomdClassPolicy, AProgramOfItsOwnIsServedWhenItsApplicationIsRegistered) {
    const CLSID bare = MakeGuid("5e1f0001-0000-0000-0000-000000000000");
    const CLSID withApp = MakeGuid("5e1f0002-0000-0000-0000-000000000000");
    RegisterLocalServer(bare, "/opt/bin/server", false);
    RegisterLocalServer(withApp, "/opt/bin/server", true);
    ClassPolicy policy;
    // Without an AppID the class is not served by the service at all, even though LocalServer32 is
    // present.
    EXPECT_EQ(LookUpClass(bare, &policy), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(LookUpClass(withApp, &policy), S_OK);
    EXPECT_EQ(policy.program, "/opt/bin/server");
    // A program-served class has no module, so policy.module stays empty.
    EXPECT_EQ(policy.module, "");
    // With no RemoteActivation value the program is served only to clients on this computer.
    EXPECT_EQ(MayActivate(policy, "PLANT\\eng", false), RPC_E_REMOTE_DISABLED)
        << "for local use only";
}

TEST_F(DcomdProgram, StartsALocalServerProgramAndStartsItAgainAfterItDied) {
    // The service is started again with the real surrogate, though here the class is served by the
    // registered program.
    Start(SURROGATE_PROGRAM);
    service_->UseFromThisProcess();
    const CLSID clsid = MakeGuid("5e1f0003-0000-0000-0000-000000000000");
    RegisterLocalServer(clsid, LOCAL_SERVER_FIXTURE, true);
    ComInit com(COINIT_MULTITHREADED);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.AsOut()),
              S_OK);
    EXPECT_EQ(AskShutdownPoint(container.Get()), S_OK);
    const pid_t server = service_->SurrogateOf(clsid);
    ASSERT_GT(server, 0);
    // The process's executable is the registered fixture itself, not a surrogate that loaded
    // something.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/exe"),
              std::filesystem::path(LOCAL_SERVER_FIXTURE))
        << "the registered program itself serves the class";

    // Killed: the next activation starts the program again.
    ExpectReplacedAfterKill(*service_, clsid, container);
}

// A server whose replies carry fewer elements than the client asked for: the client's call fails
// with bad stub data, and `opc read` says so, shows no value and fails.
TEST_F(DcomdProgram, RepliesShorterThanTheCountAskedForFailTheClientsCall) {
    Start(SURROGATE_PROGRAM);
    struct Case {
        // Each case's CLSID gets a different failure from the same short-reply server, as the
        // expected messages show: one fails reading the item, the other adding it.
        CLSID clsid;
        const char* failure;
    } const cases[] = {
        {MakeGuid("5e1f0101-0000-0000-0000-000000000001"), "cannot read item \"Registers.R8\""},
        {MakeGuid("5e1f0101-0000-0000-0000-000000000002"), "cannot add item \"Registers.R8\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        RegisterLocalServer(c.clsid, SHORT_REPLY_SERVER, true);
        // Programs of this computer reach the class through the service only where its
        // application names a surrogate; the service still prefers the program.
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        // The AppID key written by RegisterLocalServer must exist; opening it without create also
        // checks that.
        ASSERT_TRUE(reg.OpenKey("\\AppID\\" + Narrow(GuidToString(c.clsid)), false));
        ASSERT_TRUE(reg.WriteString("DllSurrogate", ""));
        test::ChildOptions options;
        options.environment = service_->ClientEnvironment();
        // The class is named by its braced CLSID, since these classes have no ProgID.
        const test::ChildResult read = test::RunChild(
            OPC_PROGRAM, {"read", Narrow(GuidToString(c.clsid)), "Registers.R8", "-o", "csv"},
            options);
        // opc read must end with a failure status.
        EXPECT_NE(read.exitCode, 0) << read.out;
        EXPECT_NE(read.err.find(c.failure), std::string::npos) << read.err;
        EXPECT_NE(read.err.find("RPC_X_BAD_STUB_DATA"), std::string::npos) << read.err;
        // In the CSV output the item line shows empty value, quality and time fields followed by
        // the error name.
        EXPECT_NE(read.out.find("Registers.R8,,,,,RPC_X_BAD_STUB_DATA"), std::string::npos)
            << read.out;
    }
}

}  // namespace
}  // namespace korva::dcomd
