// The acquisition thread and the simulation calls of one block, against the fault-injecting OPC
// server: values, log lines, pauses, reconnection and the end of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "opc/opc_da.h"
#include "platform/kernel/kernel.h"
#include "plugin/client_thread.h"
#include "plugin/simulation.h"
#include "plugin/virelon_data.h"
#include "plugin_test_support.h"
#include "tests/fixtures/opc/fault_server.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace virelon {
namespace {

using namespace std::chrono_literals;
using test::CountStartingWith;
using test::FilesStartingWith;
using test::LogLines;
using test::ReadWholeFile;
using test::WaitUntil;

// Fixture for one block run against the fault-injecting server. Each test starts from a reset
// server and a fresh temporary log directory, and its block names the fault server. The output
// buffer holds 50 slots of ten bytes each, one per possible item.
class ClientThreadTest : public ::testing::Test {
  protected:
    // The private registry lives for the whole suite and is deleted only in TearDownTestSuite. The
    // fault server is registered once, and the suite stops if registration fails or the fault API
    // did not load.
    static void SetUpTestSuite() {
        registry_ = new korva::test::PrivateRegistry;
        ASSERT_EQ(korva::test::RegisterFaultServer(), S_OK);
        ASSERT_TRUE(Fault().loaded);
    }
    static void TearDownTestSuite() {
        delete registry_;
        registry_ = nullptr;
    }
    static const OpcFaultApi& Fault() { return OpcFaultApi::Get(); }

    void SetUp() override {
        // Reset first, so a previous test's configured faults and call counters do not leak into
        // this one; the Stats() checks below compare absolute counts.
        Fault().Reset();
        logDirectory_ = korva::test::MakeTempDirectory("virelon-log");
        SetRunLogDirectory(logDirectory_);
        // Concatenating with u"" turns the ProgID macro into a UTF-16 literal for the Server
        // field.
        data_.Server = u"" OPC_FAULT_SERVER_VI_PROGID;
    }
    void TearDown() override {
        // A test that failed while a call was held must not leave the thread waiting for it.
        Fault().ReleaseHeld();
        if (data_.Simulating)
            EndSimulation(data_);
        // Clearing the log directory and the tick source restores the real clock and the default
        // folder for the next test.
        SetRunLogDirectory("");
        SetTickCountSource({});
        Fault().Reset();
        korva::test::RemoveTree(logDirectory_);
    }

    void Configure(const OpcFaultConfig& config) { ASSERT_EQ(Fault().Configure(&config), S_OK); }
    void SetItems(std::initializer_list<const char*> ids) {
        // Count starts again at 0, but slots at and above the new count keep whatever text they
        // had.
        data_.Count = 0;
        for (const char* id : ids)
            data_.ItemIDs[data_.Count++] = id;
    }
    // A fixed pause far longer than any test: after its first cycle the thread waits.
    void PauseAfterEachCycle(int32_t ms = 60000) {
        // DelayMode 1 selects the fixed pause (any nonzero mode is fixed, see
        // FixedPauseHoldsFromTheStartWhateverTheTimes).
        data_.DelayMode = 1;
        data_.DelayTime = ms;
    }
    // InitSimulation writes its first values into outputs_, so tests can read them right after
    // Start.
    void Start() { InitSimulation(data_, blockName_.c_str(), outputs_); }
    bool WaitForCycles(uint32_t cycles) {
        // The result is WaitUntil's, so false means the thread did not reach the count within that
        // wait.
        return WaitUntil([&] { return data_.Thread->CyclesDone.load() >= cycles; });
    }
    // Slot k is the ten bytes at offset 10*k, decoded as an 80-bit extended value.
    long double Output(int k) const { return FromExtended80(outputs_ + 10 * k); }
    OpcFaultStats Stats() const {
        OpcFaultStats stats{};
        Fault().GetStats(&stats);
        return stats;
    }
    // The lines of the run's log; fails the test when there is not exactly one log file.
    std::vector<std::string> Log() {
        const auto files = FilesStartingWith(logDirectory_, "Virin_");
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1)
            return {};
        bool wellFormed = false;
        // LogLines also reports through wellFormed whether every line ended in CR LF.
        auto lines = LogLines(ReadWholeFile(logDirectory_ + "/" + files[0]), &wellFormed);
        EXPECT_TRUE(wellFormed) << "every line ends with CR LF";
        return lines;
    }

