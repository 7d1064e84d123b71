/*
 * Puts the test process into a network namespace of its own and builds OtherMachine namespaces
 * beside it by running the ip and nft programs as child processes. EnterPrivateNetwork must
 * succeed first: OtherMachinesUnavailable reads its mutex-guarded outcome, and each machine's
 * constructor and each nft call (through FirewallUnavailable) checks that. Each machine gets a
 * numbered name korva-<pid>-<n>, a veth pair kv<n>/kv<n>b and the /30 network 10.231.<n>.0.
 * Commands on the machine's side run through ip netns exec, inside a fresh UTS namespace when the
 * machine has its own host name. Teardown deletes the link, kills what runs in the namespace and
 * deletes it, and each new machine first clears the namespaces of test processes that have died.
 */
#include "tests/support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace korva::test {
namespace {

// Every namespace made here starts with this; RemoveStaleNamespaces only considers names that
// carry it followed by a pid and a dash.
constexpr char kPrefix[] = "korva-";
// The deadline given to RunChild for every ip and nft command and every pids query.
constexpr std::chrono::milliseconds kIpDeadline{10000};

// The first executable of the usual install places; empty when there is none, which
// OtherMachinesUnavailable reports.
std::string IpProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

// Same search for nft; FirewallUnavailable reports an empty result.
std::string NftProgram() {
    for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

// Runs `ip args`; empty when it succeeded, else what it said.
std::string Ip(const std::vector<std::string>& args) {
    ChildOptions options;
    options.deadline = kIpDeadline;
    const ChildResult r = RunChild(IpProgram(), args, options);
    if (r.exitCode == 0)
        return {};
    // The message repeats the whole command, e.g. "ip link set kv3 up: <stderr>", so the failing
    // constructor step can be told apart.
    std::string words = "ip";
    for (const std::string& a : args)
        words += " " + a;
    return words + ": " + (r.err.empty() ? "failed" : r.err);
}

// A new network namespace starts with lo down. This sets IFF_UP by reading lo's flags and writing
// them back through a datagram socket's ioctls, and answers empty or the failing step with errno's
// text.
std::string BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    // Copying at most IFNAMSIZ - 1 bytes keeps the zeroed last byte as the terminator.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("reading lo's flags: ") + std::strerror(errno);
    } else {
        // Only IFF_UP is added; the other flags that were read are written back unchanged.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            error = std::string("bringing lo up: ") + std::strerror(errno);
    }
    close(fd);
    return error;
}

// One entry of /proc/self/task per thread. An unreadable directory gives 0, which
// EnterPrivateNetwork also refuses, because it requires exactly 1.
size_t ThreadCount() {
    size_t n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ignored);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// Shared state of EnterPrivateNetwork, guarded by gEnterMutex. Before entering, gEnterError holds
// why entering failed or that it has not happened; once gEntered is set, it holds the loopback
// outcome, which OtherMachinesUnavailable passes on.
std::mutex gEnterMutex;
bool gEntered = false;
std::string gEnterError = "the test process has not entered a private network";

// Ends whatever still runs in the namespace `name`, then removes it.
void RemoveNamespace(const std::string& name) {
    ChildOptions options;
    options.deadline = kIpDeadline;
    // ip netns pids prints the namespace's processes as whitespace-separated numbers. Pid 1 and
    // this process are never killed, and the namespace is deleted afterwards whatever the kills
    // did.
    const ChildResult pids = RunChild(IpProgram(), {"netns", "pids", name}, options);
    std::istringstream in(pids.out);
    for (long pid = 0; in >> pid;)
        if (pid > 1 && pid != getpid())
            kill(static_cast<pid_t>(pid), SIGKILL);
    Ip({"netns", "delete", name});
}

// Namespaces left by test processes that died before their machines were removed.
void RemoveStaleNamespaces() {
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/run/netns", ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        // For "korva-1234-2", rest is "1234-2", dash is 4 and the owner is 1234. Names like
        // "korva--2" or "korva-x-1" are skipped, so stol only sees digits.
        const std::string rest = name.substr(std::strlen(kPrefix));
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos ||
            rest.substr(0, dash).find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        // Signal 0 only probes. The namespace is removed only when no process has the owner's pid
        // (ESRCH), not when the probe is merely refused.
        if (owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH)
            RemoveNamespace(name);
    }
}

}  // namespace

std::string EnterPrivateNetwork() {
    // After a success, later calls answer empty without unsharing again; a failure before unshare
    // lets the next call try again.
    std::lock_guard lock(gEnterMutex);
    if (gEntered)
        return {};
    if (geteuid() != 0) {
        gEnterError = "making network namespaces needs root (CAP_NET_ADMIN)";
        return gEnterError;
    }
    // unshare moves only the calling thread, so any thread already running would stay in the
    // host's network.
    if (ThreadCount() != 1) {
        gEnterError = "threads were running before the test process entered a private network";
        return gEnterError;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        gEnterError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return gEnterError;
    }
    // Set before lo is brought up, because the move cannot be repeated: a loopback failure becomes
    // the lasting error rather than allowing a second unshare.
    gEntered = true;
    gEnterError = BringLoopbackUp();
    return gEnterError;
}

std::string OtherMachinesUnavailable() {
    {
        std::lock_guard lock(gEnterMutex);
        // Both "not entered" and "entered with lo still down" answer gEnterError.
        if (!gEntered || !gEnterError.empty())
            return gEnterError;
    }
    if (IpProgram().empty())
        return "the ip program (iproute2) is not installed";
    return {};
}

std::string FirewallUnavailable() {
    std::string why = OtherMachinesUnavailable();
    if (why.empty() && NftProgram().empty())
        why = "the nft program (nftables) is not installed";
    return why;
}

