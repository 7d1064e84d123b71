/*
 * Implements the reg command-line tool, which queries, adds, deletes, exports, imports and sets
 * the access rights of registry keys. Run lowercases the command word and looks up that command's
 * allowed switches. ParseArguments then splits the remaining words into positional arguments and
 * switches, and Run dispatches to the matching command method. Each command checks its positional
 * count and switch combination first, parses the key name, and only then touches the registry
 * through TRegistry or through the .reg tree functions. Every method returns kDone, kFailed or
 * kUsage as the exit status, and RunRegCommand turns a failed write of the standard output into a
 * failure.
 */
#include "tools/reg/reg_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

// These are the exit statuses that kMainHelp documents: 0 done, 1 failed and 2 wrong usage.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Printed to the standard output after each successful add, delete, file export, import and access
// change.
constexpr const char* kCompleted = "The operation completed successfully.\n";

constexpr const char* kMainHelp = R"help(Usage: reg COMMAND [ARGUMENTS] [SWITCHES]

Commands:
  query    show a key's values and sub-keys
  add      create a key or set a value
  delete   delete a key or values
  export   write a key and everything below it to a .reg file
  import   apply a .reg file
  access   show or set whether a key is read-only

Keys are written with their hive, long or short: HKEY_CLASSES_ROOT\Path or HKCR\Path,
HKEY_CURRENT_USER\Path or HKCU\Path. Switches start with "/" or "-" and ignore case.
"reg COMMAND /?" shows a command's help.

Exit status: 0 done, 1 failed (the message says why), 2 wrong usage.
The hives live in $KORVA_REGISTRY, else $XDG_CONFIG_HOME/korva/registry, else
~/.config/korva/registry.
)help";

// The keys must match the commands in Run's kSwitches, because Run looks up the help text with
// at(), which throws for a missing key.
const std::map<std::string, const char*, std::less<>> kCommandHelp = {
    {"query", R"help(Usage: reg query KEY [/v NAME | /ve] [/s]

  KEY      the key to show
  /v NAME  show only the value NAME
  /ve      show only the default value, shown as "(Default)"
  /s       include every key below KEY

Values are shown as NAME, type and data: texts as they are, REG_DWORD and REG_QWORD in
hexadecimal, REG_MULTI_SZ with "\0" between the strings, other types as hexadecimal bytes.
)help"},
    {"add", R"help(Usage: reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEPARATOR] [/f]

  KEY           the key; it and any missing key above it are created
  /v NAME       the value to set
  /ve           the default value (also meant when /t or /d is given without /v)
  /t TYPE       REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,
                REG_BINARY or REG_NONE
  /d DATA       the data: text; a decimal or 0x-hexadecimal number for REG_DWORD and
                REG_QWORD; hexadecimal digits for REG_BINARY and REG_NONE ("01ff"); for
                REG_MULTI_SZ the strings separated by SEPARATOR
  /s SEPARATOR  the REG_MULTI_SZ separator, "\0" (backslash, zero) unless given
  /f            overwrite an existing value without asking

Without /f an existing value is overwritten only when the user agrees on the terminal; when
the input is not a terminal the value is left alone and the command fails.
A key made read-only (reg access) refuses new values and new sub-keys.
)help"},
    {"delete", R"help(Usage: reg delete KEY [/v NAME | /ve | /va] [/f]

  KEY      the key; without /v, /ve or /va it is deleted with every key below it
  /v NAME  delete only the value NAME
  /ve      delete only the default value
  /va      delete every value of KEY (its sub-keys stay)
  /f       delete without asking

Without /f the deletion happens only when the user agrees on the terminal; when the input is
not a terminal nothing is deleted and the command fails. Read-only keys are not deleted.
)help"},
    {"export", R"help(Usage: reg export KEY FILE [/y]

  KEY   the key to write, with its values and every key below it
  FILE  the .reg file ("Windows Registry Editor Version 5.00", UTF-8); "-" writes to the
        standard output
  /y    overwrite an existing FILE without asking

Without /y an existing FILE is overwritten only when the user agrees on the terminal.
)help"},
    {"import", R"help(Usage: reg import FILE

  FILE  a .reg file ("Windows Registry Editor Version 5.00"; UTF-8 or UTF-16 with its
        byte-order mark); "-" reads the standard input

The whole file is checked first; a malformed line is reported with the file name and line
number and nothing is changed. The changes are then made all together or not at all.
)help"},
    {"access", R"help(Usage: reg access KEY [full | read]

  KEY   the key
  full  let the key be opened for reading and writing
  read  make the key read-only: it still opens for reading, but refuses to be opened with
        write access, to take new values or sub-keys and to be deleted

Without full or read the key's current rights are shown ("full" or "read").
)help"},
};

