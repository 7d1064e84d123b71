// `opc check` against another machine with each common set-up mistake: the check stops at the
// step the mistake breaks, with that step's exit status, and a working set-up passes every step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/e2e/plant_machine_test.h"
#include "tests/support/child_process.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/test_servers.h"

namespace korva::test {
namespace {

using Clock = std::chrono::steady_clock;

// Every step in the order the check takes them.
const std::vector<std::string> kSteps = {"name",   "port 135", "logon",  "server list",
                                         "server", "bindings", "status", "browse",
                                         "read",   "callbacks"};

// The status the text output gives `step` ("" when the step has no line): a step's line is its
// name, padded, then the status.
std::string StatusOf(const std::string& out, const std::string& step) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  " + step + "  ", 0) != 0)
            continue;
        std::istringstream words(line.substr(2 + step.size()));
        std::string status;
        words >> status;
        return status;
    }
    return {};
}

// A set-up mistake and where the check stops for it.
struct Mistake {
    const char* name;
    std::function<std::string()> credentials;  // prepares the mistake; the file to use
    std::string machine;
    std::string callbackUsers;
    std::string failingStep;  // empty: every step passes
    int exitStatus;
    std::vector<std::string> said;
    std::string server = "OPCSim.Server";  // empty: none named
    std::string lastStep = "callbacks";    // the last step a passing check takes
    std::vector<std::string> warned = {};  // steps before the failing one that only warn
};

