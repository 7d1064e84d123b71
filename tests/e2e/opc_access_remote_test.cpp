// The OPC client layer in this process against the simulation server and the server list
// component of another machine, named by its address: connecting, listing the machine's servers,
// and a block's acquisition thread reading there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "abi/extended80.h"
#include "opc/opc_access.h"
#include "platform/text/text.h"
#include "plugin/client_thread.h"
#include "plugin/simulation.h"
#include "plugin/virelon_data.h"
#include "servers/opcsim/opcsim.h"
#include "tests/e2e/plant_machine_test.h"
#include "tests/support/wait.h"

namespace korva::test {
namespace {

class OpcAccessOnAnotherMachine : public PlantMachineTest {
  protected:
    std::u16string Machine() const { return Utf8ToUtf16(plant_->address()); }
};

TEST_F(OpcAccessOnAnotherMachine, ConnectsAndListsTheMachinesServers) {
    ComInit com(COINIT_MULTITHREADED);
    ComPtr<IOPCServer> server;
    ASSERT_TRUE(ConnectToServer(Machine(), u"OPCSim.Server", server));
    EXPECT_EQ(ServerGetState(server.Get()), OPC_STATUS_RUNNING);
    std::vector<std::u16string> items;
    OPCNAMESPACETYPE organisation{};
    ServerBrowseItemIDs(server.Get(), items, organisation);
    EXPECT_EQ(organisation, OPC_NS_HIERARCHIAL);
    EXPECT_NE(std::find(items.begin(), items.end(), u"Signals.Counter"), items.end());

    // By class identifier as well, which needs no name on this side.
    server = nullptr;
    ASSERT_TRUE(ConnectToServer(Machine(), GuidToString(opcsim::CLSID_OPCSimServer), server));

    std::vector<std::u16string> names, classIds;
    EnumerateServers(Machine(), names, classIds);
    ASSERT_EQ(names.size(), classIds.size());
    const auto at = std::find(names.begin(), names.end(), u"OPCSim.Server.1");
    ASSERT_NE(at, names.end()) << "the machine's server list names its servers";
    EXPECT_EQ(classIds[static_cast<size_t>(at - names.begin())],
              GuidToString(opcsim::CLSID_OPCSimServer));
}

TEST_F(OpcAccessOnAnotherMachine, TheAcquisitionThreadReadsThere) {
    virelon::TVirelonData data;
    data.Machine = Machine();
    data.Server = u"OPCSim.Server";
    data.ItemIDs[0] = "Signals.Constant";
    data.ItemIDs[1] = "Signals.Counter";
    data.Count = 2;
    data.CheckServerState = 1;  // one more call across each cycle
    data.DelayMode = 1;
    data.DelayTime = 10;
    uint8_t outputs[10 * 2] = {};
    virelon::InitSimulation(data, "Remote", outputs);
    auto output = [&](int k) { return abi::FromExtended80(outputs + 10 * k); };
    long double firstCount = 0;
    EXPECT_TRUE(WaitUntil([&] {
        virelon::Simulate(data, 0.0L, 0.1L, outputs);
        firstCount = output(1);
        return output(0) == 42.5L && firstCount >= 0;
    }));
    EXPECT_TRUE(WaitUntil([&] {
        virelon::Simulate(data, 0.1L, 0.2L, outputs);
        return output(1) > firstCount;
    })) << "the counter does not move";
    EXPECT_TRUE(data.Connected.load());
    virelon::EndSimulation(data);
}

// A machine with a second network: its server lists its name (which names this computer here,
// both being one host's namespaces) and an address of a network without a route from here before
// the address the activation reached. That address is taken, at once.
TEST(ObjectBindingsOfAnotherMachine, TheAddressTheActivationReachedIsTakenBeforeTheOthers) {
    const std::string why = OtherMachinesUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    OpcServerMachine plant({}, {"192.168.77.1"});
    ASSERT_EQ(plant.error(), "");
    setenv("KORVA_CREDENTIALS", plant.credentials().c_str(), 1);
    {
        ComInit com(COINIT_MULTITHREADED);
        const auto start = std::chrono::steady_clock::now();
        ComPtr<IOPCServer> server;
        EXPECT_EQ(ConnectToServerResult(Utf8ToUtf16(plant.address()), u"OPCSim.Server", server),
                  S_OK);
        EXPECT_EQ(ServerGetState(server.Get()), OPC_STATUS_RUNNING);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
            << "a binding that cannot answer was waited for";
    }
    unsetenv("KORVA_CREDENTIALS");
}

// A machine behind NAT: it knows only its private address, so its servers name only that one
// and its own name, neither of which this side can reach (the name this computer's, which is left
// out, or one that does not resolve here); the address the activation reached, with each
// binding's port, is what answers.
TEST(ObjectBindingsOfAnotherMachine, BehindNatTheAddressTheActivationReachedIsTaken) {
    const std::string why = FirewallUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const std::string hostName : {"", "plant-nowhere.invalid"}) {
        SCOPED_TRACE(hostName.empty() ? "named as this computer" : hostName);
        OpcServerMachine plant(OpcServerMachine::BehindNat{"192.168.79.1", hostName});
        ASSERT_EQ(plant.error(), "");
        if (!hostName.empty()) {
            ASSERT_EQ(plant.machine().Run("hostname", {}).out, hostName + "\n");
        }
        setenv("KORVA_CREDENTIALS", plant.credentials().c_str(), 1);
        {
            ComInit com(COINIT_MULTITHREADED);
            ComPtr<IOPCServer> server;
            EXPECT_EQ(ConnectToServerResult(Utf8ToUtf16(plant.address()), u"OPCSim.Server", server),
                      S_OK);
            EXPECT_EQ(ServerGetState(server.Get()), OPC_STATUS_RUNNING);
        }
        unsetenv("KORVA_CREDENTIALS");
    }
}

}  // namespace
}  // namespace korva::test
