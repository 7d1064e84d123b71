// The exporter's state, shared by its tables (exporter.cpp) and its RPC services
// (exporter_calls.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/dcom/exporter.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/dcom/proxy.h"
#include "platform/rpc/server.h"

namespace korva::dcom::detail {

// Who is calling, as references and ownership count them.
std::string ClientKey(const rpc::CallContext& call);

// The client of the call this thread serves, or null outside a call: interface pointers
// marshalled while serving it belong to it.
const std::string* CurrentClient();
class ClientScope {
  public:
    explicit ClientScope(const std::string& client);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

  private:
    const std::string* previous_;
};

// How this process calls back objects that another process handed it (a sink of a client):
// NTLM at packet integrity as the credentials file's account for that machine, or without
// authentication when there is none.
ProxySecurity CallbackSecurity(const DualStringArray& resolver);

// The running exporter, or null (no start on demand). The holder keeps it alive.
std::shared_ptr<Exporter> RunningExporter();

class ExporterImpl final : public Exporter, public InterfaceMarshaller {
  public:
    explicit ExporterImpl(const ExporterOptions& options);
    ~ExporterImpl() override;

    HRESULT Listen();
    void Stop();

    HRESULT MarshalInterface(IUnknown* object, REFIID iid, uint32_t publicRefs,
                             const std::string& client, ObjRef* out) override;
    using Exporter::MarshalInterface;
    HRESULT LookupLocal(const ObjRef& objref, REFIID iid, void** object) override;
    HRESULT ReleaseMarshalData(const ObjRef& objref) override;
    Oxid OxidValue() const override { return oxid_; }
    DualStringArray Bindings() const override { return bindings_; }
    Ipid RemUnknownIpid() const override { return remUnknown_; }
    uint16_t Port() const override { return port_; }
    std::chrono::milliseconds PingPeriod() const override { return options_.pingPeriod; }
    ExporterCounts Counts() const override;

    // InterfaceMarshaller: interface pointers inside the calls this exporter serves.
    HRESULT Marshal(IUnknown* object, REFIID iid, std::vector<uint8_t>* objref) override;
    HRESULT Unmarshal(std::span<const uint8_t> objref, REFIID iid, void** object) override;

  private:
    struct Refs {
        uint32_t publicRefs = 0;
        uint32_t privateRefs = 0;
    };
    struct Entry {
        Ipid ipid{};
        Oid oid = 0;
        IID iid{};
        std::string owner;  // empty until the first client uses it
        ComPtr<IUnknown> itf;
        uint32_t pending = 0;  // references handed out before the owner was known
        std::map<std::string, Refs> refs;
    };
    struct Object {
        ComPtr<IUnknown> identity;
        ApartmentId apartment = 0;
        std::set<Ipid> ipids;
        std::chrono::steady_clock::time_point lastPing;
        bool noPing = false;
    };
    struct PingSet {
        std::string owner;
        std::set<Oid> oids;
        uint16_t sequence = 0;
        std::chrono::steady_clock::time_point lastPing;
    };

    static rpc::ServerOptions MakeServerOptions(const ExporterOptions& options);
    // The entry of `owner` for the object's interface, made if need be; null when making it
    // would take `owner` past its limit.
    Entry* EntryFor(Oid oid, REFIID iid, const std::string& owner, ComPtr<IUnknown> itf);
    // Whether `owner` (may be empty) may be handed the object's (oid 0: a new object's)
    // interface `iid` without going past its limit.
    bool MayHold(const std::string& owner, Oid oid, REFIID iid) const;
    void Forget(const Entry& e);
    Entry* Claim(const Ipid& ipid, const std::string& client);
    void ReleaseRefs(const Ipid& ipid, uint32_t count);
    void DropIfUnreferenced(const Ipid& ipid, std::vector<ComPtr<IUnknown>>* released);
    void DropObject(Oid oid, std::vector<ComPtr<IUnknown>>* released);
    void Reap();

    // exporter_calls.cpp
    void RegisterServices();
    void RegisterObjectInterface(REFIID iid);
    uint32_t ObjectExporterCall(const rpc::CallContext& call, std::span<const uint8_t> in,
                                std::vector<uint8_t>* out);
    uint32_t RemUnknownCall(const rpc::CallContext& call, std::span<const uint8_t> in,
                            std::vector<uint8_t>* out);
    uint32_t ObjectCall(const rpc::CallContext& call, std::span<const uint8_t> in,
                        std::vector<uint8_t>* out);
    HRESULT RemQueryInterface(const std::string& client, const Ipid& ipid, uint32_t refs,
                              REFIID iid, StdObjRef* out);

    const ExporterOptions options_;
    rpc::Server server_;
    const Oxid oxid_;
    const Ipid remUnknown_;
    uint16_t port_ = 0;
    DualStringArray bindings_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<Oid, Object> objects_;
    std::map<IUnknown*, Oid> byIdentity_;
    std::map<Ipid, Entry> ipids_;
    std::map<uint64_t, PingSet> sets_;
    std::map<std::string, size_t> entriesOf_;  // by owner
    std::map<std::string, size_t> setsOf_;     // by owner
    std::set<IID> served_;                     // object interfaces the RPC server serves
    std::thread reaper_;
};

}  // namespace korva::dcom::detail
