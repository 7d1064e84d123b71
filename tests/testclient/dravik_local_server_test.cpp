// The test client against the simulation server as a local server of this computer's activation
// service: its objects live in the service's surrogate, shared with every other program, and
// its shutdown notice comes back to the window through the client's own object exporter.
#include <signal.h>

#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/local_server.h"
#include "tests/testclient/dravik_test_support.h"

namespace {

using namespace dravik_test;
using korva::test::Child;
using korva::test::HostedSimulationServer;

class DravikWithLocalServer : public DravikTest {
  protected:
    void SetUp() override {
        DravikTest::SetUp();
        if (HasFatalFailure())
            return;
        hosted.emplace();
        ASSERT_EQ(hosted->problem(), "");
    }
    void TearDown() override {
        // The connection goes while the service still runs, so that its references are given
        // back rather than reclaimed.
        form.reset();
        hosted.reset();
        DravikTest::TearDown();
    }

    std::optional<HostedSimulationServer> hosted;
};

// A model whose one block reads `itemId` of this computer's simulation server.
std::string WriteReaderModel(const std::string& directory, const std::string& itemId) {
    const std::string path = directory + "/reader.kmd";
    std::ofstream(path, std::ios::binary)
        << "KORVA MODEL 1\r\nlibrary libvirelon.so\r\nblock Reader\r\n"
           "801265\r\n\r\nOPCSim.Server\r\n1\r\n"
        << itemId << "\r\n0\r\n0\r\n0\r\n100\r\n0\r\nend block\r\nend model\r\n";
    return path;
}

// The value column of a CSV line "time,value".
std::string ValueOf(const std::string& line) {
    const size_t comma = line.find(',');
    std::string value = comma == std::string::npos ? "" : line.substr(comma + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

// Reads `korva`'s CSV lines until one shows `value`; false at its end or deadline.
bool WaitForKorvaValue(Child& korva, const std::string& value) {
    std::string line;
    while (korva.ReadLine(line))
        if (ValueOf(line) == value)
            return true;
    return false;
}

TEST_F(DravikWithLocalServer, DravikWritesARegisterThatARunningKorvaModelReads) {
    korva::test::ChildOptions options = hosted->Client();
    options.deadline = std::chrono::seconds(60);
    Child korva(KORVA_PROGRAM,
                {"run", WriteReaderModel(hosted->service().directory(), "Registers.R8"),
                 "--duration", "600", "--step", "0.1", "--realtime", "--csv", "-"},
                options);
    ASSERT_TRUE(korva.started());
    // The block has connected once it hands over the register's first reading.
    ASSERT_TRUE(WaitForKorvaValue(korva, "0")) << korva.Wait().err;

    ConnectThroughDialog(kSimServer);
    AddThroughDialog(QStringLiteral("Registers.R8"));
    ASSERT_TRUE(WaitForLineValue(0, QStringLiteral("0")));
    WriteThroughDialog(0, QStringLiteral("42.5"));
    EXPECT_TRUE(recorder->boxes.empty());

    EXPECT_TRUE(WaitForKorvaValue(korva, "42.5")) << "the running model never read the write";
    ASSERT_TRUE(korva.Signal(SIGINT));
    const korva::test::ChildResult end = korva.Wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_NE(hosted->service().SurrogateOf(HostedSimulationServer::Class()), 0);
}

TEST_F(DravikWithLocalServer, ShutdownNoticeOfTheServerInItsSurrogateReachesTheWindow) {
    ConnectThroughDialog(kSimServer);
    ASSERT_TRUE(form->Connected);
    ASSERT_NE(hosted->service().SurrogateOf(HostedSimulationServer::Class()), 0)
        << "connected to the server in the surrogate";
    AddThroughDialog(QStringLiteral("Signals.Constant"));
    AddThroughDialog(QStringLiteral("Server.Shutdown"));
    ASSERT_EQ(StatusLines().size(), 1);

    // The server calls the window's sink, in this process, while it serves the write.
    WriteThroughDialog(1, QStringLiteral("1"));
    ASSERT_TRUE(WaitFor([&] { return !form->Connected; }));
    EXPECT_TRUE(recorder->boxes.empty()) << "the write itself succeeded";
    ExpectShutdownSeen(*form, *recorder, 1);
}

}  // namespace
