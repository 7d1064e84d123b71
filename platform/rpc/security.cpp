// The factories: which provider serves which auth type, and the server's minimum level.
#include "platform/rpc/security.h"

#include <cstdio>
#include <string>

#include "platform/rpc/detail/none_context.h"

namespace korva::rpc {

namespace {

void LogLine(const ServerSecurityConfig& config, const std::string& line) {
    if (config.log)
        config.log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::unique_ptr<SecurityContext> MakeClientSecurity(AuthType type, AuthLevel /*level*/,
                                                    const Identity& /*identity*/,
                                                    std::string_view /*targetHost*/) {
    switch (type) {
        case AuthType::None:
            return std::make_unique<detail::NoneContext>();
        default:
            return nullptr;
    }
}

HRESULT MakeServerSecurity(AuthType type, AuthLevel level, const ServerSecurityConfig& config,
                           std::string_view peerAddress, std::unique_ptr<SecurityContext>* out) {
    if (!out)
        return E_POINTER;
    out->reset();
    const AuthLevel asked = type == AuthType::None ? AuthLevel::None : level;
    if (asked < config.minimumLevel) {
        LogLine(config, "rpc: refused a bind from " + std::string(peerAddress) + " at level " +
                            std::to_string(static_cast<int>(asked)) + ", below the minimum " +
                            std::to_string(static_cast<int>(config.minimumLevel)));
        return E_ACCESSDENIED;
    }
    switch (type) {
        case AuthType::None:
            *out = std::make_unique<detail::NoneContext>();
            return S_OK;
        default:
            LogLine(config, "rpc: refused a bind from " + std::string(peerAddress) +
                                " with auth type " + std::to_string(static_cast<int>(type)));
            return SEC_E_SECPKG_NOT_FOUND;
    }
}

}  // namespace korva::rpc
