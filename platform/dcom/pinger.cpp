// The ping thread: a ComplexPing when a set changes, a SimplePing otherwise, every period.
#include "platform/dcom/detail/pinger.h"

#include <cstdlib>

#include "platform/dcom/detail/exporter_impl.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/dcom/detail/wire.h"
#include "platform/dcom/exporter.h"

namespace korva::dcom::detail {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

std::chrono::milliseconds Period() {
    if (const std::shared_ptr<Exporter> e = RunningExporter())
        return e->PingPeriod();
    static const std::chrono::milliseconds fallback = Exporter::DefaultOptions().pingPeriod;
    return fallback;
}

void WriteOids(NdrWriter& w, const std::vector<Oid>& oids) {
    w.TopLevelUnique(!oids.empty(), [&oids](NdrWriter& w) {
        w.Conformance(static_cast<uint32_t>(oids.size()));
        for (Oid oid : oids)
            w.U64(oid);
    });
}

}  // namespace

Pinger& Pinger::Get() {
    // Never destroyed: proxies may end during the process's exit. The thread is stopped at
    // exit, before the RPC layer's own statics go.
    static Pinger* pinger = [] {
        auto* p = new Pinger();
        std::atexit([] { Get().Stop(); });
        return p;
    }();
    return *pinger;
}

std::string Pinger::KeyOf(const DualStringArray& resolver, const ProxySecurity& security) {
    std::string key = security.identity.domain + "\\" + security.identity.user + "|" +
                      std::to_string(static_cast<int>(security.authType)) + "|";
    for (const StringBinding& b : resolver.strings)
        key += std::string(b.networkAddress.begin(), b.networkAddress.end()) + ";";
    return key;
}

void Pinger::Add(const DualStringArray& resolver, const ProxySecurity& security, Oid oid) {
    std::lock_guard lock(mu_);
    if (stopping_)
        return;
    Target& t = targets_[KeyOf(resolver, security)];
    if (!t.client) {
        ProxySecurity s = security;
        // The resolver is reached at its first binding that answers, as the proxy was.
        if (FAILED(ConnectWire(resolver, s, {}, 0, &t.client))) {
            targets_.erase(KeyOf(resolver, security));
            return;
        }
    }
    if (t.oids[oid]++ == 0) {
        t.added.push_back(oid);
        // A new object is pinged at once: the server counts its missed pings from the moment
        // it handed the object out, not from when this process got round to it.
        wake_.notify_all();
    }
    if (!thread_.joinable())
        thread_ = std::thread([this] { Run(); });
}

void Pinger::Remove(const DualStringArray& resolver, const ProxySecurity& security, Oid oid) {
    std::lock_guard lock(mu_);
    auto it = targets_.find(KeyOf(resolver, security));
    if (it == targets_.end())
        return;
    Target& t = it->second;
    auto o = t.oids.find(oid);
    if (o == t.oids.end() || --o->second > 0)
        return;
    t.oids.erase(o);
    std::erase(t.added, oid);
    t.removed.push_back(oid);
}

void Pinger::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Pinger::Run() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        // Once a period, and at once when an object was added.
        const bool added = wake_.wait_until(lock, next, [this] {
            if (stopping_)
                return true;
            for (const auto& [key, t] : targets_) {
                if (!t.added.empty())
                    return true;
            }
            return false;
        });
        if (stopping_)
            break;
        if (!added)
            next = std::chrono::steady_clock::now() + Period();
        for (auto it = targets_.begin(); it != targets_.end();) {
            PingOne(it->second);
            if (it->second.oids.empty() && it->second.removed.empty() && it->second.setId == 0)
                it = targets_.erase(it);
            else
                ++it;
        }
    }
}

// Called with the lock held; the call itself runs without it, so holders can come and go.
void Pinger::PingOne(Target& t) {
    std::shared_ptr<rpc::Client> client = t.client;
    NdrWriter w;
    uint16_t opnum = kOpSimplePing;
    std::vector<Oid> added = t.added, removed = t.removed;
    if (t.setId == 0 && t.oids.empty())
        return;
    if (t.setId == 0 || !added.empty() || !removed.empty()) {
        opnum = kOpComplexPing;
        if (t.setId == 0) {
            added.clear();
            for (auto& [oid, count] : t.oids)
                added.push_back(oid);
        }
        w.U64(t.setId);
        w.U16(++t.sequence);
        w.U16(static_cast<uint16_t>(added.size()));
        w.U16(static_cast<uint16_t>(removed.size()));
        WriteOids(w, added);
        WriteOids(w, removed);
    } else {
        w.U64(t.setId);
    }
    t.added.clear();
    t.removed.clear();
    const uint64_t setId = t.setId;
    mu_.unlock();
    rpc::CallReply reply;
    HRESULT hr = client->Call({{IID_IObjectExporter, 0, 0}, opnum, w.Data()}, &reply);
    uint64_t newSet = setId;
    uint32_t status = 0;
    if (SUCCEEDED(hr) && !reply.fault) {
        NdrReader r(reply.stub, reply.littleEndian);
        if (opnum == kOpComplexPing) {
            newSet = r.U64();
            r.U16();
        }
        status = r.U32();
        if (!r.Ok())
            hr = r.Status();
    }
    mu_.lock();
    if (FAILED(hr) || reply.fault || status != 0) {
        // Not delivered, or the set is gone at the server (it reclaimed it): start a new set
        // with every OID held next time.
        // (Removals need no resending: a new set holds only what is still held.)
        t.setId = 0;
        t.removed.clear();
        return;
    }
    t.setId = newSet;
}

}  // namespace korva::dcom::detail
