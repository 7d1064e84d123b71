/*
 * Runs a program as a child process for tests, through posix_spawn, with pipes on its standard
 * input, output and error and one deadline fixed when the Child is built. The constructor spawns
 * the child, writes all of the input and closes the input pipe. ReadLine can then take output a
 * line at a time through a pending buffer, and Wait drains both streams, reaps the child and
 * reports its output, error text, exit code or signal, and whether the deadline passed. The
 * destructor kills and reaps a child that Wait never collected; RunChild is the one-shot form.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace korva::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, because once the deadline has passed poll must return at once rather than get a
// negative timeout, which would block without limit.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Keys each entry by the text before '=' in a map, so extra entries replace inherited ones of the
// same name: an inherited PATH plus "PATH=/x" yields only "PATH=/x". The result comes out sorted
// by name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> entries;
    auto add = [&](const std::string& entry) {
        const size_t equals = entry.find('=');
        entries[entry.substr(0, equals)] = entry;
    };
    for (char** e = environ; *e; ++e)
        add(*e);
    for (const std::string& entry : extra)
        add(entry);
    std::vector<std::string> merged;
    for (auto& [name, entry] : entries)
        merged.push_back(entry);
    return merged;
}

// Spawns `program` with pipes; answers the pid (or -1) and the parent's ends.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const ChildOptions& options, int& in, int& out, int& err) {
    // Every pipe end is close-on-exec; the dup2 copies onto 0, 1 and 2 lose that flag, so these
    // are the only pipe ends the child keeps.
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child starts with default signal handling (a test runner may ignore SIGPIPE).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // argv and envp point into argStrings and envStrings, which must outlive the posix_spawn call.
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = MergedEnvironment(options.environment);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn reports failure through its return value, and pid is forced back to -1 so that
    // Wait reports that the program could not start.
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes the child's ends so that its reads see end of file once the child exits.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    err = errPipe[0];
    return pid;
}

// Retries after EINTR and stops silently on an error or a zero-length write, such as EPIPE from a
// child that closed its input early.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads whatever is ready on `fd` into `into`; false at end of file.
bool ReadSome(int fd, std::string& into) {
    // Does one read per call; a read error counts as end of file too.
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

// Waits for the child's exit until the deadline (polling with a yield, as it is about to end
// once its pipes are closed), then kills it.
void Reap(pid_t pid, Clock::time_point deadline, ChildResult& result) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // Errors other than EINTR, such as no such child, return with the status fields left as
        // they were.
        if (done < 0 && errno != EINTR)
            return;
        // Past the deadline the child is killed and waited for without WNOHANG, so the status then
        // reports the signal.
        if (Clock::now() > deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause {
            0, 1000000
        };  // yield 1 ms between polls
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options) {
    Child child(program, args, options);
    return child.Wait();
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options)
    : deadline_(Clock::now() + options.deadline) {
    int in = -1;
    pid_ = Spawn(program, args, options, in, out_, err_);
    if (in >= 0) {
        // Small inputs fit the pipe; the child reads them before it writes much.
        signal(SIGPIPE, SIG_IGN);
        WriteAll(in, options.input);
        close(in);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    CloseOutput();
    if (err_ >= 0)
        close(err_);
}

// Returns each line with its newline. A last line without one is never returned, because end of
// file returns false and leaves it in pending_ for Wait.
bool Child::ReadLine(std::string& line) {
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return true;
        }
        if (out_ < 0)
            return false;
        pollfd fd{out_, POLLIN, 0};
        // A timeout, an error or an interrupted poll all end the read with false.
        if (poll(&fd, 1, RemainingMs(deadline_)) <= 0)
            return false;
        if (!ReadSome(out_, pending_))
            return false;
    }
}

bool Child::Signal(int signal) {
    return pid_ > 0 && kill(pid_, signal) == 0;
}

void Child::CloseOutput() {
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

ChildResult Child::Wait() {
    ChildResult result;
    if (pid_ <= 0) {
        result.err = "cannot start the program";
        return result;
    }
    // Lines that ReadLine returned are gone; only the unread rest starts result.out.
    result.out = std::move(pending_);
    pending_.clear();
    // Both streams until end of file, so that a child writing much never blocks on a full pipe.
    while (out_ >= 0 || err_ >= 0) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const int ready = poll(fds, 2, RemainingMs(deadline_));
        if (ready < 0 && errno == EINTR)
            continue;
        // On timeout, Reap still gets one waitpid in and then kills the child, because the
        // deadline has already passed.
        if (ready <= 0) {
            result.timedOut = true;
            break;
        }
        // revents also flags hang-up, so end of file closes the stream; poll skips entries whose
        // descriptor is -1, so a closed stream drops out of the loop.
        if (out_ >= 0 && fds[0].revents && !ReadSome(out_, result.out))
            CloseOutput();
        if (err_ >= 0 && fds[1].revents && !ReadSome(err_, result.err)) {
            close(err_);
            err_ = -1;
        }
    }
    Reap(pid_, deadline_, result);
    pid_ = -1;
    return result;
}

// Reaps a process spawned elsewhere under a deadline of its own; out and err stay empty.
ChildResult WaitForChild(pid_t pid, std::chrono::milliseconds deadline) {
    ChildResult result;
    Reap(pid, Clock::now() + deadline, result);
    return result;
}

ChildOptions Within(std::chrono::milliseconds deadline) {
    ChildOptions options;
    options.deadline = deadline;
    return options;
}

// A module that fails to import makes the child exit with a non-zero code, so the answer is false.
bool HavePythonModule(const std::string& module) {
    return RunChild("/usr/bin/python3", {"-c", "import " + module},
                    Within(std::chrono::seconds(30)))
               .exitCode == 0;
}

}  // namespace korva::test
