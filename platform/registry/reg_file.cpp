/*
 * Reads and writes the registry's text export format, and moves its contents into and out of the
 * hive stores. ParseRegFile settles the text encoding and hands the text to a Parser, which splits
 * it into lines and turns key lines and value lines into a RegFile. FormatRegFile writes a RegFile
 * back in the same syntax, choosing quoted text, dword: or wrapped hex data by type. ReadRegTree
 * walks a stored tree inside one read snapshot into a RegFile. ImportRegFile applies a RegFile to
 * both hives inside one write transaction that rolls back on the first failure.
 */
#include "platform/registry/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/registry/detail/hive_store.h"
#include "platform/registry/detail/key_name.h"
#include "platform/registry/detail/value_codec.h"
#include "platform/text/text.h"

using korva::registry::HiveStore;
using korva::registry::KeyId;
using korva::registry::kRootKeyId;
using korva::registry::StoredKey;

namespace {

// ---- Parsing ----------------------------------------------------------------------------------

struct Line {
    // A view into the content given to the Parser, with trailing blanks and carriage returns
    // removed. The content must outlive the Parser, and ParseRegFile keeps its converted copy
    // alive through Parse.
    std::string_view text;
    // One-based line number, used in error messages.
    int number = 0;
};

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// Removing '\r' lets files with CRLF line ends parse like LF ones.
std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to 8 hex digits, the whole text.
std::optional<uint32_t> ParseHex32(std::string_view text) {
    // At most 8 digits, so the shift never loses bits; "2a" gives 42.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t number = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        number = (number << 4) | static_cast<uint32_t>(digit);
    }
    return number;
}

// Parses a whole file in one pass. ParseAll and ParseHexValue share `next_`, and ParseHexValue
// advances it past continuation lines; `error_` keeps the failure's message for Parse.
class Parser {
  public:
    Parser(std::string_view content, std::string_view fileName) : fileName_(fileName) {
        SplitLines(content);
    }

    std::optional<RegFile> Parse(std::string* error) {
        RegFile file;
        file.fileName = fileName_;
        if (!ParseAll(file)) {
            if (error)
                *error = error_;
            return std::nullopt;
        }
        return file;
    }

  private:
    // Empty content still gives one empty line, and a final newline gives an empty last line;
    // numbering starts at 1.
    void SplitLines(std::string_view content) {
        int number = 1;
        while (true) {
            const size_t end = content.find('\n');
            lines_.push_back({TrimRight(content.substr(0, end)), number++});
            if (end == std::string_view::npos)
                break;
            content.remove_prefix(end + 1);
        }
    }

    // Returns false so each caller can end with return Fail(...); the message reads file:line:
    // problem.
    bool Fail(int line, const std::string& problem) {
        error_ = fileName_ + ":" + std::to_string(line) + ": " + problem;
        return false;
    }

    bool ParseAll(RegFile& file) {
        // The header must be the exact first line, after right trimming only.
        if (lines_.empty() || lines_[0].text != kRegFileHeader)
            return Fail(1, "not a registry file: the first line must be \"" +
                               std::string(kRegFileHeader) + "\"");
        RegFileKey* current = nullptr;
        // Starts at the second line. The loop reads `next_` afresh each round because hex data may
        // have consumed lines.
        for (next_ = 1; next_ < lines_.size();) {
            const Line line = lines_[next_++];
            const std::string_view text = TrimLeft(line.text);
            if (text.empty() || text.front() == ';')
                continue;
            if (text.front() == '[') {
                RegFileKey key;
                if (!ParseKeyLine(text, line.number, key))
                    return false;
                file.keys.push_back(std::move(key));
                // Taken again after each push_back, since a growing vector may move its elements.
                current = &file.keys.back();
                continue;
            }
            if (!current)
                return Fail(line.number, "a value line before the first key line");
            // A [-key] line deletes the key, so values below it are refused.
            if (current->remove)
                return Fail(line.number, "a value line below a key that is deleted");
            RegFileValue value;
            if (!ParseValueLine(text, line.number, value))
                return false;
            current->values.push_back(std::move(value));
        }
        return true;
    }

