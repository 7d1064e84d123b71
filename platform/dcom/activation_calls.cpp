// The stubs of the activation service's three calls, both directions.
#include "platform/dcom/activation.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

constexpr size_t kMaxProtseqs = 0x8000;

// A unique top-level pointer to the OBJREF: an empty span goes out as a null pointer, so callers
// pass no octets to send nothing.
void WriteInterfaceParameter(NdrWriter& w, std::span<const uint8_t> objref) {
    w.TopLevelUnique(!objref.empty(), [&](NdrWriter& p) { WriteInterfacePointer(p, objref); });
}

}  // namespace

// ORPCTHIS, then an outer-unknown slot for RemoteCreateInstance only, then the properties; a
// RemoteGetClassObject stub is one pointer shorter, so encoder and decoder must be given the same
// opnum.
std::vector<uint8_t> EncodeScmActivatorRequest(uint16_t opnum, const OrpcThis& orpcThis,
                                               std::span<const uint8_t> propertiesIn) {
    NdrWriter w;
    WriteOrpcThis(w, orpcThis);
    if (opnum == kOpRemoteCreateInstance)
        w.TopLevelUnique(false, nullptr);  // pUnkOuter
    WriteInterfaceParameter(w, propertiesIn);
    return w.Take();
}

bool DecodeScmActivatorRequest(uint16_t opnum, std::span<const uint8_t> stub, bool littleEndian,
                               OrpcThis* orpcThis, std::vector<uint8_t>* propertiesIn) {
    NdrReader r(stub, littleEndian);
    if (!ReadOrpcThis(r, orpcThis))
        return false;
    if (opnum == kOpRemoteCreateInstance) {
        // Read only to move past it; its octets are dropped when the block ends.
        std::vector<uint8_t> outer;
        r.TopLevelUnique([&](NdrReader& p) { ReadInterfacePointer(p, &outer); });
    }
    const bool present =
        r.TopLevelUnique([&](NdrReader& p) { ReadInterfacePointer(p, propertiesIn); });
    // Octets after the parameters are tolerated: some clients send a few. An OBJREF of no
    // octets holds no properties: it is refused as a null one, which is how the writer sends
    // nothing.
    return r.Ok() && present && !propertiesIn->empty();
}

// The properties pointer precedes the HRESULT; after a failure callers pass an empty span, which
// goes out as a null pointer.
std::vector<uint8_t> EncodeScmActivatorResponse(const OrpcThat& orpcThat,
                                                std::span<const uint8_t> propertiesOut,
                                                HRESULT result) {
    NdrWriter w;
    WriteOrpcThat(w, orpcThat);
    WriteInterfaceParameter(w, propertiesOut);
    w.I32(result);
    return w.Take();
}

bool DecodeScmActivatorResponse(std::span<const uint8_t> stub, bool littleEndian,
                                OrpcThat* orpcThat, std::vector<uint8_t>* propertiesOut,
                                HRESULT* result) {
    NdrReader r(stub, littleEndian);
    if (!ReadOrpcThat(r, orpcThat))
        return false;
    // Cleared first, so a null pointer leaves it empty rather than holding the caller's earlier
    // octets.
    propertiesOut->clear();
    const bool present =
        r.TopLevelUnique([&](NdrReader& p) { ReadInterfacePointer(p, propertiesOut); });
    *result = r.I32();
    if (!r.Ok())
        return false;
    // A success carries the answer's properties (an OBJREF of no octets carries none).
    return (present && !propertiesOut->empty()) || FAILED(*result);
}

// The IIDs go as a unique pointer to a conformant array whose length is also sent before it as a
// plain count; the protocol sequences go as a 16-bit count and then an inline conformant array.
std::vector<uint8_t> EncodeRemoteActivationRequest(const OrpcThis& orpcThis,
                                                   const ActivationRequest& request,
                                                   uint32_t mode) {
    NdrWriter w;
    WriteOrpcThis(w, orpcThis);
    w.Guid(request.clsid);
    w.TopLevelUnique(request.objectName.has_value(),
                     [&](NdrWriter& p) { p.WideString(*request.objectName); });
    // Always null: no storage is ever sent.
    w.TopLevelUnique(false, nullptr);  // pObjectStorage
    w.U32(request.clientImpLevel);
    w.U32(mode);
    const auto count = static_cast<uint32_t>(request.iids.size());
    w.U32(count);
    w.TopLevelUnique(true, [&](NdrWriter& p) {
        p.Conformance(count);
        for (const IID& iid : request.iids)
            p.Guid(iid);
    });
    w.U16(static_cast<uint16_t>(request.protseqs.size()));
    w.Conformance(static_cast<uint32_t>(request.protseqs.size()));
    for (uint16_t protseq : request.protseqs)
        w.U16(protseq);
    return w.Take();
}

