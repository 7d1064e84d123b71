// A self-test of the fault-injecting server fixture: every knob of its configuration has the
// effect that client tests rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opc/opc_common.h"
#include "opc/opc_da.h"
#include "platform/text/text.h"
#include "tests/fixtures/opc/fault_server.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using korva::test::WaitUntil;

// Turns a possibly null output string into a comparable value: a null pointer becomes the marker
// "<null>", while an empty string stays empty, so tests can tell a missing output from a blank
// one.
std::u16string Text(LPCOLESTR s) {
    return s ? std::u16string(s) : std::u16string(u"<null>");
}

// Test sink for shutdown notices. It keeps every reason it receives and the thread that delivered
// the last one. One mutex guards both, because a notice can arrive on another thread while the
// test thread reads them.
class ShutdownSink : public ComObject<IOPCShutdown> {
  public:
    // A null reason is stored as "<null>". The thread id is overwritten on each call, so only the
    // thread of the most recent notice is kept.
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        std::lock_guard lock(mutex_);
        reasons_.push_back(reason ? reason : u"<null>");
        thread_ = std::this_thread::get_id();
        return S_OK;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while a notice is still
    // being appended.
    std::vector<std::u16string> Reasons() {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    std::thread::id Thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::u16string> reasons_;
    std::thread::id thread_;
};

// The defaults mark fields that were never filled. If Read returns early after a failed call, item
// stays E_UNEXPECTED, vt stays VT_EMPTY and quality stays 0xFFFF.
struct ReadResult {
    HRESULT call = E_UNEXPECTED;
    HRESULT item = E_UNEXPECTED;
    VARTYPE vt = VT_EMPTY;
    std::u16string text;
    WORD quality = 0xFFFF;
};

// Each test starts from a reset fixture, a registered fault server and a count of live task-memory
// blocks. TearDown then requires that count to be back to the baseline and that no fixture object
// or advised sink outlives the test.
class FaultServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        api_ = &OpcFaultApi::Get();
        // OPC_FAULT_MODULE_PATH is pasted into the message by string-literal concatenation. The
        // fatal assert ends SetUp, and so the test, when the module could not be loaded.
        ASSERT_TRUE(api_->loaded) << "cannot load " OPC_FAULT_MODULE_PATH;
        api_->Reset();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(korva::test::RegisterFaultServer(), S_OK);
        // The baseline is taken after COM start-up and registration, so their allocations are not
        // charged to the test body.
        baseline_ = CoTaskMemLiveBlocks();
    }
    void TearDown() override {
        // Held calls are released before anything is counted. A call still parked in the fixture
        // cannot then keep memory or objects alive while the checks run.
        api_->ReleaseHeld();
        EXPECT_EQ(CoTaskMemLiveBlocks(), baseline_) << "task memory handed out was not freed";
        OpcFaultStats stats = Stats();
        EXPECT_EQ(stats.liveObjects, 0u) << "objects of the fixture outlive the test";
        EXPECT_EQ(stats.sinksAdvised, 0u);
        // COM is shut down only after the counts are checked. The Reset afterwards leaves no
        // configuration for the next test.
        CoUninitialize();
        api_->Reset();
    }

    // The ASSERT inside this helper only returns from the helper. A rejected configuration records
    // a fatal failure, but the calling test keeps running unless it checks HasFatalFailure.
    void Configure(const OpcFaultConfig& config) { ASSERT_EQ(api_->Configure(&config), S_OK); }
    // Takes a snapshot. The returned struct does not follow later changes, so tests call Stats
    // again after each step they want to observe.
    OpcFaultStats Stats() {
        OpcFaultStats stats;
        api_->GetStats(&stats);
        return stats;
    }

    // Accepts an in-process or a local server, whichever the class is registered as, and always
    // asks for IUnknown.
    static HRESULT Create(REFCLSID clsid, ComPtr<IUnknown>* out) {
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                IID_IUnknown, out->AsOut());
    }
    // Uses EXPECT rather than ASSERT because a fatal assert cannot be used in a function that
    // returns a value. On any failure it returns an empty pointer, which callers check with
    // ASSERT_TRUE(server).
    static ComPtr<IOPCServer> Connect() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"OPCFault.Server", &clsid), S_OK);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(Create(clsid, &unknown), S_OK);
        ComPtr<IOPCServer> server;
        if (unknown) {
            EXPECT_EQ(unknown.As(&server), S_OK);
        }
        return server;
    }
    // Creates an active group (-1) with a requested update rate of 250 ms and asks for IOPCItemMgt
    // directly. CountsLiveObjects expects the fixture to record these same values, -1 and 250. The
    // handle is written even when the call fails.
    static HRESULT AddGroup(IOPCServer* server, ComPtr<IOPCItemMgt>* group,
                            OPCHANDLE* handle = nullptr, const char16_t* name = u"Main") {
        OPCHANDLE h = 0;
        DWORD revised = 0;
        HRESULT hr =
            server->AddGroup(name, -1, 250, 0, nullptr, nullptr, 0, &h, &revised, IID_IOPCItemMgt,
                             reinterpret_cast<LPUNKNOWN*>(group->AsOut()));
        if (handle)
            *handle = h;
        return hr;
    }
    // AddItems with one item; answers the call's result, the item's in `item`.
    static HRESULT AddItem(IOPCItemMgt* group, const char16_t* id, OPCHANDLE* handle, HRESULT* item,
                           VARTYPE* canonical = nullptr) {
        // The zero-initialised definition requests VT_EMPTY as the data type. Together with the
        // empty access path and the active flag -1, this is what the statistics test expects to
        // see recorded.
        OPCITEMDEF def{};
        def.szAccessPath = const_cast<LPWSTR>(u"");
        def.szItemID = const_cast<LPWSTR>(id);
        def.bActive = -1;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        HRESULT hr = group->AddItems(1, &def, &results, &errors);
        // S_FALSE also counts as success. A per-item rejection therefore still fills *item:
        // RejectedOnAdd answers S_FALSE with OPC_E_BADRIGHTS. On a failed call the arrays are not
        // touched, and *item and *handle keep the caller's values.
        if (SUCCEEDED(hr)) {
            *item = errors[0];
            *handle = results[0].hServer;
            if (canonical)
                *canonical = results[0].vtCanonicalDataType;
            // The caller owns all three task-memory blocks, the blob included. Freeing them keeps
            // TearDown's live-block count at its baseline.
            CoTaskMemFree(results[0].pBlob);
            CoTaskMemFree(results);
            CoTaskMemFree(errors);
        }
        return hr;
    }
    // Reads one item synchronously from the cache. The first failing step is recorded in r.call
    // and ends the read early, leaving the other fields at their defaults.
    static ReadResult Read(IOPCItemMgt* group, OPCHANDLE handle) {
        ReadResult r;
        ComPtr<IOPCSyncIO> io;
        // A temporary ComPtr is built from the raw group pointer only to query for IOPCSyncIO.
        if (FAILED(r.call = ComPtr<IOPCItemMgt>(group).As(&io)))
            return r;
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        r.call = io->Read(OPC_DS_CACHE, 1, &handle, &states, &errors);
        if (FAILED(r.call))
            return r;
        r.item = errors[0];
        r.vt = states[0].vDataValue.vt;
        // The value is converted to text before VariantClear, which frees anything the variant
        // owns, such as a BSTR. Only then are the arrays freed.
        r.text = VariantToText(states[0].vDataValue);
        r.quality = states[0].wQuality;
        VariantClear(&states[0].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return r;
    }
    // The per-item result is written only when the call itself succeeds. A call that fails
    // outright leaves *item as the caller set it.
    static HRESULT Write(IOPCItemMgt* group, OPCHANDLE handle, Variant value, HRESULT* item) {
        ComPtr<IOPCSyncIO> io;
        HRESULT hr = ComPtr<IOPCItemMgt>(group).As(&io);
        if (FAILED(hr))
            return hr;
        HRESULT* errors = nullptr;
        hr = io->Write(1, &handle, value.ptr(), &errors);
        if (SUCCEEDED(hr)) {
            *item = errors[0];
            CoTaskMemFree(errors);
        }
        return hr;
    }
    std::string ItemValue(const char* id) {
        char text[256];
        return api_->ItemValue(id, text, sizeof text) < 0 ? "<none>" : text;
    }

    korva::test::PrivateRegistry registry_;
    const OpcFaultApi* api_ = nullptr;
    size_t baseline_ = 0;
};

