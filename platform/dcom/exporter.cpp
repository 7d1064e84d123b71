// The object exporter: its tables of objects, interface pointers, references and ping sets,
// and the RPC server that serves them.
#include "platform/dcom/exporter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/com/runtime.h"
#include "platform/dcom/detail/exporter_impl.h"
#include "platform/dcom/detail/ids.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/dcom/proxy.h"
#include "platform/kernel/kernel.h"
#include "platform/rpc/rpc_types.h"

namespace korva::dcom {

namespace detail {

namespace {

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// This computer's name and IPv4 addresses, as object references name them. Loopback addresses
// only where there is no other: another machine given 127.0.0.1 would call itself.
std::vector<std::string> LocalAddresses() {
    std::vector<std::string> out{GetComputerName()};
    std::vector<std::string> loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                continue;
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
                loopback.emplace_back(text);
            else
                out.emplace_back(text);
        }
        freeifaddrs(list);
    }
    if (out.size() == 1)
        out.insert(out.end(), loopback.begin(), loopback.end());
    return out;
}

thread_local const std::string* currentClient = nullptr;

}  // namespace

std::string ClientKey(const rpc::CallContext& call) {
    if (!call.client.empty())
        return call.client;
    // Without authentication the peer's address is all that tells clients apart.
    const size_t colon = call.peerAddress.rfind(':');
    return "@" + call.peerAddress.substr(0, colon);
}

const std::string* CurrentClient() {
    return currentClient;
}

ClientScope::ClientScope(const std::string& client) : previous_(currentClient) {
    currentClient = &client;
}
ClientScope::~ClientScope() {
    currentClient = previous_;
}

ExporterImpl::ExporterImpl(const ExporterOptions& options)
    : options_(options),
      server_(MakeServerOptions(options)),
      oxid_(RandomId()),
      remUnknown_(RandomGuid()) {}

rpc::ServerOptions ExporterImpl::MakeServerOptions(const ExporterOptions& options) {
    rpc::ServerOptions o;
    o.security = options.security;
    o.limits = options.connections;
    return o;
}

HRESULT ExporterImpl::Listen() {
    HRESULT hr = server_.Listen(options_.address, options_.port, &port_);
    if (FAILED(hr))
        return hr;
    std::vector<std::string> hosts = options_.advertise;
    if (hosts.empty()) {
        if (options_.address == "0.0.0.0" || options_.address == "::" || options_.address.empty())
            hosts = LocalAddresses();
        else
            hosts.push_back(options_.address);
    }
    for (const std::string& h : hosts)
        bindings_.strings.push_back({kTowerTcp, Widen(h + "[" + std::to_string(port_) + "]")});
    bindings_.security.push_back({kAuthnWinNT, u""});
    // An even number of units, so that what follows the array in a resolver's answer starts on
    // a 4-octet boundary with no padding between: Windows' answers look so, and protocol
    // analysers read them so. SPNEGO (carrying NTLM) is accepted as well, so naming it is true.
    uint16_t securityOffset = 0;
    if (DualStringUnits(bindings_, &securityOffset)->size() % 2)
        bindings_.security.push_back({kAuthnGssNegotiate, u""});
    RegisterServices();
    reaper_ = std::thread([this] { Reap(); });
    return S_OK;
}

void ExporterImpl::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable())
        reaper_.join();
    server_.Stop();
    std::vector<ComPtr<IUnknown>> released;
    {
        std::lock_guard lock(mu_);
        for (auto& [oid, object] : objects_)
            released.push_back(std::move(object.identity));
        for (auto& [ipid, entry] : ipids_)
            released.push_back(std::move(entry.itf));
        objects_.clear();
        ipids_.clear();
        byIdentity_.clear();
        sets_.clear();
        entriesOf_.clear();
        setsOf_.clear();
    }
    // Released outside the lock: an object's last Release may call anything.
}

ExporterImpl::~ExporterImpl() {
    Stop();
}