bool DecodeRemoteActivationRequest(std::span<const uint8_t> stub, bool littleEndian,
                                   OrpcThis* orpcThis, ActivationRequest* request, uint32_t* mode) {
    NdrReader r(stub, littleEndian);
    if (!ReadOrpcThis(r, orpcThis))
        return false;
    // Everything is read into a local and moved out only on success, so on false *request is
    // untouched, though *orpcThis and *mode may already be written.
    ActivationRequest read;
    // This call carries no separate client version, so the one in ORPCTHIS is used.
    read.clientVersion = orpcThis->version;
    read.defaultAuthnLevel = 0;  // not told in this call
    read.clsid = r.Guid();
    std::u16string name;
    if (r.TopLevelUnique([&](NdrReader& p) { p.WideString(&name); }))
        read.objectName = name;
    std::vector<uint8_t> storage;
    // Read only to move past it; the storage's octets are discarded.
    r.TopLevelUnique([&](NdrReader& p) { ReadInterfacePointer(p, &storage); });
    read.clientImpLevel = r.U32();
    *mode = r.U32();
    const uint32_t count = r.U32();
    // A zero or over-limit count fails the reader before the array is read, so at most
    // kMaxActivationInterfaces GUIDs are ever pushed.
    if (r.Ok() && (count == 0 || count > kMaxActivationInterfaces))
        r.Fail();
    const bool haveIids = r.TopLevelUnique([&](NdrReader& p) {
        // The array's conformance must repeat the count sent before it; a mismatch fails the
        // reader instead of trusting either value.
        if (p.Conformance(16) != count)
            p.Fail();
        for (uint32_t i = 0; i < count && p.Ok(); ++i)
            read.iids.push_back(p.Guid());
    });
    const uint16_t protseqs = r.U16();
    // The inline array's conformance must repeat the 16-bit count, and counts above kMaxProtseqs
    // are refused before any element is read.
    if (r.Conformance(2) != protseqs || protseqs > kMaxProtseqs)
        r.Fail();
    // Drops the default kTowerTcp so that only the sequences the peer sent are kept.
    read.protseqs.clear();
    for (uint16_t i = 0; i < protseqs && r.Ok(); ++i)
        read.protseqs.push_back(r.U16());
    // A null IID pointer is refused, and the size check catches an array whose reading stopped
    // early.
    if (!r.Ok() || !haveIids || read.iids.size() != count)
        return false;
    *request = std::move(read);
    return true;
}

std::vector<uint8_t> EncodeRemoteActivationResponse(const OrpcThat& orpcThat,
                                                    const ActivationReply& reply, HRESULT result,
                                                    uint32_t status) {
    const bool ok = SUCCEEDED(result);
    NdrWriter w;
    WriteOrpcThat(w, orpcThat);
    // On failure the oxid is 0, the bindings pointer is null and the IRemUnknown IPID is
    // GUID_NULL, while the hint and the server version are still sent as given.
    w.U64(ok ? reply.oxid : 0);
    w.TopLevelUnique(ok, [&](NdrWriter& p) { WriteDualStringArray(p, reply.oxidBindings); });
    w.Guid(ok ? reply.remUnknown : GUID_NULL);
    w.U32(reply.authnHint);
    w.U16(reply.serverVersion.major);
    w.U16(reply.serverVersion.minor);
    w.I32(result);
    const auto count = static_cast<uint32_t>(reply.interfaces.size());
    w.Construct([&](NdrWriter& c) {
        c.Conformance(count);
        for (const InterfaceResult& i : reply.interfaces) {
            // Example: three interfaces asked for and the activation failed with E_ACCESSDENIED
            // gives three null pointers here, then three results that are all E_ACCESSDENIED.
            c.UniquePointer(ok && !i.objref.empty(),
                            [&](NdrWriter& p) { WriteInterfacePointer(p, i.objref); });
        }
    });
    // A failed activation failed for every interface: a client that reads only the interfaces'
    // results must not take a null pointer for an object it got.
    w.Conformance(count);
    for (const InterfaceResult& i : reply.interfaces)
        w.I32(ok ? i.result : result);
    w.U32(status);
    return w.Take();
}

bool DecodeRemoteActivationResponse(std::span<const uint8_t> stub, bool littleEndian,
                                    size_t interfaceCount, OrpcThat* orpcThat,
                                    ActivationReply* reply, HRESULT* result, uint32_t* status) {
    NdrReader r(stub, littleEndian);
    if (!ReadOrpcThat(r, orpcThat))
        return false;
    ActivationReply read;
    read.oxid = r.U64();
    const bool haveBindings =
        r.TopLevelUnique([&](NdrReader& p) { ReadDualStringArray(p, &read.oxidBindings); });
    read.remUnknown = r.Guid();
    read.authnHint = r.U32();
    read.serverVersion.major = r.U16();
    read.serverVersion.minor = r.U16();
    *result = r.I32();
    // Sized from the caller's count only when the fixed fields were read, so a truncated stub
    // allocates nothing.
    read.interfaces.resize(r.Ok() ? interfaceCount : 0);
    std::vector<bool> present;
    r.Construct([&](NdrReader& c) {
        // The peer's conformance must equal the number of interfaces the caller asked for.
        if (c.Conformance(4) != interfaceCount)
            c.Fail();
        for (size_t i = 0; i < interfaceCount && c.Ok(); ++i) {
            // Records, slot by slot, whether the peer sent a pointer, for the success check below.
            present.push_back(c.UniquePointer(
                [&, i](NdrReader& p) { ReadInterfacePointer(p, &read.interfaces[i].objref); }));
        }
    });
    if (r.Conformance(4) != interfaceCount)
        r.Fail();
    for (size_t i = 0; i < interfaceCount && r.Ok(); ++i)
        read.interfaces[i].result = r.I32();
    *status = r.U32();
    // A shorter present list means the pointer array's reading stopped before the last interface.
    if (!r.Ok() || present.size() != interfaceCount)
        return false;
    // On success the bindings are required, and each pointer must be present exactly when its own
    // result succeeded; for example, an overall S_OK with E_NOINTERFACE for an interface whose
    // pointer is non-null is refused. After a failure none of this is checked.
    if (SUCCEEDED(*result)) {
        if (!haveBindings)
            return false;
        for (size_t i = 0; i < interfaceCount; ++i) {
            if (present[i] != SUCCEEDED(read.interfaces[i].result))
                return false;
        }
    }
    *reply = std::move(read);
    return true;
}

}  // namespace korva::dcom
