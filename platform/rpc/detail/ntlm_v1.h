// The server's own check of an NTLMv1 answer, for services that let older clients in.
// gss-ntlmssp's acceptor takes NTLMv1 only at a process-wide level at which its initiator answers
// with NTLMv1 as well, and our clients always answer with NTLMv2: so the acceptor stays at that
// level and such answers are checked here instead.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/rpc/detail/ntlm_messages.h"

namespace korva::rpc::detail {

// Checks an NTLMv1 answer with extended session security against the account's NT hash and the
// challenge this server sent. The exported session key when the answer is right
// (`negotiatedFlags` tells whether the client sent it under key exchange); nullopt when the
// answer is wrong or not of that form.
std::optional<std::array<uint8_t, 16>> CheckNtlmV1(const NtlmAuthenticate& auth,
                                                   std::span<const uint8_t, 8> serverChallenge,
                                                   std::span<const uint8_t, 16> ntHash,
                                                   uint32_t negotiatedFlags);

}  // namespace korva::rpc::detail