ExporterCounts ExporterImpl::Counts() const {
    std::lock_guard lock(mu_);
    return {objects_.size(), ipids_.size(), sets_.size()};
}

HRESULT ExporterImpl::MarshalInterface(IUnknown* object, REFIID iid, uint32_t publicRefs,
                                       const std::string& client, ObjRef* out) {
    if (!object || !out)
        return E_INVALIDARG;
    const InterfaceShape* shape = FindInterface(iid);
    if (!shape)
        return E_NOINTERFACE;
    ComPtr<IUnknown> identity;
    HRESULT hr = object->QueryInterface(IID_IUnknown, identity.AsOut());
    if (FAILED(hr))
        return hr;
    ComPtr<IUnknown> itf;
    hr = object->QueryInterface(iid, itf.AsOut());
    if (FAILED(hr))
        return hr;
    std::string owner = client;
    if (owner.empty() && CurrentClient())
        owner = *CurrentClient();
    const ApartmentId apartment = CoCurrentApartment();
    {
        std::lock_guard lock(mu_);
        if (stopping_)
            return CO_E_NOTINITIALIZED;
        auto found = byIdentity_.find(identity.Get());
        if (!MayHold(owner, found == byIdentity_.end() ? 0 : found->second, iid))
            return E_OUTOFMEMORY;
        Oid oid;
        if (found != byIdentity_.end()) {
            oid = found->second;
        } else {
            oid = RandomId();
            Object& o = objects_[oid];
            o.identity = identity;
            o.apartment = apartment;
            o.lastPing = std::chrono::steady_clock::now();
            byIdentity_[identity.Get()] = oid;
        }
        Object& o = objects_[oid];
        if (publicRefs == 0)
            o.noPing = true;
        Entry& entry = *EntryFor(oid, iid, owner, std::move(itf));  // MayHold said it may
        if (owner.empty())
            entry.pending += publicRefs;
        else
            entry.refs[owner].publicRefs += publicRefs;
        out->iid = iid;
        out->std = {publicRefs == 0 ? SORF_NOPING : 0u, publicRefs, oxid_, oid, entry.ipid};
        out->resolverAddress = bindings_;
    }
    RegisterObjectInterface(iid);
    return S_OK;
}

bool ExporterImpl::MayHold(const std::string& owner, Oid oid, REFIID iid) const {
    auto held = entriesOf_.find(owner);
    if (owner.empty() || held == entriesOf_.end() || held->second < options_.maxInterfacesPerClient)
        return true;
    // At the limit, only what it holds already.
    auto o = objects_.find(oid);
    if (o == objects_.end())
        return false;
    for (const Ipid& ipid : o->second.ipids) {
        auto e = ipids_.find(ipid);
        if (e != ipids_.end() && e->second.iid == iid && e->second.owner == owner)
            return true;
    }
    return false;
}

void ExporterImpl::Forget(const Entry& e) {
    auto held = entriesOf_.find(e.owner);
    if (held != entriesOf_.end() && --held->second == 0)
        entriesOf_.erase(held);
}

ExporterImpl::Entry* ExporterImpl::EntryFor(Oid oid, REFIID iid, const std::string& owner,
                                            ComPtr<IUnknown> itf) {
    if (!MayHold(owner, oid, iid))
        return nullptr;
    Object& o = objects_[oid];
    for (const Ipid& ipid : o.ipids) {
        Entry& e = ipids_[ipid];
        if (e.iid == iid && e.owner == owner)
            return &e;
    }
    if (!owner.empty())
        ++entriesOf_[owner];
    const Ipid ipid = RandomGuid();
    Entry& e = ipids_[ipid];
    e.ipid = ipid;
    e.oid = oid;
    e.iid = iid;
    e.owner = owner;
    e.itf = std::move(itf);
    o.ipids.insert(ipid);
    return &e;
}