// Checks the eight built-in items, their canonical types and their text. Note that "3,5" is a BSTR
// value, not a number.
TEST_F(FaultServerTest, DefaultItemsHaveTheirDocumentedTypesAndValues) {
    struct Case {
        const char16_t* id;
        VARTYPE type;
        const char16_t* text;  // in the C locale of the test process
    };
    const Case cases[] = {
        {u"Text.Comma", VT_BSTR, u"3,5"},   {u"Text.Thousands", VT_BSTR, u"1,234.5"},
        {u"Text.Empty", VT_BSTR, u""},      {u"Bool.True", VT_BOOL, u"True"},
        {u"Bool.False", VT_BOOL, u"False"}, {u"Number.R8", VT_R8, u"2.5"},
        {u"Number.I4", VT_I4, u"42"},       {u"Number.ReadOnly", VT_I4, u"7"},
    };
    ComPtr<IOPCServer> server = Connect();
    ASSERT_TRUE(server);
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(AddGroup(server.Get(), &group), S_OK);
    // Every case adds its item to the same group and reads it back right away. Quality must be
    // GOOD for all the defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.id));
        OPCHANDLE handle = 0;
        HRESULT item = E_UNEXPECTED;
        VARTYPE canonical = VT_NULL;
        ASSERT_EQ(AddItem(group.Get(), c.id, &handle, &item, &canonical), S_OK);
        EXPECT_EQ(item, S_OK);
        EXPECT_EQ(canonical, c.type);
        ReadResult r = Read(group.Get(), handle);
        EXPECT_EQ(r.call, S_OK);
        EXPECT_EQ(r.item, S_OK);
        EXPECT_EQ(r.vt, c.type);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);
    }
}

// The case table shows what each configured column does. The sixth column is the per-item result
// of AddItems, the seventh that of a read, and the fifth wraps a quality with OPC_FAULT_QUALITY.
TEST_F(FaultServerTest, ItemsCarryTheirConfiguredResultsAndQualities) {
    const OpcFaultItem items[] = {
        {"Plain", VT_R8, "1.5", 0, 0, 0, 0, 0},
        {"RejectedOnAdd", VT_I4, "1", 0, 0, OPC_E_BADRIGHTS, 0, 0},
        {"FailsOnRead", VT_I4, "3", 0, 0, 0, OPC_E_RANGE, 0},
        {"ClampedOnRead", VT_I4, "5", 0, 0, 0, OPC_S_CLAMP, 0},
        {"Uncertain", VT_BOOL, "-1", 0, OPC_FAULT_QUALITY(OPC_QUALITY_UNCERTAIN), 0, 0, 0},
        {"Bad", VT_BSTR, "x", 0, OPC_FAULT_QUALITY(OPC_QUALITY_BAD), 0, 0, 0},
    };
    OpcFaultConfig config{};
    config.items = items;
    config.itemCount = std::size(items);
    Configure(config);

    struct Case {
        const char16_t* id;
        HRESULT addCall, addItem;
        HRESULT readCall, readItem;
        const char16_t* text;
        WORD quality;
    };
    // When an item is rejected, the AddItems call answers S_FALSE and the item carries the reason.
    // "Unknown" is not configured and gets OPC_E_UNKNOWNITEMID, and an empty ID gets
    // OPC_E_INVALIDITEMID. A success code such as OPC_S_CLAMP keeps the read call at S_OK. The
    // boolean "-1" reads back as "True".
    const Case cases[] = {
        {u"Plain", S_OK, S_OK, S_OK, S_OK, u"1.5", OPC_QUALITY_GOOD},
        {u"RejectedOnAdd", S_FALSE, OPC_E_BADRIGHTS, 0, 0, nullptr, 0},
        {u"Unknown", S_FALSE, OPC_E_UNKNOWNITEMID, 0, 0, nullptr, 0},
        {u"", S_FALSE, OPC_E_INVALIDITEMID, 0, 0, nullptr, 0},
        {u"FailsOnRead", S_OK, S_OK, S_FALSE, OPC_E_RANGE, u"", OPC_QUALITY_BAD},
        {u"ClampedOnRead", S_OK, S_OK, S_OK, OPC_S_CLAMP, u"5", OPC_QUALITY_GOOD},
        {u"Uncertain", S_OK, S_OK, S_OK, S_OK, u"True", OPC_QUALITY_UNCERTAIN},
        {u"Bad", S_OK, S_OK, S_OK, S_OK, u"x", OPC_QUALITY_BAD},
    };
    ComPtr<IOPCServer> server = Connect();
    ASSERT_TRUE(server);
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(AddGroup(server.Get(), &group), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.id));
        OPCHANDLE handle = 0;
        HRESULT item = E_UNEXPECTED;
        ASSERT_EQ(AddItem(group.Get(), c.id, &handle, &item), c.addCall);
        EXPECT_EQ(item, c.addItem);
        // A rejected item has no usable handle, so its read columns stay zero and are skipped.
        if (FAILED(item))
            continue;
        ReadResult r = Read(group.Get(), handle);
        EXPECT_EQ(r.call, c.readCall);
        EXPECT_EQ(r.item, c.readItem);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.quality, c.quality);
    }
}

