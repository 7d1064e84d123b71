// Our server context against independent NTLM clients, token by token: samba's (NTLMSSP and
// SPNEGO; it checks our signatures) and impacket's (a NEGOTIATE without version field, its own
// signing and sealing). Run through tests/rpc/ntlm_peer.py with the system's Python.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rpc/security.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"

// Passed to posix_spawn so the peer script runs with the test's own environment.
extern char** environ;

namespace korva::rpc {
namespace {

// Hex text for the line protocol, e.g. {0xab, 0x01} gives "ab01". Empty input becomes "-", so a
// "TOKEN" line always has two words, which Exchange requires.
std::string ToHex(std::span<const uint8_t> bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex.empty() ? "-" : hex;
}

// Reverses ToHex: "-" maps back to no bytes. std::stoi throws on a pair that is not hex, and a
// trailing odd digit is dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    if (hex == "-")
        return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The peer script as a child process, spoken to in lines; every read has a deadline.
class Peer {
  public:
    explicit Peer(const std::vector<std::string>& args) {
        int toChild[2], fromChild[2];
        // Both pipes are close-on-exec; only the ends that dup2 places on stdin and stdout reach
        // the child. If either pipe fails, pid_ stays -1 and running() reports it.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::vector<std::string> argv = {"/usr/bin/python3", KORVA_NTLM_PEER_SCRIPT};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends so that read() sees end of file once the child exits.
        // Closing out_ later gives the child end of file on its input.
        close(toChild[0]);
        close(fromChild[1]);
        in_ = fromChild[0];
        out_ = toChild[1];
    }
    ~Peer() {
        // Closing the input first is what lets the script end on its own before the wait.
        close(out_);
        close(in_);
        if (pid_ > 0) {
            // It ends by itself once its input closes; a hung one is stopped.
            korva::test::WaitForChild(pid_, std::chrono::seconds(10));
        }
    }

    bool running() const { return pid_ > 0; }

