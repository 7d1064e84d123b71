// The OPC interfaces' tables and the wire forms of their records.
#include "opc/opc_marshal.h"

#include <cassert>
#include <mutex>

#include "opc/detail/opc_record_print.h"
#include "opc/opc_common.h"
#include "opc/opc_da.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/dcom/oaut.h"

namespace korva::opc {
namespace {

using dcom::Declare;
using dcom::In;
using dcom::InArray;
using dcom::InterfaceProxy;
using dcom::InterfaceShape;
using dcom::InUnique;
using dcom::Invoke;
using dcom::Kind;
using dcom::MakeProxy;
using dcom::Out;
using dcom::OutArray;
using dcom::OutItf;
using dcom::OutItfOf;
using dcom::ValueCodec;
using rpc::NdrReader;
using rpc::NdrWriter;

// ---- Records -------------------------------------------------------------------------------

void WriteText(NdrWriter& w, const char16_t* const* text) {
    // A null text goes out as a null unique pointer with no body; otherwise the UTF-16 string
    // follows as the pointer's body.
    w.UniquePointer(*text != nullptr, [text](NdrWriter& w) { w.WideString(*text); });
}
void ReadText(NdrReader& r, char16_t** text) {
    // A null pointer on the wire, or a string the reader cannot parse, leaves `*text` as it was. A
    // parsed string is copied to memory that each record's freeing function releases with
    // CoTaskMemFree.
    r.UniquePointer([text](NdrReader& r) {
        std::u16string value;
        if (r.WideString(&value))
            *text = CoTaskMemString(value);
    });
}
// [size_is(size)] BYTE* blob
void WriteBlob(NdrWriter& w, const DWORD* size, BYTE* const* blob) {
    // The blob's size is carried twice: once as dwBlobSize in the record's fixed part, and again
    // here as the array's conformance. ReadBlob checks the second against the first.
    w.UniquePointer(*blob != nullptr, [size, blob](NdrWriter& w) {
        w.Conformance(*size);
        w.Bytes({*blob, *size});
    });
}
void ReadBlob(NdrReader& r, const DWORD* size, BYTE** blob) {
    r.UniquePointer([size, blob](NdrReader& r) {
        // The conformance must equal the dwBlobSize already read into `*size`. For example,
        // dwBlobSize 16 with conformance 20 puts the reader into failure, so nothing is allocated
        // or copied.
        const uint32_t count = r.Conformance(1);
        if (r.Ok() && count != *size)
            r.Fail();
        const auto bytes = r.Bytes(count);
        // Bytes is asked for even after a failed check. The reader's state after it decides
        // whether anything is allocated.
        if (!r.Ok())
            return;
        *blob = static_cast<BYTE*>(CoTaskMemAlloc(count ? count : 1));
        if (*blob)
            std::copy(bytes.begin(), bytes.end(), *blob);
    });
}
// The two 32-bit halves go low first, the same form kFiletime uses for the data callback.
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

// The 4 matches the Align(4) that each direction starts with. The 28 is the fixed part: two text
// pointers, bActive, hClient, dwBlobSize and the blob pointer at 4 bytes each, then two 16-bit
// fields (6×4 + 2×2).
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
                              // dwBlobSize goes before the blob so that the reader already holds
                              // it when it checks the blob's conformance.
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
                              // ReadBlob compares the conformance against the dwBlobSize read just
                              // above, so this order of reads has to be kept.
                              ReadBlob(r, &d->dwBlobSize, &d->pBlob);
                              d->vtRequestedDataType = r.U16();
                              d->wReserved = r.U16();
                              return r.Ok();
                          },
                          [](void* v) {
                              // Frees the three pieces of task memory a read may have allocated,
                              // then zeroes the record so that no pointer to freed memory remains.
                              // CoTaskMemFree ignores null, so fields that arrived null need no
                              // test.
                              auto* d = static_cast<OPCITEMDEF*>(v);
                              CoTaskMemFree(d->szAccessPath);
                              CoTaskMemFree(d->szItemID);
                              CoTaskMemFree(d->pBlob);
                              *d = {};
                          },
                          28,
                          &detail::PrintItemDef};

// The 20 is hServer, two 16-bit fields, dwAccessRights, dwBlobSize and the blob pointer (4 + 2 + 2
// + 4 + 4 + 4). Only the blob holds memory, so the freeing function touches only it and then
// zeroes the record.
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

