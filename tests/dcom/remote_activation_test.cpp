// The COM runtime's way to activation services: which service a machine name means and as whom,
// and CoCreateInstance with CLSCTX_LOCAL_SERVER reaching this computer's service through the
// DCOM layer the runtime loads by itself (here a test service on $KORVA_DCOM_PORT).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/com/com.h"
#include "platform/com/remote_results.h"
#include "platform/dcom/activation_service.h"
#include "platform/dcom/remote_activation.h"
#include "platform/text/text.h"

namespace korva::dcom::test {
namespace {

// The service's users file and the client's credentials file both carry this one account. The
// activator then sees the caller as the domain and the user joined by a backslash, which is what
// the first TEST_F checks.
constexpr char kDomain[] = "PLANT";
constexpr char kUser[] = "engineer";
constexpr char kPassword[] = "a long passphrase";
// This is the only class the test activator hosts, and any other clsid gets REGDB_E_CLASSNOTREG.
// kMissing is an interface no call ever obtains, because the activator refuses every interface it
// is asked for.
constexpr CLSID kHosted = MakeGuid("0C0A0B0D-1234-5678-9ABC-DEF012345678");
constexpr IID kIOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
constexpr IID kMissing = MakeGuid("11111111-2222-3333-4444-555555555555");

// A directory with the service's users file and the client's credentials file, and the
// environment that points the client at them and at the service's port.
class LocalService : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's of this array in place and returns it, so dir_ names a fresh
        // directory for each test.
        char pattern[] = "/tmp/korva-remote-activation-XXXXXX";
        dir_ = mkdtemp(pattern);
        users_ = dir_ + "/users";
        // The users file is a single domain:user:password line, readable only by its owner after
        // the chmod.
        std::ofstream(users_) << kDomain << ':' << kUser << ':' << kPassword << '\n';
        chmod(users_.c_str(), 0600);
        // The "*" machine field matches every name the first test tries, localhost included.
        // WithoutAnAccountTheRefusalNamesTheMissingAccount overwrites this line to leave this
        // computer without an entry.
        WriteCredentials(std::string("*:") + kDomain + ":" + kUser + ":" + kPassword);
        // Only the credentials path is set here. KORVA_DCOM_PORT is set by StartService, or
        // directly by a test that runs no service.
        setenv("KORVA_CREDENTIALS", (dir_ + "/credentials").c_str(), 1);
    }
    void TearDown() override {
        // server_ stays null in tests that never call StartService.
        if (server_)
            server_->Stop();
        unsetenv("KORVA_DCOM_PORT");
        unsetenv("KORVA_CREDENTIALS");
        std::filesystem::remove_all(dir_);
    }
    // The file is rewritten at the same path KORVA_CREDENTIALS already names, so a test can swap
    // the account after SetUp without touching the environment.
    void WriteCredentials(const std::string& line) {
        const std::string path = dir_ + "/credentials";
        std::ofstream(path) << line << '\n';
        chmod(path.c_str(), 0600);
    }
    void StartService() {
        rpc::ServerOptions o;
        o.security.usersFile = users_;
        o.security.minimumLevel = rpc::AuthLevel::None;  // the activator itself refuses strangers
        // Security log messages are dropped.
        o.security.log = [](std::string_view) {};
        server_ = std::make_unique<rpc::Server>(o);
        // Every activation is first recorded with its caller's user under mutex_, because Seen()
        // reads the list from the test's thread. The activator then answers.
        Activator a;
        a.activate = [this](const Activator::Caller& caller, const ActivationRequest& request, bool,
                            ActivationReply* reply) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({caller.user, request});
            }
            // An unknown class is refused before any reply field is filled.
            if (request.clsid != kHosted)
                return REGDB_E_CLASSNOTREG;
            // For the hosted class, the reply gets one TCP binding and an E_NOINTERFACE entry for
            // each requested interface, in request order. No object exists, so the client receives
            // that HRESULT.
            reply->oxidBindings.strings = {{kTowerTcp, u"127.0.0.1[1]"}};
            for (const IID& iid : request.iids)
                reply->interfaces.push_back({iid, E_NOINTERFACE, {}});
            return S_OK;
        };
        RegisterActivationService(*server_, a);
        uint16_t port = 0;
        // Port 0 lets the system pick a free port, and Listen reports it back. KORVA_DCOM_PORT
        // then points the client's runtime at this port instead of the usual one.
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, &port), S_OK);
        setenv("KORVA_DCOM_PORT", std::to_string(port).c_str(), 1);
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the service keeps
    // running.
    std::vector<std::pair<std::string, ActivationRequest>> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::string dir_, users_;
    std::unique_ptr<rpc::Server> server_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, ActivationRequest>> seen_;
};