class OpcCheck : public PlantMachineTest {
  protected:
    std::string Credentials(const std::string& content, mode_t mode = 0600) {
        const std::string path = plant_->service().directory() + "/check-credentials";
        std::ofstream(path, std::ios::trunc) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string Account() const {
        return std::string(kDcomdDomain) + ":" + kDcomdUser + ":" + kDcomdPassword;
    }
    // `opc check -m machine [server] [more]` with `credentials`, and the users file the
    // plant's callbacks log on with (empty: none); printed with how long it took, so that the
    // output can be read in the test's log.
    ChildResult Check(const std::string& machine, const std::string& credentials,
                      const std::string& callbackUsers, const std::string& server = "OPCSim.Server",
                      const std::vector<std::string>& more = {}) {
        ChildOptions options;
        options.environment = plant_->ClientEnvironment();
        options.environment.push_back("KORVA_CREDENTIALS=" + credentials);
        options.environment.push_back("KORVA_DCOM_USERS=" + callbackUsers);
        options.deadline = std::chrono::seconds(40);
        std::vector<std::string> args = {"check", "-m", machine};
        if (!server.empty())
            args.push_back(server);
        args.insert(args.end(), more.begin(), more.end());
        const auto start = Clock::now();
        ChildResult r = RunChild(OPC_TOOL_PATH, args, options);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("[ opc check] -m %s: exit %d after %lld ms\n%s%s", machine.c_str(), r.exitCode,
                    static_cast<long long>(took), r.out.c_str(), r.err.c_str());
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // Runs the check with the mistake `m` in place: every step before the one it breaks passes
    // (or warns, where `m` says so), that one fails with its exit status, and nothing is tried
    // after it.
    // Answers how long the check took.
    std::chrono::milliseconds ExpectStopsWhereItBreaks(const Mistake& m) {
        SCOPED_TRACE(m.name);
        std::printf("[ mistake  ] %s\n", m.name);
        const std::string credentials = m.credentials();
        const auto start = Clock::now();
        const ChildResult r = Check(m.machine, credentials, m.callbackUsers, m.server);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.exitCode, m.exitStatus) << r.out << r.err;
        bool past = false;  // past the failing step: nothing more is tried
        for (const std::string& step : kSteps) {
            const std::string status = StatusOf(r.out, step);
            if (past)
                EXPECT_EQ(status, "") << step << " after the failure in " << r.out;
            else if (step == m.failingStep)
                EXPECT_EQ(status, "FAILED") << step << " in " << r.out;
            else if (std::find(m.warned.begin(), m.warned.end(), step) != m.warned.end())
                EXPECT_EQ(status, "warning") << step << " in " << r.out;
            else
                EXPECT_EQ(status, "ok") << step << " in " << r.out;
            past = past || step == m.failingStep || step == m.lastStep;
        }
        EXPECT_TRUE(Contains(r.out, m.failingStep.empty() ? "Verdict: " : "Verdict: FAILED: "))
            << r.out;
        for (const std::string& words : m.said)
            EXPECT_TRUE(Contains(r.out, words)) << words << " in " << r.out;
        return took;
    }
};

TEST_F(OpcCheck, StopsAtTheStepEachMistakeBreaksWithThatStepsExitStatus) {
    const std::string address = plant_->address();
    const std::string users = plant_->service().usersFile();
    const Mistake mistakes[] = {
        {"a working set-up",
         [&] { return Credentials("*:" + Account() + "\n"); },
         address,
         users,
         "",
         0,
         {"can be used from here", "{", address}},
        {"a server named as only the plant knows it",
         [&] { return Credentials("*:" + Account() + "\n"); },
         address,
         users,
         "",
         0,
         {"the name as " + address + "'s server list gives it"},
         "OPCSim.FlatServer.1"},
        {"no server named",
         [&] { return Credentials("*:" + Account() + "\n"); },
         address,
         users,
         "",
         0,
         {"OPCSim.Server.1", "name one to check it too"},
         "",
         "server list"},
        {"no users file for the plant's callbacks",
         [&] { return Credentials("*:" + Account() + "\n"); },
         address,
         "",
         "callbacks",
         19,
         {"KORVA_DCOM_USERS"}},
        {"a machine name that does not resolve",
         [&] { return Credentials("*:" + Account() + "\n"); },
         "no-such-plant.invalid",
         users,
         "name",
         10,
         {"does not resolve", "/etc/hosts"}},
        {"no credentials entry for the machine",
         [&] { return Credentials("plant-b:" + Account() + "\n"); },
         address,
         users,
         "logon",
         12,
         {"has no entry for " + address, "add the line " + address + ":DOMAIN:user:password"}},
        {"a wrong password",
         [&] { return Credentials(address + ":PLANT:engineer:not the passphrase\n"); },
         address,
         users,
         "logon",
         12,
         {"SEC_E_LOGON_DENIED", "PLANT\\engineer", "correct the password"}},
        {"a credentials file others may read",
         [&] { return Credentials("*:" + Account() + "\n", 0644); },
         address,
         users,
         "logon",
         12,
         {"chmod 600"}},
        {"a cut link",
         [&] {
             EXPECT_TRUE(plant_->machine().CutLink());
             return Credentials("*:" + Account() + "\n");
         },
         address,
         users,
         "port 135",
         11,
         {address + " port 135"}},
        {"the link back",
         [&] {
             EXPECT_TRUE(plant_->machine().RestoreLink());
             return Credentials("*:" + Account() + "\n");
         },
         address,
         users,
         "",
         0,
         {"can be used from here"}},
        {"a class registered for its own computer only",
         [&] {
             EXPECT_EQ(RunRegsvr({"--local", SimulationServerModulePath()}, plant_->registry()), 0);
             return Credentials("*:" + Account() + "\n");
         },
         address,
         users,
         "server",
         14,
         {"RPC_E_REMOTE_DISABLED", "regsvr --remote"}},
        {"a class not registered for other machines",
         [&] {
             EXPECT_EQ(RunRegsvr({"-u", SimulationServerModulePath()}, plant_->registry()), 0);
             EXPECT_EQ(RunRegsvr({SimulationServerModulePath()}, plant_->registry()), 0);
             return Credentials("*:" + Account() + "\n");
         },
         address,
         users,
         "server",
         14,
         {"REGDB_E_CLASSNOTREG", "regsvr --remote"}},
        {"a stopped activation service",
         [&] {
             plant_->service().Stop(SIGTERM);
             return Credentials("*:" + Account() + "\n");
         },
         address,
         users,
         "port 135",
         11,
         {address + " port 135", "start dcomd"}},
    };
    for (const Mistake& m : mistakes)
        ExpectStopsWhereItBreaks(m);
}

// A firewall on the machine that drops what it does not let in: the check stops at the step whose
// port is dropped, names it and what to open, within the connection deadlines that bound it.
TEST_F(OpcCheck, StopsAtThePortAFirewallDrops) {
    const std::string why = FirewallUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // A loaded machine's margin over the connection deadlines (5 s) the step waits.
    constexpr std::chrono::seconds kMargin{3};
    // The messages tell the wait as measured: the 5 s deadline and a little more when loaded.
    const struct Firewall {
        const char* name;
        std::function<std::string(OtherMachine&)> block;  // why it could not
        std::string failingStep;
        int exitStatus;
        std::vector<std::string> said;  // "ADDRESS" is the machine's address
        std::vector<std::string> warned;
        std::chrono::seconds deadline;
    } firewalls[] = {
        {"port 135 dropped",
         [](OtherMachine& m) { return m.DropTcpTo(135); },
         "port 135",
         11,
         {"ADDRESS port 135 did not answer within 5.", "a firewall drops the traffic",
          "allow TCP 135 in on ADDRESS"},
         {},
         std::chrono::seconds(5)},
        {"the server's own port blocked, 135 open",
         [](OtherMachine& m) { return m.DropTcpToAllBut(135); },
         "bindings",
         15,
         {"did not answer within 5.", "the server's own port (",
          "allow it through ADDRESS's firewall"},
         {"server list"},
         std::chrono::seconds(10)},
    };
    for (const Firewall& f : firewalls) {
        // A plant of its own: the rules stay with its machine.
        plant_ = std::make_unique<OpcServerMachine>();
        ASSERT_EQ(plant_->error(), "");
        const std::string address = plant_->address();
        ASSERT_EQ(f.block(plant_->machine()), "") << f.name;
        std::vector<std::string> said;
        for (std::string words : f.said) {
            if (const size_t at = words.find("ADDRESS"); at != std::string::npos)
                words.replace(at, 7, address);
            said.push_back(words);
        }
        const Mistake m{f.name,        [&] { return Credentials("*:" + Account() + "\n"); },
                        address,       plant_->service().usersFile(),
                        f.failingStep, f.exitStatus,
                        said,          "OPCSim.Server",
                        "callbacks",   f.warned};
        EXPECT_LT(ExpectStopsWhereItBreaks(m), f.deadline + kMargin) << f.name;
    }
}

// The JSON output as a JSON parser reads it: one object per step, then the verdict.
TEST_F(OpcCheck, JsonGivesOneObjectPerStepAndTheVerdict) {
    if (!HavePythonModule("json"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string credentials = Credentials(plant_->address() + ":PLANT:engineer:wrong\n");
    const ChildResult r = Check(plant_->address(), credentials, plant_->service().usersFile(),
                                "OPCSim.Server", {"--json"});
    EXPECT_EQ(r.exitCode, 12);
    // Each line parsed on its own; every member of a step there with its type.
    const char* kReader = R"(import json, sys
for line in sys.stdin:
    o = json.loads(line)
    if o["step"] == "verdict":
        print("verdict", o["status"], o["failed_step"], o["exit_status"], type(o["ms"]) is int)
        continue
    for key in ("tried", "result", "code", "outcome", "fix"):
        assert isinstance(o[key], str), key
    print(o["step"], o["status"], type(o["ms"]) is int, o["result"], bool(o["fix"]))
)";
    ChildOptions options;
    options.input = r.out;
    const ChildResult parsed = RunChild("/usr/bin/python3", {"-c", kReader}, options);
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err << " reading " << r.out;
    EXPECT_EQ(parsed.out,
              "name ok True S_OK False\n"
              "port 135 ok True S_OK False\n"
              "logon failed True SEC_E_LOGON_DENIED True\n"
              "verdict failed logon 12 True\n");
}

}  // namespace
}  // namespace korva::test
