// What the activation service checks before it serves: set-ups that can never work are refused
// at the start, naming the file and the fix, rather than at the first logon or activation; and
// what it tells an administrator when it cannot listen.
#pragma once

#include <string>
#include <vector>

#include "tools/dcomd/config.h"

namespace korva::dcomd {

// The problems that make the service useless, one message each (empty when there are none):
// no users file named, the users file missing, a directory, of another owner or readable by
// others, the registry directory missing, the surrogate program not executable. `configFile` is
// the file the settings came from ("" when none), named in the messages. `registry` is the
// registry directory the service will use. *warnings gets what works but needs attention (a
// users file without accounts).
std::vector<std::string> SetUpProblems(const Config& config, const std::string& configFile,
                                       const std::string& registry,
                                       std::vector<std::string>* warnings);

// Why `endpoint` cannot be listened on, as the system says it ("Address already in use"), with
// the fix where there is one (a port below 1024 needs CAP_NET_BIND_SERVICE).
std::string WhyCannotListen(const Endpoint& endpoint);

// Where the surrogates' exporters listen, given the service's endpoints: the one address the
// service listens on; a loopback name as its numeric address (an object reference naming
// "localhost" sends a client on another machine to itself); the service's only non-loopback
// address when it also listens on loopback; every address (the references then name this
// computer's name and addresses) when it listens on several.
std::string SurrogateListenAddress(const std::vector<Endpoint>& endpoints);

}  // namespace korva::dcomd