    // The next line's words; empty when the peer ended or the deadline passed.
    std::vector<std::string> Read() {
        // One deadline covers the whole line across several reads; the poll timeout is recomputed
        // from it on each pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Bytes after the first newline stay in buffer_ for the next call. A blank line also
            // yields no words, which callers cannot tell apart from a timeout.
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::istringstream line(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                std::vector<std::string> words;
                for (std::string w; line >> w;)
                    words.push_back(w);
                return words;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{in_, POLLIN, 0};
            // A timeout, a poll error or end of file all return empty.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[65536];
            const ssize_t n = read(in_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void Write(const std::string& line) {
        const std::string data = line + "\n";
        // ASSERT_EQ in a void helper records a fatal failure but returns only from Write.
        ASSERT_EQ(write(out_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

struct PeerCase {
    const char* name;
    const char* peer;
    AuthType type;
    AuthLevel level;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class NtlmPeers : public ::testing::TestWithParam<PeerCase> {
  protected:
    void SetUp() override {
        dir_ = test::MakeTempDirectory("korva-ntlm-peer");
        config_.usersFile = dir_ + "/users";
        // The one account matches the domain, user and password handed to the peer, so the
        // successful cases authenticate against it.
        std::ofstream(config_.usersFile) << "WORKS:alice:Secret-1\n";
        chmod(config_.usersFile.c_str(), 0600);
        // Server log lines collect in log_, which failures print and the wrong-password test
        // searches.
        config_.log = [this](std::string_view line) { log_ += std::string(line) + "\n"; };
    }
    void TearDown() override { test::RemoveTree(dir_); }

    // Runs the token exchange against the peer; the server's first failure, or S_OK.
    HRESULT Exchange(Peer& peer, SecurityContext& server) {
        // Each leg reads one peer line. "ESTABLISHED" ends with success, "TOKEN hex" goes to Step
        // and the reply goes back. Six legs bound an exchange that never settles.
        for (int legs = 0; legs < 6; ++legs) {
            const auto words = peer.Read();
            if (words.empty())
                return E_FAIL;
            if (words[0] == "ESTABLISHED")
                return S_OK;
            if (words[0] != "TOKEN" || words.size() != 2)
                return E_UNEXPECTED;
            std::vector<uint8_t> out;
            const HRESULT hr = server.Step(FromHex(words[1]), &out);
            if (FAILED(hr)) {
                // "REFUSED" tells the peer to stop before the server's HRESULT is returned.
                peer.Write("REFUSED");
                return hr;
            }
            peer.Write("TOKEN " + ToHex(out));
        }
        return E_UNEXPECTED;
    }

    std::string dir_, log_;
    ServerSecurityConfig config_;
};

// The fragment layout of ntlm_peer.py.
std::vector<uint8_t> Layout(const std::string& stub, AuthType type, AuthLevel level) {
    // The stub is zero-padded to a multiple of 16. For "samba stub 0", 12 bytes pad to 16 with a
    // pad count of 4, giving 24 + 16 + 8 + 16 = 64 bytes.
    const size_t padded = (stub.size() + 15) / 16 * 16;
    std::vector<uint8_t> f;
    for (int i = 0; i < 24; ++i)
        f.push_back(static_cast<uint8_t>(5 + i));
    f.insert(f.end(), stub.begin(), stub.end());
    f.resize(24 + padded, 0);
    f.push_back(static_cast<uint8_t>(type));
    f.push_back(static_cast<uint8_t>(level));
    f.push_back(static_cast<uint8_t>(padded - stub.size()));
    // After type, level and pad count come 5 zero bytes and a 16-byte zeroed tail that protection
    // fills in.
    f.resize(f.size() + 5 + 16, 0);
    return f;
}

TEST_P(NtlmPeers, AuthenticatesAndProtectsFragmentsBothWays) {
    const PeerCase& c = GetParam();
    Peer peer({c.peer, std::to_string(static_cast<int>(c.type)),
               std::to_string(static_cast<int>(c.level)), "WORKS", "alice", "Secret-1"});
    ASSERT_TRUE(peer.running());
    std::unique_ptr<SecurityContext> server;
    // The address string is what the server's log lines report.
    ASSERT_EQ(MakeServerSecurity(c.type, c.level, config_, "127.0.0.1:40000", &server), S_OK);
    ASSERT_EQ(Exchange(peer, *server), S_OK) << server->FailureReason() << log_;
    EXPECT_TRUE(server->Established());
    // The name joins the domain and user from the users file with a backslash.
    EXPECT_EQ(server->PeerName(), "WORKS\\alice");
    // Below Integrity the test checks authentication only and reads no fragments.
    if (c.level < AuthLevel::Integrity)
        return;
    const std::string peerName = c.peer;
    for (int i = 0; i < 3; ++i) {
        const auto words = peer.Read();
        ASSERT_EQ(words.size(), 2u);
        ASSERT_EQ(words[0], "FRAGMENT");
        std::vector<uint8_t> got = FromHex(words[1]);
        const std::string stub = peerName + " stub " + std::to_string(i);
        const std::vector<uint8_t> expected = Layout(stub, c.type, c.level);
        ASSERT_EQ(got.size(), expected.size());
        // The body is the padded stub: the whole fragment minus the 24-byte header, the 8-byte
        // trailer and the 16-byte tail.
        const size_t bodyLength = expected.size() - 24 - 8 - 16;
        ASSERT_EQ(server->Unprotect(got, std::span(got).subspan(24, bodyLength), true), S_OK)
            << server->FailureReason();
        // Everything but the 16-byte tail must match the layout after Unprotect, so a sealed body
        // has been restored in place.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end() - 16, got.begin()));

        std::vector<uint8_t> mine = Layout("server stub " + std::to_string(i), c.type, c.level);
        // mine.size() - 48 is the same padded body, since 24 + 8 + 16 = 48.
        ASSERT_EQ(server->Protect(mine, std::span(mine).subspan(24, mine.size() - 48), true), S_OK);
        peer.Write("FRAGMENT " + ToHex(mine));
        const auto verdict = peer.Read();
        ASSERT_FALSE(verdict.empty());
        EXPECT_EQ(verdict[0], "GOOD") << words.size();
        // The peer's whole verdict line is joined into the failure message.
        if (verdict[0] != "GOOD") {
            std::string why;
            for (const auto& w : verdict)
                why += w + " ";
            ADD_FAILURE() << why;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, NtlmPeers,
    ::testing::Values(
        PeerCase{"SambaNtlmConnect", "samba", AuthType::Ntlm, AuthLevel::Connect},
        PeerCase{"SambaNtlmIntegrity", "samba", AuthType::Ntlm, AuthLevel::Integrity},
        PeerCase{"SambaSpnegoConnect", "samba", AuthType::Spnego, AuthLevel::Connect},
        PeerCase{"SambaSpnegoIntegrity", "samba", AuthType::Spnego, AuthLevel::Integrity},
        PeerCase{"ImpacketIntegrity", "impacket", AuthType::Ntlm, AuthLevel::Integrity},
        PeerCase{"ImpacketPrivacy", "impacket", AuthType::Ntlm, AuthLevel::Privacy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NtlmPeers, WrongPasswordFromAPeerIsRefusedAndLogged) {
    // Impacket runs only with plain NTLM, as in the cases above.
    for (const char* who : {"samba", "impacket"}) {
        for (AuthType type : {AuthType::Ntlm, AuthType::Spnego}) {
            if (std::string(who) == "impacket" && type == AuthType::Spnego)
                continue;
            SCOPED_TRACE(std::string(who) + " " + std::to_string(static_cast<int>(type)));
            log_.clear();
            // Each peer is given the wrong password for the account in the users file.
            Peer peer({who, std::to_string(static_cast<int>(type)), "5", "WORKS", "alice",
                       "not-the-password"});
            std::unique_ptr<SecurityContext> server;
            ASSERT_EQ(
                MakeServerSecurity(type, AuthLevel::Integrity, config_, "127.0.0.1:40001", &server),
                S_OK);
            EXPECT_EQ(Exchange(peer, *server), E_ACCESSDENIED);
            // Each refusal must be logged with the peer address given to MakeServerSecurity and
            // the words "wrong password".
            EXPECT_NE(log_.find("127.0.0.1:40001"), std::string::npos) << log_;
            EXPECT_NE(log_.find("wrong password"), std::string::npos) << log_;
        }
    }
}

}  // namespace
}  // namespace korva::rpc
