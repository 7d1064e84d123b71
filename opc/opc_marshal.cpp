// The OPC interfaces' tables and the wire forms of their records.
#include "opc/opc_marshal.h"

#include <mutex>

#include "opc/detail/opc_record_print.h"
#include "opc/opc_common.h"
#include "opc/opc_da.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/dcom/oaut.h"

namespace korva::opc {
namespace {

using dcom::Dir;
using dcom::InterfaceProxy;
using dcom::InterfaceShape;
using dcom::Invoke;
using dcom::Kind;
using dcom::Layout;
using dcom::MakeProxy;
using dcom::ParamShape;
using dcom::ValueCodec;
using rpc::NdrReader;
using rpc::NdrWriter;

// ---- Records -------------------------------------------------------------------------------

void WriteText(NdrWriter& w, const char16_t* const* text) {
    w.UniquePointer(*text != nullptr, [text](NdrWriter& w) { w.WideString(*text); });
}
void ReadText(NdrReader& r, char16_t** text) {
    r.UniquePointer([text](NdrReader& r) {
        std::u16string value;
        if (r.WideString(&value))
            *text = CoTaskMemString(value);
    });
}
// [size_is(size)] BYTE* blob
void WriteBlob(NdrWriter& w, const DWORD* size, BYTE* const* blob) {
    w.UniquePointer(*blob != nullptr, [size, blob](NdrWriter& w) {
        w.Conformance(*size);
        w.Bytes({*blob, *size});
    });
}
void ReadBlob(NdrReader& r, const DWORD* size, BYTE** blob) {
    r.UniquePointer([size, blob](NdrReader& r) {
        const uint32_t count = r.Conformance(1);
        if (r.Ok() && count != *size)
            r.Fail();
        const auto bytes = r.Bytes(count);
        if (!r.Ok())
            return;
        *blob = static_cast<BYTE*>(CoTaskMemAlloc(count ? count : 1));
        if (*blob)
            std::copy(bytes.begin(), bytes.end(), *blob);
    });
}
void WriteFiletime(NdrWriter& w, const FILETIME& t) {
    w.U32(t.dwLowDateTime);
    w.U32(t.dwHighDateTime);
}
FILETIME ReadFiletime(NdrReader& r) {
    FILETIME t;
    t.dwLowDateTime = r.U32();
    t.dwHighDateTime = r.U32();
    return t;
}

const ValueCodec kItemDef{sizeof(OPCITEMDEF),
                          4,
                          [](NdrWriter& w, const void* v) {
                              const auto* d = static_cast<const OPCITEMDEF*>(v);
                              w.Align(4);
                              WriteText(w, &d->szAccessPath);
                              WriteText(w, &d->szItemID);
                              w.U32(static_cast<uint32_t>(d->bActive));
                              w.U32(d->hClient);
                              w.U32(d->dwBlobSize);
                              WriteBlob(w, &d->dwBlobSize, &d->pBlob);
                              w.U16(d->vtRequestedDataType);
                              w.U16(d->wReserved);
                          },
                          [](NdrReader& r, void* v) {
                              auto* d = static_cast<OPCITEMDEF*>(v);
                              r.Align(4);
                              ReadText(r, &d->szAccessPath);
                              ReadText(r, &d->szItemID);
                              d->bActive = static_cast<BOOL>(r.U32());
                              d->hClient = r.U32();
                              d->dwBlobSize = r.U32();
                              ReadBlob(r, &d->dwBlobSize, &d->pBlob);
                              d->vtRequestedDataType = r.U16();
                              d->wReserved = r.U16();
                              return r.Ok();
                          },
                          [](void* v) {
                              auto* d = static_cast<OPCITEMDEF*>(v);
                              CoTaskMemFree(d->szAccessPath);
                              CoTaskMemFree(d->szItemID);
                              CoTaskMemFree(d->pBlob);
                              *d = {};
                          },
                          28,
                          &detail::PrintItemDef};

const ValueCodec kItemResult{sizeof(OPCITEMRESULT),
                             4,
                             [](NdrWriter& w, const void* v) {
                                 const auto* d = static_cast<const OPCITEMRESULT*>(v);
                                 w.Align(4);
                                 w.U32(d->hServer);
                                 w.U16(d->vtCanonicalDataType);
                                 w.U16(d->wReserved);
                                 w.U32(d->dwAccessRights);
                                 w.U32(d->dwBlobSize);
                                 WriteBlob(w, &d->dwBlobSize, &d->pBlob);
                             },
                             [](NdrReader& r, void* v) {
                                 auto* d = static_cast<OPCITEMRESULT*>(v);
                                 r.Align(4);
                                 d->hServer = r.U32();
                                 d->vtCanonicalDataType = r.U16();
                                 d->wReserved = r.U16();
                                 d->dwAccessRights = r.U32();
                                 d->dwBlobSize = r.U32();
                                 ReadBlob(r, &d->dwBlobSize, &d->pBlob);
                                 return r.Ok();
                             },
                             [](void* v) {
                                 auto* d = static_cast<OPCITEMRESULT*>(v);
                                 CoTaskMemFree(d->pBlob);
                                 *d = {};
                             },
                             20,
                             &detail::PrintItemResult};

const ValueCodec kItemState{
    sizeof(OPCITEMSTATE),
    4,
    [](NdrWriter& w, const void* v) {
        const auto* d = static_cast<const OPCITEMSTATE*>(v);
        w.Align(4);
        w.U32(d->hClient);
        WriteFiletime(w, d->ftTimeStamp);
        w.U16(d->wQuality);
        w.U16(d->wReserved);
        // Read's stub has already answered an item error for a value the wire cannot carry
        // (ReadForTheWire); VT_EMPTY keeps the rest of the reply whole should one slip by.
        if (FAILED(dcom::WriteVariant(w, d->vDataValue))) {
            static const VARIANT empty{};
            dcom::WriteVariant(w, empty);
        }
    },
    [](NdrReader& r, void* v) {
        auto* d = static_cast<OPCITEMSTATE*>(v);
        r.Align(4);
        d->hClient = r.U32();
        d->ftTimeStamp = ReadFiletime(r);
        d->wQuality = r.U16();
        d->wReserved = r.U16();
        dcom::ReadVariant(r, &d->vDataValue);
        return r.Ok();
    },
    [](void* v) { VariantClear(&static_cast<OPCITEMSTATE*>(v)->vDataValue); },
    20,
    &detail::PrintItemState};

const ValueCodec kServerStatus{sizeof(OPCSERVERSTATUS),
                               4,
                               [](NdrWriter& w, const void* v) {
                                   const auto* d = static_cast<const OPCSERVERSTATUS*>(v);
                                   w.Align(4);
                                   WriteFiletime(w, d->ftStartTime);
                                   WriteFiletime(w, d->ftCurrentTime);
                                   WriteFiletime(w, d->ftLastUpdateTime);
                                   w.U16(static_cast<uint16_t>(d->dwServerState));
                                   w.U32(d->dwGroupCount);
                                   w.U32(d->dwBandWidth);
                                   w.U16(d->wMajorVersion);
                                   w.U16(d->wMinorVersion);
                                   w.U16(d->wBuildNumber);
                                   w.U16(d->wReserved);
                                   WriteText(w, &d->szVendorInfo);
                               },
                               [](NdrReader& r, void* v) {
                                   auto* d = static_cast<OPCSERVERSTATUS*>(v);
                                   r.Align(4);
                                   d->ftStartTime = ReadFiletime(r);
                                   d->ftCurrentTime = ReadFiletime(r);
                                   d->ftLastUpdateTime = ReadFiletime(r);
                                   d->dwServerState = static_cast<OPCSERVERSTATE>(r.U16());
                                   d->dwGroupCount = r.U32();
                                   d->dwBandWidth = r.U32();
                                   d->wMajorVersion = r.U16();
                                   d->wMinorVersion = r.U16();
                                   d->wBuildNumber = r.U16();
                                   d->wReserved = r.U16();
                                   ReadText(r, &d->szVendorInfo);
                                   return r.Ok();
                               },
                               [](void* v) {
                                   auto* d = static_cast<OPCSERVERSTATUS*>(v);
                                   CoTaskMemFree(d->szVendorInfo);
                                   d->szVendorInfo = nullptr;
                               },
                               48,
                               &detail::PrintServerStatus};

// IOPCSyncIO::Read as the stub calls it. An item whose value has a type the wire has no form for
// is answered with an error of its own rather than sent as an empty value the client would take
// for the server's: DISP_E_BADVARTYPE names that cause exactly (OPC_E_BADTYPE would blame a
// conversion between the requested and the canonical type, which did not fail).
HRESULT ReadForTheWire(void* itf, void* const* args) {
    const HRESULT hr = Invoke<&IOPCSyncIO::Read>(itf, args);
    const DWORD count = *static_cast<const DWORD*>(args[1]);
    OPCITEMSTATE* states = **static_cast<OPCITEMSTATE** const*>(args[3]);
    HRESULT* errors = **static_cast<HRESULT** const*>(args[4]);
    if (FAILED(hr) || !states || !errors)
        return hr;
    bool refused = false;
    for (DWORD i = 0; i < count; ++i) {
        if (SUCCEEDED(errors[i]) && !dcom::VariantWritable(states[i].vDataValue.vt)) {
            VariantClear(&states[i].vDataValue);
            states[i].wQuality = OPC_QUALITY_BAD;
            errors[i] = DISP_E_BADVARTYPE;
            refused = true;
        }
    }
    return refused ? S_FALSE : hr;
}

// ---- Parameter shapes ----------------------------------------------------------------------

ParamShape In(Kind k) {
    return {.dir = Dir::In, .kind = k};
}
ParamShape Out(Kind k) {
    return {.dir = Dir::Out, .kind = k};
}
ParamShape InUnique(Kind k) {
    return {.dir = Dir::In, .kind = k, .layout = Layout::Unique};
}
ParamShape InArray(Kind k, int count, const ValueCodec* codec = nullptr) {
    return {.dir = Dir::In, .kind = k, .layout = Layout::Array, .sizeParam = count, .codec = codec};
}
// [out, size_is(,count)] T**, allocated by the server
ParamShape OutArray(Kind k, int count, const ValueCodec* codec = nullptr) {
    return {.dir = Dir::Out,
            .kind = k,
            .layout = Layout::AllocArray,
            .sizeParam = count,
            .codec = codec};
}
ParamShape OutItf(int iidParam) {
    return {.dir = Dir::Out, .kind = Kind::Interface, .iidParam = iidParam};
}
ParamShape OutItfOf(REFIID iid) {
    return {.dir = Dir::Out, .kind = Kind::Interface, .iid = iid};
}

// ---- Proxies -------------------------------------------------------------------------------

class ServerProxy : public InterfaceProxy<IOPCServer> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE client, LONG* bias,
                     FLOAT* deadband, DWORD lcid, OPCHANDLE* server, DWORD* revised, REFIID riid,
                     LPUNKNOWN* group) override {
        return Call(0, name, active, rate, client, bias, deadband, lcid, server, revised, riid,
                    group);
    }
    HRESULT GetErrorString(HRESULT error, LCID locale, LPWSTR* text) override {
        return Call(1, error, locale, text);
    }
    HRESULT GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override {
        return Call(2, name, riid, group);
    }
    HRESULT GetStatus(OPCSERVERSTATUS** status) override { return Call(3, status); }
    HRESULT RemoveGroup(OPCHANDLE group, BOOL force) override { return Call(4, group, force); }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* e) override {
        return Call(5, scope, riid, e);
    }
};

