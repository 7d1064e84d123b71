// The transport with NTLM security: our client against our server at every level, tampered and
// replayed fragments, wrong passwords and levels, and independent peers on loopback: samba's
// client (which checks our signatures), impacket's client, and tshark reading what we send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/com/remote_results.h"
#include "platform/rpc/detail/pdu.h"
#include "rpc_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_capture.h"
#include "tests/support/wait.h"

namespace korva::rpc {
namespace {

using namespace std::chrono_literals;
using test::kTestInterface;
using test::TestService;
using Clock = std::chrono::steady_clock;

// This is the one account in the server's users file, and it is also what ClientAt and the peer
// scripts present.
constexpr const char* kDomain = "PEERDOM";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Secret-Pass-1";

// The management interface samba's client binds first; inq_if_ids (0) lists our interfaces.
const SyntaxId kMgmt{MakeGuid("AFA8BD80-7D8A-11C9-BEF4-08002B102989"), 1, 0};

// Answers mgmt inq_if_ids with the three interfaces that samba's script counts ("IFIDS 3"). Each
// version is packed with major in the low 16 bits and minor in the high 16 bits, so
// kSecondInterface 2.1 becomes 0x00010002. The final U32 written after the pointer is the WERROR,
// 0.
uint32_t InqIfIds(const CallContext&, std::span<const uint8_t>, std::vector<uint8_t>* out) {
    // [out] rpc_if_id_vector_t** : unique pointer to a conformant structure {count,
    // [size_is(count)] ndr_syntax_id* if_id[]}, then the WERROR.
    const SyntaxId ids[] = {kTestInterface, test::kSecondInterface, kMgmt};
    NdrWriter w;
    w.TopLevelUnique(true, [&](NdrWriter& w) {
        // Both the conformance and the count field must equal the number of entries in `ids`, 3.
        w.Conformance(3);
        w.U32(3);
        for (const SyntaxId& id : ids)
            w.UniquePointer(true, [id](NdrWriter& w) {
                w.Guid(id.uuid);
                w.U32(uint32_t(id.major) | uint32_t(id.minor) << 16);
            });
    });
    w.U32(0);
    *out = w.Take();
    return 0;
}

// Produces lowercase hex with two digits per octet and no separators, so {0x0A, 0xFF} becomes
// "0aff". This is how stubs are handed to the peer scripts and found again in their output.
std::string Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

using korva::test::HavePythonModule;

// A temporary directory with the server's accounts file (owner-only, as it must be).
class Accounts {
  public:
    // mkdtemp fills in the Xs. The users file gets one line, DOMAIN:user:password, and chmod 600
    // runs after the stream has closed it.
    Accounts() {
        char pattern[] = "/tmp/korva-rpc-peers-XXXXXX";
        dir_ = mkdtemp(pattern);
        usersFile_ = dir_ + "/users";
        std::ofstream(usersFile_) << kDomain << ':' << kUser << ':' << kPassword << '\n';
        chmod(usersFile_.c_str(), 0600);
    }
    // Removes the users file together with any capture files placed here through Path.
    ~Accounts() { std::filesystem::remove_all(dir_); }
    const std::string& UsersFile() const { return usersFile_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
    std::string usersFile_;
};

class SecureTransport : public ::testing::Test {
  protected:
    // The lambda keeps only the pointer. A null `log` drops every line, and a non-null one must
    // outlive the server.
    static ServerOptions Options(const Accounts& accounts, AuthLevel minimum,
                                 std::vector<std::string>* log) {
        ServerOptions o;
        o.security.usersFile = accounts.UsersFile();
        o.security.minimumLevel = minimum;
        o.security.log = [log](std::string_view line) {
            if (log)
                log->emplace_back(line);
        };
        return o;
    }
    void SetUp() override {
        // The fixture's server requires at least Connect. The mgmt interface is added with 5
        // operations for samba's client, and a port of 0 means Listen failed.
        service_ = std::make_unique<TestService>(Options(accounts_, AuthLevel::Connect, &log_));
        service_->server().Register(kMgmt, 5, InqIfIds);
        ASSERT_NE(service_->Port(), 0);
    }
    // Sets up NTLM at `level` with the shared account. The password can be replaced for the
    // refusal tests, and the 10 s timeout bounds each call.
    ClientOptions ClientAt(AuthLevel level, std::string password = kPassword) {
        ClientOptions o;
        o.authType = AuthType::Ntlm;
        o.authLevel = level;
        o.identity = {kDomain, kUser, std::move(password)};
        o.callTimeout = 10s;
        return o;
    }
    Accounts accounts_;
    std::vector<std::string> log_;
    std::unique_ptr<TestService> service_;
};

class EveryLevel : public SecureTransport, public ::testing::WithParamInterface<AuthLevel> {};

TEST_P(EveryLevel, OurClientAndServerExchangeSmallAndMegabyteStubs) {
    ClientOptions options = ClientAt(GetParam());
    // A 2048-octet fragment limit splits the megabyte stub into hundreds of fragments each way,
    // each one signed or sealed at the given level. The sizes 0, 17 and 1 MiB cover an empty stub,
    // an unaligned one and a many-fragment one.
    options.maxFragment = 2048;
    Client client("127.0.0.1", service_->Port(), options);
    for (size_t size : {size_t(0), size_t(17), size_t(1) << 20}) {
        const auto stub = test::Pattern(size);
        CallReply reply;
        // gtest evaluates the streamed message only when the assertion fails, so the second call
        // runs only to describe a failing code.
        ASSERT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), S_OK)
            << size << " "
            << DescribeHResult(client.Call({kTestInterface, test::kEcho, stub}, &reply));
        EXPECT_EQ(reply.stub, stub);
    }
    // And a second interface on the same association.
    CallReply reply;
    ASSERT_EQ(client.Call({test::kSecondInterface, test::kEcho, test::Pattern(40)}, &reply), S_OK);
    const CallContext last = service_->LastCall();
    EXPECT_EQ(last.client, std::string(kDomain) + "\\" + kUser);
    EXPECT_EQ(last.authType, AuthType::Ntlm);
    EXPECT_EQ(last.authLevel, GetParam());
}

// The generator turns each level into a readable test name.
INSTANTIATE_TEST_SUITE_P(Levels, EveryLevel,
                         ::testing::Values(AuthLevel::Connect, AuthLevel::Integrity,
                                           AuthLevel::Privacy),
                         [](const auto& info) {
                             return info.param == AuthLevel::Connect     ? "Connect"
                                    : info.param == AuthLevel::Integrity ? "Integrity"
                                                                         : "Privacy";
                         });

// Wrong passwords at two levels and an unknown user at a third all give SEC_E_LOGON_DENIED, and no
// call reaches the handler. At least one log line must carry the client's address.
TEST_F(SecureTransport, WrongPasswordsAndLowLevelsAreRefusedAndNothingBreaks) {
    CallReply reply;
    for (AuthLevel level : {AuthLevel::Connect, AuthLevel::Privacy}) {
        Client wrong("127.0.0.1", service_->Port(), ClientAt(level, "not-the-password"));
        EXPECT_EQ(wrong.Call({kTestInterface, test::kEcho}, &reply), SEC_E_LOGON_DENIED);
    }
    Client unknown("127.0.0.1", service_->Port(), [&] {
        auto o = ClientAt(AuthLevel::Integrity);
        o.identity.user = "mallory";
        return o;
    }());
    EXPECT_EQ(unknown.Call({kTestInterface, test::kEcho}, &reply), SEC_E_LOGON_DENIED);
    EXPECT_EQ(service_->Served(), 0);
    bool namesPeer = false;
    for (const auto& line : log_)
        namesPeer = namesPeer || line.find("127.0.0.1") != std::string::npos;
    EXPECT_TRUE(namesPeer) << "refusals are logged with the peer's address";

    // A server that wants integrity refuses connect and no security at all.
    std::vector<std::string> log;
    // A second server requires Integrity. A Connect client and a client built without options are
    // both refused with E_ACCESSDENIED, and only the Integrity client is served.
    TestService strict(Options(accounts_, AuthLevel::Integrity, &log));
    Client low("127.0.0.1", strict.Port(), ClientAt(AuthLevel::Connect));
    EXPECT_EQ(low.Call({kTestInterface, test::kEcho}, &reply), E_ACCESSDENIED);
    Client none("127.0.0.1", strict.Port());
    EXPECT_EQ(none.Call({kTestInterface, test::kEcho}, &reply), E_ACCESSDENIED);
    Client good("127.0.0.1", strict.Port(), ClientAt(AuthLevel::Integrity));
    EXPECT_EQ(good.Call({kTestInterface, test::kEcho}, &reply), S_OK);
    EXPECT_EQ(strict.Served(), 1);
}

// A TCP relay between a client and a server that hands each PDU of either direction to a hook,
// which decides what is forwarded in its place.
class Relay {
  public:
    using Hook = std::function<std::vector<std::vector<uint8_t>>(int index, std::vector<uint8_t>)>;

