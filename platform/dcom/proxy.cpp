// Proxies: one proxy manager per object of another process, its interface proxies, and the
// calls they make (object calls, IRemUnknown, OXID resolution).
#include "platform/dcom/proxy.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/com/remote_results.h"
#include "platform/dcom/detail/exporter_impl.h"
#include "platform/dcom/detail/ids.h"
#include "platform/dcom/detail/outgoing_call.h"
#include "platform/dcom/detail/pinger.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/dcom/detail/wire.h"
#include "platform/dcom/exporter.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/rpc/rpc_types.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

// Declared ahead so that the process-wide table below can hold pointers to managers.
class ProxyManager;

// One remote object is named by its exporter's OXID together with its OID. The defaulted
// comparison orders keys by OXID first, then OID, for the map.
struct ProxyKey {
    Oxid oxid;
    Oid oid;
    auto operator<=>(const ProxyKey&) const = default;
};

// Guards the table below. UnmarshalInterface holds it for lookup and insertion, and Release holds
// it for the last decrement and the erase.
std::mutex& ProxiesMutex() {
    static std::mutex m;
    return m;
}
// Entries hold no reference of their own. A manager erases its own entry in Release, just before
// deleting itself.
std::map<ProxyKey, ProxyManager*>& Proxies() {
    static std::map<ProxyKey, ProxyManager*> p;
    return p;
}

// One manager per remote object. It is both the channel its interface proxies call through and the
// marshaller for interface pointers in their arguments. `mu_` guards interfaces_ and held_. refs_
// counts every interface handed out.
class ProxyManager final : public ProxyChannel, public InterfaceMarshaller {
  public:
    // The object is pinged unless its OBJREF carries SORF_NOPING. The registration with the Pinger
    // is undone in the destructor under the same resolver and security.
    ProxyManager(const ObjRef& objref, const OxidBindings& oxid, const ProxySecurity& security,
                 std::shared_ptr<rpc::Client> wire)
        : key_{objref.std.oxid, objref.std.oid},
          oxid_(oxid),
          security_(security),
          wire_(std::move(wire)),
          resolver_(objref.resolverAddress),
          pinged_((objref.std.flags & SORF_NOPING) == 0) {
        // The result is dereferenced unchecked, so the IUnknown shape must be registered before
        // any proxy is made.
        identity_ = FindInterface(IID_IUnknown)->makeProxy(this);
        if (pinged_)
            detail::Pinger::Get().Add(resolver_, security_, key_.oid);
    }

    // Takes the OBJREF's interface and references into the table.
    void Take(const ObjRef& objref) {
        std::lock_guard lock(mu_);
        // References add up per IPID. Two OBJREFs for one IPID with 5 each leave 10 to return at
        // destruction. Only the first OBJREF for an IID builds its proxy. An IID with no
        // registered shape still has its references counted.
        held_[objref.std.ipid] += objref.std.publicRefs;
        if (!interfaces_.count(objref.iid)) {
            if (const InterfaceShape* shape = FindInterface(objref.iid))
                interfaces_[objref.iid] = MakeItf(objref.std.ipid, *shape);
        }
    }

