// What a peer without an account can hold of a server: connections that never log on (per
// address, in all, up to the logon deadline), PDUs before a bind, cancels that keep a
// connection open, and the memory of requests that never finish. Peers on 127.0.0.2 and
// 127.0.0.3 stand for other machines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rpc_test_support.h"

namespace korva::rpc {
namespace {

using namespace std::chrono_literals;
using test::kTestInterface;
using test::RawPeer;
using test::TestService;
using Clock = std::chrono::steady_clock;

// The server's log lines, for counting.
class LogLines {
  public:
    std::function<void(std::string_view)> Sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    size_t Containing(const std::string& text) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const std::string& line : lines_)
            n += line.find(text) != std::string::npos;
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool Echoes(uint16_t port) {
    Client client("127.0.0.1", port);
    CallReply reply;
    const auto stub = test::Pattern(100);
    return client.Call({kTestInterface, test::kEcho, stub}, &reply) == S_OK && reply.stub == stub;
}

// Reads the fragments of one answer; its type, or 0 when the connection ended first.
uint8_t ReadAnswer(RawPeer& peer, detail::Pdu* last) {
    std::vector<uint8_t> bytes;
    do {
        if (!peer.Read(&bytes, last, 10s))
            return 0;
    } while (last->type == detail::kResponse && !(last->flags & detail::kLastFrag));
    return last->type;
}

// Sends `size` octets of an echo request in fragments, the last one marked only if `finish`;
// stops when the server answers (a fault) and answers false when the connection fails.
bool SendRequest(RawPeer& peer, uint32_t callId, size_t size, bool first, bool finish) {
    constexpr size_t kChunk = 4096;
    for (size_t sent = 0; sent < size; sent += kChunk) {
        const size_t chunk = std::min(kChunk, size - sent);
        uint8_t flags = 0;
        if (first && sent == 0)
            flags |= detail::kFirstFrag;
        if (finish && sent + chunk == size)
            flags |= detail::kLastFrag;
        if (peer.socket().ReadableNow())
            return true;
        if (!peer.Send(test::RequestPdu(callId, 0, test::kEcho, test::Pattern(chunk), flags)))
            return false;
    }
    return true;
}

TEST(ConnectionLimits, PeersThatNeverLogOnAreHeldPerAddressUntilTheLogonDeadline) {
    LogLines log;
    ServerOptions options = TestService::Open();
    options.security.log = log.Sink();
    options.limits.logonTimeout = 60s;  // only the limit per address refuses here
    options.limits.maxPendingPerHost = 4;
    TestService service(options);
    ASSERT_NE(service.Port(), 0);

    std::vector<RawPeer> flood(12);
    for (RawPeer& peer : flood)
        ASSERT_TRUE(peer.ConnectFrom("127.0.0.2", service.Port()));
    // Accepted one after another: once this client is served, the flood has been admitted or
    // refused.
    EXPECT_TRUE(Echoes(service.Port()));
    EXPECT_EQ(service.server().PendingCount(), 4u);
    EXPECT_EQ(log.Containing("refusing a connection from 127.0.0.2: 4 of its connections"), 1u);
    size_t refused = 0;
    for (RawPeer& peer : flood)
        refused += peer.WaitClosed(100ms);
    EXPECT_EQ(refused, 8u);

    // A server with a short logon deadline closes those it admitted at the deadline, logged once.
    LogLines quickLog;
    options.security.log = quickLog.Sink();
    options.limits.logonTimeout = 500ms;
    TestService quick(options);
    const auto start = Clock::now();
    std::vector<RawPeer> idle(3);
    for (RawPeer& peer : idle)
        ASSERT_TRUE(peer.ConnectFrom("127.0.0.2", quick.Port()));
    for (RawPeer& peer : idle)
        EXPECT_TRUE(peer.WaitClosed(10s));
    EXPECT_GE(Clock::now() - start, options.limits.logonTimeout);
    EXPECT_EQ(quickLog.Containing("closing a connection from 127.0.0.2: no logon within 500 ms"),
              1u);
    EXPECT_TRUE(WaitFor([&] { return quick.server().PendingCount() == 0; }, 5s));
}

TEST(ConnectionLimits, ANewcomerDisplacesTheOldestPendingPeerOfTheAddressHoldingTheMost) {
    ServerOptions options = TestService::Open();
    options.limits.logonTimeout = 60s;
    options.limits.maxPendingPerHost = 4;
    options.limits.maxPendingConnections = 6;
    TestService service(options);
    ASSERT_NE(service.Port(), 0);

    // One connection of 127.0.0.2 has logged on (bound to a server that asks no logon).
    RawPeer bound;
    ASSERT_TRUE(bound.ConnectFrom("127.0.0.2", service.Port()));
    ASSERT_TRUE(bound.Bind(kTestInterface));
    ASSERT_TRUE(WaitFor([&] { return service.server().PendingCount() == 0; }, 5s));

    std::vector<RawPeer> second(4), third(2);
    for (RawPeer& peer : second)
        ASSERT_TRUE(peer.ConnectFrom("127.0.0.2", service.Port()));
    for (RawPeer& peer : third)
        ASSERT_TRUE(peer.ConnectFrom("127.0.0.3", service.Port()));
    ASSERT_TRUE(WaitFor([&] { return service.server().PendingCount() == 6; }, 5s));

    EXPECT_TRUE(Echoes(service.Port()));
    EXPECT_TRUE(second[0].WaitClosed(5s));
    for (size_t i = 1; i < second.size(); ++i)
        EXPECT_FALSE(second[i].socket().ReadableNow()) << i;
    for (RawPeer& peer : third)
        EXPECT_FALSE(peer.socket().ReadableNow());
    // The connection that had logged on still serves.
    ASSERT_TRUE(bound.Send(test::RequestPdu(2, 0, test::kEcho, test::Pattern(10))));
    detail::Pdu answer;
    EXPECT_EQ(ReadAnswer(bound, &answer), detail::kResponse);
}

TEST(ConnectionLimits, OnlyABindMayComeFirstAndCancelsKeepNothingOpen) {
    // Patient servers: only the refusal itself closes a connection within the test's waits.
    ServerOptions options = TestService::Open();
    options.limits.logonTimeout = 60s;
    options.idleTimeout = 60s;
    TestService service(options);
    ASSERT_NE(service.Port(), 0);
    const auto empty = [](uint8_t type) {
        return detail::EncodeEmpty(type, detail::kFirstFrag | detail::kLastFrag, 1);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> pdu;
    };
    const Case cases[] = {
        {"co_cancel", empty(detail::kCoCancel)},
        {"orphaned", empty(detail::kOrphaned)},
        {"auth3", empty(detail::kAuth3)},
        {"alter_context",
         detail::Frame(detail::kAlterContext, 3, 1,
                       detail::EncodeBindBody({5840, 5840, 0, {{0, kTestInterface, {kNdr20}}}}))},
        {"request", test::RequestPdu(1, 0, 0, {})},
    };
    for (const Case& c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(service.Port()));
        ASSERT_TRUE(peer.Send(c.pdu));
        EXPECT_TRUE(peer.WaitClosed(5s)) << c.what << " before a bind";
    }