// The rows run in order against shared items, so the stored column builds up. Real is set to
// 12.25, then a text write is refused with OPC_E_BADTYPE and 12.25 stays. Int becomes 41, then
// 1e12 is out of range and 41 stays.
TEST_F(FaultServerTest, WritesStoreConvertedValuesOrAnswerThePerItemFault) {
    const OpcFaultItem items[] = {
        {"Real", VT_R8, "0", 1, 0, 0, 0, 0},
        {"Int", VT_I4, "0", 1, 0, 0, 0, 0},
        {"Text", VT_BSTR, "", 1, 0, 0, 0, 0},
        {"ReadOnly", VT_I4, "7", 0, 0, 0, 0, 0},
        {"Refusing", VT_R8, "0", 1, 0, 0, 0, E_ACCESSDENIED},
    };
    OpcFaultConfig config{};
    config.items = items;
    config.itemCount = std::size(items);
    Configure(config);
    struct Case {
        const char* id;
        Variant value;
        HRESULT item;
        const char* stored;
    };
    const Case cases[] = {
        {"Real", Variant::FromDouble(12.25), S_OK, "12.25"},
        {"Int", Variant::FromDouble(41.0), S_OK, "41"},
        {"Text", Variant::FromDouble(3.5), S_OK, "3.5"},
        {"Real", Variant::FromText(u"not a number"), OPC_E_BADTYPE, "12.25"},
        {"Int", Variant::FromDouble(1e12), OPC_E_RANGE, "41"},
        {"ReadOnly", Variant::FromDouble(1.0), OPC_E_BADRIGHTS, "7"},
        {"Refusing", Variant::FromDouble(1.0), E_ACCESSDENIED, "0"},
    };
    ComPtr<IOPCServer> server = Connect();
    ASSERT_TRUE(server);
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(AddGroup(server.Get(), &group), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        OPCHANDLE handle = 0;
        HRESULT item = E_UNEXPECTED;
        ASSERT_EQ(AddItem(group.Get(), Utf8ToUtf16(c.id).c_str(), &handle, &item), S_OK);
        // The Write call answers S_OK only when the item succeeded. Any per-item failure turns the
        // call result into S_FALSE.
        EXPECT_EQ(Write(group.Get(), handle, c.value, &item), SUCCEEDED(c.item) ? S_OK : S_FALSE);
        EXPECT_EQ(item, c.item);
        // A double written to a text item is stored as its text ("3.5"), and 41.0 written to an I4
        // item is stored as "41".
        EXPECT_EQ(ItemValue(c.id), c.stored);
    }
    EXPECT_EQ(ItemValue("NoSuchItem"), "<none>");
}