// ---- Command line -----------------------------------------------------------------------------

struct Switch {
    // The switch name without its leading "/" or "-", in the lower case in which it is stored in
    // Arguments::switches.
    const char* name;
    // When true, the next command-line word is always taken as the argument, even if it starts
    // with "/".
    bool takesArgument;
};

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> switches;  // name (lower case) -> argument
    // Set by "/?", "-?", "-h" or "--help" anywhere after the command word.
    bool help = false;

    bool has(std::string_view name) const { return switches.find(name) != switches.end(); }
    const std::string* get(std::string_view name) const {
        const auto found = switches.find(name);
        return found == switches.end() ? nullptr : &found->second;
    }
};

class Tool {
  public:
    Tool(FILE* out, FILE* err) : out_(out), err_(err) {}

    int Run(int argc, char** argv) {
        // With no command word the main help goes to the error stream as a usage error; "reg /?"
        // prints the same text to the output and succeeds.
        if (argc < 2) {
            fputs(kMainHelp, err_);
            return kUsage;
        }
        std::string command = argv[1];
        // Lowercasing the command makes it case-insensitive, and also lets "-H" and "--HELP" match
        // IsHelp.
        for (char& c : command)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (IsHelp(command)) {
            fputs(kMainHelp, out_);
            return kDone;
        }
        static const std::map<std::string, std::vector<Switch>, std::less<>> kSwitches = {
            {"query", {{"v", true}, {"ve", false}, {"s", false}}},
            {"add",
             {{"v", true}, {"ve", false}, {"t", true}, {"d", true}, {"s", true}, {"f", false}}},
            {"delete", {{"v", true}, {"ve", false}, {"va", false}, {"f", false}}},
            {"export", {{"y", false}}},
            {"import", {}},
            {"access", {}},
        };
        const auto known = kSwitches.find(command);
        if (known == kSwitches.end())
            return Usage("unknown command \"" + std::string(argv[1]) + "\"; \"reg /?\" lists them");
        Arguments arguments;
        // ParseArguments has already printed the reason, so only the status is returned here.
        if (!ParseArguments(argc, argv, known->second, arguments))
            return kUsage;
        // A help request takes effect only after the arguments have parsed, so a duplicated switch
        // is still reported; any other arguments are ignored.
        if (arguments.help) {
            fputs(kCommandHelp.at(command), out_);
            return kDone;
        }
        if (command == "query")
            return Query(arguments);
        if (command == "add")
            return Add(arguments);
        if (command == "delete")
            return Delete(arguments);
        if (command == "export")
            return Export(arguments);
        if (command == "import")
            return Import(arguments);
        // Only "access" remains here, because kSwitches holds just these six commands and any
        // other word was rejected above.
        return Access(arguments);
    }

  private:
    static bool IsHelp(std::string_view text) {
        return text == "/?" || text == "-?" || text == "-h" || text == "--help";
    }

    int Usage(const std::string& problem) {
        fprintf(err_, "reg: %s\n", problem.c_str());
        return kUsage;
    }

    int Failed(const std::string& problem) {
        fprintf(err_, "reg: %s\n", problem.c_str());
        return kFailed;
    }

