// The RPC server: listens on TCP addresses and ports, accepts associations (bind,
// alter_context, security exchange), and dispatches each request by interface UUID, version
// and operation number to the registered handler.
//
// Threads: one per connection; a connection's calls run one after another on its thread, calls
// of different connections at once. Handlers must therefore be thread-safe.
// Memory per connection is bounded: a fragment longer than the negotiated size, a request stub
// beyond `maxRequest`, or a fragment not finished within `fragmentTimeout` drops the peer;
// a connection idle for `idleTimeout` is closed. Requests still arriving share
// `limits.requestMemory`: one that would take more is refused (RPC_S_SERVER_TOO_BUSY) and its
// peer dropped.
//
// What a peer without an account can hold is bounded too. A connection is pending until it has
// bound and, where the server asks for one, finished its logon; a pending connection that has not
// done so within `limits.logonTimeout` is closed, and one bound without an account (the endpoint
// mapper's callers) is closed after `limits.logonTimeout` without a call. Before its bind a
// connection may send nothing but a bind. New connections are refused past
// `limits.maxPendingPerHost` pending ones from their address; past
// `limits.maxPendingConnections` pending ones in all, a newcomer displaces the oldest pending
// connection of an address holding the most; past `limits.maxConnections` in all it is refused.
// Connections that have logged on are never closed to make room. Refusals are logged once per
// address and `refusalLogPeriod`, with how many were refused since the last line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/rpc/rpc_types.h"
#include "platform/rpc/security.h"

namespace korva::rpc {

// What a handler knows of the call it serves.
struct CallContext {
    SyntaxId interfaceId;
    uint16_t opnum = 0;
    std::optional<GUID> object;  // the request's object UUID, when it carried one
    bool littleEndian = true;    // byte order of the request stub (read it with NdrReader)
    AuthType authType = AuthType::None;
    AuthLevel authLevel = AuthLevel::None;
    std::string client;       // "DOMAIN\user" once authenticated, "" without security
    std::string peerAddress;  // "127.0.0.1:40312"
    uint32_t assocGroup = 0;  // the association group the connection belongs to
    uint64_t connection = 0;  // distinct per connection for the server's lifetime
};

// Serves one call: answers 0 with the reply stub (NDR 2.0, little-endian) in *out, or a fault
// status (rpc_types.h kFault..., or an HRESULT) that the client receives in a fault PDU.
// Called on the connection's thread; must not throw.
using Handler = std::function<uint32_t(const CallContext& call, std::span<const uint8_t> in,
                                       std::vector<uint8_t>* out)>;

// What the peers of a server may hold together (see above).
struct ConnectionLimits {
    size_t maxConnections = 256;
    std::chrono::milliseconds logonTimeout{10000};
    // A machine starting a score of client programs at once logs them all on together, each
    // with several connections (activation, object, IRemUnknown): twenty from one address took
    // more than 32 at once.
    size_t maxPendingConnections = 128;
    size_t maxPendingPerHost = 96;
    size_t requestMemory = 64u << 20;  // all requests still arriving, together
};

struct ServerOptions {
    // Security: auth types accepted in a bind (None always is, subject to minimumLevel).
    bool acceptNtlm = true;
    bool acceptSpnego = true;
    ServerSecurityConfig security;  // accounts, minimum level, NTLMv1 policy, log
    std::chrono::milliseconds idleTimeout{120000};
    std::chrono::milliseconds fragmentTimeout{10000};
    size_t maxRequest = 4u << 20;  // combined stub of one request
    uint16_t maxFragment = 5840;   // largest fragment accepted and sent
    ConnectionLimits limits;
    std::chrono::milliseconds refusalLogPeriod{60000};
};

// Who may call an interface. Authenticated: callers bound at the server's minimum level or
// above. Anyone: also callers bound without authentication below it (the endpoint mapper, which
// tells everyone where to connect before they log on).
enum class Callers { Authenticated, Anyone };

// Every server answers the management interface (rpc_mgmt_inq_if_ids, inq_stats,
// is_server_listening, inq_princ_name; AFA8BD80-7D8A-11C9-BEF4-08002B102989 v1.0) to the callers
// its minimum level admits: it lists the interfaces registered and counts calls and fragments.
class KORVA_API Server {
  public:
    explicit Server(ServerOptions options = {});
    ~Server();  // Stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers (or replaces) an interface with `operations` operation numbers (0 ..
    // operations-1); higher ones fault with nca_s_op_rng_error. Any time, any thread.
    void Register(const SyntaxId& interfaceId, uint16_t operations, Handler handler,
                  Callers callers = Callers::Authenticated);
    void Unregister(const SyntaxId& interfaceId);
    // The interfaces registered, the management interface among them.
    std::vector<SyntaxId> Interfaces() const;

    // Starts listening on `address` ("127.0.0.1", "0.0.0.0", "::1"...) and `port` (0: a free
    // port, reported in *boundPort, which may be null). Can be called for several addresses.
    // RPC_S_SERVER_UNAVAILABLE (address in use, not local...) on failure.
    HRESULT Listen(const std::string& address, uint16_t port, uint16_t* boundPort = nullptr);

    // Closes the listeners and every connection, and waits for the calls in progress to end.
    void Stop();

    // Connections open right now, and those of them still pending (for tests and logs).
    size_t ConnectionCount() const;
    size_t PendingCount() const;
    // Octets the requests still arriving hold of `limits.requestMemory`.
    size_t RequestMemoryInUse() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace korva::rpc
