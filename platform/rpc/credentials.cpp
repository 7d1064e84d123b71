// The client's credentials file: which identity to present to which machine.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/remote_results.h"
#include "platform/rpc/credentials_file.h"
#include "platform/rpc/detail/private_file.h"
#include "platform/rpc/security.h"
#include "platform/text/text.h"

namespace korva::rpc {

namespace {

bool IsNumericAddress(std::string_view name) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const bool numeric = getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found) == 0;
    if (found)
        freeaddrinfo(found);
    return numeric;
}

// The addresses `name` stands for, as text; none when it does not resolve.
std::vector<std::string> AddressesOf(std::string_view name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found) != 0)
        return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0)
            out.emplace_back(text);
    }
    freeaddrinfo(found);
    return out;
}

bool ShareAnAddress(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const std::string& x : a)
        for (const std::string& y : b)
            if (x == y)
                return true;
    return false;
}

}  // namespace

std::string CredentialsFilePath() {
    if (const char* path = std::getenv("KORVA_CREDENTIALS"); path && *path)
        return path;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/korva/credentials";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/korva/credentials";
}

// An entry also matches when it and `machine` name the same address, one of them written as an
// address (an entry `plant-a` for `10.77.0.1`); a failure is noted with the file's name and what
// to change in it.
std::optional<Identity> LookupCredentials(std::string_view machine, HRESULT* why) {
    HRESULT ignored = S_OK;
    HRESULT& result = why ? *why : ignored;
    const std::string path = CredentialsFilePath();
    std::string content, reason;
    result = detail::ReadPrivateFile(path, &content, &reason);
    if (FAILED(result)) {
        // An unusable file is as good as none for every machine.
        if (result == SEC_E_NO_CREDENTIALS)
            reason += ": make it, readable by you alone (chmod 600), with the line " +
                      std::string(machine) + ":DOMAIN:user:password";
        NoteFailure(result, reason);
        return std::nullopt;
    }
    // An entry naming the machine by its address matches the machine named otherwise, and the
    // other way round. Only a side given as an address makes the other be looked up, so plain
    // names never wait for the resolver.
    const bool machineNumeric = IsNumericAddress(machine);
    std::optional<std::vector<std::string>> machineAddresses;
    const auto sameAddress = [&](std::string_view entry) {
        const bool entryNumeric = IsNumericAddress(entry);
        if (!machineNumeric && !entryNumeric)
            return false;
        if (!machineAddresses)
            machineAddresses = AddressesOf(machine);
        return ShareAnAddress(*machineAddresses, AddressesOf(entry));
    };
    std::vector<std::string_view> fields;
    for (std::string_view line : detail::EntryLines(content)) {
        if (!detail::SplitFields(line, 3, &fields))
            continue;
        if (fields[0] != "*" && !EqualsIgnoringAsciiCase(fields[0], machine) &&
            !sameAddress(fields[0]))
            continue;
        return Identity{std::string(fields[1]), std::string(fields[2]), std::string(fields[3])};
    }
    result = SEC_E_NO_CREDENTIALS;
    NoteFailure(result, path + " has no entry for " + std::string(machine) + ": add the line " +
                            std::string(machine) + ":DOMAIN:user:password");
    return std::nullopt;
}

}  // namespace korva::rpc
