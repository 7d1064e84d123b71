// Which of an exporter's bindings a proxy connects to: the order they are tried in, the first
// that answers, and the one kept for the exporter.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/dcom/detail/wire.h"
#include "platform/dcom/exporter.h"
#include "platform/kernel/kernel.h"

namespace korva::dcom::detail {
void PrintTo(const BindingCandidate& c, std::ostream* out) {
    *out << c.host << ':' << c.port;
}
}  // namespace korva::dcom::detail

namespace korva::dcom::test {
namespace {

using detail::BindingCandidate;

DualStringArray Bindings(const std::vector<std::string>& addresses) {
    DualStringArray bindings;
    for (const std::string& a : addresses)
        bindings.strings.push_back({kTowerTcp, std::u16string(a.begin(), a.end())});
    return bindings;
}

TEST(BindingChoice, TheReachedAddressComesFirstThenAddressesThenNames) {
    const std::string self = GetComputerName();
    struct Case {
        const char* what;
        std::string reached;
        std::vector<std::string> bindings;
        std::vector<BindingCandidate> expected;
    };
    const std::vector<Case> cases = {
        {"a Windows server: its name, then its addresses",
         "10.77.0.1",
         {"plant-a[5000]", "192.168.1.5[5000]", "10.77.0.1[5000]"},
         {{"10.77.0.1", 5000}, {"192.168.1.5", 5000}, {"plant-a", 5000}}},
        {"behind NAT: only addresses of its own network",
         "203.0.113.9",
         {"plant-a[5000]", "10.0.0.5[5000]"},
         {{"203.0.113.9", 5000}, {"10.0.0.5", 5000}, {"plant-a", 5000}}},
        {"names of this computer lead back here",
         "10.77.0.1",
         {"127.0.0.1[5000]", "localhost[5000]", self + "[5000]", "10.77.0.1[5000]"},
         {{"10.77.0.1", 5000}}},
        {"on this computer they are its own",
         "127.0.0.1",
         {"localhost[5000]"},
         {{"127.0.0.1", 5000}, {"localhost", 5000}}},
        {"each port of the bindings at the reached address",
         "10.77.0.1",
         {"10.0.0.5[5000]", "10.0.0.5[6000]"},
         {{"10.77.0.1", 5000}, {"10.77.0.1", 6000}, {"10.0.0.5", 5000}, {"10.0.0.5", 6000}}},
        {"nothing reached: addresses before names",
         "",
         {"plant-a[5000]", "10.0.0.5[5001]", "10.0.0.6"},
         {{"10.0.0.5", 5001}, {"10.0.0.6", 135}, {"plant-a", 5000}}},
        {"bindings that are not TCP or lack a valid port are none",
         "",
         {"10.0.0.5[0]", "10.0.0.5[70000]", "10.0.0.5[x]"},
         {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::OrderBindings(Bindings(c.bindings), c.reached), c.expected) << c.what;
}

// A TCP port of this computer that listens (`listen`) or refuses (a port bound, never listened).
class Port {
  public:
    explicit Port(bool listen) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (listen)
            ::listen(fd_, 4);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        number_ = ntohs(a.sin_port);
    }
    ~Port() { close(fd_); }
    std::string Binding() const { return "127.0.0.1[" + std::to_string(number_) + "]"; }
    uint16_t number() const { return number_; }

  private:
    int fd_;
    uint16_t number_ = 0;
};

TEST(BindingChoice, TheFirstBindingThatAnswersIsTakenAndKeptForItsExporter) {
    // Both ports are on loopback, which other tests of this program may have seen answer.
    detail::ForgetBindingChoices();
    const Port refusing(false), answering(true);
    ASSERT_NE(refusing.number(), 0);
    ASSERT_NE(answering.number(), 0);
    const Oxid oxid = 0x51C0FFEE;
    ProxySecurity security;
    std::shared_ptr<rpc::Client> wire;
    ASSERT_EQ(detail::ConnectWire(Bindings({refusing.Binding(), answering.Binding()}), security, {},
                                  oxid, &wire),
              S_OK);
    EXPECT_EQ(wire->Port(), answering.number());

    // Kept for the exporter: its next object goes there at once, not to the first it is given.
    ASSERT_EQ(
        detail::ConnectWire(Bindings({refusing.Binding()}), security, "127.0.0.1", oxid, &wire),
        S_OK);
    EXPECT_EQ(wire->Port(), answering.number());
    // Another exporter with the same bindings tries them again; none answering gives the first.
    const Port alsoRefusing(false);
    ASSERT_EQ(detail::ConnectWire(Bindings({alsoRefusing.Binding(), refusing.Binding()}), security,
                                  {}, oxid + 1, &wire),
              S_OK);
    EXPECT_EQ(wire->Port(), alsoRefusing.number());
}

// Whether this computer has an IPv4 address other than loopback.
bool HasOtherAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next)
        found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                (ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) >> 24) !=
                    127;
    freeifaddrs(list);
    return found;
}

TEST(BindingChoice, AnExporterOnEveryAddressNamesNoLoopbackAddressWhereItHasAnother) {
    if (!HasOtherAddress())
        GTEST_SKIP() << "this computer has no address but loopback";
    ExporterOptions options;
    options.address = "0.0.0.0";
    ASSERT_EQ(Exporter::Start(options), S_OK);
    const DualStringArray bindings = Exporter::Get().Bindings();
    EXPECT_GE(bindings.strings.size(), 2u);  // the name, then the addresses
    for (const StringBinding& b : bindings.strings) {
        const std::string text(b.networkAddress.begin(), b.networkAddress.end());
        EXPECT_FALSE(text.starts_with("127.")) << text;
    }
    Exporter::Shutdown();
}

}  // namespace
}  // namespace korva::dcom::test
