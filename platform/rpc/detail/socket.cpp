/*
 * Non-blocking TCP sockets for the RPC layer, where every wait is bounded by a deadline. Connect
 * and Listen resolve with getaddrinfo and try each address in turn; Connect leaves a readable
 * failure note through NoteFailure. Every blocking step waits in WaitFor, which polls the socket
 * together with the current call's cancellation descriptor and the thread's served-work
 * descriptor. A thread waiting for a reply can therefore be cancelled, or can serve work queued to
 * it. ServeWhileWaiting puts that work into a thread-local slot and puts the earlier one back on
 * destruction, so such scopes nest.
 */
#include "platform/rpc/detail/socket.h"

#include "platform/com/remote_results.h"
#include "platform/rpc/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korva::rpc::detail {

namespace {

// Rounds up by one millisecond so poll does not wake just short of the deadline. The cap of 2^30
// keeps the value within int.
int MillisecondsUntil(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// The calling thread's work to serve while it waits (see ServeWhileWaiting).
struct ServedWork {
    int descriptor = -1;
    void (*serve)() = nullptr;
};
// Each thread has its own slot; a descriptor of -1 means there is no work to serve.
thread_local ServedWork servedWork;

void SetNoDelay(int fd) {
    int one = 1;
    // Turning off Nagle's algorithm sends small PDUs at once instead of holding them for more
    // data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string Describe(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    if (address->sa_family == AF_INET6) {
        auto* in = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    return text;
}

// "plant-a (10.77.0.1) port 135 refused the connection: ...", for the failure note.
std::string ConnectFailure(const std::string& host, const sockaddr* address, int error,
                           Clock::duration waited) {
    std::string where = Describe(address);
    // rfind is used because an IPv6 address holds colons of its own: "[fe80::1]:135" splits into
    // "[fe80::1]" and "135", and the brackets are then stripped.
    const size_t colon = where.rfind(':');
    std::string port = where.substr(colon + 1);
    where.erase(colon);
    if (!where.empty() && where.front() == '[')
        where = where.substr(1, where.size() - 2);
    // The numeric address is shown only when it differs from the name the caller gave.
    if (where != host)
        where = host + " (" + where + ")";
    where += " port " + port;
    switch (error) {
        case ECONNREFUSED:
            return where + " refused the connection: nothing listens there";
        case ETIMEDOUT: {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(ms) / 1000.0);
            return where + " did not answer within " + seconds +
                   " s: a firewall drops the traffic, or the machine is off or not on the network";
        }
        case EHOSTUNREACH:
        case ENETUNREACH:
            return where + " cannot be reached from here (" + std::strerror(error) +
                   "): check the address and the network's routes";
        default:
            return where + ": " + std::strerror(error);
    }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Socket::Shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// Tries the resolved addresses in order until one connects or the deadline passes. A non-blocking
// connect is awaited with POLLOUT, and its outcome is read from SO_ERROR. `unanswered` is set when
// nothing answered at all, which suggests a missing machine rather than a missing service.
HRESULT Socket::Connect(const std::string& host, uint16_t port, Deadline deadline, Socket* out,
                        bool* unanswered) {
    const auto start = Clock::now();
    if (unanswered)
        *unanswered = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // Resolution failures that mean "no such name", including a temporary failure, are noted as
    // host-not-found; the caller always gets server-unavailable.
    if (resolved != 0 || !list) {
        // The caller tries its next address either way; the note keeps the finer code.
        NoteFailure(resolved == EAI_NONAME || resolved == EAI_FAIL || resolved == EAI_NODATA ||
                            resolved == EAI_AGAIN
                        ? WSAHOST_NOT_FOUND_HR
                        : RPC_S_SERVER_UNAVAILABLE_HR,
                    "the name " + host + " does not resolve to an address (" +
                        gai_strerror(resolved) + ")");
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    HRESULT result = RPC_S_SERVER_UNAVAILABLE_HR;
    std::string why;
    bool timedOut = false;
    bool anyAnswered = false;  // an address accepted or refused: the machine is there
    // The loop also stops when the deadline passes, even if some addresses were never tried.
    for (addrinfo* a = list; a && Clock::now() < deadline; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        Socket s(fd);
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // errno is captured at once, before anything else can overwrite it.
        int error = rc == 0 ? 0 : errno;
        if (rc != 0 && error == EINPROGRESS) {
            const int ready = WaitFor(fd, POLLOUT, deadline);
            if (ready < 0) {
                why = "the connection to " + host + " was cancelled";
                anyAnswered = true;  // nothing is known of the machine
                break;
            }
            // WaitFor returns 0 only once the deadline has passed, so the loop condition ends the
            // search after this continue.
            if (ready == 0) {
                why = ConnectFailure(host, a->ai_addr, ETIMEDOUT, Clock::now() - start);
                timedOut = true;
                continue;
            }
            // After the wait, SO_ERROR holds the result of the connect: 0 for success or the errno
            // it failed with.
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
        if (error != 0) {
            why = ConnectFailure(host, a->ai_addr, error, Clock::now() - start);
            // A refusal or other error means a machine replied; unreachable routes and timeouts do
            // not.
            if (error != EHOSTUNREACH && error != ENETUNREACH && error != ETIMEDOUT)
                anyAnswered = true;
            continue;
        }
        SetNoDelay(fd);
        *out = std::move(s);
        result = S_OK;
        break;
    }
    freeaddrinfo(list);
    if (unanswered)
        *unanswered = FAILED(result) && !anyAnswered && !why.empty();
    // A connection that was not answered is noted as a timeout: someone may be there.
    if (FAILED(result))
        NoteFailure(timedOut ? RPC_E_TIMEOUT : result,
                    why.empty() ? "no address of " + host + " could be tried" : why);
    return result;
}

// An empty address binds every local address through AI_PASSIVE. Port 0 lets the kernel choose,
// and the chosen port is reported through `bound`.
HRESULT Socket::Listen(const std::string& address, uint16_t port, Socket* out, uint16_t* bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &list) !=
            0 ||
        !list)
        return RPC_S_SERVER_UNAVAILABLE_HR;
    HRESULT result = RPC_S_SERVER_UNAVAILABLE_HR;
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        Socket s(fd);
        int one = 1;
        // SO_REUSEADDR lets a restarted listener bind its port while old connections on it are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0)
            continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        if (bound)
            *bound = local.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        *out = std::move(s);
        result = S_OK;
        break;
    }
    freeaddrinfo(list);
    return result;
}

// MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE. Partial sends
// continue from where they stopped, and the socket is waited on only when it would block.
Io Socket::SendAll(std::span<const uint8_t> data, Deadline deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int w = WaitFor(fd_, POLLOUT, deadline);
            if (w == 0)
                return Io::Timeout;
            if (w < 0)
                return Io::Error;
            continue;
        }
        return errno == EPIPE || errno == ECONNRESET ? Io::Closed : Io::Error;
    }
    return Io::Ok;
}

