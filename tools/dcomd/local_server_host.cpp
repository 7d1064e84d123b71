// Serving one class for the activation service over standard input and output (see
// surrogates.h for the protocol): the loop shared by dcomd-surrogate and by local server programs.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/dcomd/local_server_host.h"

#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/activation.h"
#include "platform/dcom/exporter.h"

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

std::string Unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

void Answer(const std::string& line) {
    std::cout << line << std::endl;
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
    for (const IID& iid : iids) {
        InterfaceResult result{iid, S_OK, {}};
        ObjRef ref;
        result.result = exporter.MarshalInterface(object.Get(), iid, kPublicRefs, client, &ref);
        if (SUCCEEDED(result.result))
            result.result = EncodeObjRef(ref, &result.objref);
        if (FAILED(result.result))
            result.objref.clear();
        else
            ++served;
        reply.interfaces.push_back(std::move(result));
    }
    if (served == 0)
        return Failure(reply.interfaces.size() == 1 ? reply.interfaces[0].result : E_NOINTERFACE);
    std::vector<uint8_t> properties;
    hr = EncodeActivationPropertiesOut(reply, &properties);
    if (FAILED(hr))
        return Failure(hr);
    return "ok " + HexOf(properties);
}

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
    "Usage: %s [-Embedding] --clsid {CLSID} [--listen ADDRESS] [--users FILE]\n"
    "          [--minimum-level none|connect|integrity|privacy] [--allow-ntlmv1]\n"
    "          [--ping-period MS]\n"
    "Serves one class for the activation service dcomd, which starts it and speaks to it on\n"
    "standard input and output. Not meant to be started by hand.\n";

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
        if (arg == "--clsid") {
            const std::u16string wide(value.begin(), value.end());
            haveClsid = SUCCEEDED(CLSIDFromString(wide.c_str(), &clsid));
        } else if (arg == "--listen") {
            options.address = value;
        } else if (arg == "--users") {
            options.security.usersFile = value;
        } else if (arg == "--minimum-level") {
            options.security.minimumLevel = LevelOf(value);
        } else if (const long long ms = std::strtoll(value.c_str(), &end, 10);
                   arg == "--ping-period" && end && *end == '\0' && ms > 0) {
            options.pingPeriod = std::chrono::milliseconds(ms);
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

    std::string line;
    while (std::getline(std::cin, line)) {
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
        if (!ok || iids.empty()) {
            Answer(Failure(E_INVALIDARG));
            continue;
        }
        Answer(Activate(classObject.Get(), factory == "1", user == "-" ? "" : Unhex(user), iids,
                        options.security.minimumLevel));
    }
    // The service closed the pipe: it stops, or gave this process up.
    g_serving = false;
    Exporter::Shutdown();
    return 0;
}

}  // namespace korva::dcomd
