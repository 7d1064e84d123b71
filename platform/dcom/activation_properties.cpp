// The activation properties blob inside its custom OBJREF: a header naming each property by
// CLSID and size, then the properties, each a type-serialized NDR structure.
#include <array>
#include <map>

#include "platform/dcom/activation.h"
#include "platform/dcom/detail/type_serialization.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

constexpr uint32_t kMinProperties = 1;
constexpr uint32_t kMaxProperties = 10;
// EncodeActivationPropertiesIn rejects a request with more protocol sequences than this.
// ScmRequestInfo writes their count as a U16, and 0x8000 fits in 16 bits, so the cast there cannot
// truncate.
constexpr size_t kMaxProtseqs = 0x8000;
constexpr uint32_t kDestContextRemote = 2;  // MSHCTX_DIFFERENTMACHINE
// Written as the first field of the special properties. ReadSpecialProperties skips it.
constexpr uint32_t kSessionAny = 0xFFFFFFFF;

using Property = std::pair<GUID, std::vector<uint8_t>>;

// ---- the custom OBJREF and the blob around the properties --------------------------------------

std::vector<uint8_t> SerializeHeader(const std::vector<Property>& properties, uint32_t headerSize,
                                     uint32_t totalSize) {
    // The header fields in order are the total size, the header size, a zero, the destination
    // context, the property count and a null GUID. Then come a pointer to the CLSID array, a
    // pointer to the size array and a null third pointer. Both arrays carry the count as their
    // conformance and list the properties in the same order. WrapProperties lays out the bodies in
    // that order too.
    return detail::Serialize([&](NdrWriter& w) {
        const auto count = static_cast<uint32_t>(properties.size());
        w.U32(totalSize);
        w.U32(headerSize);
        w.U32(0);
        w.U32(kDestContextRemote);
        w.U32(count);
        w.Guid(GUID_NULL);
        // count is captured by value because the pointee body may run after this enclosing body
        // has returned.
        w.UniquePointer(true, [&, count](NdrWriter& p) {
            p.Conformance(count);
            for (const Property& property : properties)
                p.Guid(property.first);
        });
        w.UniquePointer(true, [&, count](NdrWriter& p) {
            p.Conformance(count);
            for (const Property& property : properties)
                p.U32(static_cast<uint32_t>(property.second.size()));
        });
        // UnwrapProperties accepts this third pointer either null or holding one U32 that it
        // drops.
        w.UniquePointer(false, nullptr);
    });
}

std::vector<uint8_t> WrapProperties(const GUID& iid, const GUID& clsid,
                                    const std::vector<Property>& properties) {
    // Sum of the body sizes. It is the part of totalSize that follows the header.
    uint32_t propertiesSize = 0;
    for (const Property& property : properties)
        propertiesSize += static_cast<uint32_t>(property.second.size());
    // The header holds its own size and the total: its length does not depend on their values,
    // so it is written once to measure and once for good.
    const auto headerSize = static_cast<uint32_t>(SerializeHeader(properties, 0, 0).size());
    // For example, a 100-byte header with bodies of 50 and 60 bytes gives a totalSize of 210.
    // Offsets count from the start of the header, which is also where UnwrapProperties takes its
    // blob.
    const uint32_t totalSize = headerSize + propertiesSize;
    const std::vector<uint8_t> header = SerializeHeader(properties, headerSize, totalSize);

    NdrWriter w;
    w.U32(kObjRefSignature);
    w.U32(OBJREF_CUSTOM);
    w.Guid(iid);
    w.Guid(clsid);
    w.U32(0);              // cbExtension
    w.U32(totalSize + 8);  // free for the marshaler's use: the object data's size, as peers do
    w.U32(totalSize);      // dwSize
    w.U32(0);              // dwReserved
    // The bodies follow the header back to back, in header order. A reader finds body i by adding
    // the sizes before it to headerSize.
    w.Bytes(header);
    for (const Property& property : properties)
        w.Bytes(property.second);
    return w.Take();
}

