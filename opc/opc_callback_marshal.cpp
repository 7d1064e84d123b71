// IOPCDataCallback's table: the server's calls into the client's sink.
#include "opc/detail/opc_record_print.h"
#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/dcom/interface_marshal.h"

namespace korva::opc {
namespace {

using dcom::Kind;

// FILETIME travels as its low then high 32-bit half, 8 bytes at 4-byte alignment. It owns no
// memory, so the slot that the records in opc_marshal.cpp fill with a freeing function is nullptr
// here.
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
                                     // Success is the reader's state after both reads, so one
                                     // check covers both halves.
                                     return r.Ok();
                                 },
                                 nullptr,
                                 8,
                                 &detail::PrintFiletime};

// Every scalar parameter of the callback (transaction id, group handle, master HRESULTs and count)
// travels as a 32-bit value.
auto In(const char* name) {
    return dcom::In<Kind::Int32>(name);
}
// [in, size_is(dwCount)] T*: the count is parameter `count`.
template <Kind K = Kind::Int32>
auto Items(const char* name, int count, const dcom::ValueCodec* codec = nullptr) {
    // Elements default to 32 bits. `codec` is passed only for Kind::Custom elements, here the time
    // stamps.
    return dcom::InArray<K>(name, count, codec);
}

class DataCallbackProxy : public dcom::InterfaceProxy<IOPCDataCallback> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                         DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                         FILETIME* timestamps, HRESULT* errors) override {
        return Call<&IOPCDataCallback::OnDataChange>(transactionId, group, quality, error, count,
                                                     items, values, qualities, timestamps, errors);
    }
    HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                           DWORD count, OPCHANDLE* items, VARIANT* values, WORD* qualities,
                           FILETIME* timestamps, HRESULT* errors) override {
        return Call<&IOPCDataCallback::OnReadComplete>(transactionId, group, quality, error, count,
                                                       items, values, qualities, timestamps,
                                                       errors);
    }
    HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE group, HRESULT error, DWORD count,
                            OPCHANDLE* items, HRESULT* errors) override {
        return Call<&IOPCDataCallback::OnWriteComplete>(transactionId, group, error, count, items,
                                                        errors);
    }
    HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE group) override {
        return Call<&IOPCDataCallback::OnCancelComplete>(transactionId, group);
    }
};

// OnDataChange and OnReadComplete carry the same parameters.
template <auto Method>
dcom::MethodShape Changes(const char* name) {
    // The count index 4 names dwCount, the fifth parameter (dwTransid 0, hGroup 1, the two master
    // values 2 and 3). The qualities travel as 16-bit values and the time stamps through
    // kFiletime.
    return dcom::Declare<Method>(
        name, In("dwTransid"), In("hGroup"), In("hrMasterquality"), In("hrMastererror"),
        In("dwCount"), Items("phClientItems", 4), Items<Kind::Variant>("pvValues", 4),
        Items<Kind::Int16>("pwQualities", 4), Items<Kind::Custom>("pftTimeStamps", 4, &kFiletime),
        Items("pErrors", 4));
}

}  // namespace

void RegisterDataCallbackMarshalling() {
    using Callback = IOPCDataCallback;
    // OnWriteComplete's arrays take their count from index 3, because it has one master value
    // fewer than the change calls. OnCancelComplete carries no arrays. The methods are listed in
    // the interface's declaration order.
    dcom::RegisterInterface(
        {IID_IOPCDataCallback,
         "IOPCDataCallback",
         {
             Changes<&Callback::OnDataChange>("OnDataChange"),
             Changes<&Callback::OnReadComplete>("OnReadComplete"),
             dcom::Declare<&Callback::OnWriteComplete>(
                 "OnWriteComplete", In("dwTransid"), In("hGroup"), In("hrMastererr"), In("dwCount"),
                 Items("pClienthandles", 3), Items("pErrors", 3)),
             dcom::Declare<&Callback::OnCancelComplete>("OnCancelComplete", In("dwTransid"),
                                                        In("hGroup")),
         },
         &dcom::MakeProxy<DataCallbackProxy>});
}

}  // namespace korva::opc
