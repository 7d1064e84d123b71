// Faults between two machines: the activation service stopped, and the link between them cut.
// Calls fail within their deadline (shortened here) and work again once the service or the link
// is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "opc/opc_access.h"
#include "platform/text/text.h"
#include "servers/opcsim/opcsim.h"
#include "tests/e2e/plant_machine_test.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each call's deadline while a fault is on, and how long past it an answer may come: a call's
// failure includes giving up the connection, and the process's start and end for the opc tool.
constexpr auto kCallDeadline = 3000ms;
constexpr auto kSlack = 10000ms;
// A call that fails "at once": no wait for the network, with room for a busy machine.
constexpr auto kAtOnce = 1000ms;
// How soon calls work again once a cut link is back: the next background connection (one every
// 3 s) plus its own connection deadline (5 s), with the slack above.
constexpr auto kRecovery = 3000ms + 5000ms + kSlack;

// The state letter of process `pid` in /proc ('T' once it stopped), or 0.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the program's name may hold blanks
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
}

class FaultsBetweenMachines : public PlantMachineTest {
  protected:
    void SetUp() override {
        PlantMachineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The server's surrogate started by a first client, within the usual deadline.
        const ChildResult first = Status();
        ASSERT_EQ(first.exitCode, 0) << first.err;
    }
    // Calls (and the proxies made meanwhile) with the short deadline, or the usual one again.
    static void ShortDeadlines(bool on) {
        if (on)
            setenv("KORVA_DCOM_CALL_TIMEOUT_MS", std::to_string(kCallDeadline.count()).c_str(), 1);
        else
            unsetenv("KORVA_DCOM_CALL_TIMEOUT_MS");
    }
    void TearDown() override {
        ShortDeadlines(false);
        PlantMachineTest::TearDown();
    }

    // `opc status` of the machine's simulation server as a child process, and how long it took.
    ChildResult Status(Clock::duration* took = nullptr) {
        const auto start = Clock::now();
        ChildResult r =
            RunChild(OPC_TOOL_PATH, {"status", "OPCSim.Server", "-m", plant_->address()});
        if (took)
            *took = Clock::now() - start;
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    HRESULT StateOf(IOPCServer* server, Clock::duration* took = nullptr) {
        const auto start = Clock::now();
        const HRESULT state = ServerGetState(server);
        if (took)
            *took = Clock::now() - start;
        return state;
    }
    ComPtr<IOPCServer> Connect() {
        ComPtr<IOPCServer> server;
        EXPECT_EQ(ConnectToServerResult(Utf8ToUtf16(plant_->address()), u"OPCSim.Server", server),
                  S_OK);
        return server;
    }
};

TEST_F(FaultsBetweenMachines, AStoppedServiceFailsCallsAtOnceAndANewConnectWorksAfterItsRestart) {
    ComInit com(COINIT_MULTITHREADED);
    ShortDeadlines(true);
    ComPtr<IOPCServer> held = Connect();
    ASSERT_TRUE(held);
    ASSERT_EQ(StateOf(held.Get()), OPC_STATUS_RUNNING);

    // Stopping the service stops its surrogates, and with them the held server.
    ASSERT_EQ(plant_->service().Stop(SIGTERM), 0);
    Clock::duration took{};
    EXPECT_EQ(StateOf(held.Get(), &took), E_FAIL);
    EXPECT_LT(took, kCallDeadline + kSlack);
    ChildResult r = Status(&took);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "RPC_S_SERVER_UNAVAILABLE")) << r.err;
    EXPECT_LT(took, kCallDeadline + kSlack);

    ShortDeadlines(false);
    ASSERT_TRUE(plant_->service().Restart());
    r = Status();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("State:        RUNNING (1)")) << r.out;
    held = Connect();
    ASSERT_TRUE(held);
    EXPECT_EQ(StateOf(held.Get()), OPC_STATUS_RUNNING);
}

TEST_F(FaultsBetweenMachines, ACutLinkFailsCallsWithinTheirDeadlineAndTheyRecoverWhenItReturns) {
    ComInit com(COINIT_MULTITHREADED);
    ShortDeadlines(true);
    ComPtr<IOPCServer> held = Connect();
    ASSERT_TRUE(held);
    ASSERT_EQ(StateOf(held.Get()), OPC_STATUS_RUNNING);

    ASSERT_TRUE(plant_->machine().CutLink());
    Clock::duration took{};
    EXPECT_EQ(StateOf(held.Get(), &took), E_FAIL);
    EXPECT_GE(took, kCallDeadline) << "a cut link answers nothing: the call waits its deadline";
    EXPECT_LT(took, kCallDeadline + kSlack);
    // Only once: the calls after it fail at once, as a window's reads must.
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(StateOf(held.Get(), &took), E_FAIL);
        EXPECT_LT(took, kAtOnce) << "call " << call << " after the first waited for the network";
    }
    ChildResult r = Status(&took);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(took, kCallDeadline + kSlack);

    // Back: the server object held across the cut answers again by itself, and new connections
    // work.
    ASSERT_TRUE(plant_->machine().RestoreLink());
    EXPECT_TRUE(WaitUntil([&] { return StateOf(held.Get()) == OPC_STATUS_RUNNING; }, kRecovery));
    ShortDeadlines(false);
    r = Status();
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(FaultsBetweenMachines, AServerThatNeverAnswersCostsOneDeadlineNotOneForEachCall) {
    ComInit com(COINIT_MULTITHREADED);
    ShortDeadlines(true);
    ComPtr<IOPCServer> held = Connect();
    ASSERT_TRUE(held);
    ASSERT_EQ(StateOf(held.Get()), OPC_STATUS_RUNNING);

    // Stopped, its port still takes connections and calls, and answers none of them.
    const pid_t server = plant_->service().SurrogateOf(opcsim::CLSID_OPCSimServer);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // The signal is sent, not yet taken: every thread of it stops on its way back from the kernel.
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(server) == 'T'; }));
    Clock::duration took{};
    EXPECT_EQ(StateOf(held.Get(), &took), E_FAIL);
    EXPECT_GE(took, kCallDeadline);
    EXPECT_LT(took, kCallDeadline + kSlack);
    // The release of the server (and of its group, in a program that has one) gives up at once.
    const auto releasing = Clock::now();
    held = nullptr;
    EXPECT_LT(Clock::now() - releasing, kAtOnce);

    ASSERT_EQ(kill(server, SIGCONT), 0);
    ShortDeadlines(false);
    const ChildResult r = Status();
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace korva::test
