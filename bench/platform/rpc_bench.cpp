// Remote procedure calls on loopback: a null call's round trip at each level beside a raw TCP
// ping-pong of the same sizes (what the transport adds over the bare socket), with their ratios
// below the table, and the throughput of 64 KB stubs at privacy level.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "bench/support/raw_tcp.h"
#include "platform/rpc/client.h"
#include "platform/rpc/server.h"

namespace {

using namespace korva::rpc;

const SyntaxId kBenchInterface{MakeGuid("0F7E2A4C-5B6D-4E8F-9A0B-1C2D3E4F5A6B"), 1, 0};

// The request and response PDUs of a null call: a request header (24 octets) and a response
// header (24 octets), each with a 16-octet NTLM trailer at integrity and privacy.
constexpr size_t kNullCallPdu = 24;

// A server with a null operation (0) and a sink (1) that answers nothing, reached by NTLM with
// an account of its own.
struct BenchServer {
    std::string usersFile;
    std::unique_ptr<Server> server;
    uint16_t port = 0;

    BenchServer() {
        char path[] = "/tmp/korva-rpc-bench-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            const std::string line = "BENCH:runner:Bench-Password-1\n";
            [[maybe_unused]] auto n = write(fd, line.data(), line.size());
            fchmod(fd, 0600);
            close(fd);
            usersFile = path;
        }
        ServerOptions options;
        options.security.usersFile = usersFile;
        options.security.minimumLevel = AuthLevel::None;
        options.security.log = [](std::string_view) {};
        server = std::make_unique<Server>(options);
        server->Register(kBenchInterface, 2,
                         [](const CallContext&, std::span<const uint8_t>,
                            std::vector<uint8_t>*) -> uint32_t { return 0; });
        server->Listen("127.0.0.1", 0, &port);
    }
    ~BenchServer() {
        server->Stop();
        if (!usersFile.empty())
            unlink(usersFile.c_str());
    }
};

BenchServer& Shared() {
    static BenchServer server;
    return server;
}

ClientOptions Options(AuthLevel level) {
    ClientOptions o;
    o.authType = level == AuthLevel::None ? AuthType::None : AuthType::Ntlm;
    o.authLevel = level;
    o.identity = {"BENCH", "runner", "Bench-Password-1"};
    o.maxConnections = 1;
    return o;
}

void RpcNullCall(benchmark::State& state, AuthLevel level) {
    Client client("127.0.0.1", Shared().port, Options(level));
    CallReply reply;
    if (HRESULT hr = client.Call({kBenchInterface, 0}, &reply); FAILED(hr)) {
        state.SkipWithError(("call failed: " + DescribeHResult(hr)).c_str());
        return;
    }
    for (auto _ : state) {
        if (client.Call({kBenchInterface, 0}, &reply) != S_OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(RpcNullCall, none, AuthLevel::None)->UseRealTime();
BENCHMARK_CAPTURE(RpcNullCall, connect, AuthLevel::Connect)->UseRealTime();
BENCHMARK_CAPTURE(RpcNullCall, integrity, AuthLevel::Integrity)->UseRealTime();
BENCHMARK_CAPTURE(RpcNullCall, privacy, AuthLevel::Privacy)->UseRealTime();

void RpcPrivacyThroughput(benchmark::State& state) {
    Client client("127.0.0.1", Shared().port, Options(AuthLevel::Privacy));
    const std::vector<uint8_t> stub(64 * 1024, 0x5A);
    CallReply reply;
    if (HRESULT hr = client.Call({kBenchInterface, 1, stub}, &reply); FAILED(hr)) {
        state.SkipWithError(("call failed: " + DescribeHResult(hr)).c_str());
        return;
    }
    for (auto _ : state) {
        if (client.Call({kBenchInterface, 1, stub}, &reply) != S_OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stub.size()));
}
BENCHMARK(RpcPrivacyThroughput)->UseRealTime();

void RawTcpPingPong(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    korva::bench::RawTcpPingPong(state, size, size);
}
// The sizes of a null call's PDUs without and with an NTLM trailer.
BENCHMARK(RawTcpPingPong)->Arg(kNullCallPdu)->Arg(kNullCallPdu + 24)->UseRealTime();

}  // namespace

// Each level's null call against the raw round trip of its PDUs' sizes.
int main(int argc, char** argv) {
    const std::string bare = "RawTcpPingPong/" + std::to_string(kNullCallPdu);
    const std::string signed_ = "RawTcpPingPong/" + std::to_string(kNullCallPdu + 24);
    return korva::bench::RunWithRatios(argc, argv,
                                       {{"RpcNullCall/none", bare},
                                        {"RpcNullCall/connect", signed_},
                                        {"RpcNullCall/integrity", signed_},
                                        {"RpcNullCall/privacy", signed_}});
}
