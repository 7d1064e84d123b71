// Starting, asking and ending surrogate processes.
#include "tools/dcomd/surrogates.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace korva::dcomd {

namespace {

using Clock = std::chrono::steady_clock;

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += static_cast<char>(c);
    return out;
}

bool ParseHex(std::string_view text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0)
        return false;
    out->clear();
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The longest line a surrogate may send: an answer of many interfaces in hexadecimal.
constexpr size_t kMaxLine = 8u << 20;

}  // namespace

struct Surrogates::Process {
    std::mutex mutex;  // one activation at a time per class
    pid_t pid = 0;
    int input = -1;   // the surrogate's standard input
    int output = -1;  // its standard output
    std::string buffer;

    void Forget() {
        if (input >= 0)
            close(input);
        if (output >= 0)
            close(output);
        pid = 0;
        input = output = -1;
        buffer.clear();
    }

    // One line within the deadline; false at its end, at end of file or on an error.
    bool ReadLine(Clock::time_point deadline, std::string* line) {
        for (;;) {
            const size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                *line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return true;
            }
            if (buffer.size() > kMaxLine)
                return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{output, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = read(output, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    bool WriteLine(const std::string& line) {
        std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            // MSG-less write on a pipe: SIGPIPE is ignored by the service (see main).
            const ssize_t n = write(input, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

Surrogates::Surrogates(Options options) : options_(std::move(options)) {
    if (!options_.log)
        options_.log = [](LogPriority, std::string_view) {};
}

Surrogates::~Surrogates() {
    std::lock_guard lock(mutex_);
    for (auto& [clsid, p] : processes_) {
        std::lock_guard plock(p->mutex);
        End(*p, "the service stops");
    }
}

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
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    std::vector<std::string> args{options_.program};
    if (!program.empty())
        args = {program, "-Embedding"};
    args.insert(args.end(), {"--clsid", id});
    args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        options_.log(LogPriority::Error, "cannot start the surrogate " + args[0] + " for " + id);
        return false;
    }
    p.pid = pid;
    p.input = toChild[1];
    p.output = fromChild[0];
    p.buffer.clear();
    std::string line;
    if (!p.ReadLine(Clock::now() + options_.timeout, &line) || line != "ready") {
        End(p, line.empty() ? "it did not get ready" : "it answered \"" + line + "\"");
        return false;
    }
    options_.log(LogPriority::Info, "surrogate " + std::to_string(pid) + " hosts " + id);
    return true;
}

void Surrogates::End(Process& p, std::string_view why) {
    if (p.pid == 0)
        return;
    const pid_t pid = p.pid;
    p.Forget();
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    options_.log(LogPriority::Warning,
                 "surrogate " + std::to_string(pid) + " ended: " + std::string(why));
}

HRESULT Surrogates::Ask(Process& p, const std::string& line, dcom::ActivationReply* reply,
                        bool* broken) {
    std::string answer;
    if (!p.WriteLine(line) || !p.ReadLine(Clock::now() + options_.timeout, &answer)) {
        *broken = true;
        return CO_E_SERVER_EXEC_FAILURE;
    }
    std::vector<uint8_t> properties;
    if (answer.starts_with("ok ") && ParseHex(std::string_view(answer).substr(3), &properties) &&
        SUCCEEDED(dcom::DecodeActivationPropertiesOut(properties, reply)))
        return S_OK;
    if (answer.starts_with("fail ") && answer.size() == 13) {
        const HRESULT hr = static_cast<HRESULT>(std::stoul(answer.substr(5), nullptr, 16));
        if (FAILED(hr))
            return hr;
    }
    *broken = true;
    return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT Surrogates::Activate(const CLSID& clsid, const std::string& program,
                             const std::string& user, const dcom::ActivationRequest& request,
                             bool classFactory, dcom::ActivationReply* reply) {
    static const char digits[] = "0123456789abcdef";
    std::string client;
    for (unsigned char c : user) {
        client += digits[c >> 4];
        client += digits[c & 15];
    }
    std::string line =
        std::string("create ") + (classFactory ? "1 " : "0 ") + (client.empty() ? "-" : client);
    for (const IID& iid : request.iids)
        line += " " + Narrow(GuidToString(iid));
    auto p = Slot(clsid);
    std::lock_guard lock(p->mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A surrogate that died since its last activation is found out here.
        if (p->pid != 0 && waitpid(p->pid, nullptr, WNOHANG) == p->pid) {
            options_.log(LogPriority::Warning, "surrogate " + std::to_string(p->pid) + " had died");
            p->Forget();
        }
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

}  // namespace korva::dcomd
