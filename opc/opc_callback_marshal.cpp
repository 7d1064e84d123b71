// IOPCDataCallback's table: the server's calls into the client's sink.
#include "opc/detail/opc_record_print.h"
#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/dcom/interface_marshal.h"

namespace korva::opc {
namespace {

using dcom::Dir;
using dcom::Invoke;
using dcom::Kind;
using dcom::Layout;
using dcom::ParamShape;

const dcom::ValueCodec kFiletime{sizeof(FILETIME),
                                 4,
                                 [](rpc::NdrWriter& w, const void* v) {
                                     const auto* t = static_cast<const FILETIME*>(v);
                                     w.U32(t->dwLowDateTime);
                                     w.U32(t->dwHighDateTime);
                                 },
                                 [](rpc::NdrReader& r, void* v) {
                                     auto* t = static_cast<FILETIME*>(v);
                                     t->dwLowDateTime = r.U32();
                                     t->dwHighDateTime = r.U32();
                                     return r.Ok();
                                 },
                                 nullptr,
                                 8,
                                 &detail::PrintFiletime};

ParamShape In(const char* name, Kind kind = Kind::Int32) {
    return {.dir = Dir::In, .kind = kind, .name = name};
}
// [in, size_is(dwCount)] T*: the count is parameter `count`.
ParamShape Items(const char* name, int count, Kind kind = Kind::Int32,
                 const dcom::ValueCodec* codec = nullptr) {
    return {.dir = Dir::In,
            .kind = kind,
            .layout = Layout::Array,
            .sizeParam = count,
            .codec = codec,
            .name = name};
}

class DataCallbackProxy : public dcom::InterfaceProxy<IOPCDataCallback> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                         DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                         FILETIME* timestamps, HRESULT* errors) override {
        return Call(0, transactionId, group, quality, error, count, items, values, qualities,
                    timestamps, errors);
    }
    HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                           DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                           FILETIME* timestamps, HRESULT* errors) override {
        return Call(1, transactionId, group, quality, error, count, items, values, qualities,
                    timestamps, errors);
    }
    HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE group, HRESULT error, DWORD count,
                            OPCHANDLE* items, HRESULT* errors) override {
        return Call(2, transactionId, group, error, count, items, errors);
    }
    HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE group) override {
        return Call(3, transactionId, group);
    }
};

// OnDataChange and OnReadComplete carry the same parameters.
std::vector<ParamShape> Changes() {
    return {In("dwTransid"),
            In("hGroup"),
            In("hrMasterquality"),
            In("hrMastererror"),
            In("dwCount"),
            Items("phClientItems", 4),
            Items("pvValues", 4, Kind::Variant),
            Items("pwQualities", 4, Kind::Int16),
            Items("pftTimeStamps", 4, Kind::Custom, &kFiletime),
            Items("pErrors", 4)};
}

}  // namespace

void RegisterDataCallbackMarshalling() {
    dcom::RegisterInterface(
        {IID_IOPCDataCallback,
         "IOPCDataCallback",
         {
             {"OnDataChange", Changes(), &Invoke<&IOPCDataCallback::OnDataChange>},
             {"OnReadComplete", Changes(), &Invoke<&IOPCDataCallback::OnReadComplete>},
             {"OnWriteComplete",
              {In("dwTransid"), In("hGroup"), In("hrMastererr"), In("dwCount"),
               Items("pClienthandles", 3), Items("pErrors", 3)},
              &Invoke<&IOPCDataCallback::OnWriteComplete>},
             {"OnCancelComplete",
              {In("dwTransid"), In("hGroup")},
              &Invoke<&IOPCDataCallback::OnCancelComplete>},
         },
         &dcom::MakeProxy<DataCallbackProxy>});
}

}  // namespace korva::opc