    // `text` starts with '['. Example: [-HKCU\A] sets remove, with root HKCU and path A, while
    // [-HKCU] fails because a hive root cannot be deleted.
    bool ParseKeyLine(std::string_view text, int number, RegFileKey& key) {
        if (text.back() != ']')
            return Fail(number, "a key line must end with \"]\"");
        std::string_view name = text.substr(1, text.size() - 2);
        key.line = number;
        if (!name.empty() && name.front() == '-') {
            key.remove = true;
            name.remove_prefix(1);
        }
        std::string problem;
        if (!ParseFullKeyName(name, key.root, key.path, &problem))
            return Fail(number, problem);
        if (key.remove && key.path.empty())
            return Fail(number, "a root key cannot be deleted");
        return true;
    }

    // A quoted text with the escapes \\ and \"; `text` starts at the opening quote and is left
    // behind the closing one.
    bool ParseQuoted(std::string_view& text, int number, std::string& out) {
        // Scanning starts at 1 to skip the opening quote. A backslash as the last character ends
        // the loop and reports the missing closing quote. Example: the text "a\"b" yields a"b.
        out.clear();
        for (size_t at = 1; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '"') {
                text.remove_prefix(at + 1);
                return true;
            }
            if (c == '\\') {
                if (at + 1 >= text.size())
                    break;
                const char escaped = text[++at];
                if (escaped != '\\' && escaped != '"')
                    return Fail(number, std::string("unknown escape \"\\") + escaped +
                                            "\" in a quoted text (only \\\\ and \\\" are known)");
                out += escaped;
                continue;
            }
            out += c;
        }
        return Fail(number, "a quoted text has no closing quotation mark");
    }

    bool ParseValueLine(std::string_view text, int number, RegFileValue& value) {
        value.line = number;
        // '@' names the default value, whose name stays empty.
        if (text.front() == '@') {
            text.remove_prefix(1);
        } else if (text.front() == '"') {
            if (!ParseQuoted(text, number, value.name))
                return false;
            if (value.name.find('\0') != std::string::npos)
                return Fail(number, "a value name cannot hold a NUL character");
        } else {
            return Fail(number,
                        "expected a key line \"[...]\", a value line (\"name\"= or @=) "
                        "or a comment");
        }
        text = TrimLeft(text);
        if (text.empty() || text.front() != '=')
            return Fail(number, "expected \"=\" after the value name");
        text = TrimLeft(text.substr(1));
        // An equals sign followed only by '-' removes the value.
        if (text == "-") {
            value.remove = true;
            return true;
        }
        if (!text.empty() && text.front() == '"') {
            value.value.type = REG_SZ;
            if (!ParseQuoted(text, number, value.value.text))
                return false;
            // Only blanks may follow the closing quote.
            if (!TrimLeft(text).empty())
                return Fail(number, "unexpected text after the closing quotation mark");
            return true;
        }
        if (StartsWithIgnoringAsciiCase(text, "dword:")) {
            // Skips the six characters of "dword:"; dword:0000002a gives 42, and more than 8
            // digits are refused.
            const std::optional<uint32_t> number32 = ParseHex32(text.substr(6));
            if (!number32)
                return Fail(number, "a dword value needs 1 to 8 hexadecimal digits");
            value.value.type = REG_DWORD;
            value.value.number = *number32;
            return true;
        }
        // The prefix match ignores case, so HEX: is accepted too.
        if (StartsWithIgnoringAsciiCase(text, "hex"))
            return ParseHexValue(text.substr(3), number, value.value);
        return Fail(number, "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)");
    }

    // Plain hex: is REG_BINARY, while hex(N): takes N as a hexadecimal type number, so hex(b):
    // gives type 11.
    bool ParseHexValue(std::string_view text, int number, RegValue& value) {
        DWORD type = REG_BINARY;
        if (!text.empty() && text.front() == '(') {
            const size_t close = text.find(')');
            const std::optional<uint32_t> parsed = close == std::string_view::npos
                                                       ? std::nullopt
                                                       : ParseHex32(text.substr(1, close - 1));
            if (!parsed)
                return Fail(number, "hex(N): needs a hexadecimal type number");
            type = *parsed;
            text.remove_prefix(close + 1);
        }
        if (text.empty() || text.front() != ':')
            return Fail(number, "expected \":\" after hex");
        text.remove_prefix(1);

        // The data with its continuation lines joined.
        std::string joined;
        // A line ending in a backslash continues on the next one, whose leading blanks are
        // dropped; any error is reported at the value's first line.
        while (true) {
            text = TrimRight(text);
            if (text.empty() || text.back() != '\\') {
                joined += text;
                break;
            }
            joined += text.substr(0, text.size() - 1);
            if (next_ >= lines_.size())
                return Fail(number, "the hex data continues past the end of the file");
            text = TrimLeft(lines_[next_++].text);
        }

        std::vector<uint8_t> bytes;
        std::string_view rest = joined;
        while (true) {
            rest = TrimLeft(rest);
            if (rest.empty())
                break;
            // Each byte is one or two hex digits followed by a comma or the end. "0, ff,1" gives
            // 00 ff 01, and a trailing comma ends the data without error.
            size_t digits = 0;
            while (digits < rest.size() && HexDigit(rest[digits]) >= 0)
                ++digits;
            if (digits == 0 || digits > 2)
                return Fail(number,
                            "hex data must be bytes of two hexadecimal digits separated "
                            "by commas");
            // Cannot fail: the one or two characters were just checked to be hex digits.
            bytes.push_back(static_cast<uint8_t>(*ParseHex32(rest.substr(0, digits))));
            rest = TrimLeft(rest.substr(digits));
            if (rest.empty())
                break;
            if (rest.front() != ',')
                return Fail(number,
                            "hex data must be bytes of two hexadecimal digits separated "
                            "by commas");
            rest.remove_prefix(1);
        }
        return MakeValue(type, std::move(bytes), number, value);
    }

    // Turns parsed hex bytes into a value of `type`, checking the sizes that DecodeValue relies
    // on.
    bool MakeValue(DWORD type, std::vector<uint8_t> bytes, int number, RegValue& value) {
        value.type = static_cast<RegType>(type);
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ: {
                // Text types arrive as UTF-16LE and are kept as UTF-8. One trailing NUL is
                // dropped, because TextAsUtf16 adds a terminator when formatting.
                if (!korva::registry::Utf16LeToUtf8(bytes.data(), bytes.size(), value.text))
                    return Fail(number, "text data is not valid UTF-16");
                // The stored terminator is not part of the text.
                if (!value.text.empty() && value.text.back() == '\0')
                    value.text.pop_back();
                return true;
            }
            case REG_MULTI_SZ: {
                std::string text;
                if (!korva::registry::Utf16LeToUtf8(bytes.data(), bytes.size(), text))
                    return Fail(number, "text data is not valid UTF-16");
                // Multi-string data stays in `data` as UTF-8 bytes, with its NUL separators kept.
                value.data.assign(text.begin(), text.end());
                return true;
            }
            case REG_DWORD:
                // Exact sizes only, since DecodeValue by itself would pad short data or ignore
                // extra bytes.
                if (bytes.size() != 4)
                    return Fail(number, "a REG_DWORD value needs 4 bytes");
                value = korva::registry::DecodeValue(type, bytes);
                return true;
            case REG_QWORD:
                if (bytes.size() != 8)
                    return Fail(number, "a REG_QWORD value needs 8 bytes");
                value = korva::registry::DecodeValue(type, bytes);
                return true;
            // Any other type keeps its bytes as they are.
            default:
                value.data = std::move(bytes);
                return true;
        }
    }

    std::string fileName_;
    std::vector<Line> lines_;
    // Index into `lines_` of the next line to read.
    size_t next_ = 0;
    // The message of the last Fail call.
    std::string error_;
};

