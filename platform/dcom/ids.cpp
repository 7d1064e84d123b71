#include <sys/random.h>

#include <cstring>

#include "platform/dcom/detail/ids.h"

namespace korva::dcom::detail {
namespace {

void Fill(void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = getrandom(bytes, size, 0);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        }
    }
}

}  // namespace

uint64_t RandomId() {
    uint64_t id = 0;
    while (id == 0)
        Fill(&id, sizeof id);
    return id;
}

GUID RandomGuid() {
    unsigned char b[16];
    Fill(b, sizeof b);
    b[7] = static_cast<unsigned char>((b[7] & 0x0F) | 0x40);  // version 4 (Data3's high nibble)
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant
    GUID g;
    std::memcpy(&g, b, sizeof g);
    return g;
}

GUID CausalityId() {
    // A random start per thread and a count from it: one system call per thread, not per call.
    thread_local const GUID start = RandomGuid();
    thread_local uint64_t calls = 0;
    const uint64_t n = ++calls;
    GUID g = start;
    g.Data1 ^= static_cast<uint32_t>(n);
    g.Data2 ^= static_cast<uint16_t>(n >> 32);
    return g;
}

}  // namespace korva::dcom::detail
