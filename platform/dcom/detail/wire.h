// Reaching an exporter or resolver named by string bindings.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dcom/dcom_types.h"
#include "platform/dcom/proxy.h"
#include "platform/rpc/client.h"

namespace korva::dcom::detail {

// "host[port]" -> host and port; a binding without a port names `defaultPort`. False for a
// binding that is not TCP or has a malformed port.
bool ParseBinding(const StringBinding& binding, uint16_t defaultPort, std::string* host,
                  uint16_t* port);

rpc::ClientOptions ClientOptionsFor(const ProxySecurity& security);

struct BindingCandidate {
    std::string host;
    uint16_t port = 0;
    bool operator==(const BindingCandidate&) const = default;
};

// Where to try an exporter's bindings, in order: `reached` (the address the activation or the
// OXID resolution reached; empty when none) with each binding's port, then the bindings that
// are numeric addresses, then those that are names, each once. For an exporter reached on
// another machine, bindings that name this computer (its loopback addresses, its own name) are
// left out: they would lead back here.
std::vector<BindingCandidate> OrderBindings(const DualStringArray& bindings,
                                            const std::string& reached);

// Each candidate gets at most this long to accept a connection.
constexpr std::chrono::milliseconds kBindingConnectDeadline{2000};

// The RPC client for the exporter of `oxid` (0: not known): the candidate that answered for
// that OXID before, else one whose host answered before, else the first of OrderBindings that
// accepts a connection within kBindingConnectDeadline, tried in order (so no name is looked up
// once an address answered), and remembered for the OXID. A single candidate, or none
// answering, gives the first one, whose own connection failure the first call reports.
// RPC_S_SERVER_UNAVAILABLE when no binding is TCP.
HRESULT ConnectWire(const DualStringArray& bindings, const ProxySecurity& security,
                    const std::string& reached, Oxid oxid, std::shared_ptr<rpc::Client>* out);

// Marks a host as answering (ResolveOxid and pings do), so later choices prefer it.
void HostAnswered(const std::string& host);
// Forgets the hosts and exporters that answered (tests that need a clean state).
void ForgetBindingChoices();

}  // namespace korva::dcom::detail
