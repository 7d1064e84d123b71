// Reading the NTLM messages that cross the wire, before GSSAPI sees them: the server needs the
// account a client names, whether it answers with NTLMv1, and a NEGOTIATE in the form
// gss-ntlmssp accepts; both sides need the negotiated flags. Every read is bounds-checked: the
// messages come from unauthenticated peers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korva::rpc::detail {

struct NtlmNegotiate {
    uint32_t flags = 0;
};

struct NtlmChallenge {
    uint32_t flags = 0;
    std::array<uint8_t, 8> serverChallenge{};
    // The target name pair of the target info (MsvAvTargetName, "service/host"), UTF-8; empty
    // when the server sent none. Windows servers do not; gss-ntlmssp's acceptor does, and its
    // initiator insists that it match the name it was started for.
    std::string targetName;
};

struct NtlmAuthenticate {
    uint32_t flags = 0;
    std::vector<uint8_t> lmResponse, ntResponse;
    std::vector<uint8_t> encryptedSessionKey;  // empty without key exchange
    std::string domain, user, workstation;     // UTF-8
    // An NTLMv1 answer (24-byte NT response); anything longer is NTLMv2.
    bool IsNtlmV1() const { return ntResponse.size() == 24; }
    // No user and no NT response: the anonymous logon, which this system never grants.
    bool IsAnonymous() const { return user.empty() && ntResponse.empty(); }
};

// nullopt for anything that is not a well-formed message of that type.
std::optional<NtlmNegotiate> ParseNtlmNegotiate(std::span<const uint8_t> message);
std::optional<NtlmChallenge> ParseNtlmChallenge(std::span<const uint8_t> message);
std::optional<NtlmAuthenticate> ParseNtlmAuthenticate(std::span<const uint8_t> message);

// A NEGOTIATE in the 40-byte header form: some clients leave out the optional version field,
// which gss-ntlmssp cannot do without. The message is returned unchanged when it has it, and
// with 8 zero bytes inserted after the workstation field (payload offsets moved along) when not.
// nullopt for a message that is not a well-formed NEGOTIATE.
std::optional<std::vector<uint8_t>> PadNtlmNegotiate(std::span<const uint8_t> message);

// The message type of an NTLM message (1, 2, 3), or 0 when it does not start like one.
uint32_t NtlmMessageType(std::span<const uint8_t> message);

}  // namespace korva::rpc::detail
