// Waiting in tests: on a condition with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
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

// The content of the file at `path` once it exists; empty when it has not appeared within
// `deadline`. Its writer must make it appear whole (written aside, then renamed).
inline std::string WaitForFile(const std::string& path,
                               std::chrono::milliseconds deadline = kWaitDeadline) {
    std::string content;
    WaitUntil(
        [&] {
            std::ifstream in(path);
            if (!in)
                return false;
            std::stringstream all;
            all << in.rdbuf();
            content = all.str();
            return true;
        },
        deadline);
    return content;
}

}  // namespace korva::test