    static korva::test::PrivateRegistry* registry_;
    std::string logDirectory_;
    std::string blockName_ = "Block 1";
    TVirelonData data_;
    uint8_t outputs_[10 * 50] = {};
};
korva::test::PrivateRegistry* ClientThreadTest::registry_ = nullptr;

// Trace of the nine outputs: "3,14" reads as 3.14 with a decimal comma. "1,234,5" is logged as
// "1.234,5" and fails. Empty text fails too. The two booleans give BoolTrueValue and 0, and bad
// quality is ignored, so the I4 gives 7. A failing read and an unknown item both give
// ReadFailedValue.
TEST_F(ClientThreadTest, ConvertsEveryKindOfItemText) {
    // Number.Bad is served with bad quality and Read.Fails with a read result of E_FAIL;
    // No.Such.Item is left out of the table on purpose.
    const OpcFaultItem items[] = {
        {"Text.Pi", VT_BSTR, "3,14", 0, 0, 0, 0, 0},
        {"Text.Thousands", VT_BSTR, "1,234,5", 0, 0, 0, 0, 0},
        {"Text.Empty", VT_BSTR, "", 0, 0, 0, 0, 0},
        {"Bool.On", VT_BOOL, "true", 0, 0, 0, 0, 0},
        {"Bool.Off", VT_BOOL, "false", 0, 0, 0, 0, 0},
        {"Number.R8", VT_R8, "2.5", 0, 0, 0, 0, 0},
        {"Number.Bad", VT_I4, "7", 0, OPC_FAULT_QUALITY(OPC_QUALITY_BAD), 0, 0, 0},
        {"Read.Fails", VT_R8, "1", 0, 0, 0, E_FAIL, 0},
    };
    OpcFaultConfig config{};
    config.items = items;
    config.itemCount = std::size(items);
    Configure(config);
    SetItems({"Text.Pi", "Text.Thousands", "Text.Empty", "Bool.On", "Bool.Off", "Number.R8",
              "Number.Bad", "Read.Fails", "No.Such.Item"});
    data_.WriteLogFile = 1;
    PauseAfterEachCycle();
    Start();
    // With a 60 s fixed pause only the first cycle runs, so waiting for it fixes which values
    // Simulate hands out.
    ASSERT_TRUE(WaitUntil([&] { return data_.Thread->FirstCycleDone.load(); }));
    // The two times are ignored here because the pause is fixed.
    Simulate(data_, 1.0L, 2.0L, outputs_);
    const long double expected[] = {3.14L, ConversionFailedValue, ConversionFailedValue,
                                    BoolTrueValue, 0.0L, 2.5L,
                                    // the quality is not looked at
                                    7.0L, ReadFailedValue, ReadFailedValue};
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(Output(k), expected[k]) << "item " << k + 1;

    const auto start = std::chrono::steady_clock::now();
    // EndSimulation must interrupt the running 60 s pause; the 30 s bound is half of it.
    EndSimulation(data_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s)
        << "the end of a run does not wait for the 60 s pause";

    const auto lines = Log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind("InitSimulation at ", 0), 0u);
    EXPECT_EQ(lines.back().rfind("EndSimulation at ", 0), 0u);
    EXPECT_EQ(CountStartingWith(lines, "GroupAddItem failed for No.Such.Item at "), 1u);
    EXPECT_EQ(CountStartingWith(lines, "Connected successfully at "), 1u);
    EXPECT_EQ(CountStartingWith(lines, "StrToFloat failed for 1.234,5 "), 1u);
    EXPECT_EQ(CountStartingWith(lines, "StrToFloat failed for  "), 1u) << "the empty text";
    EXPECT_EQ(CountStartingWith(lines, "Read operation for tag Read.Fails failed at "), 1u);
    EXPECT_EQ(CountStartingWith(lines, "Read operation for tag No.Such.Item failed at "), 1u);
    // Eight lines in all: InitSimulation, GroupAddItem failed, Connected, two StrToFloat failures,
    // two read failures, EndSimulation.
    EXPECT_EQ(lines.size(), 8u);
}

