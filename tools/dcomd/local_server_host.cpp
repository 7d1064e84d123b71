// Serving one class for the activation service over the channel it gives (see surrogates.h for
// the protocol): the loop shared by dcomd-surrogate and by local server programs.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tools/dcomd/local_server_host.h"

#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/activation.h"
#include "platform/dcom/exporter.h"
#include "tools/dcomd/channel_limits.h"

namespace korva::dcomd {
namespace {

using namespace korva::dcom;

// How many references each OBJREF of an activation hands to the client, as Windows services
// hand out: the client's proxy gives them back when it goes.
constexpr uint32_t kPublicRefs = 5;

std::string HexOf(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The activating account from its hexadecimal text; false for anything else.
bool Unhex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned char c = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, c, 16);
        if (ec != std::errc() || end != text.data() + i + 2)
            return false;
        *out += static_cast<char>(c);
    }
    return true;
}

// The channel to the service: descriptor 3 as the service starts this process ("--channel 3"),
// standard input and output otherwise. Never standard output when the service started it: the
// hosted modules may print there.
class Channel {
  public:
    void Use(int in, int out) {
        in_ = in;
        out_ = out;
    }
    void Answer(const std::string& line) {
        const std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(out_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // the service went: the next read ends the loop
            done += static_cast<size_t>(n);
        }
    }
    enum class Read { Line, End, Quiet };
    // The next line; Quiet when none came within `wait` (negative: wait for ever).
    Read Next(std::string* line, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (const size_t newline = buffer_.find('\n'); newline != std::string::npos) {
                *line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return Read::Line;
            }
            if (buffer_.size() > kMaxRequest)
                return Read::End;
            int timeout = -1;
            if (wait.count() >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return Read::Quiet;
                timeout = static_cast<int>(left.count());
            }
            pollfd p{in_, POLLIN, 0};
            const int ready = poll(&p, 1, timeout);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return Read::End;
            if (ready == 0)
                return Read::Quiet;
            char chunk[65536];
            const ssize_t n = read(in_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Read::End;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    // The longest request the service sends: an activation asking for very many interfaces.
    static constexpr size_t kMaxRequest = 16u << 20;
    int in_ = 0;
    int out_ = 1;
    std::string buffer_;
};

Channel g_channel;

void Answer(const std::string& line) {
    g_channel.Answer(line);
}

std::string Failure(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "fail %08X", static_cast<uint32_t>(hr));
    return text;
}

rpc::AuthLevel LevelOf(const std::string& name) {
    if (name == "none")
        return rpc::AuthLevel::None;
    if (name == "connect")
        return rpc::AuthLevel::Connect;
    if (name == "privacy")
        return rpc::AuthLevel::Privacy;
    return rpc::AuthLevel::Integrity;
}

// The limit an argument sets, or null.
size_t* LimitNamed(const std::string& arg, ExporterOptions* options) {
    if (arg == "--max-connections")
        return &options->connections.maxConnections;
    if (arg == "--max-pending-connections")
        return &options->connections.maxPendingConnections;
    if (arg == "--max-pending-per-address")
        return &options->connections.maxPendingPerHost;
    if (arg == "--request-memory")
        return &options->connections.requestMemory;
    if (arg == "--max-interfaces-per-client")
        return &options->maxInterfacesPerClient;
    if (arg == "--max-ping-sets-per-client")
        return &options->maxPingSetsPerClient;
    return nullptr;
}

// Digits only, not 0, and not so many that they overflow.
bool PositiveCount(const std::string& text) {
    return !text.empty() && text.size() <= 12 &&
           text.find_first_not_of("0123456789") == std::string::npos &&
           text.find_first_not_of('0') != std::string::npos;
}

// One activation: the object (or the class object), one OBJREF per interface.
std::string Activate(IUnknown* classObject, bool classFactory, const std::string& client,
                     const std::vector<IID>& iids, rpc::AuthLevel level) {
    ComPtr<IUnknown> object;
    HRESULT hr = S_OK;
    if (classFactory) {
        hr = classObject->QueryInterface(IID_IUnknown, object.AsOut());
    } else {
        ComPtr<IClassFactory> factory;
        hr = classObject->QueryInterface(IID_IClassFactory, factory.AsOut());
        if (SUCCEEDED(hr))
            hr = factory->CreateInstance(nullptr, IID_IUnknown, object.AsOut());
    }
    if (FAILED(hr))
        return Failure(hr);
    Exporter& exporter = Exporter::Get();
    ActivationReply reply;
    reply.oxid = exporter.OxidValue();
    reply.oxidBindings = exporter.Bindings();
    reply.remUnknown = exporter.RemUnknownIpid();
    reply.authnHint = static_cast<uint32_t>(level);
    size_t served = 0;
    std::vector<ObjRef> handed;
    // Gives back what was marshalled when the answer cannot carry it to the client.
    const auto refuse = [&](HRESULT hr) {
        for (const ObjRef& ref : handed)
            exporter.ReleaseMarshalData(ref);
        return Failure(hr);
    };
    for (const IID& iid : iids) {
        InterfaceResult result{iid, S_OK, {}};
        ObjRef ref;
        result.result = exporter.MarshalInterface(object.Get(), iid, kPublicRefs, client, &ref);
        if (SUCCEEDED(result.result)) {
            handed.push_back(ref);
            result.result = EncodeObjRef(ref, &result.objref);
        }
        if (FAILED(result.result))
            result.objref.clear();
        else
            ++served;
        reply.interfaces.push_back(std::move(result));
    }
    if (served == 0)
        return refuse(reply.interfaces.size() == 1 ? reply.interfaces[0].result : E_NOINTERFACE);
    std::vector<uint8_t> properties;
    hr = EncodeActivationPropertiesOut(reply, &properties);
    if (FAILED(hr))
        return refuse(hr);
    // Very many interfaces (the client may ask for 32,768) make more than the channel carries:
    // refused as the client's request being too much, the surrogate and its objects unharmed.
    if (3 + 2 * properties.size() > kMaxAnswerLine)
        return refuse(E_OUTOFMEMORY);
    return "ok " + HexOf(properties);
}

// How often a lingering process looks whether its clients' objects are gone.
constexpr std::chrono::milliseconds kIdleCheck{250};

std::atomic<bool> g_serving{false};
std::string g_name;  // the program, for its messages

// Answers SIGUSR1 with the counts, on a thread of its own: the signal is blocked everywhere else,
// so the report is never written from inside a signal handler.
void ReportCountsOnSignal(sigset_t signals) {
    std::thread([signals] {
        int signal = 0;
        while (sigwait(&signals, &signal) == 0) {
            if (!g_serving.load())
                continue;
            const ExporterCounts counts = Exporter::Get().Counts();
            std::fprintf(stderr,
                         "%s: counts objects=%zu ipids=%zu sets=%zu "
                         "task-memory=%zu\n",
                         g_name.c_str(), counts.objects, counts.ipids, counts.sets,
                         CoTaskMemLiveBlocks());
            std::fflush(stderr);
        }
    }).detach();
}

constexpr char kUsage[] =
    "Usage: %s [-Embedding] --clsid {CLSID} [--channel FD] [--listen ADDRESS]\n"
    "          [--users FILE] [--minimum-level none|connect|integrity|privacy]\n"
    "          [--allow-ntlmv1] [--ping-period MS] [--linger SECONDS]\n"
    "          [--max-connections N] [--max-pending-connections N]\n"
    "          [--max-pending-per-address N] [--logon-timeout-ms MS] [--request-memory OCTETS]\n"
    "          [--max-interfaces-per-client N] [--max-ping-sets-per-client N]\n"
    "Serves one class for the activation service dcomd, which starts it and speaks to it on\n"
    "the descriptor FD (standard input and output without --channel). With --linger it ends\n"
    "SECONDS after its clients' last object went, keeping an object of the class of its own\n"
    "until then.\n"
    "Not meant to be started by hand.\n";

}  // namespace