    // Listens on an ephemeral loopback port and serves from its own thread until destroyed.
    Relay(uint16_t target, Hook toServer, Hook toClient)
        : target_(target), toServer_(std::move(toServer)), toClient_(std::move(toClient)) {
        detail::Socket::Listen("127.0.0.1", 0, &listener_, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set before the listener is shut down, so whichever wait wakes next sees it and the
    // thread can be joined.
    ~Relay() {
        stop_ = true;
        listener_.Shutdown();
        thread_.join();
    }
    uint16_t Port() const { return port_; }

  private:
    // Handles one client at a time. Each accepted connection gets a fresh connection to the target
    // and is pumped until it ends before the next accept. Waiting in 100 ms slices lets stop_ be
    // checked between clients.
    void Serve() {
        while (!stop_) {
            if (detail::WaitReadable(listener_.Fd(), -1, Clock::now() + 100ms) != 1)
                continue;
            const int fd = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            detail::Socket client(fd), server;
            if (FAILED(detail::Socket::Connect("127.0.0.1", target_, Clock::now() + 5s, &server)))
                continue;
            Pump(client, server);
        }
    }
    // Moves whole PDUs both ways until either side closes (bounded by 30 s of silence).
    void Pump(detail::Socket& client, detail::Socket& server) {
        // TCP reads can split or join PDUs, so each direction keeps its own reassembly buffer.
        std::vector<uint8_t> fromClient, fromServer;
        // These count the PDUs in each direction, and each count is passed to its hook as `index`.
        int up = 0, down = 0;
        for (;;) {
            pollfd p[2] = {{client.Fd(), POLLIN, 0}, {server.Fd(), POLLIN, 0}};
            // A poll error, 30 s with nothing readable, or stop_ ends the pump, and Serve then
            // drops both sockets.
            if (poll(p, 2, 30000) <= 0 || stop_)
                return;
            for (int side = 0; side < 2; ++side) {
                if (!p[side].revents)
                    continue;
                auto& from = side == 0 ? client : server;
                auto& to = side == 0 ? server : client;
                auto& buffer = side == 0 ? fromClient : fromServer;
                uint8_t chunk[65536];
                // An orderly close (0) or an error on either side ends the pump.
                const ssize_t n = recv(from.Fd(), chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                buffer.insert(buffer.end(), chunk, chunk + n);
                while (buffer.size() >= 16) {
                    // frag_length sits at octets 8–9 of the 16-octet header and is read
                    // little-endian: 0x00, 0x08 gives 2048. Shorter or incomplete data stays
                    // buffered.
                    const size_t length = buffer[8] | buffer[9] << 8;
                    if (length < 16 || buffer.size() < length)
                        break;
                    // The PDU is taken out of the buffer before the hook runs, so the next frame's
                    // octets stay at the front.
                    std::vector<uint8_t> pdu(buffer.begin(), buffer.begin() + length);
                    buffer.erase(buffer.begin(), buffer.begin() + length);
                    auto out = side == 0 ? toServer_(up++, std::move(pdu))
                                         : toClient_(down++, std::move(pdu));
                    // The hook may return no PDUs, one or several. They are sent in order, and the
                    // result of each send is not checked.
                    for (auto& o : out)
                        to.SendAll(o, Clock::now() + 5s);
                }
            }
        }
    }

    uint16_t target_;
    Hook toServer_, toClient_;
    detail::Socket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// This hook forwards each PDU unchanged.
std::vector<std::vector<uint8_t>> Pass(int, std::vector<uint8_t> pdu) {
    return {std::move(pdu)};
}

// Flips one octet of the stub of the first request or response seen (at `which` of them).
Relay::Hook FlipInFirst(uint8_t type) {
    // The flag is shared by every copy of the hook, so only the first PDU of `type` is altered.
    // Octet 2 is the packet type. Requests and responses both carry 24 octets before the stub, so
    // octet 26 is the third stub octet, and the size test keeps it in range.
    auto done = std::make_shared<bool>(false);
    return [=](int, std::vector<uint8_t> pdu) -> std::vector<std::vector<uint8_t>> {
        if (!*done && pdu[2] == type && pdu.size() > 40) {
            pdu[26] ^= 0x01;
            *done = true;
        }
        return {std::move(pdu)};
    };
}

class Tampering : public SecureTransport, public ::testing::WithParamInterface<AuthLevel> {};

TEST_P(Tampering, AFlippedOctetInARequestOrResponseIsRefused) {
    const auto stub = test::Pattern(64);
    CallReply reply;
    {
        // The server refuses the first request it cannot verify as it refuses a logon that
        // failed: the client cannot tell the two apart and reports a refused logon.
        Relay relay(service_->Port(), FlipInFirst(detail::kRequest), Pass);
        Client client("127.0.0.1", relay.Port(), ClientAt(GetParam()));
        EXPECT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), SEC_E_LOGON_DENIED);
        // The tampered request must not reach the handler.
        EXPECT_EQ(service_->Served(), 0);
    }
    {
        // Here the first response is altered instead. The client refuses it with E_ACCESSDENIED
        // rather than the logon code.
        Relay relay(service_->Port(), Pass, FlipInFirst(detail::kResponse));
        Client client("127.0.0.1", relay.Port(), ClientAt(GetParam()));
        EXPECT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), E_ACCESSDENIED);
    }
    // Untouched, the same calls through the relay go through.
    Relay relay(service_->Port(), Pass, Pass);
    Client client("127.0.0.1", relay.Port(), ClientAt(GetParam()));
    ASSERT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), S_OK);
    EXPECT_EQ(reply.stub, stub);
}