// Each call of the server, its groups, enumerators, connection point and the fake server list,
// failed on its own with a code of its own.
TEST_F(FaultServerTest, EveryCallCanBeFailedWithAChosenCode) {
    // Makes CLSID_OpcServerList resolve to the fixture's fake list, which the list-related calls
    // below need.
    ASSERT_EQ(api_->RegisterAsServerList(), S_OK);
    // One live object for every call under test. It is rebuilt for each call, so each call's setup
    // does not depend on what the previous call did.
    struct World {
        ComPtr<IOPCServer> server;
        ComPtr<IOPCItemMgt> group;
        OPCHANDLE groupHandle = 0, item = 0;
        ComPtr<IOPCBrowseServerAddressSpace> browse;
        ComPtr<IEnumString> strings;
        ComPtr<IConnectionPoint> point;
        ComPtr<IOPCServerList2> list;
        ComPtr<IEnumGUID> guids;
        DWORD cookie = 0;
    };
    using Call = std::function<HRESULT(World&)>;
    // Pairs each fault id with a lambda that makes exactly that call and returns its result.
    // Several lambdas also check that a failing call leaves its outputs cleared.
    const std::pair<OpcFaultCall, Call> calls[] = {
        {OPC_FAULT_CREATE_SERVER,
         [](World&) {
             ComPtr<IUnknown> u;
             HRESULT hr = Create(*GuidFromAnsi(OPC_FAULT_SERVER_CLSID), &u);
             EXPECT_EQ(FAILED(hr), !u);
             return hr;
         }},
        {OPC_FAULT_ADDGROUP,
         [](World& w) {
             ComPtr<IOPCItemMgt> g;
             HRESULT hr = AddGroup(w.server.Get(), &g, nullptr, u"Other");
             EXPECT_EQ(FAILED(hr), !g);
             return hr;
         }},
        {OPC_FAULT_GETSTATUS,
         [](World& w) {
             // The output is preset to a non-null value (1). The check that a failing GetStatus
             // resets it to null would otherwise pass trivially.
             OPCSERVERSTATUS* status = reinterpret_cast<OPCSERVERSTATUS*>(1);
             HRESULT hr = w.server->GetStatus(&status);
             if (FAILED(hr)) {
                 EXPECT_EQ(status, nullptr);
             }
             if (SUCCEEDED(hr)) {
                 CoTaskMemFree(status->szVendorInfo);
                 CoTaskMemFree(status);
             }
             return hr;
         }},
        {OPC_FAULT_REMOVEGROUP, [](World& w) { return w.server->RemoveGroup(w.groupHandle, 0); }},
        {OPC_FAULT_ADDITEMS,
         [](World& w) {
             OPCHANDLE h;
             HRESULT item;
             return AddItem(w.group.Get(), u"Number.I4", &h, &item);
         }},
        {OPC_FAULT_REMOVEITEMS,
         [](World& w) {
             HRESULT* errors = nullptr;
             HRESULT hr = w.group->RemoveItems(1, &w.item, &errors);
             EXPECT_EQ(FAILED(hr), errors == nullptr);
             CoTaskMemFree(errors);
             return hr;
         }},
        {OPC_FAULT_READ, [](World& w) { return Read(w.group.Get(), w.item).call; }},
        {OPC_FAULT_WRITE,
         [](World& w) {
             HRESULT item;
             return Write(w.group.Get(), w.item, Variant::FromDouble(1), &item);
         }},
        {OPC_FAULT_QUERYORGANIZATION,
         [](World& w) {
             OPCNAMESPACETYPE org{};
             return w.browse->QueryOrganization(&org);
         }},
        {OPC_FAULT_CHANGEBROWSEPOSITION,
         [](World& w) { return w.browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""); }},
        {OPC_FAULT_BROWSEOPCITEMIDS,
         [](World& w) {
             ComPtr<IEnumString> e;
             HRESULT hr =
                 w.browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.ReleaseAndGetAddressOf());
             EXPECT_EQ(FAILED(hr), !e);
             return hr;
         }},
        {OPC_FAULT_STRING_NEXT,
         [](World& w) {
             LPOLESTR s = nullptr;
             // The count is preset to 7 so that a failing Next has to reset it to 0. A string is
             // freed only when one was actually delivered.
             ULONG n = 7;
             HRESULT hr = w.strings->Next(1, &s, &n);
             if (FAILED(hr)) {
                 EXPECT_EQ(n, 0u);
             }
             if (n)
                 CoTaskMemFree(s);
             return hr;
         }},
        {OPC_FAULT_FINDCONNECTIONPOINT,
         [](World& w) {
             ComPtr<IConnectionPointContainer> cpc;
             EXPECT_EQ(w.server.As(&cpc), S_OK);
             ComPtr<IConnectionPoint> p;
             return cpc->FindConnectionPoint(IID_IOPCShutdown, p.ReleaseAndGetAddressOf());
         }},
        {OPC_FAULT_ADVISE,
         [](World& w) {
             auto sink = MakeComObject<ShutdownSink>();
             // The cookie is preset to 5 so that a failed Advise has to zero it.
             DWORD cookie = 5;
             HRESULT hr = w.point->Advise(sink.Get(), &cookie);
             EXPECT_EQ(FAILED(hr), cookie == 0u);
             return hr;
         }},
        {OPC_FAULT_UNADVISE, [](World& w) { return w.point->Unadvise(w.cookie); }},
        {OPC_FAULT_CREATE_LIST,
         [](World&) {
             ComPtr<IUnknown> u;
             return Create(CLSID_OpcServerList, &u);
         }},
        {OPC_FAULT_ENUMCLASSES,
         [](World& w) {
             ComPtr<IEnumGUID> e;
             CATID cat = CATID_OPCDAServer20;
             return w.list->EnumClassesOfCategories(1, &cat, 0, nullptr,
                                                    e.ReleaseAndGetAddressOf());
         }},
        {OPC_FAULT_GUID_NEXT,
         [](World& w) {
             GUID g;
             ULONG n;
             return w.guids->Next(1, &g, &n);
         }},
        {OPC_FAULT_GETCLASSDETAILS,
         [](World& w) {
             // All three outputs start as null, and a failure must leave them null. CoTaskMemFree
             // ignores a null pointer, so freeing all three is correct either way.
             LPOLESTR a = nullptr, b = nullptr, c = nullptr;
             HRESULT hr =
                 w.list->GetClassDetails(*GuidFromAnsi(OPC_FAULT_SERVER_CLSID), &a, &b, &c);
             if (FAILED(hr)) {
                 EXPECT_TRUE(!a && !b && !c);
             }
             for (LPOLESTR text : {a, b, c})
                 CoTaskMemFree(text);
             return hr;
         }},
        {OPC_FAULT_LIST_CLSIDFROMPROGID,
         [](World& w) {
             CLSID clsid;
             return w.list->CLSIDFromProgID(u"OPCFault.Server.1", &clsid);
         }},
    };
    // The table size is compared with OPC_FAULT_CALL_COUNT, so adding a fault id without a
    // matching entry fails here.
    ASSERT_EQ(std::size(calls), size_t(OPC_FAULT_CALL_COUNT));

    for (const auto& [call, run] : calls) {
        SCOPED_TRACE("call " + std::to_string(call));
        // Resets the fixture before each call, so the previous iteration's fault configuration
        // cannot carry over into this setup.
        api_->Reset();
        World w;
        w.server = Connect();
        ASSERT_TRUE(w.server);
        ASSERT_EQ(AddGroup(w.server.Get(), &w.group, &w.groupHandle), S_OK);
        HRESULT item;
        ASSERT_EQ(AddItem(w.group.Get(), u"Number.I4", &w.item, &item), S_OK);
        ASSERT_EQ(w.server.As(&w.browse), S_OK);
        ASSERT_EQ(w.browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0,
                                             w.strings.ReleaseAndGetAddressOf()),
                  S_OK);
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(w.server.As(&cpc), S_OK);
        ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, w.point.ReleaseAndGetAddressOf()),
                  S_OK);
        auto sink = MakeComObject<ShutdownSink>();
        ASSERT_EQ(w.point->Advise(sink.Get(), &w.cookie), S_OK);
        ComPtr<IUnknown> list;
        ASSERT_EQ(Create(CLSID_OpcServerList, &list), S_OK);
        ASSERT_EQ(list.As(&w.list), S_OK);
        CATID cat = CATID_OPCDAServer20;
        ASSERT_EQ(
            w.list->EnumClassesOfCategories(1, &cat, 0, nullptr, w.guids.ReleaseAndGetAddressOf()),
            S_OK);

        // A fixed base plus the call id gives each call its own failure code. The result then
        // shows that the fault came from this call's entry and not from another.
        const HRESULT code = MakeHResult(0x80041000u + call);
        OpcFaultConfig config{};
        config.calls[call].result = code;
        Configure(config);
        // Reads the counter just before the call, so the check below sees exactly one counted call
        // and is not affected by the setup calls above.
        const uint32_t before = Stats().calls[call];
        EXPECT_EQ(run(w), code);
        EXPECT_EQ(Stats().calls[call], before + 1);

        api_->Reset();  // the same call works again
        EXPECT_TRUE(SUCCEEDED(run(w)));
        // For UNADVISE, the second run has already removed the cookie, and a further Unadvise is
        // skipped.
        if (call != OPC_FAULT_UNADVISE)
            w.point->Unadvise(w.cookie);
    }
}