OtherMachine::OtherMachine() {
    error_ = OtherMachinesUnavailable();
    if (!error_.empty())
        return;
    RemoveStaleNamespaces();
    // Static and atomic, so machine numbers stay unique within the process; a number is never
    // reused after its machine goes.
    static std::atomic<int> counter{0};
    const int n = ++counter;
    // n becomes the third octet of 10.231.n.0, so it must stay below 256.
    if (n > 250) {
        error_ = "too many machines in one test process";
        return;
    }
    name_ = kPrefix + std::to_string(getpid()) + "-" + std::to_string(n);
    // The test's namespace is its own, so names and addresses there cannot clash with another
    // test process's.
    localLink_ = "kv" + std::to_string(n);
    const std::string remoteLink = localLink_ + "b";
    const std::string net = "10.231." + std::to_string(n) + ".";
    localAddress_ = net + "1";
    address_ = net + "2";
    // The namespace must exist before the veth pair is created with its peer inside it; the
    // machine's own lo is brought up as well.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", name_},
        {"link", "add", localLink_, "type", "veth", "peer", "name", remoteLink, "netns", name_},
        {"addr", "add", localAddress_ + "/30", "dev", localLink_},
        {"link", "set", localLink_, "up"},
        {"-n", name_, "addr", "add", address_ + "/30", "dev", remoteLink},
        {"-n", name_, "link", "set", remoteLink, "up"},
        {"-n", name_, "link", "set", "lo", "up"},
    };
    // Stops at the first failed step, leaving its message in error_. name_ is already set, so the
    // destructor still cleans up what was made.
    for (const auto& step : steps) {
        error_ = Ip(step);
        if (!error_.empty())
            return;
    }
}

OtherMachine::~OtherMachine() {
    if (name_.empty())
        return;
    // Deleting our end of a veth pair removes its peer as well; then the namespace's processes are
    // killed and the namespace is deleted.
    Ip({"link", "delete", localLink_});
    RemoveNamespace(name_);
}

std::string OtherMachine::Launcher() const {
    return IpProgram();
}

std::vector<std::string> OtherMachine::LauncherArguments(
    const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"netns", "exec", name_};
    // With a host name, the program runs under unshare --uts in sh, which sets the name ($0) and
    // execs the program with its arguments ($@), so the started process ends up as the program
    // itself.
    if (!hostName_.empty())
        all.insert(all.end(),
                   {"unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", hostName_});
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ChildResult OtherMachine::Run(const std::string& program, const std::vector<std::string>& args,
                              const ChildOptions& options) const {
    return RunChild(Launcher(), LauncherArguments(program, args), options);
}

std::string OtherMachine::DropTcpTo(uint16_t port) {
    return Firewall("tcp dport " + std::to_string(port) + " drop");
}

std::string OtherMachine::DropTcpToAllBut(uint16_t port) {
    // Only connection requests (SYN without ACK): what the machine itself connects to elsewhere
    // still gets its answers.
    return Firewall("tcp dport != " + std::to_string(port) +
                    " tcp flags & (syn | ack) == syn drop");
}

// Adds `rule` to the machine's incoming traffic, in a table made on first use; the table lives
// in the machine's namespace and goes with it.
std::string OtherMachine::Firewall(const std::string& rule) {
    std::vector<std::string> commands;
    // The table and its input chain (accepting by default) are requested until one call succeeds;
    // after that, rules only go into the same chain.
    if (!firewall_)
        commands = {
            "add table inet korva",
            "add chain inet korva in { type filter hook input priority 0 ; policy accept ; }"};
    commands.push_back("add rule inet korva in " + rule);
    std::string why = Nft(commands);
    // A failed call leaves firewall_ false, so the next call asks for the table and chain again.
    firewall_ = firewall_ || why.empty();
    return why;
}

std::string OtherMachine::ForwardAddressTo(const std::string& inside) {
    // The prerouting dnat rewrites packets addressed to address_ to `inside` before routing, so
    // connections from this side reach the address it has no route to.
    return Nft({"add table ip korva-nat",
                "add chain ip korva-nat pre { type nat hook prerouting priority -100 ; }",
                "add rule ip korva-nat pre ip daddr " + address_ + " dnat to " + inside});
}

// Runs each nft command in the machine's namespace; empty, or why one failed.
std::string OtherMachine::Nft(const std::vector<std::string>& commands) {
    // Checked on every call, so without nft installed the caller gets that reason rather than a
    // failed run.
    std::string why = FirewallUnavailable();
    if (!why.empty())
        return why;
    for (const std::string& command : commands) {
        ChildOptions options;
        options.deadline = kIpDeadline;
        const ChildResult r =
            RunChild(Launcher(), LauncherArguments(NftProgram(), {command}), options);
        if (r.exitCode != 0)
            return "nft " + command + ": " + (r.err.empty() ? "failed" : r.err);
    }
    return {};
}

// Downs the machine's end kv<n>b inside its namespace; our kv<n> stays administratively up but
// loses its carrier.
bool OtherMachine::CutLink() {
    return Ip({"-n", name_, "link", "set", localLink_ + "b", "down"}).empty();
}

bool OtherMachine::RestoreLink() {
    return Ip({"-n", name_, "link", "set", localLink_ + "b", "up"}).empty();
}

bool OtherMachine::AddUnreachableAddress(const std::string& address) {
    // A /32 on the machine's lo: the machine answers on it, but nothing on this side routes to it.
    return Ip({"-n", name_, "address", "add", address + "/32", "dev", "lo"}).empty();
}

}  // namespace korva::test
