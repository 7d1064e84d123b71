// What the cross-machine tests share: another machine whose activation service hosts the
// simulation server, with this process as its client.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/opc_server_machine.h"

namespace korva::test {

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Skips where no other machine can be made; otherwise `plant_` runs and this process's
// credentials file is the service's.
class PlantMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = OtherMachinesUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        plant_ = std::make_unique<OpcServerMachine>();
        ASSERT_EQ(plant_->error(), "");
        setenv("KORVA_CREDENTIALS", plant_->credentials().c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVA_CREDENTIALS"); }

    std::unique_ptr<OpcServerMachine> plant_;
};

}  // namespace korva::test
