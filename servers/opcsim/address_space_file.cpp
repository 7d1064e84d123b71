/*
 * Reads a text description of a hierarchical address space, one item per line, into a shared
 * AddressSpace. LoadAddressSpaceFile stats the file and reuses the cached space while the path
 * keeps the same device, inode, size and modification time and some server object still holds it;
 * otherwise it reads the whole file and passes it to ParseAddressSpace. That splits the text into
 * lines, Tokenize cuts each line into words and quoted texts, and ParseItem turns them into an
 * ItemDef. An item has an identifier, a type, optional access, and then a signal with parameters,
 * a special role or an initial value. The first error stops parsing and carries its line number.
 */
#include "servers/opcsim/address_space_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/text/text.h"
#include "servers/opcsim/item_id.h"

namespace opcsim {
namespace {

// Keywords such as R, sine or state match only unquoted words, so a quoted "sine" is read as an
// initial value instead.
struct Token {
    std::string text;
    bool quoted = false;
};

bool IsSpace(char c) {
    // A newline is absent because lines are split on it beforehand; '\r' counts as a blank, so
    // CRLF line ends read as trailing space.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a line into words and quoted texts; a "#" that starts a word starts a comment.
bool Tokenize(std::string_view line, std::vector<Token>& tokens, std::string& error) {
    tokens.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i]))
            ++i;
        // A "#" starts a comment only at the start of a word: in a#b or inside quotes it is
        // ordinary text.
        if (i >= line.size() || line[i] == '#')
            break;
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // Only two escapes exist: "a\"b" yields a"b and "a\\b" yields a\b; anything
                    // else after a backslash is an error.
                    if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
                        error = "only \\\" and \\\\ may follow a backslash in a quoted text";
                        return false;
                    }
                    c = line[i++];
                }
                token.text.push_back(c);
            }
            if (!closed) {
                error = "quoted text without its closing \"";
                return false;
            }
            // Refusing "abc"def keeps every token boundary at a blank.
            if (i < line.size() && !IsSpace(line[i])) {
                error = "a blank must follow a quoted text";
                return false;
            }
        } else {
            while (i < line.size() && !IsSpace(line[i])) {
                if (line[i] == '"') {
                    error = "a quote inside a word";
                    return false;
                }
                token.text.push_back(line[i++]);
            }
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

std::optional<DWORD> ParseAccess(const Token& t) {
    if (t.quoted)
        return std::nullopt;
    if (EqualsIgnoringAsciiCase(t.text, "R"))
        return OPC_READABLE;
    if (EqualsIgnoringAsciiCase(t.text, "W"))
        return OPC_WRITEABLE;
    if (EqualsIgnoringAsciiCase(t.text, "RW"))
        return OPC_READABLE | OPC_WRITEABLE;
    return std::nullopt;
}

struct SignalInfo {
    const char* name;
    Signal signal;
    SignalShape defaults;
};
// Each signal starts from these shapes, and period=, amplitude= and offset= then override them: a
// ramp rises by 100 over 10 seconds unless told otherwise.
constexpr SignalInfo kSignals[] = {
    {"sine", Signal::Sine, {10.0, 1.0, 0.0}},      {"ramp", Signal::Ramp, {10.0, 100.0, 0.0}},
    {"square", Signal::Square, {2.0, 1.0, 0.0}},   {"random", Signal::Random, {1.0, 1.0, 0.0}},
    {"counter", Signal::Counter, {0.1, 1.0, 0.0}}, {"toggle", Signal::Toggle, {2.0, 1.0, 0.0}},
};

const SignalInfo* FindSignal(const Token& t) {
    if (t.quoted)
        return nullptr;
    for (const SignalInfo& s : kSignals)
        if (EqualsIgnoringAsciiCase(t.text, s.name))
            return &s;
    return nullptr;
}

std::optional<double> ParseNumber(std::string_view s) {
    // std::from_chars accepts no leading '+', so one is stripped here; "+" alone then becomes
    // empty and "++1" still fails.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Trailing text such as "1.5s" is refused, and so are infinities and NaN, which from_chars
    // would otherwise accept.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string Quote(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Fills `item` from the tokens of one line; answers an error text or "".
std::string ParseItem(const std::vector<Token>& tokens, ItemDef& item) {
    // The caller skips empty lines, so tokens[0] exists; the exact conversion refuses invalid
    // UTF-8 rather than replacing it.
    std::optional<std::u16string> id = Utf8ToUtf16Exact(tokens[0].text);
    if (!id)
        return "the identifier is not valid UTF-8";
    // Identifiers are checked as hierarchical because ParseAddressSpace always builds a
    // hierarchical space.
    if (!IsWellFormedItemId(*id, OPC_NS_HIERARCHIAL))
        return "malformed item identifier " + Quote(tokens[0].text);
    // This repeats the depth test of AddressSpace::Add, so a too-deep identifier gets a message
    // instead of being silently refused.
    if (const auto depth = static_cast<size_t>(std::count(id->begin(), id->end(), u'.'));
        depth > AddressSpace::kMaxDepth)
        return "the identifier is nested " + std::to_string(depth) + " branches deep; at most " +
               std::to_string(AddressSpace::kMaxDepth) + " are allowed";
    item.id = std::move(*id);

    if (tokens.size() < 2)
        return "the type is missing after " + Quote(tokens[0].text);
    std::optional<VARTYPE> type = tokens[1].quoted ? std::nullopt : ParseTypeName(tokens[1].text);
    if (!type)
        return "unknown type " + Quote(tokens[1].text);
    item.type = *type;

    size_t next = 2;
    std::optional<DWORD> access;
    // The access word is optional: in "Tank.Level R8 12.5" the third token is the value, while in
    // "Tank.Level R8 R 12.5" it is the access.
    if (next < tokens.size() && (access = ParseAccess(tokens[next])))
        ++next;

    if (next >= tokens.size()) {
        // A line with nothing after the type gives a register that starts at zero and is readable
        // and writable unless told otherwise.
        item.access = access.value_or(OPC_READABLE | OPC_WRITEABLE);
        item.initial = ZeroValue(item.type);
        return {};
    }

    const Token& source = tokens[next++];
    if (const SignalInfo* signal = FindSignal(source)) {
        if (item.type == VT_BSTR)
            return "a signal needs a numeric or boolean type, not BSTR";
        // An explicit R is accepted for a signal, but W or RW is refused rather than overridden.
        if (access && (*access & OPC_WRITEABLE))
            return "a simulated signal is read-only";
        item.access = OPC_READABLE;
        item.signal = signal->signal;
        item.shape = signal->defaults;
        // The slots are period, amplitude and offset, in the order of `which` below, so each
        // parameter may appear only once.
        bool seen[3] = {false, false, false};
        for (; next < tokens.size(); ++next) {
            const std::string& p = tokens[next].text;
            const size_t eq = p.find('=');
            // Every remaining token must be an unquoted key=number, such as period=2 or offset=-5.
            if (tokens[next].quoted || eq == std::string::npos)
                return "expected period=, amplitude= or offset=, found " + Quote(p);
            const std::string_view key = std::string_view(p).substr(0, eq);
            std::optional<double> number = ParseNumber(std::string_view(p).substr(eq + 1));
            if (!number)
                return "not a number in " + Quote(p);
            int which = EqualsIgnoringAsciiCase(key, "period")      ? 0
                        : EqualsIgnoringAsciiCase(key, "amplitude") ? 1
                        : EqualsIgnoringAsciiCase(key, "offset")    ? 2
                                                                    : -1;
            if (which < 0)
                return "unknown signal parameter " + Quote(key);
            if (seen[which])
                return "parameter " + Quote(key) + " given twice";
            seen[which] = true;
            if (which == 0) {
                // Periods are counted in whole nanoseconds.
                if (*number < 1e-6 || *number > 1e9)
                    return "the period must be 1e-6 to 1e9 seconds";
                item.shape.period = *number;
            } else if (which == 1) {
                item.shape.amplitude = *number;
            } else {
                item.shape.offset = *number;
            }
        }
        // A counter of a floating-point type or DATE adds its count to the offset as a double; any
        // other counter steps from the offset in whole counts, so the offset must be a value of
        // its type.
        const bool countsInSteps = item.signal == Signal::Counter && item.type != VT_R4 &&
                                   item.type != VT_R8 && item.type != VT_DATE;
        if (countsInSteps && !CounterStart(item.shape.offset, item.type))
            return "the offset of a counter of type " + std::string(TypeName(item.type)) +
                   " must be a value of that type";
        return {};
    }

    // Only unquoted state and shutdown are roles; a quoted "state" is an initial text.
    if (!source.quoted && (EqualsIgnoringAsciiCase(source.text, "state") ||
                           EqualsIgnoringAsciiCase(source.text, "shutdown"))) {
        const bool state = EqualsIgnoringAsciiCase(source.text, "state");
        if (state && item.type != VT_I4)
            return "the server state item must be of type I4";
        if (!state && item.type != VT_BSTR)
            return "the shutdown item must be of type BSTR";
        item.special = state ? Special::ServerState : Special::Shutdown;
        item.access = access.value_or(OPC_READABLE | OPC_WRITEABLE);
        item.initial = ZeroValue(item.type);
    } else {
        // Otherwise the token is the initial value, parsed for the item's type.
        std::optional<std::u16string> text = Utf8ToUtf16Exact(source.text);
        if (!text)
            return "the initial value is not valid UTF-8";
        std::optional<Value> initial = ParseInitialValue(*text, item.type);
        if (!initial)
            return Quote(source.text) + " is not a value of type " + TypeName(item.type);
        item.access = access.value_or(OPC_READABLE | OPC_WRITEABLE);
        item.initial = std::move(*initial);
    }
    // A signal has consumed all tokens as parameters and returned above; any other source is one
    // token, so anything after it is refused.
    if (next < tokens.size())
        return "unexpected " + Quote(tokens[next].text) + " at the end";
    return {};
}

}  // namespace

AddressSpaceResult ParseAddressSpace(std::string_view text) {
    // A three-byte prefix at the very start is dropped so it does not become part of the first
    // identifier.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    auto space = std::make_shared<AddressSpace>(OPC_NS_HIERARCHIAL);
    std::vector<Token> tokens;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        // A last line without '\n' is still read, and a final '\n' adds no empty line, because the
        // loop stops once the text is empty: "a\n" is one line, "a\nb" two.
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // Errors start with "line N: ", which LoadAddressSpaceFile rewrites into its own form.
        auto fail = [&](const std::string& message) {
            return AddressSpaceResult{nullptr,
                                      "line " + std::to_string(lineNumber) + ": " + message};
        };
        // A NUL is refused here, before it can reach an identifier or a value.
        if (line.find('\0') != std::string_view::npos)
            return fail("a NUL character");
        std::string error;
        if (!Tokenize(line, tokens, error))
            return fail(error);
        if (tokens.empty())
            continue;
        ItemDef item;
        error = ParseItem(tokens, item);
        if (!error.empty())
            return fail(error);
        // Duplicates are found here so the message names the line; Add's other reasons to refuse
        // were tested by ParseItem with the same tests, so its answer is not checked.
        if (space->Find(item.id))
            return fail("duplicate item identifier " + Quote(tokens[0].text));
        space->Add(std::move(item));
    }
    return {std::move(space), {}};
}

