/*
 * Parses the three NTLM message types from raw bytes and, for NEGOTIATE, inserts the version field
 * into a header that lacks it. Each reader first checks the signature and type through
 * NtlmMessageType and a minimum header size. It then resolves each (length, maximum length,
 * offset) field with Field, which bounds the field inside the message, so later fixed-offset reads
 * stay in range. Integers are little-endian, and names become UTF-8 through Text, which chooses
 * between UTF-16LE and single-byte text. Any failure yields std::nullopt rather than a partial
 * result.
 */
#include "platform/rpc/detail/ntlm_messages.h"

#include <cstring>

#include "platform/rpc/detail/ntlm_session.h"

namespace korva::rpc::detail {

namespace {

// All eight bytes are compared with memcmp, so the trailing zero must match too.
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr size_t kNegotiateShortHeader = 32;  // without the version field
constexpr size_t kNegotiateHeader = 40;
constexpr size_t kChallengeHeader = 48;     // up to the target info fields
constexpr size_t kAuthenticateHeader = 64;  // up to the flags
constexpr uint16_t kAvEndOfList = 0;
constexpr uint16_t kAvTargetName = 9;

// Little-endian readers with no bounds check of their own: callers must already know that at+2 or
// at+4 bytes lie inside the span.
uint16_t U16(std::span<const uint8_t> m, size_t at) {
    return static_cast<uint16_t>(m[at] | (m[at + 1] << 8));
}
uint32_t U32(std::span<const uint8_t> m, size_t at) {
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}
// Overwrites four existing bytes little-endian, so the vector must already hold at+4 bytes.
void PutU32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A (length, maximum length, offset) field pointing into the message. An empty field's offset
// is not looked at: senders leave it anywhere.
bool Field(std::span<const uint8_t> m, size_t at, std::span<const uint8_t>* out) {
    const uint16_t length = U16(m, at);
    const uint32_t offset = U32(m, at + 4);
    // A zero length returns before the offset is looked at, so length 0 with offset 0xFFFFFFFF is
    // accepted. The maximum length at at+2 is never read.
    if (length == 0) {
        *out = {};
        return true;
    }
    // The length is compared with size - offset only after offset <= size is known, so the
    // subtraction cannot wrap. With 48 bytes, offset 40 and length 16 fail because 16 > 8.
    if (offset > m.size() || length > m.size() - offset)
        return false;
    *out = m.subspan(offset, length);
    return true;
}

void AppendUtf8(std::string& out, uint32_t code) {
    // Latin-1 0xE9 becomes C3 A9, and the code point 0x1F600 takes the four-byte form F0 9F 98 80.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Names are UTF-16LE when Unicode was negotiated, else the OEM code page, read here as Latin-1
// (account names in the OEM form are ASCII in practice). Unpaired surrogates make it malformed.
bool Text(std::span<const uint8_t> bytes, bool unicode, std::string* out) {
    out->clear();
    if (!unicode) {
        for (uint8_t b : bytes)
            AppendUtf8(*out, b);
        return true;
    }
    if (bytes.size() % 2)
        return false;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t unit = U16(bytes, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs its low partner in the next two bytes, so i+3 must still
            // index inside the span.
            if (i + 3 >= bytes.size())
                return false;
            const uint32_t low = U16(bytes, i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
            // here and the loop's own step together move past both units.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        AppendUtf8(*out, unit);
    }
    return true;
}

}  // namespace

// Returns 1 for NEGOTIATE, 2 for CHALLENGE and 3 for AUTHENTICATE. It returns 0 for fewer than 12
// bytes, a wrong signature or any other type value.
uint32_t NtlmMessageType(std::span<const uint8_t> message) {
    if (message.size() < 12 || std::memcmp(message.data(), kSignature, 8) != 0)
        return 0;
    const uint32_t type = U32(message, 8);
    return type >= 1 && type <= 3 ? type : 0;
}

std::optional<NtlmNegotiate> ParseNtlmNegotiate(std::span<const uint8_t> message) {
    if (message.size() < kNegotiateShortHeader || NtlmMessageType(message) != 1)
        return std::nullopt;
    std::span<const uint8_t> domain, workstation;
    // Domain and workstation are only bounds-checked, and just the flags at offset 12 are kept.
    if (!Field(message, 16, &domain) || !Field(message, 24, &workstation))
        return std::nullopt;
    return NtlmNegotiate{U32(message, 12)};
}

std::optional<std::vector<uint8_t>> PadNtlmNegotiate(std::span<const uint8_t> message) {
    if (!ParseNtlmNegotiate(message))
        return std::nullopt;
    std::vector<uint8_t> out(message.begin(), message.end());
    if (message.size() >= kNegotiateHeader)
        return out;
    // A 32 to 39 byte message gets eight zero bytes at offset 32, which pushes any payload back by
    // 8. Each non-empty field's offset grows to match, so a domain at 32 moves to 40. Messages of
    // 40 bytes or more were copied unchanged above.
    out.insert(out.begin() + kNegotiateShortHeader, kNegotiateHeader - kNegotiateShortHeader, 0);
    for (size_t field : {16u, 24u}) {
        if (U16(message, field) != 0)
            PutU32(out, field + 4, U32(message, field + 4) + 8);
    }
    return out;
}

std::optional<NtlmChallenge> ParseNtlmChallenge(std::span<const uint8_t> message) {
    if (message.size() < kChallengeHeader || NtlmMessageType(message) != 2)
        return std::nullopt;
    std::span<const uint8_t> target, info;
    // The target name field is at 12, flags at 20, the server challenge at 24 and the target info
    // field at 40. All of these fall within the 48-byte minimum.
    if (!Field(message, 12, &target) || !Field(message, 40, &info))
        return std::nullopt;
    NtlmChallenge challenge;
    challenge.flags = U32(message, 20);
    std::memcpy(challenge.serverChallenge.data(), message.data() + 24, 8);
    // The target info: (id, length, value) pairs up to the end-of-list pair.
    for (std::span<const uint8_t> rest = info; !rest.empty();) {
        if (rest.size() < 4)
            return std::nullopt;
        const uint16_t id = U16(rest, 0), length = U16(rest, 2);
        if (length > rest.size() - 4)
            return std::nullopt;
        if (id == kAvEndOfList)
            break;
        // The target name is always read as UTF-16LE whatever the flags say, and a later target
        // name pair overwrites an earlier one.
        if (id == kAvTargetName && !Text(rest.subspan(4, length), true, &challenge.targetName))
            return std::nullopt;
        rest = rest.subspan(4 + length);
    }
    return challenge;
}

std::optional<NtlmAuthenticate> ParseNtlmAuthenticate(std::span<const uint8_t> message) {
    if (message.size() < kAuthenticateHeader || NtlmMessageType(message) != 3)
        return std::nullopt;
    std::span<const uint8_t> lm, nt, domain, user, workstation, key;
    // Six fields sit eight bytes apart, from offset 12 to 52, and the flags follow at 60. Each
    // field must lie inside the message even if it goes unused.
    if (!Field(message, 12, &lm) || !Field(message, 20, &nt) || !Field(message, 28, &domain) ||
        !Field(message, 36, &user) || !Field(message, 44, &workstation) ||
        !Field(message, 52, &key))
        return std::nullopt;
    NtlmAuthenticate auth;
    auth.flags = U32(message, 60);
    auth.lmResponse.assign(lm.begin(), lm.end());
    auth.ntResponse.assign(nt.begin(), nt.end());
    auth.encryptedSessionKey.assign(key.begin(), key.end());
    // The AUTHENTICATE message's own Unicode flag decides how all three names are decoded.
    const bool unicode = auth.flags & kNtlmNegotiateUnicode;
    if (!Text(domain, unicode, &auth.domain) || !Text(user, unicode, &auth.user) ||
        !Text(workstation, unicode, &auth.workstation))
        return std::nullopt;
    return auth;
}

}  // namespace korva::rpc::detail
