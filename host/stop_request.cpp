#include "host/stop_request.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace korva {

void StopRequest::Request() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    changed_.notify_all();
}

bool StopRequest::Requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

bool StopRequest::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return requested_; });
}

void StopOnSignals(StopRequest& stop) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    // A signal handler could not wake a wait on another thread, and the process-directed
    // signal may be delivered to any thread that does not block it: the blocks' threads
    // included. Blocked everywhere, it reaches only the waiting thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &stop] {
        int received = 0;
        bool first = true;
        while (sigwait(&signals, &received) == 0) {
            if (!first)
                _exit(128 + received);
            first = false;
            stop.Request();
        }
    }).detach();
}

}  // namespace korva
