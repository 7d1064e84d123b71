// The exporter's RPC services: IObjectExporter for its own OXID, IRemUnknown(2), and every
// exported interface through the generic stub.
#include <future>

#include "platform/dcom/detail/exporter_impl.h"
#include "platform/dcom/detail/ids.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/rpc/rpc_types.h"

namespace korva::dcom::detail {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kErrorOutOfMemory = 14;  // ERROR_OUTOFMEMORY
constexpr HRESULT RPC_E_VERSION_MISMATCH = MakeHResult(0x80010110);

// The most IIDs one RemQueryInterface may ask for, and references one call may add: what a
// client cannot exceed keeps the counts from wrapping.
constexpr uint32_t kMaxRefsPerCall = 1u << 16;

uint32_t Fault(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

uint32_t BadStub() {
    return rpc::kFaultBadStubData;
}

// The start every object call shares: its ORPCTHIS read from `r` (a COM version of another major
// number is refused) and the reply's ORPCTHAT written to `w`. 0 when the call goes on, else the
// fault to answer.
uint32_t BeginOrpcCall(NdrReader& r, NdrWriter& w) {
    OrpcThis orpc;
    if (!ReadOrpcThis(r, &orpc))
        return BadStub();
    if (orpc.version.major != kComVersion.major)
        return Fault(RPC_E_VERSION_MISMATCH);
    WriteOrpcThat(w, OrpcThat{});
    return 0;
}

// Runs `call` in the apartment `apartment` (at once for none or the multithreaded one) and
// answers its result, or RPC_E_DISCONNECTED when the apartment is gone.
HRESULT InApartment(ApartmentId apartment, const std::function<HRESULT()>& call) {
    if (apartment == 0)
        return call();
    // A call on an object of the multithreaded apartment runs on this thread, which joins that
    // apartment for it: the object uses COM as any thread of its apartment may (a server taking
    // a client's sink notes the apartment it is called in, to call the sink there later).
    if (!CoIsInitialized()) {
        ComInit joined(COINIT_MULTITHREADED);
        if (joined.Succeeded() && CoCurrentApartment() == apartment)
            return call();
    }
    auto done = std::make_shared<std::promise<HRESULT>>();
    std::future<HRESULT> result = done->get_future();
    const HRESULT posted = CoPostToApartment(apartment, [done, &call] { done->set_value(call()); });
    if (FAILED(posted))
        return RPC_E_DISCONNECTED;
    // The apartment may end with the call still queued: it is then destroyed unrun, and the
    // promise with it.
    try {
        return result.get();
    } catch (const std::future_error&) {
        return RPC_E_DISCONNECTED;
    }
}

}  // namespace

void ExporterImpl::RegisterServices() {
    server_.Register({IID_IObjectExporter, 0, 0}, 6,
                     [this](const rpc::CallContext& c, std::span<const uint8_t> in,
                            std::vector<uint8_t>* out) { return ObjectExporterCall(c, in, out); });
    auto remUnknown = [this](const rpc::CallContext& c, std::span<const uint8_t> in,
                             std::vector<uint8_t>* out) { return RemUnknownCall(c, in, out); };
    server_.Register({IID_IRemUnknown, 0, 0}, 6, remUnknown);
    server_.Register({IID_IRemUnknown2, 0, 0}, 7, remUnknown);
}

void ExporterImpl::RegisterObjectInterface(REFIID iid) {
    const InterfaceShape* shape = FindInterface(iid);
    if (!shape)
        return;
    {
        std::lock_guard lock(mu_);
        if (!served_.insert(iid).second)
            return;
    }
    server_.Register({iid, 0, 0}, static_cast<uint16_t>(3 + shape->methods.size()),
                     [this](const rpc::CallContext& c, std::span<const uint8_t> in,
                            std::vector<uint8_t>* out) { return ObjectCall(c, in, out); });
}

// ---- IObjectExporter ------------------------------------------------------------------------

uint32_t ExporterImpl::ObjectExporterCall(const rpc::CallContext& call, std::span<const uint8_t> in,
                                          std::vector<uint8_t>* out) {
    NdrReader r(in, call.littleEndian);
    NdrWriter w;
    const std::string client = ClientKey(call);
    switch (call.opnum) {
        case kOpResolveOxid:
        case kOpResolveOxid2: {
            const Oxid oxid = r.U64();
            const uint16_t count = r.U16();
            const uint32_t max = r.Conformance(2);
            if (r.Ok() && max != count)
                r.Fail();
            for (uint32_t i = 0; i < max && r.Ok(); ++i)
                r.U16();
            if (!r.Ok())
                return BadStub();
            // An OXID that is not ours: a fault, so that no [out] value is made up for it.
            if (oxid != oxid_)
                return kOrInvalidOxid;
            w.TopLevelUnique(true, [this](NdrWriter& w) { WriteDualStringArray(w, bindings_); });
            w.Guid(remUnknown_);
            w.U32(static_cast<uint32_t>(options_.security.minimumLevel));
            if (call.opnum == kOpResolveOxid2) {
                w.U16(kComVersion.major);
                w.U16(kComVersion.minor);
            }
            w.U32(kOk);
            break;
        }
        case kOpSimplePing: {
            const uint64_t setId = r.U64();
            if (!r.Ok())
                return BadStub();
            std::lock_guard lock(mu_);
            auto it = sets_.find(setId);
            if (it == sets_.end() || it->second.owner != client) {
                w.U32(kOrInvalidSet);
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            it->second.lastPing = now;
            for (Oid oid : it->second.oids) {
                auto o = objects_.find(oid);
                if (o != objects_.end())
                    o->second.lastPing = now;
            }
            w.U32(kOk);
            break;
        }
        case kOpComplexPing: {
            uint64_t setId = r.U64();
            const uint16_t sequence = r.U16();
            const uint16_t addCount = r.U16();
            const uint16_t delCount = r.U16();
            std::vector<Oid> add, del;
            auto readOids = [&r](uint16_t count, std::vector<Oid>* oids) {
                r.TopLevelUnique([count, oids](NdrReader& r) {
                    const uint32_t max = r.Conformance(8);
                    if (r.Ok() && max != count)
                        r.Fail();
                    for (uint32_t i = 0; i < max && r.Ok(); ++i)
                        oids->push_back(r.U64());
                });
            };
            readOids(addCount, &add);
            readOids(delCount, &del);
            if (!r.Ok() || add.size() != addCount || del.size() != delCount)
                return BadStub();
            std::lock_guard lock(mu_);
            PingSet* set = nullptr;
            if (setId == 0) {
                if (setsOf_[client] >= options_.maxPingSetsPerClient) {
                    // What the resolver answers when it cannot keep another set
                    // (ERROR_OUTOFMEMORY); the client's sets so far stay.
                    w.U64(0);
                    w.U16(0);
                    w.U32(kErrorOutOfMemory);
                    break;
                }
                ++setsOf_[client];
                setId = RandomId();
                set = &sets_[setId];
                set->owner = client;
            } else {
                auto it = sets_.find(setId);
                if (it != sets_.end() && it->second.owner == client)
                    set = &it->second;
            }
            if (!set) {
                w.U64(setId);
                w.U16(0);
                w.U32(kOrInvalidSet);
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            set->sequence = sequence;
            set->lastPing = now;
            for (Oid oid : del)
                set->oids.erase(oid);
            for (Oid oid : add) {
                // Only objects this exporter has; a made-up OID adds nothing.
                if (objects_.count(oid))
                    set->oids.insert(oid);
            }
            for (Oid oid : set->oids)
                objects_[oid].lastPing = now;
            w.U64(setId);
            w.U16(0);  // no back-off
            w.U32(kOk);
            break;
        }
        case kOpServerAlive:
            w.U32(kOk);
            break;
        case kOpServerAlive2:
            w.U16(kComVersion.major);
            w.U16(kComVersion.minor);
            w.TopLevelUnique(true, [this](NdrWriter& w) { WriteDualStringArray(w, bindings_); });
            w.U32(0);  // reserved
            w.U32(kOk);
            break;
        default:
            return rpc::kFaultOpRangeError;
    }
    *out = w.Take();
    return 0;
}

// ---- IRemUnknown, IRemUnknown2 --------------------------------------------------------------

HRESULT ExporterImpl::RemQueryInterface(const std::string& client, const Ipid& ipid, uint32_t refs,
                                        REFIID iid, StdObjRef* out) {
    ComPtr<IUnknown> identity;
    Oid oid = 0;
    {
        std::lock_guard lock(mu_);
        Entry* e = Claim(ipid, client);
        if (!e)
            return RPC_E_INVALID_IPID;
        oid = e->oid;
        identity = objects_[oid].identity;
    }
    if (!FindInterface(iid))
        return E_NOINTERFACE;
    ComPtr<IUnknown> itf;
    const HRESULT hr = identity->QueryInterface(iid, itf.AsOut());
    if (FAILED(hr))
        return hr;
    {
        std::lock_guard lock(mu_);
        if (!objects_.count(oid))
            return RPC_E_INVALID_OBJECT;  // released meanwhile
        Entry* e = EntryFor(oid, iid, client, std::move(itf));
        if (!e)
            return E_OUTOFMEMORY;  // the client holds all it may
        e->refs[client].publicRefs += refs;
        *out = {0, refs, oxid_, oid, e->ipid};
    }
    RegisterObjectInterface(iid);
    return S_OK;
}

uint32_t ExporterImpl::RemUnknownCall(const rpc::CallContext& call, std::span<const uint8_t> in,
                                      std::vector<uint8_t>* out) {
    if (!call.object || *call.object != remUnknown_)
        return Fault(RPC_E_INVALID_IPID);
    NdrReader r(in, call.littleEndian);
    NdrWriter w;
    if (const uint32_t fault = BeginOrpcCall(r, w))
        return fault;
    const std::string client = ClientKey(call);
    switch (call.opnum) {
        case kOpRemQueryInterface: {
            const Ipid ipid = r.Guid();
            const uint32_t refs = r.U32();
            const uint16_t count = r.U16();
            std::vector<IID> iids;
            ReadGuidArray(r, count, &iids);
            if (!r.Ok())
                return BadStub();
            if (refs == 0 || refs > kMaxRefsPerCall || count == 0) {
                w.U32(0);  // null results
                w.U32(static_cast<uint32_t>(E_INVALIDARG));
                break;
            }
            std::vector<std::pair<HRESULT, StdObjRef>> results;
            for (const IID& iid : iids) {
                StdObjRef std;
                const HRESULT hr = RemQueryInterface(client, ipid, refs, iid, &std);
                results.push_back({hr, SUCCEEDED(hr) ? std : StdObjRef{}});
            }
            w.TopLevelUnique(true, [&results](NdrWriter& w) {
                w.Conformance(static_cast<uint32_t>(results.size()));
                for (const auto& [hr, std] : results) {
                    w.Align(8);
                    w.U32(static_cast<uint32_t>(hr));
                    WriteStdObjRef(w, std);
                }
            });
            // The call succeeds when the IPID was good; each result says what it got.
            const HRESULT first = results.front().first;
            w.U32(first == RPC_E_INVALID_IPID ? static_cast<uint32_t>(first) : 0u);
            break;
        }
        case kOpRemAddRef:
        case kOpRemRelease: {
            const uint16_t count = r.U16();
            std::vector<RemInterfaceRef> refs;
            ReadInterfaceRefs(r, count, &refs);
            if (!r.Ok())
                return BadStub();
            std::vector<HRESULT> results;
            std::vector<ComPtr<IUnknown>> released;
            {
                std::lock_guard lock(mu_);
                for (const RemInterfaceRef& ref : refs) {
                    Entry* e = Claim(ref.ipid, client);
                    if (!e) {
                        results.push_back(RPC_E_INVALID_IPID);
                        continue;
                    }
                    Refs& held = e->refs[client];
                    if (call.opnum == kOpRemAddRef) {
                        if (ref.publicRefs > kMaxRefsPerCall || ref.privateRefs > kMaxRefsPerCall) {
                            results.push_back(E_INVALIDARG);
                            continue;
                        }
                        held.publicRefs += ref.publicRefs;
                        held.privateRefs += ref.privateRefs;
                        results.push_back(S_OK);
                    } else if (held.publicRefs < ref.publicRefs ||
                               held.privateRefs < ref.privateRefs) {
                        // Never more than the client holds: one client cannot release
                        // another's references.
                        results.push_back(E_INVALIDARG);
                    } else {
                        held.publicRefs -= ref.publicRefs;
                        held.privateRefs -= ref.privateRefs;
                        results.push_back(S_OK);
                        DropIfUnreferenced(ref.ipid, &released);
                    }
                }
            }
            released.clear();
            HRESULT answer = S_OK;
            for (HRESULT hr : results) {
                if (FAILED(hr))
                    answer = hr;
            }
            if (call.opnum == kOpRemAddRef) {
                w.Conformance(static_cast<uint32_t>(results.size()));
                for (HRESULT hr : results)
                    w.U32(static_cast<uint32_t>(hr));
            }
            w.U32(static_cast<uint32_t>(answer));
            break;
        }
        case kOpRemQueryInterface2: {
            if (call.interfaceId.uuid != IID_IRemUnknown2)
                return rpc::kFaultOpRangeError;
            const Ipid ipid = r.Guid();
            const uint16_t count = r.U16();
            std::vector<IID> iids;
            ReadGuidArray(r, count, &iids);
            if (!r.Ok())
                return BadStub();
            std::vector<HRESULT> results;
            std::vector<std::vector<uint8_t>> objrefs;
            for (const IID& iid : iids) {
                StdObjRef std;
                HRESULT hr = RemQueryInterface(client, ipid, 1, iid, &std);
                std::vector<uint8_t> octets;
                if (SUCCEEDED(hr))
                    hr = EncodeObjRef({iid, std, bindings_}, &octets);
                results.push_back(hr);
                objrefs.push_back(std::move(octets));
            }
            w.Construct([&](NdrWriter& w) {
                w.Conformance(static_cast<uint32_t>(results.size()));
                for (HRESULT hr : results)
                    w.U32(static_cast<uint32_t>(hr));
            });
            w.Construct([&](NdrWriter& w) {
                w.Conformance(static_cast<uint32_t>(objrefs.size()));
                for (const auto& octets : objrefs) {
                    w.UniquePointer(!octets.empty(),
                                    [&octets](NdrWriter& w) { WriteInterfacePointer(w, octets); });
                }
            });
            w.U32(0);
            break;
        }
        default:
            return rpc::kFaultOpRangeError;
    }
    *out = w.Take();
    return 0;
}

// ---- Object calls ---------------------------------------------------------------------------

uint32_t ExporterImpl::ObjectCall(const rpc::CallContext& call, std::span<const uint8_t> in,
                                  std::vector<uint8_t>* out) {
    const InterfaceShape* shape = FindInterface(call.interfaceId.uuid);
    if (!shape || call.opnum < 3 || call.opnum >= 3 + shape->methods.size())
        return rpc::kFaultOpRangeError;
    if (!call.object)
        return Fault(RPC_E_INVALID_IPID);
    const std::string client = ClientKey(call);
    ComPtr<IUnknown> itf;
    ApartmentId apartment = 0;
    {
        std::lock_guard lock(mu_);
        Entry* e = Claim(*call.object, client);
        // An IPID of another interface is as unknown as a made-up one.
        if (!e || e->iid != call.interfaceId.uuid)
            return Fault(RPC_E_INVALID_IPID);
        itf = e->itf;
        apartment = objects_[e->oid].apartment;
    }
    NdrReader r(in, call.littleEndian);
    NdrWriter w;
    if (const uint32_t fault = BeginOrpcCall(r, w))
        return fault;
    const MethodShape& method = shape->methods[call.opnum - 3];
    const HRESULT hr = InApartment(apartment, [&]() -> HRESULT {
        ClientScope scope(client);
        return ServeCall(method, itf.Get(), *this, r, w);
    });
    if (FAILED(hr))
        return hr == RPC_X_BAD_STUB_DATA_HR ? BadStub() : Fault(hr);
    *out = w.Take();
    return 0;
}

}  // namespace korva::dcom::detail
