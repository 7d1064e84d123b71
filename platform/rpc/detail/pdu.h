// Connection-oriented DCE/RPC PDUs: decoding one fragment (either byte order, every field
// bounds-checked) and encoding the ones this layer sends (always little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/rpc_types.h"

namespace korva::rpc::detail {

enum PduType : uint8_t {
    kRequest = 0,
    kResponse = 2,
    kFault = 3,
    kBind = 11,
    kBindAck = 12,
    kBindNak = 13,
    kAlterContext = 14,
    kAlterContextResp = 15,
    kAuth3 = 16,
    kShutdown = 17,
    kCoCancel = 18,
    kOrphaned = 19,
};

// pfc_flags. 0x04 is PENDING_CANCEL on calls and SUPPORT_HEADER_SIGN on the bind family.
constexpr uint8_t kFirstFrag = 0x01;
constexpr uint8_t kLastFrag = 0x02;
constexpr uint8_t kSupportHeaderSign = 0x04;
constexpr uint8_t kConcMpx = 0x10;
constexpr uint8_t kDidNotExecute = 0x20;
constexpr uint8_t kObjectUuid = 0x80;

constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;  // common header, alloc_hint, p_cont_id, opnum
constexpr size_t kResponseHeaderSize = 24;
constexpr size_t kTrailerSize = 8;  // sec_trailer before the auth_value
constexpr size_t kAuthPadAlign = 16;

// p_cont_def_result_t and the reasons of provider rejections.
constexpr uint16_t kAcceptance = 0;
constexpr uint16_t kUserRejection = 1;
constexpr uint16_t kProviderRejection = 2;
constexpr uint16_t kNegotiateAck = 3;
constexpr uint16_t kReasonNotSpecified = 0;
constexpr uint16_t kAbstractSyntaxNotSupported = 1;
constexpr uint16_t kTransferSyntaxesNotSupported = 2;
constexpr uint16_t kLocalLimitExceeded = 3;
// bind_nak reasons.
constexpr uint16_t kNakNotSpecified = 0;
constexpr uint16_t kNakLocalLimitExceeded = 2;
constexpr uint16_t kNakProtocolVersionNotSupported = 4;
constexpr uint16_t kNakAuthTypeNotRecognized = 8;
constexpr uint16_t kNakInvalidChecksum = 9;
// Bind-time feature negotiation: the transfer syntax UUID prefix and the bits we answer.
constexpr uint32_t kFeatureUuidData1 = 0x6CB71C2C;
constexpr uint16_t kFeatureUuidData2 = 0x9812;
constexpr uint16_t kFeatureUuidData3 = 0x4540;
constexpr uint16_t kFeatureSecurityMultiplexing = 0x01;
constexpr uint16_t kFeatureKeepOnOrphan = 0x02;

bool IsFeatureNegotiation(const SyntaxId& transfer);

struct ContextElem {
    uint16_t id = 0;
    SyntaxId abstract;
    std::vector<SyntaxId> transfers;
};

struct ContextResult {
    uint16_t result = 0;
    uint16_t reason = 0;
    SyntaxId transfer;
};

// One decoded fragment. Spans view the bytes given to DecodePdu.
struct Pdu {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint8_t minor = 0;
    uint8_t drep[4] = {};
    uint16_t fragLength = 0;
    uint16_t authLength = 0;
    uint32_t callId = 0;
    bool littleEndian = true;

    // sec_trailer (authLength > 0).
    bool hasAuth = false;
    uint8_t authType = 0;
    uint8_t authLevel = 0;
    uint8_t authPad = 0;
    uint32_t authContextId = 0;
    size_t trailerOffset = 0;  // of the sec_trailer in the fragment
    std::span<const uint8_t> authValue;

    // request, response, fault
    uint32_t allocHint = 0;
    uint16_t contextId = 0;
    uint16_t opnum = 0;
    uint8_t cancelCount = 0;
    uint32_t status = 0;
    std::optional<GUID> object;
    // The body that signing and sealing cover: stub and auth pad (request and response).
    size_t bodyOffset = 0;
    size_t bodyEnd = 0;

    // bind, alter_context (and the sizes of their answers)
    uint16_t maxXmit = 0;
    uint16_t maxRecv = 0;
    uint32_t assocGroup = 0;
    std::vector<ContextElem> contexts;
    // bind_ack, alter_context_resp
    std::string secondaryAddress;
    std::vector<ContextResult> results;
    // bind_nak
    uint16_t rejectReason = 0;
};

// The stub of a request or response once the body is verified (and unsealed): the body minus
// its auth pad. Empty when the pad is longer than the body.
std::span<const uint8_t> StubOf(const Pdu& pdu, std::span<const uint8_t> fragment);

// Decodes the common header only (16 octets): RPC_S_PROTOCOL_ERROR unless version 5.0/5.1,
// ASCII characters and IEEE floats, and a frag_length that can hold the header and trailer.
HRESULT DecodeHeader(std::span<const uint8_t> header, Pdu* out);
// Decodes one whole fragment (its size must equal frag_length). RPC_S_PROTOCOL_ERROR for
// anything malformed or truncated.
HRESULT DecodePdu(std::span<const uint8_t> fragment, Pdu* out);

// An auth trailer to append: the token of a bind-family PDU, or `reserve` zero octets that
// SecurityContext::Protect fills on a request or response.
struct AuthSpec {
    uint8_t type = 0;
    uint8_t level = 0;
    uint32_t contextId = 0;
    std::span<const uint8_t> token;
    size_t reserve = 0;
};

// Frames `body` (everything after the common header) as one PDU; with `auth`, pads the body to
// a multiple of `padAlign` octets counted from `padFrom` (an offset in the body; 0 = no pad),
// then appends sec_trailer and auth_value. frag_length and auth_length are filled in.
std::vector<uint8_t> Frame(uint8_t type, uint8_t flags, uint32_t callId,
                           std::span<const uint8_t> body, const AuthSpec* auth = nullptr,
                           size_t padFrom = 0, size_t padAlign = 1);

struct BindSpec {
    uint16_t maxXmit = 0;
    uint16_t maxRecv = 0;
    uint32_t assocGroup = 0;
    std::vector<ContextElem> contexts;
};
std::vector<uint8_t> EncodeBindBody(const BindSpec& bind);

struct BindAckSpec {
    uint16_t maxXmit = 0;
    uint16_t maxRecv = 0;
    uint32_t assocGroup = 0;
    std::string secondaryAddress;  // the port as text; empty for alter_context_resp
    std::vector<ContextResult> results;
};
std::vector<uint8_t> EncodeBindAckBody(const BindAckSpec& ack);
std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason);
std::vector<uint8_t> EncodeFault(uint32_t callId, uint16_t contextId, uint32_t status,
                                 bool didNotExecute);
// A PDU with nothing after the header (shutdown, co_cancel, orphaned).
std::vector<uint8_t> EncodeEmpty(uint8_t type, uint8_t flags, uint32_t callId);

}  // namespace korva::rpc::detail
