// The opc tool on this side against the simulation server and the server list component hosted
// by the activation service of another machine, named by its address.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "opc/opc_access.h"
#include "platform/text/text.h"
#include "servers/opcsim/opcsim.h"
#include "tests/e2e/plant_machine_test.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"

namespace korva::test {
namespace {

class OpcToolOnAnotherMachine : public PlantMachineTest {
  protected:
    ChildResult Opc(std::vector<std::string> args) {
        args.insert(args.end(), {"-m", plant_->address()});
        ChildOptions options;
        options.environment = plant_->ClientEnvironment();
        ChildResult r = RunChild(OPC_TOOL_PATH, args, options);
        EXPECT_FALSE(r.timedOut) << "opc did not end in time";
        return r;
    }
};

TEST_F(OpcToolOnAnotherMachine, ListsBrowsesReadsWritesAndTellsTheStatus) {
    ChildResult r = Opc({"servers", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\nOPCSim.Server.1,{E3DB549F-4B85-4653-A139-B5EAD52307B5}"))
        << r.out;

    r = Opc({"status", "OPCSim.Server"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("State:        RUNNING (1)")) << r.out;

    r = Opc({"browse", "OPCSim.Server", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\nSignals.Sine\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\nRegisters.R8\n")) << r.out;

    // One plant per server process, which lives while a client holds a server object: with this
    // process connected, the second opc process reads what the first one wrote, and so does
    // this process.
    ComInit com(COINIT_MULTITHREADED);
    ComPtr<IOPCServer> server;
    ASSERT_EQ(ConnectToServerResult(Utf8ToUtf16(plant_->address()), u"OPCSim.Server", server),
              S_OK);
    r = Opc({"write", "OPCSim.Server", "Registers.R8", "2.75"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = Opc({"read", "OPCSim.Server", "Registers.R8", "Signals.Constant", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\nRegisters.R8,2.75,GOOD,192,")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\nSignals.Constant,42.5,GOOD,192,")) << r.out;

    ComPtr<IOPCItemMgt> group;
    OPCHANDLE groupHandle = 0, item = 0;
    VARTYPE type = VT_EMPTY;
    ASSERT_EQ(ServerCreateGroup(server.Get(), "g", TRUE, 1000, group, groupHandle), S_OK);
    ASSERT_EQ(GroupAddItem(group.Get(), "Registers.R8", 1, VT_EMPTY, item, type), S_OK);
    OpcItemReading reading;
    ASSERT_EQ(GroupReadItemState(group.Get(), item, OPC_DS_DEVICE, reading), S_OK);
    EXPECT_EQ(reading.value.get().vt, VT_R8);
    EXPECT_EQ(reading.value.get().dblVal, 2.75);
}

// A laptop that has not installed the server knows none of its names: the machine's server list
// component tells the class behind the name it lists.
TEST_F(OpcToolOnAnotherMachine, NamesTheServerByAProgIdThatOnlyTheMachineKnows) {
    const std::string empty = MakeTempDirectory("korva-empty-registry-");
    ChildOptions options;
    options.environment = plant_->ClientEnvironment();
    options.environment.push_back("KORVA_REGISTRY=" + empty);
    for (const char* name : {"OPCSim.Server", "OPCSim.Server.1"}) {
        SCOPED_TRACE(name);
        ChildResult r = RunChild(OPC_TOOL_PATH, {"status", name, "-m", plant_->address()}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("State:        RUNNING (1)")) << r.out;
    }
    ChildResult r =
        RunChild(OPC_TOOL_PATH, {"status", "No.Such.Server", "-m", plant_->address()}, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "CO_E_CLASSSTRING")) << r.err;
    EXPECT_TRUE(Contains(
        r.err, "either this computer nor " + plant_->address() + " knows the name No.Such.Server"))
        << r.err;
    RemoveTree(empty);
}

TEST_F(OpcToolOnAnotherMachine, RepeatedReadsGoOnWithTheServerStartedAgainAfterItsEnd) {
    ChildOptions options;
    options.environment = plant_->ClientEnvironment();
    Child reader(OPC_TOOL_PATH,
                 {"read", "OPCSim.Server", "Signals.Constant", "-m", plant_->address(), "-o", "csv",
                  "--repeat", "0", "--interval", "100"},
                 options);
    ASSERT_TRUE(reader.started());
    // Lines until one that says whether a read succeeded; false when the output ended first.
    const auto nextRead = [&](bool wanted) {
        std::string line;
        while (reader.ReadLine(line)) {
            if (line.starts_with("Signals.Constant,") && Contains(line, ",S_OK") == wanted)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(nextRead(true));

    // The server's process ends; the activation service starts another on the next activation.
    const pid_t server = plant_->service().SurrogateOf(opcsim::CLSID_OPCSimServer);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_TRUE(nextRead(false)) << "the reads never failed";
    EXPECT_TRUE(nextRead(true)) << "the reads did not come back with the new server";

    reader.Signal(SIGINT);
    const ChildResult r = reader.Wait();
    EXPECT_FALSE(r.timedOut);
}

}  // namespace
}  // namespace korva::test
