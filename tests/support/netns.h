// Test support: "another machine" on this one, for tests that cross a network.
//
// The test process first moves itself into a private network namespace of its own
// (EnterPrivateNetwork, before any thread starts), so nothing it does touches the host's network.
// An OtherMachine is then a second namespace joined to the test's by a veth pair with addresses
// of a private range: programs run there (dcomd, a surrogate) are reached at its address exactly
// as on another computer, and the link between the two can be cut and restored. The machine's
// namespace and everything still running in it are removed with the object; those of a test
// process that died are removed by the next one that makes a machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace korva::test {

// Moves the calling process into a network namespace of its own with loopback up. Call it from
// the test program's main thread before any other thread starts (a global test environment):
// a namespace change reaches only the calling thread and those it starts later. Idempotent;
// answers why the process could not move (empty once it did).
std::string EnterPrivateNetwork();

// Empty when this process may make other machines (root, in its private network), else the
// reason it cannot, for GTEST_SKIP.
std::string OtherMachinesUnavailable();

class OtherMachine {
  public:
    // Creates the namespace and the link; see error() when it could not.
    OtherMachine();
    ~OtherMachine();
    OtherMachine(const OtherMachine&) = delete;
    OtherMachine& operator=(const OtherMachine&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& name() const { return name_; }        // the namespace, korva-<pid>-<n>
    const std::string& address() const { return address_; }  // the machine's address
    const std::string& localAddress() const { return localAddress_; }  // ours on the link

    // The program and arguments that run `program args` on the machine (for Child, RunChild or
    // posix_spawn); the started process is the program itself, not a wrapper.
    std::string Launcher() const;
    std::vector<std::string> LauncherArguments(const std::string& program,
                                               const std::vector<std::string>& args) const;
    ChildResult Run(const std::string& program, const std::vector<std::string>& args,
                    const ChildOptions& options = {}) const;

    // Pulls the cable at the machine's end (its side of the link goes down, ours loses its
    // carrier): packets to it are dropped, not refused, as when a link breaks. Restore plugs it in.
    bool CutLink();
    bool RestoreLink();
    // Gives the machine one more address, of a network this side has no route to (as a machine
    // with a second network card, or behind NAT, has).
    bool AddUnreachableAddress(const std::string& address);

    // A firewall on the machine that drops, not refuses, TCP coming in: to `port`
    // (DropTcpTo), or new connections to every port but `port` (DropTcpToAllBut: only that one
    // is open). The rules go with the machine. Empty when the rule is in place, else why not
    // (the packet filter program is not installed, or the kernel refused).
    std::string DropTcpTo(uint16_t port);
    std::string DropTcpToAllBut(uint16_t port);
    // NAT in front of the machine: what comes to its address goes to `inside`, an address of
    // its own that this side cannot reach (AddUnreachableAddress), as a router forwards a public
    // address to a machine that knows only its private one. Empty, or why not.
    std::string ForwardAddressTo(const std::string& inside);
    // The name the machine's programs started from now on give themselves (gethostname): by
    // default they share this computer's.
    void NameItself(const std::string& hostName) { hostName_ = hostName; }

  private:
    std::string Firewall(const std::string& rule);
    std::string Nft(const std::vector<std::string>& commands);

    std::string error_;
    std::string name_;
    std::string address_;
    std::string localAddress_;
    std::string localLink_;
    bool firewall_ = false;
    std::string hostName_;
};

// Empty when machines can have a firewall (DropTcpTo), else why not, for GTEST_SKIP.
std::string FirewallUnavailable();

}  // namespace korva::test
