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
                       const std::string& credentials) {
        ChildOptions options;
        options.environment = plant_->ClientEnvironment();
        options.environment.push_back("KORVA_CREDENTIALS=" + credentials);
        const auto start = Clock::now();
        ChildResult r =
            RunChild(OPC_TOOL_PATH, {"status", "OPCSim.Server", "-m", machine}, options);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("[ mistake  ] %s: %lld ms: %s", mistake.c_str(), static_cast<long long>(took),
                    r.err.c_str());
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

}  // namespace
}  // namespace korva::test