int ServeClassForService(int argc, char** argv, const ClassObjectSource& source) {
    g_name = argc > 0 ? std::string(argv[0]) : std::string("local server");
    if (const size_t slash = g_name.rfind('/'); slash != std::string::npos)
        g_name.erase(0, slash + 1);
    const char* name = g_name.c_str();
    CLSID clsid{};
    bool haveClsid = false;
    ExporterOptions options = Exporter::DefaultOptions();
    options.port = 0;
    std::optional<std::chrono::milliseconds> linger;  // none: serve until the service goes
    // The channel first, so that even a complaint about the other arguments reaches the service.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--channel")
            continue;
        char* end = nullptr;
        const long fd = std::strtol(argv[i + 1], &end, 10);
        if (end && *end == '\0' && fd >= 0 && fd < 1024 &&
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0) {
            // Not inherited by whatever the hosted module starts.
            g_channel.Use(static_cast<int>(fd), static_cast<int>(fd));
        } else {
            std::fprintf(stderr, "%s: --channel %s is not an open descriptor\n", name, argv[i + 1]);
            return 2;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(kUsage, name);
            return 0;
        }
        // How Windows starts a local server; this host is only ever started so.
        if (arg == "-Embedding" || arg == "/Embedding")
            continue;
        if (arg == "--allow-ntlmv1") {
            options.security.allowNtlmV1 = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", name, arg.c_str());
            Answer(Failure(E_INVALIDARG));
            return 2;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        if (arg == "--channel") {
            continue;  // taken above
        } else if (arg == "--clsid") {
            const std::u16string wide(value.begin(), value.end());
            haveClsid = SUCCEEDED(CLSIDFromString(wide.c_str(), &clsid));
        } else if (arg == "--listen") {
            options.address = value;
        } else if (arg == "--users") {
            options.security.usersFile = value;
        } else if (arg == "--minimum-level") {
            options.security.minimumLevel = LevelOf(value);
        } else if (const long long seconds = std::strtoll(value.c_str(), &end, 10);
                   arg == "--linger" && end && *end == '\0' && seconds >= 0 && seconds <= 86400) {
            linger = std::chrono::seconds(seconds);
        } else if (const long long ms = std::strtoll(value.c_str(), &end, 10);
                   arg == "--ping-period" && end && *end == '\0' && ms > 0) {
            options.pingPeriod = std::chrono::milliseconds(ms);
        } else if (size_t* limit = LimitNamed(arg, &options); limit && PositiveCount(value)) {
            *limit = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--logon-timeout-ms" && PositiveCount(value)) {
            options.connections.logonTimeout =
                std::chrono::milliseconds(std::strtoll(value.c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr, "%s: unknown argument or bad value: %s %s\n", name, arg.c_str(),
                         value.c_str());
            Answer(Failure(E_INVALIDARG));
            return 2;
        }
    }
    if (!haveClsid) {
        std::fprintf(stderr, "%s: --clsid {CLSID} is needed\n", name);
        Answer(Failure(E_INVALIDARG));
        return 2;
    }
    // Blocked before any thread starts, so that every thread inherits it.
    sigset_t report;
    sigemptyset(&report);
    sigaddset(&report, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &report, nullptr);
    ReportCountsOnSignal(report);
    // Calls reach the module's objects on the exporter's threads: one multithreaded apartment.
    ComInit com(COINIT_MULTITHREADED);
    // The OPC servers' interfaces are what the hosted modules mostly serve.
    korva::opc::RegisterOpcMarshalling();
    // The class object is had before the service is told this process is ready, so that a
    // class that cannot be served is reported once, at the start.
    ComPtr<IUnknown> classObject;
    HRESULT hr = source(clsid, classObject.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr) && !classObject)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = Exporter::Start(options);
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s: cannot serve the class: %s\n", name, DescribeHResult(hr).c_str());
        Answer(Failure(hr));
        return 1;
    }
    g_serving = true;
    Answer("ready");

    // Lingering, the process keeps an object of the class of its own, handed to no client: what
    // the class holds while it has objects (the simulated plant) is then still there for the
    // next client, as a user of a plant expects, and no client's own state (its groups) is kept.
    ComPtr<IUnknown> kept;
    if (linger && linger->count() > 0) {
        ComPtr<IClassFactory> factory;
        if (SUCCEEDED(classObject->QueryInterface(IID_IClassFactory, factory.AsOut())))
            factory->CreateInstance(nullptr, IID_IUnknown, kept.AsOut());
    }
    auto idleSince = std::chrono::steady_clock::now();
    std::string line;
    for (;;) {
        const auto read =
            g_channel.Next(&line, linger ? kIdleCheck : std::chrono::milliseconds(-1));
        if (read == Channel::Read::End)
            break;
        if (read == Channel::Read::Quiet) {
            const auto now = std::chrono::steady_clock::now();
            if (Exporter::Get().Counts().objects != 0)
                idleSince = now;
            else if (now - idleSince >= *linger) {
                std::fprintf(
                    stderr, "%s: no client for %lld s: ending\n", name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(*linger).count()));
                break;
            }
            continue;
        }
        idleSince = std::chrono::steady_clock::now();
        std::istringstream in(line);
        std::string verb, factory, user, text;
        in >> verb >> factory >> user;
        std::vector<IID> iids;
        bool ok = verb == "create" && (factory == "0" || factory == "1") && !user.empty();
        while (ok && in >> text) {
            const std::u16string wide(text.begin(), text.end());
            IID iid{};
            ok = SUCCEEDED(CLSIDFromString(wide.c_str(), &iid));
            iids.push_back(iid);
        }
        std::string client;
        if (!ok || iids.empty() || (user != "-" && !Unhex(user, &client))) {
            Answer(Failure(E_INVALIDARG));
            continue;
        }
        Answer(Activate(classObject.Get(), factory == "1", client, iids,
                        options.security.minimumLevel));
    }
    kept = nullptr;
    // The service closed the channel (it stops, or gave this process up), or no client came
    // back within the linger.
    g_serving = false;
    Exporter::Shutdown();
    return 0;
}

}  // namespace korva::dcomd
