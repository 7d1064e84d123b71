// The simulation server as a local server: registered for the activation service of this
// computer only, its objects live in the service's surrogate, shared by every program of this
// computer, and held only as long as their clients live.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <limits>

#include "opc/opc_access.h"
#include "platform/com/com.h"
#include "tests/dcom/local_server_support.h"
#include "tests/support/test_servers.h"

namespace korva::test {
namespace {

// This process's connection to this computer's simulation server through the OPC layer, with a
// group holding one item.
struct Connection {
    explicit Connection(const char* itemId) {
        EXPECT_TRUE(ConnectToServer(std::string_view(), std::string_view("OPCSim.Server"), server));
        if (!server)
            return;
        EXPECT_EQ(ServerCreateGroup(server.Get(), std::string_view("here"), TRUE, 1000, group,
                                    groupHandle),
                  S_OK);
        VARTYPE type = VT_EMPTY;
        EXPECT_EQ(GroupAddItem(group.Get(), std::string_view(itemId), 1, VT_EMPTY, item, type),
                  S_OK);
    }
    ~Connection() {
        group.Reset();
        if (server) {
            EXPECT_EQ(server->RemoveGroup(groupHandle, FALSE), S_OK);
        }
    }
    // The item's number as read from the device; NaN when it cannot be read.
    double Read() {
        OpcItemReading reading;
        Variant number;
        if (!group || FAILED(GroupReadItemState(group.Get(), item, OPC_DS_DEVICE, reading)) ||
            !reading.received ||
            FAILED(VariantChangeType(number.ptr(), &reading.value.get(), 0, VT_R8)))
            return std::numeric_limits<double>::quiet_NaN();
        return number.get().dblVal;
    }

    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE groupHandle = 0, item = 0;
};

TEST_F(LocalSimulationServer, ProgramsOfThisComputerShareOneServer) {
    ComInit com(COINIT_MULTITHREADED);
    Connection here("Registers.R8");
    ASSERT_EQ(here.Read(), 0.0);
    // Another program writes through the OPC layer, as every program of the suite connects.
    const ChildResult write =
        RunChild(OPC_PROGRAM, {"write", "OPCSim.Server", "Registers.R8", "42.5"}, Client());
    ASSERT_EQ(write.exitCode, 0) << write.err;
    EXPECT_EQ(here.Read(), 42.5);
    EXPECT_NE(service->SurrogateOf(SimulationServerClass()), 0) << "served by the surrogate";
}

// A shutdown sink of the apartment it was made in, counting the requests it was called with and
// the apartment each ran in.
class CountingSink : public ComObject<IOPCShutdown> {
  public:
    HRESULT ShutdownRequest(LPCWSTR) override {
        calledIn = CoCurrentApartment();
        ++calls;
        return S_OK;
    }
    std::atomic<int> calls{0};
    std::atomic<ApartmentId> calledIn{0};
};

// Registered for the service, but none runs: a program that takes an in-process server loads the
// module itself and says so, and registering tells that no service answers.
TEST_F(LocalSimulationServer, WithoutTheServiceAProgramLoadsTheServerItselfAndSaysSo) {
    ASSERT_EQ(service->Stop(SIGTERM), 0);
    const ChildResult status = RunChild(OPC_PROGRAM, {"status", "OPCSim.Server"}, Client());
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("State:        RUNNING (1)")) << status.out;
    const std::string told = "no activation service answers on this computer, so the server ";
    const size_t at = status.err.find(told);
    EXPECT_NE(at, std::string::npos) << status.err;
    EXPECT_EQ(status.err.find(told, at + 1), std::string::npos) << "said once: " << status.err;
    EXPECT_NE(status.err.find("start dcomd to share it"), std::string::npos) << status.err;

    const ChildResult registered =
        RunChild(REGSVR_PROGRAM, {"-s", "--local", SimulationServerModulePath()}, Client());
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_NE(registered.err.find("warning: no activation service answers on this computer"),
              std::string::npos)
        << registered.err;
}

TEST_F(LocalSimulationServer, SinkOfASingleThreadedApartmentIsCalledBackDuringItsOwnWrite) {
    ComInit com(COINIT_APARTMENTTHREADED);
    Connection here("Server.Shutdown");
    ComPtr<CountingSink> sink = MakeComObject<CountingSink>();
    ASSERT_TRUE(ServerAdviseShutdown(here.server.Get(), sink.Get()));
    // The server sends the notice from inside the write: this thread, waiting for the write's
    // answer, serves the call to its sink meanwhile, and the write then answers.
    EXPECT_EQ(GroupWriteItemValue(here.group.Get(), here.item, Variant::FromDouble(1).get()), S_OK);
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(sink->calledIn, CoCurrentApartment()) << "in the sink's own apartment";
}

TEST_F(LocalSimulationServer, ObjectsOfAKilledClientAreReclaimedAfterItsMissedPings) {
    // A client that ends in good order leaves the surrogate as it found it.
    const DcomdService::Counts baseline = BaselineAfterOneClient();
    ASSERT_EQ(baseline.objects, 0u);

    Child client(READ_CLIENT_PROGRAM, {"--seconds", "600"}, Client());
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    ASSERT_EQ(line, "ready\n");
    DcomdService::Counts held;
    ASSERT_TRUE(service->AskCounts(SimulationServerClass(), &held));
    EXPECT_GT(held.objects, baseline.objects) << "the client's server and group are exported";

    ASSERT_TRUE(client.Signal(SIGKILL));
    EXPECT_EQ(client.Wait().signal, SIGKILL);
    // Three missed ping periods of a second each, then the objects go.
    ExpectBackToBaseline(baseline);
}

}  // namespace
}  // namespace korva::test
