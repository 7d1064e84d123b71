// Splitting a request or response into fragments on the way out, and putting the fragments
// of one call back together on the way in, within a bound.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/rpc/detail/pdu.h"
#include "platform/rpc/security.h"

namespace korva::rpc::detail {

struct OutgoingCall {
    uint8_t type = kRequest;  // kRequest or kResponse
    uint32_t callId = 0;
    uint16_t contextId = 0;
    uint16_t opnum = 0;            // requests only
    const GUID* object = nullptr;  // requests only
    std::span<const uint8_t> stub;
};

// How the fragments are protected: `security` may be null (no trailer). A context whose
// SignatureSize() is 0 (levels below packet) adds no trailer either.
struct Protection {
    SecurityContext* security = nullptr;
    uint8_t authType = 0;
    uint8_t authLevel = 0;
    uint32_t authContextId = 0;
    bool headerSigning = false;
};

// Builds the fragments (each at most `maxFragment` octets, which must leave room for at least
// 16 stub octets) and hands each to `send` in wire order, protected; stops at the first
// failure of `send` or of the protection and answers it.
HRESULT SendFragments(const OutgoingCall& call, size_t maxFragment, const Protection& protection,
                      const std::function<HRESULT(std::span<const uint8_t>)>& send);

// The memory that the requests still arriving on all of a server's connections may hold together:
// each connection's bound alone lets a few hundred peers that never finish their requests hold
// gigabytes.
class RequestBudget {
  public:
    explicit RequestBudget(size_t limit) : limit_(limit) {}
    // Takes `size` octets if they fit; false (nothing taken) otherwise.
    bool Take(size_t size);
    void Give(size_t size) { used_.fetch_sub(size, std::memory_order_relaxed); }
    size_t InUse() const { return used_.load(std::memory_order_relaxed); }
    size_t Limit() const { return limit_; }

  private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

// Collects the stubs of one call's fragments. Answers per fragment: S_FALSE while more are
// expected, S_OK when the last one arrived (Take() then hands the stub over),
// RPC_S_PROTOCOL_ERROR for a fragment out of sequence (a first fragment in the middle of a
// call, a continuation without a call, another call id, context or operation), E_OUTOFMEMORY
// when the stub would grow beyond the bound, RPC_S_SERVER_TOO_BUSY when `budget` (may be null)
// has no room left for it. After a failure the call is dropped.
// Memory: never more than the bound, whatever alloc_hint announces, and every octet reserved is
// taken from the budget until the call is taken or dropped.
class Reassembler {
  public:
    explicit Reassembler(size_t maxStub, RequestBudget* budget = nullptr)
        : maxStub_(maxStub), budget_(budget) {}
    ~Reassembler() { Reset(); }
    Reassembler(const Reassembler&) = delete;
    Reassembler& operator=(const Reassembler&) = delete;
    HRESULT Add(const Pdu& pdu, std::span<const uint8_t> stub);
    bool Active() const { return active_; }
    // Lowers the bound for the calls to come.
    void Bound(size_t maxStub) { maxStub_ = std::min(maxStub_, maxStub); }
    uint32_t CallId() const { return first_.callId; }
    // The header fields of the current call's first fragment (context, opnum, object, drep);
    // its spans are not kept.
    const Pdu& First() const { return first_; }
    std::vector<uint8_t> Take();
    void Reset();

  private:
    // Makes room for `size` octets, growing at most to twice the room held and charging the
    // budget for what it reserves; false when the budget cannot give even `size`.
    bool Reserve(size_t size);
    void Uncharge();

    size_t maxStub_;
    RequestBudget* budget_;
    size_t charged_ = 0;  // octets of stub_'s capacity taken from the budget
    bool active_ = false;
    Pdu first_;
    std::vector<uint8_t> stub_;
};

}  // namespace korva::rpc::detail
