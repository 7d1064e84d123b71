/*
 * Simulates the values of one address space's items over time. A Device records the simulated
 * clock's time and the wall time when it is made. Sample gives an item's value at a simulated
 * instant from the server state, a register, or a signal computed by SignalValue from the time
 * since start, and ToFileTime maps that instant to a wall-clock FILETIME. Write checks rights,
 * converts the value to the item's type and stores it as the register, with the state item
 * changing the server state and the shutdown item reporting its text. A signal depends only on
 * elapsed time and item index, so two samples at one instant agree.
 */
#include "servers/opcsim/device.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace opcsim {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAs100ns = 116444736000000000LL;

// splitmix64: a well-mixed 64-bit value from any input, so "random" stays a function of time.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

Value SignalValue(const ItemDef& def, size_t index, int64_t elapsedNs) {
    const SignalShape& s = def.shape;
    // The period is rounded to whole nanoseconds and kept at least 1, so the modulo and division
    // below never divide by zero: 0.1 s becomes 100000000.
    const int64_t period = std::max<int64_t>(1, std::llround(s.period * 1e9));
    const int64_t phase = elapsedNs % period;  // kept exact over long runs
    const double fraction = static_cast<double>(phase) / static_cast<double>(period);
    // With an odd period the first half gets the larger share: for 3 ns, phases 0 and 1 are
    // first-half and phase 2 is not.
    const bool firstHalf = phase < period - period / 2;
    switch (def.signal) {
        case Signal::Sine:
            return NumberValue(s.offset + s.amplitude * std::sin(2 * std::numbers::pi * fraction),
                               def.type);
        case Signal::Ramp:
            return NumberValue(s.offset + s.amplitude * fraction, def.type);
        case Signal::Square:
            return NumberValue(s.offset + (firstHalf ? s.amplitude : -s.amplitude), def.type);
        case Signal::Random: {
            // The top 53 bits scaled by 2^-53 give r in [0, 1); mixing the index in separately
            // makes items differ at the same instant.
            const double r =
                static_cast<double>(Mix(static_cast<uint64_t>(elapsedNs) ^ Mix(index)) >> 11) *
                0x1.0p-53;
            return NumberValue(s.offset + s.amplitude * r, def.type);
        }
        case Signal::Counter: {
            // Example: a period of 0.1 s and 2.35 s elapsed give a count of 23.
            const uint64_t count = static_cast<uint64_t>(elapsedNs / period);
            if (def.type == VT_R4 || def.type == VT_R8 || def.type == VT_DATE)
                return NumberValue(s.offset + static_cast<double>(count), def.type);
            // The address-space file refuses offsets outside the type; a built-in item has none.
            return CounterValue(count + CounterStart(s.offset, def.type).value_or(0), def.type);
        }
        case Signal::Toggle:
            return NumberValue(firstHalf ? 0.0 : 1.0, def.type);
        case Signal::None:
            break;
    }
    // Register items never reach here, because Sample reads them before calling SignalValue.
    return ZeroValue(def.type);
}

}  // namespace

Device::Device(SharedAddressSpace space, std::shared_ptr<const SimClock> clock)
    : space_(std::move(space)), clock_(std::move(clock)), start_(clock_->Now()) {
    // The wall time at construction becomes the 100-ns count since 1601 that ToFileTime builds on.
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    wallStart100ns_ = kUnixEpochAs100ns +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
    // There is one register per item, but only items without a signal get an initial value; the
    // others stay empty.
    registers_.resize(space_->Items().size());
    for (size_t i = 0; i < registers_.size(); ++i) {
        const ItemDef& def = space_->Item(i);
        if (def.signal == Signal::None) {
            registers_[i] = def.initial;
            GiveTextStorage(registers_[i].ptr());
        }
    }
}

FILETIME Device::ToFileTime(Nanos t) const {
    // Example: an instant 1.5 s after start adds 15000000 to the wall start, and the sum is split
    // into low and high 32-bit halves.
    const uint64_t v = static_cast<uint64_t>(wallStart100ns_ + (t - start_).count() / 100);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

void Device::Sample(size_t item, Nanos t, VARIANT* out) const {
    const ItemDef& def = space_->Item(item);
    // The old contents are cleared first so that anything `out` held is released before it is
    // overwritten.
    VariantClear(out);
    if (def.special == Special::ServerState) {
        out->vt = VT_I4;
        out->lVal = static_cast<int32_t>(state_);
    } else if (def.signal == Signal::None) {
        VariantCopy(out, &registers_[item].get());
    } else {
        // Instants before the device's start are clamped to 0 elapsed.
        Value v = SignalValue(def, item, std::max<int64_t>(0, (t - start_).count()));
        *out = v.get();
        VariantInit(v.ptr());  // ownership moved to `out` (signals hold no text)
    }
}

HRESULT Device::Write(size_t item, const VARIANT& value, std::u16string* shutdownReason) {
    const ItemDef& def = space_->Item(item);
    if (!(def.access & OPC_WRITEABLE))
        return OPC_E_BADRIGHTS;
    Value converted;
    // Converting first gives the state case a VT_I4 to read in lVal and the shutdown case a BSTR.
    if (HRESULT hr = ConvertForWrite(value, def.type, converted.ptr()); FAILED(hr))
        return hr;
    switch (def.special) {
        case Special::ServerState: {
            // A state write changes state_ and returns without touching the register, since Sample
            // reads the state from state_.
            const int32_t state = converted.get().lVal;
            if (state < static_cast<int32_t>(OPC_STATUS_RUNNING) ||
                state > static_cast<int32_t>(OPC_STATUS_COMM_FAULT))
                return OPC_E_RANGE;
            state_ = static_cast<OPCSERVERSTATE>(state);
            return S_OK;
        }
        case Special::Shutdown: {
            const BSTR text = converted.get().bstrVal;
            // The reason pointer is optional, and a null BSTR is reported as an empty text.
            if (shutdownReason)
                shutdownReason->assign(text ? text : u"", SysStringLen(text));
            break;
        }
        case Special::None:
            break;
    }
    // The shutdown text is also kept as the register, so later reads return what was written.
    registers_[item] = std::move(converted);
    return S_OK;
}

}  // namespace opcsim
