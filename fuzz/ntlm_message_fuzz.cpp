// The NTLM message reader and the SPNEGO reader on arbitrary bytes, as a server meets them from
// unauthenticated peers: they must never read outside the input, and what they accept must hold
// together (a padded NEGOTIATE is one again; an encoded SPNEGO answer reads back the same).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/rpc/detail/ntlm_messages.h"
#include "platform/rpc/detail/spnego.h"

namespace {

using namespace korva::rpc::detail;

void Ntlm(std::span<const uint8_t> message) {
    (void)ParseNtlmChallenge(message);
    (void)ParseNtlmAuthenticate(message);
    const bool negotiate = ParseNtlmNegotiate(message).has_value();
    const auto padded = PadNtlmNegotiate(message);
    if (padded.has_value() != negotiate)
        std::abort();
    if (padded && (padded->size() < 40 || !ParseNtlmNegotiate(*padded) ||
                   ParseNtlmNegotiate(*padded)->flags != ParseNtlmNegotiate(message)->flags))
        std::abort();
}

bool Same(std::optional<std::span<const uint8_t>> a, std::optional<std::span<const uint8_t>> b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || std::equal(a->begin(), a->end(), b->begin(), b->end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    Ntlm(input);
    const auto token = ParseSpnego(input);
    if (!token)
        return 0;
    if (token->token)
        Ntlm(*token->token);
    if (!token->init) {
        // What we would send back with the same fields reads back as those fields.
        const auto mech = token->supportedMech.value_or(std::span<const uint8_t>{});
        const std::vector<uint8_t> again =
            EncodeSpnegoResp(token->negState, mech, token->token, token->mechListMic);
        const auto reread = ParseSpnego(again);
        if (!reread || reread->init || reread->negState != token->negState ||
            !Same(reread->token, token->token) || !Same(reread->mechListMic, token->mechListMic))
            std::abort();
    }
    return 0;
}
