// The test support for "another machine": a network namespace joined to the test's own by a
// veth pair, reached only at its address, cut and restored, and removed with everything that
// ran in it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/kernel/kernel.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

// The outcomes TryConnect tells apart: Refused means a reset came back from a reachable host with
// nothing listening, NoAnswer means the deadline passed in silence, and Unreachable is any other
// socket error.
enum class Connect { Connected, Refused, NoAnswer, Unreachable };

// One TCP connection attempt that waits at most `deadline` for an answer.
Connect TryConnect(const std::string& address, uint16_t port,
                   std::chrono::milliseconds deadline = 500ms) {
    // Non-blocking, so connect returns EINPROGRESS at once instead of waiting out the kernel's own
    // connection timeout; the poll below bounds the wait to `deadline`.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    Connect answer = Connect::Connected;
    // A connect that completes at once returns 0 and leaves the answer Connected; an immediate
    // ECONNREFUSED skips the poll and becomes Refused.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        int error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Poll gives 0 on timeout and -1 on error, and both count as NoAnswer; a dropped SYN
            // with the default 500 ms ends here.
            if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
                close(fd);
                return Connect::NoAnswer;
            }
            socklen_t size = sizeof error;
            // Writability only says the attempt ended; SO_ERROR holds how it ended, 0 for
            // connected or ECONNREFUSED for a reset, and it overwrites the EINPROGRESS kept in
            // `error`.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        answer = error == 0              ? Connect::Connected
                 : error == ECONNREFUSED ? Connect::Refused
                                         : Connect::Unreachable;
    }
    close(fd);
    return answer;
}

// `process` is "self" or a pid as text; two processes share a network exactly when these inodes
// are equal, and a failed stat gives 0.
ino_t NetworkOf(const std::string& process) {
    struct stat s {};
    return stat(("/proc/" + process + "/ns/net").c_str(), &s) == 0 ? s.st_ino : 0;
}

bool NamespaceExists(const std::string& name) {
    return std::filesystem::exists("/run/netns/" + name);
}

class OtherMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = OtherMachinesUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

TEST_F(OtherMachineTest, IsReachedOnlyAtItsAddressAndNeverChangesTheHostsNetwork) {
    // Pid 1 stands for the host's network, which the test's process must not share.
    EXPECT_NE(NetworkOf("self"), NetworkOf("1")) << "the test process has a network of its own";
    OtherMachine machine;
    ASSERT_TRUE(machine.ok()) << machine.error();
    EXPECT_FALSE(IsThisComputer(machine.address()));

    DcomdService::Options options;
    options.machine = &machine;
    options.address = machine.address();
    DcomdService service(options);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(TryConnect(machine.address(), service.port()), Connect::Connected);
    // Refused rather than NoAnswer shows that loopback works here, but nothing of the machine
    // listens on it.
    EXPECT_EQ(TryConnect("127.0.0.1", service.port()), Connect::Refused)
        << "the machine's program does not listen here";
    EXPECT_NE(NetworkOf(std::to_string(service.pid())), NetworkOf("self"));
}

TEST_F(OtherMachineTest, ACutLinkDropsPacketsUntilItIsRestored) {
    OtherMachine machine;
    ASSERT_TRUE(machine.ok()) << machine.error();
    DcomdService::Options options;
    options.machine = &machine;
    options.address = machine.address();
    DcomdService service(options);
    ASSERT_TRUE(service.started());

    ASSERT_TRUE(machine.CutLink());
    // A cut link drops packets silently, so the attempt must time out; a refusal would mean
    // something still answered.
    EXPECT_EQ(TryConnect(machine.address(), service.port()), Connect::NoAnswer)
        << "a cut cable answers nothing, it refuses nothing";
    ASSERT_TRUE(machine.RestoreLink());
    // Retried until it connects, because the restored link may not carry packets at once.
    EXPECT_TRUE(WaitUntil(
        [&] { return TryConnect(machine.address(), service.port()) == Connect::Connected; }));
}

TEST_F(OtherMachineTest, GoesWithEverythingThatRanInItAndWithThoseOfDeadTestProcesses) {
    // A namespace named for a test process that no longer runs (no pid is this large): the next
    // machine removes it.
    const std::string stale = "korva-999999999-1";
    ASSERT_EQ(RunChild("/usr/sbin/ip", {"netns", "add", stale}).exitCode, 0);

    std::unique_ptr<Child> leftBehind;
    std::string name;
    {
        OtherMachine machine;
        ASSERT_TRUE(machine.ok()) << machine.error();
        EXPECT_FALSE(NamespaceExists(stale));
        name = machine.name();
        EXPECT_TRUE(NamespaceExists(name));
        // A program the test left running on the machine, waiting for ever.
        leftBehind = std::make_unique<Child>(
            machine.Launcher(), machine.LauncherArguments("/usr/bin/tail", {"-f", "/dev/null"}));
        ASSERT_TRUE(leftBehind->started());
        // Waits until the namespace lists a process, so the tail has joined it before the machine
        // goes; ending earlier would not prove the machine kills what runs in it.
        ASSERT_TRUE(WaitUntil([&] {
            return !RunChild("/usr/sbin/ip", {"netns", "pids", name}).out.empty();
        }));
    }
    EXPECT_FALSE(NamespaceExists(name));
    // Waiting for the tail is needed to learn how it ended: a SIGKILL shows that removing the
    // machine ended it.
    const ChildResult r = leftBehind->Wait();
    EXPECT_FALSE(r.timedOut) << "still running after the machine went";
    EXPECT_EQ(r.signal, SIGKILL) << "the machine ended what still ran in it";
}

}  // namespace
}  // namespace korva::test
