/*
 * Reads and writes DER-encoded negotiation tokens in two outer forms: an [APPLICATION 0] element
 * holding an OID equal to kSpnegoOid followed by a [0] SEQUENCE of init fields, and a [1] SEQUENCE
 * of response fields. Next splits one TLV off the front of a span. Only and ForEachField build on
 * Next to check that an element stands alone and that context fields come in rising order. Wrap
 * and PutLength build the encoders' nested elements from the inside out.
 */
#include "platform/rpc/detail/spnego.h"

#include <algorithm>

namespace korva::rpc::detail {

namespace {

// OID contents only, without tag or length; they are compared with a parsed OID's contents and
// wrapped with kOid when encoding.
constexpr uint8_t kNtlmOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
constexpr uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

constexpr uint8_t kApplication0 = 0x60;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kEnumerated = 0x0a;
constexpr uint8_t kBitString = 0x03;
// Context-specific constructed tag, so Context(1) is 0xa1.
constexpr uint8_t Context(int n) {
    return static_cast<uint8_t>(0xa0 + n);
}

// One TLV at the front of `in`: its tag, its contents, and the whole element; `in` moves past it.
// Only definite lengths of up to four bytes: DER has nothing else.
struct Tlv {
    uint8_t tag = 0;
    std::span<const uint8_t> contents, whole;
};

bool Next(std::span<const uint8_t>& in, Tlv* out) {
    if (in.size() < 2)
        return false;
    const uint8_t tag = in[0];
    // A low five bits of 0x1f mark the high-tag-number form, which this parser refuses.
    if ((tag & 0x1f) == 0x1f)  // multi-byte tags do not occur in SPNEGO
        return false;
    size_t length = in[1], header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7f;
        // In the long form, bytes 04 82 01 00 give a count of 2, a length of 256 and a header of
        // 4. A count of 0 is the indefinite form, and more than four bytes is refused.
        if (count == 0 || count > 4 || in.size() < 2 + count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | in[2 + i];
        header += count;
    }
    // The earlier size check guarantees header <= in.size(), so the subtraction cannot wrap.
    // Zero-length contents are accepted.
    if (length > in.size() - header)
        return false;
    out->tag = tag;
    out->contents = in.subspan(header, length);
    out->whole = in.first(header + length);
    in = in.subspan(header + length);
    return true;
}

// The single element that makes up `in`, of the tag wanted.
bool Only(std::span<const uint8_t> in, uint8_t tag, Tlv* out) {
    return Next(in, out) && out->tag == tag && in.empty();
}

// Walks the context-tagged fields [0], [1], ... that make up a SEQUENCE's contents, in order and
// each at most once, handing each field's number and contents to `field`; false at the first
// one that is malformed or that `field` refuses.
template <typename Field>
bool ForEachField(std::span<const uint8_t> sequence, Field field) {
    int last = -1;
    while (!sequence.empty()) {
        Tlv tlv;
        // Only context-class constructed tags (0xa0 to 0xbe) may appear as fields.
        if (!Next(sequence, &tlv) || (tlv.tag & 0xe0) != 0xa0)
            return false;
        const int n = tlv.tag - 0xa0;
        // Fields must rise strictly, so [0] then [2] passes, while [2] then [1] or a repeated [0]
        // fails.
        if (n <= last)
            return false;
        last = n;
        if (!field(n, tlv.contents))
            return false;
    }
    return true;
}

// The fields both token kinds end with: [2] the mechanism's token, [3] the mechListMIC.
bool TokenField(int n, std::span<const uint8_t> contents, SpnegoToken* token) {
    Tlv inner;
    // Any field number above 3 also ends here and is refused.
    if (n < 2 || n > 3 || !Only(contents, kOctetString, &inner))
        return false;
    (n == 2 ? token->token : token->mechListMic) = inner.contents;
    return true;
}

bool ParseInit(std::span<const uint8_t> sequence, SpnegoToken* token) {
    // Set before parsing, so it stays set even when the function returns false.
    token->init = true;
    const bool wellFormed = ForEachField(sequence, [&](int n, std::span<const uint8_t> contents) {
        Tlv inner;
        switch (n) {
            case 0: {
                if (!Only(contents, kSequence, &inner))
                    return false;
                // Keeps the whole mechTypes SEQUENCE, header included, and not just its contents.
                token->mechTypesDer = inner.whole;
                std::span<const uint8_t> list = inner.contents;
                while (!list.empty()) {
                    Tlv oid;
                    if (!Next(list, &oid) || oid.tag != kOid)
                        return false;
                    token->mechTypes.push_back(oid.contents);
                }
                return true;
            }
            case 1:
                // Only the form of the bit string is checked; its value is discarded.
                return Only(contents, kBitString, &inner);
            default:
                return TokenField(n, contents, token);
        }
    });
    // A well-formed init with an empty mechTypes list is still rejected.
    return wellFormed && !token->mechTypes.empty();
}

bool ParseResp(std::span<const uint8_t> sequence, SpnegoToken* token) {
    // Every field is optional, so an empty SEQUENCE parses as a response with nothing set.
    return ForEachField(sequence, [&](int n, std::span<const uint8_t> contents) {
        Tlv inner;
        switch (n) {
            case 0:
                // The enumerated value must be a single content byte from 0 to 3 before it is cast
                // to SpnegoState.
                if (!Only(contents, kEnumerated, &inner) || inner.contents.size() != 1 ||
                    inner.contents[0] > 3)
                    return false;
                token->negState = static_cast<SpnegoState>(inner.contents[0]);
                return true;
            case 1:
                if (!Only(contents, kOid, &inner))
                    return false;
                token->supportedMech = inner.contents;
                return true;
            default:
                return TokenField(n, contents, token);
        }
    });
}

void PutLength(std::vector<uint8_t>& out, size_t length) {
    // The short form covers 0 to 127. Otherwise the minimal big-endian bytes follow a count byte,
    // so 300 becomes 82 01 2c and 128 becomes 81 80.
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    uint8_t bytes[4];
    int count = 0;
    for (size_t l = length; l != 0; l >>= 8)
        bytes[count++] = static_cast<uint8_t>(l);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    while (count > 0)
        out.push_back(bytes[--count]);
}

std::vector<uint8_t> Wrap(uint8_t tag, std::span<const uint8_t> contents) {
    std::vector<uint8_t> out{tag};
    PutLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

std::span<const uint8_t> NtlmMechOid() {
    return kNtlmOid;
}

std::optional<SpnegoToken> ParseSpnego(std::span<const uint8_t> in) {
    Tlv outer;
    // The input must be exactly one element; trailing bytes are refused.
    if (!Next(in, &outer) || !in.empty())
        return std::nullopt;
    SpnegoToken token;
    Tlv inner, sequence;
    if (outer.tag == kApplication0) {
        // [APPLICATION 0] { thisMech OID, [0] NegTokenInit }
        std::span<const uint8_t> body = outer.contents;
        Tlv oid;
        // The OID must match kSpnegoOid byte for byte, and exactly one [0] element may follow it.
        if (!Next(body, &oid) || oid.tag != kOid ||
            !std::equal(oid.contents.begin(), oid.contents.end(), std::begin(kSpnegoOid),
                        std::end(kSpnegoOid)) ||
            !Only(body, Context(0), &inner) || !Only(inner.contents, kSequence, &sequence) ||
            !ParseInit(sequence.contents, &token))
            return std::nullopt;
        return token;
    }
    if (outer.tag == Context(1)) {
        if (!Only(outer.contents, kSequence, &sequence) || !ParseResp(sequence.contents, &token))
            return std::nullopt;
        return token;
    }
    return std::nullopt;
}

std::vector<uint8_t> EncodeSpnegoResp(std::optional<SpnegoState> state,
                                      std::span<const uint8_t> supportedMech,
                                      std::optional<std::span<const uint8_t>> responseToken,
                                      std::optional<std::span<const uint8_t>> mechListMic) {
    std::vector<uint8_t> fields;
    // Each absent argument leaves its field out. Fields are appended in the order 0 to 3, which is
    // the rising order that ForEachField demands.
    if (state) {
        const uint8_t value = static_cast<uint8_t>(*state);
        Append(fields, Wrap(Context(0), Wrap(kEnumerated, std::span(&value, 1))));
    }
    if (!supportedMech.empty())
        Append(fields, Wrap(Context(1), Wrap(kOid, supportedMech)));
    // A present but empty responseToken still produces [2] with an empty OCTET STRING (04 00).
    if (responseToken)
        Append(fields, Wrap(Context(2), Wrap(kOctetString, *responseToken)));
    if (mechListMic)
        Append(fields, Wrap(Context(3), Wrap(kOctetString, *mechListMic)));
    return Wrap(Context(1), Wrap(kSequence, fields));
}

std::vector<uint8_t> EncodeSpnegoInit(std::span<const uint8_t> mechToken) {
    // The mechTypes list holds only kNtlmOid, and no [1] or [3] field is written. The result has
    // the [APPLICATION 0] form that ParseSpnego accepts.
    std::vector<uint8_t> fields = Wrap(Context(0), Wrap(kSequence, Wrap(kOid, kNtlmOid)));
    Append(fields, Wrap(Context(2), Wrap(kOctetString, mechToken)));
    std::vector<uint8_t> body = Wrap(kOid, kSpnegoOid);
    Append(body, Wrap(Context(0), Wrap(kSequence, fields)));
    return Wrap(kApplication0, body);
}

}  // namespace korva::rpc::detail
