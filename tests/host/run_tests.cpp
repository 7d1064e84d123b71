// korva's run loop in-process: the live table a terminal gets, and a run stopped early.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <thread>

#include "host/block_options.h"
#include "host/model.h"
#include "host/run.h"
#include "host/stop_request.h"
#include "tests/host/korva_process.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"
#include "tests/support/wait.h"

namespace korva {
namespace {

class RunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registry_ = new test::PrivateRegistry;
        ASSERT_EQ(test::RegisterFaultServer(), S_OK);
        runtime_ = test::MakeTempDirectory("korva-runtime-");
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        test::RemoveTree(runtime_);
        delete registry_;
    }
    void SetUp() override {
        folder_ = test::MakeTempDirectory("korva-run-");
        std::string error;
        ASSERT_TRUE(model_.Create(folder_ + "/m.kmd", VIRELON_LIBRARY_PATH, error)) << error;
        BlockOptions options;
        options.Server = "OPCFault.Server";
        options.Items = std::vector<std::string>{"Number.R8", "Bool.False"};
        // The value AddBlock returns tells ApplyBlockOptions which block to change. A failure in
        // either call ends the test's setup with the error text.
        ASSERT_TRUE(ApplyBlockOptions(model_, model_.AddBlock("B"), options, error)) << error;
    }
    void TearDown() override { test::RemoveTree(folder_); }

    static test::PrivateRegistry* registry_;
    static std::string runtime_;
    std::string folder_;
    Model model_;
};
test::PrivateRegistry* RunTest::registry_ = nullptr;
std::string RunTest::runtime_;

// "\x1b[3A" is the terminal cursor-up by three lines, so each redraw overwrites the three lines it
// drew before. The summary adds last, min and max for each output.
TEST_F(RunTest, LiveTableRedrawsInPlace) {
    RunOptions options;
    options.Steps = 2;
    options.StepSize = 0.5;
    options.LiveTable = true;
    std::ostringstream out, err;
    ASSERT_EQ(RunModel(model_, options, out, err), 0) << err.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("step 2/2  t = 0.5 s"), std::string::npos) << text;
    EXPECT_NE(text.find("\x1b[3A"), std::string::npos) << "moves up over its three lines";
    EXPECT_NE(text.find("  Number.R8"), std::string::npos);
    EXPECT_NE(text.find("Ran 2 steps of 0.5 s (1 s simulated)"), std::string::npos);
    EXPECT_NE(text.find("last 2.5  min 2.5  max 2.5"), std::string::npos) << text;
}

// The stop is requested before the run starts, so none of the million steps is made, and the run
// still returns 0. The second run has Stop cleared and one step, which proves the first run ended
// the block's run. out is reused, so the second search covers both runs' text.
TEST_F(RunTest, StopRequestEndsTheRunCleanly) {
    StopRequest stop;
    stop.Request();
    RunOptions options;
    options.Steps = 1000000;
    options.Stop = &stop;
    options.CsvPath = folder_ + "/out.csv";
    std::ostringstream out, err;
    ASSERT_EQ(RunModel(model_, options, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("Stopped after 0 steps"), std::string::npos) << out.str();
    // The block's run has ended: it can start another one.
    options.Steps = 1;
    options.Stop = nullptr;
    ASSERT_EQ(RunModel(model_, options, out, err), 0);
    EXPECT_NE(out.str().find("Ran 1 steps"), std::string::npos);
}

// A realtime run of minute-long steps, stopped once its first step is in the CSV: the wait for
// the second step ends at once and the step is not made.
TEST_F(RunTest, StopRequestEndsARealtimeWaitWithoutAnotherStep) {
    StopRequest stop;
    RunOptions options;
    options.Steps = 3;
    options.StepSize = 60;
    options.Realtime = true;
    options.Stop = &stop;
    options.CsvPath = folder_ + "/out.csv";
    // Polls the CSV until the row for time 0 follows the header, then requests the stop. Without
    // the request, the run would wait 60 s for step two.
    std::thread stopper([&] {
        test::WaitUntil(
            [&] { return test::ReadAll(options.CsvPath).find("\n0,") != std::string::npos; });
        stop.Request();
    });
    std::ostringstream out, err;
    const auto started = std::chrono::steady_clock::now();
    const int code = RunModel(model_, options, out, err);
    stopper.join();
    ASSERT_EQ(code, 0) << err.str();
    // Finishing in under 60 s shows the realtime wait ended at the request and did not run its
    // course.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
        << "the run waited for its second step";
    EXPECT_NE(out.str().find("Stopped after 1 steps of 60 s (60 s simulated)"), std::string::npos)
        << out.str();
    EXPECT_EQ(test::ReadAll(options.CsvPath), "time,Number.R8,Bool.False\n0,2.5,0\n");
}

// A field is quoted only when it holds a comma or a quote, and quotes inside it are doubled.
// Values print in their shortest form: -99999 without a fraction, 3.14 as written.
TEST(Csv, FieldsAreQuotedWhenNeeded) {
    EXPECT_EQ(CsvField("Signals.Sine"), "Signals.Sine");
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(FormatValue(-99999.0L), "-99999");
    EXPECT_EQ(FormatValue(3.14L), "3.14");
}

// Each time comes from the step count and the step, never from adding steps up. So 7 × 0.1 prints
// 0.7, and 1/3 prints to 15 significant digits. A very small time such as 4 × 1e-5 uses exponent
// form, and a large one keeps all its integer digits.
TEST(Csv, TimesAreStepCountTimesStepWithoutBinaryNoise) {
    struct Case {
        uint64_t steps;
        double step;
        const char* text;
    };
    for (const Case& c : {Case{0, 0.1, "0"}, Case{3, 0.1, "0.3"}, Case{7, 0.1, "0.7"},
                          Case{3, 0.25, "0.75"}, Case{10, 0.1, "1"}, Case{123456, 0.001, "123.456"},
                          Case{1, 1.0 / 3.0, "0.333333333333333"}, Case{4, 1e-5, "4e-05"},
                          Case{1000000, 20, "20000000"}})
        EXPECT_EQ(FormatTime(c.steps, c.step), c.text) << c.steps << " x " << c.step;
}

}  // namespace
}  // namespace korva
