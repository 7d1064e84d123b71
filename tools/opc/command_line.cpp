/*
 * Turns the words after the program name into Options. The first word must be a command, or --help
 * or -h. The loop then separates positional arguments from options, checking each option against
 * the command with Accepts, TakesValue and ApplyOption. Finally the argument count is checked
 * against the command's bounds in kCommands, and the subject of `help` is resolved. The first
 * error stops parsing and sets result.error, which can leave Options partly filled.
 */
#include "tools/opc/command_line.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "tools/opc/value_text.h"

namespace opctool {

namespace {

// One row per command: the name typed on the command line and inclusive bounds on its positional
// arguments.
struct CommandInfo {
    Command command;
    const char* name;
    size_t minArguments;
    size_t maxArguments;  // SIZE_MAX: any number
};

// FindCommand and InfoOf scan this table in order, so names and commands must each appear once.
constexpr CommandInfo kCommands[] = {
    {Command::Help, "help", 0, 1},     {Command::Servers, "servers", 0, 0},
    {Command::Browse, "browse", 1, 1}, {Command::Read, "read", 2, SIZE_MAX},
    {Command::Write, "write", 3, 3},   {Command::Status, "status", 1, 1},
    {Command::Check, "check", 0, 1},
};

const CommandInfo* FindCommand(std::string_view name) {
    for (const CommandInfo& info : kCommands)
        if (name == info.name)
            return &info;
    return nullptr;
}

const CommandInfo& InfoOf(Command command) {
    for (const CommandInfo& info : kCommands)
        if (info.command == command)
            return info;
    // Fallback for a command missing from the table, such as None. CommandName tests for None
    // first, so it does not return "help" for it.
    return kCommands[0];
}

// Options of each command, so that a misplaced one is reported instead of ignored.
bool Accepts(Command command, std::string_view option) {
    // Every command accepts --help, which asks for that command's help. The Help command itself is
    // rejected before this matters.
    if (option == "--help")
        return true;
    switch (command) {
        case Command::Servers:
            return option == "--machine" || option == "--output";
        case Command::Browse:
            return option == "--machine" || option == "--output";
        case Command::Read:
            return option == "--machine" || option == "--output" || option == "--repeat" ||
                   option == "--interval" || option == "--device";
        case Command::Write:
            return option == "--machine" || option == "--output" || option == "--type";
        case Command::Status:
            return option == "--machine" || option == "--output";
        case Command::Check:
            // --json sets the same format as --output json, so whichever comes later wins.
            return option == "--machine" || option == "--output" || option == "--json";
        default:
            return false;
    }
}

// --device and --json are flags. The options listed here take a value, either from the next word
// or after '='.
bool TakesValue(std::string_view option) {
    return option == "--machine" || option == "--output" || option == "--repeat" ||
           option == "--interval" || option == "--type";
}

// Short forms and their long names.
std::string_view LongName(std::string_view option) {
    // The '=' split happens only for long options, so "-m=host" reaches here unchanged, matches
    // nothing and is reported as unknown.
    if (option == "-m")
        return "--machine";
    if (option == "-o")
        return "--output";
    if (option == "-h")
        return "--help";
    return option;
}

// A negative number ("-1.5", "-.5", "-3e2", also "-inf" and "-nan", which a write then refuses
// as values) is a value to write, not an option.
bool IsOption(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-')
        return false;
    // A word that parses fully as a double is a value. "-m" and "--" fail to parse, so they are
    // options, while "-" alone is too short and counts as an argument.
    double number = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), number);
    return !(ec == std::errc() && end == arg.data() + arg.size());
}

