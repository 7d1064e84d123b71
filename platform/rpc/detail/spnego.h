// The SPNEGO wrapping a server meets when a client binds with auth type 9: a NegTokenInit with
// the client's mechanisms and usually its first NTLM token, then NegTokenResp messages both ways.
// Only NTLM is ever selected. The reader is bounds-checked DER: tokens come from unauthenticated
// peers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korva::rpc::detail {

// The contents (no tag and length) of the NTLM mechanism's object identifier.
std::span<const uint8_t> NtlmMechOid();

enum class SpnegoState : int {
    AcceptCompleted = 0,
    AcceptIncomplete = 1,
    Reject = 2,
    RequestMic = 3
};

struct SpnegoToken {
    bool init = false;  // NegTokenInit (first leg) or NegTokenResp
    // NegTokenInit: the offered mechanisms' OID contents in the client's order, and the whole
    // encoded MechTypeList that the mechListMIC covers.
    std::vector<std::span<const uint8_t>> mechTypes;
    std::span<const uint8_t> mechTypesDer;
    // NegTokenResp only.
    std::optional<SpnegoState> negState;
    std::optional<std::span<const uint8_t>> supportedMech;
    // mechToken (init) or responseToken (resp), and mechListMIC.
    std::optional<std::span<const uint8_t>> token;
    std::optional<std::span<const uint8_t>> mechListMic;
};

// nullopt for anything that is not a well-formed NegTokenInit or NegTokenResp. The spans point
// into `in`.
std::optional<SpnegoToken> ParseSpnego(std::span<const uint8_t> in);

// A NegTokenResp with the fields that are given (an empty supportedMech is left out).
std::vector<uint8_t> EncodeSpnegoResp(std::optional<SpnegoState> state,
                                      std::span<const uint8_t> supportedMech,
                                      std::optional<std::span<const uint8_t>> responseToken,
                                      std::optional<std::span<const uint8_t>> mechListMic);

// A NegTokenInit offering NTLM alone with `mechToken` (tests and a future client side).
std::vector<uint8_t> EncodeSpnegoInit(std::span<const uint8_t> mechToken);

}  // namespace korva::rpc::detail
