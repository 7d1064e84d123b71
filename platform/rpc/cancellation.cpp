/*
 * Lets another thread end a thread's calls. Cancel sets an atomic flag and makes an eventfd
 * readable for waits to poll, and Scope installs a cancellation as the thread's current one,
 * restoring the previous one on exit.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/rpc/client.h"

namespace korva::rpc {

namespace {

// This is per thread, so each thread has its own chain of nested scopes.
thread_local CallCancellation* current = nullptr;

}  // namespace

CallCancellation::CallCancellation() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CallCancellation::~CallCancellation() {
    if (wake_ >= 0)
        ::close(wake_);
}

void CallCancellation::Cancel() {
    cancelled_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
        const uint64_t one = 1;
        // Stays readable: every later wait of the thread ends at once too.
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
}

CallCancellation::Scope::Scope(CallCancellation* cancellation) : previous_(current) {
    current = cancellation;
}

CallCancellation::Scope::~Scope() {
    current = previous_;
}

CallCancellation* CallCancellation::Current() {
    return current;
}

}  // namespace korva::rpc
