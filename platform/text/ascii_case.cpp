#include <algorithm>

#include "platform/text/text.h"

namespace {

template <typename Unit>
Unit AsciiLower(Unit c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Unit>(c - 'A' + 'a') : c;
}

template <typename Unit>
bool EqualUnits(std::basic_string_view<Unit> a, std::basic_string_view<Unit> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](Unit x, Unit y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return EqualUnits(a, b);
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    return EqualUnits(a, b);
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualUnits(text.substr(0, prefix.size()), prefix);
}
