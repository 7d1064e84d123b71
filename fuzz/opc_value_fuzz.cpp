// What `opc` reads from its command line and shows of what it reads: the first byte chooses a
// value type, the rest is the text. Nothing may crash; an accepted value must be of the type
// and one the type can hold; the JSON and the terminal forms of any text must be valid UTF-8,
// the terminal form without a control character.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "tools/opc/command_line.h"
#include "tools/opc/output.h"
#include "tools/opc/value_text.h"

namespace {

bool IsUtf8(const std::string& text) {
    return Utf16ToUtf8(Utf8ToUtf16(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace opctool;
    if (size == 0)
        return 0;
    const VARTYPE type = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    Variant value;
    std::string error;
    if (ParseValue(text, type, value, error)) {
        const VARIANT& v = value.get();
        if (v.vt != type)
            std::abort();
        if ((type == VT_R4 && !std::isfinite(v.fltVal)) ||
            (type == VT_R8 && !std::isfinite(v.dblVal)) ||
            (type == VT_DATE && !(v.date > -657435.0 && v.date < 2958466.0)))
            std::abort();
        if (!IsUtf8(ValueText(v)) || !IsUtf8(ValueJson(v)))
            std::abort();
    } else if (error.empty()) {
        std::abort();
    }

    const std::string json = JsonString(text);
    if (!IsUtf8(json) || json.size() < 2 || json.front() != '"' || json.back() != '"')
        std::abort();
    for (unsigned char c : json)
        if (c < 0x20)
            std::abort();
    const std::string shown = Printable(text);
    if (!IsUtf8(shown))
        std::abort();
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        const bool c1 = c == 0xC2 && i + 1 < shown.size() &&
                        static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(shown[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1)
            std::abort();
    }

    const ParseResult parsed = ParseCommandLine({"write", "S", "I", text});
    // The text is the value or an option (a help request among them), never lost.
    if (parsed.error.empty() && parsed.options.command == Command::Write &&
        parsed.options.arguments.size() != 3)
        std::abort();
    return 0;
}
