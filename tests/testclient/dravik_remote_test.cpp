// The test client connected to the simulation server on another machine (a network namespace of
// its own, tests/support/netns.h): the server's shutdown notice crosses back to this machine,
// to the sink that the client's own object exporter serves, and the window shows it.
#include <cstdlib>

#include "tests/support/netns.h"
#include "tests/support/opc_server_machine.h"
#include "tests/testclient/dravik_test_support.h"

namespace {

using namespace dravik_test;
using korva::test::OpcServerMachine;

class DravikOnAnotherMachine : public DravikTest {
  protected:
    void SetUp() override {
        const std::string why = korva::test::OtherMachinesUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        DravikTest::SetUp();
        if (HasFatalFailure())
            return;
        plant.emplace();
        ASSERT_EQ(plant->error(), "");
        // This process is the client: the machine's account, and its own exporter admitting
        // the account the machine's server calls back as.
        for (const std::string& entry : plant->ClientEnvironment()) {
            const size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        setenv("KORVA_DCOM_USERS", korva::test::CallbackUsersFile().c_str(), 1);
    }
    void TearDown() override {
        form.reset();
        plant.reset();
        unsetenv("KORVA_CREDENTIALS");
        unsetenv("KORVA_DCOM_PORT");
        DravikTest::TearDown();
    }

    std::optional<OpcServerMachine> plant;
};

TEST_F(DravikOnAnotherMachine, ShutdownNoticeOfTheServerThereReachesTheWindowHere) {
    ConnectThroughDialog(kSimServer, QString::fromStdString(plant->address()));
    ASSERT_TRUE(form->Connected);
    AddThroughDialog(QStringLiteral("Signals.Constant"));
    AddThroughDialog(QStringLiteral("Server.Shutdown"));
    ASSERT_TRUE(WaitForLineValue(0, QStringLiteral("42.5")));
    ASSERT_EQ(StatusLines().size(), 1);

    WriteThroughDialog(1, QStringLiteral("1"));
    ASSERT_TRUE(WaitFor([&] { return !form->Connected; }));
    EXPECT_TRUE(recorder->boxes.empty()) << "the write itself succeeded";
    ExpectShutdownSeen(*form, *recorder, 1);
}

}  // namespace

// The whole test program lives in a network namespace of its own, entered first, before any
// thread starts (the window tests' application starts its own), so it never touches the host's
// network. A program that cannot move skips the tests, which say why.
int main(int argc, char** argv) {
    korva::test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
