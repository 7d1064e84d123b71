#include "platform/rpc/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/com/remote_results.h"
#include "platform/rpc/detail/channel.h"
#include "platform/rpc/detail/unanswering_hosts.h"

namespace korva::rpc {

using namespace detail;

namespace {

// A pooled association idle longer than this is closed rather than reused: servers close idle
// connections too, and a reuse racing that close would fail a call for nothing.
constexpr auto kPoolIdleLimit = std::chrono::seconds(60);

struct Association {
    Channel channel;
    std::map<SyntaxId, uint16_t> contexts;
    uint16_t nextContext = 0;
    uint32_t nextCallId = 1;
    bool healthy = true;
    bool answered = false;  // a request of it was answered: its logon was accepted
    Clock::time_point lastUsed = Clock::now();
};

HRESULT IoFailure(Io io, bool delivered) {
    if (io == Io::Timeout)
        return RPC_E_TIMEOUT;
    return delivered ? RPC_S_CALL_FAILED_HR : RPC_E_DISCONNECTED;
}

HRESULT BindNakToHResult(uint16_t reason, bool secured) {
    switch (reason) {
        case kNakAuthTypeNotRecognized:
            return RPC_S_UNKNOWN_AUTHN_SERVICE_HR;
        case kNakInvalidChecksum:
            return E_ACCESSDENIED;
        case kNakLocalLimitExceeded:
        case 1:  // temporary congestion
            return RPC_S_SERVER_TOO_BUSY_HR;
        case kNakProtocolVersionNotSupported:
            return RPC_S_PROTOCOL_ERROR_HR;
        default:
            // A server refuses a secured bind it will not serve (level below its minimum,
            // unknown account) without a more precise reason.
            return secured ? E_ACCESSDENIED : RPC_S_SERVER_UNAVAILABLE_HR;
    }
}

HRESULT ContextResultToHResult(const ContextResult& r) {
    if (r.result == kAcceptance)
        return S_OK;
    if (r.reason == kAbstractSyntaxNotSupported)
        return RPC_S_UNKNOWN_IF_HR;
    if (r.reason == kTransferSyntaxesNotSupported)
        return RPC_S_UNSUPPORTED_TRANS_SYN_HR;
    return RPC_S_CALL_FAILED_DNE_HR;
}

// The bind-time feature negotiation offer: the prefix, then the bitmask (keep the connection
// after an orphaned PDU, which is how we abandon a call).
SyntaxId FeatureOffer() {
    SyntaxId s;
    s.uuid.Data1 = kFeatureUuidData1;
    s.uuid.Data2 = kFeatureUuidData2;
    s.uuid.Data3 = kFeatureUuidData3;
    s.uuid.Data4[0] = kFeatureKeepOnOrphan;
    s.major = 1;
    return s;
}

bool Cancelled() {
    const CallCancellation* cancellation = CallCancellation::Current();
    return cancellation && cancellation->Cancelled();
}

HRESULT CancelledCall() {
    NoteFailure(RPC_E_CALL_CANCELED, "the call was cancelled: the thread that made it is stopping");
    return RPC_E_CALL_CANCELED;
}

// "within 2.5 s", for the failure notes.
std::string Within(std::chrono::milliseconds wait) {
    char text[48];
    std::snprintf(text, sizeof text, "within %.1f s", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

}  // namespace

// A nested class is exported with its exported class unless it says otherwise.
struct __attribute__((visibility("hidden"))) Client::Impl {
    std::string host;
    uint16_t port;
    ClientOptions options;

    // Replies find their waiter without a reader thread: an association carries one call at a
    // time, taken from the pool by the calling thread, which writes its request and reads the
    // answer itself (matched by call id; anything else is a late answer to an abandoned call).
    // Threads calling at once take associations of their own. A shared reader would cost every
    // answer two thread switches, which is what a call on loopback mostly is.
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::unique_ptr<Association>> idle;
    size_t open = 0;
    uint32_t assocGroup = 0;  // joined by every association after the first
    // Waiting for an association, a thread that serves work of its own (ServeWhileWaiting) or
    // whose calls may be cancelled polls this instead of the condition: one count per
    // association given back while such threads wait, each wakes one of them.
    int releasedEvent = -1;
    size_t servingWaiters = 0;

    Impl(std::string h, uint16_t p, ClientOptions o)
        : host(std::move(h)), port(p), options(std::move(o)) {}
    ~Impl() {
        if (releasedEvent >= 0)
            close(releasedEvent);
    }

    HRESULT Acquire(Deadline deadline, std::unique_ptr<Association>* out);
    void Release(std::unique_ptr<Association> a);
    // *unanswered: the machine answered nothing (connection or bind unanswered, unreachable).
    HRESULT Connect(const SyntaxId& first, Deadline deadline, std::unique_ptr<Association>* out,
                    bool* unanswered);
    HRESULT Bind(Association& a, const SyntaxId& first, Deadline deadline, bool* staleGroup);
    HRESULT AlterContext(Association& a, const SyntaxId& iface, Deadline deadline);
    HRESULT Exchange(Association& a, std::span<const uint8_t> pdu, uint32_t callId,
                     Deadline deadline, std::vector<uint8_t>* bytes, Pdu* reply);
    HRESULT CallOn(Association& a, const CallRequest& request, Deadline deadline, CallReply* reply);
};

HRESULT Client::Impl::Acquire(Deadline deadline, std::unique_ptr<Association>* out) {
    std::unique_lock lock(mutex);
    for (;;) {
        while (!idle.empty()) {
            std::unique_ptr<Association> a = std::move(idle.back());
            idle.pop_back();
            // Something readable on an idle association is its end (or a shutdown PDU): it
            // is no longer usable.
            if (a->channel.ReadableNow() || Clock::now() - a->lastUsed > kPoolIdleLimit) {
                --open;
                continue;
            }
            *out = std::move(a);
            return S_OK;
        }
        if (open < std::max<size_t>(options.maxConnections, 1)) {
            ++open;
            return S_FALSE;  // the caller opens a new association
        }
        // A thread that serves its apartment or may be cancelled waits in a poll, which hears
        // of either.
        if (ServingWhileWaiting() || CallCancellation::Current()) {
            if (releasedEvent < 0)
                releasedEvent = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
            if (releasedEvent >= 0) {
                const int event = releasedEvent;
                ++servingWaiters;
                lock.unlock();
                const int ready = WaitFor(event, POLLIN, deadline);
                if (ready > 0) {
                    uint64_t one;
                    [[maybe_unused]] auto n = read(event, &one, sizeof one);
                }
                lock.lock();
                --servingWaiters;
                if (ready <= 0)
                    return RPC_E_TIMEOUT;
                continue;
            }
        }
        if (released.wait_until(lock, deadline) == std::cv_status::timeout)
            return RPC_E_TIMEOUT;
    }
}

void Client::Impl::Release(std::unique_ptr<Association> a) {
    std::lock_guard lock(mutex);
    if (a && a->healthy) {
        a->lastUsed = Clock::now();
        idle.push_back(std::move(a));
    } else {
        --open;
    }
    released.notify_one();
    if (servingWaiters > 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(releasedEvent, &one, sizeof one);
    }
}

HRESULT Client::Impl::Exchange(Association& a, std::span<const uint8_t> pdu, uint32_t callId,
                               Deadline deadline, std::vector<uint8_t>* bytes, Pdu* reply) {
    Io io = a.channel.Send(pdu, deadline);
    if (io != Io::Ok)
        return io == Io::Timeout ? RPC_E_TIMEOUT : RPC_S_SERVER_UNAVAILABLE_HR;
    for (;;) {
        HRESULT why = S_OK;
        io =
            a.channel.ReadFragment(bytes, reply, deadline, deadline - Clock::now(), deadline, &why);
        if (io == Io::Timeout)
            return RPC_E_TIMEOUT;
        if (io != Io::Ok)
            return FAILED(why) ? why : RPC_S_SERVER_UNAVAILABLE_HR;
        if (reply->callId == callId || reply->type == kBindNak)
            return S_OK;
        // An answer to something else on a fresh association: ignore it.
    }
}

HRESULT Client::Impl::Connect(const SyntaxId& first, Deadline deadline,
                              std::unique_ptr<Association>* out, bool* unanswered) {
    auto a = std::make_unique<Association>();
    a->channel.maxXmit = options.maxFragment;
    a->channel.maxRecv = options.maxFragment;
    const Deadline setup = std::min(deadline, Clock::now() + options.connectTimeout);
    if (HRESULT hr = Socket::Connect(host, port, setup, &a->channel.socket, unanswered); FAILED(hr))
        return hr;
    bool staleGroup = false;
    HRESULT hr = Bind(*a, first, setup, &staleGroup);
    if (staleGroup) {
        // The group we proposed is gone (its last connection closed, or the server
        // restarted): start a new one on a new connection.
        a = std::make_unique<Association>();
        a->channel.maxXmit = options.maxFragment;
        a->channel.maxRecv = options.maxFragment;
        hr = Socket::Connect(host, port, setup, &a->channel.socket, unanswered);
        if (SUCCEEDED(hr))
            hr = Bind(*a, first, setup, &staleGroup);
    }
    // The association setup has its own deadline: a server that accepts the connection but
    // never binds is as unavailable as one that refuses it.
    if (hr == RPC_E_TIMEOUT)
        *unanswered = true;
    if (hr == RPC_E_TIMEOUT && Clock::now() < deadline) {
        hr = RPC_S_SERVER_UNAVAILABLE_HR;
        NoteFailure(RPC_E_TIMEOUT, host + " port " + std::to_string(port) +
                                       " accepted the connection but did not answer its bind in "
                                       "time");
    }
    if (FAILED(hr))
        return hr;
    *out = std::move(a);
    return S_OK;
}

HRESULT Client::Impl::Bind(Association& a, const SyntaxId& first, Deadline deadline,
                           bool* staleGroup) {
    *staleGroup = false;
    Channel& ch = a.channel;
    const bool secured = options.authType != AuthType::None && options.authLevel != AuthLevel::None;
    std::vector<uint8_t> token;
    if (secured) {
        ch.security =
            MakeClientSecurity(options.authType, options.authLevel, options.identity, host);
        if (!ch.security)
            return RPC_S_UNKNOWN_AUTHN_SERVICE_HR;
        if (HRESULT hr = ch.security->Step({}, &token); FAILED(hr))
            return hr;
        ch.protection.authType = static_cast<uint8_t>(options.authType);
        ch.protection.authLevel = static_cast<uint8_t>(ch.security->Level());
        ch.protection.authContextId = 0;
    }
    const bool offerHeaderSigning = secured && options.authLevel >= AuthLevel::Packet;

    uint32_t group;
    {
        std::lock_guard lock(mutex);
        group = assocGroup;
    }
    BindSpec bind{options.maxFragment, options.maxFragment, group, {}};
    bind.contexts.push_back({0, first, {kNdr20}});
    bind.contexts.push_back({1, first, {FeatureOffer()}});
    const uint32_t callId = a.nextCallId++;
    AuthSpec auth{ch.protection.authType, ch.protection.authLevel, ch.protection.authContextId,
                  token, 0};
    const auto pdu =
        Frame(kBind, kFirstFrag | kLastFrag | (offerHeaderSigning ? kSupportHeaderSign : 0), callId,
              EncodeBindBody(bind), secured ? &auth : nullptr);
    std::vector<uint8_t> bytes;
    Pdu ack;
    if (HRESULT hr = Exchange(a, pdu, callId, deadline, &bytes, &ack); FAILED(hr))
        return hr;
    if (ack.type == kBindNak) {
        if (group != 0) {
            std::lock_guard lock(mutex);
            if (assocGroup == group)
                assocGroup = 0;
            *staleGroup = true;
        }
        return BindNakToHResult(ack.rejectReason, secured);
    }
    if (ack.type != kBindAck || ack.results.empty())
        return RPC_S_PROTOCOL_ERROR_HR;
    if (HRESULT hr = ContextResultToHResult(ack.results[0]); FAILED(hr))
        return hr;
    if (ack.results[0].transfer != kNdr20)
        return RPC_S_PROTOCOL_ERROR_HR;
    a.contexts[first] = 0;
    a.nextContext = 2;
    // We send no more than the server can receive, and accept what it said it sends.
    ch.maxXmit = std::min<size_t>(options.maxFragment, ack.maxRecv);
    ch.maxRecv = std::max<size_t>(options.maxFragment, ack.maxXmit);
    if (ch.maxXmit < 256)
        return RPC_S_PROTOCOL_ERROR_HR;
    {
        std::lock_guard lock(mutex);
        if (assocGroup == 0)
            assocGroup = ack.assocGroup;
    }
    if (!secured)
        return S_OK;

    ch.protection.headerSigning = offerHeaderSigning && (ack.flags & kSupportHeaderSign);
    if (!ack.hasAuth)
        return E_ACCESSDENIED;
    std::vector<uint8_t> next;
    if (HRESULT hr = ch.security->Step(ack.authValue, &next); FAILED(hr))
        return hr;
    if (!ch.security->Established())
        return SEC_E_OUT_OF_SEQUENCE;  // NTLM completes in three legs; we speak no other
    if (!next.empty()) {
        // auth3: four octets of pad, then the trailer with the last token.
        const uint8_t pad[4] = {};
        AuthSpec last{ch.protection.authType, ch.protection.authLevel, ch.protection.authContextId,
                      next, 0};
        const auto auth3 = Frame(
            kAuth3, kFirstFrag | kLastFrag | (ch.protection.headerSigning ? kSupportHeaderSign : 0),
            callId, pad, &last);
        if (ch.Send(auth3, deadline) != Io::Ok)
            return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    ch.protection.security = ch.security.get();
    return S_OK;
}

HRESULT Client::Impl::AlterContext(Association& a, const SyntaxId& iface, Deadline deadline) {
    const uint16_t id = a.nextContext++;
    BindSpec alter{options.maxFragment, options.maxFragment, 0, {{id, iface, {kNdr20}}}};
    const uint32_t callId = a.nextCallId++;
    const auto pdu = Frame(kAlterContext, kFirstFrag | kLastFrag, callId, EncodeBindBody(alter));
    std::vector<uint8_t> bytes;
    Pdu resp;
    if (HRESULT hr = Exchange(a, pdu, callId, deadline, &bytes, &resp); FAILED(hr)) {
        a.healthy = false;
        return hr;
    }
    if (resp.type == kFault)
        return FaultToHResult(resp.status);
    if (resp.type != kAlterContextResp || resp.results.size() != 1) {
        a.healthy = false;
        return RPC_S_PROTOCOL_ERROR_HR;
    }
    if (HRESULT hr = ContextResultToHResult(resp.results[0]); FAILED(hr))
        return hr;
    a.contexts[iface] = id;
    return S_OK;
}

HRESULT Client::Impl::CallOn(Association& a, const CallRequest& request, Deadline deadline,
                             CallReply* reply) {
    auto context = a.contexts.find(request.interfaceId);
    if (context == a.contexts.end()) {
        if (HRESULT hr = AlterContext(a, request.interfaceId, deadline); FAILED(hr))
            return hr;
        context = a.contexts.find(request.interfaceId);
    }
    Channel& ch = a.channel;
    const uint32_t callId = a.nextCallId++;
    OutgoingCall call{kRequest,      callId,         context->second,
                      request.opnum, request.object, request.stub};
    Io io = Io::Ok;
    if (HRESULT hr = ch.SendCall(call, deadline, &io); FAILED(hr)) {
        a.healthy = false;
        return io != Io::Ok ? IoFailure(io, false) : hr;
    }

    Reassembler reassembler(options.maxResponse);
    std::vector<uint8_t> bytes;
    for (;;) {
        Pdu pdu;
        HRESULT why = S_OK;
        io = ch.ReadFragment(&bytes, &pdu, deadline, deadline - Clock::now(), deadline, &why);
        if (io != Io::Ok) {
            a.healthy = false;
            if (io == Io::Timeout || Cancelled()) {
                // Tell the server we gave up; the association is closed after this, so a late
                // answer can never be mistaken for another call's.
                const auto orphaned = EncodeEmpty(kOrphaned, kFirstFrag | kLastFrag, callId);
                ch.Send(orphaned, Clock::now() + std::chrono::milliseconds(100));
                return Cancelled() ? RPC_E_CALL_CANCELED : RPC_E_TIMEOUT;
            }
            return FAILED(why) ? why : IoFailure(io, true);
        }
        if (pdu.type == kShutdown) {
            a.healthy = false;  // finish this call, then let the association go
            continue;
        }
        if ((pdu.type == kResponse || pdu.type == kFault) && pdu.callId != callId)
            continue;  // a late answer to an abandoned call
        if (pdu.type == kFault) {
            // After a protocol error or a refusal the server closes the association.
            if (pdu.status == kFaultProtocolError || pdu.status == kFaultAccessDenied)
                a.healthy = false;
            reply->fault = pdu.status;
            reply->stub.clear();
            // A server learns in the auth3, which it does not answer, whether it takes the
            // logon; a refused one shows as the first request's access denied.
            if (pdu.status == kFaultAccessDenied && !a.answered && ch.protection.security &&
                options.authType != AuthType::None) {
                NoteFailure(SEC_E_LOGON_DENIED, host + " refused the logon of " +
                                                    options.identity.domain + "\\" +
                                                    options.identity.user);
                return SEC_E_LOGON_DENIED;
            }
            return FaultToHResult(pdu.status);
        }
        if (pdu.type != kResponse) {
            a.healthy = false;
            return RPC_S_PROTOCOL_ERROR_HR;
        }
        std::span<const uint8_t> stub;
        if (HRESULT hr = ch.Open(&bytes, pdu, &stub); FAILED(hr)) {
            a.healthy = false;
            return hr;
        }
        const HRESULT added = reassembler.Add(pdu, stub);
        if (FAILED(added)) {
            a.healthy = false;
            return added == E_OUTOFMEMORY ? RPC_S_CALL_FAILED_HR : added;
        }
        if (added == S_OK) {
            a.answered = true;
            reply->littleEndian = reassembler.First().littleEndian;
            reply->stub = reassembler.Take();
            reply->fault = 0;
            return S_OK;
        }
    }
}

Client::Client(std::string host, uint16_t port, ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(options))) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::Shared(const std::string& host, uint16_t port,
                                       const ClientOptions& options) {
    using Key =
        std::tuple<std::string, uint16_t, uint8_t, uint8_t, std::string, std::string, std::string>;
    static std::mutex mutex;
    static std::map<Key, std::weak_ptr<Client>> clients;
    const Key key{host,
                  port,
                  uint8_t(options.authType),
                  uint8_t(options.authLevel),
                  options.identity.domain,
                  options.identity.user,
                  options.identity.password};
    std::lock_guard lock(mutex);
    if (auto existing = clients[key].lock())
        return existing;
    auto client = std::make_shared<Client>(host, port, options);
    clients[key] = client;
    return client;
}

HRESULT Client::Call(const CallRequest& request, CallReply* reply) {
    const auto timeout = request.timeout.count() > 0 ? request.timeout : impl_->options.callTimeout;
    if (Cancelled())
        return CancelledCall();
    if (UnansweredState state = CheckUnanswered(impl_->host, impl_->port); state.unanswered) {
        if (state.recheckNow) {
            // A connection of its own, not one of the pool: the client may be gone before the
            // machine answers or the attempt gives up. Its bind carries no logon: any answer,
            // even a refusal, shows the machine is back, and the thread, which may outlive the
            // program's main, stays out of the security libraries.
            ClientOptions options = impl_->options;
            options.authType = AuthType::None;
            options.authLevel = AuthLevel::None;
            std::thread([host = impl_->host, port = state.recheckPort, options = std::move(options),
                         first = request.interfaceId, mark = std::move(state.recheckMark)] {
                Impl probe(host, port, options);
                std::unique_ptr<Association> a;
                bool unanswered = false;
                probe.Connect(first, Clock::now() + options.connectTimeout, &a, &unanswered);
                RecheckEnded(mark, port, !unanswered);
            }).detach();
        }
        NoteFailure(RPC_E_TIMEOUT, std::move(state.why));
        return RPC_E_TIMEOUT;
    }
    const Deadline deadline = Clock::now() + timeout;
    std::unique_ptr<Association> a;
    HRESULT hr = impl_->Acquire(deadline, &a);
    if (FAILED(hr))
        return Cancelled() ? CancelledCall() : hr;
    if (hr == S_FALSE) {
        bool unanswered = false;
        hr = impl_->Connect(request.interfaceId, deadline, &a, &unanswered);
        if (FAILED(hr)) {
            impl_->Release(nullptr);
            if (Cancelled())
                return CancelledCall();
            if (unanswered)
                NoteUnanswered(impl_->host, impl_->port, true,
                               "a connection " + Within(impl_->options.connectTimeout));
            return hr;
        }
    }
    hr = impl_->CallOn(*a, request, deadline, reply);
    impl_->Release(std::move(a));
    if (FAILED(hr) && Cancelled())
        return CancelledCall();
    if (hr == RPC_E_TIMEOUT) {
        NoteFailure(hr, impl_->host + " port " + std::to_string(impl_->port) +
                            " did not answer a call " + Within(timeout));
        NoteUnanswered(impl_->host, impl_->port, false, "a call " + Within(timeout));
    } else if (SUCCEEDED(hr))
        NoteAnswered(impl_->host, impl_->port);
    return hr;
}

void Client::CloseIdle() {
    std::lock_guard lock(impl_->mutex);
    impl_->open -= impl_->idle.size();
    impl_->idle.clear();
}

const std::string& Client::Host() const {
    return impl_->host;
}

uint16_t Client::Port() const {
    return impl_->port;
}

}  // namespace korva::rpc
