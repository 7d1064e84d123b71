// What the channel between the service and a surrogate carries: one line per request and per
// answer, each within a bound both ends know.
#pragma once

#include <cstddef>

namespace korva::dcomd {

// The longest answer line: an activation's interfaces in hexadecimal. A surrogate whose answer
// would be longer answers E_OUTOFMEMORY instead; the service reads past a longer line and
// refuses the activation, without taking the surrogate (and every client's objects in it) for
// broken.
constexpr size_t kMaxAnswerLine = 8u << 20;

}  // namespace korva::dcomd
