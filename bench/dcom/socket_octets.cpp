/*
 * Lists this process's descriptors, keeps those that are TCP sockets, and snapshots per descriptor
 * the bytes the peer acknowledged and the bytes received; BusiestBetween compares two snapshots by
 * descriptor.
 */
#include "bench/dcom/socket_octets.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>

namespace korva::bench {

std::map<int, Octets> SocketOctets() {
    std::map<int, Octets> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat st {};
        // Entries like "." and ".." parse no digits, so end stays at d_name and they are skipped.
        if (end == entry->d_name || *end || fstat(static_cast<int>(fd), &st) != 0 ||
            !S_ISSOCK(st.st_mode))
            continue;
        tcp_info info{};
        socklen_t length = sizeof info;
        // A kernel may fill a shorter tcp_info; skip sockets whose reply stops before
        // tcpi_bytes_received.
        if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            continue;
        out[static_cast<int>(fd)] = {info.tcpi_bytes_acked, info.tcpi_bytes_received};
    }
    closedir(dir);
    return out;
}

Octets BusiestBetween(const std::map<int, Octets>& before, const std::map<int, Octets>& after) {
    Octets best;
    for (const auto& [fd, now] : after) {
        auto it = before.find(fd);
        // A connection opened after `before` was taken is never chosen.
        if (it == before.end())
            continue;
        const Octets delta{now.sent - it->second.sent, now.received - it->second.received};
        // With strict >, a tie keeps the earlier descriptor, and if nothing was received the
        // result stays zero.
        if (delta.received > best.received)
            best = delta;
    }
    return best;
}

}  // namespace korva::bench
