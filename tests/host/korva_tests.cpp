// korva end to end: the program run as a child process on model files in a private folder, with
// the real block library and the fault-injecting OPC server in a private registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korva_process.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace korva::test {
namespace {

// Lines puts "\r\n" after every line, the last one included, because model files use CRLF line
// ends: {"a", "b"} gives "a\r\nb\r\n" and an empty list gives "". The tests build both the files
// they write and the text they expect with it, so the two always agree on line ends.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Every test runs the built korva program as a child process. The suite shares one private
// registry, with the fault server registered in it, and one runtime folder. Each test gets a fresh
// model folder of its own.
class KorvaTest : public ::testing::Test {
  protected:
    // The registry has to exist before the fault server can be registered in it. XDG_RUNTIME_DIR
    // is set in this process's environment once, before any test starts a child.
    static void SetUpTestSuite() {
        registry_ = new PrivateRegistry;
        ASSERT_EQ(RegisterFaultServer(), S_OK);
        runtime_ = MakeTempDirectory("korva-runtime-");
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // Undoes SetUpTestSuite in reverse order: the runtime folder is removed, then the registry
    // that was allocated with new is deleted.
    static void TearDownTestSuite() {
        RemoveTree(runtime_);
        delete registry_;
    }
    // A fresh folder per test, removed in TearDown, so FolderEntries sees only the files the
    // current test and its children made.
    void SetUp() override { folder_ = MakeTempDirectory("korva-models-"); }
    void TearDown() override { RemoveTree(folder_); }

    // Runs the program at KORVA_PROGRAM_PATH with these arguments. The tests read its exit code
    // and its captured stdout and stderr from the result.
    ProcessResult Korva(const std::vector<std::string>& args) {
        return RunProgram(KORVA_PROGRAM_PATH, args);
    }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // Binary mode writes the text byte for byte, so CRLF and LF cases reach the program as given.
    // The stream is a temporary, so the file is closed and complete before the next statement
    // runs.
    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // Returns bare file names in directory order, which is unspecified. Tests that expect more
    // than one entry sort the list before comparing.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Static so the static suite hooks can reach them. registry_ is owned by the suite and deleted
    // in TearDownTestSuite.
    static PrivateRegistry* registry_;
    static std::string runtime_;
    std::string folder_;
};
PrivateRegistry* KorvaTest::registry_ = nullptr;
std::string KorvaTest::runtime_;

// The top level and each subcommand must answer --help with exit code 0 and a usage text on
// stdout. args[0] labels a failure, which for a subcommand is its command name.
TEST_F(KorvaTest, EveryCommandHasHelp) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"new", "--help"},
                                          {"set", "--help"},
                                          {"info", "--help"},
                                          {"run", "--help"},
                                          {"edit", "--help"}}) {
        const ProcessResult result = Korva(args);
        EXPECT_EQ(result.exitCode, 0) << args[0];
        EXPECT_NE(result.out.find("Usage: korva"), std::string::npos) << args[0];
    }
}

// Exit code 2 marks a usage error, kept apart from 1, the code for a command that fails. The model
// file exists but is empty, so each case fails on its arguments and not on a missing file. Every
// case must also explain itself on stderr. The cases cover no command, an unknown command, a
// missing model, zero steps, --steps with --duration, a negative or NaN step, an unknown option,
// new without a library or block name, and pause or update-rate values that are words or negative.
TEST_F(KorvaTest, BadUsageExitsWithTwo) {
    WriteFile("m.kmd", "");
    const std::string m = Path("m.kmd");
    for (std::vector<std::string> args :
         {std::vector<std::string>{},
          {"bogus"},
          {"run"},
          {"run", m, "--steps", "0"},
          {"run", m, "--steps", "5", "--duration", "1"},
          {"run", m, "--step", "-1"},
          {"run", m, "--step", "nan"},
          {"run", m, "--frobnicate"},
          {"new", m},
          {"new", m, "--library", "libvirelon.so"},
          {"new", m, "--server", "X"},
          {"new", m, "--library", "libvirelon.so", "--name", "B", "--pause", "soon"},
          {"new", m, "--library", "libvirelon.so", "--name", "B", "--pause", "-5"},
          {"new", m, "--library", "libvirelon.so", "--name", "B", "--update-rate", "-5"},
          {"new", m, "--library", "libvirelon.so", "--name", "B", "--update-rate", "-1"},
          {"set", m},
          {"info"}}) {
        const ProcessResult result = Korva(args);
        // PrintToString prints the whole argument vector, so a failing case can be told apart from
        // the others.
        EXPECT_EQ(result.exitCode, 2) << ::testing::PrintToString(args) << result.err;
        EXPECT_FALSE(result.err.empty()) << ::testing::PrintToString(args);
    }
}

