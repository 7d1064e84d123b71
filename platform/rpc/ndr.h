// NDR 2.0: the data representation of DCE/RPC stubs (little-endian sent, either order read).
//
// The writer and the reader are small typed engines that know alignment, array headers,
// strings and the three pointer kinds with their deferred pointees; they know nothing of any
// interface. Interfaces describe their parameters with them, ideally once as data (a table of
// parameters with direction, type, size and pointer kind) that one engine walks in both
// directions; every call goes through `Part` callbacks so such an engine can be built on top.
//
// Deferral, as NDR orders octets: a pointer embedded in a structure, an array or another
// pointee writes only its referent id in place; its pointee follows after the whole
// construct that holds it, in the order the pointers appeared, and a pointee's own embedded
// pointees follow right after that pointee (depth first). Each top-level parameter is one
// construct: wrap it in Construct(). A top-level [ref] pointer has no wire form of its own
// (write its pointee directly); a top-level [unique] pointer is TopLevelUnique().
//
// Conformant structures: the conformance (maximum count) of a structure's trailing
// conformant array comes first, before the structure's first member: call Conformance()
// before the members, then write the elements at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace korva::rpc {

class KORVA_API NdrWriter {
  public:
    using Part = std::function<void(NdrWriter&)>;

    // Pads with zero octets to a multiple of `n` (1, 2, 4 or 8) from the start of the stub.
    void Align(size_t n);
    // Primitives, each aligned to its own size.
    void U8(uint8_t v) { data_.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
    void F32(float v);
    void F64(double v);
    // Raw octets, no alignment (the elements of a byte array).
    void Bytes(std::span<const uint8_t> bytes);
    // A GUID as its NDR structure {u32, u16, u16, u8[8]}, aligned 4.
    void Guid(const GUID& g);

    // Array headers; the caller writes the elements after them.
    void Conformance(uint32_t maxCount) { U32(maxCount); }
    void Variance(uint32_t offset, uint32_t actualCount);
    // [string] wchar_t* / char*: a conformant varying array holding the text and its NUL.
    void WideString(std::u16string_view text);
    void NarrowString(std::string_view text);

    // Embedded pointers: the referent id now, the pointee deferred (see above).
    void RefPointer(Part pointee);
    void UniquePointer(bool present, Part pointee);
    // [ptr]: pointers to the same `identity` share one referent id; its pointee is sent once.
    // A null identity is the null pointer.
    void FullPointer(const void* identity, Part pointee);
    // A [unique] parameter: referent id, then its pointee at once (its own embedded
    // pointees after it).
    void TopLevelUnique(bool present, Part pointee);
    // Runs `body`, then the pointees deferred while it ran.
    void Construct(const Part& body);

    size_t Size() const { return data_.size(); }
    const std::vector<uint8_t>& Data() const { return data_; }
    std::vector<uint8_t> Take() { return std::move(data_); }

  private:
    uint32_t NextReferent();
    void Defer(Part pointee);

    std::vector<uint8_t> data_;
    std::vector<std::vector<Part>> deferred_;  // one queue per open construct
    std::map<const void*, uint32_t> fullPointers_;
    uint32_t referent_ = 0x00020000;
};

// Every read is bounds-checked. After the first failure the reader is failed for good: reads
// return zero or empty values, advance nothing, run no pointee, and Status() answers
// RPC_X_BAD_STUB_DATA. No read allocates more than the remaining octets could describe.
// Not thread-safe; the span must outlive the reader.
class KORVA_API NdrReader {
  public:
    using Part = std::function<void(NdrReader&)>;

    // `littleEndian` comes from the PDU's data representation (drep).
    explicit NdrReader(std::span<const uint8_t> data, bool littleEndian = true)
        : data_(data), little_(littleEndian) {}

    bool Ok() const { return ok_; }
    HRESULT Status() const;
    // Marks the stub as bad: for the caller's own consistency checks (a count that does not
    // match, a discriminant without an arm).
    void Fail() { ok_ = false; }
    size_t Position() const { return pos_; }
    size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    bool LittleEndian() const { return little_; }

    bool Align(size_t n);
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    int16_t I16() { return static_cast<int16_t>(U16()); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    int64_t I64() { return static_cast<int64_t>(U64()); }
    float F32();
    double F64();
    // `n` raw octets; an empty span (and failure) when fewer remain.
    std::span<const uint8_t> Bytes(size_t n);
    GUID Guid();

    // The maximum count of a conformant array whose elements take at least `elementSize`
    // octets each on the wire; fails (answering 0) when the rest of the stub cannot hold that
    // many. A conformant varying array sends fewer elements than its maximum: pass 0, which
    // checks nothing, and size what you allocate by Variance's actual count, never by this.
    uint32_t Conformance(size_t elementSize);
    // A varying array's offset and actual count, checked against `maxCount` and the data.
    bool Variance(uint32_t maxCount, size_t elementSize, uint32_t* offset, uint32_t* actual);
    // [string] texts: conformant varying, offset 0, NUL-terminated; the NUL is dropped.
    bool WideString(std::u16string* text);
    bool NarrowString(std::string* text);

    // Embedded pointers. The pointee runs deferred, as on the writer. Answers whether the
    // pointer is non-null (false after a failure). An embedded [ref] must not be null.
    bool RefPointer(Part pointee);
    bool UniquePointer(Part pointee);
    // [ptr]: a referent id seen before runs no pointee; `referent` (optional) receives the
    // id so the caller can share the object it built the first time.
    bool FullPointer(Part pointee, uint32_t* referent = nullptr);
    bool TopLevelUnique(Part pointee);
    void Construct(const Part& body);

  private:
    bool Need(size_t n);
    uint64_t Swap(uint64_t v, size_t size) const;
    void Defer(Part pointee);

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool little_;
    bool ok_ = true;
    int depth_ = 0;
    std::vector<std::vector<Part>> deferred_;
    std::map<uint32_t, bool> fullPointers_;
};

}  // namespace korva::rpc