    bool ParseArguments(int argc, char** argv, const std::vector<Switch>& allowed,
                        Arguments& arguments) {
        // Parsing starts at index 2, which skips the program name and the command word.
        for (int i = 2; i < argc; ++i) {
            const std::string_view text = argv[i];
            if (IsHelp(text)) {
                arguments.help = true;
                continue;
            }
            // "/name" or "-name" is a switch only when it is one of the command's switches, so
            // that absolute file names pass as arguments.
            const Switch* matched = nullptr;
            // A lone "-" has size 1, so it always stays positional, as export and import need for
            // standard output and input.
            if (text.size() >= 2 && (text[0] == '/' || text[0] == '-')) {
                for (const Switch& candidate : allowed)
                    if (EqualsIgnoringAsciiCase(candidate.name, text.substr(1)))
                        matched = &candidate;
            }
            if (!matched) {
                arguments.positional.emplace_back(text);
                continue;
            }
            // A repeated switch is a usage error rather than letting the later one win; for
            // example, "/v a /V b" is refused.
            if (arguments.has(matched->name)) {
                Usage(std::string("the switch /") + matched->name + " is given twice");
                return false;
            }
            std::string argument;
            if (matched->takesArgument) {
                if (i + 1 >= argc) {
                    Usage(std::string("the switch /") + matched->name + " needs an argument");
                    return false;
                }
                argument = argv[++i];
            }
            // A switch without an argument is stored with an empty string, so callers test for it
            // with has().
            arguments.switches[matched->name] = argument;
        }
        return true;
    }

    // Accepts between least and most positional arguments, bounds included.
    bool ExpectPositional(const Arguments& arguments, size_t least, size_t most, const char* what) {
        if (arguments.positional.size() >= least && arguments.positional.size() <= most)
            return true;
        if (arguments.positional.size() < least)
            Usage(std::string("missing ") + what);
        else
            Usage("unexpected argument \"" + arguments.positional[most] + "\"");
        return false;
    }

    bool ParseKey(const std::string& name, HKEY& root, std::string& path) {
        std::string error;
        // On failure ParseFullKeyName fills error, which is printed as a failure (status 1), not
        // as a usage error.
        if (ParseFullKeyName(name, root, path, &error))
            return true;
        Failed(error);
        return false;
    }

    // Asks on the terminal; without one the answer is no.
    bool Confirm(const std::string& question) {
        if (!isatty(STDIN_FILENO))
            return false;
        fprintf(err_, "%s (Yes/No)? ", question.c_str());
        fflush(err_);
        char answer[16] = {};
        if (!fgets(answer, sizeof answer, stdin))
            return false;
        // The answer counts as yes only if its first character is y or Y; an empty line, end of
        // input or any other answer is no.
        return answer[0] == 'y' || answer[0] == 'Y';
    }

    // The value name that /v or /ve chose; "" is the default value.
    static std::optional<std::string> ChosenValue(const Arguments& arguments) {
        // "/v" with an empty argument also selects the default value, the same as /ve.
        if (const std::string* name = arguments.get("v"))
            return *name;
        if (arguments.has("ve"))
            return std::string();
        return std::nullopt;
    }

    bool ExclusiveValueSwitches(const Arguments& arguments) {
        // Each bool adds 0 or 1. Query and add do not allow /va, so for them only /v and /ve can
        // collide.
        const int chosen = arguments.has("v") + arguments.has("ve") + arguments.has("va");
        if (chosen <= 1)
            return true;
        Usage("use only one of /v, /ve and /va");
        return false;
    }

    // ---- query --------------------------------------------------------------------------

    static std::string TypeName(DWORD type) {
        switch (type) {
            case REG_NONE:
                return "REG_NONE";
            case REG_SZ:
                return "REG_SZ";
            case REG_EXPAND_SZ:
                return "REG_EXPAND_SZ";
            case REG_BINARY:
                return "REG_BINARY";
            case REG_DWORD:
                return "REG_DWORD";
            case REG_MULTI_SZ:
                return "REG_MULTI_SZ";
            case REG_QWORD:
                return "REG_QWORD";
            default:
                // Unknown types are shown by number, for example REG_TYPE_11.
                return "REG_TYPE_" + std::to_string(type);
        }
    }