// Loops until exactly `size` bytes arrive. End of stream returns Closed even when part of the data
// has already arrived.
Io Socket::RecvExact(uint8_t* data, size_t size, Deadline deadline) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd_, data + got, size - got, 0);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0)
            return Io::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int w = WaitFor(fd_, POLLIN, deadline);
            if (w == 0)
                return Io::Timeout;
            if (w < 0)
                return Io::Error;
            continue;
        }
        return errno == ECONNRESET ? Io::Closed : Io::Error;
    }
    return Io::Ok;
}

// With waitFirst false, recv is tried first and the wait comes only on EAGAIN; EINTR retries the
// recv without waiting. The call returns after the first recv that yields any bytes.
Io Socket::RecvSome(uint8_t* data, size_t size, Deadline deadline, bool waitFirst, size_t* got) {
    *got = 0;
    bool wait = waitFirst;
    for (;;) {
        if (wait) {
            const int w = WaitFor(fd_, POLLIN, deadline);
            if (w == 0)
                return Io::Timeout;
            if (w < 0)
                return Io::Error;
        }
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) {
            *got = size_t(n);
            return Io::Ok;
        }
        if (n == 0)
            return Io::Closed;
        if (errno == EINTR) {
            wait = false;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait = true;
            continue;
        }
        return errno == ECONNRESET ? Io::Closed : Io::Error;
    }
}

