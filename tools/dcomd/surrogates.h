// The surrogate processes of the activation service: one per hosted class, started on the
// class's first activation and started again after it ended or failed, so that a server module
// that crashes takes down its own surrogate and never the service.
//
// The service talks to a surrogate over a channel of its own, a socket given to it as descriptor
// 3 ("--channel 3"), one line each way per step; its standard output and error, which the
// modules it hosts may write to, go to the service's log, each line marked with the program's
// name, its process id and its class:
//   surrogate: "ready" once the module is loaded and its object exporter listens
//              ("fail XXXXXXXX" and exit when it cannot)
//   service:   "create 0|1 USER {IID} {IID}..."  (1: the class object; USER the activating
//              account "DOMAIN\user" in hexadecimal UTF-8, "-" for none, so that the
//              references handed out are bound to that client)
//   surrogate: "ok <hex>" with the activation properties of the answer (the exporter's OXID,
//              bindings and IRemUnknown, an OBJREF per interface), or "fail XXXXXXXX"
// A surrogate that ends, whether asked to or not, is reaped at once and its end logged (its exit
// code or the signal that killed it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dcom/activation.h"
#include "tools/dcomd/log.h"

namespace korva::dcomd {

// A surrogate did not start or answer as it must (crashed, timed out, said nonsense).
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);

class Surrogates {
  public:
    struct Options {
        std::string program;                 // the surrogate program
        std::vector<std::string> arguments;  // after "--clsid {CLSID}"
        // More arguments for one class's surrogate, after those (may be empty).
        std::function<std::vector<std::string>(const CLSID&)> classArguments;
        std::chrono::milliseconds timeout{30000};
        Log log;
    };
    explicit Surrogates(Options options);
    ~Surrogates();  // ends every surrogate
    Surrogates(const Surrogates&) = delete;
    Surrogates& operator=(const Surrogates&) = delete;

    // Activates in the class's surrogate, starting it when none runs (`program` instead of the
    // surrogate program when not empty: a local server, given "-Embedding" first); a surrogate that
    // has died since, or dies or fails to answer now, is ended and the activation tried once more
    // in a new one. CO_E_SERVER_EXEC_FAILURE when that fails too; the surrogate's own failure
    // otherwise. Thread-safe: activations of one class wait for each other, of different
    // classes run at once.
    HRESULT Activate(const CLSID& clsid, const std::string& program, const std::string& user,
                     const dcom::ActivationRequest& request, bool classFactory,
                     dcom::ActivationReply* reply);

    // The process id of the class's running surrogate, 0 when none (for tests and logs).
    pid_t ProcessOf(const CLSID& clsid);

  private:
    struct Process;
    struct Watched;
    std::shared_ptr<Process> Slot(const CLSID& clsid);
    bool Start(Process& p, const CLSID& clsid, const std::string& program);
    void End(Process& p, std::string_view why);
    HRESULT Ask(Process& p, const std::string& line, dcom::ActivationReply* reply, bool* broken);

    // The watch over every surrogate's end and output, on a thread of its own.
    void Watch(uint64_t id, pid_t pid, int output, std::string name, std::string clsid);
    bool HasEnded(uint64_t id);
    bool ReapLocked(Watched& w, int options, std::vector<std::string>* lines);
    void WatchLoop();
    void Wake();

    Options options_;
    std::mutex mutex_;
    std::map<CLSID, std::shared_ptr<Process>> processes_;

    std::mutex watchMutex_;
    std::map<uint64_t, std::unique_ptr<Watched>> watched_;
    uint64_t nextWatch_ = 1;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    std::thread watcher_;
};

// How a child ended, from its wait status: "exited with code 3", "killed by signal 9 (Killed)".
std::string DescribeExit(int status);

// The status of a surrogate's "fail XXXXXXXX" answer: exactly eight hexadecimal digits naming a
// failure; nullopt for anything else.
std::optional<HRESULT> ParseFailure(std::string_view answer);

}  // namespace korva::dcomd
