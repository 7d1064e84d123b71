// korva runs a model whose OPC input block names another machine: the values of the simulation
// server hosted there flow into the run, and keep flowing after the server's surrogate was
// killed, once the service has started a new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "servers/opcsim/opcsim.h"
#include "tests/support/child_process.h"
#include "tests/support/opc_server_machine.h"
#include "tests/support/private_registry.h"
#include "tests/support/wait.h"

namespace korva::test {
namespace {

constexpr double kNotRead = -99999;  // the block's value for an item not read or failed

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One line of the run's CSV: time, Signals.Constant, Signals.Counter.
struct Step {
    double time = 0, constant = 0, counter = 0;
};

class KorvaOnAnotherMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = OtherMachinesUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        plant_ = std::make_unique<OpcServerMachine>();
        ASSERT_EQ(plant_->error(), "");
        folder_ = MakeTempDirectory("korva-e2e-");
        // The block library is a copy in the test's folder, where its run log then lies; the
        // copy finds the libraries it needs in the build's folder.
        const std::string library = folder_ + "/libvirelon.so";
        std::filesystem::copy_file(VIRELON_LIBRARY_PATH, library);
        const std::string bin = std::filesystem::path(KORVA_PROGRAM_PATH).parent_path().string();
        options_.environment = plant_->ClientEnvironment();
        options_.environment.push_back("LD_LIBRARY_PATH=" + bin);
        options_.environment.push_back("XDG_RUNTIME_DIR=" + folder_);
        options_.deadline = std::chrono::seconds(45);
        model_ = folder_ + "/plant.kmd";
        const ChildResult made =
            RunChild(KORVA_PROGRAM_PATH,
                     {"new", model_, "--library", library, "--name", "Remote", "--machine",
                      plant_->address(), "--server", "OPCSim.Server", "--item", "Signals.Constant",
                      "--item", "Signals.Counter", "--log", "--pause", "20"},
                     options_);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    void TearDown() override {
        korva_.reset();
        plant_.reset();
        if (!folder_.empty())
            RemoveTree(folder_);
    }

    // Starts a paced run of at most 30 s, its CSV on standard output; what went wrong when its
    // header is not the expected one.
    std::string StartRun() {
        korva_ = std::make_unique<Child>(
            KORVA_PROGRAM_PATH,
            std::vector<std::string>{"run", model_, "--steps", "3000", "--step", "0.01",
                                     "--realtime", "--csv", "-"},
            options_);
        std::string header;
        if (korva_->ReadLine(header) && header == "time,Signals.Constant,Signals.Counter\n")
            return {};
        const ChildResult r = korva_->Wait();
        return "header \"" + header + "\", exit " + std::to_string(r.exitCode) + ": " + r.err;
    }
    // The next step of the run; false at its end.
    bool NextStep(Step& step) {
        std::string line;
        if (!korva_->ReadLine(line))
            return false;
        std::istringstream in(line);
        char comma = 0;
        return static_cast<bool>(in >> step.time >> comma >> step.constant >> comma >>
                                 step.counter);
    }
    // Reads steps until `condition` holds for one; false when the run ended first.
    bool StepUntil(const std::function<bool(const Step&)>& condition) {
        Step step;
        while (NextStep(step))
            if (condition(step)) {
                last_ = step;
                return true;
            }
        return false;
    }
    // Ends the run as Ctrl-C does; its result. Its output is read to the end: a reader that
    // went away would end it with SIGPIPE instead.
    ChildResult EndRun() {
        korva_->Signal(SIGINT);
        return korva_->Wait();
    }
    std::string RunLog() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            if (entry.path().filename().string().rfind("Virin_", 0) == 0)
                return ReadAll(entry.path().string());
        return {};
    }

    std::unique_ptr<OpcServerMachine> plant_;
    std::string folder_, model_;
    ChildOptions options_;
    std::unique_ptr<Child> korva_;
    Step last_;
};

TEST_F(KorvaOnAnotherMachine, ValuesOfTheOtherMachineFlowIntoTheRun) {
    ASSERT_EQ(StartRun(), "");
    ASSERT_TRUE(StepUntil([](const Step& s) { return s.constant == 42.5; }))
        << "the server's constant never came";
    const double counter = last_.counter;
    EXPECT_TRUE(StepUntil([&](const Step& s) { return s.counter > counter; }))
        << "the counter does not move: the values do not flow";
    const ChildResult run = EndRun();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string log = RunLog();
    EXPECT_EQ(Count(log, "Connected successfully at "), 1u) << log;
    EXPECT_EQ(Count(log, "failed"), 0u) << log;
}

TEST_F(KorvaOnAnotherMachine, AKilledSurrogateIsLoggedAndTheBlockReconnectsToItsSuccessor) {
    ASSERT_EQ(StartRun(), "");
    ASSERT_TRUE(StepUntil([](const Step& s) { return s.constant == 42.5; }));
    const pid_t surrogate = plant_->service().SurrogateOf(opcsim::CLSID_OPCSimServer);
    ASSERT_GT(surrogate, 0);
    ASSERT_EQ(kill(surrogate, SIGKILL), 0);

    EXPECT_TRUE(StepUntil([](const Step& s) { return s.constant == kNotRead; }))
        << "the failed reads never showed";
    const double failedAt = last_.time;
    EXPECT_TRUE(StepUntil([](const Step& s) { return s.constant == 42.5; }))
        << "the block did not come back after " << failedAt << " s";
    const double counter = last_.counter;
    EXPECT_TRUE(StepUntil([&](const Step& s) { return s.counter > counter; }));
    const ChildResult run = EndRun();
    EXPECT_EQ(run.exitCode, 0) << run.err;

    const pid_t successor = plant_->service().SurrogateOf(opcsim::CLSID_OPCSimServer);
    EXPECT_GT(successor, 0);
    EXPECT_NE(successor, surrogate);
    const std::string log = RunLog();
    EXPECT_GE(Count(log, "Read operation for tag Signals.Constant failed at "), 1u) << log;
    EXPECT_GE(Count(log, "Connected successfully at "), 2u) << log;
}

TEST_F(KorvaOnAnotherMachine, EndingARunDoesNotWaitForACutLink) {
    using namespace std::chrono_literals;
    ASSERT_EQ(StartRun(), "");
    ASSERT_TRUE(StepUntil([](const Step& s) { return s.constant == 42.5; }));
    ASSERT_TRUE(plant_->machine().CutLink());
    // Half a second of the run with the link cut: the block's thread is waiting on a read, whose
    // deadline is far off.
    const double cutAt = last_.time;
    ASSERT_TRUE(StepUntil([&](const Step& s) { return s.time >= cutAt + 0.5; }));

    const auto ending = std::chrono::steady_clock::now();
    const ChildResult run = EndRun();
    const auto took = std::chrono::steady_clock::now() - ending;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_LT(took, 5s) << "the end of the run waited for the network";
    EXPECT_TRUE(plant_->machine().RestoreLink());
}

}  // namespace
}  // namespace korva::test
