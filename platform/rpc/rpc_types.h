// Names shared by the RPC client and server: interface and transfer syntax identifiers, the
// fault statuses a server sends, and how a fault status becomes the caller's HRESULT.
#pragma once

#include <compare>
#include <cstdint>

#include "platform/api.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace korva::rpc {

// An interface or transfer syntax: UUID and version (major, minor).
struct SyntaxId {
    GUID uuid{};
    uint16_t major = 0;
    uint16_t minor = 0;

    friend constexpr bool operator==(const SyntaxId&, const SyntaxId&) = default;
    friend constexpr auto operator<=>(const SyntaxId&, const SyntaxId&) = default;
};

// NDR 2.0, the transfer syntax this layer speaks.
constexpr SyntaxId kNdr20{MakeGuid("8A885D04-1CEB-11C9-9FE8-08002B104860"), 2, 0};
// NDR64: recognised only to refuse it with the proper reason.
constexpr SyntaxId kNdr64{MakeGuid("71710533-BEBA-4937-8319-B5DBEF9CCC36"), 1, 0};

// Fault statuses (the status field of a fault PDU).
constexpr uint32_t kFaultAccessDenied = 5;               // ERROR_ACCESS_DENIED
constexpr uint32_t kFaultBadStubData = 0x000006F7;       // RPC_X_BAD_STUB_DATA
constexpr uint32_t kFaultOpRangeError = 0x1C010002;      // nca_s_op_rng_error
constexpr uint32_t kFaultUnknownInterface = 0x1C010003;  // nca_s_unk_if
constexpr uint32_t kFaultProtocolError = 0x1C01000B;     // nca_s_proto_error
constexpr uint32_t kFaultCallCancelled = 0x1C00000D;     // nca_s_fault_cancel
constexpr uint32_t kFaultServerTooBusy = 0x1C010014;     // nca_s_server_too_busy
constexpr uint32_t kFaultUnspecified = 0x1C000012;       // nca_s_fault_unspec

// The HRESULT a caller sees for a fault status:
//   a status with the high bit set is already an HRESULT (DCOM servers fault with those) and is
//   passed on; a Win32 error (below 0x10000) becomes HRESULT_FROM_WIN32 (5 -> E_ACCESSDENIED,
//   0x6F7 -> RPC_X_BAD_STUB_DATA); nca_s_unk_if -> RPC_S_UNKNOWN_IF, nca_s_op_rng_error ->
//   RPC_S_PROCNUM_OUT_OF_RANGE, nca_s_proto_error -> RPC_S_PROTOCOL_ERROR,
//   nca_s_server_too_busy -> RPC_S_SERVER_TOO_BUSY; any other -> RPC_S_CALL_FAILED.
KORVA_API HRESULT FaultToHResult(uint32_t status);

}  // namespace korva::rpc
