// ORPCTHIS and ORPCTHAT with their extension arrays.
#include "platform/dcom/dcom_types.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

uint64_t PaddedTo(uint64_t n, uint64_t multiple) {
    return (n + multiple - 1) / multiple * multiple;
}

// ORPC_EXTENT: a conformant structure, its data padded to a multiple of 8.
void WriteExtent(NdrWriter& w, const OrpcExtent& e) {
    const auto size = static_cast<uint32_t>(e.data.size());
    const auto padded = static_cast<uint32_t>(PaddedTo(size, 8));
    w.Conformance(padded);
    w.Guid(e.id);
    w.U32(size);
    w.Bytes(e.data);
    for (uint32_t i = size; i < padded; ++i)
        w.U8(0);
}

bool ReadExtent(NdrReader& r, OrpcExtent* e) {
    const uint32_t padded = r.Conformance(1);
    e->id = r.Guid();
    const uint32_t size = r.U32();
    // The count must be the size rounded up, computed without wrapping.
    if (r.Ok() && PaddedTo(size, 8) != padded)
        r.Fail();
    const std::span<const uint8_t> data = r.Bytes(padded);
    if (!r.Ok())
        return false;
    e->data.assign(data.begin(), data.begin() + size);
    return true;
}

// ORPC_EXTENT_ARRAY: a count, then a [unique] conformant array of (count+1)&~1 [unique] pointers
// to extents, of which at most `count` are set.
void WriteExtentArray(NdrWriter& w, const std::vector<OrpcExtent>& extents) {
    const auto count = static_cast<uint32_t>(extents.size());
    w.U32(count);
    w.U32(0);  // reserved
    w.UniquePointer(true, [&extents, count](NdrWriter& w) {
        const uint32_t slots = static_cast<uint32_t>(PaddedTo(count, 2));
        w.Conformance(slots);
        for (uint32_t i = 0; i < slots; ++i) {
            const OrpcExtent* e = i < count ? &extents[i] : nullptr;
            w.UniquePointer(e != nullptr, [e](NdrWriter& w) { WriteExtent(w, *e); });
        }
    });
}

void ReadExtentArray(NdrReader& r, std::vector<OrpcExtent>* extents) {
    const uint32_t count = r.U32();
    r.U32();  // reserved
    if (r.Ok() && count > kMaxOrpcExtents)
        r.Fail();
    const bool present = r.UniquePointer([count, extents](NdrReader& r) {
        const uint32_t slots = r.Conformance(4);
        if (r.Ok() && slots != PaddedTo(count, 2))
            r.Fail();
        for (uint32_t i = 0; i < slots && r.Ok(); ++i) {
            r.UniquePointer([extents](NdrReader& r) {
                OrpcExtent e;
                if (ReadExtent(r, &e))
                    extents->push_back(std::move(e));
            });
        }
    });
    // A count without an array is no array.
    if (r.Ok() && !present && count != 0)
        r.Fail();
}

void WriteExtensions(NdrWriter& w, const std::optional<std::vector<OrpcExtent>>& extensions) {
    w.UniquePointer(extensions.has_value(),
                    [&extensions](NdrWriter& w) { WriteExtentArray(w, *extensions); });
}

// The array is a deferred pointee: it is read after the caller's structure, into `extensions`,
// which must stay where it is until the construct ends.
void ReadExtensions(NdrReader& r, std::optional<std::vector<OrpcExtent>>* extensions) {
    extensions->emplace();
    if (!r.UniquePointer([extensions](NdrReader& r) { ReadExtentArray(r, &**extensions); }))
        extensions->reset();
}

}  // namespace

void WriteOrpcThis(NdrWriter& w, const OrpcThis& value) {
    w.Construct([&value](NdrWriter& w) {
        w.U16(value.version.major);
        w.U16(value.version.minor);
        w.U32(value.flags);
        w.U32(value.reserved1);
        w.Guid(value.cid);
        WriteExtensions(w, value.extensions);
    });
}

bool ReadOrpcThis(NdrReader& r, OrpcThis* value) {
    OrpcThis read;
    r.Construct([&read](NdrReader& r) {
        read.version.major = r.U16();
        read.version.minor = r.U16();
        read.flags = r.U32();
        read.reserved1 = r.U32();
        read.cid = r.Guid();
        ReadExtensions(r, &read.extensions);
    });
    if (!r.Ok())
        return false;
    *value = std::move(read);
    return true;
}

void WriteOrpcThat(NdrWriter& w, const OrpcThat& value) {
    w.Construct([&value](NdrWriter& w) {
        w.U32(value.flags);
        WriteExtensions(w, value.extensions);
    });
}

bool ReadOrpcThat(NdrReader& r, OrpcThat* value) {
    OrpcThat read;
    r.Construct([&read](NdrReader& r) {
        read.flags = r.U32();
        ReadExtensions(r, &read.extensions);
    });
    if (!r.Ok())
        return false;
    *value = std::move(read);
    return true;
}

}  // namespace korva::dcom
