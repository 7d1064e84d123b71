// DCE/RPC over TCP for people: PDUs cut from each stream, fragments joined, presentation
// contexts followed per association, requests paired with their responses by call id, and
// every stub decoded through the same tables and readers that serve and call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/dcom/stub_decode.h"
#include "tools/dcomdump/capture.h"
#include "tools/dcomdump/unsealer.h"

namespace korva::dcomdump {

// One PDU as dcomdump shows it.
struct PduRecord {
    uint64_t frame = 0;
    uint64_t connection = 0;
    bool fromClient = true;
    std::string source, destination;
    std::string type;  // "request", "response", "bind", "bind_ack", "fault", "auth3", ...
    uint32_t callId = 0;
    int contextId = -1;
    int opnum = -1;
    std::string iid;            // of the context, when known
    std::string interfaceName;  // when known
    std::string method;
    std::string object;  // a request's object UUID (the IPID of an object call)
    std::string auth;    // "NTLM, packet integrity" and the like; empty without
    bool sealed = false;
    bool unsealed = false;    // a sealed stub opened with a password from the users file
    bool fragmented = false;  // a stub joined from several fragments
    dcom::DecodedValue fields{
        .name = {}, .type = dcom::DecodedValue::Type::Record, .text = {}, .items = {}};
    std::string decodeError;  // the field where the stub stopped; "" when it decoded
    std::string note;         // why a stub was not decoded (no table, sealed, no context...)
};
using RecordSink = std::function<void(const PduRecord&)>;

class Dissector {
  public:
    // The most octets of stubs being joined from fragments, and of requests held for their
    // responses, over all associations; and the most requests held per association. Beyond
    // these, fragments are dropped and requests not held, with a note.
    static constexpr size_t kMaxStub = 16u << 20;
    static constexpr size_t kMaxHeld = 16u << 20;
    static constexpr size_t kMaxHeldRequests = 256;
    static constexpr size_t kMaxBuffered = 128u << 10;

    explicit Dissector(RecordSink sink) : sink_(std::move(sink)) {}
    // The interface of a context bound before the capture began (on every association that
    // did not bind it itself), as the user says it is.
    void AssumeContext(uint16_t context, const GUID& iid) { assumed_[context] = iid; }
    // Opens sealed stubs with the passwords of `users` (which outlives the dissector).
    void UseUsers(const UsersFile* users) { users_ = users; }
    // Octets of a TCP stream, in order.
    void Data(const StreamData& data);

  private:
    struct Call {
        uint16_t opnum = 0;
        uint16_t context = 0;
        std::vector<uint8_t> stub;
        uint64_t frame = 0;
    };
    struct Association {
        std::map<uint16_t, GUID> contexts;                     // accepted
        std::map<uint32_t, std::map<uint16_t, GUID>> offered;  // by call id, until answered
        std::map<uint32_t, Call> requests;                     // held for the response
        std::map<std::pair<bool, uint32_t>, Call> fragments;   // joining, by direction
        std::vector<uint8_t> buffer[2];
        bool lost[2] = {false, false};
        std::unique_ptr<Unsealer> unsealer;  // with a users file
    };
    void Pdu(Association& a, const StreamData& data, std::span<const uint8_t> pdu);
    void Stub(Association& a, PduRecord& r, bool request, uint8_t flags, uint16_t context,
              uint16_t opnum, bool little, std::span<const uint8_t> stub);

    void Forget(Association& a, uint32_t callId);

    RecordSink sink_;
    size_t joining_ = 0;
    size_t holding_ = 0;
    std::map<uint16_t, GUID> assumed_;
    const UsersFile* users_ = nullptr;
    std::map<uint64_t, Association> associations_;
};

// The PDUs of a hex dump as one association: each PDU is its own frame, from the client when
// it is a request or a bind, alter_context or auth3, from the server otherwise.
void FeedHexStream(std::span<const uint8_t> octets, Dissector& dissector);

// The IID named by `text`: an IID ("00000131-0000-0000-C000-000000000046", braces optional) or
// the name of an interface dcomdump decodes ("IRemUnknown", "IOPCSyncIO").
bool ParseInterface(std::string_view text, GUID* iid);

// NTLM in a security token (plain or inside SPNEGO): the message's type and what it names.
void SummariseNtlm(std::span<const uint8_t> token, dcom::FieldPrinter& out);

}  // namespace korva::dcomdump