class CommonProxy : public InterfaceProxy<IOPCCommon> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT SetLocaleID(LCID locale) override { return Call(0, locale); }
    HRESULT GetLocaleID(LCID* locale) override { return Call(1, locale); }
    HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** locales) override {
        return Call(2, count, locales);
    }
    HRESULT GetErrorString(HRESULT error, LPWSTR* text) override { return Call(3, error, text); }
    HRESULT SetClientName(LPCWSTR name) override { return Call(4, name); }
};

class ItemMgtProxy : public InterfaceProxy<IOPCItemMgt> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                     HRESULT** errors) override {
        return Call(0, count, items, results, errors);
    }
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blob, OPCITEMRESULT** results,
                          HRESULT** errors) override {
        return Call(1, count, items, blob, results, errors);
    }
    HRESULT RemoveItems(DWORD count, OPCHANDLE* handles, HRESULT** errors) override {
        return Call(2, count, handles, errors);
    }
    HRESULT SetActiveState(DWORD count, OPCHANDLE* handles, BOOL active,
                           HRESULT** errors) override {
        return Call(3, count, handles, active, errors);
    }
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* handles, OPCHANDLE* clients,
                             HRESULT** errors) override {
        return Call(4, count, handles, clients, errors);
    }
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* handles, VARTYPE* types,
                         HRESULT** errors) override {
        return Call(5, count, handles, types, errors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* e) override { return Call(6, riid, e); }
};

