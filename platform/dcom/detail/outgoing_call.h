// Outgoing calls from a single-threaded apartment: the thread keeps serving the calls posted to
// its apartment while it waits for the answer, as a COM channel does, so that a server calling
// back one of the apartment's objects during the call (a shutdown notice sent from inside a
// write) is served rather than waiting for the call that waits for it.
#pragma once

#include "platform/com/com.h"
#include "platform/rpc/client.h"

namespace korva::dcom::detail {

// For its life on a thread of a single-threaded apartment, every wait of the thread's remote
// calls (for a connection of the pool, to send, for the answer) also waits for calls posted to
// the apartment and dispatches them on this thread as they come; elsewhere it does nothing. The
// calling thread sends and waits itself: no thread stands between the caller and the wire, and
// nothing wakes it but its answer, its deadline or a posted call. A call's deadline counts on
// while the apartment is served.
class ServingApartment {
  public:
    ServingApartment();

  private:
    rpc::ServeWhileWaiting serving_;
};

// Runs `call`, which blocks until its answer, on the calling thread, serving its apartment
// meanwhile (above), and answers its result.
template <class Call>
HRESULT CallServingApartment(Call&& call) {
    ServingApartment serving;
    return call();
}

}  // namespace korva::dcom::detail
