// Test support: the activation service dcomd, started for one test (on this computer on a free
// loopback port, or on another machine, netns.h) with a users file, a credentials file for its
// clients, and its log (with its surrogates' lines) collected as it comes; and regsvr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace korva::test {

// The one account of the service's users file and of its clients' credentials file.
inline constexpr char kDcomdDomain[] = "PLANT";
inline constexpr char kDcomdUser[] = "engineer";
inline constexpr char kDcomdPassword[] = "a long passphrase";

// The programs in the build tree.
std::string DcomdProgramPath();
std::string DcomdSurrogatePath();
std::string RegsvrProgramPath();

// Runs `regsvr -s args...` with KORVA_REGISTRY set to `registry` (empty: ours); its exit code,
// or -1 when it did not end normally.
int RunRegsvr(const std::vector<std::string>& args, const std::string& registry = {});

// A users file naming the service's account, for this process's own object exporter
// ($KORVA_DCOM_USERS), which the service's surrogates call back as. One for the whole test
// program, since the exporter, started once, keeps its path; removed when the program ends.
const std::string& CallbackUsersFile();

class DcomdService {
  public:
    struct Options {
        std::string surrogate = DcomdSurrogatePath();
        // More configuration lines ("ping_period = 1\n").
        std::string config;
        const OtherMachine* machine = nullptr;  // where it runs; null: this computer
        std::string address = "127.0.0.1";      // where it listens
        uint16_t port = 0;                      // 0: a free port
        std::string registry = {};              // its registry directory; empty: ours
    };
    // Starts dcomd in the foreground and waits (bounded) until it says where it listens;
    // started() answers whether it did.
    DcomdService();
    explicit DcomdService(const Options& options);
    // Kills the service (and so its surrogates) and removes its files.
    ~DcomdService();
    DcomdService(const DcomdService&) = delete;
    DcomdService& operator=(const DcomdService&) = delete;

    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& directory() const { return dir_; }
    const std::string& usersFile() const { return users_; }
    const std::string& credentialsFile() const { return credentials_; }

    // What a client of this service needs: KORVA_DCOM_PORT and KORVA_CREDENTIALS, as
    // "NAME=value" entries for a child and set in this process by UseFromThisProcess (undone by
    // the destructor).
    std::vector<std::string> ClientEnvironment() const;
    void UseFromThisProcess();

    // Sends `signal` to the service and waits for its end; its exit status (-1 when it did not
    // exit normally). The destructor then has nothing left to stop.
    int Stop(int signal);
    // Starts it again after Stop, on the port it had; answers started().
    bool Restart();

    // The running surrogate the service started for `clsid`, from the process table; 0 when
    // none runs.
    pid_t SurrogateOf(const CLSID& clsid) const;

    // What a surrogate holds: its exporter's objects, interface pointers and ping sets, and
    // its blocks of task memory.
    struct Counts {
        size_t objects = 0, ipids = 0, sets = 0, taskMemory = 0;
        bool operator==(const Counts&) const = default;
    };
    // Asks the surrogate of `clsid` (SIGUSR1) for its counts, which it writes to the log;
    // false when it runs no surrogate or gave no answer within the deadline.
    bool AskCounts(const CLSID& clsid, Counts* counts) const;

    // Waits until a log line (the service's or a surrogate's) at or after line `from` contains
    // `text`; answers it, empty when none came within `deadline`.
    std::string WaitForLogLine(const std::string& text, size_t from = 0,
                               std::chrono::milliseconds deadline = kWaitDeadline) const;
    size_t LogLineCount() const;
    // The log lines from line `from` on, as collected so far.
    std::vector<std::string> LogLines(size_t from = 0) const;

  private:
    void Launch();
    void ReadLog(int fd);

    Options options_;
    std::string dir_, users_, credentials_, config_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool usedHere_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<std::string> log_;
    bool logEnded_ = false;
    std::thread reader_;
};

}  // namespace korva::test
