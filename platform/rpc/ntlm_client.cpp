// The client side of NTLM: gss-ntlmssp's initiator makes the tokens.
#include <algorithm>

#include "platform/rpc/detail/gss.h"
#include "platform/rpc/detail/ntlm_context.h"
#include "platform/rpc/detail/ntlm_context_base.h"
#include "platform/rpc/detail/ntlm_messages.h"

namespace korva::rpc::detail {

namespace {

constexpr OM_uint32 kRequestFlags =
    GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;

class NtlmClient final : public NtlmContextBase {
  public:
    NtlmClient(AuthLevel level, const Identity& identity, std::string_view targetHost)
        : NtlmContextBase(level), identity_(identity), target_(targetHost) {
        if (target_.empty())
            target_ = "localhost";
    }
    ~NtlmClient() override {
        // The password is not kept longer than the object.
        std::fill(identity_.password.begin(), identity_.password.end(), '\0');
    }

    AuthType Type() const override { return AuthType::Ntlm; }
    std::string PeerName() const override { return {}; }

  protected:
    HRESULT Exchange(std::span<const uint8_t> in, std::vector<uint8_t>* out) override {
        if (!started_) {
            if (!in.empty())
                return Fail(SEC_E_OUT_OF_SEQUENCE, "the client speaks first");
            if (HRESULT hr = Acquire(); FAILED(hr))
                return hr;
            started_ = true;
            const HRESULT hr = Init({}, out, /*last=*/false);
            negotiate_ = *out;
            return hr;
        }
        const auto challenge = ParseNtlmChallenge(in);
        if (!challenge)
            return Fail(SEC_E_INVALID_TOKEN, "the server's CHALLENGE is malformed");
        if (HRESULT hr = FollowTargetName(challenge->targetName); FAILED(hr))
            return hr;
        if (HRESULT hr = Init(in, out, /*last=*/true); FAILED(hr))
            return hr;
        const auto authenticate = ParseNtlmAuthenticate(*out);
        if (!authenticate)
            return Fail(SEC_E_INTERNAL_ERROR, "GSSAPI made no AUTHENTICATE message");
        return Establish(authenticate->flags & challenge->flags, context_.get(), true);
    }

  private:
    // gss-ntlmssp's initiator refuses a CHALLENGE whose target name pair differs from the name
    // it was started for, and its acceptor always names itself there. NTLM does not authenticate
    // the server, so that name proves nothing: when it differs from the one we used (an address,
    // another alias of the machine), the exchange is started again for the server's own name. The
    // NEGOTIATE is rebuilt and must come out as the one already sent, because the AUTHENTICATE's
    // MIC covers it.
    HRESULT FollowTargetName(const std::string& spn) {
        const size_t slash = spn.find('/');
        if (spn.empty() || slash == std::string::npos)
            return S_OK;
        std::string host = spn.substr(slash + 1);
        host = host.substr(0, host.find('/'));  // "service/host/port" or "service/host/realm"
        const std::string name = spn.substr(0, slash) + "@" + host;
        if (name == targetName_)
            return S_OK;
        if (!targetGssName_.Import(name, GSS_C_NT_HOSTBASED_SERVICE))
            return Fail(SEC_E_INVALID_TOKEN, "the server names itself \"" + spn + "\"");
        context_.Reset();
        targetName_ = name;
        std::vector<uint8_t> again;
        if (HRESULT hr = Init({}, &again, /*last=*/false); FAILED(hr))
            return hr;
        if (again != negotiate_)
            return Fail(SEC_E_INTERNAL_ERROR, "the NEGOTIATE cannot be made again");
        return S_OK;
    }

    HRESULT Acquire() {
        const std::string name =
            identity_.domain.empty() ? identity_.user : identity_.domain + "\\" + identity_.user;
        GssName user;
        targetName_ = "host@" + target_;
        if (!user.Import(name, GSS_C_NT_USER_NAME) ||
            !targetGssName_.Import(targetName_, GSS_C_NT_HOSTBASED_SERVICE))
            return Fail(SEC_E_INTERNAL_ERROR, "the names cannot be given to GSSAPI");
        // gss-ntlmssp is given the NT hash rather than the password: hashing it there costs a
        // digest object that the library never frees, once per connection.
        Digest ntHash;
        if (!NtHash(identity_.password, &ntHash))
            return Fail(SEC_E_INTERNAL_ERROR, "the password is not UTF-8 text");
        std::string hex = HexDigest(ntHash);
        std::string error;
        const bool acquired = AcquireNtlmCredential(user.get(), GSS_C_INITIATE, "ntlmssp_nthash",
                                                    hex.c_str(), &cred_, &error);
        std::fill(hex.begin(), hex.end(), '\0');
        if (!acquired)
            return Fail(SEC_E_INTERNAL_ERROR, "NTLM credentials: " + error);
        return S_OK;
    }

    HRESULT Init(std::span<const uint8_t> in, std::vector<uint8_t>* out, bool last) {
        gss_buffer_desc input{in.size(), const_cast<uint8_t*>(in.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        OM_uint32 major = 0;
        {
            std::lock_guard step(GssNtlmStepMutex());
            major = gss_init_sec_context(&minor, cred_.get(), context_.out(), targetGssName_.get(),
                                         GssNtlmMech(), kRequestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                         &input, nullptr, &output, nullptr, nullptr);
        }
        TakeBuffer(&output, out);
        if (GSS_ERROR(major))
            return Fail(E_ACCESSDENIED,
                        "NTLM exchange: " + GssErrorText(major, minor, GssNtlmMech()));
        const OM_uint32 expected = last ? GSS_S_COMPLETE : GSS_S_CONTINUE_NEEDED;
        if (major != expected || out->empty())
            return Fail(SEC_E_INTERNAL_ERROR, "the NTLM exchange took an unexpected turn");
        return S_OK;
    }

    Identity identity_;
    std::string target_;
    std::string targetName_;  // as GSSAPI has it: "host@machine"
    GssName targetGssName_;
    std::vector<uint8_t> negotiate_;
    GssCred cred_;
    GssContext context_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<SecurityContext> MakeNtlmClient(AuthLevel level, const Identity& identity,
                                                std::string_view targetHost) {
    return std::make_unique<NtlmClient>(level, identity, targetHost);
}

}  // namespace korva::rpc::detail
