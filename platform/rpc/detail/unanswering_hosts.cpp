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
    std::string why;  // empty once lifted while a background connection was under way
    std::string what;
    uint16_t port = 0;  // the port that did not answer
    bool wholeMachine = false;
    bool rechecking = false;
    Clock::time_point lastRecheck{};  // epoch: the first failing call starts one at once
};

std::string Why(const std::string& host, const Mark& mark) {
    return host + " port " + std::to_string(mark.port) + " did not answer " + mark.what +
           "; calls to " + (mark.wholeMachine ? host : "that port") +
           " fail at once until a new connection to it is answered (tried every " +
           std::to_string(kRecheckInterval.count()) + " s while calls are made)";
}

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
    Mark& mark = it->second;
    mark.port = port;
    mark.what = what;
    mark.wholeMachine = wholeMachine;
    mark.why = Why(host, mark);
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
            // The port called now: for a machine marked through another port (a server's
            // port a firewall drops), an answer here shows the machine is there.
            state.recheckPort = port;
            state.recheckMark = key;
        }
        break;
    }
    return state;
}

void RecheckEnded(const std::string& key, uint16_t port, bool answered) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.hosts.find(key);
    if (it == r.hosts.end())
        return;
    Mark& mark = it->second;
    mark.rechecking = false;
    if (!answered && !mark.why.empty())
        return;
    const bool otherPort = mark.wholeMachine && port != mark.port && !mark.why.empty();
    Mark portMark = mark;
    r.hosts.erase(it);
    r.count.fetch_sub(1, std::memory_order_release);
    if (!otherPort)
        return;
    // The machine answers on another port: only the port that did not answer stays marked,
    // so a firewall that drops one server's port does not keep the whole machine failing.
    const std::string host = key;
    portMark.wholeMachine = false;
    portMark.why = Why(host, portMark);
    portMark.lastRecheck = {};
    if (r.hosts.try_emplace(MarkKey(host, portMark.port), std::move(portMark)).second)
        r.count.fetch_add(1, std::memory_order_release);
}

void ForgetUnansweredHosts() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.hosts.clear();
    r.count.store(0, std::memory_order_release);
}

}  // namespace korva::rpc::detail