// Sets one refuse bit at a time on the object that owns the interface: the list, the group or the
// server. After Reset the same QueryInterface must succeed, which shows the bit alone caused the
// refusal.
TEST_F(FaultServerTest, RefusedInterfacesAnswerNoInterface) {
    ASSERT_EQ(api_->RegisterAsServerList(), S_OK);
    struct Case {
        uint32_t bit;
        const char* what;
        IID iid;
        bool onGroup, onList;
    };
    const Case cases[] = {
        {OPC_FAULT_REFUSE_SERVER, "server", IID_IOPCServer, false, false},
        {OPC_FAULT_REFUSE_BROWSE, "browse", IID_IOPCBrowseServerAddressSpace, false, false},
        {OPC_FAULT_REFUSE_CPC, "connection points", IID_IConnectionPointContainer, false, false},
        {OPC_FAULT_REFUSE_SYNCIO, "sync io", IID_IOPCSyncIO, true, false},
        {OPC_FAULT_REFUSE_ITEMMGT, "item management", IID_IOPCItemMgt, true, false},
        {OPC_FAULT_REFUSE_LIST2, "server list 2", IID_IOPCServerList2, false, true},
        {OPC_FAULT_REFUSE_LIST, "server list", IID_IOPCServerList, false, true},
    };
    ComPtr<IOPCServer> server = Connect();
    ASSERT_TRUE(server);
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(AddGroup(server.Get(), &group), S_OK);
    ComPtr<IUnknown> list;
    ASSERT_EQ(Create(CLSID_OpcServerList, &list), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // onList takes precedence over onGroup. No row sets both, so each row picks exactly one
        // object.
        IUnknown* object = c.onList    ? list.Get()
                           : c.onGroup ? static_cast<IUnknown*>(group.Get())
                                       : static_cast<IUnknown*>(server.Get());
        OpcFaultConfig config{};
        config.refuse = c.bit;
        Configure(config);
        ComPtr<IUnknown> got;
        EXPECT_EQ(object->QueryInterface(c.iid, got.AsOut()), E_NOINTERFACE);
        EXPECT_FALSE(got);
        api_->Reset();
        EXPECT_EQ(object->QueryInterface(c.iid, got.AsOut()), S_OK);
    }
    // A server whose groups refuse item management cannot hand a group out.
    OpcFaultConfig config{};
    // AddGroup asks for IOPCItemMgt directly. Refusing that interface therefore makes group
    // creation itself answer E_NOINTERFACE and hand back no group.
    config.refuse = OPC_FAULT_REFUSE_ITEMMGT;
    Configure(config);
    ComPtr<IOPCItemMgt> refused;
    EXPECT_EQ(AddGroup(server.Get(), &refused, nullptr, u"Refused"), E_NOINTERFACE);
    EXPECT_FALSE(refused);
}

TEST_F(FaultServerTest, StatusReportsTheChosenStateAndVendor) {
    ComPtr<IOPCServer> server = Connect();
    ASSERT_TRUE(server);
    struct Case {
        uint32_t configured;
        const char* vendor;
        OPCSERVERSTATE state;
        const char16_t* text;
    };
    // A state of 0 reports RUNNING. A null vendor keeps the fixture's built-in vendor text, while
    // an empty vendor string comes back as an empty string, not null.
    const Case cases[] = {
        {0, nullptr, OPC_STATUS_RUNNING, u"Felmaran Test Fixtures"},
        {OPC_STATUS_FAILED, "Acme", OPC_STATUS_FAILED, u"Acme"},
        {OPC_STATUS_NOCONFIG, nullptr, OPC_STATUS_NOCONFIG, u"Felmaran Test Fixtures"},
        {OPC_STATUS_SUSPENDED, "", OPC_STATUS_SUSPENDED, u""},
        {OPC_STATUS_TEST, nullptr, OPC_STATUS_TEST, u"Felmaran Test Fixtures"},
        {OPC_STATUS_COMM_FAULT, nullptr, OPC_STATUS_COMM_FAULT, u"Felmaran Test Fixtures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        OpcFaultConfig config{};
        config.serverState = c.configured;
        config.vendorInfo = c.vendor;
        Configure(config);
        OPCSERVERSTATUS* status = nullptr;
        ASSERT_EQ(server->GetStatus(&status), S_OK);
        EXPECT_EQ(status->dwServerState, c.state);
        EXPECT_EQ(Text(status->szVendorInfo), c.text);
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
}

// Collects names until Next answers anything but S_OK, so an enumerator that fails part way just
// shortens the list. A failed BrowseOPCItemIDs returns the single marker "<failed>", which makes
// the comparison fail visibly.
std::vector<std::u16string> Browse(IOPCBrowseServerAddressSpace* browse, OPCBROWSETYPE type,
                                   const char16_t* filter = u"", VARTYPE vt = VT_EMPTY,
                                   DWORD rights = 0) {
    std::vector<std::u16string> out;
    ComPtr<IEnumString> e;
    if (FAILED(browse->BrowseOPCItemIDs(type, filter, vt, rights, e.ReleaseAndGetAddressOf())))
        return {u"<failed>"};
    LPOLESTR s = nullptr;
    ULONG n = 0;
    while (e->Next(1, &s, &n) == S_OK) {
        out.push_back(s);
        CoTaskMemFree(s);
    }
    return out;
}

// With the defaults the namespace is hierarchical. The root has three branches and no leaves,
// while a flat browse lists all eight items.
TEST_F(FaultServerTest, BrowsesHierarchicallyOrFlatAsConfigured) {
    using List = std::vector<std::u16string>;
    ComPtr<IOPCServer> server = Connect();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server.As(&browse), S_OK);
    OPCNAMESPACETYPE org{};
    ASSERT_EQ(browse->QueryOrganization(&org), S_OK);
    EXPECT_EQ(org, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), (List{u"Text", u"Bool", u"Number"}));
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), List{});
    EXPECT_EQ(Browse(browse.Get(), OPC_FLAT).size(), 8u);
    // The pattern "*.T*" needs a T right after a dot. Text.Thousands and Bool.True match;
    // Text.Comma and Text.Empty do not.
    EXPECT_EQ(Browse(browse.Get(), OPC_FLAT, u"*.T*"), (List{u"Text.Thousands", u"Bool.True"}));
    EXPECT_EQ(Browse(browse.Get(), OPC_FLAT, u"", VT_BOOL), (List{u"Bool.True", u"Bool.False"}));
    // Filtering on OPC_WRITEABLE leaves three default items. The other five, Number.ReadOnly among
    // them, are not writable.
    EXPECT_EQ(Browse(browse.Get(), OPC_FLAT, u"", VT_EMPTY, OPC_WRITEABLE),
              (List{u"Text.Comma", u"Number.R8", u"Number.I4"}));

    // Going up from the root fails with E_FAIL. Going down into a branch that does not exist is
    // refused with E_INVALIDARG instead.
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), E_FAIL);
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Nope"), E_INVALIDARG);
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Bool"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), (List{u"True", u"False"}));
    LPWSTR id = nullptr;
    // GetItemID joins the current branch and the leaf with a dot: position "Bool" plus "True"
    // gives "Bool.True".
    ASSERT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"True"), &id), S_OK);
    EXPECT_EQ(Text(id), u"Bool.True");
    CoTaskMemFree(id);
    // BROWSE_TO jumps straight to another branch from inside "Bool". One BROWSE_UP then returns to
    // the root with its three branches.
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Text"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), (List{u"Comma", u"Thousands", u"Empty"}));
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH).size(), 3u);

    // This configuration sets only the organization and no items. The first flat leaf is still
    // Text.Comma, which shows a configuration without items keeps the built-in ones.
    OpcFaultConfig config{};
    config.organization = OPC_NS_FLAT;
    Configure(config);
    ASSERT_EQ(browse->QueryOrganization(&org), S_OK);
    EXPECT_EQ(org, OPC_NS_FLAT);
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), List{});
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF).front(), u"Text.Comma");
    // In a flat namespace going down is refused, but BROWSE_TO with an empty name is still
    // accepted.
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Text"), E_FAIL);
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
}

