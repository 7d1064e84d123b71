// The generic proxy and stub: one walk over a method's parameter table in each direction.
#include "platform/dcom/interface_marshal.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/runtime.h"
#include "platform/com/variant.h"
#include "platform/dcom/dcom_types.h"
#include "platform/dcom/detail/platform_interfaces.h"
#include "platform/dcom/oaut.h"
#include "platform/rpc/rpc_types.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

// The most octets of [out] array one call may make the stub allocate, whatever count the
// caller names: a caller cannot make the server take more than this for one call.
constexpr size_t kMaxOutArrayBytes = 16u << 20;

// The in-memory size of one element, used to step through arrays and to allocate slots. Enum16
// takes 4 bytes because it is held as a 32-bit value in memory, even though only 16 bits travel.
// Custom structures take the size their codec gives. Unlisted kinds get 0.
size_t ElementSize(const ParamShape& p) {
    switch (p.kind) {
        case Kind::Int8:
            return 1;
        case Kind::Int16:
            return 2;
        case Kind::Int32:
        case Kind::Enum16:
        case Kind::Float32:
            return 4;
        case Kind::Int64:
        case Kind::Float64:
            return 8;
        case Kind::Guid:
            return sizeof(GUID);
        case Kind::WString:
            return sizeof(char16_t*);
        case Kind::Bstr:
            return sizeof(BSTR);
        case Kind::Variant:
            return sizeof(VARIANT);
        case Kind::Interface:
            return sizeof(IUnknown*);
        case Kind::Custom:
            return p.codec->size;
    }
    return 0;
}

// The fewest wire octets one element takes, for checking counts against what remains.
size_t WireMinimum(const ParamShape& p) {
    // This is passed to Conformance and Variance as the per-element minimum. A count claiming more
    // elements than the remaining octets could hold can then be refused. For example, a
    // conformance of 1000 on an Int32 array needs at least 4000 octets. A Custom codec with no
    // wireMinimum counts as 1, so the check still bites.
    switch (p.kind) {
        case Kind::Int8:
            return 1;
        case Kind::Int16:
        case Kind::Enum16:
            return 2;
        case Kind::Int32:
        case Kind::Float32:
        case Kind::WString:
        case Kind::Bstr:
        case Kind::Variant:
        case Kind::Interface:
            return 4;
        case Kind::Int64:
        case Kind::Float64:
            return 8;
        case Kind::Guid:
            return 16;
        case Kind::Custom:
            return p.codec->wireMinimum ? p.codec->wireMinimum : 1;
    }
    return 1;
}

// Releases whatever the element owns and nulls it, so clearing an element twice frees nothing
// twice. Scalars and GUIDs own nothing and fall to the default case.
void ClearElement(const ParamShape& p, void* e) {
    switch (p.kind) {
        case Kind::WString: {
            auto* s = static_cast<char16_t**>(e);
            CoTaskMemFree(*s);
            *s = nullptr;
            break;
        }
        case Kind::Bstr: {
            auto* s = static_cast<BSTR*>(e);
            SysFreeString(*s);
            *s = nullptr;
            break;
        }
        case Kind::Variant:
            VariantClear(static_cast<VARIANT*>(e));
            break;
        case Kind::Interface: {
            auto* i = static_cast<IUnknown**>(e);
            if (*i)
                (*i)->Release();
            *i = nullptr;
            break;
        }
        case Kind::Custom:
            if (p.codec->clear)
                p.codec->clear(e);
            break;
        default:
            break;
    }
}

// Every slot element passes through here before it is read. A read that stops early therefore
// leaves nulls behind, and ClearElement frees nothing it should not. The memory must hold
// ElementSize(p) bytes.
void InitElement(const ParamShape& p, void* e) {
    std::memset(e, 0, ElementSize(p));
    if (p.kind == Kind::Variant)
        VariantInit(static_cast<VARIANT*>(e));
}

// The kinds WriteScalar and ReadScalar handle directly. Nothing in them needs freeing or
// deferring.
bool IsScalar(Kind k) {
    return k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 || k == Kind::Enum16 ||
           k == Kind::Int64 || k == Kind::Float32 || k == Kind::Float64;
}

void WriteScalar(NdrWriter& w, Kind k, const void* v) {
    switch (k) {
        case Kind::Int8:
            w.U8(*static_cast<const uint8_t*>(v));
            break;
        case Kind::Int16:
            w.U16(*static_cast<const uint16_t*>(v));
            break;
        case Kind::Int32:
            w.U32(*static_cast<const uint32_t*>(v));
            break;
        case Kind::Enum16:
            // The low 16 bits of the 32-bit enum go on the wire and the upper half is dropped. For
            // example, 0x00010002 is sent as 2.
            w.U16(static_cast<uint16_t>(*static_cast<const uint32_t*>(v)));
            break;
        case Kind::Int64:
            w.U64(*static_cast<const uint64_t*>(v));
            break;
        case Kind::Float32:
            w.F32(*static_cast<const float*>(v));
            break;
        case Kind::Float64:
            w.F64(*static_cast<const double*>(v));
            break;
        default:
            break;
    }
}

