#include "platform/dcom/detail/outgoing_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/remote_results.h"
#include "platform/rpc/client.h"

namespace korva::dcom::detail {

namespace {

// How often a waiting apartment looks at its queue; the answer itself ends the wait at once.
constexpr auto kDispatchInterval = std::chrono::milliseconds(1);

bool InSingleThreadedApartment() {
    // Joining one's own apartment again answers S_FALSE; another model RPC_E_CHANGED_MODE, and
    // no apartment S_OK (which is undone at once).
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr))
        CoUninitialize();
    return hr == S_FALSE;
}

// A helper thread that carries one blocking call at a time for its apartment's thread.
class Carrier {
  public:
    Carrier() : thread_([this] { Run(); }) {}
    ~Carrier() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void Start(const std::function<HRESULT()>* call) {
        std::lock_guard lock(mutex_);
        call_ = call;
        done_ = false;
        changed_.notify_all();
    }
    // Whether the call has answered, waiting at most `interval` for it.
    bool WaitFor(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, interval, [this] { return done_; });
    }
    HRESULT Result() const { return result_; }
    // The failure note the call left on the carrier's thread, for the caller's.
    void PassNoteOn() const { NoteFailure(noteCode_, note_); }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || call_; });
            if (stopping_)
                return;
            const std::function<HRESULT()>* call = call_;
            call_ = nullptr;
            lock.unlock();
            ClearFailureNote();
            const HRESULT result = (*call)();
            std::string note;
            const HRESULT noteCode = LastFailureNote(&note);
            lock.lock();
            result_ = result;
            note_ = std::move(note);
            noteCode_ = noteCode;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<HRESULT()>* call_ = nullptr;
    bool done_ = false, stopping_ = false;
    HRESULT result_ = S_OK;
    HRESULT noteCode_ = S_OK;
    std::string note_;
    std::thread thread_;
};

// One carrier per level of calls nested in a dispatched call, kept for the thread's life.
thread_local std::vector<std::unique_ptr<Carrier>> carriers;
thread_local size_t depth = 0;

}  // namespace

HRESULT CallServingApartment(const std::function<HRESULT()>& call) {
    if (!InSingleThreadedApartment())
        return call();
    if (carriers.size() <= depth)
        carriers.push_back(std::make_unique<Carrier>());
    Carrier& carrier = *carriers[depth];
    ++depth;
    // The carrier's call is ended by what ends this thread's calls.
    rpc::CallCancellation* cancellation = rpc::CallCancellation::Current();
    const std::function<HRESULT()> carried = [&] {
        rpc::CallCancellation::Scope scope(cancellation);
        return call();
    };
    carrier.Start(&carried);
    while (!carrier.WaitFor(kDispatchInterval))
        CoDispatchApartmentCalls();
    --depth;
    carrier.PassNoteOn();
    return carrier.Result();
}

}  // namespace korva::dcom::detail
