#include "platform/rpc/detail/ntlm_v2.h"

#include <locale.h>
#include <openssl/crypto.h>
#include <wctype.h>

#include <string>

#include "platform/rpc/detail/ntlm_crypto.h"
#include "platform/rpc/detail/ntlm_session.h"
#include "platform/text/text.h"

namespace korva::rpc::detail {

namespace {

// The user name as the one-way function takes it: upper case, UTF-16LE. Case is mapped by the
// C.UTF-8 locale where there is one (names beyond ASCII), by ASCII rules otherwise.
std::vector<uint8_t> UpperUtf16(const std::string& text) {
    static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::vector<uint8_t> out;
    for (char16_t c : Utf8ToUtf16(text)) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF) && kUtf8)
            c = static_cast<char16_t>(towupper_l(static_cast<wint_t>(c), kUtf8));
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

std::vector<uint8_t> Utf16Le(const std::string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : Utf8ToUtf16(text)) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> CheckNtlmV2(const NtlmAuthenticate& auth,
                                                   std::span<const uint8_t, 8> serverChallenge,
                                                   std::span<const uint8_t, 16> ntHash,
                                                   uint32_t negotiatedFlags) {
    // NTProofStr (16 octets), then the client's blob: at least its version, time and challenge.
    constexpr size_t kProof = 16, kShortestBlob = 28;
    if (auth.IsNtlmV1() || auth.ntResponse.size() < kProof + kShortestBlob)
        return std::nullopt;
    const std::span<const uint8_t> response(auth.ntResponse);
    const auto proof = response.first(kProof);
    const auto blob = response.subspan(kProof);
    Digest responseKey, expected, sessionBaseKey;
    if (!HmacMd5(ntHash, UpperUtf16(auth.user), Utf16Le(auth.domain), &responseKey) ||
        !HmacMd5(responseKey, serverChallenge, blob, &expected) ||
        CRYPTO_memcmp(expected.data(), proof.data(), kProof) != 0)
        return std::nullopt;
    // With NTLMv2 the key exchange key is the session base key itself.
    if (!HmacMd5(responseKey, proof, {}, &sessionBaseKey))
        return std::nullopt;
    if (!(negotiatedFlags & kNtlmNegotiateKeyExchange))
        return sessionBaseKey;
    if (auth.encryptedSessionKey.size() != 16)
        return std::nullopt;
    std::array<uint8_t, 16> key;
    std::copy(auth.encryptedSessionKey.begin(), auth.encryptedSessionKey.end(), key.begin());
    Rc4 rc4(sessionBaseKey);
    if (!rc4.ok() || !rc4.Apply(key))
        return std::nullopt;
    return key;
}

}  // namespace korva::rpc::detail
