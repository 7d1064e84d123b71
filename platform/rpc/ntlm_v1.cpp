/*
 * Checks an NTLMv1 response made with extended session security against an NT hash. On success it
 * returns the 16-byte session key, which it decrypts from the client's key when key exchange was
 * negotiated.
 */
#include "platform/rpc/detail/ntlm_v1.h"

#include <openssl/crypto.h>

#include "platform/rpc/detail/ntlm_crypto.h"
#include "platform/rpc/detail/ntlm_session.h"

namespace korva::rpc::detail {

std::optional<std::array<uint8_t, 16>> CheckNtlmV1(const NtlmAuthenticate& auth,
                                                   std::span<const uint8_t, 8> serverChallenge,
                                                   std::span<const uint8_t, 16> ntHash,
                                                   uint32_t negotiatedFlags) {
    // With extended session security the LM field carries the client's challenge and zeros.
    if (!auth.IsNtlmV1() || auth.lmResponse.size() != 24 ||
        !(auth.flags & kNtlmNegotiateExtendedSessionSecurity))
        return std::nullopt;
    // The client challenge is the first 8 bytes of the 24-byte LM field. The expected response is
    // DESL of the NT hash over the first 8 bytes of MD5(server challenge, client challenge),
    // compared in constant time.
    const std::span<const uint8_t, 8> clientChallenge(auth.lmResponse.data(), 8);
    Digest mixed;
    std::array<uint8_t, 24> expected;
    if (!Md5(serverChallenge, clientChallenge, &mixed) ||
        !Desl(ntHash, std::span<const uint8_t, 8>(mixed.data(), 8), &expected) ||
        CRYPTO_memcmp(expected.data(), auth.ntResponse.data(), expected.size()) != 0)
        return std::nullopt;
    // The key exchange key is HMAC-MD5, keyed by MD4 of the NT hash, over both challenges. Without
    // key exchange it is the session key itself; with it, it RC4-decrypts the client's 16-byte
    // key.
    Digest base, exchange;
    if (!Md4(ntHash, &base) || !HmacMd5(base, serverChallenge, clientChallenge, &exchange))
        return std::nullopt;
    if (!(negotiatedFlags & kNtlmNegotiateKeyExchange))
        return exchange;
    if (auth.encryptedSessionKey.size() != 16)
        return std::nullopt;
    std::array<uint8_t, 16> key;
    std::copy(auth.encryptedSessionKey.begin(), auth.encryptedSessionKey.end(), key.begin());
    Rc4 rc4(exchange);
    if (!rc4.ok() || !rc4.Apply(key))
        return std::nullopt;
    return key;
}

}  // namespace korva::rpc::detail