// ---- Writing ----------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view text) {
    // Escapes exactly what ParseQuoted unescapes, so the text reads back unchanged.
    out += '"';
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// "hex(N):" data, wrapped like the platform's editor does it: lines of at most 80 characters,
// continued with "\" and an indent of two blanks.
void AppendHex(std::string& out, size_t lineStart, const char* prefix,
               const std::vector<uint8_t>& bytes) {
    // `lineStart` is the offset in `out` where the current line begins. A byte moves to a new line
    // when it and its comma (3 characters, or 2 for the last byte) would take the line past 78,
    // leaving room for the continuation backslash. The new line's start is set before its
    // two-blank indent, so the indent counts toward the width.
    out += prefix;
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool last = i + 1 == bytes.size();
        if (out.size() - lineStart + (last ? 2 : 3) > 78) {
            out += "\\\n  ";
            lineStart = out.size() - 2;
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
        if (!last)
            out += ',';
    }
}

// Adds a two-byte terminator, which MakeValue drops again on reading.
std::vector<uint8_t> TextAsUtf16(std::string_view text) {
    std::vector<uint8_t> bytes = korva::registry::Utf8ToUtf16Le(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void AppendValue(std::string& out, const RegFileValue& entry) {
    // Taken before the name, so the name counts toward the width of the first hex line.
    const size_t lineStart = out.size();
    if (entry.name.empty())
        out += '@';
    else
        AppendQuoted(out, entry.name);
    out += '=';
    if (entry.remove) {
        out += "-\n";
        return;
    }
    const RegValue& value = entry.value;
    char prefix[32];
    switch (value.type) {
        case REG_SZ:
            // Line breaks and NULs cannot stand in a quoted text.
            if (value.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
                AppendQuoted(out, value.text);
            } else {
                AppendHex(out, lineStart, "hex(1):", TextAsUtf16(value.text));
            }
            break;
        case REG_EXPAND_SZ:
            // Always written as hex data, never as a quoted text.
            AppendHex(out, lineStart, "hex(2):", TextAsUtf16(value.text));
            break;
        case REG_DWORD:
            // Eight zero-padded lowercase digits: 42 gives dword:0000002a.
            snprintf(prefix, sizeof prefix, "dword:%08x", static_cast<unsigned>(value.number));
            out += prefix;
            break;
        case REG_QWORD:
            // EncodeValue fails only for an oversized REG_DWORD, so for REG_QWORD it always holds
            // 8 little-endian bytes.
            AppendHex(out, lineStart, "hex(b):", *korva::registry::EncodeValue(value));
            break;
        case REG_BINARY:
            AppendHex(out, lineStart, "hex:", value.data);
            break;
        case REG_MULTI_SZ: {
            // `data` holds UTF-8 with its NULs, as MakeValue keeps it, so no terminator is added
            // here.
            const std::string text(value.data.begin(), value.data.end());
            AppendHex(out, lineStart, "hex(7):", korva::registry::Utf8ToUtf16Le(text));
            break;
        }
        default:
            // Other types give their number in lowercase hex, for example hex(0): for type 0.
            snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
            AppendHex(out, lineStart, prefix, value.data);
            break;
    }
    out += '\n';
}

// ---- Hive access ------------------------------------------------------------------------------

std::string Located(const RegFile& file, int line, const std::string& problem) {
    return file.fileName + ":" + std::to_string(line) + ": " + problem;
}

}  // namespace

bool ParseFullKeyName(std::string_view name, HKEY& root, std::string& path, std::string* error) {
    const size_t separator = name.find('\\');
    const std::string_view hive = name.substr(0, separator);
    const std::optional<HKEY> parsed = ParseRootKeyName(hive);
    if (!parsed) {
        if (error)
            *error = "unknown hive \"" + std::string(hive) +
                     "\" (known: HKEY_CLASSES_ROOT or HKCR, HKEY_CURRENT_USER or HKCU)";
        return false;
    }
    std::string_view rest =
        separator == std::string_view::npos ? std::string_view() : name.substr(separator);
    std::vector<std::string_view> names;
    if (!korva::registry::SplitKeyPath(rest, names)) {
        if (error)
            *error = "invalid key name \"" + std::string(name) + "\"";
        return false;
    }
    root = *parsed;
    path.clear();
    for (std::string_view part : names) {
        if (!path.empty())
            path += '\\';
        path += part;
    }
    return true;
}

// Inverse of ParseFullKeyName; an empty path names the hive root alone.
std::string FullKeyName(HKEY root, std::string_view path) {
    std::string name = RootKeyName(root);
    if (!path.empty()) {
        name += '\\';
        name += path;
    }
    return name;
}

std::optional<RegFile> ParseRegFile(std::string_view content, std::string_view fileName,
                                    std::string* error) {
    // Holds the UTF-8 form of UTF-16 input, and `content` views it until Parse returns.
    std::string converted;
    // Content starting with the bytes FF FE is taken as UTF-16LE from the byte after them.
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0xFF &&
        static_cast<uint8_t>(content[1]) == 0xFE) {
        if (!korva::registry::Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(content.data()) + 2,
                                            content.size() - 2, converted)) {
            if (error)
                *error = std::string(fileName) + ":1: the file is not valid UTF-16";
            return std::nullopt;
        }
        content = converted;
    } else if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        content.remove_prefix(3);
    }
    return Parser(content, fileName).Parse(error);
}

