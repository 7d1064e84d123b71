/*
 * Reads and writes the NDR conformant arrays that IRemUnknown calls carry: GUID arrays for
 * RemQueryInterface and interface-reference arrays (an IPID plus public and private counts) for
 * RemAddRef and RemRelease. Each reader checks the array's conformance against the count sent
 * before it and fails the reader on a mismatch, so a caller checks r.Ok() afterwards.
 */
#include "platform/dcom/detail/remote_calls.h"

namespace korva::dcom::detail {

using rpc::NdrReader;
using rpc::NdrWriter;

void ReadGuidArray(NdrReader& r, uint16_t count, std::vector<GUID>* out) {
    // The argument is each element's wire size: 16 octets per GUID here, and 24 per reference
    // below (an IPID and two U32 counts).
    const uint32_t max = r.Conformance(16);
    if (r.Ok() && max != count)
        r.Fail();
    // The loop stops at the first failed read, so on a malformed stub `out` holds only the
    // elements read before it; `out` is appended to, never cleared.
    for (uint32_t i = 0; i < max && r.Ok(); ++i)
        out->push_back(r.Guid());
}

void WriteGuidArray(NdrWriter& w, const std::vector<GUID>& guids) {
    w.Conformance(static_cast<uint32_t>(guids.size()));
    for (const GUID& g : guids)
        w.Guid(g);
}

void ReadInterfaceRefs(NdrReader& r, uint16_t count, std::vector<RemInterfaceRef>* out) {
    const uint32_t max = r.Conformance(24);
    if (r.Ok() && max != count)
        r.Fail();
    for (uint32_t i = 0; i < max && r.Ok(); ++i) {
        RemInterfaceRef ref;
        ref.ipid = r.Guid();
        ref.publicRefs = r.U32();
        ref.privateRefs = r.U32();
        out->push_back(ref);
    }
}

void WriteInterfaceRefs(NdrWriter& w, const std::vector<RemInterfaceRef>& refs) {
    w.Conformance(static_cast<uint32_t>(refs.size()));
    for (const RemInterfaceRef& ref : refs) {
        w.Guid(ref.ipid);
        w.U32(ref.publicRefs);
        w.U32(ref.privateRefs);
    }
}

}  // namespace korva::dcom::detail