bool ApplyOption(std::string_view name, const std::string& value, Options& options,
                 std::string& error) {
    if (name == "--machine") {
        options.machine = value;
    } else if (name == "--output") {
        if (value == "table")
            options.format = OutputFormat::Table;
        else if (value == "csv")
            options.format = OutputFormat::Csv;
        else if (value == "json")
            options.format = OutputFormat::Json;
        else
            error = "unknown output format \"" + value + "\" (table, csv or json)";
    } else if (name == "--repeat") {
        double seconds = 0;
        // The whole text must parse, so "5s" is refused. isfinite refuses inf and nan. Zero is
        // allowed.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) ||
            seconds < 0)
            error = "--repeat needs a number of seconds (0 or more), not \"" + value + "\"";
        else
            options.repeatSeconds = seconds;
    } else if (name == "--interval") {
        // Parsing as unsigned refuses "-5", and an overflowing value fails with
        // result_out_of_range. Zero is refused separately.
        unsigned ms = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec != std::errc() || end != value.data() + value.size() || ms == 0)
            error = "--interval needs a number of milliseconds (1 or more), not \"" + value + "\"";
        else
            options.intervalMs = ms;
    } else if (name == "--type") {
        const std::optional<VARTYPE> type = ParseVarType(value);
        // VT_EMPTY and VT_NULL are refused as types to write.
        if (!type || *type == VT_EMPTY || *type == VT_NULL)
            error = "unknown value type \"" + value + "\" (for example VT_R8, VT_I4, VT_BSTR)";
        else
            options.type = type;
    } else if (name == "--device") {
        options.device = true;
    } else if (name == "--json") {
        options.format = OutputFormat::Json;
    }
    // error is result.error, which is still empty here because any earlier error has already
    // returned.
    return error.empty();
}

}  // namespace

const char* CommandName(Command command) {
    return command == Command::None ? "" : InfoOf(command).name;
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
    ParseResult result;
    Options& options = result.options;
    if (args.empty()) {
        result.error = "no command given";
        return result;
    }
    size_t next = 0;
    const std::string_view first = args[0];
    // This shortcut applies only as the first word. After a command, --help sets helpFor instead.
    if (first == "--help" || first == "-h") {
        options.command = Command::Help;
        return result;
    }
    const CommandInfo* info = FindCommand(first);
    if (!info) {
        // A first word that looks like an option gets its own message, since the command must come
        // first.
        result.error = IsOption(first)
                           ? "unknown option \"" + args[0] + "\" (a command comes first)"
                           : "unknown command \"" + args[0] + "\"";
        return result;
    }
    options.command = info->command;
    ++next;

    bool optionsEnded = false;
    for (; next < args.size(); ++next) {
        const std::string& arg = args[next];
        // After "--", words starting with a dash are arguments too. Before it, arguments and
        // options may be interleaved.
        if (optionsEnded || !IsOption(arg)) {
            options.arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = arg;
        std::string value;
        bool inlineValue = false;
        // Only long options split, at the first '=': "--machine=a=b" gives the value "a=b", and
        // "--machine=" gives an empty value.
        if (const size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            value = arg.substr(equals + 1);
            name = name.substr(0, equals);
            inlineValue = true;
        }
        name = LongName(name);
        // `help` takes no options, so "help --machine x" fails here.
        if (options.command == Command::Help || !Accepts(options.command, name)) {
            result.error = "unknown option \"" + std::string(name) + "\" for " + info->name;
            return result;
        }
        if (name == "--help") {
            // Returns at once, dropping the arguments and skipping the count checks, so later
            // words are never looked at.
            options.helpFor = options.command;
            options.command = Command::Help;
            options.arguments.clear();
            return result;
        }
        if (TakesValue(name) && !inlineValue) {
            // The next word is taken even if it looks like an option: "--machine --output" sets
            // machine to "--output".
            if (next + 1 >= args.size()) {
                result.error = "option " + std::string(name) + " needs a value";
                return result;
            }
            value = args[++next];
        } else if (!TakesValue(name) && inlineValue) {
            result.error = "option " + std::string(name) + " takes no value";
            return result;
        }
        if (!ApplyOption(name, value, options, result.error))
            return result;
    }

    // Counted after all options are consumed: read needs at least 2 arguments, write exactly 3.
    if (options.arguments.size() < info->minArguments) {
        result.error = std::string(info->name) + ": missing arguments";
        return result;
    }
    if (options.arguments.size() > info->maxArguments) {
        result.error = std::string(info->name) + ": too many arguments";
        return result;
    }
    if (options.command == Command::Help && !options.arguments.empty()) {
        const CommandInfo* about = FindCommand(options.arguments[0]);
        if (!about) {
            result.error = "no help for unknown command \"" + options.arguments[0] + "\"";
            return result;
        }
        // "help help" maps to None, which selects the general help.
        options.helpFor = about->command == Command::Help ? Command::None : about->command;
        options.arguments.clear();
    }
    return result;
}

}  // namespace opctool