// How an enumerator ends: entries delivered one at a time, then the final answer.
struct EnumCase {
    // Names the case for SCOPED_TRACE.
    const char* what;
    OpcFaultEnumConfig behaviour;
    // Each case runs against exactly three entries, which is why the loops below configure three
    // items or three classes.
    uint32_t delivered;  // of 3 entries
    HRESULT end;
};
// A fail-after count below three cuts the list short. A code of 0 ends with E_FAIL, and a given
// code is answered as it is. A count of exactly 3 fails where S_FALSE would be. A count of 9 is
// never reached, so the enumerator ends normally with S_FALSE.
const EnumCase kEnumCases[] = {
    {"normal", {OPC_FAULT_ENUM_NORMAL, 0, 0}, 3, S_FALSE},
    {"empty at once", {OPC_FAULT_ENUM_EMPTY, 0, 0}, 0, S_FALSE},
    {"fails at once", {OPC_FAULT_ENUM_FAIL_AFTER, 0, 0}, 0, E_FAIL},
    {"fails part way", {OPC_FAULT_ENUM_FAIL_AFTER, 2, OPC_E_INVALIDHANDLE}, 2, OPC_E_INVALIDHANDLE},
    {"fails at the end", {OPC_FAULT_ENUM_FAIL_AFTER, 3, 0}, 3, E_FAIL},
    {"fails after more than there are", {OPC_FAULT_ENUM_FAIL_AFTER, 9, 0}, 3, S_FALSE},
};

TEST_F(FaultServerTest, BrowseEnumeratorEndsAsConfigured) {
    const OpcFaultItem items[] = {{"A", VT_I4, "1", 0, 0, 0, 0, 0},
                                  {"B", VT_I4, "2", 0, 0, 0, 0, 0},
                                  {"C", VT_I4, "3", 0, 0, 0, 0, 0}};
    ComPtr<IOPCServer> server = Connect();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server.As(&browse), S_OK);
    for (const EnumCase& c : kEnumCases) {
        SCOPED_TRACE(c.what);
        OpcFaultConfig config{};
        config.items = items;
        config.itemCount = 3;
        config.browseEnum = c.behaviour;
        Configure(config);
        ComPtr<IEnumString> e;
        ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.ReleaseAndGetAddressOf()),
                  S_OK);
        uint32_t delivered = 0;
        LPOLESTR s = nullptr;
        ULONG n = 0;
        HRESULT hr;
        // Counts entries while Next answers S_OK and frees each string. The last Next, whether it
        // is S_FALSE or a failure, must report zero entries returned.
        while ((hr = e->Next(1, &s, &n)) == S_OK) {
            EXPECT_EQ(n, 1u);
            CoTaskMemFree(s);
            ++delivered;
        }
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(hr, c.end);
    }
}

