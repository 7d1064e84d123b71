// A raw TCP ping-pong on loopback, the floor any remote call of the same sizes is held against:
// the client writes a request of `request` octets, an echo thread answers `reply` octets.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace korva::bench {

namespace detail {

// Sends or receives exactly `n` octets; false when the peer went or the socket failed.
inline bool Exactly(int fd, uint8_t* data, size_t n, bool send) {
    size_t done = 0;
    while (done < n) {
        const ssize_t k = send ? ::send(fd, data + done, n - done, MSG_NOSIGNAL)
                               : ::recv(fd, data + done, n - done, 0);
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

inline void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace detail

inline void RawTcpPingPong(benchmark::State& state, size_t request, size_t reply) {
    if (request == 0 || reply == 0) {
        state.SkipWithError("no sizes to play");
        return;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        close(listener);
        return;
    }
    std::thread echo([&] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        detail::NoDelay(fd);
        std::vector<uint8_t> in(request), out(reply, 2);
        while (detail::Exactly(fd, in.data(), request, false) &&
               detail::Exactly(fd, out.data(), reply, true)) {
        }
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    detail::NoDelay(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no loopback connection");
    } else {
        std::vector<uint8_t> out(request, 1), in(reply);
        for (auto _ : state) {
            if (!detail::Exactly(fd, out.data(), request, true) ||
                !detail::Exactly(fd, in.data(), reply, false)) {
                state.SkipWithError("ping-pong broke");
                break;
            }
        }
    }
    close(fd);
    shutdown(listener, SHUT_RDWR);  // an echo thread still in accept returns
    echo.join();
    close(listener);
}

}  // namespace korva::bench
