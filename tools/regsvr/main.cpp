// regsvr: registers or unregisters an in-process server module by calling its
// DllRegisterServer or DllUnregisterServer.
//
//     regsvr [-s] [--local | --remote] MODULE   register
//     regsvr [-s] -u MODULE                     unregister
//
// --local and --remote also register the module's classes with this machine's activation
// service dcomd (hosted in a surrogate process for other programs of this computer; with
// --remote for other machines too); unregistering removes that as well.
//
// Exit codes: 0 done, 1 done but the message could not be written, 2 wrong command line, 3 the
// module cannot be loaded, 4 it lacks the entry point, 5 the entry point reported a failure, 6 the
// registry cannot be changed (it cannot be opened, or another process holds it locked).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/registry/registry.h"

namespace {

constexpr int kOutputFailed = 1;
constexpr int kUsage = 2;
constexpr int kCannotLoad = 3;
constexpr int kNoEntryPoint = 4;
constexpr int kEntryPointFailed = 5;
constexpr int kRegistryUnavailable = 6;

int Usage(FILE* out) {
    std::fprintf(out,
                 "usage: regsvr [-s] [-u] [--local | --remote] MODULE\n"
                 "  Calls DllRegisterServer of the shared library MODULE (with -u:\n"
                 "  DllUnregisterServer), which writes (or removes) its classes'\n"
                 "  registration in HKEY_CLASSES_ROOT.\n"
                 "  -u        unregister (also from the activation service)\n"
                 "  -s        silent: no message on success\n"
                 "  --local   also let the activation service dcomd host the module's classes\n"
                 "            for other programs of this computer\n"
                 "  --remote  as --local, and for other machines too\n"
                 "exit codes: 0 done, 2 wrong command line, 3 module cannot be loaded,\n"
                 "  4 entry point missing, 5 entry point failed, 6 registry cannot be changed\n");
    return out == stdout ? 0 : kUsage;
}

// A file given by name is loaded from where it is; a bare name that is no file goes through the
// dynamic loader's search path, as a library name does.
std::string LoadPath(const std::string& module) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(module, ec)) {
        std::filesystem::path absolute = std::filesystem::absolute(module, ec);
        if (!ec)
            return absolute.string();
    }
    return module;
}

// The classes whose InprocServer32 names `module` (the same file, however written).
std::vector<std::string> ClassesOf(const std::string& module) {
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(module, ec);
    std::vector<std::string> out;
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKeyReadOnly("\\CLSID"))
        return out;
    for (const std::string& clsid : reg.GetKeyNames()) {
        TRegistry entry(KEY_READ);
        entry.SetRootKey(HKEY_CLASSES_ROOT);
        if (!entry.OpenKeyReadOnly("\\CLSID\\" + clsid + "\\InprocServer32"))
            continue;
        const std::string path = entry.ReadString("").value_or("");
        std::error_code pathEc;
        if (!path.empty() && std::filesystem::weakly_canonical(path, pathEc) == target && !pathEc)
            out.push_back(clsid);
    }
    return out;
}

// Registers (or, with `hosting` none, removes) the classes with the activation service: the
// class's AppID (its own CLSID) with DllSurrogate, and RemoteActivation for other machines.
enum class Hosting { None, Local, Remote };
bool SetHosting(const std::vector<std::string>& classes, Hosting hosting) {
    RegistryTransaction change;
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    bool ok = change.ok();
    for (const std::string& clsid : classes) {
        if (hosting == Hosting::None) {
            if (reg.OpenKey("\\CLSID\\" + clsid, false) && reg.ValueExists("AppID") &&
                reg.ReadString("AppID").value_or("") == clsid)
                ok = reg.DeleteValue("AppID") && ok;
            if (reg.KeyExists("\\AppID\\" + clsid)) {
                reg.CloseKey();
                ok = reg.DeleteKey("\\AppID\\" + clsid) && ok;
            }
            continue;
        }
        ok = ok && reg.OpenKey("\\CLSID\\" + clsid, false) && reg.WriteString("AppID", clsid);
        ok = ok && reg.OpenKey("\\AppID\\" + clsid, true) && reg.WriteString("DllSurrogate", "") &&
             reg.WriteInteger("RemoteActivation", hosting == Hosting::Remote ? 1 : 0);
    }
    return ok && change.Commit();
}