// ServiceOf turns a machine name into the host it dials. Leading backslashes and IPv6 brackets are
// stripped, and localhost, the empty name and another 127.x address all become 127.0.0.1. Every
// case gets the credentials file's account at Integrity level.
TEST(ActivationTarget, MachineNamesMapToTheirServiceAndPort) {
    struct Case {
        std::u16string machine;
        std::string host;
    } const cases[] = {{u"plant-a", "plant-a"},     {u"\\\\plant-a", "plant-a"},
                       {u"10.1.2.3", "10.1.2.3"},   {u"[fe80::1]", "fe80::1"},
                       {u"localhost", "127.0.0.1"}, {u"", "127.0.0.1"},
                       {u"127.0.0.5", "127.0.0.1"}};
    char dir[] = "/tmp/korva-target-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string credentials = std::string(dir) + "/credentials";
    std::ofstream(credentials) << "*:PLANT:reader:pw\n";
    chmod(credentials.c_str(), 0600);
    // The credentials line is set up for this test only and removed again after the loop, before
    // the port cases.
    setenv("KORVA_CREDENTIALS", credentials.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machine.begin(), c.machine.end()));
        std::string host;
        ProxySecurity security;
        ASSERT_EQ(ServiceOf(c.machine, &host, &security), S_OK);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(security.identity.user, "reader");
        EXPECT_EQ(security.authLevel, rpc::AuthLevel::Integrity);
    }
    unsetenv("KORVA_CREDENTIALS");
    std::filesystem::remove_all(dir);

    struct PortCase {
        const char* value;
        uint16_t port;
    } const ports[] = {{nullptr, 135}, {"1350", 1350}, {"0", 135}, {"70000", 135}, {"x", 135}};
    for (const PortCase& p : ports) {
        if (p.value)
            setenv("KORVA_DCOM_PORT", p.value, 1);
        else
            unsetenv("KORVA_DCOM_PORT");
        EXPECT_EQ(ActivationServicePort(), p.port) << (p.value ? p.value : "unset");
    }
    unsetenv("KORVA_DCOM_PORT");
}

TEST_F(LocalService, LocalServerActivationReachesThisComputersService) {
    // The service must be listening, with KORVA_DCOM_PORT set, before COM is initialised and the
    // activations begin.
    StartService();
    ComInit com(COINIT_MULTITHREADED);
    void* object = nullptr;
    // The service has the class but not the interface: its answer comes back as it is.
    EXPECT_EQ(CoCreateInstance(kHosted, nullptr, CLSCTX_LOCAL_SERVER, kMissing, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // For a class the service lacks, CoCreateInstance returns the activator's REGDB_E_CLASSNOTREG
    // unchanged, and Seen() still records the attempt.
    EXPECT_EQ(CoCreateInstance(MakeGuid("99999999-0000-0000-0000-000000000000"), nullptr,
                               CLSCTX_LOCAL_SERVER, kIOPCServer, &object),
              REGDB_E_CLASSNOTREG);
    // So does CoCreateInstanceEx naming this computer with the local server context.
    std::u16string name = u"localhost";
    // Naming localhost in COSERVERINFO with CLSCTX_LOCAL_SERVER still reaches the service on
    // KORVA_DCOM_PORT.
    COSERVERINFO server{0, name.data(), nullptr, 0};
    MULTI_QI qi{&kIOPCServer, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(kHosted, nullptr, CLSCTX_LOCAL_SERVER, &server, 1, &qi),
              E_NOINTERFACE);

    const auto seen = Seen();
    // Three requests arrive, in call order: the missing interface, the unknown class, and the
    // CoCreateInstanceEx request.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, std::string(kDomain) + "\\" + kUser) << "as the credentials' account";
    EXPECT_EQ(seen[0].second.clsid, kHosted);
    EXPECT_EQ(seen[0].second.iids, std::vector<IID>{kMissing});
    // CoCreateInstanceEx creates the object for IUnknown and asks it for the rest.
    EXPECT_EQ(seen[2].second.iids, std::vector<IID>{IID_IUnknown});
}

// The credentials file has no entry matching this computer. Activation therefore stops at the
// client with SEC_E_NO_CREDENTIALS, and no request reaches the activator.
TEST_F(LocalService, WithoutAnAccountTheRefusalNamesTheMissingAccount) {
    StartService();
    WriteCredentials("plant-b:PLANT:engineer:x");  // an entry for another machine only
    ComInit com(COINIT_MULTITHREADED);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kHosted, nullptr, CLSCTX_LOCAL_SERVER, kIOPCServer, &object),
              rpc::SEC_E_NO_CREDENTIALS);
    EXPECT_TRUE(Seen().empty());
}