TEST_P(Tampering, AReplayedRequestIsRefused) {
    // The relay sends the first request again in place of the second one.
    std::vector<uint8_t> first;
    // The first request is remembered and forwarded. Every later request is replaced by a copy of
    // it.
    auto replay = [&](int, std::vector<uint8_t> pdu) -> std::vector<std::vector<uint8_t>> {
        if (pdu[2] != detail::kRequest)
            return {std::move(pdu)};
        if (first.empty()) {
            first = pdu;
            return {std::move(pdu)};
        }
        return {first};
    };
    Relay relay(service_->Port(), replay, Pass);
    ClientOptions options = ClientAt(GetParam());
    // With one connection, the second call travels over the same connection and security context
    // as the first, where the replay must be caught. The 5 s timeout bounds the wait if the
    // refused call gets no answer.
    options.maxConnections = 1;
    options.callTimeout = 5s;
    Client client("127.0.0.1", relay.Port(), options);
    CallReply reply;
    ASSERT_EQ(client.Call({kTestInterface, test::kEcho, test::Pattern(32)}, &reply), S_OK);
    EXPECT_NE(client.Call({kTestInterface, test::kEcho, test::Pattern(48)}, &reply), S_OK);
    // Served must stay at 1: the copy of the first request must not run the handler again.
    EXPECT_EQ(service_->Served(), 1) << "the replayed request ran again";
}

