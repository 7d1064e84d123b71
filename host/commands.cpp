/*
 * Parses korva's command line and carries out its five commands on model files. RunCommand picks
 * the command by the first argument and passes the rest to CommandNew, CommandSet, CommandInfo,
 * CommandRun or CommandEdit. Each of these answers --help itself, parses its arguments, then loads
 * or creates a Model and acts on it. Block options share one parser, TakeBlockOption, which fills
 * a BlockOptions that ApplyBlockOptions then writes into the block. Exit status 2 marks a wrong
 * command line, 1 a failure while acting, and 0 success; edit also needs a window factory
 * installed beforehand with SetHostWindowFactory.
 */
#include "host/commands.h"

#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

#include "host/block_options.h"
#include "host/model.h"
#include "host/run.h"
#include "host/stop_request.h"
#include "platform/text/text.h"

namespace korva {
namespace {

// Empty until SetHostWindowFactory installs one; CommandEdit refuses to run while it is empty.
HostWindowFactory hostWindowFactory;

// What `korva edit` puts into the block's OutputCount before the dialog: the block writes the
// count (at most 50) exactly when the user confirms the dialog, so finding this value again
// afterwards means the dialog was cancelled or never shown.
constexpr uint8_t kNotConfirmed = 0xFF;

constexpr char kUsage[] =
    "Usage: korva COMMAND [ARGS]\n"
    "The stand-in simulation host: builds models of user blocks and runs them.\n"
    "\n"
    "Commands:\n"
    "  new MODEL --library LIB --name NAME [BLOCK OPTIONS] [--name NAME [BLOCK OPTIONS]]...\n"
    "                   create a model with one or more blocks\n"
    "  set MODEL [--block NAME] BLOCK OPTIONS\n"
    "                   change a block's parameters\n"
    "  info MODEL       show the library, the blocks and their outputs\n"
    "  run MODEL [--steps N | --duration S] [--step S] [--realtime] [--csv FILE]\n"
    "                   run a simulation\n"
    "  edit MODEL [--block NAME]\n"
    "                   open a block's parameter dialog\n"
    "\n"
    "Run \"korva COMMAND --help\" for the options of a command.\n";

constexpr char kBlockOptionsHelp[] =
    "Block options (for the OPC input block library, libvirelon.so; the host builds the block's\n"
    "parameter record and hands it to the block's ReadFromFile):\n"
    "  --server NAME        OPC server: a ProgID, or a class identifier \"{...}\"\n"
    "  --machine NAME       machine running the server (default: this computer)\n"
    "  --item ID            item identifier; repeat for more items (at most 50). In \"set\" the\n"
    "                       items given replace the block's list\n"
    "  --add-item ID        append an item to the block's list\n"
    "  --clear-items        remove every item\n"
    "  --log, --no-log      write a run log beside the block library\n"
    "  --check-state, --no-check-state\n"
    "                       read items only while the server reports the running state\n"
    "  --pause auto|MS      pause between reads: half the step size, or MS milliseconds\n"
    "  --update-rate MS     update rate requested for the OPC group\n";

constexpr char kNewHelp[] =
    "Usage: korva new MODEL --library LIB --name NAME [BLOCK OPTIONS] [--name NAME ...] "
    "[--force]\n"
    "Creates the model file MODEL with one block for each --name; the block options after a\n"
    "--name configure that block. LIB is a path, or a bare file name looked for beside korva\n"
    "first and then on the loader's search path. An existing MODEL is replaced only with\n"
    "--force.\n\n";

constexpr char kSetHelp[] =
    "Usage: korva set MODEL [--block NAME] BLOCK OPTIONS\n"
    "Changes the parameters of a block (--block may be left out when the model has one block)\n"
    "and saves the model.\n\n";

constexpr char kInfoHelp[] =
    "Usage: korva info MODEL\n"
    "Shows the model's block library (its name from GetDLLName), and for every block whether it\n"
    "can simulate, its outputs and, for the OPC input block, its parameters.\n";

constexpr char kRunHelp[] =
    "Usage: korva run MODEL [--steps N | --duration S] [--step S] [--realtime] [--csv FILE]\n"
    "Runs a simulation of every block: InitSimulationDLL, one SimulateDLL2 per step with the\n"
    "step size as both time values, EndSimulationDLL2.\n"
    "  --steps N       number of steps (default 10)\n"
    "  --duration S    simulated seconds; the steps are those for t = 0, step, ... below S\n"
    "  --step S        step size in seconds (default 0.1)\n"
    "  --realtime      pace the steps with the clock\n"
    "  --csv FILE      write every step's outputs as CSV (\"-\": standard output)\n"
    "  --quiet         no live table\n"
    "On a terminal a live table shows the outputs; a summary ends the run. Ctrl-C (or SIGTERM,\n"
    "SIGHUP) ends the run early and cleanly, at once and without another step; a second one ends\n"
    "korva without waiting for the blocks. The time column holds the step count times the step.\n";

constexpr char kEditHelp[] =
    "Usage: korva edit MODEL [--block NAME]\n"
    "Opens a block's parameter dialog (CallParameterDialogDLL) on a main window of korva's own\n"
    "and saves the model when the dialog was confirmed with OK; Cancel leaves the model file as\n"
    "it was. --block may be left out when the model has one block. Needs a display.\n";

// A cursor over a command's arguments. It keeps a reference, so the vector must outlive it; Peek
// and Next assume More() is true.
class Args {
  public:
    explicit Args(const std::vector<std::string>& args) : args_(args) {}
    bool More() const { return at_ < args_.size(); }
    const std::string& Peek() const { return args_[at_]; }
    std::string Next() { return args_[at_++]; }
    // Consumes the next argument as the value of `option`, whatever it looks like, so "--name
    // --force" names a block "--force". With nothing left, it reports the option and returns
    // false.
    bool Value(const std::string& option, std::string& value, std::ostream& err) {
        if (!More()) {
            err << "korva: " << option << " needs a value\n";
            return false;
        }
        value = Next();
        return true;
    }

