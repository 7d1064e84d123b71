// A small test server with the interfaces the transport tests call, and a raw peer that
// speaks PDUs by hand to drive the server and client into corners.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rpc/client.h"
#include "platform/rpc/detail/pdu.h"
#include "platform/rpc/detail/socket.h"
#include "platform/rpc/ndr.h"
#include "platform/rpc/server.h"

namespace korva::rpc::test {

// Operations of the test interface.
enum TestOp : uint16_t {
    kEcho = 0,       // answers the stub it received
    kDescribe = 1,   // answers: u32 opnum, u32 has object, GUID object, u32 connection, u32 LE
    kFaultWith = 2,  // faults with the u32 status in the stub
    kHold = 3,       // answers only once Release() is called (or after 10 s)
    kSized = 4,      // answers as many octets (pattern i*7) as the u32 in the stub asks
    kOperations = 5
};

inline const SyntaxId kTestInterface{MakeGuid("6B1F8A10-3C2D-4E5F-8A9B-0C1D2E3F4A5B"), 1, 0};
inline const SyntaxId kSecondInterface{MakeGuid("7C2E9B21-4D3E-4F60-9BAC-1D2E3F405B6C"), 2, 1};

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 7) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(i * seed + (i >> 8));
    return v;
}

class TestService {
  public:
    explicit TestService(ServerOptions options = Open()) : server_(std::move(options)) {
        auto handler = [this](const CallContext& call, std::span<const uint8_t> in,
                              std::vector<uint8_t>* out) { return Serve(call, in, out); };
        server_.Register(kTestInterface, kOperations, handler);
        server_.Register(kSecondInterface, kOperations, handler);
        if (FAILED(server_.Listen("127.0.0.1", 0, &port_)))
            port_ = 0;
    }
    ~TestService() {
        Release();
        server_.Stop();
    }

    // A server that serves calls without authentication.
    static ServerOptions Open() {
        ServerOptions o;
        o.security.minimumLevel = AuthLevel::None;
        o.security.log = [](std::string_view) {};
        return o;
    }

    uint16_t Port() const { return port_; }
    Server& server() { return server_; }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits (bounded) until a kHold call is being held.
    bool WaitHolding(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return holding_ > 0; });
    }
    int Served() const { return served_; }
    CallContext LastCall() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    uint32_t Serve(const CallContext& call, std::span<const uint8_t> in,
                   std::vector<uint8_t>* out) {
        ++served_;
        {
            std::lock_guard lock(mutex_);
            last_ = call;
        }
        NdrReader r(in, call.littleEndian);
        switch (call.opnum) {
            case kEcho:
                out->assign(in.begin(), in.end());
                return 0;
            case kDescribe: {
                NdrWriter w;
                w.U32(call.opnum);
                w.U32(call.object ? 1 : 0);
                w.Guid(call.object.value_or(GUID{}));
                w.U32(static_cast<uint32_t>(call.connection));
                w.U32(call.littleEndian ? 1 : 0);
                w.U32(r.U32());  // echo of the first u32, read in the caller's byte order
                *out = w.Take();
                return 0;
            }
            case kFaultWith:
                return r.U32();
            case kHold: {
                std::unique_lock lock(mutex_);
                ++holding_;
                changed_.notify_all();
                changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
                --holding_;
                out->assign(in.begin(), in.end());
                return 0;
            }
            case kSized:
                *out = Pattern(r.U32());
                return 0;
        }
        return kFaultOpRangeError;
    }

    Server server_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int holding_ = 0;
    std::atomic<int> served_{0};
    CallContext last_;
};

// A TCP peer driven PDU by PDU.
class RawPeer {
  public:
    using Clock = std::chrono::steady_clock;

    bool Connect(uint16_t port) {
        return SUCCEEDED(detail::Socket::Connect("127.0.0.1", port,
                                                 Clock::now() + std::chrono::seconds(5), &socket_));
    }
    // Connects to 127.0.0.1:`port` from another loopback address (127.0.0.2 ...), which the
    // server sees as another machine.
    bool ConnectFrom(const char* source, uint16_t port) {
        detail::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (!s.Valid() || inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
            ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(s.Fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            fcntl(s.Fd(), F_SETFL, fcntl(s.Fd(), F_GETFL) | O_NONBLOCK) != 0)
            return false;
        socket_ = std::move(s);
        return true;
    }
    bool Send(std::span<const uint8_t> bytes) {
        return socket_.SendAll(bytes, Clock::now() + std::chrono::seconds(5)) == detail::Io::Ok;
    }
    // Reads one PDU; false on end of stream, error, or nothing within `limit`.
    bool Read(std::vector<uint8_t>* bytes, detail::Pdu* pdu,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = Clock::now() + limit;
        bytes->resize(detail::kHeaderSize);
        if (socket_.RecvExact(bytes->data(), detail::kHeaderSize, deadline) != detail::Io::Ok)
            return false;
        detail::Pdu header;
        if (FAILED(detail::DecodeHeader(*bytes, &header)))
            return false;
        bytes->resize(header.fragLength);
        if (socket_.RecvExact(bytes->data() + detail::kHeaderSize,
                              header.fragLength - detail::kHeaderSize, deadline) != detail::Io::Ok)
            return false;
        return SUCCEEDED(detail::DecodePdu(*bytes, pdu));
    }
    // Waits for the peer to close the connection, skipping PDUs it sends first; false if it
    // is still open at `limit`.
    bool WaitClosed(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        uint8_t byte;
        for (;;) {
            auto io = socket_.RecvExact(&byte, 1, deadline);
            if (io == detail::Io::Closed)
                return true;
            if (io != detail::Io::Ok)
                return false;
        }
    }
    // bind with one NDR 2.0 context for `iface` (id 0); answers the bind_ack.
    bool Bind(const SyntaxId& iface, detail::Pdu* ack = nullptr) {
        detail::BindSpec bind{5840, 5840, 0, {{0, iface, {kNdr20}}}};
        if (!Send(detail::Frame(detail::kBind, detail::kFirstFrag | detail::kLastFrag, 1,
                                detail::EncodeBindBody(bind))))
            return false;
        detail::Pdu pdu;
        if (!Read(&last_, &pdu) || pdu.type != detail::kBindAck)
            return false;
        if (ack)
            *ack = pdu;
        return true;
    }
    detail::Socket& socket() { return socket_; }

  private:
    detail::Socket socket_;
    std::vector<uint8_t> last_;
};

// A request PDU (one fragment, no object) as the client sends it.
inline std::vector<uint8_t> RequestPdu(uint32_t callId, uint16_t context, uint16_t opnum,
                                       std::span<const uint8_t> stub,
                                       uint8_t flags = detail::kFirstFrag | detail::kLastFrag) {
    NdrWriter body;
    body.U32(static_cast<uint32_t>(stub.size()));
    body.U16(context);
    body.U16(opnum);
    body.Bytes(stub);
    return detail::Frame(detail::kRequest, flags, callId, body.Data());
}

}  // namespace korva::rpc::test