    // A cached interface is handed out at once. Otherwise the server is asked through some held
    // IPID, with `mu_` released during the call. Two threads racing on one riid both add
    // references to held_, but the second keeps the first proxy.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown) {
            AddRef();
            *object = identity_->Interface();
            return S_OK;
        }
        Ipid any{};
        {
            std::lock_guard lock(mu_);
            auto it = interfaces_.find(riid);
            if (it != interfaces_.end()) {
                AddRef();
                *object = it->second.proxy;
                return S_OK;
            }
            // Without a held IPID there is nothing to send a RemQueryInterface to.
            if (held_.empty())
                return E_NOINTERFACE;
            any = held_.begin()->first;
        }
        const InterfaceShape* shape = FindInterface(riid);
        if (!shape)
            return E_NOINTERFACE;  // no way to call it from here
        StdObjRef std;
        HRESULT hr = RemQueryInterface(any, riid, &std);
        if (FAILED(hr))
            return hr;
        std::lock_guard lock(mu_);
        held_[std.ipid] += std.publicRefs;
        auto& entry = interfaces_[riid];
        if (!entry.proxy)
            entry = MakeItf(std.ipid, *shape);
        AddRef();
        *object = entry.proxy;
        return S_OK;
    }

    // Counting starts at 0, and each creator takes the first reference itself.
    ULONG AddRef() override { return ++refs_; }

    // The last reference is given up under the proxies' lock, where UnmarshalInterface takes a
    // new one for the next user: a proxy that reaches zero is then unreachable and deleted once,
    // and one revived in between is never seen at zero by two releases.
    ULONG Release() override {
        // While more than one reference remains, this decrements without any lock. Only a possibly
        // final decrement takes ProxiesMutex, which lookups in UnmarshalInterface hold while they
        // AddRef.
        ULONG count = refs_.load();
        while (count > 1) {
            if (refs_.compare_exchange_weak(count, count - 1))
                return count - 1;
        }
        {
            std::lock_guard lock(ProxiesMutex());
            const ULONG left = --refs_;
            if (left > 0)
                return left;
            auto it = Proxies().find(key_);
            // The entry is erased only if it is this manager. A manager that lost the insertion
            // race in UnmarshalInterface is released without touching the winner's entry.
            if (it != Proxies().end() && it->second == this)
                Proxies().erase(it);
        }
        delete this;
        return 0;
    }

    // The method index selects the shape entry, and the opnum is 3 + index after IUnknown's three
    // methods. The request is an ORPCTHIS carrying this thread's causality id, followed by the
    // in-parameters. A transport error, a fault or an unreadable ORPCTHAT or reply is returned
    // before the method's own result.
    HRESULT Invoke(REFIID iid, size_t method, void* const* args) override {
        const InterfaceShape* shape = FindInterface(iid);
        Ipid ipid{};
        {
            std::lock_guard lock(mu_);
            auto it = interfaces_.find(iid);
            if (!shape || it == interfaces_.end() || method >= shape->methods.size())
                return E_UNEXPECTED;
            ipid = it->second.ipid;
        }
        const MethodShape& m = shape->methods[method];
        NdrWriter w;
        OrpcThis orpc;
        orpc.cid = detail::CausalityId();
        WriteOrpcThis(w, orpc);
        HRESULT hr = WriteRequest(m, args, *this, w);
        if (FAILED(hr))
            return hr;
        rpc::CallReply reply;
        hr = detail::CallServingApartment([&] {
            // The IPID names the interface at the server, and the deadline comes from this proxy's
            // security settings.
            return wire_->Call(Request(iid, static_cast<uint16_t>(3 + method), w.Data(), &ipid),
                               &reply);
        });
        if (FAILED(hr))
            return hr;
        if (reply.fault)
            return rpc::FaultToHResult(reply.fault);
        NdrReader r(reply.stub, reply.littleEndian);
        OrpcThat that;
        if (!ReadOrpcThat(r, &that))
            return r.Status();
        HRESULT result = S_OK;
        hr = ReadReply(m, args, *this, r, &result);
        return FAILED(hr) ? hr : result;
    }

    // Interface pointers this process passes in a call are its own objects, exported; those it
    // receives are proxies like this one, reached with the same security.
    HRESULT Marshal(IUnknown* object, REFIID iid, std::vector<uint8_t>* objref) override {
        // Objects of this process are exported through the Exporter, which produces the OBJREF the
        // server will unmarshal.
        return Exporter::Get().MarshalInterface(object, iid, objref);
    }
    HRESULT Unmarshal(std::span<const uint8_t> objref, REFIID iid, void** object) override {
        ObjRef ref;
        HRESULT hr = DecodeObjRef(objref, &ref);
        if (FAILED(hr))
            return hr;
        std::optional<OxidBindings> known;
        // An object from the same exporter reuses the known bindings, which skips an OXID
        // resolution. Any other OXID is resolved by UnmarshalInterface.
        if (ref.std.oxid == key_.oxid)
            known = oxid_;
        return UnmarshalInterface(ref, known, security_, iid, object);
    }

  private:
    // All nonzero counts go back in a single RemRelease. Its result is ignored, and the thread's
    // failure note is saved and restored around the call. The manager then leaves the Pinger, and
    // the interface proxies and the identity proxy are deleted.
    ~ProxyManager() {
        std::vector<detail::RemInterfaceRef> refs;
        for (auto& [ipid, count] : held_) {
            if (count)
                refs.push_back({ipid, count, 0});
        }
        if (!refs.empty()) {
            NdrWriter w;
            OrpcThis orpc;
            orpc.cid = detail::CausalityId();
            WriteOrpcThis(w, orpc);
            // The entry count is written before the array of references.
            w.U16(static_cast<uint16_t>(refs.size()));
            detail::WriteInterfaceRefs(w, refs);
            rpc::CallReply reply;
            // A failure leaves the references to the server's ping timeout. No one is told of
            // it, so the note of the failure that made the caller let go stays the thread's.
            std::string why;
            const HRESULT noted = LastFailureNote(&why);
            wire_->Call(
                Request(IID_IRemUnknown, detail::kOpRemRelease, w.Data(), &oxid_.remUnknown),
                &reply);
            if (noted == S_OK)
                ClearFailureNote();
            else
                NoteFailure(noted, std::move(why));
        }
        if (pinged_)
            detail::Pinger::Get().Remove(resolver_, security_, key_.oid);
        for (auto& [iid, entry] : interfaces_)
            delete entry.object;
        delete identity_;
    }

    // A call with this proxy's deadline: the connection may be shared with proxies of other
    // threads, whose deadlines differ.
    rpc::CallRequest Request(REFIID iid, uint16_t op, std::span<const uint8_t> in,
                             const Ipid* ipid) const {
        // The timeout is set per request, because the connection may be shared by proxies with
        // different deadlines.
        rpc::CallRequest request({iid, 0, 0}, op, in, ipid);
        request.timeout = security_.callTimeout;
        return request;
    }

    // Asks for one reference to one IID. The reply is an ORPCTHAT, then a unique array of query
    // results, then the call's HRESULT. The ORPCTHAT result is not checked here, because a reader
    // failure surfaces at the Ok check further on.
    HRESULT RemQueryInterface(const Ipid& ipid, REFIID iid, StdObjRef* out) {
        NdrWriter w;
        OrpcThis orpc;
        orpc.cid = detail::CausalityId();
        WriteOrpcThis(w, orpc);
        w.Guid(ipid);
        w.U32(1);  // one public reference, given back at the end
        w.U16(1);
        detail::WriteGuidArray(w, {iid});
        rpc::CallReply reply;
        HRESULT hr = wire_->Call(
            Request(IID_IRemUnknown, detail::kOpRemQueryInterface, w.Data(), &oxid_.remUnknown),
            &reply);
        if (FAILED(hr))
            return hr;
        if (reply.fault)
            return rpc::FaultToHResult(reply.fault);
        NdrReader r(reply.stub, reply.littleEndian);
        OrpcThat that;
        ReadOrpcThat(r, &that);
        HRESULT result = E_NOINTERFACE;
        StdObjRef std;
        const bool present = r.TopLevelUnique([&](NdrReader& r) {
            // Exactly one result must come back, since one IID was asked for. Any other count
            // fails the reader.
            if (r.Conformance(48) != 1) {
                r.Fail();
                return;
            }
            r.Align(8);
            result = static_cast<HRESULT>(r.U32());
            ReadStdObjRef(r, &std);
        });
        // Precedence runs from a reader failure, to the call's HRESULT, to the per-interface
        // result. A missing array counts as E_NOINTERFACE.
        const HRESULT call = static_cast<HRESULT>(r.U32());
        if (!r.Ok())
            return r.Status();
        if (FAILED(call))
            return call;
        if (!present || FAILED(result))
            return present ? result : E_NOINTERFACE;
        // The object answers for itself only: a result naming another object is refused.
        if (std.oxid != key_.oxid || std.oid != key_.oid)
            return RPC_E_INVALID_OBJREF;
        *out = std;
        return S_OK;
    }

    // `proxy` is the pointer handed to callers. `object` owns it and is deleted in the destructor.
    struct Itf {
        Ipid ipid{};
        IUnknown* proxy = nullptr;
        ProxyObject* object = nullptr;
    };
    Itf MakeItf(const Ipid& ipid, const InterfaceShape& shape) {
        ProxyObject* object = shape.makeProxy(this);
        return {ipid, object->Interface(), object};
    }

    const ProxyKey key_;
    const OxidBindings oxid_;
    const ProxySecurity security_;
    std::shared_ptr<rpc::Client> wire_;
    const DualStringArray resolver_;
    const bool pinged_;
    std::atomic<ULONG> refs_{0};
    std::mutex mu_;
    ProxyObject* identity_ = nullptr;
    std::map<IID, Itf> interfaces_;
    // Keyed by IPID. Every count still held is returned in the destructor's RemRelease.
    std::map<Ipid, uint32_t> held_;  // public references to give back
};

}  // namespace

