/*
 * Encodes and decodes NDR stub data. The writer appends aligned little-endian primitives, array
 * headers and strings to a growing buffer. The reader walks a borrowed span, swaps byte order when
 * the stub is big-endian, and keeps its first failure in ok_. Both sides defer pointees the same
 * way: Construct opens a queue on deferred_, each pointer method emits its referent id in place
 * and queues its pointee, and when the body returns the queued pointees run in order, each as its
 * own construct, so nested pointees come out depth first. Full pointers are deduplicated through a
 * map, keyed by identity on the writer and by referent id on the reader.
 */
#include "platform/rpc/ndr.h"

#include <bit>
#include <cstring>

namespace korva::rpc {

namespace {
// Pointee nesting deeper than this is refused: a hostile stub could otherwise chain pointers
// until the stack runs out (each level needs only four octets of data).
constexpr int kMaxDepth = 128;
}  // namespace

// ---- writer ----

namespace {

// Octets of padding from `position` to the next multiple of `n`; NDR aligns to powers of two,
// which take a mask instead of two divisions (this runs for every primitive of a stub).
size_t PadTo(size_t position, size_t n) {
    // A power of two takes the mask path. Position 5 with n 4 gives (4 - 1) & 3 = 3 octets;
    // position 8 gives (4 - 0) & 3 = 0, where the outer mask turns a full n into zero.
    if ((n & (n - 1)) == 0)
        return (n - (position & (n - 1))) & (n - 1);
    // Other sizes fall back to modulo, and the outer % n again maps an exact multiple to zero.
    return (n - position % n) % n;
}

// Appends `size` octets of v, least significant first.
void PutLittle(std::vector<uint8_t>& data, uint64_t v, size_t size) {
    const size_t at = data.size();
    data.resize(at + size);
    // Filling by index writes the octets little-endian whatever the host order: v = 0x1234 with
    // size 2 appends 34 then 12.
    for (size_t i = 0; i < size; ++i)
        data[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

void NdrWriter::Align(size_t n) {
    // Padding is measured from the start of data_, so alignment is relative to the stub, not to
    // memory; the resize fills the gap with zeros.
    if (const size_t pad = PadTo(data_.size(), n))
        data_.resize(data_.size() + pad);
}

void NdrWriter::U16(uint16_t v) {
    Align(2);
    PutLittle(data_, v, 2);
}

void NdrWriter::U32(uint32_t v) {
    Align(4);
    PutLittle(data_, v, 4);
}

void NdrWriter::U64(uint64_t v) {
    Align(8);
    PutLittle(data_, v, 8);
}

void NdrWriter::F32(float v) {
    U32(std::bit_cast<uint32_t>(v));
}

void NdrWriter::F64(double v) {
    U64(std::bit_cast<uint64_t>(v));
}

void NdrWriter::Bytes(std::span<const uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void NdrWriter::Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    // Data4 is eight single octets and starts at offset 8, just after the two u16, so it needs no
    // alignment and is copied raw.
    Bytes(g.Data4);
}

void NdrWriter::Variance(uint32_t offset, uint32_t actualCount) {
    U32(offset);
    U32(actualCount);
}

void NdrWriter::WideString(std::u16string_view text) {
    // The counts include the NUL: "ab" sends maximum 3, offset 0 and actual 3, then the units a, b
    // and 0.
    const auto count = static_cast<uint32_t>(text.size() + 1);
    Conformance(count);
    Variance(0, count);
    for (char16_t c : text)
        U16(c);
    U16(0);
}

void NdrWriter::NarrowString(std::string_view text) {
    // As in WideString, the NUL is counted; it is written after the raw octets, and single-octet
    // elements need no alignment.
    const auto count = static_cast<uint32_t>(text.size() + 1);
    Conformance(count);
    Variance(0, count);
    Bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    U8(0);
}

uint32_t NdrWriter::NextReferent() {
    // Each id is four above the one before, so every non-null pointer this writer emits gets its
    // own id, counted on from the initial value of referent_.
    const uint32_t id = referent_;
    referent_ += 4;
    return id;
}

void NdrWriter::Defer(Part pointee) {
    // Outside any construct the pointer is its own construct: its pointee follows at once.
    if (deferred_.empty())
        Construct(pointee);
    else
        deferred_.back().push_back(std::move(pointee));
}

void NdrWriter::RefPointer(Part pointee) {
    U32(NextReferent());
    Defer(std::move(pointee));
}

void NdrWriter::UniquePointer(bool present, Part pointee) {
    if (!present) {
        U32(0);
        return;
    }
    U32(NextReferent());
    Defer(std::move(pointee));
}

void NdrWriter::FullPointer(const void* identity, Part pointee) {
    if (!identity) {
        U32(0);
        return;
    }
    // try_emplace inserts only a new identity. A repeat writes the stored id and no pointee, so
    // the pointee goes out once however many pointers share it.
    auto [it, fresh] = fullPointers_.try_emplace(identity, 0);
    if (!fresh) {
        U32(it->second);
        return;
    }
    // The id is drawn only after the lookup, so repeated identities use up no ids.
    it->second = NextReferent();
    U32(it->second);
    Defer(std::move(pointee));
}

void NdrWriter::TopLevelUnique(bool present, Part pointee) {
    if (!present) {
        U32(0);
        return;
    }
    U32(NextReferent());
    // Unlike UniquePointer, the pointee is not queued; it is written at once in its own construct,
    // because a top-level parameter has no enclosing construct to wait for.
    Construct(pointee);
}

void NdrWriter::Construct(const Part& body) {
    deferred_.emplace_back();
    body(*this);
    // The queue is moved out and popped before its pointees run. Pointers met inside a pointee
    // then land in that pointee's fresh queue rather than in the list being iterated, which keeps
    // the order depth first.
    std::vector<Part> pointees = std::move(deferred_.back());
    deferred_.pop_back();
    for (const Part& p : pointees)
        Construct(p);
}

// ---- reader ----

HRESULT NdrReader::Status() const {
    return ok_ ? S_OK : RPC_X_BAD_STUB_DATA_HR;
}

bool NdrReader::Need(size_t n) {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. Once ok_ is false every
    // later Need fails too, which makes the failure permanent.
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

bool NdrReader::Align(size_t n) {
    // Padding is counted from the start of the stub and must itself be present, so a stub that
    // ends in the middle of padding fails.
    const size_t pad = PadTo(pos_, n);
    if (!Need(pad))
        return false;
    pos_ += pad;
    return true;
}

uint64_t NdrReader::Swap(uint64_t v, size_t size) const {
    if (little_)
        return v;
    // Callers assemble v least significant octet first, and for a big-endian stub the octets are
    // reversed. Wire octets 12 34 arrive as v = 0x3412 and come back as 0x1234.
    uint64_t r = 0;
    for (size_t i = 0; i < size; ++i)
        r |= ((v >> (8 * i)) & 0xFF) << (8 * (size - 1 - i));
    return r;
}

uint8_t NdrReader::U8() {
    if (!Need(1))
        return 0;
    return data_[pos_++];
}

uint16_t NdrReader::U16() {
    if (!Align(2) || !Need(2))
        return 0;
    uint64_t v = uint64_t(data_[pos_]) | uint64_t(data_[pos_ + 1]) << 8;
    pos_ += 2;
    return static_cast<uint16_t>(Swap(v, 2));
}

uint32_t NdrReader::U32() {
    if (!Align(4) || !Need(4))
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return static_cast<uint32_t>(Swap(v, 4));
}

uint64_t NdrReader::U64() {
    if (!Align(8) || !Need(8))
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return Swap(v, 8);
}

float NdrReader::F32() {
    return std::bit_cast<float>(U32());
}

double NdrReader::F64() {
    return std::bit_cast<double>(U64());
}

std::span<const uint8_t> NdrReader::Bytes(size_t n) {
    if (!Need(n))
        return {};
    auto view = data_.subspan(pos_, n);
    pos_ += n;
    return view;
}

GUID NdrReader::Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    // If fewer than eight octets remain, Data4 keeps the zeros from g{} and the reader is already
    // failed.
    auto tail = Bytes(8);
    if (!tail.empty())
        std::memcpy(g.Data4, tail.data(), 8);
    return g;
}

uint32_t NdrReader::Conformance(size_t elementSize) {
    const uint32_t count = U32();
    // The product is taken in 64 bits so a huge count cannot wrap: 0x40000000 elements of 4 octets
    // make 2^32, which a 32-bit product would turn into 0. With elementSize 0 the product is 0 and
    // nothing is checked.
    if (uint64_t(count) * elementSize > Remaining()) {
        ok_ = false;
        return 0;
    }
    return count;
}

bool NdrReader::Variance(uint32_t maxCount, size_t elementSize, uint32_t* offset,
                         uint32_t* actual) {
    const uint32_t off = U32();
    const uint32_t act = U32();
    // A zero element size counts as one octet, so the actual count is still checked against the
    // remaining data.
    if (elementSize == 0)
        elementSize = 1;
    // offset + actual must fit within the maximum. The sum is taken in 64 bits, so 0xFFFFFFFF + 1
    // cannot wrap to 0.
    if (!ok_ || uint64_t(off) + act > maxCount || uint64_t(act) * elementSize > Remaining()) {
        ok_ = false;
        *offset = *actual = 0;
        return false;
    }
    *offset = off;
    *actual = act;
    return true;
}

bool NdrReader::WideString(std::u16string* text) {
    text->clear();
    uint32_t offset = 0, actual = 0;
    // The maximum is read unchecked. Variance then bounds the actual count by both that maximum
    // and the remaining octets, and reserve uses only the checked actual count.
    const uint32_t max = Conformance(0);
    if (!Variance(max, 2, &offset, &actual) || offset != 0)
        return ok_ = false;
    text->reserve(actual);
    for (uint32_t i = 0; i < actual; ++i)
        text->push_back(static_cast<char16_t>(U16()));
    // Only a trailing NUL is dropped; a text sent without one is kept whole.
    if (!text->empty() && text->back() == 0)
        text->pop_back();
    return ok_;
}

bool NdrReader::NarrowString(std::string* text) {
    text->clear();
    uint32_t offset = 0, actual = 0;
    const uint32_t max = Conformance(0);
    if (!Variance(max, 1, &offset, &actual) || offset != 0)
        return ok_ = false;
    auto bytes = Bytes(actual);
    text->assign(bytes.begin(), bytes.end());
    if (!text->empty() && text->back() == 0)
        text->pop_back();
    return ok_;
}

void NdrReader::Defer(Part pointee) {
    if (deferred_.empty())
        Construct(pointee);
    else
        deferred_.back().push_back(std::move(pointee));
}

bool NdrReader::RefPointer(Part pointee) {
    // An embedded [ref] with id 0 fails the whole stub; it does not merely answer false.
    if (U32() == 0)
        ok_ = false;
    if (!ok_)
        return false;
    Defer(std::move(pointee));
    return true;
}

bool NdrReader::UniquePointer(Part pointee) {
    if (U32() == 0 || !ok_)
        return false;
    Defer(std::move(pointee));
    return true;
}

bool NdrReader::FullPointer(Part pointee, uint32_t* referent) {
    const uint32_t id = U32();
    if (referent)
        *referent = ok_ ? id : 0;
    if (id == 0 || !ok_)
        return false;
    // The map remembers ids already seen, so only the first occurrence of an id queues its
    // pointee.
    if (fullPointers_.try_emplace(id, true).second)
        Defer(std::move(pointee));
    return true;
}

bool NdrReader::TopLevelUnique(Part pointee) {
    if (U32() == 0 || !ok_)
        return false;
    Construct(pointee);
    return ok_;
}

void NdrReader::Construct(const Part& body) {
    if (!ok_)
        return;
    // depth_ counts nested constructs, pointees included. On refusal no body runs, and the
    // decrement keeps the count balanced.
    if (++depth_ > kMaxDepth) {
        ok_ = false;
        --depth_;
        return;
    }
    deferred_.emplace_back();
    body(*this);
    std::vector<Part> pointees = std::move(deferred_.back());
    deferred_.pop_back();
    // After a failure the remaining queued pointees are skipped rather than run on a failed
    // reader.
    for (const Part& p : pointees)
        if (ok_)
            Construct(p);
    --depth_;
}

}  // namespace korva::rpc
