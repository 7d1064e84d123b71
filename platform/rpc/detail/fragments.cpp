/*
 * Turns calls into fragments and fragments back into calls. SendFragments cuts a stub into framed,
 * optionally protected fragments and passes each to a sink. RequestBudget is an atomic count of
 * octets shared across connections. Reassembler appends each fragment's stub after checking that
 * it belongs to the current call, and charges the buffer capacity it reserves to the budget.
 * Callers feed Add until it answers S_OK and then call Take, which gives the charge back, as Reset
 * does after a failure.
 */
#include "platform/rpc/detail/fragments.h"

#include <algorithm>

#include "platform/rpc/ndr.h"

namespace korva::rpc::detail {

HRESULT SendFragments(const OutgoingCall& call, size_t maxFragment, const Protection& protection,
                      const std::function<HRESULT(std::span<const uint8_t>)>& send) {
    const size_t signature = protection.security ? protection.security->SignatureSize() : 0;
    const bool protect = signature > 0;
    // An object UUID adds 16 octets to each request header.
    const size_t headerSize = kRequestHeaderSize + (call.object ? 16 : 0);
    const size_t overhead = headerSize + (protect ? kTrailerSize + signature : 0);
    // The fragment length is a 16-bit header field, and each fragment must have room for at least
    // kAuthPadAlign stub octets.
    if (maxFragment > 0xFFFF || maxFragment < overhead + kAuthPadAlign)
        return E_INVALIDARG;
    // When protected, the room is rounded down to a multiple of 16: a room of 5801 becomes 5792.
    size_t room = maxFragment - overhead;
    // Every fragment but the last carries a multiple of 16 stub octets, so no pad is needed
    // before its sec_trailer and the last one's pad still fits.
    if (protect)
        room -= room % kAuthPadAlign;

    const size_t total = call.stub.size();
    size_t offset = 0;
    // A do-while sends an empty stub as one fragment flagged both first and last.
    do {
        const size_t chunk = std::min(room, total - offset);
        const bool first = offset == 0;
        const bool last = offset + chunk == total;
        const uint8_t flags =
            (first ? kFirstFrag : 0) | (last ? kLastFrag : 0) | (call.object ? kObjectUuid : 0);
        NdrWriter body;
        body.U32(static_cast<uint32_t>(total - offset));  // alloc_hint: what remains
        body.U16(call.contextId);
        if (call.type == kRequest) {
            body.U16(call.opnum);
            if (call.object)
                body.Guid(*call.object);
        } else {
            body.U8(0);  // cancel_count
            body.U8(0);
        }
        body.Bytes(call.stub.subspan(offset, chunk));

        AuthSpec auth{
            protection.authType, protection.authLevel, protection.authContextId, {}, signature};
        std::vector<uint8_t> fragment =
            Frame(call.type, flags, call.callId, body.Data(), protect ? &auth : nullptr,
                  headerSize - kHeaderSize, kAuthPadAlign);
        if (protect) {
            // Each protected fragment ends with the sec_trailer and then the signature, so the
            // body that is protected runs from the end of the header to the start of the trailer,
            // pad included.
            const size_t trailer = fragment.size() - signature - kTrailerSize;
            std::span<uint8_t> whole(fragment);
            HRESULT hr = protection.security->Protect(
                whole, whole.subspan(headerSize, trailer - headerSize), protection.headerSigning);
            if (FAILED(hr))
                return hr;
        }
        // A failed send stops the loop, and the fragments sent before it stay sent.
        if (HRESULT hr = send(fragment); FAILED(hr))
            return hr;
        offset += chunk;
    } while (offset < total);
    return S_OK;
}

bool RequestBudget::Take(size_t size) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
        // min keeps the subtraction from wrapping if used ever exceeds the limit.
        if (size > limit_ - std::min(used, limit_))
            return false;
    } while (!used_.compare_exchange_weak(used, used + size, std::memory_order_relaxed));
    return true;
}

bool Reassembler::Reserve(size_t size) {
    if (size <= stub_.capacity())
        return true;
    // Doubling keeps the copies few; the budget pays for what is reserved, not what arrived.
    size_t target = std::min(maxStub_, std::max(size, 2 * stub_.capacity()));
    // Only the part above what is already charged is taken. If the doubled target does not fit,
    // the exact size is tried: with 4096 charged, a target of 8192 takes 4096.
    if (budget_ && target > charged_ && !budget_->Take(target - charged_)) {
        target = size;
        if (target > charged_ && !budget_->Take(target - charged_))
            return false;
    }
    stub_.reserve(target);
    if (budget_)
        charged_ = std::max(charged_, target);
    return true;
}

void Reassembler::Uncharge() {
    if (budget_ && charged_)
        budget_->Give(charged_);
    charged_ = 0;
}

HRESULT Reassembler::Add(const Pdu& pdu, std::span<const uint8_t> stub) {
    const bool first = pdu.flags & kFirstFrag;
    if (!active_) {
        if (!first)
            return RPC_S_PROTOCOL_ERROR_HR;
        active_ = true;
        first_ = pdu;
        // The auth value is cleared because its span points into a fragment buffer that is not
        // kept.
        first_.authValue = {};
        stub_.clear();
        // alloc_hint is only a hint from the peer: reserve no more than the bound allows, and
        // nothing the budget cannot spare (the fragments themselves may still fit).
        Reserve(std::min<size_t>({pdu.allocHint, maxStub_, size_t(1) << 20}));
    } else if (first || pdu.callId != first_.callId || pdu.type != first_.type ||
               pdu.contextId != first_.contextId ||
               (pdu.type == kRequest && pdu.opnum != first_.opnum)) {
        Reset();
        return RPC_S_PROTOCOL_ERROR_HR;
    }
    // Written as a subtraction so that a huge fragment cannot overflow the sum.
    if (stub.size() > maxStub_ - stub_.size()) {
        Reset();
        return E_OUTOFMEMORY;
    }
    if (!Reserve(stub_.size() + stub.size())) {
        Reset();
        return RPC_S_SERVER_TOO_BUSY_HR;
    }
    stub_.insert(stub_.end(), stub.begin(), stub.end());
    return (pdu.flags & kLastFrag) ? S_OK : S_FALSE;
}

std::vector<uint8_t> Reassembler::Take() {
    active_ = false;
    // The budget is freed because the caller now owns the buffer.
    Uncharge();
    std::vector<uint8_t> taken;
    // Swapping hands over the buffer without copying and leaves stub_ empty for the next call.
    taken.swap(stub_);
    return taken;
}

void Reassembler::Reset() {
    active_ = false;
    Uncharge();
    // Swapping with a temporary also frees the capacity, which clear() would keep.
    std::vector<uint8_t>().swap(stub_);
}

}  // namespace korva::rpc::detail