// Both list interfaces are queried from one created object, so one live server list is expected.
TEST_F(FaultServerTest, FakeServerListReportsTheConfiguredClasses) {
    ASSERT_EQ(api_->RegisterAsServerList(), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(Create(CLSID_OpcServerList, &unknown), S_OK);
    ComPtr<IOPCServerList2> list2;
    ComPtr<IOPCServerList> list1;
    ASSERT_EQ(unknown.As(&list2), S_OK);
    ASSERT_EQ(unknown.As(&list1), S_OK);
    EXPECT_EQ(Stats().liveServerLists, 1u);

    // A configured failure code makes GetClassDetails answer that code with all outputs null, even
    // when strings are configured for the class. Null strings in a successful class come back as
    // null outputs.
    const OpcFaultClass classes[] = {
        {"{B0000000-0000-0000-0000-000000000001}", "Vendor.One.1", "One", "Vendor.One", 0},
        {"{B0000000-0000-0000-0000-000000000002}", "Vendor.Two", nullptr, nullptr, 0},
        {"{B0000000-0000-0000-0000-000000000003}", "Vendor.Broken", "Broken", nullptr,
         REGDB_E_READREGDB},
    };
    struct Case {
        HRESULT result;
        const char16_t *progId, *userType, *vi;
    };
    const Case expected[] = {
        {S_OK, u"Vendor.One.1", u"One", u"Vendor.One"},
        {S_OK, u"Vendor.Two", u"<null>", u"<null>"},
        {REGDB_E_READREGDB, u"<null>", u"<null>", u"<null>"},
    };
    OpcFaultConfig config{};
    config.classes = classes;
    config.classCount = std::size(classes);
    Configure(config);

    CATID cat = CATID_OPCDAServer20;
    ComPtr<IEnumGUID> e;
    ASSERT_EQ(list2->EnumClassesOfCategories(1, &cat, 0, nullptr, e.ReleaseAndGetAddressOf()),
              S_OK);
    OpcFaultStats stats = Stats();
    // The category passed is recorded as its braced text form. The two counts mirror the single
    // implemented category and the empty required list of the call.
    EXPECT_STREQ(stats.lastCategory, "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");
    EXPECT_EQ(stats.lastImplementedCount, 1u);
    EXPECT_EQ(stats.lastRequiredCount, 0u);
    GUID g;
    ULONG n = 0;
    for (size_t i = 0; i < std::size(classes); ++i) {
        SCOPED_TRACE(classes[i].clsid);
        ASSERT_EQ(e->Next(1, &g, &n), S_OK);
        EXPECT_EQ(g, *GuidFromAnsi(classes[i].clsid));
        LPOLESTR progId = nullptr, userType = nullptr, vi = nullptr;
        EXPECT_EQ(list2->GetClassDetails(g, &progId, &userType, &vi), expected[i].result);
        EXPECT_EQ(Text(progId), expected[i].progId);
        EXPECT_EQ(Text(userType), expected[i].userType);
        EXPECT_EQ(Text(vi), expected[i].vi);
        CoTaskMemFree(progId);
        CoTaskMemFree(userType);
        CoTaskMemFree(vi);
        // The older list interface must report the same details and result for each class.
        ASSERT_EQ(list1->GetClassDetails(g, &progId, &userType), expected[i].result);
        EXPECT_EQ(Text(progId), expected[i].progId);
        CoTaskMemFree(progId);
        CoTaskMemFree(userType);
    }
    EXPECT_EQ(e->Next(1, &g, &n), S_FALSE);
    LPOLESTR progId = nullptr, userType = nullptr;
    // A class that is not in the configured list, here GUID_NULL, answers REGDB_E_CLASSNOTREG.
    EXPECT_EQ(list1->GetClassDetails(GUID_NULL, &progId, &userType), REGDB_E_CLASSNOTREG);
    CLSID clsid{};
    // The lower-case "vendor.two" still finds "Vendor.Two", so the lookup ignores case. An unknown
    // ProgID answers CO_E_CLASSSTRING.
    EXPECT_EQ(list1->CLSIDFromProgID(u"vendor.two", &clsid), S_OK);
    EXPECT_EQ(clsid, *GuidFromAnsi(classes[1].clsid));
    EXPECT_EQ(list1->CLSIDFromProgID(u"Vendor.None", &clsid), CO_E_CLASSSTRING);
}

// Runs the same ending rules as the browse enumerator over the class enumerator, configured
// through classEnum instead of browseEnum.
TEST_F(FaultServerTest, ClassEnumeratorEndsAsConfigured) {
    ASSERT_EQ(api_->RegisterAsServerList(), S_OK);
    const OpcFaultClass classes[] = {
        {"{B0000000-0000-0000-0000-000000000001}", "A", "A", "A", 0},
        {"{B0000000-0000-0000-0000-000000000002}", "B", "B", "B", 0},
        {"{B0000000-0000-0000-0000-000000000003}", "C", "C", "C", 0},
    };
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(Create(CLSID_OpcServerList, &unknown), S_OK);
    ComPtr<IOPCServerList> list;
    ASSERT_EQ(unknown.As(&list), S_OK);
    for (const EnumCase& c : kEnumCases) {
        SCOPED_TRACE(c.what);
        OpcFaultConfig config{};
        config.classes = classes;
        config.classCount = 3;
        config.classEnum = c.behaviour;
        Configure(config);
        CATID cat = CATID_OPCDAServer20;
        ComPtr<IEnumGUID> e;
        ASSERT_EQ(list->EnumClassesOfCategories(1, &cat, 0, nullptr, e.ReleaseAndGetAddressOf()),
                  S_OK);
        uint32_t delivered = 0;
        GUID g;
        ULONG n = 0;
        HRESULT hr;
        while ((hr = e->Next(1, &g, &n)) == S_OK)
            ++delivered;
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(hr, c.end);
    }
}

// Only lower bounds are checked, since scheduling can only add time. The third case shows that a
// per-call delay and the all-calls delay add up: 30 + 30 gives at least 60 ms.
TEST_F(FaultServerTest, DelayedCallsTakeAtLeastTheirDelay) {
    ComPtr<IOPCServer> server = Connect();
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(AddGroup(server.Get(), &group), S_OK);
    OPCHANDLE handle = 0;
    HRESULT item;
    ASSERT_EQ(AddItem(group.Get(), u"Number.I4", &handle, &item), S_OK);
    struct Case {
        const char* what;
        uint32_t statusDelay, allDelay;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {{"one call", 60, 0, std::chrono::milliseconds(60)},
                          {"every call", 0, 40, std::chrono::milliseconds(40)},
                          {"both add up", 30, 30, std::chrono::milliseconds(60)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpcFaultConfig config{};
        config.calls[OPC_FAULT_GETSTATUS].delayMs = c.statusDelay;
        config.delayAllMs = c.allDelay;
        Configure(config);
        auto start = Clock::now();
        OPCSERVERSTATUS* status = nullptr;
        ASSERT_EQ(server->GetStatus(&status), S_OK);
        EXPECT_GE(Clock::now() - start, c.atLeast);
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        // The read is timed only when the all-calls delay is set. The GetStatus-only delay is not
        // expected to slow Read.
        if (c.allDelay) {
            start = Clock::now();
            EXPECT_EQ(Read(group.Get(), handle).call, S_OK);
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.allDelay));
        }
    }
}

// A held GetStatus blocks on a helper thread. Waiting until the fixture counts one held call shows
// the call reached the server and is parked there, not merely slow.
TEST_F(FaultServerTest, HeldCallWaitsUntilReleased) {
    ComPtr<IOPCServer> server = Connect();
    OpcFaultConfig config{};
    config.calls[OPC_FAULT_GETSTATUS].hold = 1;
    Configure(config);
    std::atomic<bool> returned{false};
    HRESULT result = E_UNEXPECTED;
    std::thread caller([&] {
        OPCSERVERSTATUS* status = nullptr;
        result = server->GetStatus(&status);
        if (status) {
            CoTaskMemFree(status->szVendorInfo);
            CoTaskMemFree(status);
        }
        returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return Stats().heldCalls == 1; }));
    EXPECT_FALSE(returned);
    api_->ReleaseHeld();
    // result is written by the helper thread and read only after join, which orders the write
    // before the read.
    caller.join();
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(Stats().heldCalls, 0u);
    // The release also ends the hold: the next call goes straight through.
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(FaultServerTest, ShutdownReachesEverySinkInItsOwnApartment) {
    ComPtr<IOPCServer> server = Connect();
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(server.As(&cpc), S_OK);
    ComPtr<IConnectionPoint> point;
    // The container offers a connection point only for IOPCShutdown. Asking for any other
    // interface, here IOPCServer, answers CONNECT_E_NOCONNECTION.
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCServer, point.ReleaseAndGetAddressOf()),
              CONNECT_E_NOCONNECTION);
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()), S_OK);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IOPCShutdown);

    // A sink that is no IOPCShutdown is turned away.
    ComPtr<IUnknown> notASink;
    // A server object is used as the would-be sink because it does not implement IOPCShutdown.
    // Advise must turn it away with CONNECT_E_CANNOTCONNECT.
    ASSERT_EQ(Create(*GuidFromAnsi(OPC_FAULT_SERVER_CLSID), &notASink), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(notASink.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
    notASink = nullptr;

    auto here = MakeComObject<ShutdownSink>();
    DWORD hereCookie = 0;
    ASSERT_EQ(point->Advise(here.Get(), &hereCookie), S_OK);

    // A second sink advised from another thread's apartment, which dispatches its calls.
    auto there = MakeComObject<ShutdownSink>();
    std::mutex m;
    std::condition_variable cv;
    bool advised = false, stop = false;
    std::thread::id otherThread;
    // The second thread opens its own apartment and advises from there, then signals the test
    // thread. It keeps dispatching apartment calls until stop is set, so a shutdown sent into its
    // apartment is delivered on that thread.
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        DWORD c = 0;
        EXPECT_EQ(point->Advise(there.Get(), &c), S_OK);
        {
            std::lock_guard lock(m);
            advised = true;
            otherThread = std::this_thread::get_id();
        }
        cv.notify_all();
        WaitUntil([&] {
            CoDispatchApartmentCalls();
            std::lock_guard lock(m);
            return stop;
        });
        CoUninitialize();
    });
    {
        std::unique_lock lock(m);
        // Waits up to five seconds for the other thread's Advise to finish before counting sinks.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return advised; }));
    }
    EXPECT_EQ(Stats().sinksAdvised, 2u);
    // SendShutdown answers how many sinks it reached. The sink on this thread has its reason at
    // once, while the other one is polled because its apartment delivers it later.
    EXPECT_EQ(api_->SendShutdown("going down"), 2);
    EXPECT_EQ(here->Reasons(), std::vector<std::u16string>{u"going down"});
    EXPECT_EQ(here->Thread(), std::this_thread::get_id());
    EXPECT_TRUE(WaitUntil([&] { return there->Reasons().size() == 1; }));
    EXPECT_EQ(there->Reasons(), std::vector<std::u16string>{u"going down"});
    {
        std::lock_guard lock(m);
        // otherThread was written under the same mutex, so reading it here is ordered after the
        // other thread's write.
        EXPECT_EQ(there->Thread(), otherThread);
        stop = true;
    }
    other.join();
    EXPECT_EQ(Stats().shutdownsSent, 2u);

    ASSERT_EQ(point->Unadvise(hereCookie), S_OK);
    // A cookie is valid only once. The second Unadvise answers CONNECT_E_NOCONNECTION, and one
    // sink, the other thread's, remains advised.
    EXPECT_EQ(point->Unadvise(hereCookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(Stats().sinksAdvised, 1u);
    // Releasing the server lets go of the sinks still advised.
    point = nullptr;
    cpc = nullptr;
    server = nullptr;
    EXPECT_EQ(Stats().sinksAdvised, 0u);
    EXPECT_EQ(api_->SendShutdown("nobody"), 0);
}

TEST_F(FaultServerTest, CountsLiveObjectsAndRecordsTheLatestArguments) {
    ComPtr<IOPCServer> server = Connect();
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(AddGroup(server.Get(), &group, nullptr, u"Main"), S_OK);
    ComPtr<IOPCItemMgt> duplicate;
    // A second group named "Main" is refused with OPC_E_DUPLICATENAME and is not counted: one live
    // group is expected below.
    EXPECT_EQ(AddGroup(server.Get(), &duplicate, nullptr, u"Main"), OPC_E_DUPLICATENAME);
    OPCHANDLE handle = 0;
    HRESULT item;
    ASSERT_EQ(AddItem(group.Get(), u"Number.R8", &handle, &item), S_OK);
    Read(group.Get(), handle);
    OpcFaultStats stats = Stats();
    EXPECT_EQ(stats.liveServers, 1u);
    EXPECT_EQ(stats.liveGroups, 1u);
    EXPECT_EQ(stats.itemsInGroups, 1u);
    EXPECT_STREQ(stats.lastGroupName, "Main");
    // The recorded arguments match what the helpers send: -1 and 250 from AddGroup; the active
    // flag -1, VT_EMPTY and one item from AddItem; and the cache source from Read.
    EXPECT_EQ(stats.lastGroupActive, -1);
    EXPECT_EQ(stats.lastUpdateRate, 250u);
    EXPECT_STREQ(stats.lastItemId, "Number.R8");
    EXPECT_EQ(stats.lastItemActive, -1);
    EXPECT_EQ(stats.lastRequestedType, VT_EMPTY);
    EXPECT_EQ(stats.lastItemCount, 1u);
    EXPECT_EQ(stats.lastReadSource, uint32_t(OPC_DS_CACHE));

    HRESULT* errors = nullptr;
    ASSERT_EQ(group->RemoveItems(1, &handle, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(Stats().itemsInGroups, 0u);
    // After removal the old handle fails at item level with OPC_E_INVALIDHANDLE.
    EXPECT_EQ(Read(group.Get(), handle).item, OPC_E_INVALIDHANDLE);
    // The client's reference keeps the group after the server let go of it.
    server = nullptr;
    EXPECT_EQ(Stats().liveServers, 0u);
    EXPECT_EQ(Stats().liveGroups, 1u);
    group = nullptr;
    EXPECT_EQ(Stats().liveObjects, 0u);
}

// A known state (SUSPENDED) is set first. After each rejected configuration GetStatus must still
// report it, which shows a rejected configuration changes nothing, not even its valid parts.
TEST_F(FaultServerTest, MalformedConfigurationIsRejectedAndChangesNothing) {
    OpcFaultConfig good{};
    good.serverState = OPC_STATUS_SUSPENDED;
    Configure(good);
    const OpcFaultItem noId[] = {{nullptr, VT_I4, "1", 0, 0, 0, 0, 0}};
    const OpcFaultItem notANumber[] = {{"X", VT_I4, "abc", 0, 0, 0, 0, 0}};
    // VT_I1 cannot hold 300. The value "3,5" is refused for a VT_R8 item, although the same text
    // is a valid BSTR value among the defaults.
    const OpcFaultItem tooBig[] = {{"X", VT_I1, "300", 0, 0, 0, 0, 0}};
    const OpcFaultItem commaNumber[] = {{"X", VT_R8, "3,5", 0, 0, 0, 0, 0}};
    // "yes" is not a boolean, while "-1" was accepted for VT_BOOL in the items test. VT_VARIANT is
    // not a supported item type.
    const OpcFaultItem notABoolean[] = {{"X", VT_BOOL, "yes", 0, 0, 0, 0, 0}};
    const OpcFaultItem badType[] = {{"X", VT_VARIANT, "", 0, 0, 0, 0, 0}};
    const OpcFaultClass badClsid[] = {{"{nope}", "P", "U", "V", 0}};
    const OpcFaultClass noClsid[] = {{nullptr, "P", "U", "V", 0}};
    struct Case {
        const char* what;
        const OpcFaultItem* items;
        const OpcFaultClass* classes;
    };
    const Case cases[] = {
        {"item without ID", noId, nullptr},
        {"not a number", notANumber, nullptr},
        {"out of range", tooBig, nullptr},
        {"comma in a number", commaNumber, nullptr},
        {"not a boolean", notABoolean, nullptr},
        {"unsupported type", badType, nullptr},
        {"malformed class identifier", nullptr, badClsid},
        {"missing class identifier", nullptr, noClsid},
    };
    ComPtr<IOPCServer> server = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpcFaultConfig bad{};
        bad.items = c.items;
        // Only the item or the class array is set, with a count of one. Every configuration sent
        // in this loop is invalid for exactly one reason.
        bad.itemCount = c.items ? 1 : 0;
        bad.classes = c.classes;
        bad.classCount = c.classes ? 1 : 0;
        EXPECT_EQ(api_->Configure(&bad), E_INVALIDARG);
        OPCSERVERSTATUS* status = nullptr;
        ASSERT_EQ(server->GetStatus(&status), S_OK);
        EXPECT_EQ(status->dwServerState, OPC_STATUS_SUSPENDED);
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
}

}  // namespace
