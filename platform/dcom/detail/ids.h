// Identifiers a peer must not guess: OXIDs, OIDs, set ids and IPIDs from the kernel's random
// source.
#pragma once

#include <cstdint>

#include "platform/com/guid.h"

namespace korva::dcom::detail {

uint64_t RandomId();  // never 0
GUID RandomGuid();    // a version 4 GUID
// A call's causality id: unique to the call (the thread's random start and its count of calls),
// without a system call each; nothing relies on it being unguessable.
GUID CausalityId();

}  // namespace korva::dcom::detail
