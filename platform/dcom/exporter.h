// This process's object exporter: the one place through which objects of this process are
// reached from other processes and machines.
//
// One exporter per process, started on demand (the first MarshalInterface) or explicitly with
// Start. It listens on one TCP port and serves there, for its own OXID:
//   - IObjectExporter (ResolveOxid, SimplePing, ComplexPing, ServerAlive, ResolveOxid2,
//     ServerAlive2): the OBJREFs it makes name this port as their resolver address, so a
//     client resolves and pings where the objects live;
//   - IRemUnknown and IRemUnknown2 (RemQueryInterface, RemAddRef, RemRelease,
//     RemQueryInterface2) at one IPID;
//   - every exported interface through the generic stub (interface_marshal.h).
//
// References: each IPID counts the references each client holds (public and private apart); a
// client is the authenticated account ("DOMAIN\user"), or the peer's address for calls without
// authentication. A client can release only what it holds, and an IPID made for one client
// answers RPC_E_INVALID_IPID to every other, exactly as a made-up one (an IPID marshalled
// outside a call is bound to the first client that uses it). When the last reference of an object
// goes the object is released. Objects whose ping sets missed three ping periods in a row (and
// objects never added to a set within that time) are reclaimed as if every reference had gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/com/unknown.h"
#include "platform/dcom/dcom_types.h"
#include "platform/rpc/security.h"
#include "platform/rpc/server.h"

namespace korva::dcom {

// An IPID, OXID or OID that this exporter does not know for the caller.
constexpr HRESULT RPC_E_INVALID_IPID = MakeHResult(0x80010113);
constexpr HRESULT RPC_E_INVALID_OXID = MakeHResult(0x80010112);
constexpr HRESULT RPC_E_INVALID_OBJECT = MakeHResult(0x80010114);
// The object resolver's statuses: the fault for an unknown OXID in ResolveOxid
// (OR_INVALID_OXID), and what a ping of an unknown object or ping set answers (OR_INVALID_OID,
// OR_INVALID_SET).
constexpr uint32_t kOrInvalidOxid = 1910;
constexpr uint32_t kOrInvalidOid = 1911;
constexpr uint32_t kOrInvalidSet = 1912;

// The IIDs of the object exporter's interfaces.
constexpr IID IID_IObjectExporter = MakeGuid("99FCFEC4-5260-101B-BBCB-00AA0021347A");
constexpr IID IID_IRemUnknown = MakeGuid("00000131-0000-0000-C000-000000000046");
constexpr IID IID_IRemUnknown2 = MakeGuid("00000143-0000-0000-C000-000000000046");

struct ExporterOptions {
    // Where to listen. Port 0: an ephemeral port (what a client process uses for callbacks).
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    // The network addresses its OBJREFs name, in the client's order of preference. Empty: the
    // listen address, or for a wildcard address this computer's name and its IPv4 addresses.
    std::vector<std::string> advertise;
    // Who may call: accounts, minimum level (RPC_C_AUTHN_LEVEL_*), NTLMv1 policy.
    rpc::ServerSecurityConfig security;
    // The ping period both ways: this process pings the objects it holds a proxy of every
    // period, and reclaims objects of its own whose sets missed three periods.
    std::chrono::milliseconds pingPeriod{120000};
    // What one client (an account, or an address calling without one) may hold: interface
    // pointers it has references to, and ping sets. An OPC client holds a few per group; past
    // the limit a client that never releases is refused more (E_OUTOFMEMORY for an activation's
    // interface or a RemQueryInterface, ERROR_OUTOFMEMORY for a new ping set) instead of growing
    // the process until every client's objects go with it.
    size_t maxInterfacesPerClient = 1024;
    size_t maxPingSetsPerClient = 64;
    // What peers of the exporter's port may hold before they have logged on.
    rpc::ConnectionLimits connections;
};

// Counts for tests and logs.
struct ExporterCounts {
    size_t objects = 0;  // exported objects (OIDs) alive
    size_t ipids = 0;    // interface pointers alive
    size_t sets = 0;     // ping sets alive
};

class KORVA_API Exporter {
  public:
    // What an exporter started on demand uses: every address (0.0.0.0), an ephemeral port,
    // NTLM at packet integrity with the accounts of the users file $KORVA_DCOM_USERS, or any
    // caller without authentication when $KORVA_DCOM_UNAUTHENTICATED is 1 (for servers whose
    // account is unknown here); the ping period from $KORVA_DCOM_PING_MS, else 120 s.
    static ExporterOptions DefaultOptions();
    // Starts this process's exporter with `options`. S_OK; S_FALSE when it already runs (the
    // options are then ignored); RPC_S_SERVER_UNAVAILABLE when it cannot listen.
    static HRESULT Start(const ExporterOptions& options);
    // The exporter, started with DefaultOptions() when nothing started it yet.
    static Exporter& Get();
    // Stops it: every exported object is released and every later call fails. For programs'
    // ends and tests; Start may run again afterwards with a new OXID.
    static void Shutdown();

    // The standard OBJREF for `object`'s interface `iid` with `publicRefs` references handed to
    // the receiver (the receiver releases them; 0 is a valid count for a table entry that pings
    // nothing: SORF_NOPING is then set). `client` binds the reference to one client (empty: the
    // caller of the call being served, else the first client that uses it). An object exported
    // before keeps its OID; its proxy coming back to this process unmarshals to the object
    // itself. E_NOINTERFACE when the object lacks `iid`, E_INVALIDARG for a null object, and
    // E_NOINTERFACE when no marshalling is registered for `iid`.
    virtual HRESULT MarshalInterface(IUnknown* object, REFIID iid, uint32_t publicRefs,
                                     const std::string& client, ObjRef* out) = 0;
    // As above, the OBJREF's octets.
    HRESULT MarshalInterface(IUnknown* object, REFIID iid, std::vector<uint8_t>* out);
    // Gives back the references of an OBJREF this exporter made that never reached its
    // receiver (an answer that could not be sent): the object goes when nothing else holds it.
    // RPC_E_INVALID_OBJECT when the OBJREF is not this exporter's.
    virtual HRESULT ReleaseMarshalData(const ObjRef& objref) = 0;

    // The object behind an OBJREF this exporter made (E_NOINTERFACE-free lookup for proxies
    // coming home): S_OK with a reference in *object, RPC_E_INVALID_OBJECT when it is not ours.
    virtual HRESULT LookupLocal(const ObjRef& objref, REFIID iid, void** object) = 0;

    virtual Oxid OxidValue() const = 0;
    // Its string and security bindings (what OBJREFs name and ResolveOxid answers).
    virtual DualStringArray Bindings() const = 0;
    virtual Ipid RemUnknownIpid() const = 0;
    virtual uint16_t Port() const = 0;
    virtual std::chrono::milliseconds PingPeriod() const = 0;
    virtual ExporterCounts Counts() const = 0;

  protected:
    virtual ~Exporter() = default;
};

}  // namespace korva::dcom