// Opens the custom OBJREF and answers its properties by CLSID (the first of each kind counts).
bool UnwrapProperties(std::span<const uint8_t> objref, const GUID& iid, const GUID& clsid,
                      std::map<GUID, std::span<const uint8_t>>* properties) {
    // The leading fields are read first, and Ok is checked once after them. A short buffer fails
    // there, not partway through.
    NdrReader r(objref);
    const uint32_t signature = r.U32();
    const uint32_t flags = r.U32();
    const GUID readIid = r.Guid();
    const GUID readClsid = r.Guid();
    r.U32();  // cbExtension
    r.U32();  // reserved
    const uint32_t dwSize = r.U32();
    r.U32();  // dwReserved
    if (!r.Ok() || signature != kObjRefSignature || flags != OBJREF_CUSTOM || readIid != iid ||
        readClsid != clsid)
        return false;
    // The blob is everything after dwReserved. Bytes past dwSize are allowed, but no property may
    // reach into them.
    const std::span<const uint8_t> blob = objref.subspan(r.Position());
    if (dwSize > blob.size())
        return false;

    std::span<const uint8_t> body;
    bool little = true;
    // The header is an envelope of its own. OpenSerialized yields its body and the byte order to
    // read it in.
    if (!detail::OpenSerialized(blob, &body, &little))
        return false;
    NdrReader h(body, little);
    uint32_t headerSize = 0;
    uint32_t count = 0;
    std::vector<GUID> ids;
    std::vector<uint32_t> sizes;
    // The pointee bodies run only after this body returns. So ids and sizes are still empty here,
    // and their lengths are checked after Construct.
    h.Construct([&](NdrReader& c) {
        c.U32();  // totalSize: dwSize and the sizes below say the same
        headerSize = c.U32();
        c.U32();
        c.U32();  // destCtx
        count = c.U32();
        // The range is checked only if the reads so far succeeded, so count is not judged when it
        // is a failed read.
        if (c.Ok() && (count < kMinProperties || count > kMaxProperties))
            c.Fail();
        c.Guid();
        // The return value tells only whether the pointer was non-null. The array itself fills
        // later.
        const bool haveIds = c.UniquePointer([&](NdrReader& p) {
            if (p.Conformance(16) != count)
                p.Fail();
            for (uint32_t i = 0; i < count && p.Ok(); ++i)
                ids.push_back(p.Guid());
        });
        const bool haveSizes = c.UniquePointer([&](NdrReader& p) {
            // The size array must declare the same count as the header field. Otherwise sizes[i]
            // below could be indexed past its end.
            if (p.Conformance(4) != count)
                p.Fail();
            for (uint32_t i = 0; i < count && p.Ok(); ++i)
                sizes.push_back(p.U32());
        });
        c.UniquePointer([](NdrReader& p) { p.U32(); });
        // Both arrays are required. A null CLSID or size pointer makes the whole header malformed.
        if (c.Ok() && (!haveIds || !haveSizes))
            c.Fail();
    });
    // Checked here because the deferred pointees can stop early on a failed read, leaving fewer
    // entries than count.
    if (!h.Ok() || ids.size() != count || sizes.size() != count)
        return false;

    // headerSize must leave room inside dwSize, so offset starts no later than dwSize. The loop's
    // subtraction relies on this.
    if (headerSize < 16 || headerSize > dwSize)
        return false;
    size_t offset = headerSize;
    for (uint32_t i = 0; i < count; ++i) {
        // offset stays at or below dwSize, so dwSize - offset never wraps. With dwSize 210,
        // headerSize 100 and sizes 50 and 60, the bodies are [100,150) and [150,210). A third size
        // of 1 would fail.
        if (sizes[i] > dwSize - offset)
            return false;
        // try_emplace keeps the first body when a CLSID repeats. Later duplicates are still
        // bounds-checked but otherwise ignored.
        properties->try_emplace(ids[i], blob.subspan(offset, sizes[i]));
        offset += sizes[i];
    }
    return true;
}

