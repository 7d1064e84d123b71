/*
 * Implements how a Channel reads, verifies and sends fragments. ReadFragment pulls one fragment
 * through Receive, which empties the inbox before touching the socket. Open then checks the
 * fragment's trailer against the channel's protection and answers its stub. SendCall hands a call
 * to SendFragments with the socket as the sink. Receive and ReadableNow share the inbox and its
 * start and end indices, so octets read ahead of one fragment are kept there for the next.
 */
#include "platform/rpc/detail/channel.h"

#include <algorithm>
#include <cstring>

namespace korva::rpc::detail {

namespace {

// Room for the largest fragment either end proposes by default, and its successor's header.
constexpr size_t kInboxSize = 8192;

}  // namespace

Io Channel::Receive(uint8_t* data, size_t size, Deadline deadline, bool startOfFragment) {
    size_t done = 0;
    for (;;) {
        // Only what the caller still needs leaves the inbox; anything beyond it stays for the next
        // read.
        const size_t buffered = std::min(size - done, inboxEnd_ - inboxStart_);
        if (buffered > 0) {
            std::memcpy(data + done, inbox_.data() + inboxStart_, buffered);
            inboxStart_ += buffered;
            done += buffered;
        }
        if (done == size)
            return Io::Ok;
        // Empty: nothing of a new fragment can be here before we wait for it.
        const bool waitFirst = startOfFragment && done == 0;
        size_t got = 0;
        // A remainder of 8192 octets or more goes straight into data, so large stubs are never
        // copied twice.
        if (size - done >= kInboxSize) {
            const Io io = socket.RecvSome(data + done, size - done, deadline, waitFirst, &got);
            if (io != Io::Ok)
                return io;
            done += got;
            continue;
        }
        // The inbox is sized on its first small read only.
        if (inbox_.size() < kInboxSize)
            inbox_.resize(kInboxSize);
        const Io io = socket.RecvSome(inbox_.data(), inbox_.size(), deadline, waitFirst, &got);
        if (io != Io::Ok)
            return io;
        // The loop only reaches here with the inbox fully drained, since done < size means every
        // buffered octet was copied, so overwriting it from index 0 loses nothing.
        inboxStart_ = 0;
        inboxEnd_ = got;
    }
}

Io Channel::ReadFragment(std::vector<uint8_t>* bytes, Pdu* pdu, Deadline firstByte,
                         Clock::duration rest, Deadline limit, HRESULT* why) {
    *why = S_OK;
    bytes->resize(kHeaderSize);
    // Only the first octet may wait until firstByte. The clock for `rest` starts when it arrives:
    // with rest = 5 s, the other octets must arrive within 5 s of it, and never after limit.
    Io io = Receive(bytes->data(), 1, std::min(firstByte, limit), true);
    if (io != Io::Ok)
        return io;
    const Deadline fragmentDeadline = std::min(Clock::now() + rest, limit);
    io = Receive(bytes->data() + 1, kHeaderSize - 1, fragmentDeadline, false);
    if (io != Io::Ok)
        return io;
    Pdu header;
    // The length is checked before the resize below, so a peer cannot make the buffer grow past
    // maxRecv.
    if (FAILED(DecodeHeader(*bytes, &header)) || header.fragLength > maxRecv) {
        *why = RPC_S_PROTOCOL_ERROR_HR;
        return Io::Error;
    }
    bytes->resize(header.fragLength);
    io = Receive(bytes->data() + kHeaderSize, header.fragLength - kHeaderSize, fragmentDeadline,
                 false);
    if (io != Io::Ok)
        return io;
    if (FAILED(DecodePdu(*bytes, pdu))) {
        *why = RPC_S_PROTOCOL_ERROR_HR;
        return Io::Error;
    }
    return Io::Ok;
}

HRESULT Channel::Open(std::vector<uint8_t>* bytes, const Pdu& pdu, std::span<const uint8_t>* stub) {
    // With no signature, such as below packet level or with no context, nothing is verified and
    // any trailer is ignored.
    const size_t signature = protection.security ? protection.security->SignatureSize() : 0;
    if (signature == 0) {
        *stub = StubOf(pdu, *bytes);
        return S_OK;
    }
    // The trailer must repeat the negotiated type, level and context exactly and carry a signature
    // of the expected size before any cryptography runs.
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
        // The fragment is counted before it is sent, even if the send then fails.
        ++fragmentsSent;
        *io = socket.SendAll(fragment, deadline);
        // RPC_E_DISCONNECTED stops SendFragments at once, and *io tells the caller the failure
        // came from the transport.
        return *io == Io::Ok ? S_OK : RPC_E_DISCONNECTED;
    });
}

}  // namespace korva::rpc::detail
