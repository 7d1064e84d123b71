// dcomd: this machine's DCOM activation service. Serves IRemoteSCMActivator and IActivation
// on TCP 135 (or the configured endpoints) and hosts the classes registered for it in
// surrogate processes. See docs/remote.md.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry/registry.h"
#include "tools/dcomd/journal.h"
#include "tools/dcomd/service.h"
#include "tools/dcomd/startup.h"

namespace {

constexpr int kUsage = 2;
constexpr int kConfig = 3;
constexpr int kListen = 4;

int Usage(FILE* out) {
    std::fprintf(out,
                 "usage: dcomd [--foreground] [--config FILE] [--listen ADDRESS:PORT]...\n"
                 "  The DCOM activation service: lets programs on this and other machines\n"
                 "  create objects of the classes registered for it (regsvr --local or\n"
                 "  --remote), each class hosted in a surrogate process of its own.\n"
                 "  --foreground        stay attached to the terminal (what systemd runs)\n"
                 "  --config FILE       settings: listen, users, surrogate, registry,\n"
                 "                      minimum_level, allow_ntlmv1, activation_timeout,\n"
                 "                      ping_period, linger, the limits max_connections,\n"
                 "                      max_pending_connections, max_pending_per_address,\n"
                 "                      logon_timeout, request_memory,\n"
                 "                      max_interfaces_per_client, max_ping_sets_per_client,\n"
                 "                      log, log_target (see docs/remote.md)\n"
                 "  --listen ADDR:PORT  where to listen, instead of the file's (repeatable);\n"
                 "                      the default is 0.0.0.0:135\n"
                 "  Logs to standard error, or to the journal with log_target = journal;\n"
                 "  detached, to the journal or else to syslog, never to the terminal.\n"
                 "exit codes: 0 stopped by SIGTERM or SIGINT, 2 wrong command line,\n"
                 "  3 unusable configuration, 4 cannot listen\n");
    return out == stdout ? 0 : kUsage;
}

std::mutex logMutex;
// Set once before the service starts, when the configuration asks for the journal or the
// service detaches.
std::unique_ptr<korva::dcomd::JournalWriter> journal;
// Detached, the terminal is left alone: what the journal does not take goes to syslog. The last
// error is kept for the starting terminal, which hears why the service could not start.
bool detached = false;
std::string lastError;

void WriteLine(korva::dcomd::LogPriority priority, std::string_view line) {
    if (detached && priority == korva::dcomd::LogPriority::Error) {
        std::lock_guard lock(logMutex);
        lastError = line;
    }
    if (journal && journal->Send(priority, line))
        return;
    if (detached) {
        syslog(static_cast<int>(priority), "%.*s", static_cast<int>(line.size()), line.data());
        return;
    }
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "dcomd: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// Standard input, output and error onto /dev/null once detached: nothing reaches the terminal,
// and whoever started the service waiting for its output's end is not held.
void LeaveTerminal() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    if (null > 2)
        close(null);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korva::dcomd;
    bool foreground = false;
    std::string configFile;
    std::vector<Endpoint> listen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return Usage(stdout);
        if (arg == "--foreground") {
            foreground = true;
        } else if (arg == "--config" && i + 1 < argc) {
            configFile = argv[++i];
        } else if (arg == "--listen" && i + 1 < argc) {
            Endpoint e;
            if (!ParseEndpoint(argv[++i], &e)) {
                std::fprintf(stderr, "dcomd: --listen needs ADDRESS:PORT, not %s\n", argv[i]);
                return kUsage;
            }
            listen.push_back(e);
        } else {
            return Usage(stderr);
        }
    }
    Config config;
    std::string error;
    if (!configFile.empty() && !ReadConfigFile(configFile, &config, &error)) {
        std::fprintf(stderr, "dcomd: %s\n", error.c_str());
        return kConfig;
    }
    if (!listen.empty())
        config.listen = listen;
    if (!config.registry.empty())
        setenv("KORVA_REGISTRY", config.registry.c_str(), 1);
    // Set-ups that can never work are refused now, naming what to fix, not at the first logon.
    std::vector<std::string> warnings;
    const auto problems = SetUpProblems(config, configFile, ::RegistryDirectory(), &warnings);
    for (const std::string& problem : problems)
        std::fprintf(stderr, "dcomd: %s\n", problem.c_str());
    if (!problems.empty())
        return kConfig;

    // A surrogate that dies leaves a broken pipe: that is an answer, not a reason to stop.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before any thread starts, so that every thread leaves them to sigwait below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    int ready[2] = {-1, -1};
    if (!foreground) {
        // Detached: the parent returns once the child listens (or has failed to), with its
        // answer, so that a starting script sees the outcome.
        if (pipe(ready) != 0)
            return kListen;
        const pid_t child = fork();
        if (child < 0)
            return kListen;
        if (child > 0) {
            close(ready[1]);
            char code = kListen;
            if (read(ready[0], &code, 1) != 1)
                code = kListen;
            return code;
        }
        close(ready[0]);
        setsid();
        detached = true;
        openlog("dcomd", LOG_PID, LOG_DAEMON);
    }

    if (config.logTarget == Config::LogTarget::Journal || detached)
        journal = std::make_unique<JournalWriter>("dcomd");
    for (const std::string& warning : warnings)
        WriteLine(LogPriority::Warning, warning);
    Service service(config, WriteLine);
    const HRESULT hr = service.Start();
    const char code = FAILED(hr) ? kListen : 0;
    if (ready[1] >= 0) {
        // The starting terminal hears why it failed; a service that runs leaves it.
        if (code != 0) {
            std::lock_guard lock(logMutex);
            std::fprintf(stderr, "dcomd: %s\n", lastError.c_str());
        } else {
            LeaveTerminal();
        }
        (void)!write(ready[1], &code, 1);
        close(ready[1]);
    }
    if (code != 0)
        return code;

    int signal = 0;
    sigwait(&stop, &signal);
    WriteLine(LogPriority::Notice,
              std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    service.Stop();
    return 0;
}