class GroupStateProxy : public InterfaceProxy<IOPCGroupStateMgt> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* client, OPCHANDLE* server) override {
        return Call(0, rate, active, name, bias, deadband, lcid, client, server);
    }
    HRESULT SetState(DWORD* rate, DWORD* revised, BOOL* active, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* client) override {
        return Call(1, rate, revised, active, bias, deadband, lcid, client);
    }
    HRESULT SetName(LPCWSTR name) override { return Call(2, name); }
    HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override {
        return Call(3, name, riid, group);
    }
};

class SyncIOProxy : public InterfaceProxy<IOPCSyncIO> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** states,
                 HRESULT** errors) override {
        return Call(0, source, count, handles, states, errors);
    }
    HRESULT Write(DWORD count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) override {
        return Call(1, count, handles, values, errors);
    }
};

class BrowseProxy : public InterfaceProxy<IOPCBrowseServerAddressSpace> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) override {
        return Call(0, organization);
    }
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override {
        return Call(1, direction, name);
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD rights,
                             LPENUMSTRING* e) override {
        return Call(2, type, filter, vt, rights, e);
    }
    HRESULT GetItemID(LPWSTR dataId, LPWSTR* itemId) override { return Call(3, dataId, itemId); }
    HRESULT BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* e) override {
        return Call(4, itemId, e);
    }
};

