#include "platform/rpc/detail/channel.h"

#include <algorithm>

namespace korva::rpc::detail {

Io Channel::ReadFragment(std::vector<uint8_t>* bytes, Pdu* pdu, Deadline firstByte,
                         Clock::duration rest, Deadline limit, HRESULT* why) {
    *why = S_OK;
    bytes->resize(kHeaderSize);
    Io io = socket.RecvExact(bytes->data(), 1, std::min(firstByte, limit));
    if (io != Io::Ok)
        return io;
    const Deadline fragmentDeadline = std::min(Clock::now() + rest, limit);
    io = socket.RecvExact(bytes->data() + 1, kHeaderSize - 1, fragmentDeadline);
    if (io != Io::Ok)
        return io;
    Pdu header;
    if (FAILED(DecodeHeader(*bytes, &header)) || header.fragLength > maxRecv) {
        *why = RPC_S_PROTOCOL_ERROR_HR;
        return Io::Error;
    }
    bytes->resize(header.fragLength);
    io = socket.RecvExact(bytes->data() + kHeaderSize, header.fragLength - kHeaderSize,
                          fragmentDeadline);
    if (io != Io::Ok)
        return io;
    if (FAILED(DecodePdu(*bytes, pdu))) {
        *why = RPC_S_PROTOCOL_ERROR_HR;
        return Io::Error;
    }
    return Io::Ok;
}

HRESULT Channel::Open(std::vector<uint8_t>* bytes, const Pdu& pdu, std::span<const uint8_t>* stub) {
    const size_t signature = protection.security ? protection.security->SignatureSize() : 0;
    if (signature == 0) {
        *stub = StubOf(pdu, *bytes);
        return S_OK;
    }
    if (!pdu.hasAuth || pdu.authType != protection.authType ||
        pdu.authLevel != protection.authLevel || pdu.authContextId != protection.authContextId ||
        pdu.authValue.size() != signature)
        return E_ACCESSDENIED;
    std::span<uint8_t> whole(*bytes);
    if (FAILED(protection.security->Unprotect(
            whole, whole.subspan(pdu.bodyOffset, pdu.bodyEnd - pdu.bodyOffset),
            protection.headerSigning)))
        return E_ACCESSDENIED;
    *stub = StubOf(pdu, *bytes);
    return S_OK;
}

HRESULT Channel::SendCall(const OutgoingCall& call, Deadline deadline, Io* io) {
    *io = Io::Ok;
    return SendFragments(call, maxXmit, protection, [&](std::span<const uint8_t> fragment) {
        ++fragmentsSent;
        *io = socket.SendAll(fragment, deadline);
        return *io == Io::Ok ? S_OK : RPC_E_DISCONNECTED;
    });
}

}  // namespace korva::rpc::detail
