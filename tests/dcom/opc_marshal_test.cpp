// The OPC interfaces' tables driven through the generic proxy and stub against the simulation
// server, in one process: every call is written as a request, served by the stub from those
// octets, and its reply read back by the proxy, so a table that disagrees with itself or with
// the C++ declaration shows as a wrong value, a failed call or leaked task memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "opc/opc_common.h"
#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/interface_marshal.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace korva::dcom::test {
namespace {

// A proxy for one object whose calls go through octets and back, and whose interface
// pointers in calls become loopback proxies of their own.
class Loopback final : public ProxyChannel, public InterfaceMarshaller {
  public:
    // Returns S_OK with a null *out for a null object, so a null interface pointer crosses as
    // null; the new Loopback's own reference is dropped after QueryInterface, which leaves the
    // caller's the only one, or deletes the Loopback when the interface is refused.
    static HRESULT Wrap(IUnknown* object, REFIID iid, void** out) {
        *out = nullptr;
        if (!object)
            return S_OK;
        auto* loop = new Loopback(object);
        const HRESULT hr = loop->QueryInterface(iid, out);
        loop->Release();
        return hr;
    }

    // One ProxyObject is built per IID and then reused; it is built only if a shape is registered
    // for the IID and the wrapped object itself answers to it, and every interface handed out
    // counts against this one Loopback's reference count.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        auto it = proxies_.find(riid);
        if (it == proxies_.end()) {
            const InterfaceShape* shape = FindInterface(riid);
            ComPtr<IUnknown> probe;
            if (!shape || FAILED(target_->QueryInterface(riid, probe.AsOut())))
                return E_NOINTERFACE;
            // The proxy is given this Loopback as its channel, so each of its calls arrives in
            // Invoke below.
            it = proxies_.emplace(riid, std::unique_ptr<ProxyObject>(shape->makeProxy(this))).first;
        }
        AddRef();
        *object = it->second->Interface();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    // Runs a whole round trip: the proxy's arguments are written as a request, the stub serves the
    // wrapped object from those octets alone, and the proxy reads the reply back into the caller's
    // arguments.
    HRESULT Invoke(REFIID iid, size_t method, void* const* args) override {
        // at() throws for a method index past the end of the interface's table.
        const MethodShape& m = FindInterface(iid)->methods.at(method);
        rpc::NdrWriter request;
        HRESULT hr = WriteRequest(m, args, *this, request);
        if (FAILED(hr))
            return hr;
        ComPtr<IUnknown> itf;
        // The target is asked for the interface on each call, so the stub gets a pointer of the
        // exact type its table expects.
        hr = target_->QueryInterface(iid, itf.AsOut());
        if (FAILED(hr))
            return hr;
        rpc::NdrReader in(request.Data());
        rpc::NdrWriter reply;
        hr = ServeCall(m, itf.Get(), *this, in, reply);
        if (FAILED(hr))
            return hr;
        // Octets the stub did not read mean the proxy's table writes more than the stub's table
        // reads for this method.
        EXPECT_EQ(in.Remaining(), 0u) << m.name << ": request octets left unread";
        rpc::NdrReader out(reply.Data());
        // E_FAIL stands until ReadReply stores the method's own HRESULT from the reply.
        HRESULT result = E_FAIL;
        hr = ReadReply(m, args, *this, out, &result);
        EXPECT_EQ(out.Remaining(), 0u) << m.name << ": reply octets left unread";
        // A failure to read the reply wins over the server's result; otherwise the caller sees
        // what the server returned, S_FALSE included.
        return FAILED(hr) ? hr : result;
    }

    // An interface pointer in a call stands for an entry of a table shared by both sides.
    HRESULT Marshal(IUnknown* object, REFIID, std::vector<uint8_t>* objref) override {
        // The table holds a reference until it is unmarshalled or cleared, and the objref is just
        // the entry's index as raw size_t octets, which both sides can read because they share one
        // process.
        Table().push_back(ComPtr<IUnknown>(object));
        const size_t index = Table().size() - 1;
        objref->assign(reinterpret_cast<const uint8_t*>(&index),
                       reinterpret_cast<const uint8_t*>(&index) + sizeof index);
        return S_OK;
    }
    HRESULT Unmarshal(std::span<const uint8_t> objref, REFIID iid, void** object) override {
        size_t index = 0;
        std::copy(objref.begin(), objref.end(), reinterpret_cast<uint8_t*>(&index));
        // Moving out leaves a null slot, so indices of other entries stay valid and the reference
        // passes to the new proxy made by Wrap.
        ComPtr<IUnknown> target = std::move(Table().at(index));
        return Wrap(target.Get(), iid, object);
    }
    static std::vector<ComPtr<IUnknown>>& Table() {
        // One table for every Loopback and both directions; tests clear it so no server object
        // outlives the test through an entry that was never unmarshalled.
        static std::vector<ComPtr<IUnknown>> table;
        return table;
    }