// hClient, the time stamp's two halves, quality and reserved make 16 bytes; the 20 counts 4 more
// for the variant's place in the fixed part. Freeing only clears the variant, since no other field
// owns memory.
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
        // ReadVariant's own answer is not looked at. Only the reader's state afterwards decides
        // the result.
        dcom::ReadVariant(r, &d->vDataValue);
        return r.Ok();
    },
    [](void* v) { VariantClear(&static_cast<OPCITEMSTATE*>(v)->vDataValue); },
    20,
    &detail::PrintItemState};

// The 48 adds up as follows: three FILETIMEs (24), the 16-bit state padded to a 4-byte boundary
// (28), group count and bandwidth (36), four 16-bit fields (44) and the vendor text's pointer
// (48).
const ValueCodec kServerStatus{sizeof(OPCSERVERSTATUS),
                               4,
                               [](NdrWriter& w, const void* v) {
                                   const auto* d = static_cast<const OPCSERVERSTATUS*>(v);
                                   w.Align(4);
                                   WriteFiletime(w, d->ftStartTime);
                                   WriteFiletime(w, d->ftCurrentTime);
                                   WriteFiletime(w, d->ftLastUpdateTime);
                                   // The state is an enum, which NDR carries in 16 bits;
                                   // OPCSERVERSTATE's values 1 to 6 survive the narrowing cast.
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
                                   // Only the vendor text owns memory. Nulling the field means a
                                   // second call to this function frees nothing.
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
    // The server's Read runs first. The argument slots follow the declaration in RegisterAll: slot
    // 1 is dwCount, and slots 3 and 4 hold the addresses of the out pointers, hence the double
    // dereference.
    const HRESULT hr = Invoke<&IOPCSyncIO::Read>(itf, args);
    const DWORD count = *static_cast<const DWORD*>(args[1]);
    OPCITEMSTATE* states = **static_cast<OPCITEMSTATE** const*>(args[3]);
    HRESULT* errors = **static_cast<HRESULT** const*>(args[4]);
    // A failed call, or arrays the server did not hand out, pass through untouched.
    if (FAILED(hr) || !states || !errors)
        return hr;
    bool refused = false;
    for (DWORD i = 0; i < count; ++i) {
        // Items that already failed keep their error. Example: count 3, errors {S_OK, S_OK,
        // E_FAIL}, and item 1 holds a type that VariantWritable rejects. Item 1's value is
        // cleared, its quality set to bad and its error to DISP_E_BADVARTYPE. Item 2 stays as it
        // is, and the call answers S_FALSE.
        if (SUCCEEDED(errors[i]) && !dcom::VariantWritable(states[i].vDataValue.vt)) {
            VariantClear(&states[i].vDataValue);
            states[i].wQuality = OPC_QUALITY_BAD;
            errors[i] = DISP_E_BADVARTYPE;
            refused = true;
        }
    }
    // S_FALSE carries the meaning AddItems' comment gives it: some items failed. With no item
    // refused, the server's own result, S_OK or S_FALSE, passes through.
    return refused ? S_FALSE : hr;
}

// ---- Proxies -------------------------------------------------------------------------------

class ServerProxy : public InterfaceProxy<IOPCServer> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // Each override forwards its arguments unchanged to Call with the matching member. They go in
    // the order of the parameter list declared for that method in RegisterAll, so the two must be
    // changed together.
    HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE client, LONG* bias,
                     FLOAT* deadband, DWORD lcid, OPCHANDLE* server, DWORD* revised, REFIID riid,
                     LPUNKNOWN* group) override {
        return Call<&IOPCServer::AddGroup>(name, active, rate, client, bias, deadband, lcid, server,
                                           revised, riid, group);
    }
    HRESULT GetErrorString(HRESULT error, LCID locale, LPWSTR* text) override {
        return Call<&IOPCServer::GetErrorString>(error, locale, text);
    }
    HRESULT GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override {
        return Call<&IOPCServer::GetGroupByName>(name, riid, group);
    }
    HRESULT GetStatus(OPCSERVERSTATUS** status) override {
        return Call<&IOPCServer::GetStatus>(status);
    }
    HRESULT RemoveGroup(OPCHANDLE group, BOOL force) override {
        return Call<&IOPCServer::RemoveGroup>(group, force);
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* e) override {
        return Call<&IOPCServer::CreateGroupEnumerator>(scope, riid, e);
    }
};

