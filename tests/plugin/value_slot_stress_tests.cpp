// The host must never receive a value made of two readings: a writer stores values into the 50
// slots as fast as it can while the host's side copies them as a step does, and every copied
// value must be one that was written; no store is lost, not even one that lands during a step. Run
// under ThreadSanitizer, this also shows that the slots are shared without a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/simulation.h"
#include "plugin/virelon_data.h"

namespace virelon {
namespace {

using Pattern = std::pair<uint64_t, uint16_t>;

Pattern PatternOf(const uint8_t* bytes) {
    Pattern pattern{};
    std::memcpy(&pattern.first, bytes, 8);
    std::memcpy(&pattern.second, bytes + 8, 2);
    return pattern;
}

// Values whose significand and sign/exponent both differ from one to the next, so a copy that
// mixed two of them would be found in neither half.
std::vector<long double> WrittenValues() {
    std::vector<long double> values;
    for (int i = 0; i < 257; ++i)
        values.push_back(std::ldexp((i % 2 ? -1.0L : 1.0L) * (1.0L + i / 1024.0L + i * 1e-15L),
                                    (i * 37) % 2000 - 1000));
    values.push_back(ReadFailedValue);
    return values;
}

// Slots in use: one slot hammered by the writer and copied at every step (where a copy meets a
// store most often), and all 50 as a full block has them.
class ValueSlotStress : public ::testing::TestWithParam<int> {};

TEST_P(ValueSlotStress, HostNeverSeesAMixOfTwoValues) {
    const int slots = GetParam();
    const std::vector<long double> values = WrittenValues();
    std::set<Pattern> written;
    for (long double value : values)
        written.insert(PatternOf(ToExtended80(value).data()));
    ASSERT_EQ(written.size(), values.size());

    TVirelonData data;
    data.Count = slots;
    data.Values.Fill(ReadFailedValue);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> stores{0};
    std::vector<long double> last(static_cast<size_t>(slots));
    std::thread writer([&] {
        size_t next = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int k = 0; k < slots; ++k) {
                data.Values.Store(static_cast<size_t>(k), values[next]);
                last[static_cast<size_t>(k)] = values[next];
                next = (next + 1) % values.size();
            }
            stores.fetch_add(slots, std::memory_order_relaxed);
        }
    });

    // Steps until the writer has rewritten every slot many times over.
    uint8_t outputs[10 * kMaxItems];
    uint64_t steps = 0, mixed = 0;
    while (stores.load(std::memory_order_relaxed) < 2'000'000 || steps * slots < 1'000'000) {
        Simulate(data, 0.1L, 0.2L, outputs);
        for (int k = 0; k < slots; ++k)
            if (!written.count(PatternOf(outputs + 10 * k)))
                ++mixed;
        ++steps;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0u) << "of " << steps * slots << " copied values";
    // No store is lost: once the writer is done, a step shows each slot's last value.
    Simulate(data, 0.1L, 0.2L, outputs);
    for (int k = 0; k < slots; ++k)
        EXPECT_EQ(PatternOf(outputs + 10 * k),
                  PatternOf(ToExtended80(last[static_cast<size_t>(k)]).data()))
            << "slot " << k + 1;
}

INSTANTIATE_TEST_SUITE_P(Slots, ValueSlotStress, ::testing::Values(1, kMaxItems));

// A store that lands while a step copies its slot is taken by a later step, never lost with the
// step's mark of what it copied. Rounds of a burst of stores, the step copying all the while;
// each round ends with a value that steps must come to show before the writer goes on.
TEST(ValueTableStress, AStoreDuringAStepIsTakenByALaterStep) {
    constexpr int kRounds = 2000;
    constexpr int kBurst = 16;
    TVirelonData data;
    data.Count = 1;
    data.Values.Fill(0.0L);
    std::atomic<int> shown{-1};
    std::atomic<bool> gaveUp{false};
    std::thread writer([&] {
        for (int r = 0; r < kRounds && !gaveUp; ++r) {
            for (int k = 1; k <= kBurst; ++k)
                data.Values.Store(0, r * kBurst + k);
            while (shown.load() < r && !gaveUp)
                std::this_thread::yield();
        }
    });
    uint8_t outputs[10 * kMaxItems];
    auto shows = [&](long double value) {
        Simulate(data, 0.1L, 0.2L, outputs);
        return PatternOf(outputs) == PatternOf(ToExtended80(value).data());
    };
    // Steps back to back, without yielding in between, so that they meet the stores.
    auto stepsUntilShown = [&](long double value) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (unsigned steps = 1; !shows(value); ++steps)
            if (steps % 1024 == 0 && std::chrono::steady_clock::now() > end)
                return false;
        return true;
    };
    int round = 0;
    for (; round < kRounds && stepsUntilShown((round + 1) * kBurst); ++round)
        shown = round;
    gaveUp = true;
    writer.join();
    EXPECT_EQ(round, kRounds) << "the last store of this round never reached a step";
}

}  // namespace
}  // namespace virelon