class ShutdownProxy : public InterfaceProxy<IOPCShutdown> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT ShutdownRequest(LPCWSTR reason) override { return Call(0, reason); }
};

template <class I>
class ServerListProxyBase : public InterfaceProxy<I> {
  public:
    using InterfaceProxy<I>::InterfaceProxy;
    HRESULT EnumClassesOfCategories(ULONG implementedCount, CATID* implemented, ULONG requiredCount,
                                    CATID* required, IEnumGUID** classes) override {
        return this->Call(0, implementedCount, implemented, requiredCount, required, classes);
    }
    HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) override {
        return this->Call(2, progId, clsid);
    }
};

class ServerListProxy : public ServerListProxyBase<IOPCServerList> {
  public:
    using ServerListProxyBase::ServerListProxyBase;
    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
        return Call(1, clsid, progId, userType);
    }
};

class ServerList2Proxy : public ServerListProxyBase<IOPCServerList2> {
  public:
    using ServerListProxyBase::ServerListProxyBase;
    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType,
                            LPOLESTR* independent) override {
        return Call(1, clsid, progId, userType, independent);
    }
};

template <class I>
std::vector<dcom::MethodShape> ServerListMethods(dcom::StubInvoke details,
                                                 std::vector<ParamShape> detailParams) {
    return {
        {"EnumClassesOfCategories",
         {In(Kind::Int32), InArray(Kind::Guid, 0), In(Kind::Int32), InArray(Kind::Guid, 2),
          OutItfOf(IID_IEnumGUID)},
         &Invoke<&I::EnumClassesOfCategories>},
        {"GetClassDetails", std::move(detailParams), details},
        {"CLSIDFromProgID", {In(Kind::WString), Out(Kind::Guid)}, &Invoke<&I::CLSIDFromProgID>},
    };
}

