// Test support: the simulation server as a local server. Registered for local use in the
// registry the test works on (create a PrivateRegistry first), this computer's activation service
// hosting it with a ping period of a second (objects of a client that stops pinging go after
// three), and this process set up as one of its clients: KORVA_DCOM_PORT, KORVA_CREDENTIALS, a
// ping period well inside the service's, and a users file for the service's callbacks.
#pragma once

#include <optional>
#include <string>

#include "platform/com/com.h"
#include "tests/support/child_process.h"
#include "tests/support/dcomd_service.h"

namespace korva::test {

class HostedSimulationServer {
  public:
    HostedSimulationServer();
    // Stops the service and unregisters the server.
    ~HostedSimulationServer();
    HostedSimulationServer(const HostedSimulationServer&) = delete;
    HostedSimulationServer& operator=(const HostedSimulationServer&) = delete;

    // Empty when all is ready, else what failed.
    const std::string& problem() const { return problem_; }
    DcomdService& service() { return *service_; }

    // How another client program of the service is started (its environment).
    ChildOptions Client() const;
    static CLSID Class();

    // What the surrogate holds once a first client (`readClient`, the load test's reader) has
    // come and gone in good order and its ping set has expired: the module's lasting state is
    // there from then on. False when that could not be seen.
    bool BaselineAfterOneClient(const std::string& readClient, DcomdService::Counts* counts);

  private:
    std::string problem_;
    std::optional<DcomdService> service_;
};

}  // namespace korva::test
