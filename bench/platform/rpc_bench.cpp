// Remote procedure calls on loopback: a null call's round trip at each level beside a raw TCP
// ping-pong of the same sizes (what the transport adds over the bare socket), and the
// throughput of 64 KB stubs at privacy level.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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

// A raw TCP ping-pong: the client writes `size` octets, the echo thread answers `size` octets.
void RawTcpPingPong(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        close(listener);
        return;
    }
    auto exact = [](int fd, uint8_t* data, size_t n, bool write) {
        size_t done = 0;
        while (done < n) {
            const ssize_t k = write ? send(fd, data + done, n - done, MSG_NOSIGNAL)
                                    : recv(fd, data + done, n - done, 0);
            if (k <= 0)
                return false;
            done += size_t(k);
        }
        return true;
    };
    std::thread echo([&] {
        const int fd = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> buffer(size);
        while (exact(fd, buffer.data(), size, false) && exact(fd, buffer.data(), size, true)) {
        }
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<uint8_t> buffer(size, 1);
    for (auto _ : state)
        if (!exact(fd, buffer.data(), size, true) || !exact(fd, buffer.data(), size, false)) {
            state.SkipWithError("ping-pong broke");
            break;
        }
    close(fd);
    echo.join();
    close(listener);
}
// The sizes of a null call's PDUs without and with an NTLM trailer.
BENCHMARK(RawTcpPingPong)->Arg(kNullCallPdu)->Arg(kNullCallPdu + 24)->UseRealTime();

}  // namespace
