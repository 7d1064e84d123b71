/*
 * Registers the simulation server module locally with regsvr, points this process at a callback
 * users file and a short client ping period, starts dcomd with one-second ping periods and makes
 * this process its client; problem_ names the first step that failed, and the constructor stops
 * there. The destructor stops the service, unsets the ping period and unregisters the module.
 * Client gives child processes the same settings, and BaselineAfterOneClient measures the
 * surrogate after one reading client has come and gone.
 */
#include "tests/support/local_server.h"

#include <cstdlib>

#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace korva::test {

namespace {

// The client ping period in milliseconds, for this process and for each child from Client().
constexpr char kClientPingMs[] = "300";

}  // namespace

HostedSimulationServer::HostedSimulationServer() {
    if (RunRegsvr({"--local", SimulationServerModulePath()}) != 0) {
        problem_ = "regsvr --local failed";
        return;
    }
    setenv("KORVA_DCOM_USERS", CallbackUsersFile().c_str(), 1);
    setenv("KORVA_DCOM_PING_MS", kClientPingMs, 1);
    service_.emplace(DcomdService::Options{.config = "ping_period = 1\n"});
    if (!service_->started()) {
        problem_ = "dcomd did not start";
        return;
    }
    service_->UseFromThisProcess();
}

HostedSimulationServer::~HostedSimulationServer() {
    // The service goes first, taking its surrogates and its client variables with it, before the
    // module is unregistered.
    service_.reset();
    unsetenv("KORVA_DCOM_PING_MS");
    RunRegsvr({"-u", SimulationServerModulePath()});
}

ChildOptions HostedSimulationServer::Client() const {
    ChildOptions options;
    options.environment = service_->ClientEnvironment();
    // Children get the same ping period as this process.
    options.environment.push_back(std::string("KORVA_DCOM_PING_MS=") + kClientPingMs);
    return options;
}

CLSID HostedSimulationServer::Class() {
    CLSID clsid{};
    CLSIDFromProgID(u"OPCSim.Server", &clsid);
    return clsid;
}

bool HostedSimulationServer::BaselineAfterOneClient(const std::string& readClient,
                                                    DcomdService::Counts* counts) {
    // A zero-second run connects and leaves at once; any failure to exit with 0 answers false.
    const ChildResult client = RunChild(readClient, {"--seconds", "0"}, Client());
    if (client.exitCode != 0)
        return false;
    // Its ping set goes once it has missed its pings, as any client's does.
    return WaitUntil([&] { return service_->AskCounts(Class(), counts) && counts->sets == 0; });
}

}  // namespace korva::test