// Reads one property with `read`; false when the property is malformed.
bool ReadProperty(std::span<const uint8_t> octets, const NdrReader::Part& read) {
    // Each property body is its own serialized envelope with its own byte order. A body need not
    // match the header's order.
    std::span<const uint8_t> body;
    bool little = true;
    if (!detail::OpenSerialized(octets, &body, &little))
        return false;
    NdrReader r(body, little);
    // read's failures and any overrun surface only through r.Ok() after Construct.
    r.Construct(read);
    return r.Ok();
}

// ---- the request's properties ------------------------------------------------------------------

std::vector<uint8_t> SpecialProperties(const ActivationRequest& request) {
    // Only the authentication level and class context come from the request. ReadSpecialProperties
    // reads the authentication level back from the fifth U32 and skips the rest it reads.
    return detail::Serialize([&](NdrWriter& w) {
        w.U32(kSessionAny);
        w.U32(0);  // fRemoteThisSessionId: no particular session
        w.U32(0);  // fClientImpersonating
        w.U32(0);  // fPartitionIDPresent
        w.U32(request.defaultAuthnLevel);
        w.Guid(GUID_NULL);
        w.U32(0);  // dwPRTFlags
        w.U32(request.classContext);
        w.U32(0);  // dwFlags
        w.U32(0);  // Reserved1
        w.U64(0);  // Reserved2
        // Five trailing zero words. The reader stops before them at dwFlags.
        for (int i = 0; i < 5; ++i)
            w.U32(0);
    });
}

// thisSize only changes a value, not the length. So EncodeActivationPropertiesIn can serialize
// once with 0 to learn it.
std::vector<uint8_t> InstantiationInfo(const ActivationRequest& request, uint32_t thisSize) {
    return detail::Serialize([&](NdrWriter& w) {
        w.Guid(request.clsid);
        w.U32(request.classContext);
        w.U32(request.activationFlags);
        w.U32(0);  // fIsSurrogate
        // The IID count is written twice, as a field and as the array's conformance.
        // ReadInstantiationInfo requires both to agree and to lie in 1..kMaxActivationInterfaces.
        w.U32(static_cast<uint32_t>(request.iids.size()));
        w.U32(0);  // instFlag
        w.UniquePointer(true, [&](NdrWriter& p) {
            p.Conformance(static_cast<uint32_t>(request.iids.size()));
            for (const IID& iid : request.iids)
                p.Guid(iid);
        });
        w.U32(thisSize);
        w.U16(request.clientVersion.major);
        w.U16(request.clientVersion.minor);
    });
}

// An empty client context: a custom OBJREF of the context marshaler with no properties. Windows
// services want to see one.
std::vector<uint8_t> EmptyClientContext() {
    constexpr GUID kContextMarshaler = MakeGuid("0000033B-0000-0000-C000-000000000046");
    constexpr GUID kIContext = MakeGuid("000001C0-0000-0000-C000-000000000046");
    // The context body. It is written raw, without a serialization envelope, unlike the
    // properties.
    NdrWriter context;
    context.U16(1);  // MajorVersion
    context.U16(1);  // MinVersion
    context.Guid(GUID_NULL);
    context.U32(2);  // CTXMSHLFLAGS_BYVAL
    context.U32(0);  // Reserved
    context.U32(0);  // dwNumExtents
    context.U32(0);  // cbExtents
    context.U32(0);  // MshlFlags
    context.U32(0);  // Count
    context.U32(1);  // Frozen

    // Same leading fields as WrapProperties up to the size word. The context bytes then follow
    // directly, with no dwSize or dwReserved.
    NdrWriter w;
    w.U32(kObjRefSignature);
    w.U32(OBJREF_CUSTOM);
    w.Guid(kIContext);
    w.Guid(kContextMarshaler);
    w.U32(0);
    // The context's byte length plus 8, the same convention as WrapProperties uses for its size
    // word.
    w.U32(static_cast<uint32_t>(context.Size()) + 8);
    w.Bytes(context.Data());
    return w.Take();
}

