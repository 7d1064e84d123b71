#include "platform/rpc/detail/unanswering_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

namespace korva::rpc::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Mark {
    std::string why;
    uint16_t port = 0;
    bool rechecking = false;
    Clock::time_point lastRecheck{};  // epoch: the first failing call starts one at once
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Mark> hosts;
    // Lets every call to an answering machine pass without the lock.
    std::atomic<size_t> count{0};
};

// Never destroyed: a background connection may end after the program has returned from main.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

bool IsLoopback(const std::string& host) {
    if (host == "localhost")
        return true;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

// The key of a mark: the host for the whole machine, "host]port" for one port of it.
std::string MarkKey(const std::string& host, std::optional<uint16_t> port) {
    return port ? host + "]" + std::to_string(*port) : host;
}

void Unmark(Registry& r, const std::string& key) {
    auto it = r.hosts.find(key);
    if (it == r.hosts.end())
        return;
    if (it->second.rechecking) {
        it->second.why.clear();  // lifted; the running background connection removes it
        return;
    }
    r.hosts.erase(it);
    r.count.fetch_sub(1, std::memory_order_release);
}

}  // namespace

void NoteUnanswered(const std::string& host, uint16_t port, bool wholeMachine,
                    const std::string& what) {
    if (IsLoopback(host))
        return;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto [it, added] =
        r.hosts.try_emplace(MarkKey(host, wholeMachine ? std::nullopt : std::optional(port)));
    it->second.port = port;
    it->second.why = host + " port " + std::to_string(port) + " did not answer " + what +
                     "; calls to " + (wholeMachine ? host : "that port") +
                     " fail at once until a new connection to it is answered (tried every " +
                     std::to_string(kRecheckInterval.count()) + " s while calls are made)";
    if (added)
        r.count.fetch_add(1, std::memory_order_release);
}

void NoteAnswered(const std::string& host, uint16_t port) {
    Registry& r = TheRegistry();
    if (r.count.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard lock(r.mutex);
    Unmark(r, MarkKey(host, std::nullopt));
    Unmark(r, MarkKey(host, port));
}

UnansweredState CheckUnanswered(const std::string& host, uint16_t port) {
    UnansweredState state;
    Registry& r = TheRegistry();
    if (r.count.load(std::memory_order_acquire) == 0)
        return state;
    std::lock_guard lock(r.mutex);
    for (const std::string& key : {MarkKey(host, std::nullopt), MarkKey(host, port)}) {
        auto it = r.hosts.find(key);
        if (it == r.hosts.end() || it->second.why.empty())
            continue;
        Mark& mark = it->second;
        state.unanswered = true;
        state.why = mark.why;
        const auto now = Clock::now();
        if (!mark.rechecking && now - mark.lastRecheck >= kRecheckInterval) {
            mark.rechecking = true;
            mark.lastRecheck = now;
            state.recheckNow = true;
            state.recheckPort = mark.port;
            state.recheckMark = key;
        }
        break;
    }
    return state;
}

void RecheckEnded(const std::string& mark, bool answered) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.hosts.find(mark);
    if (it == r.hosts.end())
        return;
    it->second.rechecking = false;
    if (answered || it->second.why.empty()) {
        r.hosts.erase(it);
        r.count.fetch_sub(1, std::memory_order_release);
    }
}

void ForgetUnansweredHosts() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.hosts.clear();
    r.count.store(0, std::memory_order_release);
}

}  // namespace korva::rpc::detail
