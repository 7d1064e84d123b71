// Reading a SAFEARRAY of scalars or BSTRs off the wire only to check it: the platform's variants
// hold no arrays, but a peer's array must be passed over without harm.
#pragma once

#include "platform/com/variant.h"
#include "platform/rpc/ndr.h"

namespace korva::dcom::detail {

// Whether arrays of `elementType` are read (and passed over): scalars and BSTRs.
bool SafeArrayElementReadable(VARTYPE elementType);

// The SAFEARRAY pointee of a variant of type VT_ARRAY | `elementType`. Every count, bound and
// size is checked against the others and against the octets that remain; nothing is kept.
void SkipSafeArray(rpc::NdrReader& r, VARTYPE elementType);

}  // namespace korva::dcom::detail
