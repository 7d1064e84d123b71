// DCOM on loopback: one IOPCSyncIO::Read of 50 items through a proxy to the simulation server
// in another process, at packet integrity (every fragment signed) and at privacy, beside the
// same read in process and beside a raw TCP ping-pong of the read's request and reply sizes,
// with the ratios to it below the table.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/dcom/socket_octets.h"
#include "bench/support/ratio_reporter.h"
#include "bench/support/raw_tcp.h"
#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/proxy.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace {

using namespace korva;

constexpr DWORD kItems = 50;

// A private registry with the simulation server registered, a users file, and the server
// process; torn down by main while the COM runtime still runs.
struct Setup {
    test::PrivateRegistry registry;
    std::string users = registry.directory() + "/users";
    std::unique_ptr<test::Child> server;
    std::vector<std::vector<uint8_t>> objrefs;

    Setup() {
        if (FILE* f = std::fopen(users.c_str(), "w")) {
            std::fputs("BENCH:runner:Bench-Password-1\n", f);
            std::fclose(f);
        }
        chmod(users.c_str(), 0600);
        if (FAILED(test::RegisterSimulationServer()))
            return;
        server =
            std::make_unique<test::Child>(KORVA_DCOM_BENCH_SERVER, std::vector<std::string>{users});
        std::string line;
        for (int n = 0; n < 2 && server->ReadLine(line); ++n) {
            if (line.rfind("objref ", 0) != 0)
                break;
            std::vector<uint8_t> objref;
            for (size_t i = 7; i + 1 < line.size(); i += 2)
                objref.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
            objrefs.push_back(std::move(objref));
        }
    }
    // The proxies, one per level, kept across the benchmark's runs: an OBJREF's reference is
    // taken once, and the object goes with the last proxy.
    std::map<int, ComPtr<IOPCServer>> proxies;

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
    // The proxies go before the server, which the Child kills on its way out.
    ~Setup() { proxies.clear(); }
};

// Not a function's static: that would be destroyed after the runtime's own statics that the
// proxies made after it, and their release would run into freed memory.
std::unique_ptr<Setup> theSetup;

Setup& TheSetup() {
    if (!theSetup)
        theSetup = std::make_unique<Setup>();
    return *theSetup;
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

// What one read at packet integrity puts on the wire each way (privacy seals in place: the
// same sizes), measured on the proxy's connection over a few reads.
bench::Octets Read50Octets() {
    static const bench::Octets octets = [] {
        constexpr int kReads = 8;
        IOPCServer* server = TheSetup().Proxy(5);
        if (!server)
            return bench::Octets{};
        Group group(server);
        if (!group.io || group.handles.size() != kItems)
            return bench::Octets{};
        const auto before = bench::SocketOctets();
        for (int n = 0; n < kReads; ++n) {
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            if (FAILED(
                    group.io->Read(OPC_DS_DEVICE, kItems, group.handles.data(), &states, &errors)))
                return bench::Octets{};
            for (DWORD i = 0; i < kItems; ++i)
                VariantClear(&states[i].vDataValue);
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
        }
        const bench::Octets all = bench::BusiestBetween(before, bench::SocketOctets());
        return bench::Octets{all.sent / kReads, all.received / kReads};
    }();
    return octets;
}

// The floor for the read: a raw TCP round trip of its request and reply sizes.
void BM_RawTcpPingPong_Read50(benchmark::State& state) {
    ComInit com(COINIT_MULTITHREADED);
    opc::RegisterOpcMarshalling();
    const bench::Octets octets = Read50Octets();
    state.counters["request"] = static_cast<double>(octets.sent);
    state.counters["reply"] = static_cast<double>(octets.received);
    bench::RawTcpPingPong(state, octets.sent, octets.received);
}
BENCHMARK(BM_RawTcpPingPong_Read50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::RatioReporter reporter({{"BM_SyncRead50_Loopback/5", "BM_RawTcpPingPong_Read50"},
                                   {"BM_SyncRead50_Loopback/6", "BM_RawTcpPingPong_Read50"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    ComInit com(COINIT_MULTITHREADED);
    theSetup.reset();
    return 0;
}
