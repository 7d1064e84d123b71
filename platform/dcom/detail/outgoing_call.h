// Outgoing calls from a single-threaded apartment: the thread keeps serving the calls posted to
// its apartment while it waits for the answer, as a COM channel does, so that a server calling
// back one of the apartment's objects during the call (a shutdown notice sent from inside a
// write) is served rather than waiting for the call that waits for it.
#pragma once

#include <functional>

#include "platform/com/com.h"

namespace korva::dcom::detail {

// Runs `call`, which blocks until its answer, and answers its result. On a thread of a
// single-threaded apartment it runs on a helper thread of the caller's while the caller
// dispatches its apartment's calls; elsewhere it runs at once.
HRESULT CallServingApartment(const std::function<HRESULT()>& call);

}  // namespace korva::dcom::detail