void ReadScalar(NdrReader& r, Kind k, void* v) {
    switch (k) {
        case Kind::Int8:
            *static_cast<uint8_t*>(v) = r.U8();
            break;
        case Kind::Int16:
            *static_cast<uint16_t*>(v) = r.U16();
            break;
        case Kind::Int32:
            *static_cast<uint32_t*>(v) = r.U32();
            break;
        case Kind::Enum16:
            *static_cast<uint32_t*>(v) = r.U16();
            break;
        case Kind::Int64:
            *static_cast<uint64_t*>(v) = r.U64();
            break;
        case Kind::Float32:
            *static_cast<float*>(v) = r.F32();
            break;
        case Kind::Float64:
            *static_cast<double*>(v) = r.F64();
            break;
        default:
            break;
    }
}

// Marshalling an interface pointer can fail; the first failure is the call's answer.
struct Walk {
    // The marshaller used to turn interface pointers into object references and back for this one
    // call.
    InterfaceMarshaller& m;
    HRESULT hr = S_OK;
    // Only the first failure is kept. Later ones are ignored, so the call reports the earliest
    // thing that went wrong.
    void Fail(HRESULT h) {
        if (SUCCEEDED(hr))
            hr = h;
    }
};

// With iid_is, the IID comes from another argument. args[iidParam] must already point at a GUID.
// ParamFault requires that parameter to be an [in] Guid value read before the interface.
IID InterfaceIid(const ParamShape& p, void* const* args) {
    if (p.iidParam >= 0)
        return *static_cast<const GUID*>(args[p.iidParam]);
    return p.iid;
}

// A null object gives an empty reference, which callers send as a null pointer. A failed Marshal
// records its HRESULT in the walk, and the returned vector is sent as it stands.
std::vector<uint8_t> MarshalOne(Walk& walk, IUnknown* object, REFIID iid) {
    std::vector<uint8_t> objref;
    if (!object)
        return objref;
    const HRESULT hr = walk.m.Marshal(object, iid, &objref);
    if (FAILED(hr))
        walk.Fail(hr);
    return objref;
}

// One element in its embedded form (pointers deferred).
void WriteElement(NdrWriter& w, Walk& walk, const ParamShape& p, const void* e, REFIID iid) {
    // Scalars are written in place, with no pointer or deferral.
    if (IsScalar(p.kind))
        return WriteScalar(w, p.kind, e);
    switch (p.kind) {
        case Kind::Guid:
            w.Guid(*static_cast<const GUID*>(e));
            break;
        case Kind::WString: {
            const char16_t* s = *static_cast<char16_t* const*>(e);
            // Only the null flag is decided here. The string body is written where the writer
            // places deferred referents.
            w.UniquePointer(s != nullptr, [s](NdrWriter& w) { w.WideString(s); });
            break;
        }
        case Kind::Bstr:
            WriteBstr(w, *static_cast<const BSTR*>(e));
            break;
        case Kind::Variant: {
            // A variant the wire cannot carry goes as VT_EMPTY's absence: the call's answer
            // says why.
            const HRESULT hr = WriteVariant(w, *static_cast<const VARIANT*>(e));
            if (FAILED(hr))
                walk.Fail(hr);
            break;
        }
        case Kind::Interface: {
            // The reference is moved into the lambda rather than captured by reference, because
            // the deferred body may be written after this frame's local is gone.
            auto objref = MarshalOne(walk, *static_cast<IUnknown* const*>(e), iid);
            w.UniquePointer(!objref.empty(), [objref = std::move(objref)](NdrWriter& w) {
                WriteInterfacePointer(w, objref);
            });
            break;
        }
        case Kind::Custom:
            p.codec->write(w, e);
            break;
        default:
            break;
    }
}

// If no reference can be read, the element is left as it was, null after InitElement. If Unmarshal
// fails, the failure is recorded and whatever it left in `object` (null unless it set one) is
// stored.
void ReadInterfaceInto(NdrReader& r, Walk& walk, void* e, IID iid) {
    std::vector<uint8_t> objref;
    if (!ReadInterfacePointer(r, &objref))
        return;
    void* object = nullptr;
    const HRESULT hr = walk.m.Unmarshal(objref, iid, &object);
    if (FAILED(hr))
        walk.Fail(hr);
    *static_cast<void**>(e) = object;
}

// Mirrors WriteElement kind by kind. The element must have been initialised first, so an absent
// pointer leaves it null.
void ReadElement(NdrReader& r, Walk& walk, const ParamShape& p, void* e, IID iid) {
    if (IsScalar(p.kind))
        return ReadScalar(r, p.kind, e);
    switch (p.kind) {
        case Kind::Guid:
            *static_cast<GUID*>(e) = r.Guid();
            break;
        case Kind::WString:
            // A null pointer, or a string that fails to read, leaves the element null. Nothing is
            // allocated then.
            r.UniquePointer([e](NdrReader& r) {
                std::u16string text;
                if (r.WideString(&text))
                    *static_cast<char16_t**>(e) = CoTaskMemString(text);
            });
            break;
        case Kind::Bstr:
            ReadBstr(r, static_cast<BSTR*>(e));
            break;
        case Kind::Variant:
            ReadVariant(r, static_cast<VARIANT*>(e));
            break;
        case Kind::Interface:
            r.UniquePointer([&walk, e, iid](NdrReader& r) { ReadInterfaceInto(r, walk, e, iid); });
            break;
        case Kind::Custom:
            // A codec that refuses its input fails the reader. Every later r.Ok() check then stops
            // the walk.
            if (!p.codec->read(r, e))
                r.Fail();
            break;
        default:
            break;
    }
}