HRESULT ExporterImpl::LookupLocal(const ObjRef& objref, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    ComPtr<IUnknown> identity;
    {
        std::lock_guard lock(mu_);
        if (objref.std.oxid != oxid_)
            return RPC_E_INVALID_OBJECT;
        auto it = ipids_.find(objref.std.ipid);
        if (it == ipids_.end() || it->second.oid != objref.std.oid)
            return RPC_E_INVALID_OBJECT;
        identity = objects_[it->second.oid].identity;
    }
    // The references the OBJREF carried are this process's own: it gives them back at once
    // and holds the object directly.
    ReleaseRefs(objref.std.ipid, objref.std.publicRefs);
    return identity->QueryInterface(iid, object);
}

HRESULT ExporterImpl::ReleaseMarshalData(const ObjRef& objref) {
    if (objref.std.oxid != oxid_)
        return RPC_E_INVALID_OBJECT;
    ReleaseRefs(objref.std.ipid, objref.std.publicRefs);
    return S_OK;
}

void ExporterImpl::ReleaseRefs(const Ipid& ipid, uint32_t count) {
    std::vector<ComPtr<IUnknown>> released;
    {
        std::lock_guard lock(mu_);
        auto it = ipids_.find(ipid);
        if (it == ipids_.end())
            return;
        Entry& e = it->second;
        uint32_t& from = e.owner.empty() ? e.pending : e.refs[e.owner].publicRefs;
        from -= std::min(from, count);
        DropIfUnreferenced(ipid, &released);
    }
}

void ExporterImpl::DropIfUnreferenced(const Ipid& ipid, std::vector<ComPtr<IUnknown>>* released) {
    auto it = ipids_.find(ipid);
    if (it == ipids_.end())
        return;
    Entry& e = it->second;
    uint64_t total = e.pending;
    for (auto& [client, refs] : e.refs)
        total += uint64_t{refs.publicRefs} + refs.privateRefs;
    if (total > 0)
        return;
    released->push_back(std::move(e.itf));
    const Oid oid = e.oid;
    Forget(e);
    ipids_.erase(it);
    auto o = objects_.find(oid);
    if (o == objects_.end())
        return;
    o->second.ipids.erase(ipid);
    if (o->second.ipids.empty())
        DropObject(oid, released);
}

void ExporterImpl::DropObject(Oid oid, std::vector<ComPtr<IUnknown>>* released) {
    auto o = objects_.find(oid);
    if (o == objects_.end())
        return;
    for (const Ipid& ipid : o->second.ipids) {
        auto it = ipids_.find(ipid);
        if (it != ipids_.end()) {
            released->push_back(std::move(it->second.itf));
            Forget(it->second);
            ipids_.erase(it);
        }
    }
    byIdentity_.erase(o->second.identity.Get());
    released->push_back(std::move(o->second.identity));
    objects_.erase(o);
    for (auto& [id, set] : sets_)
        set.oids.erase(oid);
}

ExporterImpl::Entry* ExporterImpl::Claim(const Ipid& ipid, const std::string& client) {
    auto it = ipids_.find(ipid);
    if (it == ipids_.end())
        return nullptr;
    Entry& e = it->second;
    if (e.owner.empty()) {
        // Marshalled outside a call: the first client that uses it takes it and the
        // references the OBJREF carried.
        e.owner = client;
        ++entriesOf_[client];
        e.refs[client].publicRefs += e.pending;
        e.pending = 0;
    }
    return e.owner == client ? &e : nullptr;
}

void ExporterImpl::Reap() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        wake_.wait_for(lock, options_.pingPeriod / 2);
        if (stopping_)
            break;
        const auto now = std::chrono::steady_clock::now();
        const auto limit = 3 * options_.pingPeriod;
        for (auto it = sets_.begin(); it != sets_.end();) {
            if (now - it->second.lastPing > limit) {
                if (auto held = setsOf_.find(it->second.owner);
                    held != setsOf_.end() && --held->second == 0)
                    setsOf_.erase(held);
                it = sets_.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<Oid> dead;
        for (auto& [oid, object] : objects_) {
            if (!object.noPing && now - object.lastPing > limit)
                dead.push_back(oid);
        }
        std::vector<ComPtr<IUnknown>> released;
        for (Oid oid : dead)
            DropObject(oid, &released);
        if (!released.empty()) {
            lock.unlock();
            released.clear();
            lock.lock();
        }
    }
}