std::string FormatRegFile(const RegFile& file) {
    // The header and a blank line, then each key line with its values and a blank line after it.
    std::string out(kRegFileHeader);
    out += "\n\n";
    for (const RegFileKey& key : file.keys) {
        out += key.remove ? "[-" : "[";
        out += FullKeyName(key.root, key.path);
        out += "]\n";
        for (const RegFileValue& value : key.values)
            AppendValue(out, value);
        out += '\n';
    }
    return out;
}

namespace {

// Follows a path below the root of an open store; nothing when a key is missing. `storedPath`
// receives the path with the names' stored letter case.
std::optional<StoredKey> FindPath(HiveStore& hive, std::string_view path,
                                  std::string* storedPath = nullptr) {
    std::vector<std::string_view> names;
    if (!korva::registry::SplitKeyPath(path, names))
        return std::nullopt;
    std::optional<StoredKey> current = StoredKey{};
    std::string stored;
    for (std::string_view name : names) {
        current = hive.FindChild(current->id, name);
        if (!current)
            return std::nullopt;
        if (!stored.empty())
            stored += '\\';
        stored += current->name;
    }
    if (storedPath)
        *storedPath = std::move(stored);
    return current;
}

}  // namespace

// Collects the key at `path` and every key below it, parents before children and siblings in
// folded-name order. Everything is read inside one read transaction, so the result is a single
// snapshot.
std::optional<RegFile> ReadRegTree(HKEY root, std::string_view path, std::string* error) {
    const auto fail = [&](const std::string& problem) -> std::optional<RegFile> {
        if (error)
            *error = problem;
        return std::nullopt;
    };
    std::string storeError;
    const std::shared_ptr<HiveStore> hive = HiveStore::Get(root, &storeError);
    if (!hive)
        return fail(storeError);
    HiveStore::Transaction snapshot(*hive, HiveStore::Transaction::Read);
    if (!snapshot.ok())
        return fail(hive->lastError());
    // Values and Children answer what they could read, so a change in the failure count is the
    // only sign that the result is incomplete.
    const uint64_t failuresBefore = hive->failureCount();
    std::string topPath;
    const std::optional<StoredKey> top = FindPath(*hive, path, &topPath);
    if (!top)
        return fail("key not found: " + FullKeyName(root, path));

    RegFile file;
    struct Pending {
        KeyId id;
        std::string path;
    };
    // Depth first with an explicit stack, so that deep trees cannot exhaust the call stack.
    std::vector<Pending> stack{{top->id, topPath}};
    while (!stack.empty()) {
        Pending pending = std::move(stack.back());
        stack.pop_back();
        RegFileKey key;
        key.root = root;
        key.path = pending.path;
        for (korva::registry::StoredValue& stored : hive->Values(pending.id)) {
            RegFileValue value;
            value.name = std::move(stored.name);
            value.value = korva::registry::DecodeValue(stored.type, stored.data);
            key.values.push_back(std::move(value));
        }
        file.keys.push_back(std::move(key));
        const std::vector<StoredKey> children = hive->Children(pending.id);
        // Children are pushed in reverse so the first is popped first. For A with children B and C
        // the order is A, then A\B with its subtree, then A\C.
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            stack.push_back({child->id, pending.path.empty() ? child->name
                                                             : pending.path + "\\" + child->name});
    }
    if (hive->failureCount() != failuresBefore)
        return fail(hive->lastError());
    return file;
}