// A value at top level: the pointer forms that NDR gives each kind there.
void WriteTop(NdrWriter& w, Walk& walk, const ParamShape& p, const void* e, REFIID iid) {
    // At top level, strings, BSTRs, variants and interfaces take their own pointer forms. Every
    // other kind keeps its embedded form inside Construct.
    switch (p.kind) {
        case Kind::WString: {
            const char16_t* s = *static_cast<char16_t* const*>(e);
            // An [in] string by value has no null flag on the wire, so a null string is sent as an
            // empty one. ReadTop reads this case directly, without a pointer.
            if (p.dir == Dir::In && p.layout == Layout::Value)
                w.WideString(s ? s : u"");  // [in, string] is a [ref] pointer
            else
                w.TopLevelUnique(s != nullptr, [s](NdrWriter& w) { w.WideString(s); });
            break;
        }
        case Kind::Bstr: {
            const BSTR s = *static_cast<const BSTR*>(e);
            // The top pointer is always marked present. What a null BSTR becomes is left to
            // WriteBstrBody.
            w.TopLevelUnique(true, [s](NdrWriter& w) { WriteBstrBody(w, s); });
            break;
        }
        case Kind::Variant: {
            const auto* v = static_cast<const VARIANT*>(e);
            // The variant failure is recorded through the walk from inside the body, since the
            // body is what can fail.
            w.TopLevelUnique(true, [&walk, v](NdrWriter& w) {
                const HRESULT hr = WriteVariantBody(w, *v);
                if (FAILED(hr))
                    walk.Fail(hr);
            });
            break;
        }
        case Kind::Interface: {
            auto objref = MarshalOne(walk, *static_cast<IUnknown* const*>(e), iid);
            // Unlike the embedded case, objref is captured by reference here. This relies on
            // TopLevelUnique writing the body before WriteTop returns.
            w.TopLevelUnique(!objref.empty(),
                             [&objref](NdrWriter& w) { WriteInterfacePointer(w, objref); });
            break;
        }
        default:
            // Scalars, GUIDs and Custom structures travel in their embedded form, wrapped in
            // Construct.
            w.Construct([&](NdrWriter& w) { WriteElement(w, walk, p, e, iid); });
            break;
    }
}

// Must read exactly the forms WriteTop writes, including the pointerless [in] string.
void ReadTop(NdrReader& r, Walk& walk, const ParamShape& p, void* e, IID iid) {
    switch (p.kind) {
        case Kind::WString:
            if (p.dir == Dir::In && p.layout == Layout::Value) {
                std::u16string text;
                if (r.WideString(&text))
                    *static_cast<char16_t**>(e) = CoTaskMemString(text);
            } else {
                r.TopLevelUnique([e](NdrReader& r) {
                    std::u16string text;
                    if (r.WideString(&text))
                        *static_cast<char16_t**>(e) = CoTaskMemString(text);
                });
            }
            break;
        case Kind::Bstr:
            r.TopLevelUnique([e](NdrReader& r) { ReadBstrBody(r, static_cast<BSTR*>(e)); });
            break;
        case Kind::Variant:
            r.TopLevelUnique([e](NdrReader& r) { ReadVariantBody(r, static_cast<VARIANT*>(e)); });
            break;
        case Kind::Interface:
            r.TopLevelUnique([&walk, e, iid](NdrReader& r) { ReadInterfaceInto(r, walk, e, iid); });
            break;
        default:
            r.Construct([&](NdrReader& r) { ReadElement(r, walk, p, e, iid); });
            break;
    }
}

// The storage of one parameter on whichever side does not own the caller's frame: the stub's
// arguments, or a reply read before it is handed to the caller.
struct Slot {
    // Inline room for any non-Custom value: scalars, GUIDs, pointers and a VARIANT. It is aligned
    // to 16. Custom structures have a codec-given size and go in `buffer` instead.
    alignas(16) unsigned char value[sizeof(VARIANT) > 16 ? sizeof(VARIANT) : 16] = {};
    void* ptr = nullptr;   // the value's address, a [unique] pointer, or an array
    void* pptr = nullptr;  // the address of `ptr` or `value` for [out] arguments
    std::unique_ptr<unsigned char[]> buffer;  // arrays and structures
    // The count tells ClearSlot how many elements to release.
    uint32_t count = 0;                       // elements in `buffer` or the allocated array
};

// Index -1 means no size parameter, which counts as a single element. [in] value arguments point
// straight at the count, while others point at a pointer to it, and a null one counts as 0. For
// example, an [out] Int32 count whose pointer leads to 5 gives 5. Int16 counts are read as 16
// bits.
uint32_t CountOf(const MethodShape& m, int index, void* const* args) {
    if (index < 0)
        return 1;
    const ParamShape& s = m.params[static_cast<size_t>(index)];
    const void* v = args[index];
    if (s.dir != Dir::In || s.layout != Layout::Value)
        v = *static_cast<void* const*>(v);
    if (!v)
        return 0;
    return s.kind == Kind::Int16 ? *static_cast<const uint16_t*>(v)
                                 : *static_cast<const uint32_t*>(v);
}

