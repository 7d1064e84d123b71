#include "platform/rpc/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/rpc/detail/channel.h"
#include "platform/rpc/detail/management.h"
#include "platform/rpc/detail/verification.h"

namespace korva::rpc {

using namespace detail;

namespace {

// Presentation contexts one connection may define; more is a peer wasting our memory.
constexpr size_t kMaxContexts = 1024;
// The largest request of a caller bound without an account.
constexpr size_t kMaxAnonymousRequest = 64u << 10;
// Below this a peer's fragment size leaves too little room for a protected stub.
constexpr uint16_t kMinFragment = 1432;  // the smallest size every peer must accept

struct Registered {
    SyntaxId id;
    uint16_t operations = 0;
    Handler handler;
    Callers callers = Callers::Authenticated;
};

struct Group {
    std::string host;  // peer address without port: only the same machine may join
    size_t connections = 0;
};

std::string HostOf(const std::string& peer) {
    const size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

std::string Milliseconds(std::chrono::milliseconds d) {
    return d.count() % 1000 ? std::to_string(d.count()) + " ms"
                            : std::to_string(d.count() / 1000) + " s";
}

// A connection as the limits see it.
struct Entry {
    int fd = -1;  // open while the entry exists: shut down to close the connection
    std::string host;
    bool pending = true;  // has not logged on yet
};

// The last line logged for an address and reason, and what was refused since.
struct Refusal {
    Clock::time_point logged;
    size_t since = 0;
};

// What the connections share: registered interfaces, association groups, the log.
struct ServerCore {
    ServerOptions options;

    mutable std::mutex mutex;
    std::condition_variable idle;  // signalled when a connection or listener thread ends
    std::map<std::pair<GUID, uint16_t>, std::shared_ptr<Registered>> interfaces;
    std::map<uint64_t, Entry> connections;  // by id: the oldest first
    std::map<std::string, size_t> pendingByHost;
    size_t pending = 0;
    std::map<std::pair<std::string, std::string>, Refusal> refusals;  // by address and reason
    std::map<uint32_t, Group> groups;
    std::vector<std::shared_ptr<Socket>> listeners;
    size_t threads = 0;
    bool stopping = false;
    int wake[2] = {-1, -1};
    uint64_t nextConnection = 1;
    uint32_t nextGroup;
    ServerCounters counters;
    RequestBudget budget;

    explicit ServerCore(ServerOptions o)
        : options(std::move(o)), budget(options.limits.requestMemory) {
        // Group ids start at a random point so a client does not join the group of a server
        // that ran before this one by accident.
        nextGroup = (std::random_device{}() & 0x00FFFFFF) | 0x01000000;
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            wake[0] = wake[1] = -1;
    }
    ~ServerCore() {
        for (int fd : wake)
            if (fd >= 0)
                close(fd);
    }

    std::shared_ptr<Registered> Find(const SyntaxId& id) const {
        std::lock_guard lock(mutex);
        auto it = interfaces.find({id.uuid, id.major});
        if (it == interfaces.end() || it->second->id.minor < id.minor)
            return nullptr;
        return it->second;
    }

    void Log(const std::string& line) const {
        if (options.security.log)
            options.security.log(line);
        else
            std::fprintf(stderr, "rpc server: %s\n", line.c_str());
    }

    // Logs `line` unless a line for the same address and reason went out within the period;
    // the next one then says how many it stood for.
    void LogOnce(const std::string& host, const std::string& reason, const std::string& line) {
        std::string text;
        {
            std::lock_guard lock(mutex);
            text = NoteRefusal(host, reason, line);
        }
        if (!text.empty())
            Log(text);
    }
    // Under the mutex: the line to log now, or "".
    std::string NoteRefusal(const std::string& host, const std::string& reason,
                            const std::string& line) {
        const auto now = Clock::now();
        // Addresses are the peers' to choose: forget the quiet ones before keeping more.
        if (refusals.size() >= 4096)
            std::erase_if(refusals, [&](const auto& r) {
                return now - r.second.logged >= options.refusalLogPeriod;
            });
        auto [it, fresh] = refusals.try_emplace({host, reason});
        Refusal& r = it->second;
        if (!fresh && now - r.logged < options.refusalLogPeriod) {
            ++r.since;
            return {};
        }
        std::string text = line;
        if (r.since)
            text += " (" + std::to_string(r.since) + " more since the last such line)";
        r = {now, 0};
        return text;
    }

    // Under the mutex: whether a connection from `host` may come in, making room by closing
    // another pending connection when there are too many; *line is what to log, or "".
    bool Admit(const std::string& host, std::string* line) {
        if (connections.size() >= options.limits.maxConnections) {
            *line = NoteRefusal(host, "all",
                                "refusing a connection from " + host + ": " +
                                    std::to_string(connections.size()) +
                                    " connections are open, the most the server takes");
            return false;
        }
        const size_t mine = pendingByHost.count(host) ? pendingByHost[host] : 0;
        if (mine >= options.limits.maxPendingPerHost) {
            *line = NoteRefusal(host, "host",
                                "refusing a connection from " + host + ": " + std::to_string(mine) +
                                    " of its connections have not logged on yet");
            return false;
        }
        if (pending < options.limits.maxPendingConnections)
            return true;
        // The oldest pending connection of an address that holds the most makes room: a client
        // logs on within moments of connecting, so the oldest pending ones are the idle peers.
        size_t most = 0;
        for (const auto& [address, count] : pendingByHost)
            most = std::max(most, count);
        for (auto& [id, entry] : connections)
            if (entry.pending && pendingByHost[entry.host] == most) {
                *line = NoteRefusal(entry.host, "displaced",
                                    "closing a connection from " + entry.host +
                                        " that has not logged on, to make room for " + host);
                ::shutdown(entry.fd, SHUT_RDWR);
                NoLongerPending(&entry);
                return true;
            }
        return true;
    }

    // Under the mutex.
    void NoLongerPending(Entry* entry) {
        if (!entry->pending)
            return;
        entry->pending = false;
        --pending;
        auto it = pendingByHost.find(entry->host);
        if (it != pendingByHost.end() && --it->second == 0)
            pendingByHost.erase(it);
    }
    void LoggedOn(uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        if (it != connections.end())
            NoLongerPending(&it->second);
    }

    void ThreadEnded() {
        std::lock_guard lock(mutex);
        --threads;
        idle.notify_all();
    }
};

// One connection's state, on its own thread.
class Connection {
  public:
    Connection(ServerCore& server, Socket socket, uint64_t id, Clock::time_point accepted)
        : server_(server),
          options_(server.options),
          id_(id),
          logonDeadline_(accepted + options_.limits.logonTimeout) {
        channel_.socket = std::move(socket);
        channel_.maxRecv = options_.maxFragment;
        channel_.maxXmit = options_.maxFragment;
        peer_ = channel_.socket.PeerAddress();
        host_ = HostOf(peer_);
    }
    ~Connection() { LeaveGroup(); }
    Socket& socket() { return channel_.socket; }
    void Run();

  private:
    struct Context {
        SyntaxId abstract;
    };
    enum class Next { Continue, Close };

    Next OnBind(const Pdu& pdu);
    Next OnAlterContext(const Pdu& pdu);
    Next OnAuth3(const Pdu& pdu);
    // Answers a bind (bind_ack) or an alter_context (alter_context_resp), with the security
    // exchange's next token when there is one.
    Next Accept(uint8_t type, uint32_t callId, const BindAckSpec& answer,
                std::span<const uint8_t> token);
    Next OnRequest(std::vector<uint8_t>* bytes, const Pdu& pdu);
    Next Dispatch(std::vector<uint8_t> stub);
    std::vector<ContextResult> Negotiate(const Pdu& pdu, bool* overLimit);
    bool Send(std::span<const uint8_t> pdu);
    Next Fault(uint32_t callId, uint16_t context, uint32_t status, bool close);
    void LeaveGroup();
    // Whether the connection has bound and, where the server asks for it, logged on.
    bool LogonDone() const {
        return bound_ && !anonymous_ && SUCCEEDED(refused_) &&
               (!channel_.security || channel_.security->Established());
    }
    // How long the peer may stay silent from now on before the connection is closed.
    Deadline Quiet() const {
        return Clock::now() + (anonymous_ ? options_.limits.logonTimeout : options_.idleTimeout);
    }

    ServerCore& server_;
    const ServerOptions& options_;
    uint64_t id_;
    Deadline logonDeadline_;
    bool loggedOn_ = false;
    std::string peer_;
    std::string host_;
    Channel channel_;
    bool bound_ = false;
    uint32_t group_ = 0;
    std::map<uint16_t, Context> contexts_;
    // Why requests are refused before they run (no account, level below the minimum, an auth3
    // that failed); S_OK when they may run.
    HRESULT refused_ = S_OK;
    // Bound without authentication below the minimum level: only interfaces open to anyone
    // may be called.
    bool anonymous_ = false;
    uint32_t fragmentsCounted_ = 0;
    bool clientOfferedHeaderSigning_ = false;
    Reassembler reassembler_{options_.maxRequest, &server_.budget};
};

bool Connection::Send(std::span<const uint8_t> pdu) {
    return channel_.Send(pdu, Clock::now() + options_.fragmentTimeout) == Io::Ok;
}

Connection::Next Connection::Fault(uint32_t callId, uint16_t context, uint32_t status, bool close) {
    Send(EncodeFault(callId, context, status, close));
    return close ? Next::Close : Next::Continue;
}

void Connection::LeaveGroup() {
    if (!group_)
        return;
    std::lock_guard lock(server_.mutex);
    auto it = server_.groups.find(group_);
    if (it != server_.groups.end() && --it->second.connections == 0)
        server_.groups.erase(it);
    group_ = 0;
}

void Connection::Run() {
    std::vector<uint8_t> bytes;
    Deadline quiet = Quiet();
    for (;;) {
        Pdu pdu;
        HRESULT why = S_OK;
        // Between calls the peer may stay silent up to the idle timeout; inside a fragmented
        // request the next fragment must come within the fragment timeout. Until it has logged
        // on, nothing it sends keeps the connection past the logon deadline.
        const bool onTheClock = !loggedOn_ && !anonymous_;
        Deadline next = reassembler_.Active() ? Clock::now() + options_.fragmentTimeout : quiet;
        const Deadline limit = onTheClock ? logonDeadline_ : Deadline::max();
        next = std::min(next, limit);
        const Io io =
            channel_.ReadFragment(&bytes, &pdu, next, options_.fragmentTimeout, limit, &why);
        if (io == Io::Timeout) {
            if (onTheClock && Clock::now() >= logonDeadline_) {
                server_.LogOnce(host_, "logon",
                                "closing a connection from " + host_ + ": no logon within " +
                                    Milliseconds(options_.limits.logonTimeout));
                return;
            }
            if (!reassembler_.Active() && bound_)
                Send(EncodeEmpty(kShutdown, kFirstFrag | kLastFrag, 0));
            return;
        }
        if (io != Io::Ok) {
            if (FAILED(why))
                server_.Log("dropping " + peer_ + ": malformed or oversized fragment");
            return;
        }
        ++server_.counters.packetsIn;
        if (!bound_ && pdu.type != kBind) {
            // A peer that has not bound has no call to cancel or orphan: only a bind may come
            // first, or a silent peer could hold the connection with them.
            server_.LogOnce(host_, "unbound",
                            "dropping a connection from " + host_ + ": PDU type " +
                                std::to_string(pdu.type) + " before a bind");
            if (pdu.type == kRequest)
                Fault(pdu.callId, 0, kFaultProtocolError, true);
            return;
        }
        Next result = Next::Close;
        switch (pdu.type) {
            case kBind:
                result = bound_ ? Next::Close : OnBind(pdu);
                if (bound_ && result == Next::Close)
                    Send(EncodeBindNak(pdu.callId, kNakNotSpecified));
                break;
            case kAlterContext:
                result = OnAlterContext(pdu);
                break;
            case kAuth3:
                result = OnAuth3(pdu);
                break;
            case kRequest:
                result = OnRequest(&bytes, pdu);
                break;
            case kOrphaned:
            case kCoCancel:
                // Calls run to completion before the next PDU is read, so only a request still
                // arriving in fragments can be abandoned.
                if (pdu.type == kOrphaned && reassembler_.Active() &&
                    reassembler_.CallId() == pdu.callId)
                    reassembler_.Reset();
                result = Next::Continue;
                break;
            default:
                result = Fault(pdu.callId, 0, kFaultProtocolError, true);
                break;
        }
        server_.counters.packetsOut += channel_.fragmentsSent - fragmentsCounted_;
        fragmentsCounted_ = channel_.fragmentsSent;
        if (result == Next::Close)
            return;
        // Cancelling nothing is no sign of life.
        if (pdu.type != kOrphaned && pdu.type != kCoCancel)
            quiet = Quiet();
        if (!loggedOn_ && LogonDone()) {
            loggedOn_ = true;
            server_.LoggedOn(id_);
        }
    }
}

std::vector<ContextResult> Connection::Negotiate(const Pdu& pdu, bool* overLimit) {
    std::vector<ContextResult> results;
    *overLimit = false;
    for (const ContextElem& e : pdu.contexts) {
        ContextResult r{kProviderRejection, kReasonNotSpecified, {}};
        const SyntaxId* feature = nullptr;
        bool ndr20 = false;
        for (const SyntaxId& t : e.transfers) {
            if (IsFeatureNegotiation(t))
                feature = &t;
            ndr20 = ndr20 || t == kNdr20;
        }
        if (feature) {
            // Bind-time feature negotiation: we keep a connection after an orphaned PDU and
            // multiplex no security contexts.
            r.result = kNegotiateAck;
            r.reason = feature->uuid.Data4[0] & kFeatureKeepOnOrphan;
        } else if (!server_.Find(e.abstract)) {
            r.reason = kAbstractSyntaxNotSupported;
        } else if (!ndr20) {
            // NDR64 (or anything else) alone: we speak NDR 2.0 only.
            r.reason = kTransferSyntaxesNotSupported;
        } else if (contexts_.size() >= kMaxContexts && !contexts_.count(e.id)) {
            r.reason = kLocalLimitExceeded;
            *overLimit = true;
        } else {
            r = {kAcceptance, 0, kNdr20};
            contexts_[e.id] = {e.abstract};
        }
        results.push_back(r);
    }
    return results;
}

Connection::Next Connection::OnBind(const Pdu& pdu) {
    if (pdu.maxRecv < kMinFragment || pdu.maxXmit < kMinFragment) {
        Send(EncodeBindNak(pdu.callId, kNakNotSpecified));
        return Next::Close;
    }
    channel_.maxXmit = std::min<size_t>(options_.maxFragment, pdu.maxRecv);
    channel_.maxRecv = options_.maxFragment;

    // The association group: join the named one (only from the machine that made it) or
    // start a new one.
    {
        std::lock_guard lock(server_.mutex);
        if (pdu.assocGroup) {
            auto it = server_.groups.find(pdu.assocGroup);
            if (it == server_.groups.end() || it->second.host != HostOf(peer_)) {
                Send(EncodeBindNak(pdu.callId, kNakNotSpecified));
                return Next::Close;
            }
            ++it->second.connections;
            group_ = pdu.assocGroup;
        } else {
            group_ = server_.nextGroup++;
            server_.groups[group_] = {HostOf(peer_), 1};
        }
    }

    // Security. A bind without authentication is served only if the minimum level allows it;
    // otherwise it is bound and every request refused with access denied, which is what the
    // caller then sees.
    const auto type = pdu.hasAuth ? static_cast<AuthType>(pdu.authType) : AuthType::None;
    const auto level = pdu.hasAuth ? static_cast<AuthLevel>(pdu.authLevel) : AuthLevel::None;
    std::vector<uint8_t> token;
    if (type != AuthType::None) {
        const bool accepted = (type == AuthType::Ntlm && options_.acceptNtlm) ||
                              (type == AuthType::Spnego && options_.acceptSpnego);
        if (!accepted) {
            Send(EncodeBindNak(pdu.callId, kNakAuthTypeNotRecognized));
            return Next::Close;
        }
        HRESULT hr = MakeServerSecurity(type, level, options_.security, peer_, &channel_.security);
        if (hr == SEC_E_SECPKG_NOT_FOUND) {
            Send(EncodeBindNak(pdu.callId, kNakAuthTypeNotRecognized));
            return Next::Close;
        }
        if (FAILED(hr) || !channel_.security) {
            Send(EncodeBindNak(pdu.callId, kNakNotSpecified));
            return Next::Close;
        }
        // A context logs its own refusals, with the peer and the account.
        if (FAILED(channel_.security->Step(pdu.authValue, &token))) {
            Send(EncodeBindNak(pdu.callId, kNakInvalidChecksum));
            return Next::Close;
        }
        channel_.protection.authType = pdu.authType;
        channel_.protection.authLevel = static_cast<uint8_t>(channel_.security->Level());
        channel_.protection.authContextId = pdu.authContextId;
        clientOfferedHeaderSigning_ = pdu.flags & kSupportHeaderSign;
        channel_.protection.headerSigning =
            clientOfferedHeaderSigning_ && channel_.security->Level() >= AuthLevel::Packet;
        if (channel_.security->Established())
            channel_.protection.security = channel_.security.get();
    } else {
        std::unique_ptr<SecurityContext> none;
        if (FAILED(MakeServerSecurity(AuthType::None, AuthLevel::None, options_.security, peer_,
                                      &none))) {
            anonymous_ = true;
            // What a caller without an account may ask (where the endpoint is) is small: it
            // gets no share of the request memory beyond that.
            reassembler_.Bound(kMaxAnonymousRequest);
        }
    }

    bool overLimit = false;
    BindAckSpec ack{static_cast<uint16_t>(channel_.maxXmit), options_.maxFragment, group_,
                    std::to_string(channel_.socket.LocalPort()), Negotiate(pdu, &overLimit)};
    if (overLimit) {
        Send(EncodeBindNak(pdu.callId, kNakLocalLimitExceeded));
        return Next::Close;
    }
    bound_ = true;
    return Accept(kBindAck, pdu.callId, ack, token);
}

Connection::Next Connection::OnAlterContext(const Pdu& pdu) {
    std::vector<uint8_t> token;
    if (pdu.hasAuth) {
        // A further leg of the exchange (SPNEGO's last one), or a token repeated on an
        // established context, which changes nothing.
        if (!channel_.security || pdu.authType != channel_.protection.authType)
            return Fault(pdu.callId, 0, kFaultAccessDenied, true);
        if (FAILED(channel_.security->Step(pdu.authValue, &token)))
            return Fault(pdu.callId, 0, kFaultAccessDenied, true);
        if (channel_.security->Established())
            channel_.protection.security = channel_.security.get();
    }
    bool overLimit = false;
    BindAckSpec resp{static_cast<uint16_t>(channel_.maxXmit), options_.maxFragment, group_, "",
                     Negotiate(pdu, &overLimit)};
    return Accept(kAlterContextResp, pdu.callId, resp, token);
}

Connection::Next Connection::Accept(uint8_t type, uint32_t callId, const BindAckSpec& answer,
                                    std::span<const uint8_t> token) {
    const uint8_t flags =
        kFirstFrag | kLastFrag | (channel_.protection.headerSigning ? kSupportHeaderSign : 0);
    AuthSpec auth{channel_.protection.authType, channel_.protection.authLevel,
                  channel_.protection.authContextId, token, 0};
    return Send(Frame(type, flags, callId, EncodeBindAckBody(answer),
                      token.empty() ? nullptr : &auth))
               ? Next::Continue
               : Next::Close;
}

Connection::Next Connection::OnAuth3(const Pdu& pdu) {
    // No answer to an auth3; a failure shows on the first request, as a fault.
    if (!channel_.security || !pdu.hasAuth || pdu.authType != channel_.protection.authType) {
        server_.Log("refusing " + peer_ + ": an auth3 without the association's authentication");
        refused_ = E_ACCESSDENIED;
        return Next::Continue;
    }
    std::vector<uint8_t> ignored;
    const HRESULT stepped = channel_.security->Step(pdu.authValue, &ignored);
    if (FAILED(stepped) || !channel_.security->Established()) {
        if (SUCCEEDED(stepped))
            server_.Log("refusing " + peer_ + ": the logon did not complete in the auth3");
        refused_ = E_ACCESSDENIED;
        return Next::Continue;
    }
    channel_.protection.security = channel_.security.get();
    return Next::Continue;
}

Connection::Next Connection::OnRequest(std::vector<uint8_t>* bytes, const Pdu& pdu) {
    if (FAILED(refused_) || (channel_.security && !channel_.security->Established())) {
        // A refused logon was logged when it was refused.
        if (SUCCEEDED(refused_))
            server_.Log("access denied to " + peer_ + ": a request before the logon ended");
        return Fault(pdu.callId, pdu.contextId, kFaultAccessDenied, true);
    }
    if (anonymous_) {
        auto context = contexts_.find(pdu.contextId);
        auto target = context == contexts_.end() ? nullptr : server_.Find(context->second.abstract);
        if (!target || target->callers != Callers::Anyone) {
            server_.Log("access denied to " + peer_);
            return Fault(pdu.callId, pdu.contextId, kFaultAccessDenied, true);
        }
    }
    std::span<const uint8_t> stub;
    if (FAILED(channel_.Open(bytes, pdu, &stub))) {
        // A bad signature or sequence: nothing later on this connection can be trusted.
        server_.Log("dropping " + peer_ + ": a request fragment failed verification");
        return Fault(pdu.callId, pdu.contextId, kFaultAccessDenied, true);
    }
    const HRESULT added = reassembler_.Add(pdu, stub);
    if (added == S_FALSE)
        return Next::Continue;
    if (added == E_OUTOFMEMORY) {
        server_.Log("dropping " + peer_ + ": request larger than the limit");
        return Fault(pdu.callId, pdu.contextId, kFaultAccessDenied, true);
    }
    if (added == RPC_S_SERVER_TOO_BUSY_HR) {
        // The peer keeps sending the rest of a call we no longer hold: drop it.
        server_.LogOnce(host_, "memory",
                        "dropping a request from " + host_ + ": the requests still arriving " +
                            "hold all of the " + std::to_string(server_.budget.Limit() >> 20) +
                            " MiB they may");
        return Fault(pdu.callId, pdu.contextId, kFaultServerTooBusy, true);
    }
    if (FAILED(added))
        return Fault(pdu.callId, pdu.contextId, kFaultProtocolError, true);
    return Dispatch(reassembler_.Take());
}

Connection::Next Connection::Dispatch(std::vector<uint8_t> stub) {
    const Pdu& first = reassembler_.First();
    auto context = contexts_.find(first.contextId);
    std::shared_ptr<Registered> target;
    if (context != contexts_.end())
        target = server_.Find(context->second.abstract);
    if (!target)
        return Fault(first.callId, first.contextId, kFaultUnknownInterface, false);
    if (first.opnum >= target->operations)
        return Fault(first.callId, first.contextId, kFaultOpRangeError, false);

    VerificationExpect expect;
    std::copy(std::begin(first.drep), std::end(first.drep), expect.drep);
    expect.callId = first.callId;
    expect.contextId = first.contextId;
    expect.opnum = first.opnum;
    expect.abstract = context->second.abstract;
    expect.transfer = kNdr20;
    expect.bindOfferedHeaderSigning = clientOfferedHeaderSigning_;
    size_t length = stub.size();
    switch (CheckVerificationTrailer(stub, expect, &length)) {
        case Verification::Invalid:
            server_.Log("refusing a call of " + peer_ + ": its verification trailer disagrees");
            return Fault(first.callId, first.contextId, kFaultAccessDenied, false);
        case Verification::Valid:
            stub.resize(length);
            break;
        case Verification::Absent:
            break;
    }

    CallContext call;
    call.interfaceId = target->id;
    call.opnum = first.opnum;
    call.object = first.object;
    call.littleEndian = first.littleEndian;
    if (channel_.security) {
        call.authType = channel_.security->Type();
        call.authLevel = channel_.security->Level();
        call.client = channel_.security->PeerName();
    }
    call.peerAddress = peer_;
    call.assocGroup = group_;
    call.connection = id_;
    std::vector<uint8_t> out;
    ++server_.counters.callsIn;
    const uint32_t status = target->handler(call, stub, &out);
    if (status != 0)
        return Fault(first.callId, first.contextId, status, false);
    OutgoingCall response{kResponse, first.callId, first.contextId, 0, nullptr, out};
    Io io = Io::Ok;
    if (FAILED(channel_.SendCall(response, Clock::now() + options_.fragmentTimeout, &io)))
        return Next::Close;
    return Next::Continue;
}

}  // namespace

// A nested class is exported with its exported class unless it says otherwise.
struct __attribute__((visibility("hidden"))) Server::Impl
    : ServerCore,
      std::enable_shared_from_this<Server::Impl> {
    using ServerCore::ServerCore;
    void AcceptLoop(std::shared_ptr<Socket> listener);
    void Serve(Socket socket, uint64_t id, Clock::time_point accepted);
};

void Server::Impl::AcceptLoop(std::shared_ptr<Socket> listener) {
    for (;;) {
        const int ready = WaitReadable(listener->Fd(), wake[0], Deadline::max());
        {
            std::lock_guard lock(mutex);
            if (stopping || ready != 1)
                break;
        }
        const int fd = accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        Socket socket(fd);
        socket.NoDelay();
        const std::string host = HostOf(socket.PeerAddress());
        std::string line;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
            if (Admit(host, &line)) {
                const uint64_t id = nextConnection++;
                connections[id] = {fd, host, true};
                ++pending;
                ++pendingByHost[host];
                ++threads;
                std::thread([self = shared_from_this(), s = std::move(socket), id,
                             accepted = Clock::now()]() mutable {
                    self->Serve(std::move(s), id, accepted);
                }).detach();
            }
        }
        // A refused socket is closed at once by its destructor.
        if (!line.empty())
            Log(line);
    }
    ThreadEnded();
}

void Server::Impl::Serve(Socket socket, uint64_t id, Clock::time_point accepted) {
    {
        auto connection = std::make_unique<Connection>(*this, std::move(socket), id, accepted);
        bool run;
        {
            std::lock_guard lock(mutex);
            run = !stopping;
        }
        if (run)
            connection->Run();
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        NoLongerPending(&it->second);
        connections.erase(it);
    }
    ThreadEnded();
}

namespace {

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "localhost";
    return name;
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    // Every endpoint answers the management interface; the handler lives in the core it reads.
    ServerCore* core = impl_.get();
    auto served = [core] {
        std::vector<SyntaxId> ids;
        std::lock_guard lock(core->mutex);
        for (const auto& [key, registered] : core->interfaces)
            if (registered->id != kManagementInterface)
                ids.push_back(registered->id);
        return ids;
    };
    Register(kManagementInterface, kManagementOperations,
             MakeManagementHandler(served, &core->counters, HostName()));
}

Server::~Server() {
    Stop();
}

void Server::Register(const SyntaxId& interfaceId, uint16_t operations, Handler handler,
                      Callers callers) {
    auto r = std::make_shared<Registered>(
        Registered{interfaceId, operations, std::move(handler), callers});
    std::lock_guard lock(impl_->mutex);
    impl_->interfaces[{interfaceId.uuid, interfaceId.major}] = std::move(r);
}

void Server::Unregister(const SyntaxId& interfaceId) {
    std::lock_guard lock(impl_->mutex);
    impl_->interfaces.erase({interfaceId.uuid, interfaceId.major});
}

std::vector<SyntaxId> Server::Interfaces() const {
    std::vector<SyntaxId> ids;
    std::lock_guard lock(impl_->mutex);
    for (const auto& [key, registered] : impl_->interfaces)
        ids.push_back(registered->id);
    return ids;
}

HRESULT Server::Listen(const std::string& address, uint16_t port, uint16_t* boundPort) {
    auto listener = std::make_shared<Socket>();
    if (HRESULT hr = Socket::Listen(address, port, listener.get(), boundPort); FAILED(hr))
        return hr;
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || impl_->wake[0] < 0)
        return RPC_S_SERVER_UNAVAILABLE_HR;
    impl_->listeners.push_back(listener);
    ++impl_->threads;
    std::thread([self = impl_, listener] { self->AcceptLoop(listener); }).detach();
    return S_OK;
}

void Server::Stop() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->stopping) {
        impl_->stopping = true;
        if (impl_->wake[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] auto n = write(impl_->wake[1], &byte, 1);
        }
    }
    for (auto& [id, entry] : impl_->connections)
        ::shutdown(entry.fd, SHUT_RDWR);
    impl_->idle.wait(lock, [&] { return impl_->threads == 0; });
    impl_->listeners.clear();
}

size_t Server::ConnectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

size_t Server::RequestMemoryInUse() const {
    return impl_->budget.InUse();
}

size_t Server::PendingCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pending;
}

}  // namespace korva::rpc