  private:
    // Private so that Wrap is the only way in; the starting count of one is the reference Wrap
    // releases.
    explicit Loopback(IUnknown* target) : target_(target) {}
    ~Loopback() = default;
    ComPtr<IUnknown> target_;
    std::atomic<ULONG> refs_{1};
    // Proxies are owned here and destroyed with the Loopback, when the last interface from any of
    // them is released.
    std::map<IID, std::unique_ptr<ProxyObject>> proxies_;
};

class OpcMarshal : public ::testing::Test {
  protected:
    void SetUp() override {
        // The OPC tables must be registered before any Loopback looks up an interface shape.
        opc::RegisterOpcMarshalling();
        // Registration goes into the private registry held by registry_, which is built before
        // SetUp runs.
        ASSERT_EQ(korva::test::RegisterSimulationServer(), S_OK);
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
        ComPtr<IOPCServer> direct;
        ASSERT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer, direct.AsOut()),
            S_OK);
        // The test reaches the in-process server only through this wrapper, so each call is
        // marshalled.
        ASSERT_EQ(Loopback::Wrap(direct.Get(), IID_IOPCServer, server_.AsOut()), S_OK);
        // The baseline is taken after setup, so each test's final comparison counts only task
        // memory its own calls left behind, on either side of the wire.
        liveBlocks_ = CoTaskMemLiveBlocks();
    }
    void TearDown() override {
        // Releases the wrapped server before the shared table is cleared.
        server_.Reset();
        Loopback::Table().clear();
    }

    korva::test::PrivateRegistry registry_;
    ComInit com_{COINIT_MULTITHREADED};
    ComPtr<IOPCServer> server_;
    size_t liveBlocks_ = 0;
};

