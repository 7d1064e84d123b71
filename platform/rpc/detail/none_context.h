// The context of an association without authentication: established from the start, protects
// nothing, and Protect/Unprotect leave every fragment as it is.
#pragma once

#include "platform/rpc/security.h"

namespace korva::rpc::detail {

class NoneContext final : public SecurityContext {
  public:
    AuthType Type() const override { return AuthType::None; }
    AuthLevel Level() const override { return AuthLevel::None; }
    HRESULT Step(std::span<const uint8_t>, std::vector<uint8_t>* out) override {
        if (out)
            out->clear();
        return S_OK;
    }
    bool Established() const override { return true; }
    size_t SignatureSize() const override { return 0; }
    HRESULT Protect(std::span<uint8_t>, std::span<uint8_t>, bool) override { return S_OK; }
    HRESULT Unprotect(std::span<uint8_t>, std::span<uint8_t>, bool) override { return S_OK; }
    std::string PeerName() const override { return {}; }
    std::string FailureReason() const override { return {}; }
};

}  // namespace korva::rpc::detail
