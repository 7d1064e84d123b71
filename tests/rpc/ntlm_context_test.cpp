// A client context against a server context in one process: the token exchange, protection of
// fragments both ways at every level, and the refusals (tampering, replay, reordering, wrong
// password, unknown user, NTLMv1 where it is not allowed).
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/detail/gss.h"
#include "platform/rpc/detail/ntlm_messages.h"
#include "platform/rpc/detail/ntlm_session.h"
#include "platform/rpc/detail/spnego.h"
#include "platform/rpc/security.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"

namespace korva::rpc {
namespace {

// A fragment as the transport lays it out: 24 bytes of request header, the stub, auth padding to
// 16, the 8-byte sec_trailer, then room for the signature.
struct Fragment {
    // bytes holds the whole PDU. The body is the stub plus auth padding starting at offset 24,
    // which is the span that sealing covers.
    std::vector<uint8_t> bytes;
    size_t bodyOffset = 24, bodyLength = 0;

    // Traced for the 4-octet stub "abc0" with a 16-octet signature: padded is (4 + 15) / 16 * 16 =
    // 16, giving 24 + 16 + 8 + 16 = 64 octets. The sec_trailer sits at 40..47 and the signature at
    // 48..63; an empty stub pads to 0.
    static Fragment Make(std::string_view stub, size_t signatureSize) {
        Fragment f;
        const size_t padded = (stub.size() + 15) / 16 * 16;
        f.bodyLength = padded;
        f.bytes.assign(24 + padded + 8 + signatureSize, 0);
        // Distinct nonzero header octets let a test see a change to any one of them.
        for (size_t i = 0; i < 24; ++i)
            f.bytes[i] = static_cast<uint8_t>(0x05 + i);  // header stand-in
        std::copy(stub.begin(), stub.end(), f.bytes.begin() + 24);
        const size_t trailer = 24 + padded;
        f.bytes[trailer] = 10;  // auth type
        f.bytes[trailer + 1] = 6;
        // The pad length lets the receiver tell the stub from its padding: 12 for the 4-octet stub
        // above.
        f.bytes[trailer + 2] = static_cast<uint8_t>(padded - stub.size());
        return f;
    }
    std::span<uint8_t> pdu() { return bytes; }
    // The body span leaves out the header, the sec_trailer and the signature.
    std::span<uint8_t> body() { return std::span(bytes).subspan(bodyOffset, bodyLength); }
};

// Each test gets a fresh users file in its own temporary directory and collects the server's log
// lines in log_.
class NtlmContexts : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::MakeTempDirectory("korva-ntlm");
        usersFile_ = dir_ + "/users";
        // The first account is stored by password for one domain. The second, under the domain *,
        // is stored as the hex of its NT hash behind $NT$ and is accepted from any domain, as the
        // account test checks.
        std::ofstream(usersFile_) << "# domain:user:password\n"
                                     "WORKS:alice:Secret-1\n"
                                     "*:bob:$NT$"
                                  // NT hash of "Bob's password"
                                  << NtHashHex("Bob's password") << "\n";
        // Mode 0600 is required, because a users file others may read grants nothing (see
        // UsersFileThatOthersMayReadGrantsNothing).
        chmod(usersFile_.c_str(), 0600);
        config_.usersFile = usersFile_;
        config_.log = [this](std::string_view line) { log_ += std::string(line) + "\n"; };
    }
    void TearDown() override { test::RemoveTree(dir_); }

