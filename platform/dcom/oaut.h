// BSTR and VARIANT as OLE Automation puts them on the wire, over the NDR engine.
//
// A BSTR travels as a [unique] pointer to a FLAGGED_WORD_BLOB (byte count, unit count, units);
// a VARIANT as a [unique] pointer to a wireVARIANT (size in 8-octet units, type, the type's
// discriminant and the value). Both writers come in two parts: the pointee ("Body", for a
// top-level parameter under NdrWriter::TopLevelUnique) and the embedded pointer whose pointee
// the engine defers (for members of structures and elements of arrays).
//
// Writing likewise takes the value when the deferred pointee is written: the text or variant must
// stay alive until the enclosing construct is written.
// Reading fills a destination when the deferred pointee runs, so the destination must stay
// where it is until the enclosing construct has been read. It is a valid value at every moment:
// after a failure, clear it as after a success.
#pragma once

#include <cstdint>

#include "platform/api.h"
#include "platform/com/variant.h"
#include "platform/rpc/ndr.h"

namespace korva::dcom {

// ---- BSTR --------------------------------------------------------------------------------------

// A null BSTR is sent as the null transmitted BSTR (byte count 0xFFFFFFFF), so that the peer
// can tell it from the empty text.
KORVA_API void WriteBstrBody(rpc::NdrWriter& w, const char16_t* text);
KORVA_API void WriteBstr(rpc::NdrWriter& w, const char16_t* text);
// `*text` (freed by the caller with SysFreeString) is null for the null BSTR and for a null
// pointer, else a BSTR of the units sent. An odd byte count keeps its last, half-filled unit.
KORVA_API bool ReadBstrBody(rpc::NdrReader& r, BSTR* text);
KORVA_API bool ReadBstr(rpc::NdrReader& r, BSTR* text);

// ---- VARIANT -----------------------------------------------------------------------------------

// Variant types besides the platform's own scalars that the wire knows.
constexpr VARTYPE kVtDispatch = 9;
constexpr VARTYPE kVtUnknown = 13;
constexpr VARTYPE kVtDecimal = 14;
constexpr VARTYPE kVtRecord = 36;
constexpr VARTYPE kVtArray = 0x2000;
constexpr VARTYPE kVtByRef = 0x4000;
constexpr VARTYPE kVtTypeMask = 0x0FFF;

// Writes every variant the platform holds: VT_EMPTY, VT_NULL, the integers, VT_R4, VT_R8,
// VT_CY, VT_DATE, VT_BOOL, VT_ERROR and VT_BSTR. DISP_E_BADVARTYPE for any other type, and
// nothing is written then.
KORVA_API HRESULT WriteVariantBody(rpc::NdrWriter& w, const VARIANT& value);
// Whether the writers above take a variant of type `vt`.
KORVA_API bool VariantWritable(VARTYPE vt);
KORVA_API HRESULT WriteVariant(rpc::NdrWriter& w, const VARIANT& value);

// Reads what peers send into `*value` (initialised here; the caller clears it):
// - the types above as themselves;
// - VT_DECIMAL as VT_R8 of the nearest value, the platform having no decimal type;
// - an array of scalars or of BSTRs (VT_ARRAY with a SAFEARRAY, every bound and count checked)
//   as VT_ERROR with DISP_E_BADVARTYPE: the platform's variants hold no arrays, and what shows
//   values then shows "not a number";
// and refuses, failing the reader: references (VT_BYREF), objects, records, arrays of variants
// or of objects, a discriminant that does not match the type, and any type it does not know.
KORVA_API bool ReadVariantBody(rpc::NdrReader& r, VARIANT* value);
KORVA_API bool ReadVariant(rpc::NdrReader& r, VARIANT* value);

}  // namespace korva::dcom
