/*
 * Compares narrow and UTF-16 text with only ASCII letters folded, through one template for both
 * widths. The prefix test compares the text's first prefix-length units.
 */
#include <algorithm>

#include "platform/text/text.h"

namespace {

template <typename Unit>
bool EqualUnits(std::basic_string_view<Unit> a, std::basic_string_view<Unit> b) {
    // Sizes are checked first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](Unit x, Unit y) {
               return AsciiToLower(x) == AsciiToLower(y);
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