TEST_F(ClientThreadTest, CleanupRemovesItemsAndGroupAndReleasesTheServer) {
    SetItems({"Number.R8", "Number.I4"});
    PauseAfterEachCycle();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return data_.Thread->FirstCycleDone.load(); }));
    EXPECT_EQ(Stats().itemsInGroups, 2u);
    EndSimulation(data_);
    const OpcFaultStats stats = Stats();
    // Two items lead to two RemoveItems calls; after the run no server or group is left alive and
    // the thread pointer is cleared.
    EXPECT_EQ(stats.calls[OPC_FAULT_REMOVEITEMS], 2u);
    EXPECT_EQ(stats.calls[OPC_FAULT_REMOVEGROUP], 1u);
    EXPECT_EQ(stats.liveServers, 0u);
    EXPECT_EQ(stats.liveGroups, 0u);
    EXPECT_EQ(stats.lastGroupActive, -1);
    EXPECT_STREQ(stats.lastGroupName, "Main");
    EXPECT_EQ(stats.lastReadSource, 1u) << "reads come from the server's cache";
    EXPECT_FALSE(data_.Connected.load());
    EXPECT_FALSE(data_.Simulating);
    EXPECT_EQ(data_.Thread, nullptr);
}

TEST_F(ClientThreadTest, GroupUpdateRateIsRequested) {
    // The block's update rate must reach the server unchanged when the group is added.
    data_.GroupUpdateRate = 750;
    SetItems({"Number.R8"});
    PauseAfterEachCycle();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return data_.Thread->FirstCycleDone.load(); }));
    EXPECT_EQ(Stats().lastUpdateRate, 750u);
}

TEST_F(ClientThreadTest, FailedFirstConnectionIsTriedAgainInTheFirstCycle) {
    OpcFaultConfig config{};
    // Every server creation fails, so both the start and the first cycle try to connect and fail.
    config.calls[OPC_FAULT_CREATE_SERVER].result = E_FAIL;
    Configure(config);
    SetItems({"Number.R8"});
    data_.WriteLogFile = 1;
    PauseAfterEachCycle();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return data_.Thread->FirstCycleDone.load(); }));
    Simulate(data_, 0.0L, 0.0L, outputs_);
    EXPECT_EQ(Output(0), ReadFailedValue);
    EndSimulation(data_);
    const auto lines = Log();
    // Four lines: InitSimulation, the start's failed connection, the first cycle's failed
    // connection, EndSimulation.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("Connection failed at ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Connection failed at ", 0), 0u);
}

TEST_F(ClientThreadTest, WithLoggingOffNoFileIsCreated) {
    OpcFaultConfig config{};
    // With a failing connection and a 1 ms pause, each cycle would add a line if logging were on.
    config.calls[OPC_FAULT_CREATE_SERVER].result = E_FAIL;  // plenty of lines, if any were kept
    Configure(config);
    data_.WriteLogFile = 0;
    PauseAfterEachCycle(1);
    Start();
    ASSERT_TRUE(WaitForCycles(3));
    EndSimulation(data_);
    // A directory listing with logging off holds only the two entries . and ..; no file of any
    // name was created.
    EXPECT_EQ(FilesStartingWith(logDirectory_, "").size(), 2u) << "only . and .. are there";
    EXPECT_TRUE(FilesStartingWith(logDirectory_, "Virin_").empty());
}

TEST_F(ClientThreadTest, StateCheckReadsNothingWhileTheServerIsNotRunning) {
    OpcFaultConfig config{};
    // A suspended server with the state check on makes each cycle skip its read.
    config.serverState = OPC_STATUS_SUSPENDED;
    Configure(config);
    SetItems({"Number.R8"});
    data_.CheckServerState = 1;
    data_.WriteLogFile = 1;
    PauseAfterEachCycle(1);
    Start();
    ASSERT_TRUE(WaitForCycles(3));
    Simulate(data_, 0.0L, 0.0L, outputs_);
    EndSimulation(data_);
    // ReadFailedValue here is the value the run started with, so it shows that nothing was read.
    EXPECT_EQ(Output(0), ReadFailedValue) << "values keep their contents";
    const OpcFaultStats stats = Stats();
    EXPECT_EQ(stats.calls[OPC_FAULT_READ], 0u);
    EXPECT_GE(stats.calls[OPC_FAULT_GETSTATUS], 3u);
    // At least three status calls and three connections in three cycles: the thread does not keep
    // the connection between cycles in this state.
    EXPECT_GE(CountStartingWith(Log(), "Connected successfully at "), 3u)
        << "every cycle connects anew";
}

