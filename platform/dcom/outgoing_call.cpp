#include "platform/dcom/detail/outgoing_call.h"

namespace korva::dcom::detail {

namespace {

void ServeApartment() {
    CoDispatchApartmentCalls();
}

}  // namespace

// The apartment's kind comes from the thread's own record: the descriptor is -1 outside a
// single-threaded apartment, and the scope is then empty.
ServingApartment::ServingApartment() : serving_(CoApartmentCallsDescriptor(), ServeApartment) {}

}  // namespace korva::dcom::detail