TEST_F(OpcMarshal, StatusLocaleAndErrorTexts) {
    OPCSERVERSTATUS* status = nullptr;
    // The status struct and its vendor string are separate task allocations and are freed
    // separately.
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    ASSERT_NE(status->szVendorInfo, nullptr);
    EXPECT_FALSE(std::u16string(status->szVendorInfo).empty());
    EXPECT_NE(status->ftCurrentTime.dwHighDateTime, 0u);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    ComPtr<IOPCCommon> common;
    ASSERT_EQ(server_.As(&common), S_OK);
    DWORD count = 0;
    LCID* locales = nullptr;
    ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &locales), S_OK);
    ASSERT_GT(count, 0u);
    ASSERT_NE(locales, nullptr);
    CoTaskMemFree(locales);
    LPWSTR text = nullptr;
    ASSERT_EQ(common->GetErrorString(OPC_E_UNKNOWNITEMID, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(std::u16string(text).empty());
    CoTaskMemFree(text);
    EXPECT_EQ(common->SetClientName(u"marshal test"), S_OK);
    EXPECT_EQ(CoTaskMemLiveBlocks(), liveBlocks_);
}

TEST_F(OpcMarshal, GroupItemsWriteAndRead) {
    OPCHANDLE group = 0;
    DWORD rate = 0;
    LONG bias = 0;
    FLOAT deadband = 0;
    ComPtr<IOPCItemMgt> items;
    // Client handle 7 and rate 100 are read back later; a null locale and an interface pointer out
    // parameter make the group come back as a loopback proxy of its own.
    ASSERT_EQ(server_->AddGroup(u"g", TRUE, 100, 7, &bias, &deadband, 0, &group, &rate,
                                IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.AsOut())),
              S_OK);
    ASSERT_TRUE(items);
    EXPECT_NE(group, 0u);
    EXPECT_GT(rate, 0u);

    OPCITEMDEF defs[2] = {};
    defs[0].szItemID = const_cast<LPWSTR>(u"Registers.R8");
    // One item has an empty access path and the other a null one, so both forms of string cross
    // the wire.
    defs[0].szAccessPath = const_cast<LPWSTR>(u"");
    defs[0].bActive = TRUE;
    defs[0].hClient = 11;
    defs[1].szItemID = const_cast<LPWSTR>(u"No.Such.Item");
    defs[1].bActive = TRUE;
    defs[1].hClient = 12;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE because one of the two items fails, with the reason in its slot of errors.
    ASSERT_EQ(items->AddItems(2, defs, &results, &errors), S_FALSE);
    ASSERT_NE(results, nullptr);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(results[0].vtCanonicalDataType, VT_R8);
    EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
    OPCHANDLE handle = results[0].hServer;
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    ComPtr<IOPCSyncIO> io;
    ASSERT_EQ(items.As(&io), S_OK);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = 2.75;
    ASSERT_EQ(io->Write(1, &handle, &value, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);

    OPCITEMSTATE* states = nullptr;
    ASSERT_EQ(io->Read(OPC_DS_DEVICE, 1, &handle, &states, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    // The client handle given to AddItems comes back with the value read from the device.
    EXPECT_EQ(states[0].hClient, 11u);
    EXPECT_EQ(states[0].wQuality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
    EXPECT_EQ(states[0].vDataValue.vt, VT_R8);
    EXPECT_EQ(states[0].vDataValue.dblVal, 2.75);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    ASSERT_EQ(items->RemoveItems(1, &handle, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    // The group proxies hold references to the group; they are released first so the unforced
    // removal does not find it still in use.
    io.Reset();
    items.Reset();
    EXPECT_EQ(server_->RemoveGroup(group, FALSE), S_OK);
    EXPECT_EQ(CoTaskMemLiveBlocks(), liveBlocks_);
}

TEST_F(OpcMarshal, GroupStateNamesAndClones) {
    OPCHANDLE group = 0;
    DWORD rate = 0;
    LONG bias = -30;
    FLOAT deadband = 5.0f;
    ComPtr<IOPCGroupStateMgt> state;
    // Bias -30, deadband 5 and locale 0x0409 are sent here so GetState can show which values
    // SetState kept.
    ASSERT_EQ(server_->AddGroup(u"g", TRUE, 100, 7, &bias, &deadband, 0x0409, &group, &rate,
                                IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN*>(state.AsOut())),
              S_OK);
    ASSERT_TRUE(state);

    DWORD requested = 250, revised = 0;
    BOOL active = FALSE;
    FLOAT newDeadband = 12.5f;
    // The null pointers cross as absent arguments, leaving bias, locale and client handle as
    // AddGroup set them.
    ASSERT_EQ(
        state->SetState(&requested, &revised, &active, nullptr, &newDeadband, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(revised, 250u);
    ASSERT_EQ(state->SetName(u"renamed"), S_OK);

    LPWSTR name = nullptr;
    LCID lcid = 0;
    OPCHANDLE client = 0, server = 0;
    ASSERT_EQ(state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server),
              S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"renamed");
    CoTaskMemFree(name);
    EXPECT_EQ(rate, 250u);
    EXPECT_EQ(active, FALSE);
    EXPECT_EQ(bias, -30);
    EXPECT_EQ(deadband, 12.5f);
    EXPECT_EQ(lcid, 0x0409u);
    EXPECT_EQ(client, 7u);
    // The server handle from GetState matches the one AddGroup returned.
    EXPECT_EQ(server, group);

    ComPtr<IOPCItemMgt> clone;
    ASSERT_EQ(
        state->CloneGroup(u"copy", IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(clone.AsOut())),
        S_OK);
    ASSERT_TRUE(clone);
    ComPtr<IOPCGroupStateMgt> cloneState;
    ASSERT_EQ(clone.As(&cloneState), S_OK);
    ASSERT_EQ(
        cloneState->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server),
        S_OK);
    // The clone takes the new name and, below, a server handle of its own.
    EXPECT_EQ(std::u16string(name), u"copy");
    CoTaskMemFree(name);
    EXPECT_NE(server, group);
    // An OPC error comes back as the method's result in the reply, not as a failed round trip.
    EXPECT_EQ(state->SetName(u"copy"), OPC_E_DUPLICATENAME);

    cloneState.Reset();
    clone.Reset();
    state.Reset();
    // server now holds the clone's handle from the last GetState, so both groups are removed.
    EXPECT_EQ(server_->RemoveGroup(server, FALSE), S_OK);
    EXPECT_EQ(server_->RemoveGroup(group, FALSE), S_OK);
    EXPECT_EQ(CoTaskMemLiveBlocks(), liveBlocks_);
}

TEST_F(OpcMarshal, BrowsingHandsOutAnEnumerator) {
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server_.As(&browse), S_OK);
    OPCNAMESPACETYPE organization{};
    ASSERT_EQ(browse->QueryOrganization(&organization), S_OK);
    EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
    ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Signals"), S_OK);
    ComPtr<IEnumString> names;
    // The enumerator out parameter is an interface pointer, so it becomes another loopback proxy
    // and each Next is marshalled too.
    ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, names.GetAddressOf()), S_OK);
    ASSERT_TRUE(names);
    LPOLESTR name = nullptr;
    ULONG fetched = 0;
    bool sawSine = false;
    // Loops until Next stops returning one name, freeing each string as it comes.
    while (names->Next(1, &name, &fetched) == S_OK && fetched == 1) {
        sawSine = sawSine || std::u16string(name) == u"Sine";
        CoTaskMemFree(name);
    }
    EXPECT_TRUE(sawSine);
    LPWSTR id = nullptr;
    ASSERT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"Sine"), &id), S_OK);
    // The item ID joins the current browse position with the leaf name.
    EXPECT_EQ(std::u16string(id), u"Signals.Sine");
    CoTaskMemFree(id);
    names.Reset();
    browse.Reset();
    EXPECT_EQ(CoTaskMemLiveBlocks(), liveBlocks_);
}

