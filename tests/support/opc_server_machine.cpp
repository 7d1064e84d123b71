/*
 * Builds a simulated remote computer. The constructors prepare an OtherMachine (with extra
 * addresses, or behind NAT with an optional host name) and then call Start. Start registers both
 * server modules for remote use in a fresh registry directory, starts dcomd on the machine at port
 * 135, and writes the simulation server's ProgIDs on this side. Any failure stops the sequence
 * with its reason in error_, and the destructor stops the service before removing its registry
 * directory.
 */
#include "tests/support/opc_server_machine.h"

#include <cstdlib>

#include "platform/registry/registry.h"
#include "servers/opcsim/opcsim.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace korva::test {

bool AddSimulationServerNames() {
    // The UTF-16 CLSID string is narrowed by copying each code unit into a char.
    const std::u16string wide = GuidToString(opcsim::CLSID_OPCSimServer);
    const std::string clsid(wide.begin(), wide.end());
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    // Both ProgIDs get a CLSID subkey whose default value names the class; failing to open or
    // write either one answers false.
    for (const char* progId : {opcsim::kServerProgId, opcsim::kServerViProgId}) {
        if (!reg.OpenKey(std::string("\\") + progId + "\\CLSID", true) ||
            !reg.WriteString("", clsid))
            return false;
        reg.CloseKey();
    }
    return true;
}

OpcServerMachine::OpcServerMachine(std::string config,
                                   const std::vector<std::string>& otherNetworks) {
    if (!machine_.ok()) {
        error_ = machine_.error();
        return;
    }
    for (const std::string& address : otherNetworks) {
        if (!machine_.AddUnreachableAddress(address)) {
            error_ = "cannot give the machine the address " + address;
            return;
        }
        // Each extra address also becomes a dcomd listen line on port 135, appended after the
        // caller's own lines.
        config += "listen = " + address + ":135\n";
    }
    Start(std::move(config), machine_.address());
}

OpcServerMachine::OpcServerMachine(BehindNat nat) {
    if (!machine_.ok()) {
        error_ = machine_.error();
        return;
    }
    if (!machine_.AddUnreachableAddress(nat.inside)) {
        error_ = "cannot give the machine the address " + nat.inside;
        return;
    }
    // The NAT forwarding is set up before Start, and the service then listens only on `inside`.
    if (std::string why = machine_.ForwardAddressTo(nat.inside); !why.empty()) {
        error_ = why;
        return;
    }
    if (!nat.hostName.empty())
        machine_.NameItself(nat.hostName);
    Start({}, nat.inside);
}

void OpcServerMachine::Start(std::string config, const std::string& listen) {
    registry_ = MakeTempDirectory("korva-machine-registry-");
    for (const std::string& module : {SimulationServerModulePath(), ServerListModulePath()}) {
        if (RunRegsvr({"--remote", module}, registry_) != 0) {
            error_ = "regsvr --remote " + module + " failed";
            return;
        }
    }
    DcomdService::Options options;
    options.config = std::move(config);
    options.machine = &machine_;
    options.address = listen;
    options.port = 135;
    options.registry = registry_;
    service_ = std::make_unique<DcomdService>(options);
    // On failure service_ still holds the object, so the destructor stops it like a running one.
    if (!service_->started()) {
        error_ = "dcomd did not start on " + machine_.address();
        return;
    }
    if (!AddSimulationServerNames())
        error_ = "cannot write the simulation server's names into this side's registry";
}

OpcServerMachine::~OpcServerMachine() {
    // The service is stopped before its registry directory is removed; an empty registry_ means
    // Start never made one.
    service_.reset();
    if (!registry_.empty())
        RemoveTree(registry_);
}

std::vector<std::string> OpcServerMachine::ClientEnvironment() const {
    // Needs service_ to exist, which holds only when the constructor reached the point in Start
    // where the service is made.
    return service_->ClientEnvironment();
}

}  // namespace korva::test
