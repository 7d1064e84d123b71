// The simulation server registered for local use in a registry of the test's own, this
// computer's activation service hosting it with a ping period of a second (objects of a client
// that stops pinging go after three), and the environment its clients need.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "platform/com/com.h"
#include "tests/support/child_process.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/private_registry.h"

namespace korva::test {

class LocalSimulationServer : public ::testing::Test {
  protected:
    // How often clients ping: well inside the service's period.
    static constexpr char kClientPing[] = "KORVA_DCOM_PING_MS=300";

    void SetUp() override {
        registry_.emplace();
        const ChildResult registered = RunChild(REGSVR_PROGRAM, {"-s", "--local", OPCSIM_MODULE});
        ASSERT_EQ(registered.exitCode, 0) << registered.err;
        setenv("KORVA_DCOM_PING_MS", kClientPing + sizeof "KORVA_DCOM_PING_MS", 1);
        service.emplace(DcomdService::Options{.config = "ping_period = 1\n"});
        ASSERT_TRUE(service->started()) << "dcomd did not start";
        service->UseFromThisProcess();
    }
    void TearDown() override {
        service.reset();
        unsetenv("KORVA_DCOM_PING_MS");
        RunChild(REGSVR_PROGRAM, {"-s", "-u", OPCSIM_MODULE});
        registry_.reset();
    }

    // How a client program of the service is started.
    ChildOptions Client() const {
        ChildOptions options;
        options.environment = service->ClientEnvironment();
        options.environment.push_back(kClientPing);
        return options;
    }

    static CLSID SimulationServerClass() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
        return clsid;
    }

    // What the surrogate holds once a first client has come and gone in good order: the
    // module's own lasting state is there from then on.
    DcomdService::Counts BaselineAfterOneClient() {
        const ChildResult client = RunChild(READ_CLIENT_PROGRAM, {"--seconds", "0"}, Client());
        EXPECT_EQ(client.exitCode, 0) << client.err;
        // Its ping set goes once it has missed its pings, as any client's does.
        DcomdService::Counts counts;
        EXPECT_TRUE(WaitUntil([&] {
            return service->AskCounts(SimulationServerClass(), &counts) && counts.sets == 0;
        })) << "its ping set stays";
        return counts;
    }

    std::optional<DcomdService> service;

  private:
    std::optional<PrivateRegistry> registry_;
};

}  // namespace korva::test