// Forwards IOPCCommon's five methods the same way.
class CommonProxy : public InterfaceProxy<IOPCCommon> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT SetLocaleID(LCID locale) override { return Call<&IOPCCommon::SetLocaleID>(locale); }
    HRESULT GetLocaleID(LCID* locale) override { return Call<&IOPCCommon::GetLocaleID>(locale); }
    HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** locales) override {
        return Call<&IOPCCommon::QueryAvailableLocaleIDs>(count, locales);
    }
    HRESULT GetErrorString(HRESULT error, LPWSTR* text) override {
        return Call<&IOPCCommon::GetErrorString>(error, text);
    }
    HRESULT SetClientName(LPCWSTR name) override { return Call<&IOPCCommon::SetClientName>(name); }
};

// Each IOPCItemMgt method passes count, arrays and out pointers through as given. The tables
// declared for AddItems and ValidateItems decide how the item arrays are encoded.
class ItemMgtProxy : public InterfaceProxy<IOPCItemMgt> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                     HRESULT** errors) override {
        return Call<&IOPCItemMgt::AddItems>(count, items, results, errors);
    }
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blob, OPCITEMRESULT** results,
                          HRESULT** errors) override {
        return Call<&IOPCItemMgt::ValidateItems>(count, items, blob, results, errors);
    }
    HRESULT RemoveItems(DWORD count, OPCHANDLE* handles, HRESULT** errors) override {
        return Call<&IOPCItemMgt::RemoveItems>(count, handles, errors);
    }
    HRESULT SetActiveState(DWORD count, OPCHANDLE* handles, BOOL active,
                           HRESULT** errors) override {
        return Call<&IOPCItemMgt::SetActiveState>(count, handles, active, errors);
    }
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* handles, OPCHANDLE* clients,
                             HRESULT** errors) override {
        return Call<&IOPCItemMgt::SetClientHandles>(count, handles, clients, errors);
    }
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* handles, VARTYPE* types,
                         HRESULT** errors) override {
        return Call<&IOPCItemMgt::SetDatatypes>(count, handles, types, errors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* e) override {
        return Call<&IOPCItemMgt::CreateEnumerator>(riid, e);
    }
};

// GetState and SetState forward all of their pointers; the declarations mark which of them may be
// null.
class GroupStateProxy : public InterfaceProxy<IOPCGroupStateMgt> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* client, OPCHANDLE* server) override {
        return Call<&IOPCGroupStateMgt::GetState>(rate, active, name, bias, deadband, lcid, client,
                                                  server);
    }
    HRESULT SetState(DWORD* rate, DWORD* revised, BOOL* active, LONG* bias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* client) override {
        return Call<&IOPCGroupStateMgt::SetState>(rate, revised, active, bias, deadband, lcid,
                                                  client);
    }
    HRESULT SetName(LPCWSTR name) override { return Call<&IOPCGroupStateMgt::SetName>(name); }
    HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override {
        return Call<&IOPCGroupStateMgt::CloneGroup>(name, riid, group);
    }
};

// Read and Write are forwarded as they are. The stub side of Read goes through ReadForTheWire
// instead.
class SyncIOProxy : public InterfaceProxy<IOPCSyncIO> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** states,
                 HRESULT** errors) override {
        return Call<&IOPCSyncIO::Read>(source, count, handles, states, errors);
    }
    HRESULT Write(DWORD count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) override {
        return Call<&IOPCSyncIO::Write>(count, handles, values, errors);
    }
};

// Forwards the browse methods; the enumerators they hand out are typed by the declarations below.
class BrowseProxy : public InterfaceProxy<IOPCBrowseServerAddressSpace> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) override {
        return Call<&IOPCBrowseServerAddressSpace::QueryOrganization>(organization);
    }
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override {
        return Call<&IOPCBrowseServerAddressSpace::ChangeBrowsePosition>(direction, name);
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD rights,
                             LPENUMSTRING* e) override {
        return Call<&IOPCBrowseServerAddressSpace::BrowseOPCItemIDs>(type, filter, vt, rights, e);
    }
    HRESULT GetItemID(LPWSTR dataId, LPWSTR* itemId) override {
        return Call<&IOPCBrowseServerAddressSpace::GetItemID>(dataId, itemId);
    }
    HRESULT BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* e) override {
        return Call<&IOPCBrowseServerAddressSpace::BrowseAccessPaths>(itemId, e);
    }
};

// The single method carries the server's reason text.
class ShutdownProxy : public InterfaceProxy<IOPCShutdown> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        return Call<&IOPCShutdown::ShutdownRequest>(reason);
    }
};

