// The server side of NTLM, bare or in SPNEGO: our checks of the account and the NTLM version,
// then gss-ntlmssp's acceptor.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/rpc/detail/gss.h"
#include "platform/rpc/detail/ntlm_context.h"
#include "platform/rpc/detail/ntlm_context_base.h"
#include "platform/rpc/detail/ntlm_messages.h"
#include "platform/rpc/detail/ntlm_v1.h"
#include "platform/rpc/detail/spnego.h"
#include "platform/rpc/detail/users_file.h"

namespace korva::rpc::detail {

namespace {

std::string LocalHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "localhost";
    return name;
}

class NtlmServer final : public NtlmContextBase {
  public:
    NtlmServer(AuthType type, AuthLevel level, const ServerSecurityConfig& config,
               std::string_view peer)
        : NtlmContextBase(level), type_(type), config_(config), peer_(peer) {}
    ~NtlmServer() override {
        if (accountFd_ >= 0)
            ::close(accountFd_);
    }

    AuthType Type() const override { return type_; }
    std::string PeerName() const override { return established_ ? peerName_ : std::string(); }

  protected:
    HRESULT Exchange(std::span<const uint8_t> in, std::vector<uint8_t>* out) override {
        return type_ == AuthType::Spnego ? SpnegoStep(in, out) : NtlmStep(in, out);
    }

