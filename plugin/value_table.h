// The value table of a block: 50 slots of 80-bit values that the acquisition thread writes and
// the simulation step copies to the host, without a lock between the two threads.
//
// Each slot keeps its value twice and a write counter. A store fills the copy that does not hold
// the latest value and then counts itself done; a copy takes the latest finished value and keeps
// it only when the writer has not begun to overwrite that copy meanwhile (which takes a whole
// further store). So the host never receives a value made of two readings, and a step never
// waits for the acquisition thread: not for its OPC calls, and not even for a store that the
// scheduler interrupted half-way, since that store goes to the other copy.
// The words are atomics (release stores, acquire loads), so the sharing is well defined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plugin/extended.h"

namespace virelon {

constexpr int kMaxItems = 50;

class ValueSlot {
  public:
    // One writer at a time (the acquisition thread, or the host's thread while no thread runs).
    void Store(long double value);
    void StoreBytes(const uint8_t* bytes);
    // Copies one whole value, as written by one Store, into 10 bytes at `out`.
    void CopyTo(uint8_t* out) const;
    long double Load() const;

  private:
    void Read(uint64_t& low, uint16_t& high) const;

    // 2k while k stores are done, 2k+1 while store k (into copy k mod 2) is under way.
    // Packed into 24 bytes: a step reads 50 slots, and every cache line it touches that the
    // thread has rewritten costs a transfer between the cores.
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint16_t> high_[2] = {0, 0};  // bytes 8..9: sign and exponent
    std::atomic<uint64_t> low_[2] = {0, 0};   // bytes 0..7: the significand
};

static_assert(sizeof(ValueSlot) == 24);

// Slots numbered 1 to 50 as the block's items are; index 0 is slot 1.
//
// Most steps come between two stores (a server answers every few tens of milliseconds, a step
// takes well under a microsecond), so a step reads one word first: a mask, in a cache line of its
// own, with a bit for each slot stored since the step last looked. It copies only those slots
// from the shared ones into a copy of its own and hands the host that copy; a step that finds the
// mask empty touches no line the acquisition thread writes. A store sets its slot's bit after the
// value is complete, and the step clears the bits before it copies the slots, so a store is never
// missed: at worst its slot is copied once more on the next step. A store of the value the slot
// already holds changes nothing and sets no bit.
class ValueTable {
  public:
    const ValueSlot& operator[](size_t index) const { return slots_[index]; }
    static constexpr size_t size() { return kMaxItems; }

    // The writer's side: one writer at a time, as for ValueSlot::Store.
    void Store(size_t index, long double value);
    void Fill(long double value);

    // The step's side (the host's thread only): slots 1 to `count` as 10-byte values, one after
    // the other, into `outputs`.
    void CopyTo(size_t count, uint8_t* outputs);

  private:
    using Bytes = Extended80;

    alignas(64) std::atomic<uint64_t> changed_{0};  // bit k: slot k+1 stored since the last step
    alignas(64) ValueSlot slots_[kMaxItems];
    // All zero bytes, as the slots start: the value 0.
    alignas(64) Bytes stored_[kMaxItems] = {};  // the writer's own: what each slot holds
    alignas(64) Bytes copied_[kMaxItems] = {};  // the step's own: what it last took from each slot
};

static_assert(kMaxItems <= 64, "one bit per slot in the changed mask");

}  // namespace virelon
