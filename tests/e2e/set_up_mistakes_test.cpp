// The mistakes a user makes first when setting up a connection to another machine, each as the
// opc tool and the machine's activation service report it: the message names the cause and the
// remedy (the credentials file, the account, the address and port, the regsvr option).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "tests/e2e/plant_machine_test.h"
#include "tests/support/child_process.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/test_servers.h"

namespace korva::test {
namespace {

using Clock = std::chrono::steady_clock;

class SetUpMistakes : public PlantMachineTest {
  protected:
    // A credentials file of this side with `content` and `mode`.
    std::string Credentials(const std::string& content, mode_t mode) {
        const std::string path = plant_->service().directory() + "/client-credentials";
        std::ofstream(path, std::ios::trunc) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    // `opc status OPCSim.Server -m machine` with `credentials`; its standard error, printed with
    // how long it took, so that the messages can be read in the test's output.
    ChildResult Status(const std::string& mistake, const std::string& machine,
                       const std::string& credentials, std::chrono::milliseconds* took = nullptr) {
        return Opc(mistake, {"status", "OPCSim.Server", "-m", machine}, credentials, took);
    }
    // `opc args` with `credentials`, as Status; `took` (when given) how long it ran.
    ChildResult Opc(const std::string& mistake, const std::vector<std::string>& args,
                    const std::string& credentials, std::chrono::milliseconds* took = nullptr) {
        ChildOptions options;
        options.environment = plant_->ClientEnvironment();
        options.environment.push_back("KORVA_CREDENTIALS=" + credentials);
        const auto start = Clock::now();
        ChildResult r = RunChild(OPC_TOOL_PATH, args, options);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (took)
            *took = ms;
        std::printf("[ mistake  ] %s (opc %s): %lld ms: %s", mistake.c_str(), args.front().c_str(),
                    static_cast<long long>(ms.count()), r.err.c_str());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        return r;
    }
    std::string Account() const {
        return std::string(kDcomdDomain) + ":" + kDcomdUser + ":" + kDcomdPassword;
    }
};

TEST_F(SetUpMistakes, EachNamesItsCauseAndRemedyInTheToolAndInTheServicesLog) {
    const std::string address = plant_->address();
    const struct Mistake {
        const char* name;
        std::function<std::string()> credentials;  // prepares the mistake; the file to use
        std::string machine;
        std::vector<std::string> said;    // by opc, on standard error
        std::vector<std::string> logged;  // by the service (one line holds them all)
    } mistakes[] = {
        {"no credentials entry for the machine",
         [&] { return Credentials("plant-b:" + Account() + "\n", 0600); },
         address,
         {"SEC_E_NO_CREDENTIALS", "client-credentials has no entry for " + address,
          "add the line " + address + ":DOMAIN:user:password"},
         {}},
        {"a wrong password",
         [&] { return Credentials(address + ":PLANT:engineer:not the passphrase\n", 0600); },
         address,
         {"SEC_E_LOGON_DENIED", "refused the logon of PLANT\\engineer",
          "client-credentials: correct its password there"},
         {"PLANT\\engineer: wrong password"}},
        {"a credentials file others may read",
         [&] { return Credentials(address + ":" + Account() + "\n", 0644); },
         address,
         {"SEC_E_NO_CREDENTIALS", "chmod 600 " + plant_->service().directory()},
         {}},
        {"a machine name that does not resolve",
         [&] { return Credentials("*:" + Account() + "\n", 0600); },
         "no-such-plant.invalid",
         {"WSAHOST_NOT_FOUND", "no-such-plant.invalid does not resolve"},
         {}},
        {"a class registered for its own computer only",
         [&] {
             EXPECT_EQ(RunRegsvr({"--local", SimulationServerModulePath()}, plant_->registry()), 0);
             return Credentials("*:" + Account() + "\n", 0600);
         },
         address,
         {"RPC_E_REMOTE_DISABLED", "regsvr --remote"},
         {"registered for this computer only", "register it with --remote"}},
        {"a class registered without --local or --remote",
         [&] {
             EXPECT_EQ(RunRegsvr({"-u", SimulationServerModulePath()}, plant_->registry()), 0);
             EXPECT_EQ(RunRegsvr({SimulationServerModulePath()}, plant_->registry()), 0);
             return Credentials("*:" + Account() + "\n", 0600);
         },
         address,
         {"REGDB_E_CLASSNOTREG", "does not host the class", "regsvr --remote"},
         {"registered for in-process use only", "regsvr --remote"}},
    };
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.name);
        const size_t from = plant_->service().LogLineCount();
        const ChildResult r = Status(m.name, m.machine, m.credentials());
        for (const std::string& words : m.said)
            EXPECT_TRUE(Contains(r.err, words)) << words << " in " << r.err;
        if (m.logged.empty())
            continue;
        const std::string line = plant_->service().WaitForLogLine(m.logged.front(), from);
        for (const std::string& words : m.logged)
            EXPECT_TRUE(Contains(line, words)) << words << " in " << line;
        EXPECT_FALSE(Contains(line, "Unspecified GSS failure")) << line;
        // The refusal is told once.
        size_t told = 0;
        for (const std::string& logged : plant_->service().LogLines(from))
            told += Contains(logged, "refus") || Contains(logged, "denied");
        EXPECT_EQ(told, 1u);
    }
}

TEST_F(SetUpMistakes, AnActivationServiceThatDoesNotAnswerIsNamedWithItsAddressPortAndTheWait) {
    ASSERT_TRUE(plant_->machine().CutLink());
    const ChildResult r = Status("port 135 dropped (the link cut)", plant_->address(),
                                 Credentials("*:" + Account() + "\n", 0600));
    EXPECT_TRUE(Contains(r.err, "RPC_S_SERVER_UNAVAILABLE")) << r.err;
    EXPECT_TRUE(Contains(r.err, plant_->address() + " port 135 ")) << r.err;
    EXPECT_TRUE(Contains(r.err, " s: ") || Contains(r.err, "cannot be reached")) << r.err;
    EXPECT_TRUE(Contains(r.err, "the activation service's port")) << r.err;
    ASSERT_TRUE(plant_->machine().RestoreLink());
}

// A firewall in front of the machine that drops what it does not let in: the message names the
// address and port that did not answer, how long it waited and what to open, within the deadlines
// that bound the wait.
TEST_F(SetUpMistakes, AFirewallThatDropsIsNamedWithTheAddressPortWaitAndWhatToOpen) {
    const std::string why = FirewallUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // A loaded machine's margin over the deadlines the messages name: a connection's 5 s, and a
    // call's 10 s after an activation.
    constexpr std::chrono::seconds kMargin{3};
    // The messages tell the wait as measured: the 5 s deadline and a little more when loaded.
    const struct Mistake {
        const char* name;
        std::function<std::string(OtherMachine&)> block;  // why it could not
        std::vector<std::string> args;                    // of opc, the machine's address after
        std::vector<std::string> said;                    // "ADDRESS" is the machine's address
        std::chrono::seconds deadline;
    } mistakes[] = {
        {"port 135 dropped",
         [](OtherMachine& m) { return m.DropTcpTo(135); },
         {"status", "OPCSim.Server", "-m"},
         {"RPC_S_SERVER_UNAVAILABLE", "ADDRESS port 135 did not answer within 5.",
          "a firewall drops the traffic", "the activation service's port"},
         std::chrono::seconds(5)},
        {"the server's own port blocked, 135 open",
         [](OtherMachine& m) { return m.DropTcpToAllBut(135); },
         {"status", "OPCSim.Server", "-m"},
         {"RPC_S_SERVER_UNAVAILABLE",
          "The activation service of ADDRESS started the server, but the server's own port does "
          "not answer",
          "did not answer within 5.", "allow the server's port through that machine's firewall"},
         std::chrono::seconds(10)},
        {"the server list's own port blocked, 135 open",
         [](OtherMachine& m) { return m.DropTcpToAllBut(135); },
         {"servers", "-m"},
         {"RPC_S_SERVER_UNAVAILABLE",
          "The activation service of ADDRESS started the server, but the server's own port does "
          "not answer",
          "did not answer a connection within 5.0 s",
          "allow the server's port through that machine's firewall"},
         std::chrono::seconds(10)},
    };
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.name);
        // A plant of its own: the rules stay with its machine.
        plant_ = std::make_unique<OpcServerMachine>();
        ASSERT_EQ(plant_->error(), "");
        const std::string address = plant_->address();
        ASSERT_EQ(m.block(plant_->machine()), "");
        std::vector<std::string> args = m.args;
        args.push_back(address);
        std::chrono::milliseconds took{};
        const ChildResult r = Opc(m.name, args, Credentials("*:" + Account() + "\n", 0600), &took);
        for (std::string words : m.said) {
            if (const size_t at = words.find("ADDRESS"); at != std::string::npos)
                words.replace(at, 7, address);
            EXPECT_TRUE(Contains(r.err, words)) << words << " in " << r.err;
        }
        EXPECT_LT(took, m.deadline + kMargin);
    }
}

}  // namespace
}  // namespace korva::test