  private:
    const std::vector<std::string>& args_;
    size_t at_ = 0;
};

// A help flag anywhere wins, even where it would be an option's value, and it is checked before
// any other parsing.
bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h")
            return true;
    return false;
}

// from_chars must consume the whole text, so an empty string, a leading plus or space, trailing
// text, or a value out of range all fail.
bool ParseInt32(const std::string& text, int32_t& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Works as ParseInt32 does; a minus sign is not accepted for an unsigned type, so "-1" fails
// instead of wrapping.
bool ParseUInt64(const std::string& text, uint64_t& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Also refuses infinities, NaN, zero and negatives, so a parsed step or duration is a positive
// finite number.
bool ParseSeconds(const std::string& text, double& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           std::isfinite(value) && value > 0.0;
}

// Taken means the option and its value were consumed; NotMine means nothing was consumed and the
// caller reports it; Bad means an error was already written to err.
enum class OptionResult { Taken, NotMine, Bad };

// Takes one block option from `args` into `options`.
OptionResult TakeBlockOption(Args& args, BlockOptions& options, std::ostream& err) {
    const std::string option = args.Peek();
    std::string value;
    // Consumes the option name and then its value. Each successful branch consumes exactly what it
    // used, which is how the callers' loops advance.
    auto needValue = [&]() {
        args.Next();
        return args.Value(option, value, err);
    };
    // The shared parse for options given in whole, non-negative milliseconds; only --update-rate
    // uses it.
    auto milliseconds = [&](std::optional<int32_t>& field) {
        if (!needValue())
            return OptionResult::Bad;
        int32_t ms = 0;
        if (!ParseInt32(value, ms) || ms < 0) {
            err << "korva: " << option
                << " needs a whole number of milliseconds (0 or more), not \"" << value << "\"\n";
            return OptionResult::Bad;
        }
        field = ms;
        return OptionResult::Taken;
    };
    if (option == "--server") {
        if (!needValue())
            return OptionResult::Bad;
        options.Server = value;
    } else if (option == "--machine") {
        if (!needValue())
            return OptionResult::Bad;
        options.Machine = value;
    } else if (option == "--item") {
        if (!needValue())
            return OptionResult::Bad;
        // The first --item creates the list, so in set the given items replace the block's list
        // instead of joining it.
        if (!options.Items)
            options.Items.emplace();
        options.Items->push_back(value);
    } else if (option == "--add-item") {
        if (!needValue())
            return OptionResult::Bad;
        options.AddItems.push_back(value);
    } else if (option == "--clear-items") {
        args.Next();
        if (!options.Items)
            options.Items.emplace();
    } else if (option == "--log" || option == "--no-log") {
        args.Next();
        options.WriteLogFile = option == "--log" ? 1 : 0;
    } else if (option == "--check-state" || option == "--no-check-state") {
        args.Next();
        options.CheckServerState = option == "--check-state" ? 1 : 0;
    } else if (option == "--pause") {
        if (!needValue())
            return OptionResult::Bad;
        // "auto" sets mode 0 and leaves DelayTime as it is; a number sets mode 1 together with the
        // time.
        if (value == "auto") {
            options.DelayMode = 0;
        } else {
            int32_t ms = 0;
            if (!ParseInt32(value, ms) || ms < 0) {
                err << "korva: --pause needs \"auto\" or milliseconds (0 or more), not \"" << value
                    << "\"\n";
                return OptionResult::Bad;
            }
            options.DelayMode = 1;
            options.DelayTime = ms;
        }
    } else if (option == "--update-rate") {
        return milliseconds(options.GroupUpdateRate);
    } else {
        // Left unconsumed so that the caller can name the unknown option.
        return OptionResult::NotMine;
    }
    return OptionResult::Taken;
}

// A CSV file never replaces a model: neither the one that runs (also under another name or
// through a link) nor any other.
bool CsvMayReplace(const std::string& csv, const std::string& model, std::ostream& err) {
    struct stat csvFile {
    }, modelFile{};
    // A CSV path that does not exist yet, or cannot be stat'ed, is not a model, so it may be
    // written.
    if (::stat(csv.c_str(), &csvFile) != 0)
        return true;
    // stat follows links, so device and inode match for the same file under another name, through
    // a symbolic link, or through a hard link.
    if (::stat(model.c_str(), &modelFile) == 0 && csvFile.st_dev == modelFile.st_dev &&
        csvFile.st_ino == modelFile.st_ino) {
        err << "korva: the CSV file \"" << csv << "\" is the model that runs; name another file\n";
        return false;
    }
    // Only regular files are examined for the model format; other existing paths are left for the
    // run to write to.
    if (S_ISREG(csvFile.st_mode) && IsModelFile(csv)) {
        err << "korva: \"" << csv << "\" is a korva model file; the CSV does not replace it\n";
        return false;
    }
    return true;
}

// Prints the model's own load error with the korva prefix; returns true when the model loaded.
bool LoadModel(Model& model, const std::string& path, std::ostream& err) {
    std::string error;
    if (!model.Load(path, error)) {
        err << "korva: " << error << "\n";
        return false;
    }
    return true;
}

// An empty name picks the single block and fails, giving the count, when there are 0 or several
// blocks. Names are stored in the system code page, so the lookup converts the UTF-8 name first.
HostBlock* ChooseBlock(Model& model, const std::string& name, std::ostream& err) {
    if (name.empty()) {
        if (model.Blocks().size() == 1)
            return model.Blocks().front().get();
        err << "korva: the model has " << model.Blocks().size()
            << " blocks; name one with --block\n";
        return nullptr;
    }
    HostBlock* block = model.FindBlock(Utf8ToAnsi(name));
    if (!block)
        err << "korva: the model has no block \"" << name << "\"\n";
    return block;
}

// Parses all arguments first and checks them. It then creates the model, adds and configures each
// block in order, and saves once at the end.
int CommandNew(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (WantsHelp(argv)) {
        out << kNewHelp << kBlockOptionsHelp;
        return 0;
    }
    Args args(argv);
    std::string path, library;
    bool force = false;
    std::vector<std::pair<std::string, BlockOptions>> blocks;
    // Options apply to the block of the latest --name; --library and --force may stand anywhere;
    // the first bare argument is MODEL.
    while (args.More()) {
        const std::string arg = args.Peek();
        if (arg == "--library") {
            args.Next();
            if (!args.Value(arg, library, err))
                return 2;
        } else if (arg == "--name") {
            args.Next();
            std::string name;
            if (!args.Value(arg, name, err))
                return 2;
            blocks.emplace_back(name, BlockOptions{});
        } else if (arg == "--force") {
            args.Next();
            force = true;
        } else if (arg.rfind("--", 0) == 0) {
            if (blocks.empty()) {
                err << "korva: " << arg << " must follow the --name of the block it configures\n";
                return 2;
            }
            const OptionResult result = TakeBlockOption(args, blocks.back().second, err);
            if (result == OptionResult::Bad)
                return 2;
            if (result == OptionResult::NotMine) {
                err << "korva: new: unknown option " << arg << "\n";
                return 2;
            }
        } else if (path.empty()) {
            path = args.Next();
        } else {
            err << "korva: new: unexpected argument \"" << arg << "\"\n";
            return 2;
        }
    }
    if (path.empty() || library.empty() || blocks.empty()) {
        err << "korva: new needs MODEL, --library and at least one --name\n" << kNewHelp;
        return 2;
    }
    // An existing file is refused before anything is created, unless --force is given.
    if (!force && ::access(path.c_str(), F_OK) == 0) {
        err << "korva: \"" << path << "\" exists; use --force to replace it\n";
        return 1;
    }
    Model model;
    std::string error;
    if (!model.Create(path, Utf8ToAnsi(library), error)) {
        err << "korva: " << error << "\n";
        return 1;
    }
    for (const auto& [name, options] : blocks) {
        const std::string ansi = Utf8ToAnsi(name);
        // A name must be non-empty, be one line, and survive the round trip through the code page,
        // because the model stores it in that form.
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos ||
            AnsiToUtf8(ansi) != name) {
            err << "korva: a block name must be one line of text in the system code page ("
                << AnsiCodePage() << ")\n";
            return 2;
        }
        // Checked against the blocks added so far, so the second of two equal --name values fails.
        if (model.FindBlock(ansi)) {
            err << "korva: two blocks are named \"" << name << "\"\n";
            return 2;
        }
        HostBlock& block = model.AddBlock(ansi);
        // Options are applied right after each block is added, so a failure returns before Save is
        // reached.
        if (options.Any() && !ApplyBlockOptions(model, block, options, error)) {
            err << "korva: block \"" << name << "\": " << error << "\n";
            return 1;
        }
    }
    if (!model.Save(path, error)) {
        err << "korva: " << error << "\n";
        return 1;
    }
    out << "Created " << path << " with " << blocks.size()
        << (blocks.size() == 1 ? " block" : " blocks") << " of \"" << model.Library().GetDLLName()
        << "\".\n";
    return 0;
}

// Loads the model, applies the options to one block and saves it; any failure returns before Save.
int CommandSet(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (WantsHelp(argv)) {
        out << kSetHelp << kBlockOptionsHelp;
        return 0;
    }
    Args args(argv);
    std::string path, blockName;
    BlockOptions options;
    while (args.More()) {
        const std::string arg = args.Peek();
        if (arg == "--block") {
            args.Next();
            if (!args.Value(arg, blockName, err))
                return 2;
        } else if (arg.rfind("--", 0) == 0) {
            // All block options go into one BlockOptions for the chosen block. Repeating an option
            // overrides it, or extends the list for --item and --add-item.
            const OptionResult result = TakeBlockOption(args, options, err);
            if (result == OptionResult::Bad)
                return 2;
            if (result == OptionResult::NotMine) {
                err << "korva: set: unknown option " << arg << "\n";
                return 2;
            }
        } else if (path.empty()) {
            path = args.Next();
        } else {
            err << "korva: set: unexpected argument \"" << arg << "\"\n";
            return 2;
        }
    }
    // Without at least one block option there is nothing to change, so the model is not even
    // loaded.
    if (path.empty() || !options.Any()) {
        err << "korva: set needs MODEL and at least one block option\n" << kSetHelp;
        return 2;
    }
    Model model;
    if (!LoadModel(model, path, err))
        return 1;
    HostBlock* block = ChooseBlock(model, blockName, err);
    if (!block)
        return 1;
    std::string error;
    if (!ApplyBlockOptions(model, *block, options, error)) {
        err << "korva: block \"" << Shown(block->Name) << "\": " << error << "\n";
        return 1;
    }
    if (!model.Save(path, error)) {
        err << "korva: " << error << "\n";
        return 1;
    }
    out << "Saved " << path << ".\n";
    return 0;
}

std::string Milliseconds(int32_t ms) {
    return std::to_string(ms) + " ms";
}

int CommandInfo(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (WantsHelp(argv)) {
        out << kInfoHelp;
        return 0;
    }
    // Exactly one argument, the MODEL; info takes no options besides help.
    if (argv.size() != 1) {
        err << "korva: info needs exactly one MODEL\n" << kInfoHelp;
        return 2;
    }
    Model model;
    if (!LoadModel(model, argv[0], err))
        return 1;
    BlockLibrary& library = model.Library();
    out << "Model:   " << argv[0] << "\n"
        << "Library: " << Shown(library.GetDLLName()) << " (" << library.Path() << ")\n"
        << "Blocks:  " << model.Blocks().size() << "\n";
    for (auto& block : model.Blocks()) {
        out << "\nBlock \"" << Shown(block->Name) << "\"\n"
            << "  Can simulate: "
            << (library.CanSimulateDLL(block->Record.get()) ? "yes" : "no (no server set)") << "\n";
        const std::vector<std::string> names = model.OutputNames(*block);
        out << "  Outputs: " << names.size() << "\n";
        // Numbers are padded to two columns: output 1 prints as " 1" and output 10 as "10".
        for (size_t k = 0; k < names.size(); ++k)
            out << "    " << (k + 1 < 10 ? " " : "") << k + 1 << "  " << Shown(names[k]) << "\n";
        virelon::ParameterRecord record;
        // The parameters are shown only for a record that ReadBlockRecord accepts; other libraries
        // show just the outputs.
        if (ReadBlockRecord(model, *block, record)) {
            out << "  Machine: "
                << (record.Machine.empty() ? "(this computer)" : Shown(record.Machine)) << "\n"
                << "  Server: " << (record.Server.empty() ? "(none)" : Shown(record.Server)) << "\n"
                << "  Items: " << record.Count << "\n";
            for (int32_t k = 0; k < record.Count; ++k)
                out << "    " << Shown(record.ItemIDs[k]) << "\n";
            // Pause mode 0 is shown as automatic and ignores DelayTime; any other mode shows
            // DelayTime.
            out << "  Run log: " << (record.WriteLogFile ? "on" : "off") << "\n"
                << "  Server state check: " << (record.CheckServerState ? "on" : "off") << "\n"
                << "  Pause: "
                << (record.DelayMode == 0 ? "automatic (half the step size)"
                                          : "fixed, " + Milliseconds(record.DelayTime))
                << "\n"
                << "  Group update rate: " << Milliseconds(record.GroupUpdateRate) << "\n";
        }
    }
    return 0;
}

// Parses the run options into RunOptions, derives Steps from --duration when it is given, and
// installs the stop request. It then hands the loaded model to RunModel and returns its status.
int CommandRun(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (WantsHelp(argv)) {
        out << kRunHelp;
        return 0;
    }
    Args args(argv);
    std::string path;
    RunOptions options;
    bool haveSteps = false, quiet = false;
    double duration = 0.0;
    while (args.More()) {
        // Unlike in new and set, each argument is consumed here first, so option values are taken
        // from what follows it.
        const std::string arg = args.Next();
        std::string value;
        if (arg == "--steps") {
            if (!args.Value(arg, value, err))
                return 2;
            // Steps must be above 0; --steps and --duration are checked against each other only
            // after the loop.
            if (!ParseUInt64(value, options.Steps) || options.Steps == 0) {
                err << "korva: --steps needs a whole number above 0, not \"" << value << "\"\n";
                return 2;
            }
            haveSteps = true;
        } else if (arg == "--duration") {
            if (!args.Value(arg, value, err))
                return 2;
            if (!ParseSeconds(value, duration)) {
                err << "korva: --duration needs seconds above 0, not \"" << value << "\"\n";
                return 2;
            }
        } else if (arg == "--step") {
            if (!args.Value(arg, value, err))
                return 2;
            if (!ParseSeconds(value, options.StepSize)) {
                err << "korva: --step needs seconds above 0, not \"" << value << "\"\n";
                return 2;
            }
        } else if (arg == "--realtime") {
            options.Realtime = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--csv") {
            if (!args.Value(arg, options.CsvPath, err))
                return 2;
        } else if (arg.rfind("--", 0) == 0) {
            err << "korva: run: unknown option " << arg << "\n";
            return 2;
        } else if (path.empty()) {
            path = arg;
        } else {
            err << "korva: run: unexpected argument \"" << arg << "\"\n";
            return 2;
        }
    }
    if (path.empty()) {
        err << "korva: run needs a MODEL\n" << kRunHelp;
        return 2;
    }
    if (haveSteps && duration > 0.0) {
        err << "korva: give either --steps or --duration, not both\n";
        return 2;
    }
    // For --duration 1.05 and --step 0.1, the quotient 10.5 gives 11 steps, t = 0 to 1.0. A
    // quotient that rounding leaves at 10.0000000001 still gives 10 steps, not 11.
    if (duration > 0.0) {
        // The steps whose start time lies below the duration; a whisker of rounding is ignored.
        const double steps = std::ceil(duration / options.StepSize - 1e-9);
        // The cap keeps the later cast to uint64_t in range; max then gives at least one step when
        // a tiny quotient rounds to 0.
        if (steps > 1e12) {
            err << "korva: --duration " << duration << " with --step " << options.StepSize
                << " gives too many steps\n";
            return 2;
        }
        options.Steps = std::max<uint64_t>(1, static_cast<uint64_t>(steps));
    }
    // The live table needs a terminal and must not mix with CSV written to standard output.
    options.LiveTable = !quiet && options.CsvPath != "-" && ::isatty(STDOUT_FILENO);
    // Never destroyed: korva's signal thread may still hold it while the process ends.
    static StopRequest& stop = *new StopRequest;
    // The static initializer runs once, so signals are hooked once however often CommandRun is
    // called.
    [[maybe_unused]] static const bool catching = (StopOnSignals(stop), true);
    options.Stop = &stop;
    // Checked before the model is loaded, and skipped when the CSV goes to standard output.
    if (!options.CsvPath.empty() && options.CsvPath != "-" &&
        !CsvMayReplace(options.CsvPath, path, err))
        return 1;
    Model model;
    if (!LoadModel(model, path, err))
        return 1;
    return RunModel(model, options, out, err);
}

// Checks the model file, opens korva's main window and loads the model with that window set. It
// then runs one block's dialog and saves only when the dialog was confirmed.
int CommandEdit(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    if (WantsHelp(argv)) {
        out << kEditHelp;
        return 0;
    }
    Args args(argv);
    std::string path, blockName;
    while (args.More()) {
        const std::string arg = args.Next();
        if (arg == "--block") {
            if (!args.Value(arg, blockName, err))
                return 2;
        } else if (arg.rfind("--", 0) == 0) {
            err << "korva: edit: unknown option " << arg << "\n";
            return 2;
        } else if (path.empty()) {
            path = arg;
        } else {
            err << "korva: edit: unexpected argument \"" << arg << "\"\n";
            return 2;
        }
    }
    if (path.empty()) {
        err << "korva: edit needs a MODEL\n" << kEditHelp;
        return 2;
    }
    // A model that cannot be read is reported as such, in every build.
    if (::access(path.c_str(), R_OK) != 0) {
        err << "korva: cannot open the model file \"" << path << "\": " << std::strerror(errno)
            << "\n";
        return 1;
    }
    if (!hostWindowFactory) {
        err << "korva: edit: the parameter dialog is not available in this build\n";
        return 1;
    }
    // The main window exists before the blocks do, so that InitUserDLL finds it in HostWindow
    // and the block's dialog is owned by it. It goes after the model, whose blocks are disposed
    // of first.
    std::string error;
    // The title carries the model path; on failure the factory's reason arrives in `error`.
    const std::unique_ptr<HostWindow> window = hostWindowFactory("korva - " + path, error);
    if (!window) {
        err << "korva: edit: " << error << "\n";
        return 1;
    }
    Model model;
    model.SetHostWindow(window->Handle());
    if (!LoadModel(model, path, err))
        return 1;
    HostBlock* block = ChooseBlock(model, blockName, err);
    if (!block)
        return 1;
    // The block's own count is kept so that it can be restored after a cancel; only OutputCount is
    // restored, and the file is left unsaved.
    const uint8_t outputCount = block->IO.OutputCount;
    block->IO.OutputCount = kNotConfirmed;
    model.Library().CallParameterDialogDLL(block->Record.get(), &block->IO);
    if (block->IO.OutputCount == kNotConfirmed) {
        block->IO.OutputCount = outputCount;
        out << "Cancelled; " << path << " is unchanged.\n";
        return 0;
    }
    if (!model.Save(path, error)) {
        err << "korva: " << error << "\n";
        return 1;
    }
    out << "Saved " << path << ".\n";
    return 0;
}

}  // namespace

// Must be called before RunCommand for edit to work; it replaces any factory installed earlier.
void SetHostWindowFactory(HostWindowFactory factory) {
    hostWindowFactory = std::move(factory);
}

// The first argument selects the command and the rest go to it. With no command, the usage goes to
// err with status 2; a help request prints it to out with status 0.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        out << kUsage;
        return 0;
    }
    if (command == "new")
        return CommandNew(rest, out, err);
    if (command == "set")
        return CommandSet(rest, out, err);
    if (command == "info")
        return CommandInfo(rest, out, err);
    if (command == "run")
        return CommandRun(rest, out, err);
    if (command == "edit")
        return CommandEdit(rest, out, err);
    err << "korva: unknown command \"" << command << "\"\n" << kUsage;
    return 2;
}

}  // namespace korva
