// DUALSTRINGARRAY: string bindings and security bindings in one array of 16-bit units.
#include <limits>

#include "platform/dcom/dcom_types.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

// Appends the text and its NUL. An embedded NUL would end the text early when read back, so it is
// refused; `units` is then left partly appended, and the callers discard it.
bool AppendText(std::vector<uint16_t>& units, std::u16string_view text) {
    for (char16_t c : text) {
        if (c == 0)
            return false;
        units.push_back(c);
    }
    units.push_back(0);
    return true;
}

// Reads a NUL-terminated text from `units` at `pos`, which must end before `end`.
bool TakeText(std::span<const uint16_t> units, size_t& pos, size_t end, std::u16string* text) {
    text->clear();
    // On false, `pos` equals `end`, because the text reached the end of its part without a NUL.
    while (pos < end) {
        const uint16_t c = units[pos++];
        if (c == 0)
            return true;
        text->push_back(static_cast<char16_t>(c));
    }
    return false;
}

}  // namespace

// Example: one binding {7, "h"} and no security give 7, 'h', 0, then the list terminator 0, giving
// offset 4, then the empty security entry 0 and its terminator 0. That is six units. Empty strings
// and empty security give four zeros with offset 2.
std::optional<std::vector<uint16_t>> DualStringUnits(const DualStringArray& value,
                                                     uint16_t* securityOffset) {
    std::vector<uint16_t> units;
    for (const StringBinding& s : value.strings) {
        if (s.towerId == 0)
            return std::nullopt;
        units.push_back(s.towerId);
        if (!AppendText(units, s.networkAddress))
            return std::nullopt;
    }
    if (value.strings.empty())
        units.push_back(0);  // the empty binding
    units.push_back(0);
    // Taken after the string list's terminator, so the offset indexes the first security unit.
    const size_t offset = units.size();
    for (const SecurityBinding& b : value.security) {
        if (b.authnSvc == kAuthnNone)
            return std::nullopt;
        units.push_back(b.authnSvc);
        units.push_back(0xFFFF);  // reserved
        if (!AppendText(units, b.principalName))
            return std::nullopt;
    }
    if (value.security.empty())
        units.push_back(0);
    units.push_back(0);
    // Checked once the whole array is built; on nullopt `*securityOffset` is untouched. Since the
    // offset never exceeds the size, it fits in 16 bits as well.
    if (units.size() > std::numeric_limits<uint16_t>::max())
        return std::nullopt;
    *securityOffset = static_cast<uint16_t>(offset);
    return units;
}

bool ParseDualStringUnits(std::span<const uint16_t> units, uint16_t securityOffset,
                          DualStringArray* value) {
    // An offset equal to the size passes this check, but then fails in the security loop, which
    // needs at least a terminator.
    if (securityOffset > units.size())
        return false;
    DualStringArray read;
    // A tower id (or service) of 0 ends each list: it is the terminator, or the empty entry
    // Windows puts before it, after which nothing is read.
    size_t pos = 0;
    for (;;) {
        if (pos >= securityOffset)
            return false;
        const uint16_t tower = units[pos++];
        // Reading stops at the first zero tower. Anything between it and the security offset, such
        // as a second zero, is not examined.
        if (tower == 0)
            break;
        StringBinding s;
        s.towerId = tower;
        if (!TakeText(units, pos, securityOffset, &s.networkAddress))
            return false;
        read.strings.push_back(std::move(s));
    }
    // The security part is read from the stated offset, whatever the string part left before it.
    pos = securityOffset;
    for (;;) {
        if (pos >= units.size())
            return false;
        const uint16_t service = units[pos++];
        if (service == kAuthnNone)
            break;
        SecurityBinding b;
        b.authnSvc = service;
        // A service in the last unit leaves no room for its reserved unit, so the array is
        // malformed.
        if (pos >= units.size())
            return false;
        ++pos;  // reserved, whatever it holds
        if (!TakeText(units, pos, units.size(), &b.principalName))
            return false;
        read.security.push_back(std::move(b));
    }
    *value = std::move(read);
    return true;
}

// Packet form: no conformance, just the 16-bit count and offset before the units. Nothing is
// written when the bindings cannot be encoded.
bool WriteDualStringArrayPacket(NdrWriter& w, const DualStringArray& value) {
    uint16_t offset = 0;
    const auto units = DualStringUnits(value, &offset);
    if (!units)
        return false;
    w.U16(static_cast<uint16_t>(units->size()));
    w.U16(offset);
    for (uint16_t u : *units)
        w.U16(u);
    return true;
}

namespace {

bool ReadUnits(NdrReader& r, uint16_t count, uint16_t offset, DualStringArray* value) {
    std::vector<uint16_t> units;
    // The count is checked against the octets left before reserving, so a claimed count of 65535
    // with few octets behind it fails without taking 131070 bytes.
    if (count > r.Remaining() / 2) {
        r.Fail();
        return false;
    }
    units.reserve(count);
    for (uint16_t i = 0; i < count && r.Ok(); ++i)
        units.push_back(r.U16());
    if (!r.Ok())
        return false;
    // Units that do not parse fail the reader like any malformed stub, so callers checking r.Ok()
    // see it.
    if (!ParseDualStringUnits(units, offset, value)) {
        r.Fail();
        return false;
    }
    return true;
}

}  // namespace

bool ReadDualStringArrayPacket(NdrReader& r, DualStringArray* value) {
    const uint16_t count = r.U16();
    const uint16_t offset = r.U16();
    return r.Ok() && ReadUnits(r, count, offset, value);
}

bool WriteDualStringArray(NdrWriter& w, const DualStringArray& value) {
    uint16_t offset = 0;
    const auto units = DualStringUnits(value, &offset);
    if (!units)
        return false;
    // The conformance equals the unit count, which ReadDualStringArray requires.
    w.Conformance(static_cast<uint32_t>(units->size()));
    w.U16(static_cast<uint16_t>(units->size()));
    w.U16(offset);
    for (uint16_t u : *units)
        w.U16(u);
    return true;
}

bool ReadDualStringArray(NdrReader& r, DualStringArray* value) {
    const uint32_t conformance = r.Conformance(2);
    const uint16_t count = r.U16();
    const uint16_t offset = r.U16();
    // A conformance differing from wNumEntries fails the reader before any unit is read.
    if (r.Ok() && conformance != count)
        r.Fail();
    return r.Ok() && ReadUnits(r, count, offset, value);
}

}  // namespace korva::dcom