// Two interface pointers. The first carries the empty client context and the second is null.
// ReadActivationContextInfo reads both through ReadInterfacePointer when present.
std::vector<uint8_t> ActivationContextInfo() {
    const std::vector<uint8_t> context = EmptyClientContext();
    return detail::Serialize([&](NdrWriter& w) {
        w.U32(0);  // clientOK
        w.U32(0);  // bReserved1
        w.U32(0);
        w.U32(0);
        w.UniquePointer(true, [&](NdrWriter& p) { WriteInterfacePointer(p, context); });
        w.UniquePointer(false, nullptr);
    });
}

// A null machine name and three zero words. ReadLocationInfo accepts the name when present, as a
// wide string.
std::vector<uint8_t> LocationInfo() {
    return detail::Serialize([](NdrWriter& w) {
        w.UniquePointer(false, nullptr);  // machineName
        w.U32(0);
        w.U32(0);
        w.U32(0);
    });
}

// A null first pointer, then a pointer to the impersonation level, the protocol sequence count as
// U16 and the array. The array pointer is written non-null even when the list is empty.
std::vector<uint8_t> ScmRequestInfo(const ActivationRequest& request) {
    return detail::Serialize([&](NdrWriter& w) {
        w.UniquePointer(false, nullptr);
        w.UniquePointer(true, [&](NdrWriter& p) {
            p.U32(request.clientImpLevel);
            p.U16(static_cast<uint16_t>(request.protseqs.size()));
            p.UniquePointer(true, [&](NdrWriter& q) {
                q.Conformance(static_cast<uint32_t>(request.protseqs.size()));
                for (uint16_t protseq : request.protseqs)
                    q.U16(protseq);
            });
        });
    });
}

// Deferred pointees run after the body that met their pointer has returned: whatever they
// share with it lives in the enclosing function, and checks that need both come after.
bool ReadInstantiationInfo(std::span<const uint8_t> octets, ActivationRequest* request) {
    // count, present and iids live out here because the IID pointee runs after the lambda passed
    // to ReadProperty has returned.
    uint32_t count = 0;
    bool present = false;
    std::vector<IID> iids;
    const bool ok = ReadProperty(octets, [&](NdrReader& r) {
        request->clsid = r.Guid();
        request->classContext = r.U32();
        request->activationFlags = r.U32();
        r.U32();
        count = r.U32();
        // The same bound EncodeActivationPropertiesIn enforces, so every request this file encodes
        // passes it.
        if (r.Ok() && (count == 0 || count > kMaxActivationInterfaces))
            r.Fail();
        r.U32();
        present = r.UniquePointer([&](NdrReader& p) {
            if (p.Conformance(16) != count)
                p.Fail();
            for (uint32_t i = 0; i < count && p.Ok(); ++i)
                iids.push_back(p.Guid());
        });
        r.U32();  // thisSize
        request->clientVersion.major = r.U16();
        request->clientVersion.minor = r.U16();
    });
    // request's clsid and other fields may already hold values from a failed read.
    // DecodeActivationPropertiesIn reads into a scratch request and drops it on failure. Only the
    // IIDs are held back until everything checks.
    if (!ok || !present || iids.size() != count)
        return false;
    request->iids = std::move(iids);
    return true;
}

bool ReadScmRequestInfo(std::span<const uint8_t> octets, ActivationRequest* request) {
    // A U16, matching the width ScmRequestInfo writes. The loop index below is also 16-bit, which
    // is enough to reach any count.
    uint16_t count = 0;
    bool present = false;
    bool havePointer = false;
    std::vector<uint16_t> protseqs;
    const bool ok = ReadProperty(octets, [&](NdrReader& r) {
        // The first pointer, if present, holds one U32 that is read and dropped.
        r.UniquePointer([](NdrReader& p) { p.U32(); });
        present = r.UniquePointer([&](NdrReader& p) {
            request->clientImpLevel = p.U32();
            count = p.U16();
            havePointer = p.UniquePointer([&](NdrReader& q) {
                if (q.Conformance(2) != count)
                    q.Fail();
                for (uint16_t i = 0; i < count && q.Ok(); ++i)
                    protseqs.push_back(q.U16());
            });
        });
    });
    // A client that names no protocol sequence may send a null array.
    if (!ok || !present || protseqs.size() != count || (count != 0 && !havePointer))
        return false;
    request->protseqs = std::move(protseqs);
    return true;
}