// Each --name starts a block, and the options after it apply to that block, so "Spare" gets only
// defaults. In the expected file each block is its record lines between "block NAME" and "end
// block". Where Tank 1 has 20 (--pause) and 250 (--update-rate), Spare's default record has 100
// and 0.
TEST_F(KorvaTest, NewWritesTheModelAndInfoShowsIt) {
    const std::string m = Path("plant.kmd");
    const ProcessResult made = Korva(
        {"new", m, "--library", "libvirelon.so", "--name", "Tank 1", "--server", "OPCFault.Server",
         "--item", "Number.R8", "--item", "Plant.Line1.Section4.Device17.Temperature.Value",
         "--log", "--pause", "20", "--update-rate", "250", "--name", "Spare"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(ReadAll(m), Lines({"KORVA MODEL 1",
                                 "library libvirelon.so",
                                 "block Tank 1",
                                 "801265",
                                 "",
                                 "OPCFault.Server",
                                 "2",
                                 "Number.R8",
                                 "Plant.Line1.Section4.Device17.Temperature.Value",
                                 "1",
                                 "0",
                                 "1",
                                 "20",
                                 "250",
                                 "end block",
                                 "block Spare",
                                 "801265",
                                 "",
                                 "",
                                 "0",
                                 "0",
                                 "0",
                                 "0",
                                 "100",
                                 "0",
                                 "end block",
                                 "end model"}));

    // info reads the model back through the library. A block that has outputs can simulate, and
    // one without outputs cannot. Output names are cut to 40 characters:
    // "Plant.Line1.Section4.Device17.Temperatur" is exactly the first 40 characters of the second
    // item. The "\n" in the expected text proves nothing follows the cut.
    const ProcessResult info = Korva({"info", m});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const char* expected :
         {"Library: OPC Client Input", "Block \"Tank 1\"", "Can simulate: yes", "Outputs: 2",
          "Plant.Line1.Section4.Device17.Temperatur\n",  // the output name, cut at 40
          "Run log: on", "Pause: fixed, 20 ms", "Group update rate: 250 ms", "Block \"Spare\"",
          "Can simulate: no", "Outputs: 0"})
        EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
}

// A model of two blocks. set with --block B changes only B: its server, one added item, and the
// flag set by --check-state. Block A keeps its empty server and zero items.
TEST_F(KorvaTest, SetChangesOneBlockAndSavesAtomically) {
    const std::string m = Path("m.kmd");
    ASSERT_EQ(
        Korva({"new", m, "--library", "libvirelon.so", "--name", "A", "--name", "B"}).exitCode, 0);
    const ProcessResult set = Korva({"set", m, "--block", "B", "--server", "OPCFault.Server",
                                     "--add-item", "Bool.True", "--check-state"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    const std::string text = ReadAll(m);
    EXPECT_NE(
        text.find(Lines({"block B", "801265", "", "OPCFault.Server", "1", "Bool.True", "0", "1"})),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(Lines({"block A", "801265", "", "", "0"})), std::string::npos);
    // Only m.kmd is left in the folder, so any temporary file the save went through is gone again.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"m.kmd"}) << "no temporary file left";

    // With two blocks in the model, set without --block cannot choose one and exits 1. A --block
    // name not in the model also exits 1. Neither command changes a byte of the file.
    const ProcessResult ambiguous = Korva({"set", m, "--server", "X"});
    EXPECT_EQ(ambiguous.exitCode, 1);
    EXPECT_NE(ambiguous.err.find("name one with --block"), std::string::npos);
    const ProcessResult unknown = Korva({"set", m, "--block", "C", "--server", "X"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(ReadAll(m), text) << "failed commands leave the model alone";
}

// Limits are checked before anything is written. 51 items is one more than the 50 allowed, and a
// 999-character item is one past 998. A server name the program reports as outside the system code
// page is refused too. Since all three fail, the folder stays empty.
TEST_F(KorvaTest, NewRefusesWhatTheRecordCannotHold) {
    const std::string m = Path("m.kmd");
    std::vector<std::string> args = {"new", m, "--library", "libvirelon.so", "--name", "B"};
    for (int k = 0; k < 51; ++k)
        args.insert(args.end(), {"--item", "I" + std::to_string(k)});
    ProcessResult result = Korva(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("at most 50 items"), std::string::npos) << result.err;
    result = Korva(
        {"new", m, "--library", "libvirelon.so", "--name", "B", "--item", std::string(999, 'x')});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("longer than 998"), std::string::npos) << result.err;
    result = Korva(
        {"new", m, "--library", "libvirelon.so", "--name", "B", "--server", "\xE4\xB8\xAD.Server"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("system code page"), std::string::npos) << result.err;
    EXPECT_TRUE(FolderEntries().empty()) << "no model is written";
}

// new refuses to replace an existing file, exits 1 and keeps its content. With --force it
// overwrites the file. rfind(prefix, 0) == 0 tests that the new text starts with the header.
TEST_F(KorvaTest, NewKeepsAnExistingModelUnlessForced) {
    const std::string m = Path("m.kmd");
    WriteFile("m.kmd", "mine");
    EXPECT_EQ(Korva({"new", m, "--library", "libvirelon.so", "--name", "B"}).exitCode, 1);
    EXPECT_EQ(ReadAll(m), "mine");
    EXPECT_EQ(Korva({"new", m, "--library", "libvirelon.so", "--name", "B", "--force"}).exitCode,
              0);
    EXPECT_EQ(ReadAll(m).rfind("KORVA MODEL 1\r\n", 0), 0u);
}

// Two load failures, each named in the error. One library cannot be loaded at all (checked with
// info). The other loads but lacks the DisposeUserDLL entry point (checked with run).
TEST_F(KorvaTest, MissingLibraryOrEntryPointIsNamed) {
    WriteFile("missing.kmd", Lines({"KORVA MODEL 1", "library libnosuchblock.so", "end model"}));
    ProcessResult result = Korva({"info", Path("missing.kmd")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("cannot load the block library"), std::string::npos) << result.err;

    // PARTIAL_BLOCK_PATH is joined to "library " by literal concatenation, so it must expand to a
    // string literal.
    WriteFile("partial.kmd", Lines({"KORVA MODEL 1", "library " PARTIAL_BLOCK_PATH, "end model"}));
    result = Korva({"run", Path("partial.kmd")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("lacks the entry point DisposeUserDLL"), std::string::npos)
        << result.err;
}

TEST_F(KorvaTest, DamagedModelFilesAreRefused) {
    // A complete, well-formed nine-line block record. The cases that need a valid block around
    // their one defect use it.
    const std::string record =
        Lines({"801265", "", "OPCFault.Server", "0", "0", "0", "0", "100", "0"});
    // what labels a failure, text is the whole file, and message is a fragment that must appear on
    // stderr.
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // The header must be exactly "KORVA MODEL 1" with CRLF: an LF-only file counts as no model at
    // all. "ends early" stops a record in the middle of a number. "record too short" lacks fields,
    // so the record read does not stop at "end block".
    const Case cases[] = {
        {"empty", "", "is not a korva model file"},
        {"another header", Lines({"KORVA MODEL 2"}), "is not a korva model file"},
        {"LF line ends", "KORVA MODEL 1\nlibrary libvirelon.so\n", "is not a korva model file"},
        {"no library line", Lines({"KORVA MODEL 1", "block B"}), "library NAME"},
        {"ends early", Lines({"KORVA MODEL 1", "library libvirelon.so", "block B"}) + "8012",
         "does not end where"},
        {"record too short",
         Lines({"KORVA MODEL 1", "library libvirelon.so", "block B", "801265", "", "S", "2", "One",
                "end block", "end model"}),
         "does not end where"},
        {"no end model",
         Lines({"KORVA MODEL 1", "library libvirelon.so", "block B"}) + record +
             Lines({"end block"}),
         "ends before \"end model\""},
        {"stray line", Lines({"KORVA MODEL 1", "library libvirelon.so", "blok B"}),
         "expected \"block NAME\""},
        {"twice the same name",
         Lines({"KORVA MODEL 1", "library libvirelon.so", "block B"}) + record +
             Lines({"end block", "block B"}) + record + Lines({"end block", "end model"}),
         "two blocks are named"},
        {"data after the end",
         Lines({"KORVA MODEL 1", "library libvirelon.so", "end model", "more"}), "data follows"},
    };
    // Every case reuses d.kmd. WriteFile truncates it, so no text is left over from the case
    // before.
    for (const Case& c : cases) {
        WriteFile("d.kmd", c.text);
        const ProcessResult result = Korva({"info", Path("d.kmd")});
        EXPECT_EQ(result.exitCode, 1) << c.what;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    }
}

// A block that meets a damaged line keeps its defaults and stops behind the record, where the
// host finds "end block": the host must notice all the same and never save those defaults.
TEST_F(KorvaTest, RecordThatDoesNotReadBackStopsEveryCommand) {
    // Builds a model that is valid except for its last record line, the update rate, which the
    // loop replaces.
    auto model = [](const std::string& updateRateLine) {
        return Lines({"KORVA MODEL 1", "library libvirelon.so", "block Victim", "801265", "",
                      "OPCFault.Server", "1", "Number.R8", "1", "0", "1", "20", updateRateLine,
                      "end block", "end model"});
    };
    // Each value damages that line: a trailing space, a fraction, a number beyond 32 bits, an
    // empty line, and letters. For each one, info, set and run must all exit 1, and set must leave
    // the file untouched.
    for (const char* line : {"0 ", "0.5", "4294967296", "", "x"}) {
        WriteFile("victim.kmd", model(line));
        const std::string m = Path("victim.kmd");
        const std::string before = ReadAll(m);
        const ProcessResult info = Korva({"info", m});
        EXPECT_EQ(info.exitCode, 1) << "\"" << line << "\"\n" << info.out;
        EXPECT_NE(info.err.find("block \"Victim\" did not take its parameter record"),
                  std::string::npos)
            << info.err;
        const ProcessResult set = Korva({"set", m, "--pause", "50"});
        EXPECT_EQ(set.exitCode, 1) << "\"" << line << "\"";
        EXPECT_EQ(ReadAll(m), before) << "\"" << line << "\": the model is left as it was";
        EXPECT_EQ(Korva({"run", m, "--steps", "1"}).exitCode, 1) << "\"" << line << "\"";
    }

    // Intact records the block writes differently still load, and a save brings them up to
    // date: a record of an older version without the update rate, and numbers with a sign.
    WriteFile("old.kmd", Lines({"KORVA MODEL 1", "library libvirelon.so", "block Old", "259", "",
                                "OPCFault.Server", "1", "Number.R8", "1", "0", "1", "+20",
                                "end block", "end model"}));
    const ProcessResult set = Korva({"set", Path("old.kmd"), "--update-rate", "250"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(ReadAll(Path("old.kmd"))
                  .find(Lines({"block Old", "801265", "", "OPCFault.Server", "1", "Number.R8", "1",
                               "0", "1", "20", "250", "end block"})),
              std::string::npos)
        << ReadAll(Path("old.kmd"));
}

// A set through a symbolic link must write into the target and leave the link a link, with no
// third file left behind. The link target "real.kmd" is relative, so it resolves in the link's own
// folder.
TEST_F(KorvaTest, SetWritesThroughALinkAndKeepsAReadOnlyModel) {
    const std::string real = Path("real.kmd"), link = Path("link.kmd");
    ASSERT_EQ(Korva({"new", real, "--library", "libvirelon.so", "--name", "B"}).exitCode, 0);
    ASSERT_EQ(::symlink("real.kmd", link.c_str()), 0);
    const ProcessResult set = Korva({"set", link, "--server", "OPCFault.Server"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
    EXPECT_NE(ReadAll(real).find("\r\nOPCFault.Server\r\n"), std::string::npos) << ReadAll(real);
    std::vector<std::string> entries = FolderEntries();
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"link.kmd", "real.kmd"}));

    // With the target read-only (0444), set is refused by either name with a message naming
    // read-only. new --force is refused too, and the content stays the same.
    ASSERT_EQ(::chmod(real.c_str(), 0444), 0);
    const std::string before = ReadAll(real);
    for (const std::string& path : {real, link}) {
        const ProcessResult refused = Korva({"set", path, "--pause", "50"});
        EXPECT_EQ(refused.exitCode, 1) << path;
        EXPECT_NE(refused.err.find("read-only"), std::string::npos) << refused.err;
        EXPECT_EQ(ReadAll(real), before) << path;
    }
    EXPECT_EQ(Korva({"new", real, "--library", "libvirelon.so", "--name", "C", "--force"}).exitCode,
              1);
    EXPECT_EQ(ReadAll(real), before);
}

// Two models are made, plus two more names for m: a symbolic link alias.csv and a hard link
// hard.csv. run must refuse any CSV path that is the model itself, another name for it, or another
// model file. Both models must stay byte for byte as they were.
TEST_F(KorvaTest, RunWritesNoCsvOverAModel) {
    const std::string m = Path("m.kmd"), other = Path("other.kmd");
    for (const std::string& path : {m, other})
        ASSERT_EQ(Korva({"new", path, "--library", "libvirelon.so", "--name", "B", "--server",
                         "OPCFault.Server", "--item", "Number.R8"})
                      .exitCode,
                  0);
    ASSERT_EQ(::symlink("m.kmd", Path("alias.csv").c_str()), 0);
    ASSERT_EQ(::link(m.c_str(), Path("hard.csv").c_str()), 0);
    const std::string model = ReadAll(m), otherModel = ReadAll(other);
    for (const std::string& csv : {m, Path("alias.csv"), Path("hard.csv"), other}) {
        const ProcessResult run = Korva({"run", m, "--steps", "1", "--csv", csv});
        EXPECT_EQ(run.exitCode, 1) << csv;
        EXPECT_FALSE(run.err.empty()) << csv;
        EXPECT_EQ(ReadAll(m), model) << csv;
        EXPECT_EQ(ReadAll(other), otherModel) << csv;
    }
    // Any other file is the user's to replace.
    WriteFile("old.csv", "time\n");
    EXPECT_EQ(Korva({"run", m, "--steps", "1", "--csv", Path("old.csv")}).exitCode, 0);
    EXPECT_EQ(ReadAll(Path("old.csv")).rfind("time,Number.R8\n", 0), 0u);
}

// A block with no server and no items cannot simulate. run stops with exit 1 before it creates the
// CSV file.
TEST_F(KorvaTest, BlockThatCannotSimulateStopsTheRun) {
    const std::string m = Path("m.kmd");
    ASSERT_EQ(Korva({"new", m, "--library", "libvirelon.so", "--name", "Idle"}).exitCode, 0);
    const ProcessResult result = Korva({"run", m, "--steps", "2", "--csv", Path("out.csv")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("block \"Idle\" cannot simulate"), std::string::npos) << result.err;
    EXPECT_EQ(::access(Path("out.csv").c_str(), F_OK), -1) << "nothing was started";
}

// Four fault-server items in one block. A duration of 1 with a step of 0.25 gives 4 steps, at
// times 0, 0.25, 0.5 and 0.75; no step is made at t = 1. Each row holds the values the fault
// server hands out for these items.
TEST_F(KorvaTest, RunWritesEveryStepAsCsv) {
    const std::string m = Path("m.kmd");
    ASSERT_EQ(Korva({"new", m, "--library", "libvirelon.so", "--name", "B", "--server",
                     "OPCFault.Server", "--item", "Number.R8", "--item", "Bool.True", "--item",
                     "Text.Comma", "--item", "Text.Thousands"})
                  .exitCode,
              0);
    const ProcessResult run =
        Korva({"run", m, "--duration", "1", "--step", "0.25", "--csv", Path("out.csv")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAll(Path("out.csv")),
              "time,Number.R8,Bool.True,Text.Comma,Text.Thousands\n"
              "0,2.5,5,3.5,-77777\n"
              "0.25,2.5,5,3.5,-77777\n"
              "0.5,2.5,5,3.5,-77777\n"
              "0.75,2.5,5,3.5,-77777\n");
    EXPECT_NE(run.out.find("Ran 4 steps of 0.25 s (1 s simulated)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Number.R8"), std::string::npos) << "the summary names the outputs";

    // With "--csv -" the table goes to stdout, so the summary moves to stderr and the stdout text
    // holds only the CSV.
    const ProcessResult toStdout = Korva({"run", m, "--steps", "1", "--csv", "-"});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out,
              "time,Number.R8,Bool.True,Text.Comma,Text.Thousands\n"
              "0,2.5,5,3.5,-77777\n");
    EXPECT_NE(toStdout.err.find("Ran 1 steps"), std::string::npos) << "the summary goes aside";

    // Times are step count times step, as decimals.
    const ProcessResult tenths = Korva({"run", m, "--steps", "4", "--step", "0.1", "--csv", "-"});
    ASSERT_EQ(tenths.exitCode, 0) << tenths.err;
    std::vector<std::string> times;
    // at is the position of a line's "\n". Each data line's time runs from at + 1 up to the next
    // comma. The loop ends once the "\n" found is the last character of the output.
    for (size_t at = tenths.out.find('\n'); at + 1 < tenths.out.size();
         at = tenths.out.find('\n', at + 1))
        times.push_back(tenths.out.substr(at + 1, tenths.out.find(',', at) - at - 1));
    // Four steps of 0.1 must print 0.3 and not the binary product of 3 and 0.1, which in full
    // precision is 0.30000000000000004.
    EXPECT_EQ(times, (std::vector<std::string>{"0", "0.1", "0.2", "0.3"})) << tenths.out;
    EXPECT_NE(tenths.err.find("Ran 4 steps of 0.1 s (0.4 s simulated)"), std::string::npos)
        << tenths.err;
}

// A realtime run of long steps gets a signal while it waits for its second step: it ends at
// once, without that step, and as a finished run does: every block's end of run, so its run log
// ends with "EndSimulation at". The block library is a copy in the test's folder, where its run
// log then lies.
TEST_F(KorvaTest, SignalsEndARealtimeRunAtOnceAndCleanly) {
    // Copies the library into the test folder, so that its run log is written there.
    const std::string library = Path("libvirelon.so");
    std::filesystem::copy_file(VIRELON_LIBRARY_PATH, library);
    // The copy finds the libraries it needs in the build's folder.
    const std::string bin = std::filesystem::path(KORVA_PROGRAM_PATH).parent_path().string();
    ChildOptions options;
    // Adds the build folder and its fixtures subfolder to the copy's library search path.
    options.environment = {"LD_LIBRARY_PATH=" + bin + ":" + bin + "/fixtures"};
    // Far below the step: a run that waits for its next step overstays it.
    options.deadline = std::chrono::seconds(20);
    const std::string m = Path("m.kmd");
    // RunChild is used instead of Korva so that new runs with the same environment and deadline as
    // the runs below.
    const ChildResult made = RunChild(KORVA_PROGRAM_PATH,
                                      {"new", m, "--library", library, "--name", "Slow", "--server",
                                       "OPCFault.Server", "--item", "Number.R8", "--log"},
                                      options);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The same run is checked once for each of SIGINT, SIGTERM and SIGHUP. The run log is deleted
    // at the end of every round, so each round finds exactly one.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Child korva(KORVA_PROGRAM_PATH,
                    {"run", m, "--steps", "3", "--step", "120", "--realtime", "--csv", "-"},
                    options);
        std::string header, first;
        // Reading the header and the first data line before signalling makes the signal land in
        // the wait for step two, not during startup.
        ASSERT_TRUE(korva.ReadLine(header));
        ASSERT_TRUE(korva.ReadLine(first)) << "the first step's line comes as the step ends";
        EXPECT_EQ(first, "0,2.5\n");
        ASSERT_TRUE(korva.Signal(signal));
        const ChildResult result = korva.Wait();
        ASSERT_FALSE(result.timedOut) << "the run waited for its next step";
        // Signal 0 with exit code 0 shows the program handled the signal and exited normally, not
        // that the signal killed it.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "") << "no step after the signal";
        EXPECT_NE(result.err.find("Stopped after 1 steps of 120 s (120 s simulated)"),
                  std::string::npos)
            << result.err;

        std::vector<std::string> logs;
        for (const std::string& name : FolderEntries())
            if (name.rfind("Virin_", 0) == 0)
                logs.push_back(name);
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = ReadAll(Path(logs[0]));
        EXPECT_EQ(log.rfind("InitSimulation at ", 0), 0u) << log;
        // The search starts at size() - 3 to step over the log's final "\r\n", so last is the
        // break before the last line. With no such break the log has one line, which starts at 0.
        // 17 is the length of "EndSimulation at ".
        const size_t last = log.rfind("\r\n", log.size() - 3);
        EXPECT_EQ(log.compare(last == std::string::npos ? 0 : last + 2, 17, "EndSimulation at "), 0)
            << log;
        std::filesystem::remove(Path(logs[0]));
    }
}

// Two blocks share one CSV, each column named block/item. "B,2" holds a comma, so its whole column
// name is quoted. The second row's time, 0.1, is the step used when none is given.
TEST_F(KorvaTest, SeveralBlocksRunTogether) {
    const std::string m = Path("m.kmd");
    ASSERT_EQ(Korva({"new", m, "--library", "libvirelon.so", "--name", "A", "--server",
                     "OPCFault.Server", "--item", "Number.I4", "--name", "B,2", "--server",
                     "OPCFault.Server", "--item", "Number.R8"})
                  .exitCode,
              0);
    const ProcessResult run = Korva({"run", m, "--steps", "2", "--csv", "-"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "time,A/Number.I4,\"B,2/Number.R8\"\n0,42,2.5\n0.1,42,2.5\n");
}

// The dialog itself is driven in tests/plugin/ui (korva_edit_tests).
TEST_F(KorvaTest, EditOfAMissingModelFails) {
    // edit of a model file that does not exist exits 1, and the error names the file.
    const ProcessResult result = Korva({"edit", Path("m.kmd")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("m.kmd"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace korva::test