INSTANTIATE_TEST_SUITE_P(SignedLevels, Tampering,
                         ::testing::Values(AuthLevel::Integrity, AuthLevel::Privacy),
                         [](const auto& info) {
                             return info.param == AuthLevel::Integrity ? "Integrity" : "Privacy";
                         });

// ---- independent peers ----

std::string PeerScript(const std::string& name) {
    // KORVA_RPC_PEERS_DIR comes from the build as a string literal.
    return std::string(KORVA_RPC_PEERS_DIR) + "/" + name;
}

// A peer's run with a deadline: how it ended and everything it wrote.
korva::test::ChildResult RunPeer(const std::string& script, const std::vector<std::string>& args) {
    // The script path comes first, then its arguments, all run by python3 under a 60 s deadline.
    std::vector<std::string> all{PeerScript(script)};
    all.insert(all.end(), args.begin(), args.end());
    return korva::test::RunChild("/usr/bin/python3", all, korva::test::Within(60s));
}

// `name` names the test and `flags` goes to the samba script. `level` and `type` are what the
// server must then record for the call.
struct SambaCase {
    const char* name;
    const char* flags;
    AuthLevel level;
    AuthType type;
};

class SambaClient : public SecureTransport, public ::testing::WithParamInterface<SambaCase> {};

