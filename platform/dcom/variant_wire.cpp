// VARIANT as a wireVARIANT.
#include <cmath>

#include "platform/dcom/detail/safearray_wire.h"
#include "platform/dcom/oaut.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

// Octets of the wireVARIANT's fixed part: size, reserved, type, three reserved units and the
// union's discriminant.
constexpr uint32_t kHeader = 20;

// The wire size of a scalar arm; 0 for a type without one (empty, null); -1 for a type that the
// platform's variants do not hold.
int ArmSize(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return 0;
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        default:
            return -1;
    }
}

uint32_t AlignUp(uint32_t n, uint32_t a) {
    return (n + a - 1) / a * a;
}

// The wireVARIANT's size in 8-octet units: from its start to the end of everything it carries,
// the BSTR's blob included, rounded up.
uint32_t QuadWords(const VARIANT& v) {
    uint32_t end = kHeader;
    if (v.vt == VT_BSTR) {
        // The pointer's referent id, then the blob: count, byte count, unit count, units.
        end = kHeader + 4 + 12 + 2 * SysStringLen(v.bstrVal);
    } else if (const int size = ArmSize(v.vt); size > 0) {
        end = AlignUp(kHeader, static_cast<uint32_t>(size)) + static_cast<uint32_t>(size);
    }
    return (end + 7) / 8;
}

void WriteArm(NdrWriter& w, const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            w.U8(static_cast<uint8_t>(v.cVal));
            break;
        case VT_UI1:
            w.U8(v.bVal);
            break;
        case VT_I2:
            w.I16(v.iVal);
            break;
        case VT_UI2:
            w.U16(v.uiVal);
            break;
        case VT_BOOL:
            w.I16(v.boolVal);
            break;
        case VT_I4:
            w.I32(v.lVal);
            break;
        case VT_UI4:
            w.U32(v.ulVal);
            break;
        case VT_INT:
            w.I32(v.intVal);
            break;
        case VT_UINT:
            w.U32(v.uintVal);
            break;
        case VT_ERROR:
            w.I32(v.scode);
            break;
        case VT_R4:
            w.F32(v.fltVal);
            break;
        case VT_I8:
            w.I64(v.llVal);
            break;
        case VT_UI8:
            w.U64(v.ullVal);
            break;
        case VT_CY:
            w.I64(v.cyVal);
            break;
        case VT_R8:
            w.F64(v.dblVal);
            break;
        case VT_DATE:
            w.F64(v.date);
            break;
        case VT_BSTR:
            WriteBstr(w, v.bstrVal);
            break;
        default:  // VT_EMPTY, VT_NULL: no arm
            break;
    }
}

bool Writable(VARTYPE vt) {
    return vt == VT_BSTR || ArmSize(vt) >= 0;
}

// DECIMAL: reserved, scale, sign, the high 32 and low 64 bits of the 96-bit magnitude.
bool ReadDecimal(NdrReader& r, VARIANT* v) {
    r.Align(8);
    r.U16();
    const uint8_t scale = r.U8();
    const uint8_t sign = r.U8();
    const uint32_t high = r.U32();
    const uint64_t low = r.U64();
    if (!r.Ok())
        return false;
    if (scale > 28 || (sign != 0 && sign != 0x80)) {
        r.Fail();
        return false;
    }
    const double magnitude = std::ldexp(static_cast<double>(high), 64) + static_cast<double>(low);
    v->vt = VT_R8;
    v->dblVal = (sign ? -magnitude : magnitude) / std::pow(10.0, scale);
    return true;
}

bool ReadArm(NdrReader& r, VARTYPE vt, VARIANT* v) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I1:
            v->cVal = static_cast<int8_t>(r.U8());
            break;
        case VT_UI1:
            v->bVal = r.U8();
            break;
        case VT_I2:
            v->iVal = r.I16();
            break;
        case VT_UI2:
            v->uiVal = r.U16();
            break;
        case VT_BOOL:
            v->boolVal = r.I16();
            break;
        case VT_I4:
            v->lVal = r.I32();
            break;
        case VT_UI4:
            v->ulVal = r.U32();
            break;
        case VT_INT:
            v->intVal = r.I32();
            break;
        case VT_UINT:
            v->uintVal = r.U32();
            break;
        case VT_ERROR:
            v->scode = r.I32();
            break;
        case VT_R4:
            v->fltVal = r.F32();
            break;
        case VT_I8:
            v->llVal = r.I64();
            break;
        case VT_UI8:
            v->ullVal = r.U64();
            break;
        case VT_CY:
            v->cyVal = r.I64();
            break;
        case VT_R8:
            v->dblVal = r.F64();
            break;
        case VT_DATE:
            v->date = r.F64();
            break;
        case VT_BSTR:
            // The text arrives after the structure; the variant is a BSTR (null until then).
            v->bstrVal = nullptr;
            v->vt = VT_BSTR;
            r.UniquePointer([v](NdrReader& r) { ReadBstrBody(r, &v->bstrVal); });
            return r.Ok();
        default:
            r.Fail();
            return false;
    }
    if (!r.Ok())
        return false;
    v->vt = vt;
    return true;
}

}  // namespace

HRESULT WriteVariantBody(NdrWriter& w, const VARIANT& value) {
    if (!Writable(value.vt))
        return DISP_E_BADVARTYPE;
    w.Align(8);
    w.U32(QuadWords(value));
    w.U32(0);  // reserved
    w.U16(value.vt);
    w.U16(0);
    w.U16(0);
    w.U16(0);
    w.U32(value.vt);  // the union's discriminant
    WriteArm(w, value);
    return S_OK;
}

bool VariantWritable(VARTYPE vt) {
    return Writable(vt);
}

HRESULT WriteVariant(NdrWriter& w, const VARIANT& value) {
    if (!Writable(value.vt))
        return DISP_E_BADVARTYPE;
    w.UniquePointer(true, [&value](NdrWriter& w) { WriteVariantBody(w, value); });
    return S_OK;
}

bool ReadVariantBody(NdrReader& r, VARIANT* value) {
    VariantInit(value);
    r.Align(8);
    r.U32();  // size in 8-octet units: peers count it differently, and nothing depends on it
    r.U32();  // reserved
    const VARTYPE vt = r.U16();
    r.U16();
    r.U16();
    r.U16();
    const uint32_t discriminant = r.U32();
    if (!r.Ok())
        return false;
    if (vt & kVtArray) {
        // The discriminant of an array is VT_ARRAY alone; some peers send the whole type.
        const VARTYPE element = vt & kVtTypeMask;
        if ((vt & ~(kVtArray | kVtTypeMask)) != 0 ||
            (discriminant != kVtArray && discriminant != vt) ||
            !detail::SafeArrayElementReadable(element)) {
            r.Fail();
            return false;
        }
        r.UniquePointer([element](NdrReader& r) { detail::SkipSafeArray(r, element); });
        if (!r.Ok())
            return false;
        value->vt = VT_ERROR;
        value->scode = DISP_E_BADVARTYPE;
        return true;
    }
    if (discriminant != vt) {
        r.Fail();
        return false;
    }
    if (vt == kVtDecimal)
        return ReadDecimal(r, value);
    return ReadArm(r, vt, value);
}

bool ReadVariant(NdrReader& r, VARIANT* value) {
    VariantInit(value);
    // A variant is never a null pointer: a peer that sends one sends no variant at all.
    const bool present = r.UniquePointer([value](NdrReader& r) { ReadVariantBody(r, value); });
    if (r.Ok() && !present)
        r.Fail();
    return r.Ok();
}

}  // namespace korva::dcom
