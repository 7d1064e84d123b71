// The RPC client: calls operations of interfaces on one server (host and port) as one
// identity, over ncacn_ip_tcp with NDR 2.0.
//
// A Client keeps a small pool of associations (TCP connections, each bound and, with
// security, authenticated once) and reuses them call after call; presentation contexts for new
// interfaces are added to an association with alter_context. Each association carries one call
// at a time; concurrent calls take other associations (opened as needed, at most
// `maxConnections`, later callers wait for one within their deadline).
//
// Every failure is an HRESULT:
//   RPC_S_SERVER_UNAVAILABLE  no connection (refused, unreachable, name unknown, connect
//                             deadline passed) or the server refused the association (bind_nak);
//                             the failure note (platform/com/remote_results.h) names the address,
//                             port and cause
//   SEC_E_LOGON_DENIED        the server refused the NTLM logon (the first request of an
//                             authenticated association answered access denied)
//   E_ACCESSDENIED            the server refused the level or a later call, or a response's
//                             signature did not verify
//   RPC_S_UNKNOWN_IF, RPC_S_UNSUPPORTED_TRANS_SYN  the server has no such interface/syntax
//   RPC_E_TIMEOUT             the call's deadline passed first; the association is closed, so
//                             an answer arriving later is never taken for another call's; also
//                             at once for a machine that did not answer before (see
//                             detail/unanswering_hosts.h)
//   RPC_E_CALL_CANCELED       the calling thread's CallCancellation was cancelled
//   RPC_E_DISCONNECTED        the connection broke before the request was delivered
//   RPC_S_CALL_FAILED         the connection broke after the request was delivered (it may
//                             have executed), or the server sent a fault with an unknown status
//   RPC_S_PROTOCOL_ERROR      the server sent something malformed or out of sequence
//   fault statuses            as FaultToHResult (rpc_types.h) maps them; CallReply.fault
//                             keeps the raw status
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/rpc/rpc_types.h"
#include "platform/rpc/security.h"

namespace korva::rpc {

struct ClientOptions {
    AuthType authType = AuthType::None;
    AuthLevel authLevel = AuthLevel::None;
    Identity identity;  // used with AuthType::Ntlm
    // Defaults keep no caller waiting for minutes.
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds callTimeout{30000};
    size_t maxConnections = 4;       // associations open at once to this server
    uint16_t maxFragment = 5840;     // proposed max_xmit_frag / max_recv_frag
    size_t maxResponse = 64u << 20;  // a longer response stub fails the call
};

struct CallRequest {
    CallRequest() = default;
    CallRequest(const SyntaxId& iface, uint16_t op, std::span<const uint8_t> in = {},
                const GUID* objectId = nullptr)
        : interfaceId(iface), opnum(op), stub(in), object(objectId) {}

    SyntaxId interfaceId;
    uint16_t opnum = 0;
    std::span<const uint8_t> stub;  // NDR 2.0, little-endian
    const GUID* object = nullptr;   // the request's object UUID (DCOM: the IPID); may be null
    std::chrono::milliseconds timeout{0};  // 0: ClientOptions::callTimeout
};

struct CallReply {
    std::vector<uint8_t> stub;
    bool littleEndian = true;  // the byte order the server's stub uses
    uint32_t fault = 0;        // the fault status when the server answered with a fault
};

// Lets another thread end at once the calls of a thread that is asked to stop while one of its
// calls waits for the network (a block's acquisition thread at the end of a run).
class KORVA_API CallCancellation {
  public:
    CallCancellation();
    ~CallCancellation();
    CallCancellation(const CallCancellation&) = delete;
    CallCancellation& operator=(const CallCancellation&) = delete;

    // From any thread: the call under way on a thread in this cancellation's scope ends at once,
    // and every later one fails at once, with RPC_E_CALL_CANCELED; the server is told that the
    // call under way is abandoned (orphaned).
    void Cancel();
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Readable once cancelled, for the transport's waits.
    int WakeDescriptor() const { return wake_; }

    // While it lives, the calls the constructing thread makes are the ones `cancellation` ends
    // (null: none).
    class KORVA_API Scope {
      public:
        explicit Scope(CallCancellation* cancellation);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        CallCancellation* previous_;
    };
    // The cancellation whose scope the calling thread is in, or null (a thread that carries a
    // call for another enters that thread's).
    static CallCancellation* Current();

  private:
    int wake_ = -1;
    std::atomic<bool> cancelled_{false};
};

// A thread that must keep serving work of its own while its calls wait for their answers (a
// single-threaded apartment serving the calls made to its objects, such as a server's callback
// sent from inside the call) names, for the scope's life, a descriptor that polls readable when
// there is work and the function that serves it. Every wait of the thread's calls (for a pooled
// connection, to send, for the answer) then polls that descriptor with its own and runs `serve`
// whenever it is readable, on this thread, and waits on: no helper thread and no periodic
// wake-up. `serve` may make calls itself. Scopes nest; the previous one comes back at the end.
// A negative descriptor or a null function leave the thread as it was.
class KORVA_API ServeWhileWaiting {
  public:
    ServeWhileWaiting(int work, void (*serve)());
    ~ServeWhileWaiting();
    ServeWhileWaiting(const ServeWhileWaiting&) = delete;
    ServeWhileWaiting& operator=(const ServeWhileWaiting&) = delete;

  private:
    int previousWork_;
    void (*previousServe_)();
};

class KORVA_API Client {
  public:
    Client(std::string host, uint16_t port, ClientOptions options = {});
    ~Client();  // closes the pooled associations; no call may be running
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The process-wide client for this server, port, identity and level (created on first
    // use), so every user of one server shares one pool. The options of the first caller win
    // for timeouts and sizes.
    static std::shared_ptr<Client> Shared(const std::string& host, uint16_t port,
                                          const ClientOptions& options);

    // One call. Thread-safe. S_OK with reply->stub filled, or the failure (see above); on a
    // fault reply->fault holds the status.
    HRESULT Call(const CallRequest& request, CallReply* reply);

    // Closes the idle pooled associations (the next call opens a new one).
    void CloseIdle();

    const std::string& Host() const;
    uint16_t Port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Single steps of a connection, for tools that check one step at a time (opc check).
// The numeric addresses `host` resolves to, each once: WSAHOST_NOT_FOUND_HR with a failure note
// when the name does not resolve.
KORVA_API HRESULT ResolveHost(const std::string& host, std::vector<std::string>* addresses);
// Whether `host` accepts a TCP connection on `port` within `timeout` (the connection is closed at
// once): S_OK, or RPC_S_SERVER_UNAVAILABLE with the failure note naming the address, the port and
// what happened (noted as RPC_E_TIMEOUT when nothing answered).
KORVA_API HRESULT ProbeTcp(const std::string& host, uint16_t port,
                           std::chrono::milliseconds timeout);
// Whether the server answers a call of the management interface that every endpoint serves, made
// as `client` calls: proves the connection and, for an authenticated client, the logon, without
// touching anything of the server's own. The client's failures (SEC_E_LOGON_DENIED ...).
KORVA_API HRESULT ServerListening(Client& client);

}  // namespace korva::rpc
