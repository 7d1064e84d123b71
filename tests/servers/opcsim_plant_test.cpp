// One plant per server process: every server object of a class that a process creates as the
// class factory does works on the same simulated device, so a write through one client is read
// through another, and the server state and shutdown notice are the plant's. Groups, group
// counts and subscriptions stay with each object; the plant ends with the last object on it.
#include <atomic>
#include <barrier>
#include <thread>

#include "tests/servers/opcsim_test_support.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace opcsim::test {
namespace {

// A client's view of one server object: its group with the items the tests use.
struct Client {
    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> group;

    explicit Client(ServerKind kind = ServerKind::Hierarchical) {
        EXPECT_HR(S_OK, CreateServer(kind, nullptr, IID_IOPCServer, server.AsOut()));
        if (server) {
            EXPECT_HR(S_OK, server->AddGroup(u"Main", TRUE, 0, 0, nullptr, nullptr, 0, nullptr,
                                             nullptr, IID_IOPCItemMgt,
                                             reinterpret_cast<LPUNKNOWN*>(group.AsOut())));
        }
    }
    HRESULT Write(std::u16string_view item, const VARIANT& value) {
        return WriteItem(group.Get(), AddItem(group.Get(), item).handle, value);
    }
    std::u16string Read(std::u16string_view item) {
        return AsText(ReadItem(group.Get(), AddItem(group.Get(), item).handle).value.get());
    }
    DWORD GroupCount() {
        OPCSERVERSTATUS* status = nullptr;
        EXPECT_HR(S_OK, server->GetStatus(&status));
        const DWORD count = status ? status->dwGroupCount : 0;
        if (status)
            CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        return count;
    }
};

class PlantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(com_.Succeeded());
        DefaultHierarchicalSpace();
        DefaultFlatSpace();
        taskMemoryBaseline_ = CoTaskMemLiveBlocks();
    }
    void TearDown() override { EXPECT_EQ(CoTaskMemLiveBlocks(), taskMemoryBaseline_); }

    korva::test::ScopedEnv noFile_{kAddressSpaceVariable, std::nullopt};
    ComInit com_{COINIT_APARTMENTTHREADED};
    size_t taskMemoryBaseline_ = 0;
};

TEST_F(PlantTest, AWriteThroughOneServerObjectIsReadThroughAnother) {
    Client first, second;
    struct Case {
        const char* name;
        const char16_t* item;
        Value written;
        std::u16string read;
    } const cases[] = {
        {"I4", u"Registers.I4", I4(1234), u"1234"},
        {"BSTR", u"Registers.BSTR", Text(u"shared"), u"shared"},
        {"BOOL", u"Registers.BOOL", Bool(true), u"True"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_HR(S_OK, first.Write(c.item, c.written.get()));
        EXPECT_EQ(second.Read(c.item), c.read);
    }
    // And the other way round.
    ASSERT_HR(S_OK, second.Write(u"Registers.I4", I4(-7).get()));
    EXPECT_EQ(first.Read(u"Registers.I4"), u"-7");

    // The server state is the plant's.
    ASSERT_HR(S_OK, first.Write(u"Server.State", I4(OPC_STATUS_TEST).get()));
    EXPECT_EQ(ServerState(second.server.Get()), OPC_STATUS_TEST);

    // Groups are each object's own: a name taken on one is free on the other, and each counts
    // only its own.
    ComPtr<IOPCItemMgt> extra;
    ASSERT_HR(S_OK, second.server->AddGroup(u"Extra", TRUE, 0, 0, nullptr, nullptr, 0, nullptr,
                                            nullptr, IID_IOPCItemMgt,
                                            reinterpret_cast<LPUNKNOWN*>(extra.AsOut())));
    EXPECT_EQ(first.GroupCount(), 1u);
    EXPECT_EQ(second.GroupCount(), 2u);

    // The flat class is a plant of its own.
    Client flat(ServerKind::Flat);
    EXPECT_EQ(flat.Read(u"Tag."), u"0");
    EXPECT_EQ(ServerState(flat.server.Get()), OPC_STATUS_RUNNING);
}

TEST_F(PlantTest, ThroughTheModuleAsCoCreateInstanceMakesThem) {
    korva::test::PrivateRegistry registry;
    ASSERT_HR(S_OK, korva::test::RegisterSimulationServer());
    ComPtr<IOPCServer> servers[2];
    ComPtr<IOPCItemMgt> groups[2];
    OPCHANDLE items[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_HR(S_OK, CoCreateInstance(CLSID_OPCSimServer, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IOPCServer, servers[i].AsOut()));
        ASSERT_HR(S_OK, servers[i]->AddGroup(u"G", TRUE, 0, 0, nullptr, nullptr, 0, nullptr,
                                             nullptr, IID_IOPCItemMgt,
                                             reinterpret_cast<LPUNKNOWN*>(groups[i].AsOut())));
        items[i] = AddItem(groups[i].Get(), u"Registers.R8").handle;
    }
    ASSERT_HR(S_OK, WriteItem(groups[0].Get(), items[0], R8(2.25).get()));
    EXPECT_EQ(AsDouble(ReadItem(groups[1].Get(), items[1]).value.get()), 2.25);
}

TEST_F(PlantTest, ThePlantEndsWithTheLastObjectOnIt) {
    Client writer;
    ASSERT_HR(S_OK, writer.Write(u"Registers.I4", I4(99).get()));
    // A group its client still holds keeps the plant running after its server is released.
    ComPtr<IOPCItemMgt> kept = writer.group;
    writer.group.Reset();
    writer.server.Reset();
    EXPECT_EQ(Client().Read(u"Registers.I4"), u"99");
    kept.Reset();
    // Nothing lives on the plant any more: the next object starts a new one.
    EXPECT_EQ(Client().Read(u"Registers.I4"), u"0");
}

class RecordingSink final : public ComObject<IOPCShutdown> {
  public:
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        reasons.emplace_back(reason ? reason : u"");
        return S_OK;
    }
    std::vector<std::u16string> reasons;  // the test's own thread only
};

