// Reaching an exporter or resolver named by string bindings.
#pragma once

#include <memory>
#include <string>

#include "platform/dcom/dcom_types.h"
#include "platform/dcom/proxy.h"
#include "platform/rpc/client.h"

namespace korva::dcom::detail {

// "host[port]" -> host and port; a binding without a port names `defaultPort`. False for a
// binding that is not TCP or has a malformed port.
bool ParseBinding(const StringBinding& binding, uint16_t defaultPort, std::string* host,
                  uint16_t* port);

rpc::ClientOptions ClientOptionsFor(const ProxySecurity& security);

// The RPC client for the first of `bindings` worth trying: one whose host answered before,
// else the first TCP binding. RPC_S_SERVER_UNAVAILABLE when none is TCP.
HRESULT ConnectWire(const DualStringArray& bindings, const ProxySecurity& security,
                    std::shared_ptr<rpc::Client>* out);

// Marks a host as answering (ResolveOxid and pings do), so later choices prefer it.
void HostAnswered(const std::string& host);

}  // namespace korva::dcom::detail