// Checked for form only. Nothing from the location is kept.
bool ReadLocationInfo(std::span<const uint8_t> octets) {
    return ReadProperty(octets, [](NdrReader& r) {
        r.UniquePointer([](NdrReader& p) {
            std::u16string ignored;
            p.WideString(&ignored);
        });
        r.U32();
        r.U32();
        r.U32();
    });
}

bool ReadActivationContextInfo(std::span<const uint8_t> octets) {
    // The contexts are checked for form only: this service keeps no context properties.
    return ReadProperty(octets, [](NdrReader& r) {
        // The four leading words are skipped. Either interface pointer may be null, and its bytes
        // are read and discarded.
        for (int i = 0; i < 4; ++i)
            r.U32();
        for (int i = 0; i < 2; ++i) {
            r.UniquePointer([](NdrReader& p) {
                std::vector<uint8_t> ignored;
                ReadInterfacePointer(p, &ignored);
            });
        }
    });
}

bool ReadSpecialProperties(std::span<const uint8_t> octets, ActivationRequest* request) {
    // Both layouts share the fields up to dwFlags; what follows is reserved.
    return ReadProperty(octets, [&](NdrReader& r) {
        // These four skipped words are the session, the session flag, the impersonation flag and
        // the partition flag, in SpecialProperties' order. That makes the fifth word the
        // authentication level.
        for (int i = 0; i < 4; ++i)
            r.U32();
        request->defaultAuthnLevel = r.U32();
        r.Guid();
        // dwPRTFlags, class context and dwFlags are read only to check that the body reaches that
        // far.
        r.U32();
        r.U32();
        r.U32();
    });
}

// ---- the answer's properties -------------------------------------------------------------------

std::vector<uint8_t> PropsOutInfo(const ActivationReply& reply) {
    // One count, then three pointers to arrays of the same length: IIDs, results and interface
    // pointers. Element i of each describes the same interface.
    return detail::Serialize([&](NdrWriter& w) {
        const auto count = static_cast<uint32_t>(reply.interfaces.size());
        w.U32(count);
        w.UniquePointer(true, [&, count](NdrWriter& p) {
            p.Conformance(count);
            for (const InterfaceResult& i : reply.interfaces)
                p.Guid(i.iid);
        });
        w.UniquePointer(true, [&, count](NdrWriter& p) {
            p.Conformance(count);
            for (const InterfaceResult& i : reply.interfaces)
                p.I32(i.result);
        });
        w.UniquePointer(true, [&, count](NdrWriter& p) {
            p.Conformance(count);
            for (const InterfaceResult& i : reply.interfaces) {
                // An interface pointer is null exactly when objref is empty.
                // EncodeActivationPropertiesOut has already required that to match failure.
                p.UniquePointer(!i.objref.empty(),
                                [&](NdrWriter& q) { WriteInterfacePointer(q, i.objref); });
            }
        });
    });
}

// *ok is set only if the bindings pointee runs. Its caller starts it false and checks it after
// this returns.
std::vector<uint8_t> ScmReplyInfo(const ActivationReply& reply, bool* ok) {
    return detail::Serialize([&](NdrWriter& w) {
        w.UniquePointer(false, nullptr);
        w.UniquePointer(true, [&](NdrWriter& p) {
            p.U64(reply.oxid);
            p.UniquePointer(
                true, [&](NdrWriter& q) { *ok = WriteDualStringArray(q, reply.oxidBindings); });
            p.Guid(reply.remUnknown);
            p.U32(reply.authnHint);
            p.U16(reply.serverVersion.major);
            p.U16(reply.serverVersion.minor);
        });
    });
}

