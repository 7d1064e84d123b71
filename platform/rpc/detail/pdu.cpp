/*
 * Decodes one connection-oriented DCE/RPC fragment into a Pdu and builds the PDUs this layer
 * sends. DecodePdu checks the 16-byte common header through DecodeHeader. When auth_length is set,
 * it reads the 8-byte sec_trailer at the end and cuts the body reader short at it, so no per-type
 * read can run into auth bytes. Bind and bind_ack bodies go through DecodeBind and DecodeBindAck,
 * and bodyOffset to bodyEnd then marks what signing covers; StubOf trims the auth pad off that
 * range. Encoders build a body with NdrWriter and hand it to Frame, which writes header, pad and
 * trailer and patches both lengths.
 */
#include "platform/rpc/detail/pdu.h"

#include "platform/rpc/ndr.h"

namespace korva::rpc::detail {

namespace {

// Every malformed, truncated or unsupported fragment maps to this one code, so callers need not
// tell the cases apart.
constexpr HRESULT kMalformed = RPC_S_PROTOCOL_ERROR_HR;

SyntaxId ReadSyntax(NdrReader& r) {
    SyntaxId s;
    s.uuid = r.Guid();
    // if_version is one 32-bit number: major in the low half, minor in the high half.
    const uint32_t version = r.U32();
    // Version 1.0 travels as 0x00000001 and version 0.2 as 0x00020000.
    s.major = static_cast<uint16_t>(version & 0xFFFF);
    s.minor = static_cast<uint16_t>(version >> 16);
    return s;
}

void WriteSyntax(NdrWriter& w, const SyntaxId& s) {
    w.Guid(s.uuid);
    // The exact inverse of ReadSyntax, so an encoded syntax decodes to the same major and minor.
    w.U32(uint32_t(s.major) | uint32_t(s.minor) << 16);
}

// A reader over the fragment up to `limit`, positioned after the common header.
NdrReader BodyReader(std::span<const uint8_t> fragment, size_t limit, bool little) {
    // The reader still starts at offset 0 of the fragment, so its Align calls count from the start
    // of the PDU as the wire format does. A read that would run past `limit` leaves the reader not
    // Ok instead of reading the sec_trailer.
    NdrReader r(fragment.first(limit), little);
    r.Bytes(kHeaderSize);
    return r;
}

bool DecodeBind(NdrReader& r, Pdu* p) {
    p->maxXmit = r.U16();
    p->maxRecv = r.U16();
    p->assocGroup = r.U32();
    // n_context_elem is followed by two reserved bytes; the count comes from the peer and is at
    // most 255.
    const uint8_t count = r.U8();
    r.U8();
    r.U16();
    // The loop stops at the first failed read, and a half-read element is never appended, so a
    // short body cannot leave a partial context behind.
    for (uint8_t i = 0; i < count && r.Ok(); ++i) {
        ContextElem e;
        e.id = r.U16();
        // n_transfer_syn, then one reserved byte before the abstract syntax.
        const uint8_t transfers = r.U8();
        r.U8();
        e.abstract = ReadSyntax(r);
        for (uint8_t t = 0; t < transfers && r.Ok(); ++t)
            e.transfers.push_back(ReadSyntax(r));
        if (r.Ok())
            p->contexts.push_back(std::move(e));
    }
    return r.Ok();
}

bool DecodeBindAck(NdrReader& r, Pdu* p) {
    p->maxXmit = r.U16();
    p->maxRecv = r.U16();
    p->assocGroup = r.U32();
    // The length counts the terminating NUL; trailing NULs are then trimmed, so "135\0" with
    // length 4 becomes "135".
    const uint16_t addressLength = r.U16();
    auto address = r.Bytes(addressLength);
    p->secondaryAddress.assign(address.begin(), address.end());
    while (!p->secondaryAddress.empty() && p->secondaryAddress.back() == '\0')
        p->secondaryAddress.pop_back();
    // The result list starts on a 4-byte boundary of the fragment: header 16 + 8 fixed bytes + 2
    // length bytes + 4 address bytes ends at 30, so 2 bytes are skipped.
    r.Align(4);
    const uint8_t count = r.U8();
    r.U8();
    r.U16();
    for (uint8_t i = 0; i < count && r.Ok(); ++i) {
        ContextResult c;
        c.result = r.U16();
        c.reason = r.U16();
        c.transfer = ReadSyntax(r);
        if (r.Ok())
            p->results.push_back(c);
    }
    return r.Ok();
}

}  // namespace

// Only the first three GUID fields are compared; whatever the rest of the UUID holds, the transfer
// syntax counts as feature negotiation.
bool IsFeatureNegotiation(const SyntaxId& transfer) {
    return transfer.uuid.Data1 == kFeatureUuidData1 && transfer.uuid.Data2 == kFeatureUuidData2 &&
           transfer.uuid.Data3 == kFeatureUuidData3;
}

std::span<const uint8_t> StubOf(const Pdu& pdu, std::span<const uint8_t> fragment) {
    // With no auth trailer the pad is taken as 0, because authPad is then never read. For example,
    // a 40-byte body with authPad 8 gives a 32-byte stub.
    const size_t length = pdu.bodyEnd - pdu.bodyOffset;
    const size_t pad = pdu.hasAuth ? pdu.authPad : 0;
    if (pad > length)
        return {};
    return fragment.subspan(pdu.bodyOffset, length - pad);
}

HRESULT DecodeHeader(std::span<const uint8_t> h, Pdu* p) {
    if (h.size() < kHeaderSize)
        return kMalformed;
    // Only version 5 with minor 0 or 1 is accepted.
    if (h[0] != 5 || h[1] > 1)
        return kMalformed;
    p->minor = h[1];
    p->type = h[2];
    p->flags = h[3];
    for (int i = 0; i < 4; ++i)
        p->drep[i] = h[4 + i];
    // Integer order in the high nibble of drep[0]; character set (low nibble) must be ASCII and
    // floats IEEE: we convert neither EBCDIC nor VAX, Cray or IBM floats.
    p->littleEndian = (h[4] & 0xF0) == 0x10;
    // A high nibble of 0 means big-endian and 1 little-endian; anything above is rejected, as is
    // any non-ASCII character set or a non-zero float byte.
    if ((h[4] & 0xF0) > 0x10 || (h[4] & 0x0F) != 0 || h[5] != 0)
        return kMalformed;
    // frag_length, auth_length and call_id are read in the sender's byte order, which is why drep
    // has to be checked first.
    NdrReader r(h.subspan(8, 8), p->littleEndian);
    p->fragLength = r.U16();
    p->authLength = r.U16();
    p->callId = r.U32();
    if (p->fragLength < kHeaderSize)
        return kMalformed;
    // The fragment must hold the header, the sec_trailer and the auth value: auth_length 16 needs
    // frag_length of at least 40. DecodePdu relies on this when it subtracts.
    if (p->authLength && size_t(p->fragLength) < kHeaderSize + kTrailerSize + p->authLength)
        return kMalformed;
    return S_OK;
}

HRESULT DecodePdu(std::span<const uint8_t> f, Pdu* p) {
    *p = Pdu{};
    if (HRESULT hr = DecodeHeader(f, p); FAILED(hr))
        return hr;
    // The caller must pass exactly one fragment; extra or missing bytes are malformed.
    if (f.size() != p->fragLength)
        return kMalformed;
    size_t limit = f.size();
    if (p->authLength) {
        p->hasAuth = true;
        // The auth value ends the fragment, with the trailer just before it: frag 100 and auth 16
        // put the trailer at 76 and the auth value at 84.
        p->trailerOffset = f.size() - p->authLength - kTrailerSize;
        NdrReader t(f.subspan(p->trailerOffset, kTrailerSize), p->littleEndian);
        p->authType = t.U8();
        p->authLevel = t.U8();
        p->authPad = t.U8();
        t.U8();
        p->authContextId = t.U32();
        p->authValue = f.subspan(p->trailerOffset + kTrailerSize);
        limit = p->trailerOffset;
    }
    NdrReader r = BodyReader(f, limit, p->littleEndian);
    switch (p->type) {
        case kRequest:
            p->allocHint = r.U32();
            p->contextId = r.U16();
            p->opnum = r.U16();
            // The object UUID is present only when the flag says so, and it shifts where the stub
            // starts.
            if (p->flags & kObjectUuid)
                p->object = r.Guid();
            break;
        case kResponse:
            p->allocHint = r.U32();
            p->contextId = r.U16();
            p->cancelCount = r.U8();
            r.U8();
            break;
        case kFault:
            p->allocHint = r.U32();
            p->contextId = r.U16();
            p->cancelCount = r.U8();
            r.U8();
            p->status = r.U32();
            break;
        case kBind:
        case kAlterContext:
            // The return value is not needed here: a failed read stays recorded in `r` and is
            // caught by the Ok check below.
            DecodeBind(r, p);
            break;
        case kBindAck:
        case kAlterContextResp:
            DecodeBindAck(r, p);
            break;
        case kBindNak:
            p->rejectReason = r.U16();
            break;
        case kAuth3:
            // auth3 carries nothing but its trailer, so one without auth_length has no content at
            // all.
            if (!p->hasAuth)
                return kMalformed;
            break;
        case kShutdown:
        case kCoCancel:
        case kOrphaned:
            break;
        // Unknown packet types are rejected rather than skipped.
        default:
            return kMalformed;
    }
    if (!r.Ok())
        return kMalformed;
    // bodyEnd is the trailer offset when there is auth, else the end of the fragment.
    p->bodyOffset = r.Position();
    p->bodyEnd = limit;
    // A pad longer than the body is rejected here, before any signature check runs on a request or
    // response.
    if (p->hasAuth && (p->type == kRequest || p->type == kResponse) &&
        p->authPad > p->bodyEnd - p->bodyOffset)
        return kMalformed;
    return S_OK;
}

std::vector<uint8_t> Frame(uint8_t type, uint8_t flags, uint32_t callId,
                           std::span<const uint8_t> body, const AuthSpec* auth, size_t padFrom,
                           size_t padAlign) {
    NdrWriter w;
    // Version 5.0, then drep 0x10: little-endian integers, ASCII, IEEE floats. This matches the
    // fixed byte order of every NdrWriter call here.
    w.U8(5);
    w.U8(0);
    w.U8(type);
    w.U8(flags);
    w.Bytes(std::initializer_list<uint8_t>{0x10, 0, 0, 0});
    w.U16(0);  // frag_length, below
    w.U16(0);  // auth_length, below
    w.U32(callId);
    w.Bytes(body);
    size_t authLength = 0;
    if (auth) {
        size_t pad = 0;
        // The pad brings the length counted from padFrom to a multiple of padAlign, and the outer
        // modulo makes an aligned body get 0. For example, body 30, padFrom 8 and align 16 give
        // (16 − 22 % 16) % 16 = 10.
        if (padAlign > 1)
            pad = (padAlign - (body.size() - padFrom) % padAlign) % padAlign;
        for (size_t i = 0; i < pad; ++i)
            w.U8(0);
        w.U8(auth->type);
        w.U8(auth->level);
        // The pad length goes into the trailer so that the receiver's StubOf can drop the pad.
        w.U8(static_cast<uint8_t>(pad));
        w.U8(0);
        w.U32(auth->contextId);
        // With no token, `reserve` zero bytes hold the place of the signature that Protect writes
        // later, and auth_length already counts them.
        if (auth->token.empty()) {
            for (size_t i = 0; i < auth->reserve; ++i)
                w.U8(0);
            authLength = auth->reserve;
        } else {
            w.Bytes(auth->token);
            authLength = auth->token.size();
        }
    }
    std::vector<uint8_t> out = w.Take();
    // Both lengths are patched in little-endian order, to match the drep written above.
    out[8] = uint8_t(out.size());
    out[9] = uint8_t(out.size() >> 8);
    out[10] = uint8_t(authLength);
    out[11] = uint8_t(authLength >> 8);
    return out;
}

std::vector<uint8_t> EncodeBindBody(const BindSpec& b) {
    NdrWriter w;
    w.U16(b.maxXmit);
    w.U16(b.maxRecv);
    w.U32(b.assocGroup);
    // The field order mirrors DecodeBind exactly.
    w.U8(static_cast<uint8_t>(b.contexts.size()));
    w.U8(0);
    w.U16(0);
    for (const ContextElem& e : b.contexts) {
        w.U16(e.id);
        w.U8(static_cast<uint8_t>(e.transfers.size()));
        w.U8(0);
        WriteSyntax(w, e.abstract);
        for (const SyntaxId& t : e.transfers)
            WriteSyntax(w, t);
    }
    return w.Take();
}

std::vector<uint8_t> EncodeBindAckBody(const BindAckSpec& a) {
    // Aligned as in the PDU: the body starts at offset 16, a multiple of 8.
    NdrWriter w;
    w.U16(a.maxXmit);
    w.U16(a.maxRecv);
    w.U32(a.assocGroup);
    if (a.secondaryAddress.empty()) {
        w.U16(0);
    } else {
        // The length includes the NUL written after the text, so "135" is sent with length 4.
        w.U16(static_cast<uint16_t>(a.secondaryAddress.size() + 1));
        w.Bytes({reinterpret_cast<const uint8_t*>(a.secondaryAddress.data()),
                 a.secondaryAddress.size()});
        w.U8(0);
    }
    w.Align(4);
    w.U8(static_cast<uint8_t>(a.results.size()));
    w.U8(0);
    w.U16(0);
    for (const ContextResult& c : a.results) {
        w.U16(c.result);
        w.U16(c.reason);
        WriteSyntax(w, c.transfer);
    }
    return w.Take();
}

std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason) {
    NdrWriter w;
    w.U16(reason);
    w.U8(1);  // one protocol version supported: 5.0
    w.U8(5);
    w.U8(0);
    w.Align(4);
    return Frame(kBindNak, kFirstFrag | kLastFrag, callId, w.Data());
}

std::vector<uint8_t> EncodeFault(uint32_t callId, uint16_t contextId, uint32_t status,
                                 bool didNotExecute) {
    NdrWriter w;
    w.U32(0);  // alloc_hint: no stub
    w.U16(contextId);
    w.U8(0);  // cancel_count
    w.U8(0);  // no extended error information
    w.U32(status);
    // The second reserved word of the fault body.
    w.U32(0);
    // kDidNotExecute tells the client that the call never ran.
    const uint8_t flags = kFirstFrag | kLastFrag | (didNotExecute ? kDidNotExecute : 0);
    return Frame(kFault, flags, callId, w.Data());
}

std::vector<uint8_t> EncodeEmpty(uint8_t type, uint8_t flags, uint32_t callId) {
    // With no body and no auth, the result is the 16-byte common header alone.
    return Frame(type, flags, callId, {});
}

}  // namespace korva::rpc::detail