// A group whose Read hands out, beside a value the wire carries, one of a type it has no form for.
class UnwirableValue final : public ComObject<IOPCSyncIO> {
  public:
    // Needs a count of at least two, since item 1 is always rewritten; hClient is the item's index
    // so the test can check item 1 kept its handle.
    HRESULT Read(OPCDATASOURCE, DWORD count, OPCHANDLE*, OPCITEMSTATE** states,
                 HRESULT** errors) override {
        *states = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(count * sizeof(OPCITEMSTATE)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        for (DWORD i = 0; i < count; ++i) {
            (*states)[i] = {};
            (*states)[i].hClient = i;
            (*states)[i].wQuality = OPC_QUALITY_GOOD;
            (*states)[i].vDataValue.vt = VT_R8;
            (*states)[i].vDataValue.dblVal = 2.5;
            (*errors)[i] = S_OK;
        }
        (*states)[1].vDataValue.vt = 72;  // VT_CLSID: no arm of the wire's VARIANT
        return S_OK;
    }
    HRESULT Write(DWORD, OPCHANDLE*, VARIANT*, HRESULT**) override { return E_NOTIMPL; }
};

// No fixture: the object is wrapped directly, so only marshalling and COM need setting up.
TEST(OpcMarshalValues, AValueTheWireCannotCarryIsAnsweredAsThatItemsError) {
    opc::RegisterOpcMarshalling();
    ComInit com(COINIT_MULTITHREADED);
    ComPtr<UnwirableValue> group = MakeComObject<UnwirableValue>();
    ComPtr<IOPCSyncIO> proxy;
    ASSERT_EQ(Loopback::Wrap(group.Get(), IID_IOPCSyncIO, proxy.AsOut()), S_OK);
    OPCHANDLE handles[] = {1, 2, 3};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    // The server returns S_OK, yet the caller gets S_FALSE because one item's value could not be
    // sent.
    EXPECT_EQ(proxy->Read(OPC_DS_CACHE, 3, handles, &states, &errors), S_FALSE);
    ASSERT_NE(states, nullptr);
    ASSERT_NE(errors, nullptr);
    // Items 0 and 2 pass through unchanged.
    for (const int i : {0, 2}) {
        EXPECT_EQ(errors[i], S_OK) << i;
        EXPECT_EQ(states[i].vDataValue.vt, VT_R8) << i;
        EXPECT_EQ(states[i].wQuality, OPC_QUALITY_GOOD) << i;
    }
    // The item that cannot be sent is answered with its own error, an empty value, bad quality and
    // its original handle.
    EXPECT_EQ(errors[1], DISP_E_BADVARTYPE) << "not an empty value of good quality";
    EXPECT_EQ(states[1].vDataValue.vt, VT_EMPTY);
    EXPECT_EQ(states[1].wQuality, OPC_QUALITY_BAD);
    EXPECT_EQ(states[1].hClient, 1u);
    for (int i = 0; i < 3; ++i)
        VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    proxy.Reset();
    // Cleared by hand, as there is no TearDown here to do it.
    Loopback::Table().clear();
}

}  // namespace
}  // namespace korva::dcom::test
