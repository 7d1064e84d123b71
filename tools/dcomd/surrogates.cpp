// Starting, asking, watching and ending surrogate processes.
#include "tools/dcomd/surrogates.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "tools/dcomd/channel_limits.h"

// The service's environment, handed unchanged to each surrogate by posix_spawn.
extern char** environ;

namespace korva::dcomd {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor a surrogate finds its channel on.
constexpr int kChannelFd = 3;

// Keeps only the low byte of each UTF-16 code unit; the text forms of GUIDs it is given come
// through unchanged.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += static_cast<char>(c);
    return out;
}

// Two hexadecimal digits per octet, so "0aff" gives {0x0a, 0xff}; an odd length or any non-digit
// fails, and the end check rejects a pair that from_chars reads only partly.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0)
        return false;
    out->clear();
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t v = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc() || end != text.data() + i + 2)
            return false;
        out->push_back(v);
    }
    return true;
}

// The longest line of a surrogate's output that goes to the log as one; longer ones are cut.
constexpr size_t kMaxLogLine = 4096;
// How much of a nonsensical answer the log shows.
constexpr size_t kShownAnswer = 120;

// Keeps the first kShownAnswer characters, turns control and non-ASCII octets into '?' so a log
// line cannot be broken up, and appends "..." when text was cut.
std::string Shown(std::string_view line) {
    std::string out;
    for (char c : line.substr(0, kShownAnswer))
        out += c >= 0x20 && c < 0x7f ? c : '?';
    if (line.size() > kShownAnswer)
        out += "...";
    return out;
}

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Also -1 when the call itself fails, so callers fall back to watching the output's end.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string DescribeExit(int status) {
    if (WIFEXITED(status))
        return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        std::string text = "killed by signal " + std::to_string(signal);
        if (const char* name = strsignal(signal))
            text += std::string(" (") + name + ")";
        if (WCOREDUMP(status))
            text += ", core dumped";
        return text;
    }
    // Neither exited nor signalled (for example stopped): the raw status number is shown.
    return "ended with status " + std::to_string(status);
}

std::optional<HRESULT> ParseFailure(std::string_view answer) {
    constexpr std::string_view kFail = "fail ";
    // Exactly "fail " and eight characters, so "fail 80004005" passes while "fail 8000405" or a
    // trailing space does not.
    if (!answer.starts_with(kFail) || answer.size() != kFail.size() + 8)
        return std::nullopt;
    const std::string_view digits = answer.substr(kFail.size());
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-' ||
        digits.front() == '+')
        return std::nullopt;
    const HRESULT hr = static_cast<HRESULT>(value);
    // "fail 00000000" names success, not a failure, and so counts as nonsense rather than a
    // failure to return.
    if (!FAILED(hr))
        return std::nullopt;
    return hr;
}

// One per class, shared through Slot; its mutex is held for a whole activation, including any
// start, so pid, channel and buffer change only under it.
struct Surrogates::Process {
    std::mutex mutex;  // one activation at a time per class
    pid_t pid = 0;
    uint64_t watch = 0;  // its entry in the watch
    int channel = -1;    // the service's end of the surrogate's channel
    std::string buffer;

    // Drops the service's side without killing anything (End does that); afterwards pid is 0, so
    // the next activation starts a new surrogate.
    void Forget() {
        if (channel >= 0)
            close(channel);
        pid = 0;
        watch = 0;
        channel = -1;
        buffer.clear();
    }