// The three pointees run in order after the outer body. The result and data pointees check
// interfaces.size() because a failed IID array leaves it short.
bool ReadPropsOutInfo(std::span<const uint8_t> octets, ActivationReply* reply) {
    uint32_t count = 0;
    bool haveIids = false, haveResults = false, haveData = false;
    std::vector<InterfaceResult> interfaces;
    std::vector<bool> present;
    const bool ok = ReadProperty(octets, [&](NdrReader& r) {
        count = r.U32();
        if (r.Ok() && (count == 0 || count > kMaxActivationInterfaces))
            r.Fail();
        haveIids = r.UniquePointer([&](NdrReader& p) {
            if (p.Conformance(16) != count)
                p.Fail();
            for (uint32_t i = 0; i < count && p.Ok(); ++i)
                interfaces.push_back({p.Guid(), S_OK, {}});
        });
        haveResults = r.UniquePointer([&](NdrReader& p) {
            if (p.Conformance(4) != count || interfaces.size() != count)
                p.Fail();
            for (uint32_t i = 0; i < count && p.Ok(); ++i)
                interfaces[i].result = p.I32();
        });
        haveData = r.UniquePointer([&](NdrReader& p) {
            if (p.Conformance(4) != count || interfaces.size() != count)
                p.Fail();
            for (uint32_t i = 0; i < count && p.Ok(); ++i) {
                // present records only whether element i's pointer was non-null. The interface
                // pointer is filled later by a nested pointee, so i is captured by value.
                present.push_back(p.UniquePointer(
                    [&, i](NdrReader& q) { ReadInterfacePointer(q, &interfaces[i].objref); }));
            }
        });
    });
    if (!ok || !haveIids || !haveResults || !haveData || present.size() != count)
        return false;
    // A success names its interface; a failure names none.
    for (uint32_t i = 0; i < count; ++i) {
        // For example, an E_NOINTERFACE result that carries a pointer is rejected, and so is an
        // S_OK result without one.
        if (present[i] != SUCCEEDED(interfaces[i].result))
            return false;
    }
    reply->interfaces = std::move(interfaces);
    return true;
}

// reply's fields may already be set when a later read fails. DecodeActivationPropertiesOut passes
// a scratch reply that it drops on failure.
bool ReadScmReplyInfo(std::span<const uint8_t> octets, ActivationReply* reply) {
    bool present = false;
    bool bindings = false;
    const bool ok = ReadProperty(octets, [&](NdrReader& r) {
        r.UniquePointer([](NdrReader& p) { p.U32(); });
        present = r.UniquePointer([&](NdrReader& p) {
            reply->oxid = p.U64();
            bindings = p.UniquePointer(
                [&](NdrReader& q) { ReadDualStringArray(q, &reply->oxidBindings); });
            reply->remUnknown = p.Guid();
            reply->authnHint = p.U32();
            reply->serverVersion.major = p.U16();
            reply->serverVersion.minor = p.U16();
        });
    });
    // The bindings pointer is required. Without it the reply names no way to reach the exporter.
    return ok && present && bindings;
}

}  // namespace

HRESULT EncodeActivationPropertiesIn(const ActivationRequest& request,
                                     std::vector<uint8_t>* objref) {
    // Within these bounds every count written fits its field, and the receiver's range checks
    // pass.
    if (request.iids.empty() || request.iids.size() > kMaxActivationInterfaces ||
        request.protseqs.size() > kMaxProtseqs)
        return E_INVALIDARG;
    // thisSize is the property's own serialized size, which does not depend on its value.
    const auto thisSize = static_cast<uint32_t>(InstantiationInfo(request, 0).size());
    // Written in this order. WrapProperties lists the CLSIDs and sizes in the header in the same
    // order, followed by the bodies.
    const std::vector<Property> properties{
        {CLSID_SpecialSystemProperties, SpecialProperties(request)},
        {CLSID_InstantiationInfo, InstantiationInfo(request, thisSize)},
        {CLSID_ActivationContextInfo, ActivationContextInfo()},
        {CLSID_ServerLocationInfo, LocationInfo()},
        {CLSID_ScmRequestInfo, ScmRequestInfo(request)},
    };
    *objref = WrapProperties(IID_IActivationPropertiesIn, CLSID_ActivationPropertiesIn, properties);
    return S_OK;
}

