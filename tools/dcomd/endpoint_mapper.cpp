#include "tools/dcomd/endpoint_mapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "platform/rpc/ndr.h"

namespace korva::dcomd {

namespace {

using rpc::NdrReader;
using rpc::NdrWriter;
using rpc::SyntaxId;

enum Operation : uint16_t {
    kInsert = 0,
    kDelete = 1,
    kLookup = 2,
    kMap = 3,
    kLookupHandleFree = 4,
    kInqObject = 5,
    kMgmtDelete = 6,
};
constexpr uint16_t kOperations = 7;

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kNotRegistered = 0x16C9A0D6;    // EPT_S_NOT_REGISTERED
constexpr uint32_t kCantPerformOp = 0x6D8;         // EPT_S_CANT_PERFORM_OP
constexpr uint32_t kContextMismatch = 0x1C00001A;  // nca_s_fault_context_mismatch

// The bounds the interface declares (range attributes) and the tower rules.
constexpr uint32_t kMaxEntries = 500;
constexpr uint32_t kMaxTowerLength = 2000;
constexpr uint16_t kMaxFloors = 6;
constexpr size_t kContextHandleSize = 20;  // attributes and a UUID

// ept_lookup's inquiry types and version options.
constexpr uint32_t kMatchByInterface = 1;
constexpr uint32_t kMatchByObject = 2;
constexpr uint32_t kMatchByBoth = 3;
constexpr uint32_t kVersAll = 1;
constexpr uint32_t kVersCompatible = 2;
constexpr uint32_t kVersExact = 3;
constexpr uint32_t kVersMajorOnly = 4;
constexpr uint32_t kVersUpTo = 5;

// Tower floors' protocol identifiers.
constexpr uint8_t kProtocolUuid = 0x0D;
constexpr uint8_t kProtocolConnectionOriented = 0x0B;
constexpr uint8_t kProtocolTcp = 0x07;
constexpr uint8_t kProtocolIp = 0x09;

constexpr SyntaxId kNdr20 = rpc::kNdr20;
constexpr SyntaxId kManagement{MakeGuid("AFA8BD80-7D8A-11C9-BEF4-08002B102989"), 1, 0};

struct Endpoint {
    uint32_t ipv4 = 0;  // network order
    uint16_t port = 0;
};

struct Entry {
    SyntaxId interfaceId;
    Endpoint endpoint;
};

bool IsNil(const GUID& g) {
    return g == GUID{};
}

// ---- towers ----------------------------------------------------------------------------------

void Floor(std::vector<uint8_t>& t, std::initializer_list<uint8_t> lhs,
           std::initializer_list<uint8_t> rhs) {
    auto u16 = [&](size_t v) {
        t.push_back(static_cast<uint8_t>(v));
        t.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(lhs.size());
    t.insert(t.end(), lhs);
    u16(rhs.size());
    t.insert(t.end(), rhs);
}

std::vector<uint8_t> UuidFloorLhs(const SyntaxId& id) {
    std::vector<uint8_t> lhs = {kProtocolUuid};
    const GUID& g = id.uuid;
    for (int i = 0; i < 4; ++i)
        lhs.push_back(static_cast<uint8_t>(g.Data1 >> (8 * i)));
    for (int i = 0; i < 2; ++i)
        lhs.push_back(static_cast<uint8_t>(g.Data2 >> (8 * i)));
    for (int i = 0; i < 2; ++i)
        lhs.push_back(static_cast<uint8_t>(g.Data3 >> (8 * i)));
    lhs.insert(lhs.end(), std::begin(g.Data4), std::end(g.Data4));
    lhs.push_back(static_cast<uint8_t>(id.major));
    lhs.push_back(static_cast<uint8_t>(id.major >> 8));
    return lhs;
}

// The five floors of ncacn_ip_tcp: interface, NDR 2.0, connection-oriented RPC, TCP port, IP.
std::vector<uint8_t> Tower(const Entry& e) {
    std::vector<uint8_t> t = {5, 0};
    auto uuidFloor = [&](const SyntaxId& id) {
        const std::vector<uint8_t> lhs = UuidFloorLhs(id);
        t.push_back(static_cast<uint8_t>(lhs.size()));
        t.push_back(0);
        t.insert(t.end(), lhs.begin(), lhs.end());
        t.insert(t.end(),
                 {2, 0, static_cast<uint8_t>(id.minor), static_cast<uint8_t>(id.minor >> 8)});
    };
    uuidFloor(e.interfaceId);
    uuidFloor(kNdr20);
    Floor(t, {kProtocolConnectionOriented}, {0, 0});
    const uint16_t port = e.endpoint.port;  // big-endian on the wire
    Floor(t, {kProtocolTcp}, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    const auto* ip = reinterpret_cast<const uint8_t*>(&e.endpoint.ipv4);
    Floor(t, {kProtocolIp}, {ip[0], ip[1], ip[2], ip[3]});
    return t;
}

// What a client's tower asks for: an interface over NDR 2.0 and ncacn_ip_tcp. False for any
// other tower (another transfer syntax or protocol), which nothing of ours matches. A tower
// whose floors run past its octets or are more than a tower may hold fails `outer`; octets
// after the last floor are left alone. Floors are packed, little-endian whatever the stub's
// order.
bool ReadTower(std::span<const uint8_t> octets, SyntaxId* wanted, NdrReader& outer) {
    size_t at = 0;
    bool ok = true;
    auto u16 = [&]() -> uint16_t {
        if (!ok || octets.size() - at < 2) {
            ok = false;
            return 0;
        }
        const auto v = static_cast<uint16_t>(octets[at] | octets[at + 1] << 8);
        at += 2;
        return v;
    };
    auto bytes = [&](size_t n) -> std::span<const uint8_t> {
        if (!ok || octets.size() - at < n) {
            ok = false;
            return {};
        }
        const auto s = octets.subspan(at, n);
        at += n;
        return s;
    };
    const uint16_t floors = u16();
    if (!ok || floors > kMaxFloors) {
        outer.Fail();
        return false;
    }
    bool usable = floors >= 4;
    for (uint16_t i = 0; i < floors && ok; ++i) {
        const auto lhs = bytes(u16());
        const auto rhs = bytes(u16());
        if (!ok)
            break;
        const uint8_t protocol = lhs.empty() ? 0 : lhs[0];
        if (i < 2) {
            if (protocol != kProtocolUuid || lhs.size() != 19 || rhs.size() != 2) {
                usable = false;
                continue;
            }
            NdrReader id(lhs.subspan(1), true);
            SyntaxId s;
            s.uuid = id.Guid();
            s.major = static_cast<uint16_t>(lhs[17] | lhs[18] << 8);
            s.minor = static_cast<uint16_t>(rhs[0] | rhs[1] << 8);
            if (i == 0)
                *wanted = s;
            else if (s != kNdr20)
                usable = false;
        } else if (i == 2) {
            usable = usable && protocol == kProtocolConnectionOriented;
        } else if (i == 3) {
            usable = usable && protocol == kProtocolTcp;
        }
    }
    if (!ok) {
        outer.Fail();
        return false;
    }
    return usable;
}

// ---- context handles: where a lookup goes on -------------------------------------------------

// A handle carries the index of the next entry and this process's key, so that a made-up or
// stale one is told from ours. Nothing is held between calls.
struct Handle {
    uint32_t attributes = 0;
    GUID uuid{};
};

Handle ReadHandle(NdrReader& r) {
    Handle h;
    h.attributes = r.U32();
    h.uuid = r.Guid();
    return h;
}

void WriteHandle(NdrWriter& w, const Handle& h) {
    w.U32(h.attributes);
    w.Guid(h.uuid);
}

}  // namespace

struct EndpointMapper::State {
    rpc::Server* server;
    GUID key{};
    mutable std::mutex mutex;
    std::vector<Endpoint> endpoints;

    std::vector<Entry> Entries() const {
        std::vector<Entry> entries;
        std::lock_guard lock(mutex);
        for (const SyntaxId& id : server->Interfaces()) {
            if (id == kManagement)
                continue;  // every endpoint answers it; no one maps it
            for (const Endpoint& e : endpoints)
                entries.push_back({id, e});
        }
        return entries;
    }

    Handle Continue(uint32_t next) const {
        Handle h;
        h.uuid = key;
        h.uuid.Data1 = next;
        return h;
    }
    // The index a handle continues at: 0 for the null handle; false for one not ours.
    bool Resume(const Handle& h, uint32_t* next) const {
        if (h.attributes == 0 && IsNil(h.uuid)) {
            *next = 0;
            return true;
        }
        GUID expected = key;
        expected.Data1 = h.uuid.Data1;
        if (h.attributes != 0 || !(h.uuid == expected))
            return false;
        *next = h.uuid.Data1;
        return true;
    }

    // One page of `matching` from `next`, as ept_lookup and ept_map answer it: the handle to go
    // on with (null after the last page), the count, the entries as a conformant varying array
    // of `max`, and the status.
    template <typename WriteEntry>
    void WritePage(NdrWriter& w, const std::vector<Entry>& matching, uint32_t next, uint32_t max,
                   WriteEntry writeEntry) const {
        const size_t end = std::min<size_t>(matching.size(), size_t{next} + max);
        const auto count = static_cast<uint32_t>(end > next ? end - next : 0);
        const uint32_t after = next + count;
        WriteHandle(w, after < matching.size() && count > 0 ? Continue(after) : Handle{});
        w.U32(count);
        w.Construct([&](NdrWriter& w) {
            w.Conformance(max);
            w.Variance(0, count);
            for (uint32_t i = next; i < after; ++i)
                writeEntry(w, matching[i]);
        });
        w.Align(4);
        w.U32(count == 0 ? kNotRegistered : kStatusOk);
    }

    uint32_t Lookup(NdrReader& r, NdrWriter& w) const;
    uint32_t Map(NdrReader& r, NdrWriter& w) const;
};

namespace {

// Any other option (python3-samba numbers them from 0) asks for every version.
bool VersionMatches(uint32_t option, const SyntaxId& have, const SyntaxId& asked) {
    switch (option) {
        case kVersCompatible:
            return have.major == asked.major && have.minor >= asked.minor;
        case kVersExact:
            return have.major == asked.major && have.minor == asked.minor;
        case kVersMajorOnly:
            return have.major == asked.major;
        case kVersUpTo:
            return have.major < asked.major ||
                   (have.major == asked.major && have.minor <= asked.minor);
        case kVersAll:
        default:
            return true;
    }
}

// A tower pointer; the tower follows the construct that holds the pointer.
void WriteTowerPointer(NdrWriter& w, std::vector<uint8_t> tower) {
    w.UniquePointer(true, [tower = std::move(tower)](NdrWriter& w) {
        const auto length = static_cast<uint32_t>(tower.size());
        w.Conformance(length);
        w.U32(length);
        w.Bytes(tower);
    });
}

}  // namespace

uint32_t EndpointMapper::State::Lookup(NdrReader& r, NdrWriter& w) const {
    uint32_t inquiry = r.U32();
    GUID object{};
    bool haveObject = false;
    r.FullPointer([&](NdrReader& r) {
        object = r.Guid();
        haveObject = true;
    });
    SyntaxId asked;
    bool haveInterface = false;
    r.FullPointer([&](NdrReader& r) {
        asked.uuid = r.Guid();
        asked.major = r.U16();
        asked.minor = r.U16();
        haveInterface = true;
    });
    const uint32_t versions = r.U32();
    const Handle handle = ReadHandle(r);
    const uint32_t maxEntries = r.U32();
    if (!r.Ok() || maxEntries > kMaxEntries)
        return rpc::kFaultBadStubData;
    uint32_t next = 0;
    if (!Resume(handle, &next))
        return kContextMismatch;
    if (inquiry > kMatchByBoth)
        inquiry = 0;  // any other value asks for everything
    const bool byInterface = inquiry == kMatchByInterface || inquiry == kMatchByBoth;
    const bool byObject = inquiry == kMatchByObject || inquiry == kMatchByBoth;
    if ((byInterface && !haveInterface) || (byObject && !haveObject))
        return rpc::kFaultBadStubData;

    std::vector<Entry> matching;
    for (const Entry& e : Entries()) {
        if (byInterface &&
            (e.interfaceId.uuid != asked.uuid || !VersionMatches(versions, e.interfaceId, asked)))
            continue;
        // Our interfaces are registered without an object: they serve a nil object only.
        if (byObject && !IsNil(object))
            continue;
        matching.push_back(e);
    }
    WritePage(w, matching, next, maxEntries, [](NdrWriter& w, const Entry& e) {
        w.Align(4);
        w.Guid(GUID{});
        WriteTowerPointer(w, Tower(e));
        // The annotation: a [string] char[64], empty.
        w.Variance(0, 1);
        w.U8(0);
    });
    return 0;
}

uint32_t EndpointMapper::State::Map(NdrReader& r, NdrWriter& w) const {
    GUID object{};
    r.FullPointer([&](NdrReader& r) { object = r.Guid(); });
    std::span<const uint8_t> tower;
    bool haveTower = false;
    r.FullPointer([&](NdrReader& r) {
        const uint32_t max = r.Conformance(1);
        const uint32_t length = r.U32();
        if (length != max || length > kMaxTowerLength) {
            r.Fail();
            return;
        }
        tower = r.Bytes(length);
        haveTower = true;
    });
    const Handle handle = ReadHandle(r);
    const uint32_t maxTowers = r.U32();
    if (!r.Ok() || !haveTower || maxTowers > kMaxEntries)
        return rpc::kFaultBadStubData;
    SyntaxId asked;
    const bool usable = ReadTower(tower, &asked, r);
    if (!r.Ok())
        return rpc::kFaultBadStubData;
    uint32_t next = 0;
    if (!Resume(handle, &next))
        return kContextMismatch;

    std::vector<Entry> matching;
    if (usable && IsNil(object))
        for (const Entry& e : Entries())
            if (e.interfaceId.uuid == asked.uuid && e.interfaceId.major == asked.major &&
                e.interfaceId.minor >= asked.minor)
                matching.push_back(e);
    WritePage(w, matching, next, maxTowers,
              [](NdrWriter& w, const Entry& e) { WriteTowerPointer(w, Tower(e)); });
    return 0;
}

EndpointMapper::EndpointMapper(rpc::Server& server) : state_(std::make_shared<State>()) {
    state_->server = &server;
    std::random_device random;
    state_->key.Data2 = static_cast<uint16_t>(random());
    state_->key.Data3 = static_cast<uint16_t>(random());
    for (uint8_t& b : state_->key.Data4)
        b = static_cast<uint8_t>(random());
    server.Register(
        kEndpointMapper, kOperations,
        [state = state_](const rpc::CallContext& call, std::span<const uint8_t> in,
                         std::vector<uint8_t>* out) -> uint32_t {
            NdrReader r(in, call.littleEndian);
            NdrWriter w;
            uint32_t fault = 0;
            switch (call.opnum) {
                case kLookup:
                    fault = state->Lookup(r, w);
                    break;
                case kMap:
                    fault = state->Map(r, w);
                    break;
                case kLookupHandleFree:
                    ReadHandle(r);
                    if (!r.Ok())
                        return rpc::kFaultBadStubData;
                    WriteHandle(w, Handle{});
                    w.U32(kStatusOk);
                    break;
                case kInsert:
                case kDelete:
                case kInqObject:
                case kMgmtDelete:
                    // The map holds what this service serves; no one changes it remotely.
                    return kCantPerformOp;
                default:
                    return rpc::kFaultOpRangeError;
            }
            if (fault == 0)
                *out = w.Take();
            return fault;
        },
        rpc::Callers::Anyone);
}

void EndpointMapper::AddEndpoint(const std::string& address, uint16_t port) {
    Endpoint e;
    e.port = port;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        e.ipv4 = v4.s_addr;
    std::lock_guard lock(state_->mutex);
    state_->endpoints.push_back(e);
}

}  // namespace korva::dcomd
