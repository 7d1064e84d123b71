// DCOM on loopback: one IOPCSyncIO::Read of 50 items through a proxy to the simulation server
// in another process, at packet integrity (every fragment signed) and at privacy, beside the
// same read in process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/proxy.h"

extern char** environ;

namespace {

using namespace korva;

constexpr DWORD kItems = 50;

// A private registry with the simulation server registered, a users file, and the server
// process; torn down at exit.
struct Setup {
    std::string dir, users;
    pid_t child = -1;
    std::vector<std::vector<uint8_t>> objrefs;
    // The proxies, one per level, kept across the benchmark's runs: an OBJREF's reference is
    // taken once, and the object goes with the last proxy.
    std::map<int, ComPtr<IOPCServer>> proxies;

    Setup() {
        char path[] = "/tmp/korva-dcom-bench-XXXXXX";
        if (!mkdtemp(path))
            return;
        dir = path;
        setenv("KORVA_REGISTRY", dir.c_str(), 1);
        users = dir + "/users";
        if (FILE* f = std::fopen(users.c_str(), "w")) {
            std::fputs("BENCH:runner:Bench-Password-1\n", f);
            std::fclose(f);
        }
        chmod(users.c_str(), 0600);
        void* module = dlopen(KORVA_OPCSIM_MODULE, RTLD_NOW);
        auto reg = module
                       ? reinterpret_cast<DllRegisterServerFn>(dlsym(module, "DllRegisterServer"))
                       : nullptr;
        if (!reg || FAILED(reg()))
            return;
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* args[] = {const_cast<char*>(KORVA_DCOM_BENCH_SERVER), users.data(), nullptr};
        if (posix_spawn(&child, KORVA_DCOM_BENCH_SERVER, &actions, nullptr, args, environ) != 0)
            child = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        for (int n = 0; n < 2; ++n) {
            std::string line;
            char c;
            while (read(out[0], &c, 1) == 1 && c != '\n')
                line += c;
            if (line.rfind("objref ", 0) != 0)
                break;
            std::vector<uint8_t> objref;
            for (size_t i = 7; i + 1 < line.size(); i += 2)
                objref.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
            objrefs.push_back(std::move(objref));
        }
        close(out[0]);
    }
    // The proxy at `level` (5 or 6), made on first use.
    IOPCServer* Proxy(int level) {
        ComPtr<IOPCServer>& proxy = proxies[level];
        const size_t index = level == 5 ? 0 : 1;
        if (!proxy && index < objrefs.size()) {
            dcom::ProxySecurity security;
            security.identity = {"BENCH", "runner", "Bench-Password-1"};
            security.authLevel = static_cast<rpc::AuthLevel>(level);
            dcom::UnmarshalInterface(std::span<const uint8_t>(objrefs[index]), std::nullopt,
                                     security, IID_IOPCServer, proxy.AsOut());
        }
        return proxy.Get();
    }
    ~Setup() {
        proxies.clear();
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// A group of 50 items of the server and their handles.
struct Group {
    ComPtr<IOPCSyncIO> io;
    std::vector<OPCHANDLE> handles;
    HRESULT hr = S_OK;

    IOPCServer* server;
    OPCHANDLE group = 0;

    ~Group() {
        io.Reset();
        if (group)
            server->RemoveGroup(group, FALSE);
    }
    explicit Group(IOPCServer* s) : server(s) {
        DWORD rate = 0;
        ComPtr<IOPCItemMgt> items;
        hr = server->AddGroup(u"bench", TRUE, 1000, 1, nullptr, nullptr, 0, &group, &rate,
                              IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.AsOut()));
        if (FAILED(hr))
            return;
        static const char16_t* kIds[] = {u"Signals.Sine",   u"Signals.Ramp",    u"Signals.Counter",
                                         u"Registers.R8",   u"Registers.I4",    u"Registers.BSTR",
                                         u"Registers.BOOL", u"Signals.Constant"};
        std::vector<OPCITEMDEF> defs(kItems);
        for (DWORD i = 0; i < kItems; ++i) {
            defs[i].szItemID = const_cast<LPWSTR>(kIds[i % std::size(kIds)]);
            defs[i].szAccessPath = const_cast<LPWSTR>(u"");
            defs[i].bActive = TRUE;
            defs[i].hClient = i;
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        hr = items->AddItems(kItems, defs.data(), &results, &errors);
        if (hr != S_OK)
            return;
        for (DWORD i = 0; i < kItems; ++i)
            handles.push_back(results[i].hServer);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        items.As(&io);
    }
};

void Read(benchmark::State& state, IOPCServer* server) {
    Group group(server);
    if (!group.io || group.handles.size() != kItems) {
        state.SkipWithError(("no group of 50 items: " + HResultName(group.hr)).c_str());
        return;
    }
    for (auto _ : state) {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        if (FAILED(group.io->Read(OPC_DS_DEVICE, kItems, group.handles.data(), &states, &errors))) {
            state.SkipWithError("Read failed");
            return;
        }
        for (DWORD i = 0; i < kItems; ++i)
            VariantClear(&states[i].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_SyncRead50_InProcess(benchmark::State& state) {
    ComInit com(COINIT_MULTITHREADED);
    Setup& setup = TheSetup();
    CLSID clsid;
    ComPtr<IOPCServer> server;
    if (setup.objrefs.empty() || FAILED(CLSIDFromProgID(u"OPCSim.Server", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                                server.AsOut()))) {
        state.SkipWithError("no simulation server");
        return;
    }
    Read(state, server.Get());
}
BENCHMARK(BM_SyncRead50_InProcess)->Unit(benchmark::kMicrosecond);

// Range: the authentication level (5 integrity, 6 privacy).
void BM_SyncRead50_Loopback(benchmark::State& state) {
    ComInit com(COINIT_MULTITHREADED);
    opc::RegisterOpcMarshalling();
    IOPCServer* server = TheSetup().Proxy(static_cast<int>(state.range(0)));
    if (!server) {
        state.SkipWithError("cannot reach the server process");
        return;
    }
    Read(state, server);
}
BENCHMARK(BM_SyncRead50_Loopback)->Arg(5)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
