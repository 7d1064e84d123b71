// The endpoint mapper (ept_lookup, ept_map; E1AF8308-5D1F-11C9-91A4-08002B14A0FA v3.0), as a
// machine's RPC service answers it on port 135: where each interface the service serves can be
// reached over TCP. Open to callers without an account, as everywhere: it says only what a port
// scan would.
//
// It lists the service's own interfaces at each endpoint it listens on. Object exporters (the
// surrogates) are not listed: a DCOM client finds an exporter through the OXID resolver, and
// the exporters' interfaces (IRemUnknown, the classes' own) are told apart by IPID, so a mapping
// from interface to endpoint would name one surrogate of many at random.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rpc/server.h"

namespace korva::dcomd {

constexpr rpc::SyntaxId kEndpointMapper{MakeGuid("E1AF8308-5D1F-11C9-91A4-08002B14A0FA"), 3, 0};

class EndpointMapper {
  public:
    // Registers the mapper on `server`, which must outlive this object's registration (the
    // server's Stop or destruction ends it).
    explicit EndpointMapper(rpc::Server& server);
    // An endpoint `server` now listens on: an IPv4 address ("0.0.0.0" for every one; any other
    // text is answered as 0.0.0.0, the address the client reached) and the port bound.
    void AddEndpoint(const std::string& address, uint16_t port);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace korva::dcomd