void RegisterAll() {
    const ParamShape outText = Out(Kind::WString);
    dcom::RegisterInterface(
        {IID_IOPCServer,
         "IOPCServer",
         {
             {"AddGroup",
              {In(Kind::WString), In(Kind::Int32), In(Kind::Int32), In(Kind::Int32),
               InUnique(Kind::Int32), InUnique(Kind::Float32), In(Kind::Int32), Out(Kind::Int32),
               Out(Kind::Int32), In(Kind::Guid), OutItf(9)},
              &Invoke<&IOPCServer::AddGroup>},
             {"GetErrorString",
              {In(Kind::Int32), In(Kind::Int32), outText},
              &Invoke<&IOPCServer::GetErrorString>},
             {"GetGroupByName",
              {In(Kind::WString), In(Kind::Guid), OutItf(1)},
              &Invoke<&IOPCServer::GetGroupByName>},
             {"GetStatus",
              {OutArray(Kind::Custom, -1, &kServerStatus)},
              &Invoke<&IOPCServer::GetStatus>},
             {"RemoveGroup", {In(Kind::Int32), In(Kind::Int32)}, &Invoke<&IOPCServer::RemoveGroup>},
             {"CreateGroupEnumerator",
              {In(Kind::Enum16), In(Kind::Guid), OutItf(1)},
              &Invoke<&IOPCServer::CreateGroupEnumerator>},
         },
         &MakeProxy<ServerProxy>});
    dcom::RegisterInterface(
        {IID_IOPCCommon,
         "IOPCCommon",
         {
             {"SetLocaleID", {In(Kind::Int32)}, &Invoke<&IOPCCommon::SetLocaleID>},
             {"GetLocaleID", {Out(Kind::Int32)}, &Invoke<&IOPCCommon::GetLocaleID>},
             {"QueryAvailableLocaleIDs",
              {Out(Kind::Int32), OutArray(Kind::Int32, 0)},
              &Invoke<&IOPCCommon::QueryAvailableLocaleIDs>},
             {"GetErrorString", {In(Kind::Int32), outText}, &Invoke<&IOPCCommon::GetErrorString>},
             {"SetClientName", {In(Kind::WString)}, &Invoke<&IOPCCommon::SetClientName>},
         },
         &MakeProxy<CommonProxy>});
    const ParamShape errors = OutArray(Kind::Int32, 0);
    dcom::RegisterInterface(
        {IID_IOPCItemMgt,
         "IOPCItemMgt",
         {
             {"AddItems",
              {In(Kind::Int32), InArray(Kind::Custom, 0, &kItemDef),
               OutArray(Kind::Custom, 0, &kItemResult), errors},
              &Invoke<&IOPCItemMgt::AddItems>},
             {"ValidateItems",
              {In(Kind::Int32), InArray(Kind::Custom, 0, &kItemDef), In(Kind::Int32),
               OutArray(Kind::Custom, 0, &kItemResult), errors},
              &Invoke<&IOPCItemMgt::ValidateItems>},
             {"RemoveItems",
              {In(Kind::Int32), InArray(Kind::Int32, 0), errors},
              &Invoke<&IOPCItemMgt::RemoveItems>},
             {"SetActiveState",
              {In(Kind::Int32), InArray(Kind::Int32, 0), In(Kind::Int32), errors},
              &Invoke<&IOPCItemMgt::SetActiveState>},
             {"SetClientHandles",
              {In(Kind::Int32), InArray(Kind::Int32, 0), InArray(Kind::Int32, 0), errors},
              &Invoke<&IOPCItemMgt::SetClientHandles>},
             {"SetDatatypes",
              {In(Kind::Int32), InArray(Kind::Int32, 0), InArray(Kind::Int16, 0), errors},
              &Invoke<&IOPCItemMgt::SetDatatypes>},
             {"CreateEnumerator",
              {In(Kind::Guid), OutItf(0)},
              &Invoke<&IOPCItemMgt::CreateEnumerator>},
         },
         &MakeProxy<ItemMgtProxy>});
    dcom::RegisterInterface(
        {IID_IOPCGroupStateMgt,
         "IOPCGroupStateMgt",
         {
             {"GetState",
              {Out(Kind::Int32), Out(Kind::Int32), outText, Out(Kind::Int32), Out(Kind::Float32),
               Out(Kind::Int32), Out(Kind::Int32), Out(Kind::Int32)},
              &Invoke<&IOPCGroupStateMgt::GetState>},
             {"SetState",
              {InUnique(Kind::Int32), Out(Kind::Int32), InUnique(Kind::Int32),
               InUnique(Kind::Int32), InUnique(Kind::Float32), InUnique(Kind::Int32),
               InUnique(Kind::Int32)},
              &Invoke<&IOPCGroupStateMgt::SetState>},
             {"SetName", {In(Kind::WString)}, &Invoke<&IOPCGroupStateMgt::SetName>},
             {"CloneGroup",
              {In(Kind::WString), In(Kind::Guid), OutItf(1)},
              &Invoke<&IOPCGroupStateMgt::CloneGroup>},
         },
         &MakeProxy<GroupStateProxy>});
    dcom::RegisterInterface(
        {IID_IOPCSyncIO,
         "IOPCSyncIO",
         {
             {"Read",
              {In(Kind::Enum16), In(Kind::Int32), InArray(Kind::Int32, 1),
               OutArray(Kind::Custom, 1, &kItemState), OutArray(Kind::Int32, 1)},
              &ReadForTheWire},
             {"Write",
              {In(Kind::Int32), InArray(Kind::Int32, 0), InArray(Kind::Variant, 0), errors},
              &Invoke<&IOPCSyncIO::Write>},
         },
         &MakeProxy<SyncIOProxy>});
    dcom::RegisterInterface({IID_IOPCBrowseServerAddressSpace,
                             "IOPCBrowseServerAddressSpace",
                             {
                                 {"QueryOrganization",
                                  {Out(Kind::Enum16)},
                                  &Invoke<&IOPCBrowseServerAddressSpace::QueryOrganization>},
                                 {"ChangeBrowsePosition",
                                  {In(Kind::Enum16), In(Kind::WString)},
                                  &Invoke<&IOPCBrowseServerAddressSpace::ChangeBrowsePosition>},
                                 {"BrowseOPCItemIDs",
                                  {In(Kind::Enum16), In(Kind::WString), In(Kind::Int16),
                                   In(Kind::Int32), OutItfOf(IID_IEnumString)},
                                  &Invoke<&IOPCBrowseServerAddressSpace::BrowseOPCItemIDs>},
                                 {"GetItemID",
                                  {In(Kind::WString), outText},
                                  &Invoke<&IOPCBrowseServerAddressSpace::GetItemID>},
                                 {"BrowseAccessPaths",
                                  {In(Kind::WString), OutItfOf(IID_IEnumString)},
                                  &Invoke<&IOPCBrowseServerAddressSpace::BrowseAccessPaths>},
                             },
                             &MakeProxy<BrowseProxy>});
    dcom::RegisterInterface(
        {IID_IOPCShutdown,
         "IOPCShutdown",
         {{"ShutdownRequest", {In(Kind::WString)}, &Invoke<&IOPCShutdown::ShutdownRequest>}},
         &MakeProxy<ShutdownProxy>});
    dcom::RegisterInterface(
        {IID_IOPCServerList, "IOPCServerList",
         ServerListMethods<IOPCServerList>(&Invoke<&IOPCServerList::GetClassDetails>,
                                           {In(Kind::Guid), outText, outText}),
         &MakeProxy<ServerListProxy>});
    dcom::RegisterInterface(
        {IID_IOPCServerList2, "IOPCServerList2",
         ServerListMethods<IOPCServerList2>(&Invoke<&IOPCServerList2::GetClassDetails>,
                                            {In(Kind::Guid), outText, outText, outText}),
         &MakeProxy<ServerList2Proxy>});
}

}  // namespace

void RegisterOpcMarshalling() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterAll();
        RegisterDataCallbackMarshalling();
        detail::RegisterOpcParameterNames();
    });
}

}  // namespace korva::opc
