// The management interface every endpoint answers (rpc_mgmt_*): the interfaces it serves, its
// counters, whether it listens, and the name under which it authenticates. Administrators'
// tools and strict clients ask it before anything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rpc/rpc_types.h"
#include "platform/rpc/server.h"

namespace korva::rpc::detail {

constexpr SyntaxId kManagementInterface{MakeGuid("AFA8BD80-7D8A-11C9-BEF4-08002B102989"), 1, 0};
constexpr uint16_t kManagementOperations = 5;

// What one server has done, for rpc_mgmt_inq_stats.
struct ServerCounters {
    std::atomic<uint32_t> callsIn{0};
    std::atomic<uint32_t> packetsIn{0};
    std::atomic<uint32_t> packetsOut{0};
};

// `interfaces` lists what the endpoint serves besides this interface; `counters` outlives the
// handler; `principal` is the name answered for the authentication services the server speaks.
Handler MakeManagementHandler(std::function<std::vector<SyntaxId>()> interfaces,
                              const ServerCounters* counters, std::string principal);

}  // namespace korva::rpc::detail