HRESULT DecodeActivationPropertiesIn(std::span<const uint8_t> objref, ActivationRequest* request) {
    std::map<GUID, std::span<const uint8_t>> properties;
    if (!UnwrapProperties(objref, IID_IActivationPropertiesIn, CLSID_ActivationPropertiesIn,
                          &properties))
        return RPC_E_INVALID_OBJREF;
    // These three are required. Context and special properties are optional and checked only when
    // sent.
    for (const GUID& required :
         {CLSID_InstantiationInfo, CLSID_ServerLocationInfo, CLSID_ScmRequestInfo}) {
        if (!properties.contains(required))
            return RPC_E_INVALID_OBJREF;
    }
    ActivationRequest read;
    read.defaultAuthnLevel = 0;  // unknown unless the special properties say
    // operator[] inserts nothing here, since contains confirmed each key above.
    if (!ReadInstantiationInfo(properties[CLSID_InstantiationInfo], &read) ||
        !ReadScmRequestInfo(properties[CLSID_ScmRequestInfo], &read) ||
        !ReadLocationInfo(properties[CLSID_ServerLocationInfo]))
        return RPC_E_INVALID_OBJREF;
    if (auto it = properties.find(CLSID_ActivationContextInfo);
        it != properties.end() && !ReadActivationContextInfo(it->second))
        return RPC_E_INVALID_OBJREF;
    if (auto it = properties.find(CLSID_SpecialSystemProperties);
        it != properties.end() && !ReadSpecialProperties(it->second, &read))
        return RPC_E_INVALID_OBJREF;
    *request = std::move(read);
    return S_OK;
}

HRESULT EncodeActivationPropertiesOut(const ActivationReply& reply, std::vector<uint8_t>* objref) {
    if (reply.interfaces.empty() || reply.interfaces.size() > kMaxActivationInterfaces)
        return E_INVALIDARG;
    for (const InterfaceResult& i : reply.interfaces) {
        // A success must carry an interface pointer and a failure must not. ReadPropsOutInfo
        // enforces the same rule on receipt.
        if (SUCCEEDED(i.result) == i.objref.empty())
            return E_INVALIDARG;
    }
    bool bindingsOk = false;
    std::vector<Property> properties{
        {CLSID_PropsOutInfo, PropsOutInfo(reply)},
        {CLSID_ScmReplyInfo, ScmReplyInfo(reply, &bindingsOk)},
    };
    // A false flag means WriteDualStringArray refused the bindings, or it never ran. Either way
    // nothing is wrapped.
    if (!bindingsOk)
        return E_INVALIDARG;
    *objref =
        WrapProperties(IID_IActivationPropertiesOut, CLSID_ActivationPropertiesOut, properties);
    return S_OK;
}

HRESULT DecodeActivationPropertiesOut(std::span<const uint8_t> objref, ActivationReply* reply) {
    std::map<GUID, std::span<const uint8_t>> properties;
    if (!UnwrapProperties(objref, IID_IActivationPropertiesOut, CLSID_ActivationPropertiesOut,
                          &properties))
        return RPC_E_INVALID_OBJREF;
    // Both reply properties are required. Any others are parsed for bounds by UnwrapProperties and
    // then ignored.
    if (!properties.contains(CLSID_PropsOutInfo) || !properties.contains(CLSID_ScmReplyInfo))
        return RPC_E_INVALID_OBJREF;
    ActivationReply read;
    if (!ReadPropsOutInfo(properties[CLSID_PropsOutInfo], &read) ||
        !ReadScmReplyInfo(properties[CLSID_ScmReplyInfo], &read))
        return RPC_E_INVALID_OBJREF;
    *reply = std::move(read);
    return S_OK;
}

}  // namespace korva::dcom