    // Returns the digest as lowercase hex, two characters per octet with the high nibble first, in
    // the form the users file stores after $NT$.
    static std::string NtHashHex(std::string_view password) {
        detail::Digest d;
        EXPECT_TRUE(detail::NtHash(password, &d));
        std::string hex;
        for (uint8_t b : d) {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
        return hex;
    }

    // The peer string given here is what the refusal tests expect to find in the log.
    std::unique_ptr<SecurityContext> Server(AuthLevel level, AuthType type = AuthType::Ntlm) {
        std::unique_ptr<SecurityContext> server;
        EXPECT_EQ(MakeServerSecurity(type, level, config_, "198.51.100.4:49152", &server), S_OK);
        return server;
    }

    // The three legs; the result of the server's last step.
    static HRESULT Exchange(SecurityContext& client, SecurityContext& server) {
        std::vector<uint8_t> negotiate, challenge, authenticate, none;
        EXPECT_EQ(client.Step({}, &negotiate), S_OK);
        EXPECT_EQ(server.Step(negotiate, &challenge), S_OK) << server.FailureReason();
        EXPECT_EQ(client.Step(challenge, &authenticate), S_OK) << client.FailureReason();
        EXPECT_TRUE(client.Established());
        const HRESULT hr = server.Step(authenticate, &none);
        EXPECT_TRUE(none.empty());
        return hr;
    }

    std::string dir_, usersFile_, log_;
    ServerSecurityConfig config_;
};

TEST_F(NtlmContexts, ProtectAndUnprotectBothWaysAtEveryLevel) {
    for (AuthLevel level : {AuthLevel::Connect, AuthLevel::Call, AuthLevel::Packet,
                            AuthLevel::Integrity, AuthLevel::Privacy}) {
        SCOPED_TRACE(static_cast<int>(level));
        auto client =
            MakeClientSecurity(AuthType::Ntlm, level, {"WORKS", "alice", "Secret-1"}, "server");
        auto server = Server(level);
        ASSERT_TRUE(client && server);
        ASSERT_EQ(Exchange(*client, *server), S_OK) << server->FailureReason();
        EXPECT_TRUE(server->Established());
        EXPECT_EQ(server->PeerName(), "WORKS\\alice");
        // Connect adds no signature; Call and every level above it add 16 octets.
        const bool signs = level >= AuthLevel::Call;
        EXPECT_EQ(client->SignatureSize(), signs ? 16u : 0u);
        // Several fragments each way, interleaved, so that both sequence numbers and both sealing
        // streams have to stay in step.
        for (int i = 0; i < 3; ++i) {
            for (bool fromClient : {true, false}) {
                SecurityContext& sender = fromClient ? *client : *server;
                SecurityContext& receiver = fromClient ? *server : *client;
                const std::string stub =
                    "stub number " + std::to_string(i) + (fromClient ? "c" : "s");
                Fragment f = Fragment::Make(stub, sender.SignatureSize());
                const std::vector<uint8_t> plain = f.bytes;
                ASSERT_EQ(sender.Protect(f.pdu(), f.body(), true), S_OK);
                const bool bodyChanged =
                    !std::equal(f.body().begin(), f.body().end(), plain.begin() + f.bodyOffset);
                EXPECT_EQ(bodyChanged, level == AuthLevel::Privacy);
                EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 24, f.bytes.begin()))
                    << "the header is never sealed";
                // Unprotect checks and unseals in place, so afterwards every octet but the
                // signature equals the copy taken before Protect.
                ASSERT_EQ(receiver.Unprotect(f.pdu(), f.body(), true), S_OK)
                    << receiver.FailureReason();
                EXPECT_TRUE(std::equal(plain.begin(), plain.end() - client->SignatureSize(),
                                       f.bytes.begin()));
            }
        }
    }
}

