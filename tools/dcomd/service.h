// The activation service: the RPC server on the configured endpoints, the activation calls on
// it, and the classes' surrogates behind them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dcom/activation_service.h"
#include "platform/rpc/server.h"
#include "tools/dcomd/config.h"
#include "tools/dcomd/endpoint_mapper.h"
#include "tools/dcomd/log.h"
#include "tools/dcomd/surrogates.h"

namespace korva::dcomd {

class Service {
  public:
    Service(Config config, Log log);
    ~Service();

    // Listens on every configured endpoint (0.0.0.0:135 when none). S_OK, or the first failure
    // (logged with its endpoint). The ports actually bound, in order, are in BoundPorts().
    HRESULT Start();
    void Stop();
    const std::vector<uint16_t>& BoundPorts() const { return ports_; }
    Surrogates& surrogates() { return *surrogates_; }

  private:
    HRESULT Activate(const dcom::Activator::Caller& caller, const dcom::ActivationRequest& request,
                     bool classFactory, dcom::ActivationReply* reply);

    Config config_;
    Log log_;
    std::unique_ptr<Surrogates> surrogates_;
    std::unique_ptr<rpc::Server> server_;
    std::unique_ptr<EndpointMapper> mapper_;
    std::vector<uint16_t> ports_;
};

// The surrogate program beside the running program.
std::string DefaultSurrogate();

}  // namespace korva::dcomd
