/*
 * Finds and checks, or writes, the verification trailer at the end of a request stub.
 * CheckVerificationTrailer scans 4-aligned offsets from the end backwards for the signature and
 * hands the octets after it to ParseCommands. ParseCommands walks the length-prefixed commands and
 * compares each one with the expected call. AppendVerificationTrailer writes three commands
 * (bitmask, presentation context, header2) in the layout the parser reads.
 */
#include "platform/rpc/detail/verification.h"

#include <cstring>

#include "platform/rpc/ndr.h"

namespace korva::rpc::detail {

namespace {

constexpr uint8_t kMagic[8] = {0x8a, 0xe3, 0x13, 0x71, 0x02, 0xf4, 0x36, 0x71};
constexpr uint16_t kBitmask1 = 0x0001;
constexpr uint16_t kPcontext = 0x0002;
constexpr uint16_t kHeader2 = 0x0003;
// The two high bits of a command are flags; the low 14 bits (mask 0x3FFF) select the command.
constexpr uint16_t kEnd = 0x4000;
constexpr uint16_t kMustProcess = 0x8000;

SyntaxId ReadSyntax(NdrReader& r) {
    SyntaxId s;
    s.uuid = r.Guid();
    // The version packs major in its low 16 bits and minor in its high 16, the way WriteSyntax
    // writes it.
    const uint32_t version = r.U32();
    s.major = uint16_t(version);
    s.minor = uint16_t(version >> 16);
    return s;
}

// Parses the commands after the signature; nullopt when they do not form a trailer reaching
// exactly the end.
enum class Parse { NotATrailer, Valid, Invalid };

Parse ParseCommands(std::span<const uint8_t> body, const VerificationExpect& e) {
    // The commands are little-endian whatever the PDU's drep.
    NdrReader r(body, true);
    // A mismatch does not stop the walk: the commands must still reach END and the stub's end, or
    // these octets are not a trailer at all and the caller's scan goes on.
    bool mismatch = false;
    for (;;) {
        const uint16_t command = r.U16();
        const uint16_t length = r.U16();
        auto data = r.Bytes(length);
        // A short read or a length that is not a multiple of 4 means these octets are no trailer,
        // rather than a bad one.
        if (!r.Ok() || length % 4)
            return Parse::NotATrailer;
        NdrReader d(data, true);
        switch (command & 0x3FFF) {
            case kBitmask1: {
                const uint32_t bits = d.U32();
                if ((bits & 1) && !e.bindOfferedHeaderSigning)
                    mismatch = true;
                break;
            }
            case kPcontext: {
                const SyntaxId abstract = ReadSyntax(d);
                const SyntaxId transfer = ReadSyntax(d);
                if (abstract != e.abstract || transfer != e.transfer)
                    mismatch = true;
                break;
            }
            case kHeader2: {
                const uint8_t ptype = d.U8();
                d.U8();
                d.U16();
                auto drep = d.Bytes(4);
                const uint32_t callId = d.U32();
                const uint16_t context = d.U16();
                const uint16_t opnum = d.U16();
                if (ptype != 0 || drep.size() != 4 || std::memcmp(drep.data(), e.drep, 4) != 0 ||
                    callId != e.callId || context != e.contextId || opnum != e.opnum)
                    mismatch = true;
                break;
            }
            default:
                if (command & kMustProcess)
                    mismatch = true;
                break;
        }
        // A command body shorter than its fields counts as a contradiction of the call, not as a
        // malformed trailer.
        if (!d.Ok())
            mismatch = true;
        if (command & kEnd)
            return r.Remaining() == 0 ? (mismatch ? Parse::Invalid : Parse::Valid)
                                      : Parse::NotATrailer;
    }
}

void WriteSyntax(NdrWriter& w, const SyntaxId& s) {
    w.Guid(s.uuid);
    w.U32(uint32_t(s.major) | uint32_t(s.minor) << 16);
}

}  // namespace

Verification CheckVerificationTrailer(std::span<const uint8_t> stub, const VerificationExpect& e,
                                      size_t* stubLength) {
    // Twelve octets at least: the signature plus one command's type and length.
    if (stub.size() < sizeof kMagic + 4)
        return Verification::Absent;
    // From the end backwards: the stub itself may hold the signature's octets by chance, the
    // trailer is the last place where a well-formed one ends the stub.
    for (size_t at = (stub.size() - sizeof kMagic - 4) & ~size_t(3);; at -= 4) {
        if (std::memcmp(stub.data() + at, kMagic, sizeof kMagic) == 0) {
            switch (ParseCommands(stub.subspan(at + sizeof kMagic), e)) {
                case Parse::Valid:
                    *stubLength = at;
                    return Verification::Valid;
                case Parse::Invalid:
                    // An Invalid trailer ends the search at once; only octets that are no trailer
                    // let it try earlier offsets.
                    return Verification::Invalid;
                case Parse::NotATrailer:
                    break;
            }
        }
        if (at == 0)
            return Verification::Absent;
    }
}

void AppendVerificationTrailer(std::vector<uint8_t>* stub, const VerificationExpect& call,
                               bool clientSupportsHeaderSigning) {
    while (stub->size() % 4)
        stub->push_back(0);
    stub->insert(stub->end(), std::begin(kMagic), std::end(kMagic));
    NdrWriter w;
    w.U16(kBitmask1);
    w.U16(4);
    w.U32(clientSupportsHeaderSigning ? 1 : 0);
    w.U16(kPcontext);
    // 40 octets: two syntaxes, each a 16-octet uuid and a 4-octet version.
    w.U16(40);
    WriteSyntax(w, call.abstract);
    WriteSyntax(w, call.transfer);
    w.U16(kHeader2 | kEnd);
    // 16 octets: ptype, an octet, a 16-bit field, drep, call id, context id and opnum, in the
    // order ParseCommands reads them.
    w.U16(16);
    w.U8(0);  // request
    w.U8(0);
    w.U16(0);
    w.Bytes(call.drep);
    w.U32(call.callId);
    w.U16(call.contextId);
    w.U16(call.opnum);
    stub->insert(stub->end(), w.Data().begin(), w.Data().end());
}

}  // namespace korva::rpc::detail