TEST_F(PlantTest, TheShutdownNoticeReachesTheSubscriptionsOfEveryObject) {
    Client first, second;
    ComPtr<RecordingSink> sinks[2] = {MakeComObject<RecordingSink>(),
                                      MakeComObject<RecordingSink>()};
    ComPtr<IConnectionPoint> points[2];
    DWORD cookies[2] = {};
    IOPCServer* servers[2] = {first.server.Get(), second.server.Get()};
    for (int i = 0; i < 2; ++i) {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_HR(S_OK, servers[i]->QueryInterface(IID_IConnectionPointContainer,
                                                   reinterpret_cast<void**>(container.AsOut())));
        ASSERT_HR(S_OK, container->FindConnectionPoint(IID_IOPCShutdown,
                                                       points[i].ReleaseAndGetAddressOf()));
        ASSERT_HR(S_OK, points[i]->Advise(sinks[i].Get(), &cookies[i]));
    }
    ASSERT_HR(S_OK, first.Write(u"Server.Shutdown", Text(u"plant stops").get()));
    EXPECT_EQ(sinks[0]->reasons, std::vector<std::u16string>{u"plant stops"});
    EXPECT_EQ(sinks[1]->reasons, std::vector<std::u16string>{u"plant stops"});

    // Subscriptions are each object's own: ending one leaves the other.
    ASSERT_HR(S_OK, points[1]->Unadvise(cookies[1]));
    ASSERT_HR(S_OK, second.Write(u"Server.Shutdown", Text(u"again").get()));
    EXPECT_EQ(sinks[0]->reasons.size(), 2u);
    EXPECT_EQ(sinks[1]->reasons.size(), 1u);
    ASSERT_HR(S_OK, points[0]->Unadvise(cookies[0]));
}

// Clients on threads of their own, each with its own server object on the one plant: one writes
// a register, the others read it through their objects and see only values that were written.
TEST_F(PlantTest, ClientsOnThreadsShareThePlantSafely) {
    constexpr int kReaders = 3;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::barrier start(kReaders + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            ComInit com(i % 2 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
            Client reader;
            const OPCHANDLE item = AddItem(reader.group.Get(), u"Registers.I4").handle;
            start.arrive_and_wait();
            double last = -1;
            while (!done.load()) {
                const double v = AsDouble(ReadItem(reader.group.Get(), item).value.get());
                // Written values only grow; a reader never sees one go back.
                if (v < last || (v != 0 && (v < 1000 || v >= 1000 + kRounds)))
                    failures.fetch_add(1);
                last = v;
            }
        });
    }
    Client writer;
    const OPCHANDLE item = AddItem(writer.group.Get(), u"Registers.I4").handle;
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round)
        if (FAILED(WriteItem(writer.group.Get(), item, I4(1000 + round).get())))
            failures.fetch_add(1);
    done.store(true);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(writer.Read(u"Registers.I4"), std::u16string(u"1299"));
}

}  // namespace
}  // namespace opcsim::test
