// The simulation server as a local server of this computer's activation service, in a registry
// of the test's own (tests/support/local_server.h), for the tests of programs that share it.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/local_server.h"
#include "tests/support/private_registry.h"
#include "tests/support/wait.h"

namespace korva::test {

class LocalSimulationServer : public ::testing::Test {
  protected:
    void SetUp() override {
        registry_.emplace();
        hosted_.emplace();
        ASSERT_EQ(hosted_->problem(), "");
        service = &hosted_->service();
    }
    void TearDown() override {
        service = nullptr;
        hosted_.reset();
        registry_.reset();
    }

    ChildOptions Client() const { return hosted_->Client(); }
    static CLSID SimulationServerClass() { return HostedSimulationServer::Class(); }
    DcomdService::Counts BaselineAfterOneClient() {
        DcomdService::Counts counts;
        EXPECT_TRUE(hosted_->BaselineAfterOneClient(READ_CLIENT_PROGRAM, &counts))
            << "a first client did not come and go in good order";
        return counts;
    }
    // Waits until the surrogate holds what it held at `baseline` again; fails the test, naming
    // what it last held, when that does not come within the deadline.
    void ExpectBackToBaseline(const DcomdService::Counts& baseline) {
        DcomdService::Counts now;
        EXPECT_TRUE(WaitUntil([&] {
            return service->AskCounts(SimulationServerClass(), &now) && now == baseline;
        })) << "objects "
            << now.objects << " ipids " << now.ipids << " sets " << now.sets << " task memory "
            << now.taskMemory;
    }

    DcomdService* service = nullptr;

  private:
    std::optional<PrivateRegistry> registry_;
    std::optional<HostedSimulationServer> hosted_;
};

}  // namespace korva::test
