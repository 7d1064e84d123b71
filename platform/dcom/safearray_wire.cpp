#include "platform/dcom/detail/safearray_wire.h"

#include "platform/dcom/oaut.h"

namespace korva::dcom::detail {

using rpc::NdrReader;

namespace {

// The union's discriminants (the element kinds of a SAFEARRAY).
constexpr uint32_t SF_I1 = 16;
constexpr uint32_t SF_I2 = 2;
constexpr uint32_t SF_I4 = 3;
constexpr uint32_t SF_I8 = 20;
constexpr uint32_t SF_BSTR = 8;

// Dimensions beyond this are refused: no peer of ours sends them, and their product is the
// element count to check.
constexpr uint16_t kMaxDims = 32;

// The kind the elements of `type` travel as, with their size; 0 for a type that is not ours to
// read.
uint32_t KindOf(VARTYPE type, uint32_t* size) {
    switch (type) {
        case VT_I1:
        case VT_UI1:
            *size = 1;
            return SF_I1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            *size = 2;
            return SF_I2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            *size = 4;
            return SF_I4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            *size = 8;
            return SF_I8;
        case VT_BSTR:
            *size = sizeof(void*);  // the sender's pointer size; not checked
            return SF_BSTR;
        default:
            return 0;
    }
}

}  // namespace

bool SafeArrayElementReadable(VARTYPE elementType) {
    uint32_t size = 0;
    return KindOf(elementType, &size) != 0;
}

void SkipSafeArray(NdrReader& r, VARTYPE elementType) {
    uint32_t size = 0;
    const uint32_t kind = KindOf(elementType, &size);
    const uint32_t dimsConformance = r.Conformance(8);
    const uint16_t dims = r.U16();
    r.U16();  // features
    const uint32_t elementSize = r.U32();
    r.U32();  // locks, and the element type in the high word when the features say so
    const uint32_t sfType = r.U32();
    const uint32_t count = r.U32();
    if (!r.Ok())
        return;
    if (kind == 0 || sfType != kind || dims == 0 || dims > kMaxDims || dims != dimsConformance ||
        (kind != SF_BSTR && elementSize != size) || count == 0) {
        r.Fail();
        return;
    }
    // The data: scalars as one conformant array; BSTRs as a conformant array of pointers, each
    // to its blob. Deferred after the bounds, as the engine orders pointees.
    auto data = [kind, size, count](NdrReader& r) {
        const uint32_t n = r.Conformance(kind == SF_BSTR ? 4 : size);
        if (r.Ok() && n != count) {
            r.Fail();
            return;
        }
        if (kind != SF_BSTR) {
            r.Align(size);
            r.Bytes(size_t{n} * size);
            return;
        }
        for (uint32_t i = 0; i < n && r.Ok(); ++i) {
            r.UniquePointer([](NdrReader& r) {
                BSTR text = nullptr;
                ReadBstrBody(r, &text);
                SysFreeString(text);
            });
        }
    };
    // The BSTR arm's pointer is a [ref]: it is never null.
    const bool present = kind == SF_BSTR ? r.RefPointer(data) : r.UniquePointer(data);
    uint64_t elements = 1;
    for (uint16_t d = 0; d < dims && r.Ok(); ++d) {
        const uint32_t extent = r.U32();
        r.I32();  // lower bound
        elements *= extent;
        if (extent == 0 || elements > count)
            r.Fail();
    }
    if (r.Ok() && (elements != count || !present))
        r.Fail();
}

}  // namespace korva::dcom::detail