TEST_P(SambaClient, CallsOurServerAndAcceptsOurSignatures) {
    if (!HavePythonModule("samba.dcerpc.mgmt"))
        GTEST_SKIP() << "python3-samba is not installed";
    const auto stub = test::Pattern(3000);  // more than one fragment each way at samba's sizes
    // The arguments are the port, the flags, the account, kTestInterface's uuid in lowercase with
    // major version 1, the echo opnum and the stub in hex.
    const auto run =
        RunPeer("samba_client.py", {std::to_string(service_->Port()), GetParam().flags, kDomain,
                                    kUser, kPassword, "6b1f8a10-3c2d-4e5f-8a9b-0c1d2e3f4a5b", "1",
                                    std::to_string(test::kEcho), Hex(stub)});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("IFIDS 3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("REPLY " + Hex(stub)), std::string::npos) << run.out;
    const CallContext last = service_->LastCall();
    EXPECT_EQ(last.authLevel, GetParam().level);
    EXPECT_EQ(last.authType, GetParam().type);
    EXPECT_EQ(last.client, std::string(kDomain) + "\\" + kUser);
    // The object GUID is set by the script, and the server must report it in the call context.
    EXPECT_EQ(last.object, MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF"));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SambaClient,
    ::testing::Values(SambaCase{"NtlmConnect", "ntlm,connect", AuthLevel::Connect, AuthType::Ntlm},
                      SambaCase{"NtlmIntegrity", "ntlm,sign", AuthLevel::Integrity, AuthType::Ntlm},
                      SambaCase{"NtlmPrivacy", "ntlm,seal", AuthLevel::Privacy, AuthType::Ntlm},
                      SambaCase{"SpnegoPrivacy", "seal", AuthLevel::Privacy, AuthType::Spnego}),
    [](const auto& info) { return std::string(info.param.name); });

// dcomdump opens what samba's client sealed inside SPNEGO, its mechListMICs taken in step and
// stubs of several fragments each: every signature verifies.
TEST_F(SecureTransport, DcomdumpOpensSambasSpnegoSealedCalls) {
    if (!HavePythonModule("samba.dcerpc.mgmt"))
        GTEST_SKIP() << "python3-samba is not installed";
    if (!korva::test::HaveCaptureTools())
        GTEST_SKIP() << "tshark or tcpdump is not installed";
    const std::string port = std::to_string(service_->Port());
    // The capture only takes traffic on this server's port and is written into the accounts
    // directory, which is removed with it.
    korva::test::LoopbackCapture capture(accounts_.Path("spnego.pcap"), "tcp port " + port);
    ASSERT_TRUE(capture.Listening()) << capture.Stop();
    const auto stub = test::Pattern(12000);  // three fragments at samba's sizes
    const auto run = RunPeer("samba_client.py", {port, "seal", kDomain, kUser, kPassword,
                                                 "6b1f8a10-3c2d-4e5f-8a9b-0c1d2e3f4a5b", "1",
                                                 std::to_string(test::kEcho), Hex(stub)});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(service_->LastCall().authType, AuthType::Spnego);

    // The capture may trail the session by a moment: wait for the echo's answer, joined from
    // its fragments.
    auto dump = [&](std::vector<std::string> options) {
        // The users file lets dcomdump derive the keys it needs to verify and unseal the capture.
        options.insert(options.end(), {"--users", accounts_.UsersFile(), capture.path()});
        return korva::test::RunChild(DCOMDUMP, options, korva::test::Within(60s)).out;
    };
    // This matches an echo response (opnum 0, context 1) rebuilt from several fragments. WaitUntil
    // retries the dump until it shows up.
    const std::regex echoAnswer(R"(response call [0-9]+ \(opnum 0, ctx 1\).*\[fragments joined\])");
    std::string text;
    EXPECT_TRUE(korva::test::WaitUntil([&] {
        text = dump({});
        return std::regex_search(text, echoAnswer);
    })) << text;
    // The capture is stopped only after the dump succeeds, and tcpdump's output is attached to
    // every later failure.
    SCOPED_TRACE("tcpdump: " + capture.Stop());
    EXPECT_TRUE(std::regex_search(
        text, std::regex(
                  R"(request call [0-9]+ \(opnum 0, ctx 1\).*\[unsealed\]  \[fragments joined\])")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex(
            R"(response call [0-9]+ \(opnum 0, ctx 1\).*\[unsealed\]  \[fragments joined\])")))
        << text;
    // In JSON mode each PDU is one line. Only request and response lines count, and each must show
    // SPNEGO privacy and a successful unsealing.
    std::istringstream lines(dump({"--json"}));
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"type\":\"request\"") == std::string::npos &&
            line.find("\"type\":\"response\"") == std::string::npos)
            continue;
        ++calls;
        EXPECT_NE(line.find("\"auth\":\"SPNEGO, packet privacy\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"unsealed\":true"), std::string::npos) << line;
    }
    EXPECT_GE(calls, 4) << "InqIfIds and the echo, each way";
}

