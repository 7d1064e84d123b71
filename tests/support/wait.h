// Waiting in tests: on a condition with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korva::test {

// How long a test waits for something that should happen at once: generous, because only a
// failing test ever waits this long, and sanitizer builds on a busy machine are slow.
constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(20);

// Polls `condition` with short yields until it holds or `deadline` has passed; answers whether
// it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = kWaitDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace korva::test
