// STDOBJREF, the standard OBJREF and the MInterfacePointer that carries it.
#include "platform/dcom/dcom_types.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

// Aligns to 8 first so that the two 64-bit identifiers, which follow two 32-bit fields, land on
// their natural boundary. ReadStdObjRef must read the same fields in the same order.
void WriteStdObjRef(NdrWriter& w, const StdObjRef& value) {
    w.Align(8);
    w.U32(value.flags);
    w.U32(value.publicRefs);
    w.U64(value.oxid);
    w.U64(value.oid);
    w.Guid(value.ipid);
}

// Fills a local copy and assigns `*value` only when the reader is still sound, so a short or
// failed read leaves the caller's structure untouched.
bool ReadStdObjRef(NdrReader& r, StdObjRef* value) {
    StdObjRef read;
    r.Align(8);
    read.flags = r.U32();
    read.publicRefs = r.U32();
    read.oxid = r.U64();
    read.oid = r.U64();
    read.ipid = r.Guid();
    if (!r.Ok())
        return false;
    *value = read;
    return true;
}

// A null IID is refused before anything is written, so `*out` changes only on S_OK. A resolver
// address the packet writer rejects also gives E_INVALIDARG.
HRESULT EncodeObjRef(const ObjRef& value, std::vector<uint8_t>* out) {
    if (value.iid == GUID_NULL)
        return E_INVALIDARG;
    // The OBJREF is octets of its own, little-endian, every field on its natural boundary from
    // the OBJREF's start: the NDR writer lays it out exactly so.
    NdrWriter w;
    w.U32(kObjRefSignature);
    w.U32(OBJREF_STANDARD);
    w.Guid(value.iid);
    WriteStdObjRef(w, value.std);
    if (!WriteDualStringArrayPacket(w, value.resolverAddress))
        return E_INVALIDARG;
    *out = w.Take();
    return S_OK;
}

// The checks run in this order. A truncated header, a wrong signature or a null IID gives
// RPC_E_INVALID_OBJREF. Handler, custom and extended OBJREFs give CO_E_NOT_SUPPORTED. Any other
// flag value is invalid. `*value` is assigned only after the standard part and the resolver
// address have both been read.
HRESULT DecodeObjRef(std::span<const uint8_t> octets, ObjRef* value) {
    NdrReader r(octets);
    const uint32_t signature = r.U32();
    const uint32_t flags = r.U32();
    ObjRef read;
    read.iid = r.Guid();
    if (!r.Ok() || signature != kObjRefSignature || read.iid == GUID_NULL)
        return RPC_E_INVALID_OBJREF;
    if (flags == OBJREF_HANDLER || flags == OBJREF_CUSTOM || flags == OBJREF_EXTENDED)
        return CO_E_NOT_SUPPORTED;
    if (flags != OBJREF_STANDARD)
        return RPC_E_INVALID_OBJREF;
    if (!ReadStdObjRef(r, &read.std) || !ReadDualStringArrayPacket(r, &read.resolverAddress))
        return RPC_E_INVALID_OBJREF;
    *value = std::move(read);
    return S_OK;
}

void WriteInterfacePointer(NdrWriter& w, std::span<const uint8_t> objref) {
    const auto size = static_cast<uint32_t>(objref.size());
    w.Conformance(size);
    w.U32(size);
    w.Bytes(objref);
}

// The conformance and the byte count must agree. On a mismatch the reader is failed, so the
// function returns false and `*objref` keeps its old contents.
bool ReadInterfacePointer(NdrReader& r, std::vector<uint8_t>* objref) {
    const uint32_t conformance = r.Conformance(1);
    const uint32_t size = r.U32();
    if (r.Ok() && size != conformance)
        r.Fail();
    const std::span<const uint8_t> data = r.Bytes(size);
    if (!r.Ok())
        return false;
    objref->assign(data.begin(), data.end());
    return true;
}

}  // namespace korva::dcom
