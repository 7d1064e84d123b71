// Proxies: objects of another process or machine, reached through their OBJREF.
//
// A proxy is one object per (OXID, OID) in this process, so identity holds: unmarshalling two
// OBJREFs of one object gives one IUnknown. Its QueryInterface for an interface it has not
// seen asks the object with RemQueryInterface; each interface it holds is called through the
// generic proxy of interface_marshal.h. Its last Release gives every reference it holds back
// with RemRelease. While it lives, this process's ping thread pings its OID at the OBJREF's
// resolver address every ping period (the exporter's period, exporter.h), unless the OBJREF
// says SORF_NOPING.
//
// An OBJREF made by this process's own exporter unmarshals to the object itself.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/com/unknown.h"
#include "platform/dcom/dcom_types.h"
#include "platform/rpc/security.h"

namespace korva::dcom {

// The deadlines of calls to another process or machine. A user waits on each call of a program
// such as Dravik, a dialog or `opc`: 10 s lets a slow server or network answer, and tells of a
// cut link soon. A thread no one waits on (a block's acquisition thread) gives a slow server 30 s
// before it takes it for a lost one. An activation may start the server's process, so it gets
// the longer deadline from every thread.
constexpr std::chrono::milliseconds kInteractiveCallTimeout{10000};
constexpr std::chrono::milliseconds kBackgroundCallTimeout{30000};

// The deadline of each call the calling thread makes (of the proxies it makes):
// KORVA_DCOM_CALL_TIMEOUT_MS milliseconds when set (tests of broken links, which should not wait
// for each call), else kInteractiveCallTimeout, or kBackgroundCallTimeout on a thread marked with
// SetBackgroundCaller.
KORVA_API std::chrono::milliseconds DefaultCallTimeout();
// The deadline of an activation: KORVA_DCOM_CALL_TIMEOUT_MS when set, else kBackgroundCallTimeout.
KORVA_API std::chrono::milliseconds ActivationCallTimeout();
// Marks the calling thread as one no user waits on (true) or one a user waits on (false, the
// default of every thread).
KORVA_API void SetBackgroundCaller(bool background);

// How a proxy reaches its object: the identity and level of every call (object calls,
// IRemUnknown, OXID resolution and pings), and the deadline of each call.
struct ProxySecurity {
    rpc::AuthType authType = rpc::AuthType::Ntlm;
    rpc::AuthLevel authLevel = rpc::AuthLevel::Integrity;
    rpc::Identity identity;
    std::chrono::milliseconds callTimeout = DefaultCallTimeout();
    std::chrono::milliseconds connectTimeout{5000};
};

// Where the object's exporter listens and which IPID its IRemUnknown has, as ResolveOxid2 (or
// activation) answers them for the OBJREF's OXID.
struct OxidBindings {
    DualStringArray bindings;
    Ipid remUnknown{};
    ComVersion version;
    // The address the activation or the resolution reached: tried first, with the bindings'
    // ports (a server behind NAT names only addresses of its own network). Empty: none.
    std::string reached;
};

// Unmarshals `objref` into an interface pointer for `iid` in *object.
// `oxid`: the OXID's bindings when the caller has them (activation answers them); nullopt to
// resolve them with ResolveOxid2 at the OBJREF's resolver address (cached per OXID).
// S_OK; E_POINTER for a null `object`; the OBJREF's own interface is the one returned when
// `iid` is its IID, else the proxy is asked for `iid` (E_NOINTERFACE...). Failures of the
// wire as the RPC client reports them (RPC_S_SERVER_UNAVAILABLE, E_ACCESSDENIED,
// RPC_E_TIMEOUT...). On failure the OBJREF's references are given back when it can be done.
KORVA_API HRESULT UnmarshalInterface(const ObjRef& objref, const std::optional<OxidBindings>& oxid,
                                     const ProxySecurity& security, REFIID iid, void** object);
// As above, from the OBJREF's octets (RPC_E_INVALID_OBJREF, CO_E_NOT_SUPPORTED as
// DecodeObjRef answers).
KORVA_API HRESULT UnmarshalInterface(std::span<const uint8_t> objref,
                                     const std::optional<OxidBindings>& oxid,
                                     const ProxySecurity& security, REFIID iid, void** object);

// ResolveOxid2 at `resolver` (the first of its string bindings that answers): the bindings
// of `oxid` and its IRemUnknown IPID. RPC_E_INVALID_OXID when the resolver does not know it.
KORVA_API HRESULT ResolveOxid(const DualStringArray& resolver, Oxid oxid,
                              const ProxySecurity& security, OxidBindings* out);

// What a TCP connection to one binding of an exporter found: the binding as given, the host and
// port it names, S_OK or RPC_S_SERVER_UNAVAILABLE with why (address, port, cause), and how long
// the attempt took.
struct BindingAnswer {
    std::string binding;
    std::string host;
    uint16_t port = 0;
    HRESULT result = S_OK;
    std::string why;
    std::chrono::milliseconds took{0};
};

// Tries a TCP connection to each of `bindings`' string bindings in turn, each within `timeout`,
// and closes it again: which of a machine's addresses answer from here.
KORVA_API std::vector<BindingAnswer> ProbeBindings(const DualStringArray& bindings,
                                                   std::chrono::milliseconds timeout);

// Proxies alive in this process (objects of other processes held here), for tests.
KORVA_API size_t ProxyCount();

}  // namespace korva::dcom