// A null array is skipped. Otherwise count elements are cleared, ElementSize apart.
void ClearArray(const ParamShape& p, void* array, uint32_t count) {
    auto* bytes = static_cast<unsigned char*>(array);
    for (uint32_t i = 0; i < count && bytes; ++i)
        ClearElement(p, bytes + i * ElementSize(p));
}

// Writes parameter `i` from the argument array (either side).
void WriteParam(NdrWriter& w, Walk& walk, const MethodShape& m, size_t i, void* const* args) {
    // Used by the proxy for requests and by the stub for replies, so args must take the same
    // shapes on both sides.
    const ParamShape& p = m.params[i];
    const IID iid = InterfaceIid(p, args);
    // The value's address: the argument itself for [in] values, what it points to otherwise.
    const bool direct = p.dir == Dir::In && p.layout == Layout::Value && !(p.kind == Kind::Custom);
    void* target = direct ? args[i] : *static_cast<void* const*>(args[i]);
    switch (p.layout) {
        case Layout::Value:
            WriteTop(w, walk, p, target, iid);
            break;
        case Layout::Unique:
            w.TopLevelUnique(target != nullptr,
                             [&](NdrWriter& w) { WriteElement(w, walk, p, target, iid); });
            break;
        case Layout::Array: {
            // [in] arrays send all size elements. Others send the length_is count, capped at size.
            // For example, size 10 with length 3 sends conformance 10, variance offset 0 and count
            // 3, followed by three elements.
            const uint32_t size = CountOf(m, p.sizeParam, args);
            const uint32_t length =
                p.dir == Dir::In || p.lengthParam < 0 ? size : CountOf(m, p.lengthParam, args);
            w.Construct([&](NdrWriter& w) {
                w.Conformance(size);
                // Only non-[in] arrays carry variance. ReadParam expects it on exactly the same
                // arrays.
                if (p.dir != Dir::In)
                    w.Variance(0, std::min(length, size));
                auto* bytes = static_cast<unsigned char*>(target);
                for (uint32_t k = 0; k < std::min(length, size); ++k)
                    WriteElement(w, walk, p, bytes + k * ElementSize(p), iid);
            });
            break;
        }
        case Layout::AllocArray: {
            // `target` is the caller's T**: the array is what it points to.
            void* array = target ? *static_cast<void**>(target) : nullptr;
            // Without size_is the array is one element and no conformance word is written. CountOf
            // then gives 1.
            const bool single = p.sizeParam < 0;
            const uint32_t count = CountOf(m, p.sizeParam, args);
            w.TopLevelUnique(array != nullptr, [&](NdrWriter& w) {
                if (!single)
                    w.Conformance(count);
                auto* bytes = static_cast<unsigned char*>(array);
                for (uint32_t k = 0; k < count; ++k)
                    WriteElement(w, walk, p, bytes + k * ElementSize(p), iid);
            });
            break;
        }
    }
}

// Reads parameter `i` into `slot` (either side). `args` gives the counts and IIDs read
// before it: an array's conformance must be the count its size_is parameter names (the
// caller's own count for [out] arrays in a reply), or the callee would walk past what arrived.
void ReadParam(NdrReader& r, Walk& walk, const MethodShape& m, size_t i, void* const* args,
               Slot& slot) {
    // The slot must be fresh. ReadParam fills `ptr`, `count` and, as needed, `buffer`, and
    // ClearSlot undoes it.
    const ParamShape& p = m.params[i];
    const IID iid = InterfaceIid(p, args);
    const size_t size = ElementSize(p);
    switch (p.layout) {
        case Layout::Value:
            // Custom values live in a codec-sized heap buffer because the inline room may not fit
            // them.
            if (p.kind == Kind::Custom) {
                slot.buffer = std::make_unique<unsigned char[]>(size);
                InitElement(p, slot.buffer.get());
                slot.ptr = slot.buffer.get();
                slot.count = 1;
                ReadTop(r, walk, p, slot.ptr, iid);
            } else {
                InitElement(p, slot.value);
                slot.ptr = slot.value;
                ReadTop(r, walk, p, slot.value, iid);
            }
            break;
        case Layout::Unique:
            // The buffer is allocated before the pointer flag is known. When the pointer is
            // absent, `ptr` stays null and `count` stays 0, so ClearSlot clears no elements.
            slot.buffer = std::make_unique<unsigned char[]>(size);
            InitElement(p, slot.buffer.get());
            if (r.TopLevelUnique(
                    [&](NdrReader& r) { ReadElement(r, walk, p, slot.buffer.get(), iid); })) {
                slot.ptr = slot.buffer.get();
                slot.count = 1;
            }
            break;
        case Layout::Array:
            r.Construct([&](NdrReader& r) {
                // [in] arrays check the conformance against the remaining octets here. [out]
                // arrays pass 0 and are checked through Variance below.
                const uint32_t max = r.Conformance(p.dir == Dir::In ? WireMinimum(p) : 0);
                // The wire count must equal the count its size_is parameter names. For example, if
                // the count says 4 but the wire says 5, the read fails before anything is
                // allocated.
                if (r.Ok() && max != CountOf(m, p.sizeParam, args))
                    r.Fail();
                uint32_t count = max;
                // The sent part must start at offset 0. Its length becomes the number of elements
                // read.
                if (r.Ok() && p.dir != Dir::In) {
                    uint32_t offset = 0;
                    if (!r.Variance(max, WireMinimum(p), &offset, &count) || offset != 0)
                        r.Fail();
                }
                if (!r.Ok())
                    return;
                // At least one element's room is allocated, so an empty array still has a non-null
                // address to hand on.
                slot.buffer = std::make_unique<unsigned char[]>(size * (count ? count : 1));
                for (uint32_t k = 0; k < count; ++k)
                    InitElement(p, slot.buffer.get() + k * size);
                slot.count = count;
                slot.ptr = slot.buffer.get();
                for (uint32_t k = 0; k < count; ++k)
                    ReadElement(r, walk, p, slot.buffer.get() + k * size, iid);
            });
            break;
        case Layout::AllocArray:
            r.TopLevelUnique([&](NdrReader& r) {
                // No size_is means one element and no conformance word, matching WriteParam.
                const uint32_t count = p.sizeParam < 0 ? 1 : r.Conformance(WireMinimum(p));
                if (r.Ok() && count != CountOf(m, p.sizeParam, args))
                    r.Fail();
                if (!r.Ok())
                    return;
                // The array is task memory because it is handed to the caller as its own.
                // ClearSlot frees it the same way when it is not handed over.
                auto* array =
                    static_cast<unsigned char*>(CoTaskMemAlloc(size * (count ? count : 1)));
                // An allocation failure is reported as a failed read, so the call stops.
                if (!array) {
                    r.Fail();
                    return;
                }
                // All elements are initialised and the count is set before any is read. If a read
                // stops midway, ClearSlot can still release every element safely.
                for (uint32_t k = 0; k < count; ++k)
                    InitElement(p, array + k * size);
                slot.ptr = array;
                slot.count = count;
                for (uint32_t k = 0; k < count; ++k)
                    ReadElement(r, walk, p, array + k * size, iid);
            });
            break;
    }
}