HRESULT ExporterImpl::Marshal(IUnknown* object, REFIID iid, std::vector<uint8_t>* objref) {
    ObjRef ref;
    const HRESULT hr = MarshalInterface(object, iid, 1, "", &ref);
    return FAILED(hr) ? hr : EncodeObjRef(ref, objref);
}

HRESULT ExporterImpl::Unmarshal(std::span<const uint8_t> objref, REFIID iid, void** object) {
    ObjRef ref;
    HRESULT hr = DecodeObjRef(objref, &ref);
    if (FAILED(hr))
        return hr;
    if (ref.std.oxid == oxid_)
        return LookupLocal(ref, iid, object);
    return UnmarshalInterface(ref, std::nullopt, CallbackSecurity(ref.resolverAddress), iid,
                              object);
}

}  // namespace detail

namespace {

std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}
// Shared, so that a thread that found the running exporter (the pinger reading its period, an
// unmarshal looking for a local object) keeps it alive while Shutdown takes it away.
std::shared_ptr<detail::ExporterImpl>& Instance() {
    static std::shared_ptr<detail::ExporterImpl> instance;
    return instance;
}

}  // namespace

ExporterOptions Exporter::DefaultOptions() {
    ExporterOptions o;
    o.address = "0.0.0.0";
    o.security.minimumLevel = rpc::AuthLevel::Integrity;
    if (const char* users = std::getenv("KORVA_DCOM_USERS"))
        o.security.usersFile = users;
    if (const char* open = std::getenv("KORVA_DCOM_UNAUTHENTICATED");
        open && std::string(open) == "1")
        o.security.minimumLevel = rpc::AuthLevel::None;
    if (const char* ms = std::getenv("KORVA_DCOM_PING_MS")) {
        const long value = std::strtol(ms, nullptr, 10);
        if (value > 0)
            o.pingPeriod = std::chrono::milliseconds(value);
    }
    return o;
}

HRESULT Exporter::Start(const ExporterOptions& options) {
    std::lock_guard lock(InstanceMutex());
    if (Instance())
        return S_FALSE;
    auto exporter = std::make_shared<detail::ExporterImpl>(options);
    const HRESULT hr = exporter->Listen();
    if (FAILED(hr))
        return hr;
    Instance() = std::move(exporter);
    return S_OK;
}

Exporter& Exporter::Get() {
    {
        std::lock_guard lock(InstanceMutex());
        if (Instance())
            return *Instance();
    }
    Start(DefaultOptions());
    std::lock_guard lock(InstanceMutex());
    if (!Instance()) {
        // Every address refused: fall back to loopback so the process can still call out.
        ExporterOptions options = DefaultOptions();
        options.address = "127.0.0.1";
        auto exporter = std::make_shared<detail::ExporterImpl>(options);
        exporter->Listen();
        Instance() = std::move(exporter);
    }
    return *Instance();
}

std::shared_ptr<Exporter> detail::RunningExporter() {
    std::lock_guard lock(InstanceMutex());
    return Instance();
}

void Exporter::Shutdown() {
    std::shared_ptr<detail::ExporterImpl> exporter;
    {
        std::lock_guard lock(InstanceMutex());
        exporter = std::move(Instance());
    }
    if (exporter)
        exporter->Stop();
}

HRESULT Exporter::MarshalInterface(IUnknown* object, REFIID iid, std::vector<uint8_t>* out) {
    ObjRef ref;
    const HRESULT hr = MarshalInterface(object, iid, 1, "", &ref);
    return FAILED(hr) ? hr : EncodeObjRef(ref, out);
}

}  // namespace korva::dcom
