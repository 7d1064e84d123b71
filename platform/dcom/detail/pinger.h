// This process's ping thread: keeps alive, at each resolver, the objects it holds proxies of.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dcom/dcom_types.h"
#include "platform/dcom/proxy.h"
#include "platform/rpc/client.h"

namespace korva::dcom::detail {

class Pinger {
  public:
    // The process's pinger (its thread starts with the first object).
    static Pinger& Get();

    // Counted per OID: the OID leaves the set when its last holder removes it.
    void Add(const DualStringArray& resolver, const ProxySecurity& security, Oid oid);
    void Remove(const DualStringArray& resolver, const ProxySecurity& security, Oid oid);

  private:
    struct Target {
        std::shared_ptr<rpc::Client> client;
        uint64_t setId = 0;
        uint16_t sequence = 0;
        std::map<Oid, int> oids;
        std::vector<Oid> added, removed;
    };
    Pinger() = default;
    void Run();
    void PingOne(Target& target);
    static std::string KeyOf(const DualStringArray& resolver, const ProxySecurity& security);
    void Stop();

    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Target> targets_;
    std::thread thread_;
};

}  // namespace korva::dcom::detail