// The samba script must exit with 1 and print ERROR, no call may reach the handler, and our client
// must still be served afterwards.
TEST_F(SecureTransport, SambaWithAWrongPasswordIsRefused) {
    if (!HavePythonModule("samba.dcerpc.mgmt"))
        GTEST_SKIP() << "python3-samba is not installed";
    const auto run =
        RunPeer("samba_client.py",
                {std::to_string(service_->Port()), "ntlm,sign", kDomain, kUser, "wrong-password",
                 "6b1f8a10-3c2d-4e5f-8a9b-0c1d2e3f4a5b", "1", "0", "00"});
    const std::string output = run.out + run.err;
    EXPECT_EQ(run.exitCode, 1) << output;
    EXPECT_NE(output.find("ERROR"), std::string::npos) << output;
    EXPECT_EQ(service_->Served(), 0);
    // The server is still there for the right password.
    CallReply reply;
    Client client("127.0.0.1", service_->Port(), ClientAt(AuthLevel::Integrity));
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), S_OK);
}

// The parameter is the DCE RPC level number given to the impacket script: 2 connect, 5 packet
// integrity, 6 packet privacy. It is compared with int(authLevel), so AuthLevel must use those
// values.
class ImpacketClient : public SecureTransport, public ::testing::WithParamInterface<int> {};

TEST_P(ImpacketClient, CallsOurServer) {
    if (!HavePythonModule("impacket.dcerpc.v5.rpcrt"))
        GTEST_SKIP() << "python3-impacket is not installed";
    const auto stub = test::Pattern(9000);
    const auto run = RunPeer(
        "impacket_client.py",
        {std::to_string(service_->Port()), std::to_string(GetParam()), kDomain, kUser, kPassword,
         "6b1f8a10-3c2d-4e5f-8a9b-0c1d2e3f4a5b", "1", std::to_string(test::kEcho), Hex(stub)});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("REPLY " + Hex(stub)), std::string::npos) << run.out;
    EXPECT_EQ(int(service_->LastCall().authLevel), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Levels, ImpacketClient, ::testing::Values(2, 5, 6));

// ---- the wire as tshark reads it ----

class WireCheck : public SecureTransport, public ::testing::WithParamInterface<AuthLevel> {};

