// Test support: another machine (OtherMachine) whose activation service hosts the simulation
// server and the server list component for other machines, with this process as its client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/dcomd_service.h"
#include "tests/support/netns.h"

namespace korva::test {

// The machine's dcomd listens on its address at the standard port, with a registry of its own in
// which both modules are registered for remote use. This side knows only the simulation server's
// names (the ProgID keys a client computer has), not its module, so nothing is served here by
// mistake; the service's credentials file gives its account for any machine.
class OpcServerMachine {
  public:
    // `config`: more lines for the service's configuration ("ping_period = 1\n").
    // `otherNetworks`: addresses of networks this side has no route to, which the machine has as
    // well and its service listens on too (its servers then listen on all its addresses).
    explicit OpcServerMachine(std::string config = {},
                              const std::vector<std::string>& otherNetworks = {});
    // A machine behind NAT: it knows only its address `inside`, on which its service listens
    // (so its servers name only that address and its name); this side reaches it by address(),
    // which the machine's router forwards there.
    struct BehindNat {
        std::string inside;
        std::string hostName;  // the machine's own name, when not this computer's
    };
    explicit OpcServerMachine(BehindNat nat);
    ~OpcServerMachine();
    OpcServerMachine(const OpcServerMachine&) = delete;
    OpcServerMachine& operator=(const OpcServerMachine&) = delete;

    // Empty once the machine runs its service, else why it does not.
    const std::string& error() const { return error_; }

    OtherMachine& machine() { return machine_; }
    DcomdService& service() { return *service_; }
    const std::string& address() const { return machine_.address(); }
    const std::string& credentials() const { return service_->credentialsFile(); }
    // The registry directory of the machine's service, for registering classes otherwise.
    const std::string& registry() const { return registry_; }

    // "NAME=value" entries that make a child process of this side a client of the machine.
    std::vector<std::string> ClientEnvironment() const;

  private:
    // Registers the modules, starts the service listening on `listen` and names the server here.
    void Start(std::string config, const std::string& listen);

    OtherMachine machine_;
    std::string registry_;
    std::unique_ptr<DcomdService> service_;
    std::string error_;
};

// Writes the simulation server's ProgIDs into this process's registry, naming its class: what a
// client computer needs to connect by name to the server on another machine.
bool AddSimulationServerNames();

}  // namespace korva::test
