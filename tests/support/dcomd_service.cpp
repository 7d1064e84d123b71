/*
 * Starts dcomd for one test in a temporary directory of its own, writes its users, credentials and
 * configuration files, and spawns it with standard error piped to a reader thread. That thread
 * appends each log line to log_ under mutex_ and notifies grown_; Launch, AskCounts and callers of
 * WaitForLogLine take LogLineCount() before the event they await, so only lines after it can
 * answer. Stop followed by Restart relaunches on the port it had, and the destructor kills the
 * service, joins the reader and removes the directory. RunRegsvr and a program-wide callback users
 * file serve the same tests.
 */
#include "tests/support/dcomd_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"

// Declared so that Launch can copy this process's environment into the service's.
extern char** environ;

namespace korva::test {

namespace {

constexpr char kListening[] = "listening on ";
// The surrogate's answer to SIGUSR1, as the service's log carries it after the surrogate's name,
// process id and class.
constexpr char kCountsLine[] = "}: counts ";

// The temporary stream is flushed and closed at the end of the statement, so chmod acts on the
// complete file and narrows it to its owner.
void WritePrivateFile(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
    chmod(path.c_str(), 0600);
}

}  // namespace

// A function-local static, built on the first call and destroyed at program exit, so every caller
// gets the same path and the directory goes when the program ends.
const std::string& CallbackUsersFile() {
    static const struct File {
        File() : dir(MakeTempDirectory("korva-callback-users-")), path(dir + "/users") {
            WritePrivateFile(
                path, std::string(kDcomdDomain) + ':' + kDcomdUser + ':' + kDcomdPassword + '\n');
        }
        ~File() { RemoveTree(dir); }
        std::string dir, path;
    } file;
    return file.path;
}

// KORVA_BIN_DIR is a string literal joined to the program name at compile time.
std::string DcomdProgramPath() {
    return KORVA_BIN_DIR "/dcomd";
}

std::string DcomdSurrogatePath() {
    return KORVA_BIN_DIR "/dcomd-surrogate";
}

std::string RegsvrProgramPath() {
    return KORVA_BIN_DIR "/regsvr";
}

int RunRegsvr(const std::vector<std::string>& args, const std::string& registry) {
    // "-s" always comes first, ahead of the caller's arguments.
    std::vector<std::string> all = {"-s"};
    all.insert(all.end(), args.begin(), args.end());
    ChildOptions options;
    // With no registry given, the child inherits this process's KORVA_REGISTRY, if any.
    if (!registry.empty())
        options.environment.push_back("KORVA_REGISTRY=" + registry);
    const ChildResult r = RunChild(RegsvrProgramPath(), all, options);
    // A run that overstayed its deadline answers -1 whatever status the killed child left.
    return r.timedOut ? -1 : r.exitCode;
}

DcomdService::DcomdService() : DcomdService(Options{}) {}

DcomdService::DcomdService(const Options& options)
    : options_(options), dir_(MakeTempDirectory("korva-dcomd-")), port_(options.port) {
    users_ = dir_ + "/users";
    WritePrivateFile(users_,
                     std::string(kDcomdDomain) + ':' + kDcomdUser + ':' + kDcomdPassword + '\n');
    credentials_ = dir_ + "/credentials";
    // The credentials line is the users line with an extra leading "*" field.
    WritePrivateFile(credentials_, std::string("*:") + kDcomdDomain + ':' + kDcomdUser + ':' +
                                       kDcomdPassword + '\n');
    // Launched last, since the configuration it writes names the users file made above.
    Launch();
}

void DcomdService::Launch() {
    const uint16_t port = port_;
    port_ = 0;
    config_ = dir_ + "/dcomd.conf";
    std::ofstream config(config_);
    config << "listen = " << options_.address << ':' << port << "\nusers = " << users_
           << "\nsurrogate = " << options_.surrogate << "\nactivation_timeout = 10\n";
    // The service refuses to start without its registry directory: one that the test names, the
    // test's own (KORVA_REGISTRY), else an empty one of its own, never the user's.
    std::string registry = options_.registry;
    // With KORVA_REGISTRY set here no registry line is written, and the service sees that variable
    // through the copied environment.
    if (registry.empty() && !getenv("KORVA_REGISTRY")) {
        registry = dir_ + "/registry";
        mkdir(registry.c_str(), 0700);
    }
    if (!registry.empty())
        config << "registry = " << registry << '\n';
    // The caller's extra lines follow the generated ones.
    config << options_.config;
    // Closed before the spawn so the service reads the whole file.
    config.close();

    int pipefd[2];
    // On failure pid_ stays -1 and port_ 0, so started() answers false.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptor 2 only, so the child keeps the write end as its
    // standard error and nothing else of the pipe.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    const std::vector<std::string> own = {"--foreground", "--config", config_};
    std::vector<std::string> args = {DcomdProgramPath()};
    args.insert(args.end(), own.begin(), own.end());
    if (options_.machine) {
        // argv[0] becomes the launcher, which posix_spawn runs by that path without searching
        // PATH.
        args = options_.machine->LauncherArguments(DcomdProgramPath(), own);
        args.insert(args.begin(), options_.machine->Launcher());
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its surrogates call clients' sinks back as the service's account.
    std::vector<std::string> environment{"KORVA_CREDENTIALS=" + credentials_};
    // The prefix tested is the 18 characters of "KORVA_CREDENTIALS=", so this process's own value
    // is replaced, not duplicated.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 18) != "KORVA_CREDENTIALS=")
            environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so the reader sees end of file only once the service and
    // every surrogate holding descriptor 2 have closed it.
    close(pipefd[1]);
    if (pid_ <= 0) {
        close(pipefd[0]);
        return;
    }
    // Taken before the reader starts, so after a Restart the previous run's listening line, still
    // in log_, cannot be matched.
    const size_t from = LogLineCount();
    {
        std::lock_guard lock(mutex_);
        // A previous reader left this true; without the reset WaitForLogLine would return at once.
        logEnded_ = false;
    }
    // The log is read as it comes, so that neither the service nor a surrogate ever waits on
    // a full pipe.
    reader_ = std::thread([this, fd = pipefd[0]] { ReadLog(fd); });
    // Its first line says where it listens.
    const std::string mark = kListening + options_.address + ":";
    // Empty when the log ends or the deadline passes first; then port_ stays 0.
    const std::string line = WaitForLogLine(mark, from);
    const size_t at = line.find(mark);
    if (at != std::string::npos)
        port_ = static_cast<uint16_t>(std::stoi(line.substr(at + mark.size())));
}

bool DcomdService::Restart() {
    // Only after Stop (pid_ -1) and after a launch that found its port, which Stop keeps.
    if (pid_ > 0 || port_ == 0)
        return false;
    // The old log pipe ends with the old service and its surrogates.
    if (reader_.joinable())
        reader_.join();
    Launch();
    return started();
}

DcomdService::~DcomdService() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaped so the reader's pipe can end and no zombie remains.
        waitpid(pid_, nullptr, 0);
    }
    // The surrogates see their standard input end with the service and go; the pipe ends
    // when the last of them has.
    if (reader_.joinable())
        reader_.join();
    // Only variables this object set through UseFromThisProcess are removed.
    if (usedHere_) {
        unsetenv("KORVA_CREDENTIALS");
        unsetenv("KORVA_DCOM_PORT");
    }
    RemoveTree(dir_);
}

