// Octets written as hexadecimal text in the tests, and a check that a reader fails cleanly on
// every truncation of a good stub.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/rpc/ndr.h"

namespace korva::dcom::test {

using Bytes = std::vector<uint8_t>;

// "0a 0b0c" -> {0x0a, 0x0b, 0x0c}; anything but hexadecimal digits is skipped.
inline Bytes Hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Runs `read` on every proper prefix of `stub`; each must fail the reader (and not crash, which
// the sanitizer builds watch). Answers the first prefix length that did not fail, or -1.
inline long FirstTruncationAccepted(const Bytes& stub,
                                    const std::function<bool(rpc::NdrReader&)>& read) {
    for (size_t n = 0; n < stub.size(); ++n) {
        rpc::NdrReader r({stub.data(), n});
        const bool ok = read(r);
        if (ok && r.Ok())
            return static_cast<long>(n);
    }
    return -1;
}

}  // namespace korva::dcom::test