    // Once bound, cancelling nothing does not keep an idle connection open.
    options.idleTimeout = 500ms;
    TestService impatient(options);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(impatient.Port()));
    ASSERT_TRUE(peer.Bind(kTestInterface));
    const auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < 5s) {
        closed = !peer.Send(empty(detail::kCoCancel)) || peer.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(ConnectionLimits, RequestsStillArrivingShareOneMemoryBudget) {
    LogLines log;
    ServerOptions options = TestService::Open();
    options.security.log = log.Sink();
    options.maxRequest = 1 << 20;
    options.limits.requestMemory = 3 << 19;  // 1.5 MiB
    TestService service(options);
    ASSERT_NE(service.Port(), 0);

    // The first peer holds most of the budget with a request it has not finished.
    constexpr size_t kHeld = 700 * 1024;
    RawPeer first;
    ASSERT_TRUE(first.Connect(service.Port()));
    ASSERT_TRUE(first.Bind(kTestInterface));
    ASSERT_TRUE(SendRequest(first, 2, kHeld, true, false));
    ASSERT_TRUE(WaitFor([&] { return service.server().RequestMemoryInUse() >= kHeld; }, 10s));

    // The second one's request does not fit beside it: refused as too busy, and dropped.
    RawPeer second;
    ASSERT_TRUE(second.Connect(service.Port()));
    ASSERT_TRUE(second.Bind(kTestInterface));
    SendRequest(second, 2, kHeld, true, true);
    detail::Pdu answer;
    ASSERT_EQ(ReadAnswer(second, &answer), detail::kFault);
    EXPECT_EQ(answer.status, kFaultServerTooBusy);
    EXPECT_TRUE(second.WaitClosed(5s));
    EXPECT_EQ(log.Containing("dropping a request from 127.0.0.1: the requests still arriving"), 1u);

    // The first one finishes and is answered; its memory is free for the next.
    ASSERT_TRUE(SendRequest(first, 2, 4096, false, true));
    EXPECT_EQ(ReadAnswer(first, &answer), detail::kResponse);
    RawPeer third;
    ASSERT_TRUE(third.Connect(service.Port()));
    ASSERT_TRUE(third.Bind(kTestInterface));
    ASSERT_TRUE(SendRequest(third, 2, kHeld, true, true));
    EXPECT_EQ(ReadAnswer(third, &answer), detail::kResponse);
    EXPECT_EQ(service.Served(), 2);
}

TEST(ConnectionLimits, ACallerWithoutAnAccountMayAskOnlySmallRequests) {
    // A server that asks a logon, with one interface open to anyone (as the endpoint mapper).
    ServerOptions options;
    options.security.minimumLevel = AuthLevel::Connect;
    options.security.log = [](std::string_view) {};
    Server server(options);
    server.Register(
        kTestInterface, 1,
        [](const CallContext&, std::span<const uint8_t> in, std::vector<uint8_t>* out) {
            out->assign(in.begin(), in.end());
            return 0u;
        },
        Callers::Anyone);
    uint16_t port = 0;
    ASSERT_EQ(server.Listen("127.0.0.1", 0, &port), S_OK);
    struct Case {
        size_t size;
        uint8_t answer;
    } const cases[] = {{1024, detail::kResponse}, {64 * 1024 + 1, detail::kFault}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(peer.Bind(kTestInterface));
        SendRequest(peer, 2, c.size, true, true);
        detail::Pdu answer;
        EXPECT_EQ(ReadAnswer(peer, &answer), c.answer);
    }
}

}  // namespace
}  // namespace korva::rpc
