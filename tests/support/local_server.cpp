#include "tests/support/local_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace korva::test {

namespace {

constexpr char kClientPingMs[] = "300";

std::string Regsvr() {
    return KORVA_BIN_DIR "/regsvr";
}

// The users file this process's own exporter admits for callbacks: the service's account. One
// for the whole test program, since the exporter, started once, keeps its path.
class CallbackUsers {
  public:
    CallbackUsers() : dir_(MakeTempDirectory("korva-callback-users-")), path_(dir_ + "/users") {
        std::ofstream(path_) << kDcomdDomain << ':' << kDcomdUser << ':' << kDcomdPassword << '\n';
        chmod(path_.c_str(), 0600);
    }
    ~CallbackUsers() { RemoveTree(dir_); }
    const std::string& path() const { return path_; }

  private:
    std::string dir_, path_;
};

}  // namespace

HostedSimulationServer::HostedSimulationServer() {
    const ChildResult registered =
        RunChild(Regsvr(), {"-s", "--local", SimulationServerModulePath()});
    if (registered.exitCode != 0) {
        problem_ = "regsvr --local failed: " + registered.err;
        return;
    }
    static CallbackUsers users;
    setenv("KORVA_DCOM_USERS", users.path().c_str(), 1);
    setenv("KORVA_DCOM_PING_MS", kClientPingMs, 1);
    service_.emplace(DcomdService::Options{.config = "ping_period = 1\n"});
    if (!service_->started()) {
        problem_ = "dcomd did not start";
        return;
    }
    service_->UseFromThisProcess();
}

HostedSimulationServer::~HostedSimulationServer() {
    service_.reset();
    unsetenv("KORVA_DCOM_PING_MS");
    RunChild(Regsvr(), {"-s", "-u", SimulationServerModulePath()});
}

ChildOptions HostedSimulationServer::Client() const {
    ChildOptions options;
    options.environment = service_->ClientEnvironment();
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
    const ChildResult client = RunChild(readClient, {"--seconds", "0"}, Client());
    if (client.exitCode != 0)
        return false;
    // Its ping set goes once it has missed its pings, as any client's does.
    return WaitUntil([&] { return service_->AskCounts(Class(), counts) && counts->sets == 0; });
}

}  // namespace korva::test