    static std::string FormatData(const RegValue& value) {
        char buffer[32];
        switch (value.type) {
            case REG_SZ:
            case REG_EXPAND_SZ:
                return value.text;
            case REG_DWORD:
            case REG_QWORD:
                // DWORD and QWORD values are shown in lowercase hex without padding, so 255
                // appears as 0xff; 32 characters is enough for "0x" and 16 digits.
                snprintf(buffer, sizeof buffer, "0x%" PRIx64, value.number);
                return buffer;
            case REG_MULTI_SZ: {
                std::string joined;
                for (const std::string& text : MultiStringList(value.data)) {
                    if (!joined.empty())
                        joined += "\\0";
                    joined += text;
                }
                return joined;
            }
            default: {
                std::string hex;
                for (const uint8_t byte : value.data) {
                    // Other types are shown as uppercase hex pairs with no separator, such as
                    // 01FF, which is the same form that add accepts for REG_BINARY.
                    snprintf(buffer, sizeof buffer, "%02X", byte);
                    hex += buffer;
                }
                return hex;
            }
        }
    }

    void PrintValue(const std::string& name, const RegValue& value) {
        // The default value, whose name is empty, is shown as "(Default)".
        fprintf(out_, "    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(),
                TypeName(value.type).c_str(), FormatData(value).c_str());
    }

    int Query(const Arguments& arguments) {
        if (!ExpectPositional(arguments, 1, 1, "KEY") || !ExclusiveValueSwitches(arguments))
            return kUsage;
        HKEY root;
        std::string path;
        if (!ParseKey(arguments.positional[0], root, path))
            return kFailed;
        const std::optional<std::string> only = ChosenValue(arguments);

        // With /s the whole tree below the key is read at once. A key is headed before its first
        // matching value, and without a value filter every key is headed, even a key with no
        // values.
        if (arguments.has("s")) {
            std::string error;
            const std::optional<RegFile> tree = ReadRegTree(root, path, &error);
            if (!tree)
                return Failed(error);
            size_t matches = 0;
            for (const RegFileKey& key : tree->keys) {
                bool headed = false;
                for (const RegFileValue& value : key.values) {
                    // With /v or /ve, keys that hold no matching value print nothing at all.
                    if (only && !RegistryNamesEqual(*only, value.name))
                        continue;
                    if (!headed)
                        fprintf(out_, "\n%s\n", FullKeyName(root, key.path).c_str());
                    headed = true;
                    PrintValue(value.name, value.value);
                    ++matches;
                }
                if (!only && !headed)
                    fprintf(out_, "\n%s\n", FullKeyName(root, key.path).c_str());
            }
            // A filtered search fails only when no key in the whole tree had the value.
            if (only && matches == 0)
                return Failed("no value \"" + *only + "\" in " + FullKeyName(root, path) +
                              " or below it");
            return kDone;
        }

        TRegistry registry(KEY_READ);
        registry.SetRootKey(root);
        // The key is opened read-only, so query works on read-only keys as well.
        if (!registry.OpenKeyReadOnly("\\" + path))
            return Failed("cannot open " + FullKeyName(root, path) + ": " + registry.LastError());
        // The heading uses the path as the registry reports it after opening, which may differ
        // from the spelling that was typed.
        const std::string keyName = FullKeyName(root, registry.CurrentPath());
        if (only) {
            const std::optional<RegValue> value = registry.ReadValue(*only);
            if (!value)
                return Failed(only->empty() ? "no default value in " + keyName
                                            : "no value \"" + *only + "\" in " + keyName);
            fprintf(out_, "\n%s\n", keyName.c_str());
            PrintValue(*only, *value);
            return kDone;
        }
        fprintf(out_, "\n%s\n", keyName.c_str());
        for (const std::string& name : registry.GetValueNames())
            if (const std::optional<RegValue> value = registry.ReadValue(name))
                PrintValue(name, *value);
        const std::vector<std::string> children = registry.GetKeyNames();
        // A blank line separates the values from the sub-key list, and only when there are
        // sub-keys.
        if (!children.empty())
            fputc('\n', out_);
        for (const std::string& child : children)
            fprintf(out_, "%s\\%s\n", keyName.c_str(), child.c_str());
        return kDone;
    }