bool Socket::ReadableNow() const {
    pollfd p{fd_, POLLIN, 0};
    // Any non-zero poll result counts, so an error, a hangup or a failed poll also reads as true.
    return poll(&p, 1, 0) != 0;
}

std::string Socket::PeerAddress() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "?";
    return Describe(reinterpret_cast<sockaddr*>(&peer));
}

uint16_t Socket::LocalPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    // The address family decides which structure holds the port.
    return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

void Socket::NoDelay() {
    SetNoDelay(fd_);
}

// Returns a positive count when `fd` is ready, 0 once the deadline has passed, and -1 on
// cancellation or a poll error. Served work runs in between, and the wait then goes on unless `fd`
// became ready in the same poll.
int WaitFor(int fd, short events, Deadline deadline) {
    const CallCancellation* cancellation = CallCancellation::Current();
    const int cancelled = cancellation ? cancellation->WakeDescriptor() : -1;
    for (;;) {
        // Read again each turn: serving may run a nested call that sets and restores it.
        const ServedWork work = servedWork;
        // Unused entries have a negative descriptor, which poll skips.
        pollfd p[3] = {{fd, events, 0}, {cancelled, POLLIN, 0}, {work.descriptor, POLLIN, 0}};
        const int n = poll(p, 3, MillisecondsUntil(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return n;
        // Cancellation is checked before the served work and the socket, so it wins even when data
        // is waiting.
        if (cancelled >= 0 && p[1].revents)
            return -1;  // the caller asks CallCancellation why
        if (work.descriptor >= 0 && p[2].revents) {
            work.serve();
            if (!p[0].revents)
                continue;
            return 1;
        }
        // poll can return slightly before the deadline because of rounding, so a timeout counts
        // only once the deadline has really passed.
        if (n == 0 && Clock::now() < deadline)
            continue;
        return n;
    }
}

// True only inside a ServeWhileWaiting scope that installed a valid descriptor.
bool ServingWhileWaiting() {
    return servedWork.descriptor >= 0;
}

// Returns 1 when `fd` is readable, 2 when `wake` fired (2 wins when both fired), 0 at the
// deadline, and -1 on a poll error. A negative `wake` is left out of the poll.
int WaitReadable(int fd, int wake, Deadline deadline) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int n = poll(p, wake >= 0 ? 2 : 1, MillisecondsUntil(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            if (Clock::now() < deadline)
                continue;
            return 0;
        }
        if (wake >= 0 && p[1].revents)
            return 2;
        return 1;
    }
}

}  // namespace korva::rpc::detail

namespace korva::rpc {

// The earlier work is saved whether or not new work is installed. An invalid descriptor or a null
// function leaves the earlier work in effect for this scope.
ServeWhileWaiting::ServeWhileWaiting(int work, void (*serve)()) {
    detail::ServedWork& current = detail::servedWork;
    previousWork_ = current.descriptor;
    previousServe_ = current.serve;
    if (work >= 0 && serve)
        current = {work, serve};
}

ServeWhileWaiting::~ServeWhileWaiting() {
    // The earlier slot is restored even when the constructor installed nothing, so nested scopes
    // unwind in order.
    detail::servedWork = {previousWork_, previousServe_};
}

}  // namespace korva::rpc
