/*
 * Runs a derived class's Execute on one std::thread. terminated_ and finished_ are atomic flags,
 * and pauseMutex_ with pauseWake_ lets waiters sleep until one of them changes: the body's end
 * wakes WaitForFinished, and Terminate wakes PauseUnlessTerminated.
 */
#include "platform/kernel/thread.h"

#include <chrono>

TThread::TThread() = default;

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Start() {
    // A second Start does nothing while the thread object is still joinable.
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] {
        Execute();
        {
            std::lock_guard<std::mutex> lock(pauseMutex_);
            finished_.store(true, std::memory_order_release);
        }
        pauseWake_.notify_all();
    });
}

void TThread::Terminate() {
    {
        // Taken so that a pause that has just tested the flag cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        terminated_.store(true, std::memory_order_release);
    }
    pauseWake_.notify_all();
}

DWORD TThread::WaitFor() {
    // A thread cannot join itself, so a call from inside Execute returns at once.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    return 0;
}

bool TThread::WaitForFinished(DWORD milliseconds) {
    if (!thread_.joinable())
        return true;
    std::unique_lock<std::mutex> lock(pauseMutex_);
    return pauseWake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return Finished(); });
}

bool TThread::PauseUnlessTerminated(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    return pauseWake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return Terminated(); });
}