void DcomdService::ReadLog(int fd) {
    FILE* in = fdopen(fd, "r");
    char line[1024];
    // fgets reads at most 1023 characters at a time, so a longer line arrives as more than one
    // entry.
    while (in && fgets(line, sizeof line, in)) {
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
        grown_.notify_all();
    }
    if (in)
        fclose(in);
    std::lock_guard lock(mutex_);
    // Waiters see the end and return instead of waiting out their deadline.
    logEnded_ = true;
    grown_.notify_all();
}

std::vector<std::string> DcomdService::ClientEnvironment() const {
    return {"KORVA_CREDENTIALS=" + credentials_, "KORVA_DCOM_PORT=" + std::to_string(port_)};
}

void DcomdService::UseFromThisProcess() {
    setenv("KORVA_CREDENTIALS", credentials_.c_str(), 1);
    setenv("KORVA_DCOM_PORT", std::to_string(port_).c_str(), 1);
    usedHere_ = true;
}

int DcomdService::Stop(int signal) {
    // Already stopped or never spawned.
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    const ChildResult end = WaitForChild(pid_, kWaitDeadline);
    // Cleared so the destructor does not signal a process id that may be reused; port_ is kept for
    // Restart.
    pid_ = -1;
    return end.exitCode;
}

pid_t DcomdService::SurrogateOf(const CLSID& clsid) const {
    const std::u16string wide = GuidToString(clsid);
    const std::string id(wide.begin(), wide.end());
    // Scans every numeric /proc entry for a direct child of the service whose command line holds
    // the class's GUID text; after Stop, pid_ is -1 and no process matches.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        long parent = 0;
        // The leading fields of stat are pid, command name, state and parent pid.
        stat >> pid >> comm >> state >> parent;
        // Zombies are skipped since they no longer run; an entry that vanished mid-scan leaves
        // parent 0, which never matches.
        if (parent != pid_ || state == "Z")
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        // The command line's arguments are separated by NUL characters, so the GUID is found
        // inside any one of them.
        std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        if (args.find(id) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

bool DcomdService::AskCounts(const CLSID& clsid, Counts* counts) const {
    const pid_t surrogate = SurrogateOf(clsid);
    if (surrogate <= 0)
        return false;
    // Counted before the signal, so only the answer to this request can match.
    const size_t from = LogLineCount();
    if (kill(surrogate, SIGUSR1) != 0)
        return false;
    const std::string line = WaitForLogLine(kCountsLine, from);
    if (line.empty())
        return false;
    // sizeof counts the terminating NUL, hence the subtraction; "objects=2 ipids=3 sets=1
    // task-memory=5" fills all four fields and answers true.
    std::istringstream in(line.substr(line.find(kCountsLine) + sizeof kCountsLine - 1));
    std::string word;
    size_t seen = 0;
    while (in >> word) {
        const size_t equals = word.find('=');
        // Words without '=' and unknown names are ignored and do not count toward the four.
        if (equals == std::string::npos)
            continue;
        const std::string name = word.substr(0, equals);
        const size_t value = std::stoul(word.substr(equals + 1));
        size_t* field = name == "objects"       ? &counts->objects
                        : name == "ipids"       ? &counts->ipids
                        : name == "sets"        ? &counts->sets
                        : name == "task-memory" ? &counts->taskMemory
                                                : nullptr;
        if (field) {
            *field = value;
            ++seen;
        }
    }
    return seen == 4;
}

std::string DcomdService::WaitForLogLine(const std::string& text, size_t from,
                                         std::chrono::milliseconds deadline) const {
    std::string found;
    std::unique_lock lock(mutex_);
    // The predicate rescans from `from` on each wake-up and also stops once the log has ended; on
    // timeout found stays empty.
    grown_.wait_for(lock, deadline, [&] {
        for (size_t i = from; i < log_.size(); ++i)
            if (log_[i].find(text) != std::string::npos) {
                found = log_[i];
                return true;
            }
        return logEnded_;
    });
    return found;
}

std::vector<std::string> DcomdService::LogLines(size_t from) const {
    std::lock_guard lock(mutex_);
    if (from >= log_.size())
        return {};
    // A copy, taken under the lock, so the caller may read it while the reader keeps appending.
    return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
}

size_t DcomdService::LogLineCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

}  // namespace korva::test