TEST_F(NtlmContexts, AnyChangedByteOrOutOfOrderFragmentIsRefused) {
    for (AuthLevel level : {AuthLevel::Integrity, AuthLevel::Privacy}) {
        // Where the damage is done: header, body, padding, sec_trailer, signature, or a
        // replayed or reordered but intact fragment.
        for (int fault = 0; fault < 7; ++fault) {
            SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)) + " fault " +
                         std::to_string(fault));
            auto client =
                MakeClientSecurity(AuthType::Ntlm, level, {"WORKS", "alice", "Secret-1"}, "server");
            auto server = Server(level);
            ASSERT_EQ(Exchange(*client, *server), S_OK);
            std::vector<Fragment> sent;
            // Three fragments protected in a row carry consecutive sequence numbers.
            for (int i = 0; i < 3; ++i) {
                sent.push_back(Fragment::Make("abc" + std::to_string(i), 16));
                ASSERT_EQ(client->Protect(sent.back().pdu(), sent.back().body(), true), S_OK);
            }
            // Accepting the first moves the server on to expect the second; each fault is then
            // applied to what arrives next.
            Fragment first = sent[0];
            ASSERT_EQ(server->Unprotect(first.pdu(), first.body(), true), S_OK);
            Fragment next = sent[1];
            // Offsets follow Fragment::Make for a 4-octet stub: 2 is in the header, 24 is the
            // first stub octet and 39 the last padding octet. 43 lies inside the sec_trailer at
            // 40..47, and size - 9 = 55 lies inside the signature at 48..63.
            switch (fault) {
                case 0:
                    next.bytes[2] ^= 0x10;
                    break;  // header
                case 1:
                    next.bytes[24] ^= 0x01;
                    break;  // stub
                case 2:
                    next.bytes[24 + 15] ^= 0x01;
                    break;  // auth padding
                case 3:
                    next.bytes[24 + 16 + 3] ^= 0x01;
                    break;  // sec_trailer
                case 4:
                    next.bytes[next.bytes.size() - 9] ^= 0x01;
                    break;  // checksum
                case 5:
                    // sent[0] has already been accepted once, while sent[2] skips the sequence
                    // number the server expects.
                    next = sent[0];
                    break;  // replayed
                case 6:
                    next = sent[2];
                    break;  // reordered
            }
            // Every fault gives E_ACCESSDENIED and a log line naming the peer.
            EXPECT_EQ(server->Unprotect(next.pdu(), next.body(), true), E_ACCESSDENIED);
            EXPECT_NE(log_.find("198.51.100.4:49152"), std::string::npos) << log_;
            // The association is finished: even the right fragment no longer passes.
            Fragment right = sent[1];
            EXPECT_EQ(server->Unprotect(right.pdu(), right.body(), true), E_ACCESSDENIED);
            log_.clear();
        }
    }
}

