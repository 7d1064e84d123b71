// The check of an NTLMv2 answer in our own code. The server leaves it to gss-ntlmssp's acceptor;
// dcomdump makes it itself to find the session key of a logon it watched, from the account's
// NT hash, so that it can open the sealed calls that followed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/rpc/detail/ntlm_messages.h"

namespace korva::rpc::detail {

// Checks an NTLMv2 answer (NTProofStr and the client's blob) against the account's NT hash and
// the challenge the server sent. The exported session key when the answer is right
// (`negotiatedFlags` tells whether the client sent it under key exchange); nullopt when the
// answer is wrong or not of that form.
std::optional<std::array<uint8_t, 16>> CheckNtlmV2(const NtlmAuthenticate& auth,
                                                   std::span<const uint8_t, 8> serverChallenge,
                                                   std::span<const uint8_t, 16> ntHash,
                                                   uint32_t negotiatedFlags);

}  // namespace korva::rpc::detail
