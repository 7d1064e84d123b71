// dcomd's journal writer against a datagram socket of the test's own in the journal's place:
// each entry arrives as one datagram whose fields the journal would read, a text that spans lines
// in the length-prefixed form, and a journal that is not there is reported so that the line can
// go to standard error instead.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/support/private_registry.h"
#include "tools/dcomd/journal.h"

namespace korva::dcomd {
namespace {

// The fields of one datagram as the journal reads them.
std::map<std::string, std::string> ReadFields(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    size_t at = 0;
    while (at < datagram.size()) {
        const size_t end = datagram.find('\n', at);
        if (end == std::string::npos)
            break;
        const std::string line = datagram.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        // NAME\n, 64-bit little-endian length, the value, \n.
        if (end + 9 > datagram.size())
            break;
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i)
            length |= uint64_t(uint8_t(datagram[end + 1 + i])) << (8 * i);
        const size_t value = end + 9;
        if (value + length + 1 > datagram.size() || datagram[value + length] != '\n')
            break;
        fields[line] = datagram.substr(value, length);
        at = value + length + 1;
    }
    return fields;
}

class JournalSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::MakeTempDirectory("korva-journal");
        path_ = dir_ + "/socket";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        if (fd_ >= 0)
            ::close(fd_);
        test::RemoveTree(dir_);
    }
    // The next datagram, waited for with a deadline.
    std::string Receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return {};
        std::string buffer(65536, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }

    std::string dir_, path_;
    int fd_ = -1;
};

TEST_F(JournalSocket, EachLineIsOneEntryWithItsPriority) {
    JournalWriter writer("dcomd", path_);
    struct Case {
        LogPriority priority;
        std::string message;
        const char* number;
    };
    for (const Case& c : {Case{LogPriority::Notice, "listening on 0.0.0.0:135", "5"},
                          Case{LogPriority::Warning, "activation refused: no permission", "4"},
                          Case{LogPriority::Error, "first line\nsecond = line\n", "3"},
                          Case{LogPriority::Debug, std::string("nul\0inside", 10), "7"}}) {
        SCOPED_TRACE(c.number);
        ASSERT_TRUE(writer.Send(c.priority, c.message));
        const auto fields = ReadFields(Receive());
        EXPECT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields.count("MESSAGE") ? fields.at("MESSAGE") : "", c.message);
        EXPECT_EQ(fields.count("PRIORITY") ? fields.at("PRIORITY") : "", c.number);
        EXPECT_EQ(fields.count("SYSLOG_IDENTIFIER") ? fields.at("SYSLOG_IDENTIFIER") : "", "dcomd");
    }
}

TEST_F(JournalSocket, AJournalThatIsNotThereIsReported) {
    JournalWriter missing("dcomd", dir_ + "/no-socket");
    EXPECT_FALSE(missing.Send(LogPriority::Info, "lost"));
    JournalWriter tooLong("dcomd", std::string(200, 'x'));
    EXPECT_FALSE(tooLong.Send(LogPriority::Info, "lost"));
}

}  // namespace
}  // namespace korva::dcomd