// An OXID equal to the running exporter's own is served locally, without a proxy. Otherwise the
// bindings are used as given or are resolved. An existing manager is reused. If there is none, a
// connection is made and a new manager is built.
HRESULT UnmarshalInterface(const ObjRef& objref, const std::optional<OxidBindings>& oxid,
                           const ProxySecurity& security, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (const std::shared_ptr<Exporter> self = detail::RunningExporter();
        self && objref.std.oxid == self->OxidValue())
        return self->LookupLocal(objref, iid, object);
    OxidBindings bindings;
    if (oxid) {
        bindings = *oxid;
    } else {
        const HRESULT hr =
            ResolveOxid(objref.resolverAddress, objref.std.oxid, security, &bindings);
        if (FAILED(hr))
            return hr;
    }
    ProxyManager* manager = nullptr;
    {
        std::lock_guard lock(ProxiesMutex());
        auto it = Proxies().find({objref.std.oxid, objref.std.oid});
        if (it != Proxies().end()) {
            manager = it->second;
            manager->AddRef();
        }
    }
    if (!manager) {
        std::shared_ptr<rpc::Client> wire;
        const HRESULT hr = detail::ConnectWire(bindings.bindings, security, bindings.reached,
                                               objref.std.oxid, &wire);
        if (FAILED(hr))
            return hr;
        // The new manager takes a reference before it is published, so it cannot be released to
        // zero while in the table.
        manager = new ProxyManager(objref, bindings, security, std::move(wire));
        manager->AddRef();
        ProxyManager* mine = manager;
        {
            std::lock_guard lock(ProxiesMutex());
            auto [it, inserted] = Proxies().insert({{objref.std.oxid, objref.std.oid}, mine});
            if (!inserted) {
                manager = it->second;  // another thread made one first: use that one
                manager->AddRef();
            }
        }
        // The losing manager drops its only reference and deletes itself. Its held_ is still
        // empty, so no RemRelease is sent.
        if (manager != mine)
            mine->Release();
    }
    // The OBJREF's references are taken before the query, so the query can find the interface in
    // the cache. The final Release drops the lookup's reference. If the query failed, that may
    // destroy the manager, which returns the references just taken.
    manager->Take(objref);
    const HRESULT hr = manager->QueryInterface(iid, object);
    manager->Release();
    return hr;
}