TEST_P(WireCheck, TsharkFindsNothingMalformedInWhatWeSend) {
    if (!korva::test::HaveCaptureTools())
        GTEST_SKIP() << "tshark or tcpdump is not installed";
    // Without security the server must let unauthenticated calls in.
    std::unique_ptr<TestService> open;
    // The fixture's server requires Connect, so the None case gets its own open server, owned by
    // `open`.
    TestService* target = service_.get();
    if (GetParam() == AuthLevel::None) {
        open = std::make_unique<TestService>(Options(accounts_, AuthLevel::None, nullptr));
        target = open.get();
    }
    const std::string port = std::to_string(target->Port());
    korva::test::LoopbackCapture capture(accounts_.Path("session.pcap"), "tcp port " + port);
    ASSERT_TRUE(capture.Listening()) << capture.Stop();

    {
        ClientOptions options = ClientAt(GetParam());
        // A 1432-octet fragment limit splits the 5000-octet stub into several fragments. The
        // second interface makes the client send alter_context. Opnum 77 lies beyond TestService's
        // operations and comes back as a fault.
        options.maxFragment = 1432;
        Client client("127.0.0.1", target->Port(), options);
        CallReply reply;
        EXPECT_EQ(client.Call({kTestInterface, test::kEcho, test::Pattern(20)}, &reply), S_OK);
        EXPECT_EQ(client.Call({test::kSecondInterface, test::kEcho, test::Pattern(5000)}, &reply),
                  S_OK);
        // Stubs are never empty here: tshark 4.0 cannot unseal an empty sealed stub and calls
        // the frame malformed (samba sends such frames alike).
        EXPECT_EQ(client.Call({kTestInterface, 77, test::Pattern(8)}, &reply),
                  RPC_S_PROCNUM_OUT_OF_RANGE_HR);
    }
    // Let the last segments reach the capture: wait until the server has closed its side.
    const auto closed = Clock::now() + 5s;
    // This waits at most 5 s for the server to close, after which the capture is read anyway.
    while (target->server().ConnectionCount() != 0 && Clock::now() < closed)
        std::this_thread::yield();

    // This tshark preference hands it the NTLM password so it can verify and unseal the frames.
    const std::string password = std::string("ntlmssp.nt_password:") + kPassword;
    // The packet types tshark decodes. The capture may trail the session by a moment: read it
    // (while tcpdump still runs) until the fault at the end of the session is in, or 10 s.
    std::set<std::string> types;
    const auto captured = Clock::now() + 10s;
    // The capture is read repeatedly until the fault ("3") appears or 10 s pass. Each read adds
    // the dcerpc.pkt_type values it finds.
    while (!types.count("3") && Clock::now() < captured) {
        for (const std::string& type : korva::test::ReadCapture(
                 capture.path(), {"-o", password, "-d", "tcp.port==" + port + ",dcerpc", "-Y",
                                  "dcerpc", "-T", "fields", "-e", "dcerpc.pkt_type"}))
            types.insert(type);
    }
    SCOPED_TRACE("tcpdump: " + capture.Stop());
    // bind, bind_ack, requests, responses, alter_context(_resp), the fault: all decoded.
    for (const char* type : {"11", "12", "0", "2", "14", "15", "3"})
        EXPECT_TRUE(types.count(type)) << "no packet of type " << type;
    // With security on, the test also expects an auth3 PDU, type 16, from the client.
    if (GetParam() != AuthLevel::None) {
        EXPECT_TRUE(types.count("16")) << "no auth3";
    }
    // Both sides are ours here: every frame counts.
    const auto complaints =
        korva::test::CaptureComplaints(capture.path(), "frame", {target->Port()}, {"-o", password});
    EXPECT_TRUE(complaints.empty())
        << "tshark complains about these frames: " << ::testing::PrintToString(complaints);
}

// The generator names each instance after its level.
INSTANTIATE_TEST_SUITE_P(Levels, WireCheck,
                         ::testing::Values(AuthLevel::None, AuthLevel::Connect,
                                           AuthLevel::Integrity, AuthLevel::Privacy),
                         [](const auto& info) {
                             switch (info.param) {
                                 case AuthLevel::None:
                                     return "None";
                                 case AuthLevel::Connect:
                                     return "Connect";
                                 case AuthLevel::Integrity:
                                     return "Integrity";
                                 default:
                                     return "Privacy";
                             }
                         });

}  // namespace
}  // namespace korva::rpc
