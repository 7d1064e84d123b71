// The octets this process's TCP connections have sent and received so far, read from the kernel
// (TCP_INFO): what one remote call puts on the wire, without a capture.
#pragma once

#include <cstdint>
#include <map>

namespace korva::bench {

struct Octets {
    uint64_t sent = 0, received = 0;
};

// Per open TCP socket of this process, by descriptor.
std::map<int, Octets> SocketOctets();

// The connection that received the most between two readings, and what it sent and received in
// between.
Octets BusiestBetween(const std::map<int, Octets>& before, const std::map<int, Octets>& after);

}  // namespace korva::bench
