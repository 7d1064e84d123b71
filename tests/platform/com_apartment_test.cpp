/*
 * Tests the emulated COM apartments. It covers how CoInitializeEx counts calls per thread and
 * refuses a model change, how apartment identifiers are handed out, and the per-apartment call
 * queue that CoPostToApartment fills and CoDispatchApartmentCalls drains. It also covers the
 * descriptor and wakeup hook that let an event loop learn of waiting calls, and the
 * once-per-process CoInitializeSecurity. Most bodies run inside RunOnThread, and their first
 * checks expect no COM, so each starts uninitialised. Tests that span threads hand identifiers and
 * progress through atomics polled with WaitUntil, because an apartment ends as soon as its last
 * thread leaves it.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/platform/com_test_support.h"

namespace korva::test {
namespace {

// ---- Initialisation ------------------------------------------------------------------------

struct InitCase {
    // Also serves as the gtest parameter name through the lambda that closes the suite, so it must
    // be a valid identifier and unique among the cases.
    const char* name;
    std::vector<DWORD> models;     // CoInitializeEx calls in order
    // Indexed with the same counter as models, so it needs at least as many entries.
    std::vector<HRESULT> answers;  // expected answer of each
};

class ApartmentInit : public ::testing::TestWithParam<InitCase> {};

// S_OK and S_FALSE both count as successes and each one needs its own CoUninitialize, while a
// refused call adds nothing; in ApartmentThenMultithreaded the answers S_OK, RPC_E_CHANGED_MODE,
// S_FALSE give two successes, so two CoUninitialize calls end the apartment.
TEST_P(ApartmentInit, CountsPerThreadAndRefusesAnotherModel) {
    const InitCase& c = GetParam();
    RunOnThread([&] {
        EXPECT_FALSE(CoIsInitialized());
        EXPECT_EQ(CoCurrentApartment(), 0u);
        unsigned successes = 0;
        ApartmentId apartment = 0;
        for (size_t i = 0; i < c.models.size(); ++i) {
            const HRESULT hr = CoInitializeEx(nullptr, c.models[i]);
            EXPECT_EQ(hr, c.answers[i]) << "call " << i << ": " << DescribeHResult(hr);
            if (SUCCEEDED(hr))
                ++successes;
            // Identity is checked only after a first success, because before one (as after
            // UnknownFlag's E_INVALIDARG) the thread has no apartment and reports 0.
            if (successes > 0) {
                // The apartment stays the same however often the thread initialises.
                if (apartment == 0)
                    apartment = CoCurrentApartment();
                EXPECT_EQ(CoCurrentApartment(), apartment);
                EXPECT_NE(apartment, 0u);
            }
        }
        // Expecting COM still initialised before each CoUninitialize shows the count drops by one
        // per call and only the last call ends the apartment.
        for (unsigned i = 0; i < successes; ++i) {
            EXPECT_TRUE(CoIsInitialized()) << "ended after " << i << " of " << successes;
            CoUninitialize();
        }
        EXPECT_FALSE(CoIsInitialized());
        EXPECT_EQ(CoCurrentApartment(), 0u);
        CoUninitialize();  // one too many is harmless
        EXPECT_FALSE(CoIsInitialized());
    });
}

// Short names for the case table below.
constexpr DWORD STA = COINIT_APARTMENTTHREADED;
constexpr DWORD MTA = COINIT_MULTITHREADED;

// In UnknownFlag the refused first call leaves the thread uninitialised, so the following STA call
// answers S_OK rather than S_FALSE.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ApartmentInit,
    ::testing::Values(
        InitCase{"ApartmentTwice", {STA, STA}, {S_OK, S_FALSE}},
        InitCase{"MultithreadedTwice", {MTA, MTA, MTA}, {S_OK, S_FALSE, S_FALSE}},
        InitCase{
            "ApartmentThenMultithreaded", {STA, MTA, STA}, {S_OK, RPC_E_CHANGED_MODE, S_FALSE}},
        InitCase{"MultithreadedThenApartment", {MTA, STA}, {S_OK, RPC_E_CHANGED_MODE}},
        InitCase{"ExtraFlagsAccepted", {STA | 0x4 | 0x8}, {S_OK}},
        InitCase{"UnknownFlag", {0x100, STA}, {E_INVALIDARG, S_OK}}),
    [](const auto& info) { return info.param.name; });

// A non-null reserved pointer is refused before anything changes, so the thread is still
// uninitialised and CoInitialize afterwards gets S_OK.
TEST(ApartmentInitArguments, ReservedMustBeNull) {
    RunOnThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, STA), E_INVALIDARG);
        EXPECT_FALSE(CoIsInitialized());
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, MTA), RPC_E_CHANGED_MODE);  // CoInitialize is STA
        CoUninitialize();
    });
}

TEST(ApartmentIdentity, ApartmentThreadsAreApartMultithreadedThreadsShareOne) {
    // Starts a thread, records its apartment and keeps it alive until `expected` threads have
    // arrived on the shared counter; joining inside the lambda makes `id` written before it is
    // returned.
    auto apartmentOf = [](DWORD model, std::atomic<int>* arrived, int expected) {
        ApartmentId id = 0;
        std::thread([&] {
            ComInit com(model);
            id = CoCurrentApartment();
            // Hold the apartment until every thread of this round has joined it.
            arrived->fetch_add(1);
            WaitUntil([&] { return arrived->load() >= expected; });
        }).join();
        return id;
    };
    // The threads must overlap for the multithreaded apartment to be one and the same.
    std::atomic<int> arrived{0};
    // Two outer threads each call apartmentOf, so two inner threads sit in the multithreaded
    // apartment at the same time.
    ApartmentId mta1 = 0, mta2 = 0;
    std::thread a([&] { mta1 = apartmentOf(MTA, &arrived, 2); });
    std::thread b([&] { mta2 = apartmentOf(MTA, &arrived, 2); });
    a.join();
    b.join();
    EXPECT_NE(mta1, 0u);
    EXPECT_EQ(mta1, mta2);

    // A fresh counter for the second round, since `arrived` already stands at 2 and would hold no
    // thread back.
    std::atomic<int> arrivedSta{0};
    ApartmentId sta1 = 0, sta2 = 0;
    std::thread c([&] { sta1 = apartmentOf(STA, &arrivedSta, 2); });
    std::thread d([&] { sta2 = apartmentOf(STA, &arrivedSta, 2); });
    c.join();
    d.join();
    EXPECT_NE(sta1, sta2);
    // The apartment-threaded identifiers must also differ from the multithreaded one found in the
    // first round.
    EXPECT_NE(sta1, mta1);

    // A new apartment never takes an old identifier.
    ApartmentId later = 0;
    // Both apartment threads have ended by now, so a reuse of their identifiers would show here.
    RunOnThread([&] {
        ComInit com;
        later = CoCurrentApartment();
    });
    EXPECT_NE(later, sta1);
    EXPECT_NE(later, sta2);
}

// ---- The call queue ------------------------------------------------------------------------

// A thread in an apartment of its own that runs what the test hands it, and dispatches its
// apartment's calls while it waits.
class ApartmentThread {
  public:
    // Blocks until Run has published a nonzero apartment, so apartment() is usable once
    // construction returns; thread_ is declared last so the thread starts only after the atomics
    // it reads are initialised.
    ApartmentThread() : thread_([this] { Run(); }) {
        WaitUntil([this] { return apartment_.load() != 0; });
    }
    // Setting stop_ ends Run's loop, whose ComInit then uninitialises on the apartment's own
    // thread before join returns.
    ~ApartmentThread() {
        stop_ = true;
        thread_.join();
    }
    ApartmentId apartment() const { return apartment_; }
    std::thread::id id() const { return thread_.get_id(); }
    // Dispatching is switched on by the test, so that calls can pile up first.
    void SetDispatching(bool on) { dispatching_ = on; }
    size_t dispatched() const { return dispatched_; }

  private:
    // A busy loop that yields between rounds; dispatched_ sums the count each
    // CoDispatchApartmentCalls returns.
    void Run() {
        ComInit com;
        apartment_ = CoCurrentApartment();
        while (!stop_) {
            if (dispatching_)
                dispatched_ += CoDispatchApartmentCalls();
            std::this_thread::yield();
        }
    }
    std::atomic<ApartmentId> apartment_{0};
    std::atomic<bool> stop_{false};
    // Starts on, so a test that wants calls to pile up switches it off after construction.
    std::atomic<bool> dispatching_{true};
    std::atomic<size_t> dispatched_{0};
    std::thread thread_;
};

// Dispatching is off while the five calls are posted, so all of them queue; the test then checks
// they run first in, first out and each on the target's thread.
TEST(ApartmentCalls, PostedCallsRunOnTheApartmentsThreadInOrder) {
    ApartmentThread target;
    target.SetDispatching(false);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(CoPostToApartment(target.apartment(),
                                    [&, i] {
                                        std::lock_guard lock(mutex);
                                        order.push_back(i);
                                        threads.push_back(std::this_thread::get_id());
                                    }),
                  S_OK);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty()) << "ran before the apartment dispatched";
    }
    target.SetDispatching(true);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return order.size() == 5;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (std::thread::id id : threads)
        EXPECT_EQ(id, target.id());
}

// A post to the caller's own apartment runs the call before returning, so nothing is left queued
// for a dispatch.
TEST(ApartmentCalls, CallsForTheOwnApartmentRunAtOnce) {
    RunOnThread([] {
        ComInit com;
        bool ran = false;
        EXPECT_EQ(CoPostToApartment(CoCurrentApartment(), [&] { ran = true; }), S_OK);
        EXPECT_TRUE(ran);
        EXPECT_EQ(CoDispatchApartmentCalls(), 0u);
    });
}

// The multithreaded apartment has no single owning thread, so a call posted to it runs at once on
// the posting thread, here the test thread, which has no COM at all.
TEST(ApartmentCalls, CallsForTheMultithreadedApartmentRunOnThePostingThread) {
    std::atomic<ApartmentId> mta{0};
    std::atomic<bool> release{false};
    std::thread member([&] {
        ComInit com(MTA);
        mta = CoCurrentApartment();
        // Keeps the multithreaded apartment alive until the post below is done.
        WaitUntil([&] { return release.load(); });
    });
    ASSERT_TRUE(WaitUntil([&] { return mta.load() != 0; }));
    std::thread::id ranOn;
    EXPECT_EQ(CoPostToApartment(mta, [&] { ranOn = std::this_thread::get_id(); }), S_OK);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    release = true;
    member.join();
    EXPECT_EQ(CoPostToApartment(mta, [] {}), CO_E_NOTINITIALIZED);  // ended with its last thread
}

// Identifier 0 never names an apartment, and an empty std::function is refused even for a live
// apartment.
TEST(ApartmentCalls, RefusedCalls) {
    EXPECT_EQ(CoPostToApartment(0, [] {}), CO_E_NOTINITIALIZED);
    ApartmentThread target;
    EXPECT_EQ(CoPostToApartment(target.apartment(), {}), E_INVALIDARG);
    EXPECT_EQ(CoDispatchApartmentCalls(), 0u);  // this thread has no COM
}

// Records where and whether it ran, and on which thread it was destroyed.
struct Tracer {
    // Counts invocations; no test here expects it above zero.
    std::atomic<int>* runs;
    std::atomic<int>* destroyedOnOwner;
    std::thread::id owner;
    // Cleared on a moved-from object, so only the object that ends up holding the call is counted;
    // the defaulted copy keeps the flag.
    bool armed = true;
    Tracer(std::atomic<int>* r, std::atomic<int>* d, std::thread::id o)
        : runs(r), destroyedOnOwner(d), owner(o) {}
    Tracer(Tracer&& other) noexcept
        : runs(other.runs), destroyedOnOwner(other.destroyedOnOwner), owner(other.owner) {
        other.armed = false;
    }
    Tracer(const Tracer& other) = default;
    // Counts only armed destructions on the owner's thread, so temporaries destroyed on the
    // posting thread never count.
    ~Tracer() {
        if (armed && std::this_thread::get_id() == owner)
            ++*destroyedOnOwner;
    }
    void operator()() const { ++*runs; }
};

// The owner waits until three Tracers are queued, then ends its apartment; the queued calls must
// be dropped unrun, and their stored copies destroyed on the owner's thread, giving three
// destructions and no runs.
TEST(ApartmentCalls, AnEndingApartmentDropsItsQueuedCallsOnItsOwnThread) {
    std::atomic<ApartmentId> apartment{0};
    std::atomic<bool> posted{false};
    std::atomic<int> runs{0};
    std::atomic<int> destroyedOnOwner{0};
    std::thread owner([&] {
        // Raw initialisation instead of ComInit, so the apartment ends exactly at the
        // CoUninitialize after posting is done.
        CoInitializeEx(nullptr, STA);
        apartment = CoCurrentApartment();
        WaitUntil([&] { return posted.load(); });
        CoUninitialize();  // ends the apartment with three calls queued
    });
    ASSERT_TRUE(WaitUntil([&] { return apartment.load() != 0; }));
    const std::thread::id ownerId = owner.get_id();
    // A std::function holds a copy; count only the destruction of those copies on the owner.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CoPostToApartment(apartment, Tracer(&runs, &destroyedOnOwner, ownerId)), S_OK);
    posted = true;
    owner.join();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(destroyedOnOwner, 3);
    EXPECT_EQ(CoPostToApartment(apartment, [] {}), CO_E_NOTINITIALIZED);
}

// The thread initialises twice and never uninitialises; leaving the thread must still end its
// apartment.
TEST(ApartmentCalls, AThreadThatEndsWithoutUninitialisingLeavesItsApartment) {
    ApartmentId apartment = 0;
    RunOnThread([&] {
        CoInitializeEx(nullptr, STA);
        CoInitializeEx(nullptr, STA);
        apartment = CoCurrentApartment();
    });
    EXPECT_EQ(CoPostToApartment(apartment, [] {}), CO_E_NOTINITIALIZED);
}

// The call reposts itself on every run, so each dispatch must stop at what was queued when it
// began; otherwise the first dispatch would never return.
TEST(ApartmentCalls, ADispatchRunsOnlyWhatWasQueuedBeforeIt) {
    RunOnThread([] {
        ComInit com;
        const ApartmentId self = CoCurrentApartment();
        int runs = 0;
        std::function<void()> again;
        // Each run posts itself again from another thread, as a notifier repeating a call would.
        again = [&] {
            ++runs;
            // The repost comes from another thread because a post from the apartment's own thread
            // runs at once, which would recurse instead of queuing.
            std::thread([&, self] { CoPostToApartment(self, again); }).join();
        };
        std::thread([&] { CoPostToApartment(self, again); }).join();
        EXPECT_EQ(CoDispatchApartmentCalls(), 1u);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(CoDispatchApartmentCalls(), 1u);
        EXPECT_EQ(runs, 2);
    });  // the last repost is dropped when the apartment ends
}

// The first queued call uninitialises and so ends the apartment mid-dispatch; the dispatch stops
// there, reports one call, and the second is dropped.
TEST(ApartmentCalls, ACallMayEndItsOwnApartment) {
    RunOnThread([] {
        CoInitializeEx(nullptr, STA);
        const ApartmentId self = CoCurrentApartment();
        int later = 0;
        std::thread([&] {
            CoPostToApartment(self, [] { CoUninitialize(); });
            CoPostToApartment(self, [&] { ++later; });
        }).join();
        EXPECT_EQ(CoDispatchApartmentCalls(), 1u);
        EXPECT_FALSE(CoIsInitialized());
        EXPECT_EQ(later, 0);
    });
}

// Whether `descriptor` polls readable right now.
bool Readable(int descriptor) {
    // A zero timeout makes poll answer at once without waiting.
    pollfd p{descriptor, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Only an apartment-threaded apartment has a descriptor; a thread without COM and the
// multithreaded apartment both get -1.
TEST(ApartmentCalls, TheCallsDescriptorIsReadableWhileCallsWaitForADispatch) {
    EXPECT_EQ(CoApartmentCallsDescriptor(), -1) << "a thread without COM";
    RunOnThread([] {
        ComInit com(MTA);
        EXPECT_EQ(CoApartmentCallsDescriptor(), -1) << "the multithreaded apartment queues nothing";
    });
    RunOnThread([] {
        ComInit com;
        const ApartmentId self = CoCurrentApartment();
        int runs = 0;
        // A call queued before anyone asked for the descriptor still shows on it.
        std::thread([&] { CoPostToApartment(self, [&] { ++runs; }); }).join();
        const int calls = CoApartmentCallsDescriptor();
        ASSERT_GE(calls, 0);
        EXPECT_EQ(CoApartmentCallsDescriptor(), calls) << "one descriptor per apartment";
        EXPECT_TRUE(Readable(calls));
        EXPECT_EQ(CoDispatchApartmentCalls(), 1u);
        EXPECT_FALSE(Readable(calls)) << "a dispatch takes what it showed";

        // Posted from other threads: readable until dispatched, whatever the number.
        for (int i = 0; i < 3; ++i)
            std::thread([&] { CoPostToApartment(self, [&] { ++runs; }); }).join();
        EXPECT_TRUE(Readable(calls));
        // Three posts leave the descriptor readable once, and one dispatch runs all three.
        EXPECT_EQ(CoDispatchApartmentCalls(), 3u);
        EXPECT_FALSE(Readable(calls));
        EXPECT_EQ(runs, 4);
    });
}

// The owner thread acts as an event loop: the hook, called on the posting thread for each post,
// counts wakeups and signals the owner, which then dispatches.
TEST(ApartmentCalls, TheWakeupHookHearsOfEveryQueuedCall) {
    std::mutex mutex;
    std::condition_variable woken;
    int wakeups = 0;
    std::atomic<ApartmentId> apartment{0};
    std::atomic<bool> done{false};
    std::atomic<int> ran{0};
    std::thread owner([&] {
        ComInit com;
        CoSetApartmentWakeup([&] {
            std::lock_guard lock(mutex);
            ++wakeups;
            woken.notify_all();
        });
        apartment = CoCurrentApartment();
        // An event loop: sleep until woken, then dispatch.
        std::unique_lock lock(mutex);
        while (ran < 3) {
            // The 100 ms timeout keeps the loop checking `ran` even if no signal arrives.
            woken.wait_for(lock, std::chrono::milliseconds(100), [&] { return wakeups > 0; });
            lock.unlock();
            CoDispatchApartmentCalls();
            lock.lock();
        }
        lock.unlock();
        // The hook captures this test's locals, so it is cleared before the thread leaves them.
        CoSetApartmentWakeup({});
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return apartment.load() != 0; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(CoPostToApartment(apartment, [&] { ++ran; }), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    owner.join();
    EXPECT_EQ(ran, 3);
    std::lock_guard lock(mutex);
    // Exactly one wakeup for each of the three posts.
    EXPECT_EQ(wakeups, 3);
}

// Four threads post 500 calls each, 2000 in all, at the same time; every call must run, on the
// target's thread.
TEST(ApartmentCalls, ManyThreadsPostingToOneApartment) {
    ApartmentThread target;
    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::atomic<int> ran{0};
    std::atomic<int> wrongThread{0};
    const std::thread::id targetId = target.id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                CoPostToApartment(target.apartment(), [&] {
                    if (std::this_thread::get_id() != targetId)
                        ++wrongThread;
                    ++ran;
                });
            }
        });
    }
    for (std::thread& p : posters)
        p.join();
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == kThreads * kCalls; }));
    EXPECT_EQ(wrongThread, 0);
    // Only the target's loop dispatches, so its total must equal all 2000 posted calls.
    EXPECT_EQ(target.dispatched(), size_t(kThreads * kCalls));
}

// ---- Security ------------------------------------------------------------------------------

// Process-wide and once only, so it runs in a child process of its own.
int SecurityOnceThenTooLate() {
    // Valid arguments; every call to it below differs only in when and where it is made.
    auto init = [] {
        return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    };
    int failures = 0;
    auto expect = [&](HRESULT got, HRESULT want, const char* what) {
        if (got != want) {
            fprintf(stderr, "%s: %s, expected %s\n", what, DescribeHResult(got).c_str(),
                    DescribeHResult(want).c_str());
            ++failures;
        }
    };
    // Made before this thread has COM, so it fails with CO_E_NOTINITIALIZED and does not use up
    // the single allowed call.
    expect(init(), CO_E_NOTINITIALIZED, "without COM");
    ComInit com;
    // An authentication level out of range is refused, and the refusal does not use up the call
    // either, so the next valid call still gets S_OK.
    expect(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 99, 3, nullptr, 0, nullptr),
           E_INVALIDARG, "authentication level out of range");
    expect(init(), S_OK, "first call");
    expect(init(), RPC_E_TOO_LATE, "second call");
    HRESULT other = S_OK;
    // Another thread with COM of its own is still too late, since the setting belongs to the whole
    // process.
    std::thread([&] {
        ComInit threadCom;
        other = init();
    }).join();
    expect(other, RPC_E_TOO_LATE, "another thread");
    // Each mismatch has been printed to stderr; the exit code carries only pass or fail.
    return failures == 0 ? 0 : 1;
}

TEST(ApartmentSecurity, OncePerProcessThenTooLate) {
    // The threadsafe style re-executes the test binary for the child, so the child starts with
    // security not yet set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty pattern accepts any stderr output, so only the exit code decides.
    EXPECT_EXIT(std::exit(SecurityOnceThenTooLate()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korva::test