    enum class Got { Line, TooLong, Nothing };
    // One line within the deadline: Line; TooLong for a line past kMaxAnswerLine, read to its
    // end and dropped (the channel stays in step); Nothing at the deadline, at end of file or
    // on an error.
    Got ReadLine(Clock::time_point deadline, std::string* line) {
        // Bytes after a newline stay in buffer for the next call. Once more than kMaxAnswerLine
        // octets arrive with no newline, they are discarded and reading continues until the
        // newline, so the next answer starts at a line's beginning.
        bool dropping = false;
        for (;;) {
            const size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                *line = dropping ? std::string() : buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return dropping ? Got::TooLong : Got::Line;
            }
            if (buffer.size() > kMaxAnswerLine) {
                dropping = true;
                buffer.clear();
            }
            // Worked out again on each pass, so interruptions and partial reads never stretch the
            // total wait past the one deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return Got::Nothing;
            pollfd p{channel, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return Got::Nothing;
            char chunk[65536];
            const ssize_t n = read(channel, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Got::Nothing;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // MSG_NOSIGNAL makes writing to a surrogate that has closed its end fail with EPIPE instead of
    // raising SIGPIPE in the service.
    bool WriteLine(const std::string& line) {
        const std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = send(channel, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

// A surrogate as the watch sees it: its end (a process descriptor, or its output's end where
// the kernel gives none) and its output, relayed to the log a line at a time.
struct Surrogates::Watched {
    pid_t pid = 0;
    int pidfd = -1;
    int output = -1;
    std::string prefix;  // "NAME[PID] {CLSID}: "
    std::string name;    // the program's own prefix to its lines, "NAME: ", left out
    std::string clsid;
    // Output received but not yet ended by a newline.
    std::string partial;
    // Once set, pid must not be waited on or signalled again, since the id may have been reused.
    bool reaped = false;
    bool endedByService = false;  // End() logs it itself
};

Surrogates::Surrogates(Options options) : options_(std::move(options)) {
    // A no-op log, so later code calls options_.log without checking it.
    if (!options_.log)
        options_.log = [](LogPriority, std::string_view) {};
    // The wake pipe lets other threads interrupt the watch's poll; the watch thread is started
    // only when the pipe could be made.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0)
        watcher_ = std::thread([this] { WatchLoop(); });
}

Surrogates::~Surrogates() {
    {
        // Each surrogate is ended first, holding the slot's mutex so no activation is using it;
        // End needs the watch's entries, so this happens before the watch stops.
        std::lock_guard lock(mutex_);
        for (auto& [clsid, p] : processes_) {
            std::lock_guard plock(p->mutex);
            End(*p, "the service stops");
        }
    }
    {
        std::lock_guard lock(watchMutex_);
        stopping_ = true;
    }
    Wake();
    // The thread is joined before the descriptors in watched_ are closed, so it never polls a
    // closed or reused descriptor.
    if (watcher_.joinable())
        watcher_.join();
    for (auto& [id, w] : watched_) {
        if (w->pidfd >= 0)
            close(w->pidfd);
        if (w->output >= 0)
            close(w->output);
    }
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

// Creates the slot on a class's first use; the shared_ptr keeps it alive for the caller after
// mutex_ is released.
std::shared_ptr<Surrogates::Process> Surrogates::Slot(const CLSID& clsid) {
    std::lock_guard lock(mutex_);
    auto& p = processes_[clsid];
    if (!p)
        p = std::make_shared<Process>();
    return p;
}

pid_t Surrogates::ProcessOf(const CLSID& clsid) {
    auto p = Slot(clsid);
    std::lock_guard lock(p->mutex);
    return p->pid;
}

bool Surrogates::Start(Process& p, const CLSID& clsid, const std::string& program) {
    const std::string id = Narrow(GuidToString(clsid));
    int channel[2], output[2];
    // Both ends are close-on-exec so other children never inherit them; dup2 in the child clears
    // that flag on descriptors 1, 2 and 3.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return false;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    // With no program: [surrogate program, "--clsid", "{...}", "--channel", "3", options, class
    // options]; with program "/srv/x": ["/srv/x", "-Embedding", "--clsid", ...].
    std::vector<std::string> args{options_.program};
    if (!program.empty())
        args = {program, "-Embedding"};
    args.insert(args.end(), {"--clsid", id, "--channel", std::to_string(kChannelFd)});
    args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
    if (options_.classArguments) {
        const std::vector<std::string> more = options_.classArguments(clsid);
        args.insert(args.end(), more.begin(), more.end());
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawn_file_actions_adddup2(&actions, channel[1], kChannelFd);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the program must be given as a path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, so the output pipe reaches end of file and channel reads
    // see an end once the surrogate exits.
    close(channel[1]);
    close(output[1]);
    if (rc != 0) {
        close(channel[0]);
        close(output[0]);
        options_.log(LogPriority::Error, "cannot start the surrogate " + args[0] + " for " + id +
                                             ": " + std::strerror(rc));
        return false;
    }
    std::string name = args[0];
    if (const size_t slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    p.pid = pid;
    p.channel = channel[0];
    p.buffer.clear();
    {
        std::lock_guard lock(watchMutex_);
        p.watch = nextWatch_++;
    }
    // Registered before waiting for "ready", so output written while starting is logged and an
    // early exit is reaped.
    Watch(p.watch, pid, output[0], name, id);
    std::string line;
    // Anything but exactly "ready" within the timeout ends it; a timeout, end of file or too-long
    // line leaves line empty and is logged as not getting ready.
    if (p.ReadLine(Clock::now() + options_.timeout, &line) != Process::Got::Line ||
        line != "ready") {
        End(p, line.empty() ? "it did not get ready" : "it answered \"" + Shown(line) + "\"");
        return false;
    }
    options_.log(LogPriority::Info, "surrogate " + std::to_string(pid) + " hosts " + id);
    return true;
}

void Surrogates::End(Process& p, std::string_view why) {
    // Nothing runs for this slot: nothing to end.
    if (p.pid == 0)
        return;
    const pid_t pid = p.pid;
    bool reapedHere = false;
    {
        std::lock_guard lock(watchMutex_);
        const auto it = watched_.find(p.watch);
        // Killed and reaped under the watch's lock, so that the watch never reaps it in between
        // (after which its process id may be another process's).
        if (it != watched_.end() && !it->second->reaped) {
            // SIGKILL cannot be caught, so the blocking waitpid that follows, holding watchMutex_,
            // returns promptly.
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            it->second->reaped = true;
            it->second->endedByService = true;
            reapedHere = true;
        }
    }
    // Lets the watch drop the process descriptor and, once the output is closed, the entry itself.
    Wake();
    p.Forget();
    // A surrogate the watch had already reaped is not logged here again; the watch logged its end.
    if (reapedHere)
        options_.log(LogPriority::Warning,
                     "surrogate " + std::to_string(pid) + " ended: " + std::string(why));
}

// *broken is set only when the surrogate cannot be trusted any more (write failed, no answer,
// nonsense); a too-long answer or a "fail" answer leaves it running for its other clients.
HRESULT Surrogates::Ask(Process& p, const std::string& line, dcom::ActivationReply* reply,
                        bool* broken) {
    std::string answer;
    const Process::Got got = p.WriteLine(line)
                                 ? p.ReadLine(Clock::now() + options_.timeout, &answer)
                                 : Process::Got::Nothing;
    if (got == Process::Got::Nothing) {
        *broken = true;
        return CO_E_SERVER_EXEC_FAILURE;
    }
    if (got == Process::Got::TooLong) {
        // The surrogate works; its answer is more than the channel carries. Its other clients'
        // objects stay; this client is told what it asked for is too much.
        options_.log(LogPriority::Warning, "surrogate " + std::to_string(p.pid) +
                                               " answered an activation with more than " +
                                               std::to_string(kMaxAnswerLine >> 20) +
                                               " MiB: refused it (E_OUTOFMEMORY)");
        return E_OUTOFMEMORY;
    }
    std::vector<uint8_t> properties;
    if (answer.starts_with("ok ") && ParseHex(std::string_view(answer).substr(3), &properties) &&
        SUCCEEDED(dcom::DecodeActivationPropertiesOut(properties, reply)))
        return S_OK;
    if (const auto hr = ParseFailure(answer))
        return *hr;
    options_.log(LogPriority::Warning, "surrogate " + std::to_string(p.pid) +
                                           " answered an activation with \"" + Shown(answer) +
                                           "\"");
    *broken = true;
    return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT Surrogates::Activate(const CLSID& clsid, const std::string& program,
                             const std::string& user, const dcom::ActivationRequest& request,
                             bool classFactory, dcom::ActivationReply* reply) {
    // Each byte of the account name becomes two lowercase hex digits: "A\b" gives "415c62"; an
    // empty name is sent as "-".
    static const char digits[] = "0123456789abcdef";
    std::string client;
    for (unsigned char c : user) {
        client += digits[c >> 4];
        client += digits[c & 15];
    }
    // For example "create 1 415c62 {IID} {IID}", one IID per requested interface.
    std::string line =
        std::string("create ") + (classFactory ? "1 " : "0 ") + (client.empty() ? "-" : client);
    for (const IID& iid : request.iids)
        line += " " + Narrow(GuidToString(iid));
    auto p = Slot(clsid);
    std::lock_guard lock(p->mutex);
    // At most two tries: the first with the running or a newly started surrogate, the second,
    // after a failed start or a broken answer, with a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A surrogate that ended since its last activation (the watch logged it) is replaced.
        if (p->pid != 0 && HasEnded(p->watch))
            p->Forget();
        if (p->pid == 0 && !Start(*p, clsid, program))
            continue;
        bool broken = false;
        const HRESULT hr = Ask(*p, line, reply, &broken);
        if (!broken)
            return hr;
        End(*p, "it did not answer an activation");
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

// ---- the watch ----------------------------------------------------------------------------

void Surrogates::Watch(uint64_t id, pid_t pid, int output, std::string name, std::string clsid) {
    auto w = std::make_unique<Watched>();
    w->pid = pid;
    w->pidfd = PidFd(pid);
    w->output = output;
    // Non-blocking so the watch, reading while it holds watchMutex_, never waits on a surrogate
    // that has written nothing.
    fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
    // For example "NAME[1234] {CLSID}: " for process 1234.
    w->prefix = name + "[" + std::to_string(pid) + "] " + clsid + ": ";
    w->name = name + ": ";
    w->clsid = std::move(clsid);
    {
        std::lock_guard lock(watchMutex_);
        watched_[id] = std::move(w);
    }
    Wake();
}

// One byte on the wake pipe makes the watch's poll return and rebuild its set; the pipe is
// non-blocking, so a full pipe fails the write while a wake is already waiting.
void Surrogates::Wake() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
    }
}

// True once the process has ended; with WNOHANG a running process makes waitpid return 0, which is
// not w.pid, so the answer is false.
bool Surrogates::ReapLocked(Watched& w, int options, std::vector<std::string>* lines) {
    if (w.reaped)
        return true;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(w.pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (done < 0 && errno == ECHILD) {
        // Reaped by someone else: ended, how is not known here.
        w.reaped = true;
        lines->push_back("surrogate " + std::to_string(w.pid) + " for " + w.clsid + " ended");
        return true;
    }
    if (done != w.pid)
        return false;
    w.reaped = true;
    lines->push_back("surrogate " + std::to_string(w.pid) + " for " + w.clsid +
                     " ended: " + DescribeExit(status));
    return true;
}

// An id no longer watched counts as ended; lines are logged after the lock is released so the log
// callback never runs under watchMutex_.
bool Surrogates::HasEnded(uint64_t id) {
    std::vector<std::string> lines;
    bool ended = true;
    {
        std::lock_guard lock(watchMutex_);
        const auto it = watched_.find(id);
        if (it != watched_.end())
            ended = ReapLocked(*it->second, WNOHANG, &lines);
    }
    for (const std::string& line : lines)
        options_.log(LogPriority::Warning, line);
    return ended;
}

// Each pass builds the poll set under the lock, polls without it, then handles ready descriptors
// under the lock again, collecting log lines to emit once it is released; owners runs parallel to
// fds, and index 0 is the wake pipe.
void Surrogates::WatchLoop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<uint64_t, bool>> owners;  // the entry, and whether it is its output
    for (;;) {
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        owners.assign(1, {0, false});
        {
            std::lock_guard lock(watchMutex_);
            if (stopping_)
                return;
            for (auto it = watched_.begin(); it != watched_.end();) {
                Watched& w = *it->second;
                if (w.reaped && w.pidfd >= 0) {
                    close(w.pidfd);
                    w.pidfd = -1;
                }
                // An entry leaves only once it is reaped and its output has reached its end, so
                // output written just before death is still relayed.
                if (w.reaped && w.output < 0) {
                    it = watched_.erase(it);
                    continue;
                }
                if (w.pidfd >= 0) {
                    fds.push_back({w.pidfd, POLLIN, 0});
                    owners.emplace_back(it->first, false);
                }
                if (w.output >= 0) {
                    fds.push_back({w.output, POLLIN, 0});
                    owners.emplace_back(it->first, true);
                }
                ++it;
            }
        }
        // Any poll failure other than an interruption ends the watch thread.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        std::vector<std::pair<LogPriority, std::string>> lines;
        {
            std::lock_guard lock(watchMutex_);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                // Looked up again by id, since the map could change while poll ran unlocked.
                const auto it = watched_.find(owners[i].first);
                if (it == watched_.end())
                    continue;
                Watched& w = *it->second;
                std::vector<std::string> ended;
                if (!owners[i].second) {
                    ReapLocked(w, WNOHANG, &ended);
                } else if (w.output >= 0) {
                    char chunk[8192];
                    // One read per ready descriptor per pass; any more is picked up by the next
                    // poll.
                    const ssize_t n = read(w.output, chunk, sizeof chunk);
                    if (n > 0)
                        w.partial.append(chunk, static_cast<size_t>(n));
                    // End of file, or an error other than "nothing now", closes this output.
                    const bool end = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
                    // Emits every whole line; a line without a newline is cut at kMaxLogLine, so
                    // 5000 octets give a 4096-octet line and 904 left waiting; at the end whatever
                    // remains is emitted too.
                    for (;;) {
                        size_t cut = w.partial.find('\n');
                        const bool whole = cut != std::string::npos;
                        if (!whole && w.partial.size() < kMaxLogLine &&
                            !(end && !w.partial.empty()))
                            break;
                        if (!whole)
                            cut = std::min(w.partial.size(), kMaxLogLine);
                        std::string_view text(w.partial.data(), cut);
                        // The program's own "NAME: " is dropped since the prefix already names it.
                        if (text.starts_with(w.name))
                            text.remove_prefix(w.name.size());
                        lines.emplace_back(LogPriority::Info, w.prefix + std::string(text));
                        w.partial.erase(0, cut + (whole ? 1 : 0));
                    }
                    if (end) {
                        close(w.output);
                        w.output = -1;
                        // Without a process descriptor, the output's end is the sign to look.
                        if (w.pidfd < 0)
                            ReapLocked(w, WNOHANG, &ended);
                    }
                }
                // Ends that End caused are left out, as End logs them with their reason; exit code
                // 0 is informational, any other end a warning.
                for (std::string& line : ended)
                    if (!w.endedByService)
                        lines.emplace_back(line.ends_with("exited with code 0")
                                               ? LogPriority::Info
                                               : LogPriority::Warning,
                                           std::move(line));
            }
        }
        for (const auto& [priority, line] : lines)
            options_.log(priority, line);
    }
}

}  // namespace korva::dcomd
