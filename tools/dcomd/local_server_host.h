// Serving one class for the activation service dcomd, which starts the serving process and
// speaks to it on a channel of its own, descriptor 3 (the protocol is in surrogates.h); what the
// process writes to its standard output and error goes to the service's log. dcomd-surrogate
// serves a class's in-process module so; a local server program (registered with
// LocalServer32) serves its own class object so, and its objects are reached through its own
// object exporter.
//
// The service starts such a program as
//     PROGRAM -Embedding --clsid {CLSID} --channel 3 [--listen ADDRESS] [--users FILE]
//             [--minimum-level none|connect|integrity|privacy] [--allow-ntlmv1]
//             [--ping-period MS]
// SIGUSR1 makes the process write what its exporter holds to standard error (the service's log).
#pragma once

#include <functional>

#include "platform/com/com.h"

namespace korva::dcomd {

// Hands out the class object of `clsid` (called once, in the multithreaded apartment, before
// the service is told the process is ready); a failure is reported to the service.
using ClassObjectSource = std::function<HRESULT(const CLSID& clsid, IUnknown** classObject)>;

// Parses the arguments above, serves activations until the service closes the channel, and
// returns the process's exit status. Call it from main, before any other thread starts.
int ServeClassForService(int argc, char** argv, const ClassObjectSource& source);

}  // namespace korva::dcomd
