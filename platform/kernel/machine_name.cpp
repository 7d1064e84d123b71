#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "platform/kernel/detail/machine_name.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"

namespace korva::kernel {

namespace {

std::string_view FirstLabel(std::string_view name) {
    return name.substr(0, name.find('.'));
}

// Every address of 127.0.0.0/8 and ::1 reach this computer and no other (also as an
// IPv4-mapped IPv6 address, or in the brackets of a URL host).
bool IsLoopbackAddress(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.empty() || name.size() >= INET6_ADDRSTRLEN)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, name.data(), name.size());
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The resolver's fully qualified name of `host`, remembered per host name: the lookup may take
// a moment, and the host name rarely changes while a program runs.
std::string CanonicalNameOf(const std::string& host) {
    static std::mutex mutex;
    static std::string cachedHost;
    static std::string cachedName;
    {
        std::lock_guard lock(mutex);
        if (!cachedHost.empty() && cachedHost == host)
            return cachedName;
    }
    std::string canonical;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname)
            canonical = found->ai_canonname;
        freeaddrinfo(found);
    }
    std::lock_guard lock(mutex);
    cachedHost = host;
    cachedName = canonical;
    return canonical;
}

}  // namespace

bool NamesThisComputer(std::string_view machine, std::string_view hostName,
                       const std::function<std::string()>& canonicalName) {
    if (machine.starts_with("\\\\"))
        machine.remove_prefix(2);
    // A fully qualified name may end in the root's dot.
    if (machine.size() > 1 && machine.back() == '.')
        machine.remove_suffix(1);
    if (machine.empty() || EqualsIgnoringAsciiCase(machine, "localhost") ||
        IsLoopbackAddress(machine))
        return true;
    if (hostName.empty())
        return false;
    const std::string_view shortName = FirstLabel(hostName);
    if (EqualsIgnoringAsciiCase(machine, hostName) || EqualsIgnoringAsciiCase(machine, shortName))
        return true;
    // A fully qualified name of a host that the system knows only by its short name: only the
    // resolver can say whether the domain is ours.
    if (machine.find('.') == std::string_view::npos ||
        !EqualsIgnoringAsciiCase(FirstLabel(machine), shortName) || !canonicalName)
        return false;
    return EqualsIgnoringAsciiCase(machine, canonicalName());
}

}  // namespace korva::kernel

bool IsThisComputer(std::string_view machine) {
    const std::string host = GetComputerName();
    return korva::kernel::NamesThisComputer(
        machine, host, [&host] { return korva::kernel::CanonicalNameOf(host); });
}

bool IsThisComputer(std::u16string_view machine) {
    // Host names are ASCII; a name with other characters names no computer of ours, but it must
    // not become one by losing them in a conversion.
    for (const char16_t c : machine)
        if (c == 0 || c > 0x7F)
            return false;
    return IsThisComputer(std::string_view(Utf16ToUtf8(machine)));
}
