// What the NTLM client and server contexts share: the protection of fragments once the exchange
// is done, and how a refusal is recorded.
#pragma once

#include <gssapi/gssapi.h>

#include <memory>
#include <string>

#include "platform/rpc/detail/ntlm_crypto.h"
#include "platform/rpc/detail/ntlm_session.h"
#include "platform/rpc/security.h"

namespace korva::rpc::detail {

// Upper-case hexadecimal, as gss-ntlmssp reads NT hashes.
std::string HexDigest(const Digest& digest);

class NtlmContextBase : public SecurityContext {
  public:
    explicit NtlmContextBase(AuthLevel level) : level_(level) {}

    AuthLevel Level() const override { return level_; }
    bool Established() const override { return established_; }
    size_t SignatureSize() const override {
        return level_ >= AuthLevel::Packet ? kNtlmSignatureSize : 0;
    }
    std::string FailureReason() const override { return reason_; }

    // A failed context stays failed; an established one takes a repeated token without change.
    HRESULT Step(std::span<const uint8_t> in, std::vector<uint8_t>* out) final {
        out->clear();
        if (FAILED(failure_))
            return failure_;
        if (established_)
            return S_OK;
        return Exchange(in, out);
    }

    HRESULT Protect(std::span<uint8_t> pdu, std::span<uint8_t> body, bool) override {
        return Apply(pdu, body, /*outgoing=*/true);
    }
    HRESULT Unprotect(std::span<uint8_t> pdu, std::span<uint8_t> body, bool) override {
        return Apply(pdu, body, /*outgoing=*/false);
    }

  protected:
    // One leg of the token exchange, on a context that has neither failed nor been established.
    virtual HRESULT Exchange(std::span<const uint8_t> in, std::vector<uint8_t>* out) = 0;

    // Records a refusal; the context is unusable from now on.
    HRESULT Fail(HRESULT hr, std::string reason) {
        failure_ = hr;
        reason_ = std::move(reason);
        Refused(reason_);
        return hr;
    }
    virtual void Refused(const std::string&) {}

    // Ends a successful exchange: checks that the negotiated flags give the protection the level
    // needs and makes the session from the context's key, or from `key` where this side worked
    // it out itself.
    HRESULT Establish(uint32_t flags, gss_ctx_id_t context, bool client);
    HRESULT Establish(uint32_t flags, std::span<const uint8_t, 16> key, bool client);

    AuthLevel level_;
    std::unique_ptr<NtlmSession> session_;
    bool established_ = false;
    HRESULT failure_ = S_OK;
    std::string reason_;

  private:
    HRESULT Apply(std::span<uint8_t> pdu, std::span<uint8_t> body, bool outgoing);
};

}  // namespace korva::rpc::detail