// The base forwards only the two methods whose signatures the list interfaces share.
// `this->template` is needed because Call lives in a base that depends on I.
template <class I>
class ServerListProxyBase : public InterfaceProxy<I> {
  public:
    using InterfaceProxy<I>::InterfaceProxy;
    HRESULT EnumClassesOfCategories(ULONG implementedCount, CATID* implemented, ULONG requiredCount,
                                    CATID* required, IEnumGUID** classes) override {
        return this->template Call<&I::EnumClassesOfCategories>(implementedCount, implemented,
                                                                requiredCount, required, classes);
    }
    HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) override {
        return this->template Call<&I::CLSIDFromProgID>(progId, clsid);
    }
};

// Adds the two-text GetClassDetails of IOPCServerList.
class ServerListProxy : public ServerListProxyBase<IOPCServerList> {
  public:
    using ServerListProxyBase::ServerListProxyBase;
    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
        return Call<&IOPCServerList::GetClassDetails>(clsid, progId, userType);
    }
};

// Adds IOPCServerList2's three-text GetClassDetails.
class ServerList2Proxy : public ServerListProxyBase<IOPCServerList2> {
  public:
    using ServerListProxyBase::ServerListProxyBase;
    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType,
                            LPOLESTR* independent) override {
        return Call<&IOPCServerList2::GetClassDetails>(clsid, progId, userType, independent);
    }
};

// The server lists' methods but GetClassDetails, which differs between the two.
template <class I>
std::vector<dcom::MethodShape> ServerListMethods(dcom::MethodShape details) {
    // rgcatidImpl takes its count from parameter 0 (cImplemented) and rgcatidReq from parameter 2
    // (cRequired). `details` is placed second, so each list keeps its interface's declaration
    // order.
    return {
        Declare<&I::EnumClassesOfCategories>(
            "EnumClassesOfCategories", In<Kind::Int32>("cImplemented"),
            InArray<Kind::Guid>("rgcatidImpl", 0), In<Kind::Int32>("cRequired"),
            InArray<Kind::Guid>("rgcatidReq", 2), OutItfOf("ppenumClsid", IID_IEnumGUID)),
        std::move(details),
        Declare<&I::CLSIDFromProgID>("CLSIDFromProgID", In<Kind::WString>("szProgId"),
                                     Out<Kind::Guid>("clsid")),
    };
}

// A table the engine refuses is a fault of this file, found by the first test that registers it.
void Register(InterfaceShape shape) {
    // The assert fires only in builds without NDEBUG. Otherwise a refused table is dropped without
    // notice and hr goes unused, hence [[maybe_unused]].
    [[maybe_unused]] const HRESULT hr = dcom::RegisterInterface(std::move(shape));
    assert(SUCCEEDED(hr));
}

