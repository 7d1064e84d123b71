// Text conventions of the platform: the system ANSI code page and locale timestamps.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api.h"

// The system ANSI code page: "WINDOWS-1252" unless KORVA_CODEPAGE names another iconv code page.
KORVA_API std::string AnsiCodePage();
// ANSI text of the system code page to UTF-16 and back. A character without an ANSI form
// becomes '?'; bytes that are not valid in the code page become U+FFFD.
KORVA_API std::u16string AnsiToUtf16(std::string_view ansi);
KORVA_API std::string Utf16ToAnsi(std::u16string_view text);
// UTF-8 (the registry's and Qt's neighbour) to and from UTF-16 and ANSI.
KORVA_API std::u16string Utf8ToUtf16(std::string_view utf8);
KORVA_API std::string Utf16ToUtf8(std::u16string_view text);
KORVA_API std::string AnsiToUtf8(std::string_view ansi);
KORVA_API std::string Utf8ToAnsi(std::string_view utf8);
// Exact conversions, for data that must come back as it was: nothing when the input is not
// valid UTF-8 (overlong forms and encoded surrogates included) or holds an unpaired surrogate.
KORVA_API std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view utf8);
KORVA_API std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view text);
// The valid beginning of `utf8` in UTF-16: the characters of its longest prefix of whole, valid
// UTF-8 characters; `consumed` is that prefix's length in bytes.
KORVA_API std::u16string Utf8PrefixToUtf16(std::string_view utf8, size_t& consumed);

// ASCII letters compared without regard to case, every other byte or code unit as it is: the
// rule for keywords, option words and names that are ASCII by definition (hive names, host
// names, type names). Texts in a user's language need a real case fold instead.
KORVA_API bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
KORVA_API bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);
KORVA_API bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
// The rule itself, for code that folds as it goes: an ASCII capital letter in lower case, any
// other character or code unit as it is.
template <typename Char>
constexpr Char AsciiToLower(Char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// The user's short date (D_FMT of LC_TIME), a blank and the long time (T_FMT); the date alone
// when hour, minute and second are all zero. `when` is local time; the answer is UTF-8.
KORVA_API std::string LocaleTimestamp(const std::tm& when);
// The same for the current local time.
KORVA_API std::string LocaleTimestampNow();
