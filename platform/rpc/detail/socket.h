// TCP sockets with deadlines: every wait is a poll bounded by a steady-clock deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/hresult.h"

namespace korva::rpc::detail {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class Io { Ok, Closed, Timeout, Error };

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves `host` and tries its addresses until one connects or the deadline passes.
    // RPC_S_SERVER_UNAVAILABLE on any failure, with a failure note (remote_results.h) that names
    // the address, the port and what happened; a name that does not resolve is noted as
    // WSAHOST_NOT_FOUND, a connection that was not answered in time as RPC_E_TIMEOUT.
    // *unanswered (when given) tells whether the failure means the machine is away: no address
    // answered at all, neither accepting nor refusing (unanswered in time, or unreachable).
    static HRESULT Connect(const std::string& host, uint16_t port, Deadline deadline, Socket* out,
                           bool* unanswered = nullptr);
    // A listening socket; *bound receives the port (useful with port 0).
    static HRESULT Listen(const std::string& address, uint16_t port, Socket* out, uint16_t* bound);

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close();
    // Wakes any thread waiting on the socket (it then sees Closed) without closing the file
    // descriptor under it.
    void Shutdown();

    Io SendAll(std::span<const uint8_t> data, Deadline deadline);
    Io RecvExact(uint8_t* data, size_t size, Deadline deadline);
    // Receives at least one and at most `size` octets into data (*got says how many), waiting
    // until the deadline. With `waitFirst` it polls before it reads: for an answer that cannot
    // have arrived yet, which saves the read that would only say so.
    Io RecvSome(uint8_t* data, size_t size, Deadline deadline, bool waitFirst, size_t* got);
    // Whether something (data, end of stream, an error) is waiting to be read right now.
    bool ReadableNow() const;
    // "address:port" of the peer.
    std::string PeerAddress() const;
    uint16_t LocalPort() const;
    // Small PDUs go out at once: calls are request/response, Nagle would only add delay.
    void NoDelay();

  private:
    int fd_ = -1;
};

// Waits up to `deadline` for the socket or for `wake` (another descriptor, may be -1) to become
// readable: 1 socket, 2 wake, 0 timeout, -1 error.
int WaitReadable(int fd, int wake, Deadline deadline);

// Waits until `events` on fd or the deadline: >0 ready, 0 timeout, <0 error. On a thread inside a
// ServeWhileWaiting scope (client.h) the same poll watches the scope's work descriptor and
// serves it whenever it is readable, then waits on.
int WaitFor(int fd, short events, Deadline deadline);

// Whether the calling thread serves work of its own while it waits (a ServeWhileWaiting scope).
bool ServingWhileWaiting();

}  // namespace korva::rpc::detail
