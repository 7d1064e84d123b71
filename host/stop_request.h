// A request to end a run early, made from another thread (korva's signal thread, a test) and
// seen by the run loop at once, even while it waits for a step's time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korva {

class StopRequest {
  public:
    void Request();
    bool Requested() const;
    // Waits until `deadline` or a request, whichever comes first; answers whether a request
    // was made.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool requested_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP request `stop` instead of ending the process, so that a run
// ends as it would have at its last step (the blocks' end of run included). Call before any
// thread is started: the signals are blocked in the caller and in every thread it starts
// later, and one thread of korva's own waits for them. A second signal ends the process at
// once, for a block that does not finish its run.
void StopOnSignals(StopRequest& stop);

}  // namespace korva
