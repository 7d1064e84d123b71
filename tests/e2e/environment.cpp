// Every test process of this folder lives in a network namespace of its own, entered before any
// thread starts, and works on a registry of its own.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/netns.h"
#include "tests/support/private_registry.h"

namespace korva::test {
namespace {

class CrossMachineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // A process that cannot move skips the tests that need another machine (they say why);
        // the host's own network is never touched either way.
        EnterPrivateNetwork();
        registry_ = std::make_unique<PrivateRegistry>();
    }
    void TearDown() override { registry_.reset(); }

  private:
    std::unique_ptr<PrivateRegistry> registry_;
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CrossMachineEnvironment);

}  // namespace
}  // namespace korva::test