// Releases what the slot's elements own. Heap buffers themselves are freed with the slot, but
// AllocArray memory is freed here. `ptr` and `count` are reset, so a second call frees nothing.
void ClearSlot(const ParamShape& p, Slot& slot) {
    switch (p.layout) {
        case Layout::Value:
            if (p.kind == Kind::Custom) {
                if (slot.buffer)
                    ClearElement(p, slot.buffer.get());
            } else {
                ClearElement(p, slot.value);
            }
            break;
        case Layout::Unique:
        case Layout::Array:
            if (slot.buffer)
                ClearArray(p, slot.buffer.get(), slot.count);
            break;
        case Layout::AllocArray:
            if (slot.ptr) {
                ClearArray(p, slot.ptr, slot.count);
                CoTaskMemFree(slot.ptr);
            }
            break;
    }
    slot.ptr = nullptr;
    slot.count = 0;
}

// What a reply says of its own arrays once it is all read: a caller-allocated array's filled
// count (length_is) is the number of elements sent, and a successful call sends every array
// it promised, so that the caller never reads an element the server did not send.
bool RepliedWhatItSaid(const MethodShape& m, void* const* view, const std::vector<Slot>& slots,
                       HRESULT returned) {
    for (size_t i = 0; i < m.params.size(); ++i) {
        const ParamShape& p = m.params[i];
        if (p.dir == Dir::In)
            continue;
        // The length_is count, as now seen through the reply, must match the number of elements
        // actually read. For example, a count of 3 with only 2 elements sent is refused.
        if (p.layout == Layout::Array && p.lengthParam >= 0 &&
            CountOf(m, p.lengthParam, view) != slots[i].count)
            return false;
        // A successful call that names a nonzero count but sends a null callee array would have
        // the caller read elements that never arrived.
        if (p.layout == Layout::AllocArray && SUCCEEDED(returned) && !slots[i].ptr &&
            CountOf(m, p.sizeParam, view) != 0)
            return false;
    }
    return true;
}

// Function-local statics are built on first use, whatever the order of static initialisation.
std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}
std::map<GUID, const InterfaceShape*>& Registry() {
    static std::map<GUID, const InterfaceShape*> r;
    return r;
}
}  // namespace