    // ---- add ----------------------------------------------------------------------------

    static std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t maximum) {
        // A sign or leading blank is refused here because strtoull would accept one, and it would
        // negate a number after '-'.
        if (text.empty() || text[0] == '-' || text[0] == '+' ||
            isspace(static_cast<unsigned char>(text[0])))
            return std::nullopt;
        // Hex needs at least one digit after "0x". A bare "0x" goes down the decimal path, where
        // parsing stops at the x and the text is refused.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        errno = 0;
        char* end = nullptr;
        const unsigned long long number =
            strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
        // The number is refused on ERANGE, on trailing characters, when no digit was read, or when
        // it exceeds the type's maximum; for example, 0x100000000 fails as a REG_DWORD but passes
        // as a REG_QWORD.
        if (errno != 0 || *end != '\0' || end == text.c_str() + (hex ? 2 : 0) || number > maximum)
            return std::nullopt;
        return number;
    }

    static std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
        // An empty text is valid and yields zero bytes, while an odd length is refused.
        if (text.size() % 2 != 0)
            return std::nullopt;
        std::vector<uint8_t> bytes;
        for (size_t at = 0; at < text.size(); at += 2) {
            const std::string pair = text.substr(at, 2);
            if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
                !isxdigit(static_cast<unsigned char>(pair[1])))
                return std::nullopt;
            // Example: "01ff" gives the bytes 0x01 and 0xFF.
            bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
        }
        return bytes;
    }

    bool MakeValue(const std::string& typeName, const std::string& data,
                   const std::string& separator, RegValue& value) {
        static const std::map<std::string, RegType, std::less<>> kTypes = {
            {"REG_SZ", REG_SZ},
            {"REG_EXPAND_SZ", REG_EXPAND_SZ},
            {"REG_MULTI_SZ", REG_MULTI_SZ},
            {"REG_DWORD", REG_DWORD},
            {"REG_QWORD", REG_QWORD},
            {"REG_BINARY", REG_BINARY},
            {"REG_NONE", REG_NONE},
        };
        std::string upper = typeName;
        // The type name is matched in any case, and error messages show it in upper case.
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        const auto type = kTypes.find(upper);
        if (type == kTypes.end()) {
            Usage("unknown type \"" + typeName +
                  "\" (known: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
                  "REG_BINARY, REG_NONE)");
            return false;
        }
        value.type = type->second;
        switch (value.type) {
            case REG_SZ:
            case REG_EXPAND_SZ:
                value.text = data;
                return true;
            case REG_DWORD:
            case REG_QWORD: {
                const std::optional<uint64_t> number =
                    ParseNumber(data, value.type == REG_DWORD ? 0xFFFFFFFFull : UINT64_MAX);
                if (!number) {
                    Usage("\"" + data + "\" is not a " + upper +
                          " number (decimal or 0x-hexadecimal, " +
                          (value.type == REG_DWORD ? "32" : "64") + " bits)");
                    return false;
                }
                value.number = *number;
                return true;
            }
            case REG_MULTI_SZ: {
                if (separator.empty()) {
                    Usage("the REG_MULTI_SZ separator cannot be empty");
                    return false;
                }
                std::vector<std::string> strings;
                size_t start = 0;
                // Empty data yields a value with no strings. Otherwise the data is split at each
                // separator; for example, "a\0b" with the default two-character separator gives
                // the strings "a" and "b".
                while (!data.empty()) {
                    const size_t end = data.find(separator, start);
                    strings.push_back(data.substr(start, end - start));
                    // An empty piece, as in "a\0\0b" or a trailing separator, is refused.
                    if (strings.back().empty()) {
                        Usage("a REG_MULTI_SZ value cannot hold an empty string");
                        return false;
                    }
                    if (end == std::string::npos)
                        break;
                    start = end + separator.size();
                }
                value.data = MultiStringData(strings);
                return true;
            }
            default: {
                const std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(data);
                if (!bytes) {
                    Usage("\"" + data + "\" is not hexadecimal bytes (e.g. 01ff)");
                    return false;
                }
                value.data = *bytes;
                return true;
            }
        }
    }

    int Add(const Arguments& arguments) {
        if (!ExpectPositional(arguments, 1, 1, "KEY") || !ExclusiveValueSwitches(arguments))
            return kUsage;
        std::optional<std::string> name = ChosenValue(arguments);
        // /t or /d without /v or /ve sets the default value. Without any of these switches only
        // the key is created.
        if (!name && (arguments.has("t") || arguments.has("d")))
            name = std::string();
        RegValue value;
        if (name) {
            const std::string* type = arguments.get("t");
            const std::string* data = arguments.get("d");
            const std::string* separator = arguments.get("s");
            // The value is built before the key is opened, so bad data is refused before anything
            // in the registry is created or changed.
            if (!MakeValue(type ? *type : "REG_SZ", data ? *data : std::string(),
                           separator ? *separator : "\\0", value))
                return kUsage;
        } else if (arguments.has("s")) {
            return Usage("/s needs a REG_MULTI_SZ value");
        }
        HKEY root;
        std::string path;
        if (!ParseKey(arguments.positional[0], root, path))
            return kFailed;
        const std::string keyName = FullKeyName(root, path);
        TRegistry registry(KEY_ALL_ACCESS);
        registry.SetRootKey(root);
        // Opening with create set to true makes the key and every missing key above it.
        if (!registry.OpenKey("\\" + path, true))
            return Failed("cannot create or open " + keyName + ": " + registry.LastError());
        if (name) {
            const std::string shown = name->empty() ? "(Default)" : *name;
            // Without /f an existing value is overwritten only after a yes on the terminal; a new
            // value is written without asking.
            if (registry.ValueExists(*name) && !arguments.has("f") &&
                !Confirm("Value " + shown + " exists, overwrite"))
                return Failed("the value " + shown + " exists in " + keyName +
                              "; use /f to overwrite it");
            if (!registry.WriteValue(*name, value))
                return Failed("cannot write " + shown + " in " + keyName + ": " +
                              registry.LastError());
        }
        fputs(kCompleted, out_);
        return kDone;
    }

    // ---- delete -------------------------------------------------------------------------

    int Delete(const Arguments& arguments) {
        if (!ExpectPositional(arguments, 1, 1, "KEY") || !ExclusiveValueSwitches(arguments))
            return kUsage;
        HKEY root;
        std::string path;
        if (!ParseKey(arguments.positional[0], root, path))
            return kFailed;
        const std::string keyName = FullKeyName(root, path);
        TRegistry registry(KEY_ALL_ACCESS);
        registry.SetRootKey(root);
        const bool force = arguments.has("f");
        const std::optional<std::string> name = ChosenValue(arguments);

        // Without /v, /ve or /va the key itself is deleted.
        if (!name && !arguments.has("va")) {
            if (path.empty())
                return Failed("a root key cannot be deleted");
            // The key's existence is checked before the question is asked, so a missing key fails
            // without a prompt.
            if (!registry.KeyExists("\\" + path))
                return Failed("key not found: " + keyName);
            if (!force && !Confirm("Permanently delete the registry key " + keyName))
                return Failed("nothing deleted; use /f to delete " + keyName);
            if (!registry.DeleteKey("\\" + path))
                return Failed("cannot delete " + keyName + ": " + registry.LastError());
            fputs(kCompleted, out_);
            return kDone;
        }

        // This open does not create the key, so deleting values from a key that does not exist
        // fails here.
        if (!registry.OpenKey("\\" + path, false))
            return Failed("cannot open " + keyName + ": " + registry.LastError());
        if (name) {
            const std::string shown = name->empty() ? "(Default)" : *name;
            if (!registry.ValueExists(*name))
                return Failed("no value " + shown + " in " + keyName);
            if (!force && !Confirm("Delete the registry value " + shown))
                return Failed("nothing deleted; use /f to delete " + shown);
            if (!registry.DeleteValue(*name))
                return Failed("cannot delete " + shown + " in " + keyName + ": " +
                              registry.LastError());
        } else {
            if (!force && !Confirm("Delete all values under the registry key " + keyName))
                return Failed("nothing deleted; use /f to delete the values of " + keyName);
            // Deletion stops at the first value that cannot be deleted, and the values already
            // deleted stay deleted.
            for (const std::string& each : registry.GetValueNames())
                if (!registry.DeleteValue(each))
                    return Failed("cannot delete " + each + " in " + keyName + ": " +
                                  registry.LastError());
        }
        fputs(kCompleted, out_);
        return kDone;
    }

    // ---- export and import --------------------------------------------------------------

    // Writes through a temporary file beside the target and renames it, so that a failed
    // export never leaves a half-written file in its place.
    bool WriteFileAtomically(const std::string& file, const std::string& content,
                             std::string& error) {
        // The temporary file sits in the target's directory, so the final rename stays on one file
        // system, where rename replaces the target in a single step.
        std::string temporary = file + ".XXXXXX";
        const int descriptor = mkstemp(temporary.data());
        if (descriptor < 0) {
            error = "cannot write " + file + ": " + strerror(errno);
            return false;
        }
        // umask can only be read by setting it, so the mask is restored straight away; the file
        // then gets the usual 0666 less the mask instead of mkstemp's 0600.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(descriptor, 0666 & ~mask);
        size_t written = 0;
        while (written < content.size()) {
            const ssize_t step =
                write(descriptor, content.data() + written, content.size() - written);
            if (step < 0 && errno == EINTR)
                continue;
            // A write that returns 0 or fails with anything but EINTR ends the loop, and the
            // shortfall is reported below.
            if (step <= 0)
                break;
            written += static_cast<size_t>(step);
        }
        const bool complete = written == content.size();
        // The write's errno is saved before close can change it. When the content was incomplete
        // that saved errno is reported; otherwise the errno from close or rename is reported.
        const int savedErrno = errno;
        if (close(descriptor) != 0 || !complete || rename(temporary.c_str(), file.c_str()) != 0) {
            error = "cannot write " + file + ": " + strerror(complete ? errno : savedErrno);
            unlink(temporary.c_str());
            return false;
        }
        return true;
    }

    int Export(const Arguments& arguments) {
        if (!ExpectPositional(arguments, 2, 2, "KEY and FILE"))
            return kUsage;
        HKEY root;
        std::string path;
        if (!ParseKey(arguments.positional[0], root, path))
            return kFailed;
        const std::string& file = arguments.positional[1];
        std::string error;
        // The tree is read before the overwrite question, so a missing or unreadable key fails
        // without a prompt.
        const std::optional<RegFile> tree = ReadRegTree(root, path, &error);
        if (!tree)
            return Failed(error);
        const std::string content = FormatRegFile(*tree);
        if (file == "-") {
            fwrite(content.data(), 1, content.size(), out_);
            // The data goes to out_, so RunRegCommand's flush reports the failure.
            return kDone;  // a failed write is reported once the output is flushed
        }
        struct stat info {};
        if (stat(file.c_str(), &info) == 0 && !arguments.has("y") &&
            !Confirm("File " + file + " already exists. Overwrite"))
            return Failed("the file " + file + " exists; use /y to overwrite it");
        if (!WriteFileAtomically(file, content, error))
            return Failed(error);
        fputs(kCompleted, out_);
        return kDone;
    }

    static bool ReadWholeFile(const std::string& file, std::string& content, std::string& error) {
        // "-" reads the standard input, which is never closed here.
        FILE* stream = file == "-" ? stdin : fopen(file.c_str(), "rb");
        if (!stream) {
            error = "cannot open " + file + ": " + strerror(errno);
            return false;
        }
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0)
            content.append(buffer, got);
        // fread returns 0 both at end of file and on error; ferror tells the two apart.
        const bool failed = ferror(stream) != 0;
        if (stream != stdin)
            fclose(stream);
        if (failed)
            error = "cannot read " + file;
        return !failed;
    }

    int Import(const Arguments& arguments) {
        if (!ExpectPositional(arguments, 1, 1, "FILE"))
            return kUsage;
        const std::string& file = arguments.positional[0];
        std::string content;
        std::string error;
        if (!ReadWholeFile(file, content, error))
            return Failed(error);
        const std::optional<RegFile> parsed =
            ParseRegFile(content, file == "-" ? "(standard input)" : file, &error);
        if (!parsed)
            return Failed(error);
        // Parsing has already checked the whole file, so an import error means the registry was
        // left as it was.
        if (!ImportRegFile(*parsed, &error))
            return Failed(error + "; nothing was imported");
        fputs(kCompleted, out_);
        return kDone;
    }

    // ---- access -------------------------------------------------------------------------

    int Access(const Arguments& arguments) {
        if (!ExpectPositional(arguments, 1, 2, "KEY"))
            return kUsage;
        std::optional<KeyAccess> wanted;
        // The rights word is checked before the key, so an unknown word is a usage error whatever
        // the key is.
        if (arguments.positional.size() == 2) {
            const std::string& mode = arguments.positional[1];
            if (EqualsIgnoringAsciiCase(mode, "full"))
                wanted = KeyAccess::Full;
            else if (EqualsIgnoringAsciiCase(mode, "read"))
                wanted = KeyAccess::ReadOnly;
            else
                return Usage("unknown rights \"" + mode + "\" (known: full, read)");
        }
        HKEY root;
        std::string path;
        if (!ParseKey(arguments.positional[0], root, path))
            return kFailed;
        const std::string keyName = FullKeyName(root, path);
        // A root key has an empty path; its rights can neither be shown nor set.
        if (path.empty())
            return Failed("the rights of a root key cannot be changed or shown");
        TRegistry registry(KEY_READ);
        registry.SetRootKey(root);
        if (!wanted) {
            const std::optional<KeyAccess> current = registry.GetKeyAccess("\\" + path);
            if (!current)
                return Failed("key not found: " + keyName);
            // Any access other than Full is shown as "read".
            fprintf(out_, "%s\n", *current == KeyAccess::Full ? "full" : "read");
            return kDone;
        }
        if (!registry.SetKeyAccess("\\" + path, *wanted))
            return Failed("cannot set the rights of " + keyName + ": " + registry.LastError());
        fputs(kCompleted, out_);
        return kDone;
    }

    FILE* out_;
    FILE* err_;
};

}  // namespace

int RunRegCommand(int argc, char** argv, FILE* out, FILE* err) {
    const int status = Tool(out, err).Run(argc, argv);
    // Output is buffered: a full disk or a closed pipe shows only when it is flushed, and a
    // listing or export that did not arrive is a failure whatever the command itself did.
    errno = 0;
    if (fflush(out) != 0 || ferror(out)) {
        const int error = errno;
        fprintf(err, "reg: cannot write the standard output%s%s\n", error ? ": " : "",
                error ? strerror(error) : "");
        // A usage or failure status is kept as it is; only a command that succeeded is turned into
        // a failure.
        return status == kDone ? kFailed : status;
    }
    return status;
}
