// The verification trailer a client may append to a request stub: it repeats the parts of the
// call that signing does not cover (header fields, presentation context, header-signing
// support) so that a server can check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rpc/rpc_types.h"

namespace korva::rpc::detail {

struct VerificationExpect {
    uint8_t drep[4] = {};
    uint32_t callId = 0;
    uint16_t contextId = 0;
    uint16_t opnum = 0;
    SyntaxId abstract;
    SyntaxId transfer;
    bool bindOfferedHeaderSigning = false;
};

enum class Verification { Absent, Valid, Invalid };

// Looks for a trailer at the end of the stub (4-aligned, the signature, then commands up to
// the one flagged END, ending the stub). Valid: *stubLength is where it starts. Invalid: the
// trailer contradicts the call or asks for a command we must process but do not know.
Verification CheckVerificationTrailer(std::span<const uint8_t> stub,
                                      const VerificationExpect& expect, size_t* stubLength);

// The trailer our client appends (4-aligned after `stub`): bitmask, presentation context and
// header2 commands.
void AppendVerificationTrailer(std::vector<uint8_t>* stub, const VerificationExpect& call,
                               bool clientSupportsHeaderSigning);

}  // namespace korva::rpc::detail
