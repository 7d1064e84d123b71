// Load on one activation service: twenty client processes, each reading a group of fifty items of
// the simulation server at full speed for KORVA_LOAD_SECONDS (30 in the default build, shorter
// under the sanitizers); no read may fail, and the surrogate must hold what it held before.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "tests/dcom/local_server_support.h"

namespace korva::test {
namespace {

constexpr int kClients = 20;

TEST_F(LocalSimulationServer, TwentyClientsReadFiftyItemsAtFullSpeed) {
    RecordProperty("seconds", KORVA_LOAD_SECONDS);
    const DcomdService::Counts baseline = BaselineAfterOneClient();
    const pid_t surrogate = service->SurrogateOf(SimulationServerClass());
    ASSERT_NE(surrogate, 0);

    ChildOptions options = Client();
    // Their own deadline: the reading time, and as long again for starting and ending.
    options.deadline = std::chrono::seconds(2 * KORVA_LOAD_SECONDS + 60);
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Child>(
            READ_CLIENT_PROGRAM,
            std::vector<std::string>{"--seconds", std::to_string(KORVA_LOAD_SECONDS)}, options));
    unsigned long long reads = 0;
    for (auto& client : clients) {
        std::string ready, summary;
        EXPECT_TRUE(client->ReadLine(ready));
        EXPECT_TRUE(client->ReadLine(summary));
        unsigned long long n = 0, errors = 0;
        EXPECT_EQ(std::sscanf(summary.c_str(), "reads %llu errors %llu", &n, &errors), 2)
            << summary;
        EXPECT_EQ(errors, 0u);
        reads += n;
        const ChildResult end = client->Wait();
        EXPECT_EQ(end.exitCode, 0) << end.err;
    }
    RecordProperty("reads", std::to_string(reads));
    EXPECT_GT(reads, static_cast<unsigned long long>(kClients));

    EXPECT_EQ(service->SurrogateOf(SimulationServerClass()), surrogate)
        << "one surrogate all along";
    ExpectBackToBaseline(baseline);
}

// Twenty client programs started together while the service has no surrogate yet: all of them
// log on at once, each with several connections, while the surrogate starts; none may be refused.
TEST_F(LocalSimulationServer, TwentyClientsStartedTogetherAreAllServed) {
    ChildOptions options = Client();
    options.deadline = std::chrono::seconds(60);
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Child>(
            READ_CLIENT_PROGRAM, std::vector<std::string>{"--seconds", "1"}, options));
    for (auto& client : clients) {
        std::string ready, summary;
        client->ReadLine(ready);
        client->ReadLine(summary);
        const ChildResult end = client->Wait();
        EXPECT_EQ(end.exitCode, 0) << end.err;
    }
}

}  // namespace
}  // namespace korva::test