TEST_F(LocalService, WithoutAServiceThereIsNoLocalServer) {
    // A port nothing listens on: the listener is closed again before the activation.
    {
        // Listen followed by Stop leaves a port number that has no listener.
        rpc::Server closed;
        uint16_t port = 0;
        ASSERT_EQ(closed.Listen("127.0.0.1", 0, &port), S_OK);
        closed.Stop();
        setenv("KORVA_DCOM_PORT", std::to_string(port).c_str(), 1);
    }
    ComInit com(COINIT_MULTITHREADED);
    void* object = nullptr;
    // When the service port refuses connections, the result is REGDB_E_CLASSNOTREG rather than a
    // network error.
    EXPECT_EQ(CoCreateInstance(kHosted, nullptr, CLSCTX_LOCAL_SERVER, kIOPCServer, &object),
              REGDB_E_CLASSNOTREG);
}

// The single steps of a connection check: which of an exporter's bindings take a connection,
// and whether the service takes the credentials file's logon, without activating anything.
TEST_F(LocalService, ProbesTellWhichBindingsAnswerAndWhetherTheLogonIsTaken) {
    StartService();
    // The binding string for the running service uses the host[port] form the bindings carry.
    const std::u16string open =
        u"127.0.0.1[" + Utf8ToUtf16(std::to_string(ActivationServicePort())) + u"]";
    // A port bound but not listening refuses connections, and no one else takes it meanwhile.
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 on loopback takes an ephemeral port, and getsockname reports which one.
    // Because listen is never called, connections to that port are refused.
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t closedPort = ntohs(address.sin_port);
    const std::u16string closed = u"127.0.0.1[" + Utf8ToUtf16(std::to_string(closedPort)) + u"]";
    DualStringArray bindings;
    // The four bindings are the live service, the refused port, an out-of-range port and a tower
    // id other than kTowerTcp. The last two are rejected without any connection attempt.
    bindings.strings = {{kTowerTcp, open},
                        {kTowerTcp, closed},
                        {kTowerTcp, u"127.0.0.1[70000]"},
                        {0x0F, u"\\\\pipe"}};
    const std::vector<BindingAnswer> answers =
        ProbeBindings(bindings, std::chrono::milliseconds(2000));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].result, S_OK) << answers[0].why;
    EXPECT_EQ(answers[0].host, "127.0.0.1");
    EXPECT_EQ(answers[0].port, ActivationServicePort());
    EXPECT_EQ(answers[1].result, RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_NE(answers[1].why.find("refused"), std::string::npos) << answers[1].why;
    // The same text covers both an impossible port and a non-TCP tower.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(answers[i].result, RPC_S_SERVER_UNAVAILABLE_HR) << i;
        EXPECT_EQ(answers[i].why, "not a TCP binding with a valid port") << i;
    }

    std::string host;
    ProxySecurity security;
    ASSERT_EQ(ServiceOf(u"localhost", &host, &security), S_OK);
    // ServiceAnswers only logs on to the service with the resolved account. A wrong password gives
    // SEC_E_LOGON_DENIED, and neither check reaches the activator.
    EXPECT_EQ(ServiceAnswers(host, security), S_OK);
    security.identity.password = "not the passphrase";
    EXPECT_EQ(ServiceAnswers(host, security), SEC_E_LOGON_DENIED);
    EXPECT_TRUE(Seen().empty()) << "a check activates nothing";
    // The bound socket is held until the probes finish, so its port cannot be taken and answer
    // during the probe.
    close(bound);
}

}  // namespace
}  // namespace korva::dcom::test