void RegisterAll() {
    // Parameters most methods share.
    const auto text = [](const char* name) { return Out<Kind::WString>(name); };
    const auto count = In<Kind::Int32>("dwCount");
    const auto errors = OutArray<Kind::Int32>("ppErrors", 0);
    const auto serverHandles = InArray<Kind::Int32>("phServer", 0);
    // OutItf's 9 names riid, the tenth parameter, as the type of the group returned;
    // GetGroupByName and CreateGroupEnumerator use 1 for the same reason. pTimeBias and
    // pPercentDeadband are unique pointers, so a caller may pass null. GetStatus's -1 names no
    // count parameter: the server hands out a single kServerStatus record.
    Register(
        {IID_IOPCServer,
         "IOPCServer",
         {
             Declare<&IOPCServer::AddGroup>(
                 "AddGroup", In<Kind::WString>("szName"), In<Kind::Int32>("bActive"),
                 In<Kind::Int32>("dwRequestedUpdateRate"), In<Kind::Int32>("hClientGroup"),
                 InUnique<Kind::Int32>("pTimeBias"), InUnique<Kind::Float32>("pPercentDeadband"),
                 In<Kind::Int32>("dwLCID"), Out<Kind::Int32>("phServerGroup"),
                 Out<Kind::Int32>("pRevisedUpdateRate"), In<Kind::Guid>("riid"),
                 OutItf("ppUnk", 9)),
             Declare<&IOPCServer::GetErrorString>("GetErrorString", In<Kind::Int32>("dwError"),
                                                  In<Kind::Int32>("dwLocale"), text("ppString")),
             Declare<&IOPCServer::GetGroupByName>("GetGroupByName", In<Kind::WString>("szName"),
                                                  In<Kind::Guid>("riid"), OutItf("ppUnk", 1)),
             Declare<&IOPCServer::GetStatus>(
                 "GetStatus", OutArray<Kind::Custom>("ppServerStatus", -1, &kServerStatus)),
             Declare<&IOPCServer::RemoveGroup>("RemoveGroup", In<Kind::Int32>("hServerGroup"),
                                               In<Kind::Int32>("bForce")),
             Declare<&IOPCServer::CreateGroupEnumerator>(
                 "CreateGroupEnumerator", In<Kind::Enum16>("dwScope"), In<Kind::Guid>("riid"),
                 OutItf("ppUnk", 1)),
         },
         &MakeProxy<ServerProxy>});
    // QueryAvailableLocaleIDs sizes its LCID array by parameter 0, the count the same call hands
    // back.
    Register({IID_IOPCCommon,
              "IOPCCommon",
              {
                  Declare<&IOPCCommon::SetLocaleID>("SetLocaleID", In<Kind::Int32>("dwLcid")),
                  Declare<&IOPCCommon::GetLocaleID>("GetLocaleID", Out<Kind::Int32>("pdwLcid")),
                  Declare<&IOPCCommon::QueryAvailableLocaleIDs>(
                      "QueryAvailableLocaleIDs", Out<Kind::Int32>("pdwCount"),
                      OutArray<Kind::Int32>("pdwLcid", 0)),
                  Declare<&IOPCCommon::GetErrorString>("GetErrorString", In<Kind::Int32>("dwError"),
                                                       text("ppString")),
                  Declare<&IOPCCommon::SetClientName>("SetClientName", In<Kind::WString>("szName")),
              },
              &MakeProxy<CommonProxy>});
    // Both AddItems and ValidateItems take their item definitions through kItemDef, sized by
    // dwCount at index 0, and hand their results back through kItemResult.
    const auto itemDefs = InArray<Kind::Custom>("pItemArray", 0, &kItemDef);
    // CreateEnumerator's 0 names riid, its only other parameter, as the type of the enumerator.
    Register(
        {IID_IOPCItemMgt,
         "IOPCItemMgt",
         {
             Declare<&IOPCItemMgt::AddItems>(
                 "AddItems", count, itemDefs,
                 OutArray<Kind::Custom>("ppAddResults", 0, &kItemResult), errors),
             Declare<&IOPCItemMgt::ValidateItems>(
                 "ValidateItems", count, itemDefs, In<Kind::Int32>("bBlobUpdate"),
                 OutArray<Kind::Custom>("ppValidationResults", 0, &kItemResult), errors),
             Declare<&IOPCItemMgt::RemoveItems>("RemoveItems", count, serverHandles, errors),
             Declare<&IOPCItemMgt::SetActiveState>("SetActiveState", count, serverHandles,
                                                   In<Kind::Int32>("bActive"), errors),
             Declare<&IOPCItemMgt::SetClientHandles>("SetClientHandles", count, serverHandles,
                                                     InArray<Kind::Int32>("phClient", 0), errors),
             Declare<&IOPCItemMgt::SetDatatypes>("SetDatatypes", count, serverHandles,
                                                 InArray<Kind::Int16>("pRequestedDatatypes", 0),
                                                 errors),
             Declare<&IOPCItemMgt::CreateEnumerator>("CreateEnumerator", In<Kind::Guid>("riid"),
                                                     OutItf("ppUnk", 0)),
         },
         &MakeProxy<ItemMgtProxy>});
    // SetState's settings are unique pointers, matching the interface's rule that null leaves a
    // setting as it is. The revised rate is a plain out. CloneGroup's 1 names riid.
    Register(
        {IID_IOPCGroupStateMgt,
         "IOPCGroupStateMgt",
         {
             Declare<&IOPCGroupStateMgt::GetState>(
                 "GetState", Out<Kind::Int32>("pUpdateRate"), Out<Kind::Int32>("pActive"),
                 text("ppName"), Out<Kind::Int32>("pTimeBias"),
                 Out<Kind::Float32>("pPercentDeadband"), Out<Kind::Int32>("pLCID"),
                 Out<Kind::Int32>("phClientGroup"), Out<Kind::Int32>("phServerGroup")),
             Declare<&IOPCGroupStateMgt::SetState>(
                 "SetState", InUnique<Kind::Int32>("pRequestedUpdateRate"),
                 Out<Kind::Int32>("pRevisedUpdateRate"), InUnique<Kind::Int32>("pActive"),
                 InUnique<Kind::Int32>("pTimeBias"), InUnique<Kind::Float32>("pPercentDeadband"),
                 InUnique<Kind::Int32>("pLCID"), InUnique<Kind::Int32>("phClientGroup")),
             Declare<&IOPCGroupStateMgt::SetName>("SetName", In<Kind::WString>("szName")),
             Declare<&IOPCGroupStateMgt::CloneGroup>("CloneGroup", In<Kind::WString>("szName"),
                                                     In<Kind::Guid>("riid"), OutItf("ppUnk", 1)),
         },
         &MakeProxy<GroupStateProxy>});
    // Read's count is parameter 1, after dwSource, so its handle, state and error arrays all name
    // index 1. The states use kItemState.
    dcom::MethodShape read = Declare<&IOPCSyncIO::Read>(
        "Read", In<Kind::Enum16>("dwSource"), In<Kind::Int32>("dwCount"),
        InArray<Kind::Int32>("phServer", 1), OutArray<Kind::Custom>("ppItemValues", 1, &kItemState),
        OutArray<Kind::Int32>("ppErrors", 1));
    // The stub calls ReadForTheWire instead of the plain invocation. Values the wire cannot carry
    // thus become per-item errors before kItemState's writer sees them.
    read.invoke = &ReadForTheWire;
    // Write's values travel as variants, one per server handle, sized by dwCount.
    Register({IID_IOPCSyncIO,
              "IOPCSyncIO",
              {
                  std::move(read),
                  Declare<&IOPCSyncIO::Write>("Write", count, serverHandles,
                                              InArray<Kind::Variant>("pItemValues", 0), errors),
              },
              &MakeProxy<SyncIOProxy>});
    using Browse = IOPCBrowseServerAddressSpace;
    // BrowseOPCItemIDs and BrowseAccessPaths take no riid, so OutItfOf fixes their enumerators as
    // IEnumString.
    Register(
        {IID_IOPCBrowseServerAddressSpace,
         "IOPCBrowseServerAddressSpace",
         {
             Declare<&Browse::QueryOrganization>("QueryOrganization",
                                                 Out<Kind::Enum16>("pNameSpaceType")),
             Declare<&Browse::ChangeBrowsePosition>("ChangeBrowsePosition",
                                                    In<Kind::Enum16>("dwBrowseDirection"),
                                                    In<Kind::WString>("szString")),
             Declare<&Browse::BrowseOPCItemIDs>(
                 "BrowseOPCItemIDs", In<Kind::Enum16>("dwBrowseFilterType"),
                 In<Kind::WString>("szFilterCriteria"), In<Kind::Int16>("vtDataTypeFilter"),
                 In<Kind::Int32>("dwAccessRightsFilter"),
                 OutItfOf("ppIEnumString", IID_IEnumString)),
             Declare<&Browse::GetItemID>("GetItemID", In<Kind::WString>("szItemDataID"),
                                         text("szItemID")),
             Declare<&Browse::BrowseAccessPaths>("BrowseAccessPaths", In<Kind::WString>("szItemID"),
                                                 OutItfOf("ppIEnumString", IID_IEnumString)),
         },
         &MakeProxy<BrowseProxy>});
    // IOPCShutdown's proxy lets a server in another process reach the client's sink.
    Register({IID_IOPCShutdown,
              "IOPCShutdown",
              {Declare<&IOPCShutdown::ShutdownRequest>("ShutdownRequest",
                                                       In<Kind::WString>("szReason"))},
              &MakeProxy<ShutdownProxy>});
    // The two list tables differ only in GetClassDetails' out texts; the rest comes from
    // ServerListMethods.
    Register(
        {IID_IOPCServerList, "IOPCServerList",
         ServerListMethods<IOPCServerList>(Declare<&IOPCServerList::GetClassDetails>(
             "GetClassDetails", In<Kind::Guid>("clsid"), text("ppszProgID"), text("ppszUserType"))),
         &MakeProxy<ServerListProxy>});
    Register({IID_IOPCServerList2, "IOPCServerList2",
              ServerListMethods<IOPCServerList2>(Declare<&IOPCServerList2::GetClassDetails>(
                  "GetClassDetails", In<Kind::Guid>("clsid"), text("ppszProgID"),
                  text("ppszUserType"), text("ppszVerIndProgID"))),
              &MakeProxy<ServerList2Proxy>});
}

}  // namespace

// call_once registers every table exactly once, even under repeated or concurrent calls, with the
// data callback's table last. If the callable throws, the flag stays unset and a later call tries
// again.
void RegisterOpcMarshalling() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterAll();
        RegisterDataCallbackMarshalling();
    });
}

}  // namespace korva::opc