TEST_F(ClientThreadTest, StateCheckReadsWhileTheServerRuns) {
    SetItems({"Number.R8"});
    data_.CheckServerState = 1;
    PauseAfterEachCycle();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return data_.Thread->FirstCycleDone.load(); }));
    Simulate(data_, 0.0L, 0.0L, outputs_);
    // The default server state lets the read go through, giving the R8 item's 2.5.
    EXPECT_EQ(Output(0), 2.5L);
}

TEST_F(ClientThreadTest, BlockWithoutItemsConnectsAnewEveryCycle) {
    data_.WriteLogFile = 1;
    PauseAfterEachCycle(1);
    // Filling with 0xAB makes any write into an output slot visible.
    std::memset(outputs_, 0xAB, sizeof outputs_);
    Start();
    ASSERT_TRUE(WaitForCycles(4));
    Simulate(data_, 0.1L, 0.1L, outputs_);
    EndSimulation(data_);
    for (uint8_t byte : outputs_)
        ASSERT_EQ(byte, 0xAB) << "0 items write no output slot";
    const auto lines = Log();
    // Without items every cycle connects anew, and each of these connections succeeds.
    EXPECT_GE(CountStartingWith(lines, "Connected successfully at "), 4u);
    EXPECT_EQ(CountStartingWith(lines, "Connection failed at "), 0u);
}

// Until the first step gives a time, the automatic pause is that of the start's own step: none,
// so the thread reads cycle after cycle. A pause of half a second would take ten seconds here.
TEST_F(ClientThreadTest, AutomaticModeReadsWithoutPauseUntilTheFirstStep) {
    SetItems({"Number.R8"});
    // DelayMode stays at its default 0, the automatic mode; 20 cycles within 5 s only happen with
    // no pause.
    Start();
    EXPECT_TRUE(
        WaitUntil([&] { return data_.Thread->CyclesDone.load() >= 20; }, std::chrono::seconds(5)));
    EXPECT_EQ(Output(0), 2.5L) << "the start's own step hands out the first cycle's value";
}

TEST_F(ClientThreadTest, AutomaticPauseIsHalfTheStep) {
    Start();
    ASSERT_NE(data_.Thread, nullptr);
    struct Step {
        long double time1, time2;
        int32_t delay;
    };
    const Step steps[] = {{0.1L, 0.1L, 50},  {0.5L, 0.5L, 250},    {0.1L, 0.2L, 250},
                          {0.2L, 0.2L, 100}, {-1.0L, -1.0L, -500}, {1e300L, 1e300L, INT32_MAX}};
    for (const Step& s : steps) {
        Simulate(data_, s.time1, s.time2, outputs_);
        EXPECT_EQ(data_.Thread->Delay.load(), s.delay) << static_cast<double>(s.time2);
    }
}

TEST_F(ClientThreadTest, FixedPauseHoldsFromTheStartWhateverTheTimes) {
    // Each mode gets its own run, ended before the next Start, so Delay is checked straight after
    // InitSimulation and again after a step.
    for (int32_t mode : {1, 2, -1}) {  // any mode but 0 is fixed
        data_.DelayMode = mode;
        data_.DelayTime = 100;
        Start();
        EXPECT_EQ(data_.Thread->Delay.load(), 100) << mode;
        Simulate(data_, 0.5L, 0.5L, outputs_);
        EXPECT_EQ(data_.Thread->Delay.load(), 100) << mode;
        EndSimulation(data_);
    }
}

TEST_F(ClientThreadTest, NegativePauseActsAsNoPause) {
    data_.DelayMode = 1;
    // A fixed pause of -5 ms must let cycles run on; 50 cycles within the wait show the thread is
    // not sleeping.
    data_.DelayTime = -5;
    Start();
    // A negative pause taken as a huge unsigned one would leave the thread in its first pause.
    EXPECT_TRUE(WaitForCycles(50));
}

