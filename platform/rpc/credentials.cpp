// The client's credentials file: which identity to present to which machine.
#include <cstdlib>
#include <string>

#include "platform/rpc/detail/private_file.h"
#include "platform/rpc/security.h"
#include "platform/text/text.h"

namespace korva::rpc {

namespace {

std::string CredentialsPath() {
    if (const char* path = std::getenv("KORVA_CREDENTIALS"); path && *path)
        return path;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/korva/credentials";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/korva/credentials";
}

}  // namespace

std::optional<Identity> LookupCredentials(std::string_view machine, HRESULT* why) {
    HRESULT ignored = S_OK;
    HRESULT& result = why ? *why : ignored;
    std::string content, reason;
    result = detail::ReadPrivateFile(CredentialsPath(), &content, &reason);
    if (FAILED(result))
        return std::nullopt;
    std::vector<std::string_view> fields;
    for (std::string_view line : detail::EntryLines(content)) {
        if (!detail::SplitFields(line, 3, &fields))
            continue;
        if (fields[0] != "*" && !EqualsIgnoringAsciiCase(fields[0], machine))
            continue;
        return Identity{std::string(fields[1]), std::string(fields[2]), std::string(fields[3])};
    }
    result = SEC_E_NO_CREDENTIALS;
    return std::nullopt;
}

}  // namespace korva::rpc
