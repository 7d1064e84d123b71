/*
 * Checks the flags an NTLM exchange negotiated against the context's authentication level, builds
 * the NtlmSession that holds the signing and sealing keys, and then signs or verifies each PDU
 * with it. Establish is called once the exchange has produced a session key. Apply refuses to work
 * until Establish has marked the context established.
 */
#include "platform/rpc/detail/ntlm_context_base.h"

#include "platform/rpc/detail/gss.h"

namespace korva::rpc::detail {

namespace {

// Which negotiated flags a level needs: signing needs extended session security (there is no
// other signing key) and we accept nothing weaker than 128-bit keys for it.
std::string MissingProtection(AuthLevel level, uint32_t flags) {
    // Levels below Packet need nothing. The checks run in order, and only the first missing flag
    // is reported.
    if (level < AuthLevel::Packet)
        return {};
    if (!(flags & kNtlmNegotiateExtendedSessionSecurity))
        return "no extended session security";
    if (!(flags & kNtlmNegotiate128))
        return "keys shorter than 128 bits";
    if (!(flags & kNtlmNegotiateSign))
        return "no signing";
    // Only Privacy needs sealing on top of what Packet requires.
    if (level == AuthLevel::Privacy && !(flags & kNtlmNegotiateSeal))
        return "no sealing";
    return {};
}

}  // namespace

std::string HexDigest(const Digest& digest) {
    // Digits are uppercase, high nibble first: an octet 0x3A becomes "3A".
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

HRESULT NtlmContextBase::Establish(uint32_t flags, gss_ctx_id_t context, bool client) {
    const auto key = GssSessionKey(context);
    // Any key that is not exactly 16 octets is refused, because the span overload takes exactly
    // 16.
    if (!key || key->size() != 16)
        return Fail(SEC_E_INTERNAL_ERROR, "no session key from the NTLM exchange");
    return Establish(flags, std::span<const uint8_t, 16>(key->data(), 16), client);
}

HRESULT NtlmContextBase::Establish(uint32_t flags, std::span<const uint8_t, 16> key, bool client) {
    if (std::string missing = MissingProtection(level_, flags); !missing.empty())
        return Fail(E_ACCESSDENIED, "the exchange negotiated " + missing);
    // SPNEGO signs its mechanism list with the session's keys even at Connect level.
    const bool signing =
        (flags & kNtlmNegotiateExtendedSessionSecurity) && (flags & kNtlmNegotiateSign);
    // A session is built at Packet level and above, or for SPNEGO at any level whenever signing
    // was negotiated.
    if (level_ >= AuthLevel::Packet || (Type() == AuthType::Spnego && signing)) {
        session_ = NtlmSession::Make(flags, key, client);
        if (!session_)
            return Fail(SEC_E_INTERNAL_ERROR, "the signing and sealing keys cannot be made");
    }
    established_ = true;
    reason_.clear();
    return S_OK;
}

HRESULT NtlmContextBase::Apply(std::span<uint8_t> pdu, std::span<uint8_t> body, bool outgoing) {
    if (level_ < AuthLevel::Packet)
        return S_OK;
    // A failure recorded earlier is answered again, so the context keeps refusing after one bad
    // fragment.
    if (FAILED(failure_))
        return failure_;
    if (!established_ || !session_)
        return SEC_E_OUT_OF_SEQUENCE;
    // The body lies inside the signed part, which ends where the signature starts.
    if (pdu.size() < kNtlmSignatureSize)
        return E_INVALIDARG;
    // The signature is the last kNtlmSignatureSize octets of the PDU and everything before it is
    // covered. The body must lie inside the covered part, or the call fails with E_INVALIDARG.
    const std::span<uint8_t> covered = pdu.first(pdu.size() - kNtlmSignatureSize);
    const std::span<uint8_t, kNtlmSignatureSize> signature = pdu.last<kNtlmSignatureSize>();
    if (!body.empty() && (body.data() < covered.data() ||
                          body.data() + body.size() > covered.data() + covered.size()))
        return E_INVALIDARG;
    // Only at Privacy is the body passed for sealing; at Packet level an empty span is passed
    // instead.
    const std::span<uint8_t> sealed = level_ == AuthLevel::Privacy ? body : std::span<uint8_t>{};
    if (outgoing) {
        if (!session_->Sign(covered, sealed, signature))
            return Fail(SEC_E_INTERNAL_ERROR, "signing failed");
        return S_OK;
    }
    if (!session_->Verify(covered, sealed, signature))
        return Fail(E_ACCESSDENIED,
                    "a fragment with a bad signature or out of sequence was refused");
    return S_OK;
}

}  // namespace korva::rpc::detail
