// The simulation server as a local server of dcomd on loopback: the reads per second that twenty
// client processes get together, each reading 50 items as fast as it can, and the time from
// CoCreateInstanceEx through the service to a server object that has answered a call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "tests/support/child_process.h"
#include "tests/support/local_server.h"
#include "tests/support/private_registry.h"

namespace {

using namespace korva::test;

// The service hosting the simulation server, for the whole benchmark program.
HostedSimulationServer* Hosted() {
    static PrivateRegistry registry;
    static HostedSimulationServer hosted;
    return hosted.problem().empty() ? &hosted : nullptr;
}

// Range: the seconds each of the twenty clients reads.
void BM_Reads50_TwentyClients(benchmark::State& state) {
    constexpr int kClients = 20;
    HostedSimulationServer* hosted = Hosted();
    if (!hosted) {
        state.SkipWithError("the service did not start");
        return;
    }
    const std::string seconds = std::to_string(state.range(0));
    unsigned long long reads = 0, errors = 0;
    for (auto _ : state) {
        ChildOptions options = hosted->Client();
        options.deadline = std::chrono::seconds(2 * state.range(0) + 60);
        std::vector<std::unique_ptr<Child>> clients;
        for (int i = 0; i < kClients; ++i)
            clients.push_back(std::make_unique<Child>(
                READ_CLIENT_PROGRAM, std::vector<std::string>{"--seconds", seconds}, options));
        for (auto& client : clients) {
            std::string ready, summary;
            unsigned long long n = 0, e = 0;
            if (!client->ReadLine(ready) || !client->ReadLine(summary) ||
                std::sscanf(summary.c_str(), "reads %llu errors %llu", &n, &e) != 2)
                ++errors;
            reads += n;
            errors += e;
            client->Wait();
        }
    }
    if (errors) {
        state.SkipWithError("reads failed");
        return;
    }
    const double total = static_cast<double>(state.iterations() * state.range(0));
    state.counters["reads/s"] = static_cast<double>(reads) / total;
    state.counters["items/s"] = static_cast<double>(reads) * 50 / total;
    state.counters["reads/s per client"] = static_cast<double>(reads) / total / kClients;
}
BENCHMARK(BM_Reads50_TwentyClients)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// CoCreateInstanceEx through the service (the activation, the surrogate's answer, the
// object's first call over a new connection at packet integrity), a GetStatus, and the release.
void BM_ActivateAndConnect(benchmark::State& state) {
    ComInit com(COINIT_MULTITHREADED);
    korva::opc::RegisterOpcMarshalling();
    HostedSimulationServer* hosted = Hosted();
    if (!hosted) {
        state.SkipWithError("the service did not start");
        return;
    }
    const CLSID clsid = HostedSimulationServer::Class();
    for (auto _ : state) {
        MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
        HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &request);
        ComPtr<IOPCServer> server;
        server.Attach(static_cast<IOPCServer*>(request.pItf));
        OPCSERVERSTATUS* status = nullptr;
        if (SUCCEEDED(hr))
            hr = server->GetStatus(&status);
        if (FAILED(hr)) {
            state.SkipWithError(("activation failed: " + HResultName(hr)).c_str());
            return;
        }
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
}
BENCHMARK(BM_ActivateAndConnect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