// Domains and user names match without regard to case, but passwords must match exactly, so
// secret-1 differs from Secret-1. A known user under the wrong domain counts as unknown, because
// the domain is part of the lookup unless the file gives *.
TEST_F(NtlmContexts, AccountsAreCheckedByPasswordOrHashAndRefusalsAreLogged) {
    struct Case {
        Identity identity;
        HRESULT expected;
        const char* logged;
    } cases[] = {
        {{"WORKS", "alice", "Secret-1"}, S_OK, ""},
        {{"works", "ALICE", "Secret-1"}, S_OK, ""},  // names without case
        {{"ANYWHERE", "bob", "Bob's password"}, S_OK, ""},
        {{"WORKS", "alice", "secret-1"}, E_ACCESSDENIED, "WORKS\\alice: wrong password"},
        {{"OTHER", "alice", "Secret-1"}, E_ACCESSDENIED, "OTHER\\alice: unknown user"},
        {{"WORKS", "mallory", "Secret-1"}, E_ACCESSDENIED, "WORKS\\mallory: unknown user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.domain + "\\" + c.identity.user + ":" + c.identity.password);
        log_.clear();
        auto client = MakeClientSecurity(AuthType::Ntlm, AuthLevel::Privacy, c.identity, "server");
        auto server = Server(AuthLevel::Privacy);
        // Exchange already expects every client step to succeed, so a refusal can come only from
        // the server's last step.
        EXPECT_EQ(Exchange(*client, *server), c.expected);
        EXPECT_EQ(server->Established(), c.expected == S_OK);
        if (c.expected != S_OK) {
            EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
            EXPECT_NE(log_.find("198.51.100.4:49152"), std::string::npos) << log_;
            // The only newline is the last character, so each refusal is logged as exactly one
            // line.
            EXPECT_EQ(log_.find('\n'), log_.size() - 1) << "one line: " << log_;
            Fragment f = Fragment::Make("x", 16);
            // A context whose exchange was refused will not protect a fragment.
            EXPECT_NE(server->Protect(f.pdu(), f.body(), true), S_OK);
        }
    }
}

TEST_F(NtlmContexts, UsersFileThatOthersMayReadGrantsNothing) {
    // Mode 0644 lets other users read the file.
    chmod(usersFile_.c_str(), 0644);
    auto client = MakeClientSecurity(AuthType::Ntlm, AuthLevel::Connect,
                                     {"WORKS", "alice", "Secret-1"}, "server");
    auto server = Server(AuthLevel::Connect);
    EXPECT_EQ(Exchange(*client, *server), E_ACCESSDENIED);
    // The refusal tells how to correct the mode.
    EXPECT_NE(log_.find("chmod 600"), std::string::npos) << log_;
}

TEST_F(NtlmContexts, WithoutAUsersFileTheRefusalNamesTheSettingThatIsMissing) {
    // An empty path means no users file is configured.
    config_.usersFile.clear();
    auto client = MakeClientSecurity(AuthType::Ntlm, AuthLevel::Connect,
                                     {"WORKS", "alice", "Secret-1"}, "server");
    auto server = Server(AuthLevel::Connect);
    EXPECT_EQ(Exchange(*client, *server), E_ACCESSDENIED);
    EXPECT_NE(log_.find("WORKS\\alice: no users file is configured"), std::string::npos) << log_;
    EXPECT_NE(log_.find("a `users` line in its configuration"), std::string::npos) << log_;
    EXPECT_NE(log_.find("KORVA_DCOM_USERS naming a users file"), std::string::npos) << log_;
    // The message names the missing setting and carries no file-system error text.
    EXPECT_EQ(log_.find("No such file"), std::string::npos) << log_;
}

TEST_F(NtlmContexts, ATokenAfterTheExchangeChangesNothing) {
    auto client = MakeClientSecurity(AuthType::Ntlm, AuthLevel::Integrity,
                                     {"WORKS", "alice", "Secret-1"}, "server");
    auto server = Server(AuthLevel::Integrity);
    ASSERT_EQ(Exchange(*client, *server), S_OK);
    // Some clients repeat an all-zero AUTHENTICATE in a later alter_context.
    std::vector<uint8_t> zeros(72, 0), out{1};
    // out starts as {1}, so the check below proves the server cleared it.
    EXPECT_EQ(server->Step(zeros, &out), S_OK);
    EXPECT_TRUE(out.empty());
    Fragment f = Fragment::Make("still fine", 16);
    ASSERT_EQ(client->Protect(f.pdu(), f.body(), true), S_OK);
    // The extra token changed no key or sequence number, so the next fragment still passes.
    EXPECT_EQ(server->Unprotect(f.pdu(), f.body(), true), S_OK);
}

TEST_F(NtlmContexts, MalformedTokensAreRefusedWithoutCrashing) {
    // None of these is a complete NTLM message: an empty token, the bare prefix, a token that
    // stops after twelve octets, and forty 0xff octets.
    const std::vector<std::vector<uint8_t>> tokens = {
        {},
        {'N', 'T', 'L', 'M'},
        {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0},
        std::vector<uint8_t>(40, 0xff),
    };
    for (const auto& token : tokens) {
        // Each token gets a fresh server of each type, so one refusal cannot affect the next.
        for (AuthType type : {AuthType::Ntlm, AuthType::Spnego}) {
            auto server = Server(AuthLevel::Connect, type);
            std::vector<uint8_t> out;
            EXPECT_EQ(server->Step(token, &out), SEC_E_INVALID_TOKEN);
            EXPECT_FALSE(server->Established());
        }
    }
}

// A client built from gss-ntlmssp directly, to send what our own client never does: NTLMv1 with
// extended session security (gss-ntlmssp's LM compatibility level 2), or a NEGOTIATE cut back to
// 32 bytes.
class RawClient {
  public:
    // The credential carries the password in a key-value store and is limited to initiating with
    // the NTLM mechanism.
    RawClient(const std::string& name, const std::string& password, int lmCompat)
        : lmCompat_(lmCompat) {
        detail::GssName user;
        EXPECT_TRUE(user.Import(name, GSS_C_NT_USER_NAME));
        // gss-ntlmssp's initiator wants the name our server gives itself (the host name).
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        EXPECT_TRUE(target_.Import(std::string("host@") + host, GSS_C_NT_HOSTBASED_SERVICE));
        gss_key_value_element_desc element{"ntlmssp_password", password.c_str()};
        gss_key_value_set_desc store{1, &element};
        gss_OID_set_desc mechs{1, detail::GssNtlmMech()};
        OM_uint32 minor = 0;
        EXPECT_EQ(gss_acquire_cred_from(&minor, user.get(), GSS_C_INDEFINITE, &mechs,
                                        GSS_C_INITIATE, &store, cred_.out(), nullptr, nullptr),
                  GSS_S_COMPLETE);
    }
    // Pass {} for the first token, the NEGOTIATE, then each server answer in turn; context_
    // carries the state between calls.
    std::vector<uint8_t> Next(std::span<const uint8_t> in) {
        gss_buffer_desc input{in.size(), const_cast<uint8_t*>(in.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        // The level is process-wide: only tests that run no other exchange at the time change it.
        test::ScopedEnv level("LM_COMPAT_LEVEL", std::to_string(lmCompat_));
        const OM_uint32 major =
            gss_init_sec_context(&minor, cred_.get(), context_.out(), target_.get(),
                                 detail::GssNtlmMech(), GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG, 0,
                                 nullptr, &input, nullptr, &output, nullptr, nullptr);
        // GSS_ERROR accepts both complete and continue-needed results.
        EXPECT_FALSE(GSS_ERROR(major));
        std::vector<uint8_t> out;
        detail::TakeBuffer(&output, &out);
        return out;
    }
    // Exposes the context so the session key can be read once the exchange is done.
    gss_ctx_id_t context() const { return context_.get(); }

  private:
    // The tests pass 2 here for NTLMv1 answers with extended session security and 3 otherwise.
    int lmCompat_;
    detail::GssName target_;
    detail::GssCred cred_;
    detail::GssContext context_;
};

// Three cases: NTLMv1 refused by policy, allowed but with a wrong password, and allowed with the
// right one.
TEST_F(NtlmContexts, NtlmV1WithExtendedSessionSecurityOnlyWhenAllowedAndRight) {
    struct Case {
        bool allowed;
        const char* password;
        HRESULT expected;
        const char* logged;
    };
    for (const Case& c : {Case{false, "Secret-1", E_ACCESSDENIED, "NTLMv1 is not allowed"},
                          Case{true, "Secret-2", E_ACCESSDENIED, "wrong password (NTLMv1)"},
                          Case{true, "Secret-1", S_OK, ""}}) {
        SCOPED_TRACE(std::string(c.password) + (c.allowed ? " allowed" : " not allowed"));
        config_.allowNtlmV1 = c.allowed;
        log_.clear();
        RawClient client("WORKS\\alice", c.password, 2);
        auto server = Server(AuthLevel::Integrity);
        std::vector<uint8_t> challenge, none;
        // The raw client's tokens go straight to the NTLM server, without our own client.
        ASSERT_EQ(server->Step(client.Next({}), &challenge), S_OK);
        const std::vector<uint8_t> authenticate = client.Next(challenge);
        const auto parsed = detail::ParseNtlmAuthenticate(authenticate);
        // These assertions make sure the client really sent NTLMv1 with extended session security,
        // so any refusal comes from the server.
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(parsed->IsNtlmV1());
        ASSERT_TRUE(parsed->flags & detail::kNtlmNegotiateExtendedSessionSecurity);
        EXPECT_EQ(server->Step(authenticate, &none), c.expected);
        if (FAILED(c.expected)) {
            EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
            continue;
        }
        // The session keys agree: fragments the raw client signs pass our server, and ours pass
        // the raw client.
        const auto key = detail::GssSessionKey(client.context());
        ASSERT_TRUE(key && key->size() == 16);
        auto session = detail::NtlmSession::Make(
            parsed->flags, std::span<const uint8_t, 16>(key->data(), 16), true);
        ASSERT_TRUE(session);
        for (int i = 0; i < 2; ++i) {
            Fragment f = Fragment::Make("v1 stub", 16);
            // Sign covers the fragment minus its last 16 octets and writes the signature into
            // them. Two rounds check that sequence numbers advance in step both ways.
            ASSERT_TRUE(session->Sign(f.pdu().first(f.bytes.size() - 16), {}, f.pdu().last<16>()));
            EXPECT_EQ(server->Unprotect(f.pdu(), f.body(), true), S_OK) << server->FailureReason();
            Fragment back = Fragment::Make("v1 answer", 16);
            ASSERT_EQ(server->Protect(back.pdu(), back.body(), true), S_OK);
            EXPECT_TRUE(session->Verify(back.pdu().first(back.bytes.size() - 16), {},
                                        back.pdu().last<16>()));
        }
    }
}

TEST_F(NtlmContexts, ServerTakesANegotiateWithoutItsVersionField) {
    // Level 3 gives a NEGOTIATE that carries the version field and is 40 octets long.
    RawClient client("WORKS\\alice", "Secret-1", 3);
    std::vector<uint8_t> negotiate = client.Next({});
    ASSERT_EQ(negotiate.size(), 40u);
    // Cut the version out as clients without it send the message: 32 bytes, the flag cleared.
    negotiate.resize(32);
    // Octet 15 is the top octet of the little-endian flags word at 12..15, and bit 0x02 there is
    // the version flag.
    negotiate[15] &= ~0x02;
    auto server = Server(AuthLevel::Connect);
    std::vector<uint8_t> challenge;
    ASSERT_EQ(server->Step(negotiate, &challenge), S_OK) << server->FailureReason();
    // The server's answer must still parse as a CHALLENGE.
    EXPECT_TRUE(detail::ParseNtlmChallenge(challenge));
}

// A SPNEGO client whose first choice is Kerberos: the server chooses NTLM without answering the
// optimistic token, and then insists on the mechListMIC that proves nobody steered the choice.
TEST_F(NtlmContexts, SpnegoChoosesNtlmOverAnotherFirstChoiceAndThenNeedsTheMic) {
    // tlv writes one tag and a single-octet length, so every contents must stay under 128 octets
    // for the encoding to be valid DER.
    auto tlv = [](uint8_t tag, const std::vector<uint8_t>& contents) {
        std::vector<uint8_t> out;
        out.push_back(tag);
        out.push_back(static_cast<uint8_t>(contents.size()));
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The mechanism list below puts this OID first and NTLM second.
    const std::vector<uint8_t> kerberos = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    const auto ntlmOid = detail::NtlmMechOid();
    const std::vector<uint8_t> mechTypes =
        tlv(0x30, cat(tlv(0x06, kerberos), tlv(0x06, {ntlmOid.begin(), ntlmOid.end()})));
    // The outer application tag wraps the SPNEGO OID and a NegTokenInit. Its [0] is the mechanism
    // list and its [2] an optimistic four-octet token meant for the first choice.
    const std::vector<uint8_t> init = tlv(
        0x60,
        cat(tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02}),
            tlv(0xa0, tlv(0x30, cat(tlv(0xa0, mechTypes), tlv(0xa2, tlv(0x04, {1, 2, 3, 4})))))));

    for (bool withMic : {false, true}) {
        SCOPED_TRACE(withMic);
        auto server = Server(AuthLevel::Integrity, AuthType::Spnego);
        std::vector<uint8_t> out;
        ASSERT_EQ(server->Step(init, &out), S_OK) << server->FailureReason();
        auto answer = detail::ParseSpnego(out);
        // The server names its choice but returns no token: the optimistic token belongs to the
        // other mechanism and stays unanswered.
        ASSERT_TRUE(answer && answer->supportedMech && !answer->token);
        EXPECT_EQ(answer->negState, detail::SpnegoState::AcceptIncomplete);

        RawClient client("WORKS\\alice", "Secret-1", 3);
        const auto negotiate = client.Next({});
        // The NTLM NEGOTIATE then travels in a negTokenResp with no state and no mechanism.
        ASSERT_EQ(
            server->Step(detail::EncodeSpnegoResp(std::nullopt, {}, negotiate, std::nullopt), &out),
            S_OK);
        answer = detail::ParseSpnego(out);
        ASSERT_TRUE(answer && answer->token);
        const std::vector<uint8_t> challenge(answer->token->begin(), answer->token->end());
        const auto authenticate = client.Next(challenge);

        // The MIC, when sent, is the client's signature over the mechanism list exactly as encoded
        // in init.
        std::optional<std::span<const uint8_t>> mic;
        std::array<uint8_t, 16> clientMic{};
        std::unique_ptr<detail::NtlmSession> session;
        if (withMic) {
            const auto key = detail::GssSessionKey(client.context());
            ASSERT_TRUE(key && key->size() == 16);
            // The session uses the flags both sides kept: those present in both the AUTHENTICATE
            // and the CHALLENGE.
            const uint32_t flags = detail::ParseNtlmAuthenticate(authenticate)->flags &
                                   detail::ParseNtlmChallenge(challenge)->flags;
            session = detail::NtlmSession::Make(
                flags, std::span<const uint8_t, 16>(key->data(), 16), true);
            ASSERT_TRUE(session && session->Sign(mechTypes, {}, clientMic));
            mic = clientMic;
        }
        const HRESULT hr =
            server->Step(detail::EncodeSpnegoResp(std::nullopt, {}, authenticate, mic), &out);
        // Without a MIC the server refuses the exchange and logs why.
        if (!withMic) {
            EXPECT_EQ(hr, E_ACCESSDENIED);
            EXPECT_FALSE(server->Established());
            EXPECT_NE(log_.find("mechListMIC missing"), std::string::npos) << log_;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << server->FailureReason();
        answer = detail::ParseSpnego(out);
        // The server answers with its own MIC over the same list, which the client's session must
        // verify.
        ASSERT_TRUE(answer && answer->mechListMic);
        EXPECT_EQ(answer->negState, detail::SpnegoState::AcceptCompleted);
        ASSERT_EQ(answer->mechListMic->size(), 16u);
        EXPECT_TRUE(session->Verify(mechTypes, {},
                                    std::span<const uint8_t, 16>(answer->mechListMic->data(), 16)));
        // Fragments go on with the next sequence numbers and fresh sealing streams.
        ASSERT_TRUE(session->RestartSealing());
        Fragment f = Fragment::Make("after the MIC", 16);
        ASSERT_TRUE(session->Sign(f.pdu().first(f.bytes.size() - 16), {}, f.pdu().last<16>()));
        EXPECT_EQ(server->Unprotect(f.pdu(), f.body(), true), S_OK) << server->FailureReason();
    }
}

// gss-ntlmssp takes its NTLM level from the environment, where a user may have asked for one
// that answers with NTLMv1: our clients answer with NTLMv2 all the same. The exchanges run in a
// fresh process of this program, because the level is fixed while the library loads.
TEST(NtlmLevel, OurClientsAnswerWithNtlmV2WhateverTheEnvironmentSays) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string filter =
        "--gtest_filter=NtlmContexts.ExchangesRunAtOnceAndOurClientsStayOnNtlmV2";
    // Six environments: the variable missing, four numbers and one word that is not a number.
    for (std::string level : {"", "0", "1", "2", "5", "none"}) {
        SCOPED_TRACE("LM_COMPAT_LEVEL " + level);
        test::ChildOptions options;
        if (!level.empty())
            options.environment = {"LM_COMPAT_LEVEL=" + level};
        // An empty level: the variable is missing, and the library's default holds.
        const auto run =
            level.empty() ? test::RunChild("/usr/bin/env", {"-u", "LM_COMPAT_LEVEL", self, filter})
                          : test::RunChild(self, {filter}, options);
        // The child must exit 0 with exactly one test passed, so a filter that matched nothing
        // also fails here.
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    }
}

// Servers serve many associations at once, and a process may hold clients and a server that
// lets NTLMv1 through: exchanges run side by side (the thread checkers watch them here) and our
// clients answer with NTLMv2 throughout.
TEST_F(NtlmContexts, ExchangesRunAtOnceAndOurClientsStayOnNtlmV2) {
    // Allowing NTLMv1 shows that our clients answer with NTLMv2 even where the server would take
    // v1. The silent log keeps the threads away from log_.
    ServerSecurityConfig config = config_;
    config.allowNtlmV1 = true;
    config.log = [](std::string_view) {};
    std::atomic<int> failures{0}, v1Accepted{0};
    // Each thread runs six full exchanges at Privacy. Any failed step, an NTLMv1 AUTHENTICATE or a
    // failed fragment round trip counts one failure.
    auto ours = [&] {
        for (int i = 0; i < 6; ++i) {
            auto client = MakeClientSecurity(AuthType::Ntlm, AuthLevel::Privacy,
                                             {"WORKS", "alice", "Secret-1"}, "server");
            std::unique_ptr<SecurityContext> server;
            MakeServerSecurity(AuthType::Ntlm, AuthLevel::Privacy, config, "peer", &server);
            std::vector<uint8_t> negotiate, challenge, authenticate, none;
            const bool ok = SUCCEEDED(client->Step({}, &negotiate)) &&
                            SUCCEEDED(server->Step(negotiate, &challenge)) &&
                            SUCCEEDED(client->Step(challenge, &authenticate)) &&
                            SUCCEEDED(server->Step(authenticate, &none));
            const auto parsed = detail::ParseNtlmAuthenticate(authenticate);
            Fragment f = Fragment::Make("concurrent", 16);
            if (!ok || !parsed || parsed->IsNtlmV1() ||
                FAILED(client->Protect(f.pdu(), f.body(), true)) ||
                FAILED(server->Unprotect(f.pdu(), f.body(), true)))
                ++failures;
        }
    };
    // Older clients answer with NTLMv1. gss-ntlmssp makes such answers only at a process-wide
    // level, so they are made before the threads start; the threads hand them to the servers.
    struct OldClient {
        std::unique_ptr<RawClient> client;
        std::unique_ptr<SecurityContext> server;
        std::vector<uint8_t> authenticate;
    };
    // These are made one by one on the main thread, because RawClient::Next sets the process-wide
    // LM_COMPAT_LEVEL.
    std::vector<OldClient> old(6);
    for (OldClient& o : old) {
        o.client = std::make_unique<RawClient>("WORKS\\alice", "Secret-1", 2);
        MakeServerSecurity(AuthType::Ntlm, AuthLevel::Integrity, config, "peer", &o.server);
        std::vector<uint8_t> challenge;
        ASSERT_EQ(o.server->Step(o.client->Next({}), &challenge), S_OK);
        o.authenticate = o.client->Next(challenge);
        const auto parsed = detail::ParseNtlmAuthenticate(o.authenticate);
        ASSERT_TRUE(parsed && parsed->IsNtlmV1());
    }
    // This thread only finishes each prepared exchange, so it never touches the environment.
    auto oldClient = [&] {
        for (OldClient& o : old) {
            std::vector<uint8_t> none;
            if (SUCCEEDED(o.server->Step(o.authenticate, &none)))
                ++v1Accepted;
        }
    };
    // Three threads of our clients and one of old ones run together: 18 exchanges of ours beside 6
    // NTLMv1 completions.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(ours);
    threads.emplace_back(oldClient);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(v1Accepted, 6);
}

}  // namespace
}  // namespace korva::rpc
