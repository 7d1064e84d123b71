/*
 * Turns a fault status into an HRESULT, checking the high bit first; the nca_s codes all exceed
 * 0xFFFF and reach the switch.
 */
#include "platform/rpc/rpc_types.h"

namespace korva::rpc {

HRESULT FaultToHResult(uint32_t status) {
    if (status & 0x80000000u)
        return static_cast<HRESULT>(status);
    // Example: 5 becomes 0x80070005. Status 0 falls through to RPC_S_CALL_FAILED.
    if (status != 0 && status < 0x10000)
        return static_cast<HRESULT>(0x80070000u | status);
    switch (status) {
        case kFaultUnknownInterface:
            return RPC_S_UNKNOWN_IF_HR;
        case kFaultOpRangeError:
            return RPC_S_PROCNUM_OUT_OF_RANGE_HR;
        case kFaultProtocolError:
            return RPC_S_PROTOCOL_ERROR_HR;
        case kFaultServerTooBusy:
            return RPC_S_SERVER_TOO_BUSY_HR;
        default:
            return RPC_S_CALL_FAILED_HR;
    }
}

}  // namespace korva::rpc