// Whether something listens where this computer's activation service should: 127.0.0.1 at
// $KORVA_DCOM_PORT, else 135, asked for at most a second.
bool ActivationServiceAnswers() {
    unsigned port = 135;
    if (const char* text = std::getenv("KORVA_DCOM_PORT"); text && *text) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (*end == 0 && value > 0 && value <= 65535)
            port = static_cast<unsigned>(value);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!answered && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        answered = ::poll(&p, 1, 1000) == 1 &&
                   ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return answered;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    Hosting hosting = Hosting::None;
    std::string module;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-u" || arg == "/u")
            unregister = true;
        else if (arg == "-s" || arg == "/s")
            silent = true;
        else if ((arg == "--local" || arg == "--remote") && hosting == Hosting::None)
            hosting = arg == "--local" ? Hosting::Local : Hosting::Remote;
        else if (arg == "-h" || arg == "--help")
            return Usage(stdout);
        else if (arg == "--" && i + 1 == argc - 1 && module.empty())
            module = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && module.empty())
            module = arg;
        else
            return Usage(stderr);
    }
    if (module.empty() || (unregister && hosting != Hosting::None))
        return Usage(stderr);

    const char* entryPoint = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    void* library = dlopen(LoadPath(module).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        std::fprintf(stderr, "regsvr: cannot load %s: %s\n", module.c_str(),
                     why ? why : "unknown reason");
        return kCannotLoad;
    }
    auto call = reinterpret_cast<DllRegisterServerFn>(dlsym(library, entryPoint));
    if (!call) {
        std::fprintf(stderr, "regsvr: %s has no entry point %s\n", module.c_str(), entryPoint);
        dlclose(library);
        return kNoEntryPoint;
    }

    // A module can only answer a code; the registry's own words for why it cannot be changed
    // (a path that cannot be opened, a lock another process holds) are told here.
    {
        RegistryTransaction probe;
        if (!probe.ok()) {
            std::fprintf(stderr, "regsvr: cannot change the registry: %s\n", probe.Error().c_str());
            return kRegistryUnavailable;
        }
    }

    // Unregistering names the classes while the module's own keys still say which they are.
    const std::string modulePath = LoadPath(module);
    if (unregister && !SetHosting(ClassesOf(modulePath), Hosting::None)) {
        std::fprintf(stderr, "regsvr: cannot change the registry: %s\n", RegistryProblem().c_str());
        return kRegistryUnavailable;
    }

    // Modules may use COM while they register.
    ComInit com(COINIT_APARTMENTTHREADED);
    const HRESULT hr = call();
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: %s in %s failed: %s\n", entryPoint, module.c_str(),
                     DescribeHResult(hr).c_str());
        return kEntryPointFailed;
    }
    if (!unregister && hosting != Hosting::None) {
        const std::vector<std::string> classes = ClassesOf(modulePath);
        if (classes.empty()) {
            std::fprintf(stderr, "regsvr: %s registered no class of its own file to host\n",
                         module.c_str());
            return kEntryPointFailed;
        }
        if (!SetHosting(classes, hosting)) {
            std::fprintf(stderr, "regsvr: cannot change the registry: %s\n",
                         RegistryProblem().c_str());
            return kRegistryUnavailable;
        }
        // Registered all the same: the service may be started later.
        if (!ActivationServiceAnswers())
            std::fprintf(stderr,
                         "regsvr: warning: no activation service answers on this computer: start "
                         "dcomd to serve %s; until then each program loads it for itself\n",
                         module.c_str());
    }
    if (!silent && (std::printf("%s in %s succeeded.\n", entryPoint, module.c_str()) < 0 ||
                    std::fflush(stdout) != 0)) {
        std::fprintf(stderr, "regsvr: %s in %s succeeded, but the standard output failed: %s\n",
                     entryPoint, module.c_str(), std::strerror(errno));
        return kOutputFailed;
    }
    // The module stays loaded until the process ends: objects or threads it made while
    // registering must not lose their code.
    return 0;
}
