// One association's connection as both ends see it: reading fragments within deadlines and
// bounds, verifying incoming request/response fragments, sending a call in protected fragments.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/rpc/detail/fragments.h"
#include "platform/rpc/detail/pdu.h"
#include "platform/rpc/detail/socket.h"
#include "platform/rpc/security.h"

namespace korva::rpc::detail {

class Channel {
  public:
    Socket socket;
    std::unique_ptr<SecurityContext> security;
    Protection protection;       // protection.security is security.get() once a context exists
    size_t maxXmit = 5840;       // largest fragment we send
    size_t maxRecv = 5840;       // largest fragment we accept
    uint32_t fragmentsSent = 0;  // for the management interface's counters

    // Reads one fragment into *bytes and decodes it into *pdu. The first octet may take until
    // `firstByte`; the rest must follow within `rest` of it and by `limit`. Io::Error with
    // *why = RPC_S_PROTOCOL_ERROR for a malformed fragment or one longer than maxRecv (the
    // peer is to be dropped: nothing after it can be trusted to be in step).
    Io ReadFragment(std::vector<uint8_t>* bytes, Pdu* pdu, Deadline firstByte, Clock::duration rest,
                    Deadline limit, HRESULT* why);

    // Checks and (at privacy) unseals one request or response fragment in place and answers
    // its stub (inside *bytes). Below packet level a sec_trailer, if any, is not verified.
    // E_ACCESSDENIED: a trailer missing or naming another type, level or context, or the
    // signature or sequence did not verify.
    HRESULT Open(std::vector<uint8_t>* bytes, const Pdu& pdu, std::span<const uint8_t>* stub);

    // Whether something is waiting to be read: octets already received, or the socket's.
    bool ReadableNow() const { return inboxStart_ < inboxEnd_ || socket.ReadableNow(); }

    Io Send(std::span<const uint8_t> bytes, Deadline deadline) {
        ++fragmentsSent;
        return socket.SendAll(bytes, deadline);
    }
    // Sends a request or response in fragments of at most maxXmit. *io tells a transport
    // failure from a protection failure (answered as the HRESULT).
    HRESULT SendCall(const OutgoingCall& call, Deadline deadline, Io* io);

  private:
    // Fills data with `size` octets: first from the inbox, then from the socket. Small reads go
    // through the inbox, which takes what the socket holds at once (a whole fragment, usually,
    // in one read instead of three); a large remainder is read straight into data.
    Io Receive(uint8_t* data, size_t size, Deadline deadline, bool startOfFragment);

    std::vector<uint8_t> inbox_;
    size_t inboxStart_ = 0, inboxEnd_ = 0;
};

}  // namespace korva::rpc::detail
