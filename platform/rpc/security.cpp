// The factories: which provider serves which auth type, and the server's minimum level.
#include "platform/rpc/security.h"

#include <cstdio>
#include <string>

#include "platform/rpc/detail/none_context.h"
#include "platform/rpc/detail/ntlm_context.h"

namespace korva::rpc {

namespace {

// Sends a line to the configured sink, or to stderr when none is set.
void LogLine(const ServerSecurityConfig& config, const std::string& line) {
    if (config.log)
        config.log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// Connection-oriented RPC protects Call-level associations as Packet-level ones. Levels outside
// the known range are nullopt.
std::optional<AuthLevel> Effective(AuthLevel level) {
    // Relies on the enumerators' numeric order; a level cast from the wire, such as 0 or 7, gives
    // nullopt.
    if (level < AuthLevel::None || level > AuthLevel::Privacy)
        return std::nullopt;
    // Call (3) becomes Packet (4); every other known level stays as it is.
    return level == AuthLevel::Call ? AuthLevel::Packet : level;
}

}  // namespace

std::unique_ptr<SecurityContext> MakeClientSecurity(AuthType type, AuthLevel level,
                                                    const Identity& identity,
                                                    std::string_view targetHost) {
    const auto effective = Effective(level);
    switch (type) {
        case AuthType::None:
            return std::make_unique<detail::NoneContext>();
        case AuthType::Ntlm:
            // NTLM needs at least Connect, so a level of None or an unknown one gives no context.
            if (!effective || *effective < AuthLevel::Connect)
                return nullptr;
            return detail::MakeNtlmClient(*effective, identity, targetHost);
        // SPNEGO and any other type have no client context here.
        default:
            return nullptr;
    }
}

HRESULT MakeServerSecurity(AuthType type, AuthLevel level, const ServerSecurityConfig& config,
                           std::string_view peerAddress, std::unique_ptr<SecurityContext>* out) {
    if (!out)
        return E_POINTER;
    // Cleared first, so *out is empty on every failure path.
    out->reset();
    const std::string peer(peerAddress);
    // With no authentication the requested level is ignored and the bind counts as None against
    // the minimum.
    const auto effective = type == AuthType::None ? AuthLevel::None : Effective(level);
    if (!effective || (type != AuthType::None && *effective < AuthLevel::Connect)) {
        LogLine(config, "rpc: refused a bind from " + peer + " with auth level " +
                            std::to_string(static_cast<int>(level)));
        return E_INVALIDARG;
    }
    // Example: with the default minimum of Connect, a bind without authentication is None and gets
    // E_ACCESSDENIED; the server then keeps the connection only for interfaces open to anyone.
    if (*effective < config.minimumLevel) {
        LogLine(config, "rpc: refused a bind from " + peer + " at level " +
                            std::to_string(static_cast<int>(*effective)) + ", below the minimum " +
                            std::to_string(static_cast<int>(config.minimumLevel)));
        return E_ACCESSDENIED;
    }
    switch (type) {
        case AuthType::None:
            *out = std::make_unique<detail::NoneContext>();
            return S_OK;
        case AuthType::Ntlm:
        // SPNEGO carries NTLM, so both come from the NTLM factory, which is told which type it
        // serves.
        case AuthType::Spnego:
            *out = detail::MakeNtlmServer(type, *effective, config, peerAddress);
            return S_OK;
        default:
            // Only an auth type with no provider reaches this point, as the level checks above
            // have already passed.
            LogLine(config, "rpc: refused a bind from " + peer + " with auth type " +
                                std::to_string(static_cast<int>(type)));
            return SEC_E_SECPKG_NOT_FOUND;
    }
}

}  // namespace korva::rpc
