// The opc tool against the simulation server as a local server of this computer: registered for
// the activation service, which hosts it in its surrogate on loopback. Every name of this
// computer reaches the same server process, so a value one opc process writes is what the next
// one reads.
#include <gtest/gtest.h>

#include "opc/opc_access.h"
#include "tests/support/child_process.h"
#include "tests/support/local_server.h"

namespace korva::test {
namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(OpcToolOnLoopback, EveryNameOfThisComputerReachesTheOneLocalServer) {
    HostedSimulationServer hosted;
    ASSERT_EQ(hosted.problem(), "");
    // Held for the whole test, so the server's plant lives between the opc processes.
    ComInit com(COINIT_MULTITHREADED);
    ComPtr<IOPCServer> held;
    ASSERT_TRUE(ConnectToServer(std::u16string_view(u""), u"OPCSim.Server", held));
    const pid_t surrogate = hosted.service().SurrogateOf(HostedSimulationServer::Class());
    ASSERT_GT(surrogate, 0) << "the server lives in the service's surrogate";

    auto opc = [&](std::vector<std::string> args, const std::string& machine) {
        if (!machine.empty())
            args.insert(args.end(), {"-m", machine});
        ChildResult r = RunChild(OPC_TOOL_PATH, args, hosted.Client());
        EXPECT_FALSE(r.timedOut);
        return r;
    };
    const std::string names[] = {"", "127.0.0.1", "localhost"};
    int written = 0;
    for (const std::string& machine : names) {
        SCOPED_TRACE("machine \"" + machine + "\"");
        ChildResult r = opc({"status", "OPCSim.Server"}, machine);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("State:        RUNNING (1)")) << r.out;

        r = opc({"browse", "OPCSim.Server", "-o", "csv"}, machine);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "\nRegisters.I4\n")) << r.out;

        const std::string value = std::to_string(++written * 11);
        r = opc({"write", "OPCSim.Server", "Registers.I4", value}, machine);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        r = opc({"read", "OPCSim.Server", "Registers.I4", "-o", "csv"}, machine);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "\nRegisters.I4," + value + ",GOOD,192,")) << r.out;
    }
    EXPECT_EQ(hosted.service().SurrogateOf(HostedSimulationServer::Class()), surrogate)
        << "one server process served them all";
}

}  // namespace
}  // namespace korva::test