// The start waits for the first cycle, by the tick counter, until just past one second. Here
// the counter runs 50 ms per reading (and wraps on the way): the last reading is the first past
// 1000 ms.
TEST_F(ClientThreadTest, StartWaitsAboutOneSecondForASlowServer) {
    OpcFaultConfig config{};
    config.calls[OPC_FAULT_CREATE_SERVER].hold = 1;
    Configure(config);
    SetItems({"Number.R8", "Number.I4"});
    // The counter starts 256 ticks below the wrap, so the 1050 ms wait crosses zero and
    // TickElapsed must count across the wrap.
    const DWORD first = 0xFFFFFF00u;
    DWORD last = first - 50;
    // Each reading adds 50, and the first call returns exactly first, because last starts 50 below
    // it.
    SetTickCountSource([&last] { return last += 50; });
    std::memset(outputs_, 0, sizeof outputs_);
    Start();
    // The real counter is restored before checking, so the checks use the values recorded during
    // the start.
    SetTickCountSource({});
    EXPECT_EQ(TickElapsed(first, last), 1050u) << "waited until the first reading past 1000 ms";
    // The held connection never finished, so no cycle completed and both outputs keep
    // ReadFailedValue.
    EXPECT_FALSE(data_.Thread->FirstCycleDone.load());
    EXPECT_EQ(Output(0), ReadFailedValue);
    EXPECT_EQ(Output(1), ReadFailedValue);
    // Released before EndSimulation so the thread can leave the held call and be joined.
    Fault().ReleaseHeld();
    EndSimulation(data_);
}

// A server that answers within the wait: half a second into it (by the tick counter) the held
// connection goes on, and from then on the counter follows the clock. The start waits for the
// first cycle and its step hands out the values read.
TEST_F(ClientThreadTest, StartHandsOutTheValuesOfAServerThatAnswersWithinTheWait) {
    OpcFaultConfig config{};
    config.calls[OPC_FAULT_CREATE_SERVER].hold = 1;
    Configure(config);
    SetItems({"Number.R8", "Number.I4"});
    const DWORD first = 1000;
    DWORD last = first - 50;
    std::optional<std::chrono::steady_clock::time_point> released;
    // Before release the counter steps 50 per reading; once 500 ms have passed it releases the
    // server, and from then on it returns first + 500 plus the real milliseconds since then.
    SetTickCountSource([&] {
        if (!released) {
            last += 50;
            if (TickElapsed(first, last) >= 500) {
                released = std::chrono::steady_clock::now();
                Fault().ReleaseHeld();
            }
            return last;
        }
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *released);
        return first + 500 + static_cast<DWORD>(since.count());
    });
    std::memset(outputs_, 0, sizeof outputs_);
    Start();
    // Read while the test source is still installed, so end is on the same scale as first.
    const DWORD end = GetTickCount();
    SetTickCountSource({});
    ASSERT_TRUE(released.has_value()) << "the start did not wait for the server";
    EXPECT_TRUE(data_.Thread->FirstCycleDone.load());
    // An elapsed time under 1000 shows the start stopped waiting because the first cycle was done,
    // not because it timed out.
    EXPECT_LT(TickElapsed(first, end), 1000u) << "the wait ended with the first cycle";
    EXPECT_EQ(Output(0), 2.5L);
    EXPECT_EQ(Output(1), 42.0L);
    EndSimulation(data_);
}

TEST_F(ClientThreadTest, EveryRunStartsWithFreshValues) {
    SetItems({"Number.R8"});
    PauseAfterEachCycle();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return data_.Thread->FirstCycleDone.load(); }));
    EndSimulation(data_);
    // Values survive EndSimulation; the next Start must reset them.
    EXPECT_EQ(data_.Values[0].Load(), 2.5L);
    OpcFaultConfig config{};
    config.calls[OPC_FAULT_CREATE_SERVER].result = E_FAIL;
    Configure(config);
    // The second run cannot connect, so ReadFailedValue shows InitSimulation cleared the 2.5 of
    // the run before. TearDown ends this run.
    Start();
    Simulate(data_, 0.0L, 0.0L, outputs_);
    EXPECT_EQ(Output(0), ReadFailedValue);
}

TEST_F(ClientThreadTest, LogFileNameDropsTheGreaterThanSigns) {
    blockName_ = "A>B>C";
    data_.WriteLogFile = 1;
    PauseAfterEachCycle();
    Start();
    EndSimulation(data_);
    const auto files = FilesStartingWith(logDirectory_, "Virin_");
    ASSERT_EQ(files.size(), 1u);
    // The name's length equals that of a sample name with the same time-stamp format, so only the
    // block part can differ.
    EXPECT_EQ(files[0].size(), std::string("Virin_20210303_140509_ABC.log").size());
    EXPECT_EQ(files[0].substr(files[0].size() - 8), "_ABC.log");
}

