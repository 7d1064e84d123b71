/*
 * Derives NTLM signing and sealing keys from a session key and uses them to sign, seal, verify and
 * unseal messages. Make uses the client flag to decide which derived keys send and which receive,
 * then starts two RC4 streams. Sign and Verify each advance one stream and their own sequence
 * counter, so both ends must process messages in the same order. RestartSealing replaces both
 * streams from the stored keys and leaves the sequence numbers unchanged.
 */
#include "platform/rpc/detail/ntlm_session.h"

#include <openssl/crypto.h>

#include <cstring>

namespace korva::rpc::detail {

namespace {

// The magic constants are hashed with their terminating NUL.
template <size_t N>
std::span<const uint8_t> Magic(const char (&text)[N]) {
    // N includes the terminating NUL, so the span covers it.
    return {reinterpret_cast<const uint8_t*>(text), N};
}

constexpr char kClientSign[] = "session key to client-to-server signing key magic constant";
constexpr char kServerSign[] = "session key to server-to-client signing key magic constant";
constexpr char kClientSeal[] = "session key to client-to-server sealing key magic constant";
constexpr char kServerSeal[] = "session key to server-to-client sealing key magic constant";

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::unique_ptr<NtlmSession> NtlmSession::Make(uint32_t flags,
                                               std::span<const uint8_t, 16> sessionKey,
                                               bool client) {
    // Returns nullptr when extended session security is absent or the crypto library is
    // unavailable.
    if (!(flags & kNtlmNegotiateExtendedSessionSecurity) || !CryptoAvailable())
        return nullptr;
    // The sealing key keeps only as much of the session key as the negotiated strength allows.
    std::span<const uint8_t> sealBase = sessionKey;
    // Without the 128-bit flag, the sealing base is cut to 7 bytes if the 56-bit flag is set, and
    // to 5 otherwise. Signing keys always use the whole 16 bytes.
    if (!(flags & kNtlmNegotiate128))
        sealBase = sessionKey.first((flags & kNtlmNegotiate56) ? 7 : 5);
    Digest clientSign, serverSign, clientSeal, serverSeal;
    if (!Md5(sessionKey, Magic(kClientSign), &clientSign) ||
        !Md5(sessionKey, Magic(kServerSign), &serverSign) ||
        !Md5(sealBase, Magic(kClientSeal), &clientSeal) ||
        !Md5(sealBase, Magic(kServerSeal), &serverSeal))
        return nullptr;
    // One end's send keys are the other end's receive keys: the client sends with the
    // client-to-server pair and the server with the server-to-client pair.
    std::unique_ptr<NtlmSession> session(
        client ? new NtlmSession(flags, clientSign, clientSeal, serverSign, serverSeal)
               : new NtlmSession(flags, serverSign, serverSeal, clientSign, clientSeal));
    if (!session->RestartSealing())
        return nullptr;
    return session;
}

NtlmSession::NtlmSession(uint32_t flags, const Digest& sendSign, const Digest& sendSeal,
                         const Digest& recvSign, const Digest& recvSeal)
    : flags_(flags),
      sendSign_(sendSign),
      sendSealKey_(sendSeal),
      recvSign_(recvSign),
      recvSealKey_(recvSeal) {}

bool NtlmSession::RestartSealing() {
    sendSeal_ = std::make_unique<Rc4>(sendSealKey_);
    recvSeal_ = std::make_unique<Rc4>(recvSealKey_);
    return sendSeal_->ok() && recvSeal_->ok();
}

bool NtlmSession::Checksum(const Digest& key, uint32_t seq, std::span<const uint8_t> message,
                           Rc4& stream, std::span<uint8_t, 8> out) {
    uint8_t seqBytes[4];
    PutU32(seqBytes, seq);
    Digest mac;
    // HMAC-MD5, keyed by the signing key, runs over the little-endian sequence number and then the
    // message, and only its first 8 bytes are kept.
    if (!HmacMd5(key, seqBytes, message, &mac))
        return false;
    std::memcpy(out.data(), mac.data(), 8);
    // With key exchange the checksum is encrypted with the sealing stream, after the message.
    return !(flags_ & kNtlmNegotiateKeyExchange) || stream.Apply(out);
}

bool NtlmSession::Sign(std::span<const uint8_t> message, std::span<uint8_t> seal,
                       std::span<uint8_t, kNtlmSignatureSize> signature) {
    uint8_t checksum[8];
    Digest mac;
    uint8_t seqBytes[4];
    PutU32(seqBytes, sendSeq_);
    if (!HmacMd5(sendSign_, seqBytes, message, &mac))
        return false;
    std::memcpy(checksum, mac.data(), 8);
    // The checksum covers message before seal is encrypted. The sealing stream then encrypts seal
    // before the checksum, and Verify follows the same order, which keeps the RC4 streams aligned.
    if (!seal.empty() && !sendSeal_->Apply(seal))
        return false;
    if ((flags_ & kNtlmNegotiateKeyExchange) && !sendSeal_->Apply(checksum))
        return false;
    // The 16-byte signature holds version 1, the 8-byte checksum and the sequence number, all
    // little-endian. sendSeq_ advances only on success.
    PutU32(signature.data(), 1);
    std::memcpy(signature.data() + 4, checksum, 8);
    PutU32(signature.data() + 12, sendSeq_);
    ++sendSeq_;
    return true;
}

bool NtlmSession::Verify(std::span<const uint8_t> message, std::span<uint8_t> seal,
                         std::span<const uint8_t, kNtlmSignatureSize> signature) {
    if (!seal.empty() && !recvSeal_->Apply(seal))
        return false;
    uint8_t expected[8];
    if (!Checksum(recvSign_, recvSeq_, message, *recvSeal_, expected))
        return false;
    const bool good = GetU32(signature.data()) == 1 && GetU32(signature.data() + 12) == recvSeq_ &&
                      CRYPTO_memcmp(expected, signature.data() + 4, 8) == 0;
    // recvSeq_ advances whether or not the signature matched, but not when unsealing or the
    // checksum step failed earlier.
    ++recvSeq_;
    return good;
}

}  // namespace korva::rpc::detail