AddressSpaceResult LoadAddressSpaceFile(const std::string& path) {
    struct stat st {};
    // Stat comes first, so a missing path or a directory is reported before anything is opened.
    if (stat(path.c_str(), &st) != 0)
        return {nullptr, path + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return {nullptr, path + ": not a regular file"};

    using Stamp = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
    // The path alone does not identify the content: an edited or replaced file differs in inode,
    // size or modification time and is read again.
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // The function-local mutex serialises every use of the shared cache map between threads.
    static std::mutex cacheMutex;
    // Weak references: a space lives only while a server object uses it.
    static std::map<std::string, std::pair<Stamp, std::weak_ptr<const AddressSpace>>> cache;
    {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(path);
        if (it != cache.end() && it->second.first == stamp) {
            // lock() fails once every holder has released the space, and the file is then parsed
            // anew.
            if (SharedAddressSpace space = it->second.second.lock())
                return {std::move(space), {}};
        }
    }

    // Binary mode passes the bytes through unchanged; a '\r' before '\n' is handled as a blank by
    // Tokenize.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {nullptr, path + ": " + std::strerror(errno)};
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return {nullptr, path + ": read error"};

    // Parsing runs without the lock, so loads of other files are not held up meanwhile.
    AddressSpaceResult result = ParseAddressSpace(content.str());
    if (!result.space) {
        // "line 12: ..." becomes "plant.txt:12: ...", the form editors jump to.
        result.error = path + ":" + result.error.substr(5);
        return result;
    }
    std::lock_guard lock(cacheMutex);
    // Only successful parses are stored, so a file with an error is read again on the next load.
    cache[path] = {stamp, result.space};
    return result;
}

}  // namespace opcsim
