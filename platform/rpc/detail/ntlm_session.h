// NTLM session security with extended session security (MS-NLMP "MAC" and "SEAL"): signing and
// sealing keys per direction derived from the exported session key, one RC4 sealing stream per
// direction that runs for the whole connection, and a sequence number per direction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/rpc/detail/ntlm_crypto.h"

namespace korva::rpc::detail {

// NegotiateFlags bits this layer looks at.
constexpr uint32_t kNtlmNegotiateUnicode = 0x00000001;
constexpr uint32_t kNtlmNegotiateOem = 0x00000002;
constexpr uint32_t kNtlmNegotiateSign = 0x00000010;
constexpr uint32_t kNtlmNegotiateSeal = 0x00000020;
constexpr uint32_t kNtlmNegotiateLmKey = 0x00000080;
constexpr uint32_t kNtlmNegotiateNtlm = 0x00000200;
constexpr uint32_t kNtlmNegotiateAnonymous = 0x00000800;
constexpr uint32_t kNtlmNegotiateAlwaysSign = 0x00008000;
constexpr uint32_t kNtlmNegotiateExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNtlmNegotiateVersion = 0x02000000;
constexpr uint32_t kNtlmNegotiate128 = 0x20000000;
constexpr uint32_t kNtlmNegotiateKeyExchange = 0x40000000;
constexpr uint32_t kNtlmNegotiate56 = 0x80000000;

constexpr size_t kNtlmSignatureSize = 16;

class NtlmSession {
  public:
    // `flags` are the negotiated flags (extended session security must be among them: without it
    // NTLM has no signing key); `sessionKey` the exported session key; `client` the side we are.
    // nullptr when the crypto primitives are unavailable or the flags lack extended session
    // security.
    static std::unique_ptr<NtlmSession> Make(uint32_t flags,
                                             std::span<const uint8_t, 16> sessionKey, bool client);

    // Signs `message` (everything the signature covers, in plain text) with the next outgoing
    // sequence number; when `seal` is not empty (a part of `message`'s storage or elsewhere) it is
    // encrypted after the checksum was taken, as SEAL does. Writes the 16-byte signature.
    bool Sign(std::span<const uint8_t> message, std::span<uint8_t> seal,
              std::span<uint8_t, kNtlmSignatureSize> signature);
    // The receiving side of Sign: decrypts `seal` in place first (so `message` must cover the
    // decrypted bytes), then checks `signature` against `message` and the next expected incoming
    // sequence number. False on any mismatch; the incoming stream is then out of step for good.
    bool Verify(std::span<const uint8_t> message, std::span<uint8_t> seal,
                std::span<const uint8_t, kNtlmSignatureSize> signature);

    // Starts both sealing streams again from their keys, keeping the sequence numbers: what a
    // SPNEGO exchange does once the mechListMICs are through.
    bool RestartSealing();

    // The derived keys, for the checks against published values.
    const Digest& OutgoingSigningKey() const { return sendSign_; }
    const Digest& OutgoingSealingKey() const { return sendSealKey_; }

  private:
    NtlmSession(uint32_t flags, const Digest& sendSign, const Digest& sendSeal,
                const Digest& recvSign, const Digest& recvSeal);
    bool Checksum(const Digest& key, uint32_t seq, std::span<const uint8_t> message, Rc4& stream,
                  std::span<uint8_t, 8> out);

    uint32_t flags_;
    Digest sendSign_, sendSealKey_, recvSign_, recvSealKey_;
    std::unique_ptr<Rc4> sendSeal_, recvSeal_;
    uint32_t sendSeq_ = 0, recvSeq_ = 0;
};

}  // namespace korva::rpc::detail
