#include "tests/support/loopback_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/child_process.h"

extern char** environ;

namespace korva::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTcpdump = "/usr/bin/tcpdump";
constexpr const char* kTshark = "/usr/bin/tshark";

// Reads what is ready on `fd` into `into` until `until` is in it or `deadline` passes.
bool ReadUntil(int fd, const std::string& until, Clock::time_point deadline, std::string* into) {
    while (into->find(until) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        into->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool HaveCaptureTools() {
    return access(kTcpdump, X_OK) == 0 && access(kTshark, X_OK) == 0;
}

LoopbackCapture::LoopbackCapture(std::string path, std::string filter) : path_(std::move(path)) {
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errpipe[1], 2);
    // -Z root: Debian's tcpdump otherwise drops to its own user, which may not write into the
    // test's private directory. -U with --immediate-mode: each packet is in the file at once.
    std::vector<std::string> args = {
        kTcpdump, "-Z", "root", "--immediate-mode", "-B", "32768", "-i", "lo", "-U", "-w", path_};
    std::istringstream words(filter);
    for (std::string word; words >> word;)
        args.push_back(word);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(errpipe[1]);
    err_ = errpipe[0];
    if (pid_ > 0)
        listening_ =
            ReadUntil(err_, "listening on", Clock::now() + std::chrono::seconds(20), &log_);
}

LoopbackCapture::~LoopbackCapture() {
    Stop();
}

std::string LoopbackCapture::Stop() {
    if (pid_ > 0) {
        // SIGINT lets tcpdump flush and close the file.
        kill(pid_, SIGINT);
        WaitForChild(pid_, std::chrono::seconds(20));
        pid_ = -1;
    }
    if (err_ >= 0) {
        ReadUntil(err_, "\x01", Clock::now() + std::chrono::seconds(2), &log_);  // to its end
        close(err_);
        err_ = -1;
    }
    return log_;
}

std::vector<std::string> ReadCapture(const std::string& capture,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds deadline) {
    std::vector<std::string> args = {"-r", capture};
    args.insert(args.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.deadline = deadline;
    const ChildResult run = RunChild(kTshark, args, options);
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    // A tshark that failed (a filter it cannot read, a file it cannot open) says so in a line
    // of its own, so that no caller takes its silence for a clean capture.
    if (run.exitCode != 0)
        lines.push_back("tshark failed (exit " + std::to_string(run.exitCode) + "): " + run.err);
    return lines;
}

std::vector<std::string> CaptureComplaints(const std::string& capture, const std::string& sender,
                                           const std::vector<uint16_t>& ports,
                                           const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    for (uint16_t port : ports) {
        args.push_back("-d");
        args.push_back("tcp.port==" + std::to_string(port) + ",dcerpc");
    }
    args.push_back("-Y");
    args.push_back("(" + sender +
                   ") && (_ws.malformed || (dcerpc && _ws.expert.severity >= 0x00600000 && "
                   "!tcp.analysis.flags))");
    return ReadCapture(capture, args);
}

}  // namespace korva::test
