// The NTLM security contexts: gss-ntlmssp runs the token exchange, our NtlmSession protects the
// fragments with the session key it yields.
#pragma once

#include <memory>
#include <string_view>

#include "platform/rpc/security.h"

namespace korva::rpc::detail {

// `level` is already raised from Call to Packet.
std::unique_ptr<SecurityContext> MakeNtlmClient(AuthLevel level, const Identity& identity,
                                                std::string_view targetHost);
// `type` is Ntlm or Spnego (SPNEGO carrying NTLM).
std::unique_ptr<SecurityContext> MakeNtlmServer(AuthType type, AuthLevel level,
                                                const ServerSecurityConfig& config,
                                                std::string_view peerAddress);

}  // namespace korva::rpc::detail