HRESULT UnmarshalInterface(std::span<const uint8_t> octets, const std::optional<OxidBindings>& oxid,
                           const ProxySecurity& security, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    ObjRef objref;
    const HRESULT hr = DecodeObjRef(octets, &objref);
    if (FAILED(hr))
        return hr;
    return UnmarshalInterface(objref, oxid, security, iid, object);
}

namespace {

thread_local bool backgroundCaller = false;

// Only a whole, positive decimal counts: "250" gives 250 ms. "250ms", "0" and "-5" give no value,
// so the defaults apply.
std::optional<std::chrono::milliseconds> CallTimeoutFromEnvironment() {
    if (const char* text = std::getenv("KORVA_DCOM_CALL_TIMEOUT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        if (end != text && *end == '\0' && ms > 0)
            return std::chrono::milliseconds(ms);
    }
    return std::nullopt;
}

}  // namespace

// The environment value overrides both defaults. Without it, the calling thread's background flag
// chooses between them.
std::chrono::milliseconds DefaultCallTimeout() {
    return CallTimeoutFromEnvironment().value_or(backgroundCaller ? kBackgroundCallTimeout
                                                                  : kInteractiveCallTimeout);
}

// Activation calls ignore the thread's flag and fall back to the background timeout.
std::chrono::milliseconds ActivationCallTimeout() {
    return CallTimeoutFromEnvironment().value_or(kBackgroundCallTimeout);
}

// The flag is thread_local, so it affects only DefaultCallTimeout calls made on this thread.
void SetBackgroundCaller(bool background) {
    backgroundCaller = background;
}

size_t ProxyCount() {
    std::lock_guard lock(ProxiesMutex());
    return Proxies().size();
}

}  // namespace korva::dcom