// Applies the keys in file order. Both stores are fetched first so every key line of either hive
// finds its store. Each failure returns before Commit, so the transaction's destructor rolls back
// every earlier change from the file.
bool ImportRegFile(const RegFile& file, std::string* error) {
    const auto fail = [&](const std::string& problem) {
        if (error)
            *error = problem;
        return false;
    };
    // The hives share one database: one write transaction covers the whole file, so the
    // changes to both hives become visible together or not at all.
    std::map<HKEY, std::shared_ptr<HiveStore>> hives;
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER}) {
        std::string storeError;
        std::shared_ptr<HiveStore> hive = HiveStore::Get(root, &storeError);
        if (!hive)
            return fail(storeError);
        hives[root] = std::move(hive);
    }
    // Begun on the first store, but the transaction belongs to the shared connection and so covers
    // both hives.
    HiveStore::Transaction transaction(*hives.begin()->second, HiveStore::Transaction::Write);
    if (!transaction.ok())
        return fail(hives.begin()->second->lastError());

    for (const RegFileKey& key : file.keys) {
        HiveStore& hive = *hives[key.root];
        const std::string keyName = FullKeyName(key.root, key.path);
        std::vector<std::string_view> names;
        // The parser already checked the path, so the result is not tested.
        korva::registry::SplitKeyPath(key.path, names);
        if (key.remove) {
            const std::optional<StoredKey> found = FindPath(hive, key.path);
            // Deleting a key that does not exist is not an error.
            if (!found)
                continue;
            // The whole subtree is checked first, so a read-only key anywhere below refuses the
            // delete before anything is removed.
            const std::optional<bool> readOnly = hive.TreeHasReadOnlyKey(found->id);
            if (!readOnly)
                return fail(Located(file, key.line, hive.lastError()));
            if (*readOnly)
                return fail(
                    Located(file, key.line,
                            "access denied: " + keyName + " or a key below it is read-only"));
            if (!hive.DeleteTree(found->id))
                return fail(Located(file, key.line, hive.lastError()));
            continue;
        }
        StoredKey current;
        for (std::string_view name : names) {
            std::optional<StoredKey> child = hive.FindChild(current.id, name);
            if (!child) {
                // Existing keys below a read-only key may be passed through; only creating a
                // missing key there is refused.
                if (current.access == KeyAccess::ReadOnly)
                    return fail(Located(
                        file, key.line,
                        "access denied: cannot create " + keyName + " below a read-only key"));
                child = hive.CreateChild(current.id, name);
                if (!child)
                    return fail(Located(file, key.line, hive.lastError()));
            }
            current = std::move(*child);
        }
        // Any value line on a read-only key is refused, removals too, while a key line without
        // values is accepted.
        if (!key.values.empty() && current.access == KeyAccess::ReadOnly)
            return fail(Located(file, key.values.front().line,
                                "access denied: " + keyName + " is read-only"));
        for (const RegFileValue& value : key.values) {
            if (value.remove) {
                // `!` tests the optional: a value that did not exist answers false and is
                // accepted, and only a store failure fails.
                if (!hive.RemoveValue(current.id, value.name))
                    return fail(Located(file, value.line, hive.lastError()));
                continue;
            }
            const std::optional<std::vector<uint8_t>> data =
                korva::registry::EncodeValue(value.value);
            if (!data)
                return fail(Located(file, value.line, "number too large for REG_DWORD"));
            if (!hive.PutValue(current.id, value.name, value.value.type, *data))
                return fail(Located(file, value.line, hive.lastError()));
        }
    }
    // A failed commit counts as a failure of the whole import.
    if (!transaction.Commit())
        return fail(hives.begin()->second->lastError());
    return true;
}