// Only a name that would leave the log folder runs without a log: "." and ".." are part of an
// ordinary file name there.
TEST_F(ClientThreadTest, LogIsRefusedOnlyToNamesThatLeaveTheFolder) {
    struct Case {
        std::string name;
        const char* logName;  // the log's name after the time stamp; null: no log
    };
    // Names with a slash are refused. Dots are kept and only '>' is removed, so ">.>." becomes
    // ".." and gives "_...log".
    const Case cases[] = {{"../escape", nullptr}, {"a/b", nullptr},   {"/", nullptr},
                          {".", "_..log"},        {"..", "_...log"},  {">.>.", "_...log"},
                          {">", "_.log"},         {"...", "_....log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        // Each case gets its own directory, so the only Virin_ file found belongs to that case.
        korva::test::RemoveTree(logDirectory_);
        logDirectory_ = korva::test::MakeTempDirectory("virelon-log");
        SetRunLogDirectory(logDirectory_);
        blockName_ = c.name;
        data_.WriteLogFile = 1;
        PauseAfterEachCycle();
        Start();
        Simulate(data_, 0.0L, 0.0L, outputs_);
        EndSimulation(data_);
        const auto files = FilesStartingWith(logDirectory_, "Virin_");
        if (!c.logName) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        const std::string expected = c.logName;
        EXPECT_EQ(files[0].substr(files[0].size() - expected.size()), expected);
        EXPECT_EQ(files[0].size(), std::string("Virin_20210303_140509").size() + expected.size());
        const auto lines = Log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("InitSimulation at ", 0), 0u);
        EXPECT_EQ(lines.back().rfind("EndSimulation at ", 0), 0u);
    }
    // The parent of the log folder is searched too, so a log written through "../escape" would be
    // caught.
    const std::string parent = logDirectory_ + "/..";
    for (const std::string& file : FilesStartingWith(parent, "Virin_"))
        EXPECT_EQ(file.find("escape"), std::string::npos) << "a log outside its folder: " << file;
}

TEST_F(ClientThreadTest, SecondRunInTheSameSecondReplacesTheLog) {
    data_.WriteLogFile = 1;
    PauseAfterEachCycle();
    // Runs until two of them start in the same second, which takes two or three tries at most.
    for (int attempt = 0; attempt < 20; ++attempt) {
        korva::test::RemoveTree(logDirectory_);
        logDirectory_ = korva::test::MakeTempDirectory("virelon-log");
        SetRunLogDirectory(logDirectory_);
        Start();
        EndSimulation(data_);
        Start();
        EndSimulation(data_);
        if (FilesStartingWith(logDirectory_, "Virin_").size() == 1)
            break;
    }
    const auto lines = Log();
    // Only one InitSimulation line remains, so the second run replaced the file instead of
    // appending to it.
    EXPECT_EQ(CountStartingWith(lines, "InitSimulation at "), 1u);
}

TEST(RunLogFileName, FollowsTheNamingRule) {
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so these fields mean 2021-03-03 14:05:09.
    when.tm_year = 121;
    when.tm_mon = 2;
    when.tm_mday = 3;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    EXPECT_EQ(RunLogFileName("Block 1", when), "Virin_20210303_140509_Block 1.log");
    EXPECT_EQ(RunLogFileName("A>B>C", when), "Virin_20210303_140509_ABC.log");
    // A byte outside ASCII in the block name is converted to this system's encoding in the file
    // name.
    EXPECT_EQ(RunLogFileName("Caf\xE9", when), "Virin_20210303_140509_Caf\xC3\xA9.log")
        << "ANSI block names become names of this system";
    EXPECT_EQ(RunLogFileName("x/y", when), "");
    EXPECT_EQ(RunLogFileName(">..", when), "Virin_20210303_140509_...log");
    // The string_view carries its NUL inside the length, so the name is refused instead of cut at
    // the NUL.
    EXPECT_EQ(RunLogFileName(std::string_view("a\0b", 3), when), "") << "a NUL cuts a path short";
}

}  // namespace
}  // namespace virelon