    void Refused(const std::string& reason) override {
        const std::string line = "rpc: refused " + peer_ + ": " + reason;
        if (config_.log)
            config_.log(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }

  private:
    // One NTLM token in, the answer out (empty once established).
    HRESULT NtlmStep(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
        if (!challenged_) {
            const auto negotiate = PadNtlmNegotiate(in);
            if (!negotiate)
                return Fail(SEC_E_INVALID_TOKEN, "malformed NTLM NEGOTIATE");
            if (HRESULT hr = Acquire(); FAILED(hr))
                return hr;
            if (HRESULT hr = Accept(*negotiate, out); hr != S_FALSE)
                return FAILED(hr) ? hr : Fail(SEC_E_INTERNAL_ERROR, "NTLM ended after NEGOTIATE");
            const auto challenge = ParseNtlmChallenge(*out);
            if (!challenge)
                return Fail(SEC_E_INTERNAL_ERROR, "GSSAPI made no CHALLENGE message");
            challengeFlags_ = challenge->flags;
            serverChallenge_ = challenge->serverChallenge;
            challenged_ = true;
            return S_OK;
        }
        const auto auth = ParseNtlmAuthenticate(in);
        if (!auth)
            return Fail(SEC_E_INVALID_TOKEN, "malformed NTLM AUTHENTICATE");
        const std::string who = auth->domain + "\\" + auth->user;
        if (auth->IsAnonymous())
            return Fail(E_ACCESSDENIED, "anonymous logon");
        if (auth->IsNtlmV1() && !(auth->flags & kNtlmNegotiateExtendedSessionSecurity))
            return Fail(E_ACCESSDENIED, who + ": NTLMv1 without extended session security");
        if (auth->IsNtlmV1() && !config_.allowNtlmV1)
            return Fail(E_ACCESSDENIED, who + ": NTLMv1 is not allowed");
        std::vector<Account> accounts;
        std::string why;
        if (config_.usersFile.empty())
            return Fail(E_ACCESSDENIED,
                        who +
                            ": no users file is configured, so no account may log on (dcomd: "
                            "a `users` line in its configuration; a program that the server "
                            "machine calls back: KORVA_DCOM_USERS naming a users file with "
                            "the account it calls back as)");
        if (FAILED(LoadUsersFile(config_.usersFile, &accounts, &why)))
            return Fail(E_ACCESSDENIED, who + ": no accounts (" + why + ")");
        const Account* account = FindAccount(accounts, auth->domain, auth->user);
        if (!account)
            return Fail(E_ACCESSDENIED,
                        who + ": unknown user (not in the users file " + config_.usersFile + ")");
        who_ = who;
        if (auth->IsNtlmV1()) {
            const auto key = CheckNtlmV1(*auth, serverChallenge_, account->ntHash,
                                         auth->flags & challengeFlags_);
            if (!key)
                return Fail(E_ACCESSDENIED, who + ": wrong password (NTLMv1)");
            peerName_ = who;
            return Establish(auth->flags & challengeFlags_, *key, false);
        }
        if (HRESULT hr = OfferAccount(auth->user, account->ntHash); FAILED(hr))
            return hr;
        const HRESULT hr = Accept(in, out);
        WithdrawAccount();
        if (FAILED(hr))
            return hr;
        if (hr != S_OK || !out->empty())
            return Fail(SEC_E_INTERNAL_ERROR, "the NTLM exchange took an unexpected turn");
        peerName_ = who;
        return Establish(auth->flags & challengeFlags_, context_.get(), false);
    }

    // SPNEGO around the NTLM exchange. The mechListMIC of the last leg is checked and answered
    // with the session's own signing: each takes the first sequence number of its direction.
    // The fragments then carry on with the next sequence numbers but with sealing streams started
    // afresh, as the peers do after the MICs.
    HRESULT SpnegoStep(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
        const auto token = ParseSpnego(in);
        if (!token)
            return Fail(SEC_E_INVALID_TOKEN, "malformed SPNEGO token");
        if (token->init) {
            if (spnegoStarted_)
                return Fail(SEC_E_INVALID_TOKEN, "a second SPNEGO NegTokenInit");
            spnegoStarted_ = true;
            const auto ntlm = NtlmMechOid();
            bool offered = false;
            for (size_t i = 0; i < token->mechTypes.size(); ++i) {
                if (std::equal(token->mechTypes[i].begin(), token->mechTypes[i].end(), ntlm.begin(),
                               ntlm.end())) {
                    offered = true;
                    // The client's optimistic token is for its first choice only.
                    ntlmFirst_ = i == 0;
                    break;
                }
            }
            if (!offered)
                return Fail(SEC_E_INVALID_TOKEN, "the client does not offer NTLM");
            mechTypes_.assign(token->mechTypesDer.begin(), token->mechTypesDer.end());
            if (!ntlmFirst_ || !token->token) {
                // Choose NTLM and wait for its first token.
                mechAnnounced_ = true;
                *out = EncodeSpnegoResp(SpnegoState::AcceptIncomplete, ntlm, std::nullopt,
                                        std::nullopt);
                return S_OK;
            }
            return SpnegoNtlm(*token->token, std::nullopt, out);
        }
        if (!spnegoStarted_)
            return Fail(SEC_E_INVALID_TOKEN, "SPNEGO did not start with a NegTokenInit");
        if (!token->token)
            return Fail(SEC_E_INVALID_TOKEN, "SPNEGO answer without an NTLM token");
        return SpnegoNtlm(*token->token, token->mechListMic, out);
    }

    HRESULT SpnegoNtlm(std::span<const uint8_t> ntlm, std::optional<std::span<const uint8_t>> mic,
                       std::vector<uint8_t>* out) {
        std::vector<uint8_t> answer;
        const bool first = !challenged_;
        if (HRESULT hr = NtlmStep(ntlm, &answer); FAILED(hr))
            return hr;
        if (first) {
            // The chosen mechanism is named in the server's first answer only.
            const auto mech = mechAnnounced_ ? std::span<const uint8_t>{} : NtlmMechOid();
            mechAnnounced_ = true;
            *out = EncodeSpnegoResp(SpnegoState::AcceptIncomplete, mech, answer, std::nullopt);
            return S_OK;
        }
        // Established: a MIC the client sent must be right, and is answered with ours. One is
        // required when NTLM was not the client's first choice, so that no one could have
        // steered the choice.
        if (!mic && !ntlmFirst_) {
            established_ = false;
            return Fail(E_ACCESSDENIED, "SPNEGO mechListMIC missing");
        }
        if (!mic) {
            *out = EncodeSpnegoResp(SpnegoState::AcceptCompleted, {}, std::nullopt, std::nullopt);
            return S_OK;
        }
        std::array<uint8_t, kNtlmSignatureSize> ours{};
        if (!session_ || mic->size() != kNtlmSignatureSize ||
            !session_->Verify(mechTypes_, {}, std::span<const uint8_t, 16>(mic->data(), 16))) {
            established_ = false;
            return Fail(E_ACCESSDENIED, "SPNEGO mechListMIC is wrong");
        }
        if (!session_->Sign(mechTypes_, {}, ours) || !session_->RestartSealing()) {
            established_ = false;
            return Fail(SEC_E_INTERNAL_ERROR, "SPNEGO mechListMIC cannot be made");
        }
        *out = EncodeSpnegoResp(SpnegoState::AcceptCompleted, {}, std::nullopt,
                                std::span<const uint8_t>(ours));
        return S_OK;
    }

    HRESULT Acquire() {
        // gss-ntlmssp checks the client's answer against the account file named in the
        // credential. Ours holds at most the one account being checked, and only in memory, for
        // the moment of the check.
        accountFd_ = memfd_create("korva-ntlm-account", MFD_CLOEXEC);
        if (accountFd_ < 0)
            return Fail(SEC_E_INTERNAL_ERROR, "no memory file for the account check");
        const std::string path = "/proc/self/fd/" + std::to_string(accountFd_);
        GssName self;
        if (!self.Import("host@" + LocalHostName(), GSS_C_NT_HOSTBASED_SERVICE))
            return Fail(SEC_E_INTERNAL_ERROR, "the host name cannot be given to GSSAPI");
        std::string error;
        if (!AcquireNtlmCredential(self.get(), GSS_C_ACCEPT, "ntlmssp_keyfile", path.c_str(),
                                   &cred_, &error))
            return Fail(SEC_E_INTERNAL_ERROR, "NTLM server credentials: " + error);
        return S_OK;
    }

    // One line in the smbpasswd form gss-ntlmssp reads: name, uid, LM hash (none), NT hash.
    HRESULT OfferAccount(const std::string& user, const Digest& ntHash) {
        std::string line = user + ":0:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + HexDigest(ntHash) +
                           ":[U          ]:LCT-00000000:\n";
        const bool ok =
            ::ftruncate(accountFd_, 0) == 0 &&
            ::pwrite(accountFd_, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
        std::fill(line.begin(), line.end(), '\0');
        if (!ok)
            return Fail(SEC_E_INTERNAL_ERROR, "the account check cannot be prepared");
        return S_OK;
    }

    // The check is over either way: the account goes, and with it the memory file.
    void WithdrawAccount() {
        if (accountFd_ >= 0) {
            if (::ftruncate(accountFd_, 0) != 0) {
                // Closing below frees the memory all the same.
            }
            ::close(accountFd_);
            accountFd_ = -1;
        }
    }

    // S_OK once the exchange is complete, S_FALSE while it goes on.
    HRESULT Accept(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
        gss_buffer_desc input{in.size(), const_cast<uint8_t*>(in.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        OM_uint32 major = 0;
        {
            std::lock_guard step(GssNtlmStepMutex());
            major = gss_accept_sec_context(&minor, context_.out(), cred_.get(), &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &output,
                                           nullptr, nullptr, nullptr);
        }
        TakeBuffer(&output, out);
        // The account was found, so a refused answer means its password differs from the users
        // file's; GSSAPI's own words for it say nothing useful.
        if (GSS_ERROR(major) && challenged_)
            return Fail(E_ACCESSDENIED, who_ + ": wrong password (the users file " +
                                            config_.usersFile + " has another)");
        if (GSS_ERROR(major))
            return Fail(SEC_E_INVALID_TOKEN,
                        "NTLM NEGOTIATE refused: " + GssErrorText(major, minor, GssNtlmMech()));
        return major == GSS_S_COMPLETE ? S_OK : S_FALSE;
    }

    AuthType type_;
    ServerSecurityConfig config_;
    std::string peer_;
    std::string peerName_;
    std::string who_;  // the account being checked
    GssCred cred_;
    GssContext context_;
    int accountFd_ = -1;
    bool challenged_ = false;
    uint32_t challengeFlags_ = 0;
    std::array<uint8_t, 8> serverChallenge_{};
    bool spnegoStarted_ = false;
    bool ntlmFirst_ = true;
    bool mechAnnounced_ = false;
    std::vector<uint8_t> mechTypes_;
};

}  // namespace

std::unique_ptr<SecurityContext> MakeNtlmServer(AuthType type, AuthLevel level,
                                                const ServerSecurityConfig& config,
                                                std::string_view peerAddress) {
    return std::make_unique<NtlmServer>(type, level, config, peerAddress);
}

}  // namespace korva::rpc::detail