namespace {

// A 16- or 32-bit integer passed by value or through a unique pointer. These are exactly the forms
// CountOf can read.
bool IsCount(const ParamShape& c) {
    return (c.kind == Kind::Int32 || c.kind == Kind::Int16) &&
           (c.layout == Layout::Value || c.layout == Layout::Unique);
}
// [in] and [in,out] parameters travel in the request.
bool ReadInRequest(Dir d) {
    return d != Dir::Out;
}

// Why parameter `i` of `m` cannot be run, or null.
const char* ParamFault(const MethodShape& m, size_t i) {
    const ParamShape& p = m.params[i];
    const auto n = static_cast<int>(m.params.size());
    const int self = static_cast<int>(i);
    const auto at = [&](int index) -> const ParamShape& {
        return m.params[static_cast<size_t>(index)];
    };
    // A structure needs a size, a reader and a writer. `clear` is optional, since ClearElement
    // checks it.
    if (p.kind == Kind::Custom && (!p.codec || !p.codec->size || !p.codec->read || !p.codec->write))
        return "a structure without its codec";
    const bool array = p.layout == Layout::Array || p.layout == Layout::AllocArray;
    if (!array && p.sizeParam != -1)
        return "size_is on a parameter that is not an array";
    if (p.layout != Layout::Array && p.lengthParam != -1)
        return "length_is on a parameter that is not a caller-allocated array";
    if (p.layout == Layout::AllocArray && ReadInRequest(p.dir))
        return "a callee-allocated array that is not [out]";
    // This covers any array with size_is, and every caller-allocated array, which must have one. A
    // callee-allocated array without size_is is a single element.
    if (array && (p.sizeParam != -1 || p.layout == Layout::Array)) {
        if (p.sizeParam < 0 || p.sizeParam >= n || p.sizeParam == self)
            return "size_is outside the method";
        const ParamShape& c = at(p.sizeParam);
        if (!IsCount(c))
            return "size_is names a parameter that is not a count";
        // The count must be known wherever the array is read: in the request for [in] arrays
        // (read before them), in the caller's arguments or earlier in the reply for [out] ones.
        if (ReadInRequest(p.dir) && (!ReadInRequest(c.dir) || p.sizeParam > self))
            return "size_is names a count the request does not carry before the array";
        // ServeCall allocates [out] caller-allocated arrays from their counts before invoking.
        // Those counts must therefore arrive in the request.
        if (p.layout == Layout::Array && !ReadInRequest(c.dir))
            return "size_is of a caller-allocated array names an [out] count";
        // A reply is read in order, so an [out] count after its array would not yet be known when
        // the array is read.
        if (c.dir == Dir::Out && p.sizeParam > self)
            return "size_is names an [out] count that follows the array";
    }
    if (p.lengthParam != -1) {
        // length_is only makes sense where variance is sent, that is, on non-[in] arrays.
        if (p.dir == Dir::In || p.lengthParam < 0 || p.lengthParam >= n || p.lengthParam == self)
            return "length_is outside the method";
        const ParamShape& c = at(p.lengthParam);
        if (!IsCount(c) || c.dir == Dir::In)
            return "length_is names a parameter that is not an [out] count";
    }
    if (p.iidParam != -1) {
        if (p.kind != Kind::Interface || p.iidParam < 0 || p.iidParam >= n || p.iidParam == self)
            return "iid_is outside the method";
        const ParamShape& g = at(p.iidParam);
        if (g.kind != Kind::Guid || g.layout != Layout::Value || g.dir != Dir::In)
            return "iid_is names a parameter that is not an [in] IID";
        // The IID has to be read from the request before the interface it types is unmarshalled.
        if (ReadInRequest(p.dir) && p.iidParam > self)
            return "iid_is names an IID read after the interface";
    }
    return nullptr;
}

}  // namespace

