// Costs of NTLM security apart from the transport: protecting one request fragment and checking
// it on the other side (integrity, and privacy with its sealing), and one whole token exchange
// between our client and our server, which is what a new connection pays once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rpc/detail/ntlm_session.h"
#include "platform/rpc/security.h"

namespace {

using namespace korva::rpc;

// NTLMv2 flags with 128-bit keys, key exchange and extended session security.
constexpr uint32_t kFlags = 0xe28a8235;

void ProtectAndCheck(benchmark::State& state, bool seal) {
    std::array<uint8_t, 16> key;
    key.fill(0x55);
    auto client = detail::NtlmSession::Make(kFlags, key, true);
    auto server = detail::NtlmSession::Make(kFlags, key, false);
    const size_t stub = static_cast<size_t>(state.range(0));
    // Header, stub, sec_trailer, signature: the layout of a request fragment.
    std::vector<uint8_t> fragment(24 + stub + 8 + 16, 0x5a);
    const std::span<uint8_t> covered(fragment.data(), fragment.size() - 16);
    const std::span<uint8_t> body(fragment.data() + 24, stub);
    const std::span<uint8_t, 16> signature(fragment.data() + fragment.size() - 16, 16);
    for (auto _ : state) {
        if (!client->Sign(covered, seal ? body : std::span<uint8_t>{}, signature) ||
            !server->Verify(covered, seal ? body : std::span<uint8_t>{}, signature))
            state.SkipWithError("verification failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stub));
}

void BM_NtlmIntegrity(benchmark::State& state) {
    ProtectAndCheck(state, false);
}
BENCHMARK(BM_NtlmIntegrity)->Arg(64)->Arg(64 * 1024);

void BM_NtlmPrivacy(benchmark::State& state) {
    ProtectAndCheck(state, true);
}
BENCHMARK(BM_NtlmPrivacy)->Arg(64)->Arg(64 * 1024);

void BM_NtlmExchange(benchmark::State& state) {
    char dir[] = "/tmp/korva-ntlm-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    ServerSecurityConfig config;
    config.usersFile = std::string(dir) + "/users";
    std::ofstream(config.usersFile) << "WORKS:alice:Secret-1\n";
    chmod(config.usersFile.c_str(), 0600);
    for (auto _ : state) {
        auto client = MakeClientSecurity(AuthType::Ntlm, AuthLevel::Privacy,
                                         {"WORKS", "alice", "Secret-1"}, "server");
        std::unique_ptr<SecurityContext> server;
        MakeServerSecurity(AuthType::Ntlm, AuthLevel::Privacy, config, "bench", &server);
        std::vector<uint8_t> negotiate, challenge, authenticate, none;
        if (FAILED(client->Step({}, &negotiate)) || FAILED(server->Step(negotiate, &challenge)) ||
            FAILED(client->Step(challenge, &authenticate)) ||
            FAILED(server->Step(authenticate, &none)))
            state.SkipWithError("the exchange failed");
    }
    unlink(config.usersFile.c_str());
    rmdir(dir);
}
BENCHMARK(BM_NtlmExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
