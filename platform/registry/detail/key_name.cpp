/*
 * Folds names for comparison without regard to case, and splits key paths into names. FoldName
 * lower-cases ASCII directly and maps a fixed set of basic-plane code points from capital to small
 * through FoldCodePoint. It leaves every other code point, and any bytes that are not valid UTF-8,
 * as they are. RegistryNamesEqual compares two names by their folded forms.
 */
#include "platform/registry/detail/key_name.h"

#include <cstdint>

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace korva::registry {
namespace {

constexpr bool Even(char32_t c) {
    return (c & 1) == 0;
}

// Maps one code point to its small form by range; a code point no range matches is returned
// unchanged. For example 0xC9 becomes 0xE9 while 0xD7 stays, and 0x100 becomes 0x101 while 0x101
// stays.
char32_t FoldCodePoint(char32_t c) {
    if (c < 0x80)
        return AsciiToLower(c);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 32;
    if (c == 0x178)
        return 0xFF;
    // Latin Extended-A pairs capital/small at even/odd, except 0x139-0x148 and 0x179-0x17E.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return Even(c) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return Even(c) ? c : c + 1;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2)
        return c + 32;
    if (c == 0x386)
        return 0x3AC;
    if (c >= 0x388 && c <= 0x38A)
        return c + 37;
    if (c == 0x38C)
        return 0x3CC;
    if (c == 0x38E || c == 0x38F)
        return c + 63;
    if (c == 0x3C2)
        return 0x3C3;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF))
        return Even(c) ? c + 1 : c;
    if (c >= 0x531 && c <= 0x556)
        return c + 48;
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF))
        return Even(c) ? c + 1 : c;
    if (c >= 0xFF21 && c <= 0xFF3A)
        return c + 32;
    return c;
}

}  // namespace

std::string FoldName(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    // Most names are ASCII; they need no conversion.
    size_t at = 0;
    while (at < name.size() && static_cast<unsigned char>(name[at]) < 0x80) {
        const char c = name[at++];
        folded += AsciiToLower(c);
    }
    name.remove_prefix(at);
    while (!name.empty()) {
        size_t valid = 0;
        // Converts the longest valid UTF-8 prefix, and `valid` receives its length in bytes, so
        // the byte at `valid` (when there is one) is the first that could not be converted.
        std::u16string units = Utf8PrefixToUtf16(name, valid);
        // Every mapping stays within the basic plane, so surrogates pass through untouched.
        for (char16_t& unit : units)
            unit = static_cast<char16_t>(FoldCodePoint(unit));
        // Falls back to the unfolded bytes when the folded units do not convert back.
        folded += Utf16ToUtf8Exact(units).value_or(std::string(name.substr(0, valid)));
        // The invalid byte is copied unchanged and skipped, and conversion resumes after it.
        if (valid < name.size())
            folded += name[valid++];
        name.remove_prefix(valid);
    }
    return folded;
}

bool SplitKeyPath(std::string_view path, std::vector<std::string_view>& names) {
    names.clear();
    if (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    if (path.empty())
        return true;
    while (true) {
        const size_t end = path.find('\\');
        const std::string_view name = path.substr(0, end);
        if (name.empty() || name.find('\0') != std::string_view::npos)
            return false;
        size_t characters = 0;
        // Counts characters as the bytes that are not UTF-8 continuation bytes.
        for (const char byte : name)
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
                ++characters;
        if (characters > kMaxKeyNameLength)
            return false;
        names.push_back(name);
        if (end == std::string_view::npos)
            return true;
        path.remove_prefix(end + 1);
    }
}

}  // namespace korva::registry

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
    return a == b || korva::registry::FoldName(a) == korva::registry::FoldName(b);
}