// Checks each method in turn and reports the first fault found, as "Interface::Method parameter N:
// reason".
HRESULT CheckInterfaceShape(const InterfaceShape& shape, std::string* why) {
    for (const MethodShape& m : shape.methods) {
        const char* fault = m.invoke ? nullptr : "no stub call";
        // A negative arity skips the argument-count check.
        if (!fault && m.arity >= 0 && static_cast<size_t>(m.arity) != m.params.size())
            fault = "parameters other than the method's arguments";
        size_t i = 0;
        for (; !fault && i < m.params.size(); ++i)
            fault = ParamFault(m, i);
        if (fault) {
            // The loop's ++i runs after the faulting ParamFault, so i - 1 names that parameter.
            // For example, a fault at parameter 2 leaves i at 3. Method-level faults leave i at 0
            // and name no parameter.
            if (why)
                *why = std::string(shape.name) + "::" + m.name +
                       (i ? " parameter " + std::to_string(i - 1) : std::string()) + ": " + fault;
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

// The shape is checked before the lock is taken. Registering an IID again replaces the map entry,
// while the old table stays alive.
HRESULT RegisterInterface(InterfaceShape shape) {
    if (FAILED(CheckInterfaceShape(shape)))
        return E_INVALIDARG;
    std::lock_guard lock(RegistryMutex());
    // Tables are never freed: a replaced one stays alive for the calls that still use it.
    static std::vector<std::unique_ptr<InterfaceShape>> tables;
    tables.push_back(std::make_unique<InterfaceShape>(std::move(shape)));
    // The key is taken from the stored copy, because `shape` has been moved from.
    Registry()[tables.back()->iid] = tables.back().get();
    return S_OK;
}

// Matches by method pointer identity. Returns -1 for an unknown interface or an unknown method.
int FindMethod(REFIID iid, const void* method) {
    const InterfaceShape* shape = FindInterface(iid);
    for (size_t i = 0; shape && i < shape->methods.size(); ++i) {
        if (shape->methods[i].method == method)
            return static_cast<int>(i);
    }
    return -1;
}

const InterfaceShape* FindInterface(REFIID iid) {
    static std::once_flag once;
    // Platform interfaces are registered exactly once, on first lookup from any thread, before the
    // registry lock is taken.
    std::call_once(once, detail::RegisterPlatformInterfaces);
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(iid);
    // The returned table outlives the lock, because registered tables are never freed.
    return it == Registry().end() ? nullptr : it->second;
}

// Writes [in] and [in,out] parameters in order. A marshalling failure does not stop the walk. The
// first one is returned.
HRESULT WriteRequest(const MethodShape& method, void* const* args, InterfaceMarshaller& m,
                     NdrWriter& w) {
    Walk walk{m};
    for (size_t i = 0; i < method.params.size(); ++i) {
        if (method.params[i].dir != Dir::Out)
            WriteParam(w, walk, method, i, args);
    }
    return walk.hr;
}

// Returns the transport or marshalling failure. *result is set only when the reply was read whole
// and consistent.
HRESULT ReadReply(const MethodShape& method, void* const* args, InterfaceMarshaller& m,
                  NdrReader& r, HRESULT* result) {
    Walk walk{m};
    std::vector<Slot> slots(method.params.size());
    // The reply's counts and IIDs are read before what they size; point the argument array at
    // the values read so far.
    std::vector<void*> view(args, args + method.params.size());
    std::vector<void*> boxes(method.params.size());
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamShape& p = method.params[i];
        if (p.dir == Dir::In)
            continue;
        ReadParam(r, walk, method, i, view.data(), slots[i]);
        boxes[i] = slots[i].ptr;
        view[i] = &boxes[i];
    }
    // The method's own HRESULT follows every [out] parameter.
    const HRESULT returned = static_cast<HRESULT>(r.U32());
    if (r.Ok() && !RepliedWhatItSaid(method, view.data(), slots, returned))
        r.Fail();
    // The reply is handed over only if every octet read cleanly and nothing failed to unmarshal.
    const bool ok = r.Ok() && SUCCEEDED(walk.hr);
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamShape& p = method.params[i];
        if (p.dir == Dir::In)
            continue;
        // The caller's pointer for this parameter: where the value, array or array pointer goes.
        void* dest = *static_cast<void* const*>(args[i]);
        Slot& slot = slots[i];
        // On failure, or when the caller gave no destination, what was read is freed. A
        // callee-allocated array pointer is nulled so the caller sees no stale one.
        if (!ok || !dest) {
            ClearSlot(p, slot);
            if (dest && p.layout == Layout::AllocArray)
                *static_cast<void**>(dest) = nullptr;
            continue;
        }
        const size_t size = ElementSize(p);
        switch (p.layout) {
            case Layout::Value:
            case Layout::Unique:
                if (slot.ptr) {
                    // The reply replaces an [in,out] value, so the caller's old one is released
                    // first.
                    if (p.dir == Dir::InOut)
                        ClearElement(p, dest);
                    std::memcpy(dest, slot.ptr, size);
                    InitElement(p, slot.ptr);  // ownership moved to the caller
                }
                break;
            case Layout::Array:
                // `count` is zeroed because the elements now belong to the caller's array.
                std::memcpy(dest, slot.ptr, size * slot.count);
                slot.count = 0;
                break;
            case Layout::AllocArray:
                *static_cast<void**>(dest) = slot.ptr;
                slot.ptr = nullptr;
                slot.count = 0;
                break;
        }
    }
    // [in,out] values are left as the caller had them.
    if (!ok) {
        // [out] values the caller would own are null after a failed reply.
        for (size_t i = 0; i < method.params.size(); ++i) {
            const ParamShape& p = method.params[i];
            void* dest = p.dir == Dir::Out ? *static_cast<void* const*>(args[i]) : nullptr;
            if (dest && p.layout == Layout::Value)
                InitElement(p, dest);
        }
        // A marshalling failure is preferred over the reader's status.
        return FAILED(walk.hr) ? walk.hr : r.Status();
    }
    *result = returned;
    return S_OK;
}

// Returns a failure only if the request could not be read or a count was too large. Otherwise the
// callee's result travels in the reply and S_OK is returned.
HRESULT ServeCall(const MethodShape& method, void* itf, InterfaceMarshaller& m, NdrReader& in,
                  NdrWriter& out) {
    Walk walk{m};
    const size_t n = method.params.size();
    std::vector<Slot> slots(n);
    std::vector<void*> args(n + 1, nullptr);
    // Every exit releases all slots through this.
    auto cleanup = [&] {
        for (size_t i = 0; i < n; ++i)
            ClearSlot(method.params[i], slots[i]);
    };
    // [in] parameters in order; [out] ones get storage once their sizes are known.
    for (size_t i = 0; i < n; ++i) {
        const ParamShape& p = method.params[i];
        Slot& slot = slots[i];
        if (p.dir != Dir::Out) {
            ReadParam(in, walk, method, i, args.data(), slot);
            // [in] non-Custom values are passed as the value's own address. Everything else gets
            // &slot.pptr, a T** like the caller's argument, so the callee's pointer is a copy and
            // slot.ptr still names what to free.
            if (p.layout == Layout::Value && p.dir == Dir::In && p.kind != Kind::Custom) {
                args[i] = slot.value;
            } else {
                slot.pptr = slot.ptr;
                args[i] = &slot.pptr;
            }
        }
    }
    // A request that failed to read or unmarshal never reaches the callee.
    if (!in.Ok() || FAILED(walk.hr)) {
        cleanup();
        return FAILED(walk.hr) ? walk.hr : in.Status();
    }
    for (size_t i = 0; i < n; ++i) {
        const ParamShape& p = method.params[i];
        Slot& slot = slots[i];
        if (p.dir != Dir::Out)
            continue;
        const size_t size = ElementSize(p);
        switch (p.layout) {
            case Layout::Value:
                if (p.kind == Kind::Custom) {
                    slot.buffer = std::make_unique<unsigned char[]>(size);
                    InitElement(p, slot.buffer.get());
                    slot.ptr = slot.buffer.get();
                    slot.count = 1;
                } else {
                    InitElement(p, slot.value);
                    slot.ptr = slot.value;
                }
                slot.pptr = slot.ptr;
                args[i] = &slot.pptr;
                break;
            case Layout::Unique:
            case Layout::Array: {
                const uint32_t count =
                    p.layout == Layout::Unique ? 1 : CountOf(method, p.sizeParam, args.data());
                // The product is taken in 64 bits, so a large count cannot overflow. For example,
                // 5,000,000 Int32 elements is 20,000,000 octets, above the 16 MiB limit, and is
                // refused as bad stub data.
                if (size * uint64_t{count} > kMaxOutArrayBytes) {
                    cleanup();
                    return rpc::FaultToHResult(rpc::kFaultBadStubData);
                }
                slot.buffer = std::make_unique<unsigned char[]>(size * (count ? count : 1));
                for (uint32_t k = 0; k < count; ++k)
                    InitElement(p, slot.buffer.get() + k * size);
                slot.count = count;
                slot.ptr = slot.buffer.get();
                slot.pptr = slot.ptr;
                args[i] = &slot.pptr;
                break;
            }
            case Layout::AllocArray:
                // The callee gets a T** leading to slot.ptr, so the array it allocates lands in
                // the slot.
                slot.ptr = nullptr;
                slot.pptr = &slot.ptr;
                args[i] = &slot.pptr;
                break;
        }
    }
    // args are laid out as the proxy's argument array, so the invoke thunk sees the same shapes.
    const HRESULT result = method.invoke(itf, args.data());
    // What the callee allocated is now ours to send and free.
    for (size_t i = 0; i < n; ++i) {
        const ParamShape& p = method.params[i];
        if (p.dir != Dir::In && p.layout == Layout::AllocArray && slots[i].ptr)
            slots[i].count = CountOf(method, p.sizeParam, args.data());
    }
    for (size_t i = 0; i < n; ++i) {
        if (method.params[i].dir != Dir::In)
            WriteParam(out, walk, method, i, args.data());
    }
    // The return value sits on a 4-octet boundary after the [out] parameters.
    out.Align(4);
    // A failure to marshal the reply replaces the callee's own result.
    out.U32(static_cast<uint32_t>(FAILED(walk.hr) ? walk.hr : result));
    cleanup();
    return S_OK;
}

// Walks a request and/or a reply as ServeCall and ReadReply would, passing each parameter's
// address and element count to `visit`. On failure, *failed gets the parameter index, or n for the
// trailing result.
HRESULT ReadStub(const MethodShape& method, InterfaceMarshaller& m, NdrReader* request,
                 NdrReader* reply, StubVisitor visit, void* context, size_t* failed,
                 HRESULT* result) {
    Walk walk{m};
    const size_t n = method.params.size();
    std::vector<Slot> in(n), out(n);
    std::vector<void*> args(n + 1, nullptr);
    std::vector<void*> boxes(n);
    auto cleanup = [&] {
        for (size_t i = 0; i < n; ++i) {
            ClearSlot(method.params[i], in[i]);
            ClearSlot(method.params[i], out[i]);
        }
    };
    auto fail = [&](size_t i, HRESULT hr) {
        *failed = i;
        cleanup();
        return hr;
    };
    // The [in] values as ServeCall holds them: read from the request, or zero without one.
    for (size_t i = 0; i < n; ++i) {
        const ParamShape& p = method.params[i];
        if (p.dir == Dir::Out)
            continue;
        // Without a request, [in] slots stay zeroed. [in] values are visited only when no reply
        // follows.
        if (request) {
            ReadParam(*request, walk, method, i, args.data(), in[i]);
            if (!request->Ok() || FAILED(walk.hr))
                return fail(i, FAILED(walk.hr) ? walk.hr : request->Status());
            if (!reply)
                visit(context, i, in[i].ptr, in[i].count);
        }
        // These are the argument shapes ServeCall builds, so CountOf and InterfaceIid read [in]
        // counts and IIDs the same way.
        if (p.layout == Layout::Value && p.dir == Dir::In && p.kind != Kind::Custom) {
            args[i] = in[i].value;
        } else {
            in[i].pptr = in[i].ptr;
            args[i] = &in[i].pptr;
        }
    }
    if (!reply) {
        cleanup();
        return S_OK;
    }
    for (size_t i = 0; i < n; ++i) {
        const ParamShape& p = method.params[i];
        if (p.dir == Dir::In)
            continue;
        ReadParam(*reply, walk, method, i, args.data(), out[i]);
        if (!reply->Ok() || FAILED(walk.hr))
            return fail(i, FAILED(walk.hr) ? walk.hr : reply->Status());
        visit(context, i, out[i].ptr, out[i].count);
        // Boxed as in ReadReply, so later counts and IIDs read through the [out] values just read.
        boxes[i] = out[i].ptr;
        args[i] = &boxes[i];
    }
    *result = static_cast<HRESULT>(reply->U32());
    // The check needs real [in] counts, so it runs only when a request was read.
    if (reply->Ok() && request && !RepliedWhatItSaid(method, args.data(), out, *result))
        reply->Fail();
    // A failure in the trailer or the consistency check is reported past the last parameter.
    if (!reply->Ok())
        return fail(n, reply->Status());
    cleanup();
    return S_OK;
}

}  // namespace korva::dcom
