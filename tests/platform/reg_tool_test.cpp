// The reg tool run as a process on the test's private registry: round trips, messages and
// exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/private_registry.h"

// posix_spawn gets this process's own environment, so each tool run sees the same private
// KORVA_REGISTRY that the in-process TRegistry objects use.
extern char** environ;

namespace {

// exitCode stays -1 when the tool could not be started or did not end, so any check of the exit
// code then fails as well.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string; the refused-export check relies on this
// for a file that was never created.
std::string ReadFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// The temporary stream truncates the file, and binary mode keeps hand-written "\r\n" line ends as
// they are.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Each test gets a fresh private registry, and every Run and TRegistry in the test works on that
// same registry.
class RegToolTest : public ::testing::Test {
  protected:
    // Runs the tool with the test's environment (its private KORVA_REGISTRY), the standard
    // input from a file (by default /dev/null: no terminal, so nothing is confirmed) and the
    // outputs in files.
    Outcome Run(const std::vector<std::string>& arguments, const std::string& input = "/dev/null") {
        // Both output files are reused and truncated on each Run, so an Outcome holds only the
        // output of its own run.
        const std::string outPath = work_ + "/stdout";
        const std::string errPath = work_ + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 0 is opened on the given file in the child only; the test process's own
        // standard input is untouched.
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // argv[0] is the tool's path. The strings in `all` must outlive the argv pointers taken
        // into them, until posix_spawn has copied them.
        std::vector<std::string> all{REG_TOOL_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        // The argument vector must end with a null pointer for posix_spawn.
        argv.push_back(nullptr);
        pid_t child = 0;
        Outcome outcome;
        // posix_spawn returns an error number rather than setting errno; zero means the child
        // started.
        const int spawned =
            posix_spawn(&child, REG_TOOL_PATH, &actions, nullptr, argv.data(), environ);
        // The file actions are released before the result is checked, so neither branch leaks
        // them.
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << REG_TOOL_PATH;
            return outcome;
        }
        // The wait is bounded at one minute, so a hung tool fails this test instead of blocking
        // the run.
        const korva::test::ChildResult ended =
            korva::test::WaitForChild(child, std::chrono::minutes(1));
        if (ended.timedOut) {
            ADD_FAILURE() << "reg did not end";
            return outcome;
        }
        outcome.exitCode = ended.exitCode;
        // The files are read only after the child has ended, so they hold all of its output.
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        return outcome;
    }

    std::string Path(const std::string& name) const { return work_ + "/" + name; }

    korva::test::PrivateRegistry privateRegistry_;
    // This member must stay declared after privateRegistry_, because members are built in
    // declaration order and this one reads the registry's directory.
    const std::string work_ = privateRegistry_.directory();
};

// Fills the private registry through TRegistry in this process; the tests then check what the tool
// shows or changes. A failed ASSERT returns only from this helper, not from the calling test.
void Populate() {
    TRegistry registry;
    // The second argument lets OpenKey create the missing keys. The tree lands under
    // HKEY_CURRENT_USER, where the tests export and query it.
    ASSERT_TRUE(registry.OpenKey("Software\\Felmaran\\Quintor 8\\General Settings", true));
    // Non-ASCII letters and embedded quotes test the escaping in export and the byte-exact round
    // trip.
    ASSERT_TRUE(registry.WriteString("Default User", "Jürgen \"JD\" Doe"));
    // A trailing backslash must survive export escaping and re-import.
    ASSERT_TRUE(registry.WriteString("Temp Path", "C:\\Temp\\"));
    // The empty name is the key's default value, shown as "(Default)" by query.
    ASSERT_TRUE(registry.WriteString("", "default text"));
    ASSERT_TRUE(registry.WriteString("Two Lines", "one\ntwo"));
    // Later shown by query as REG_DWORD 0x10.
    ASSERT_TRUE(registry.WriteInteger("Default Float Width", 16));
    RegValue value;
    value.type = REG_BINARY;
    // The bytes wrap modulo 256: i = 86 gives 258, stored as 2.
    for (int i = 0; i < 100; ++i)
        value.data.push_back(static_cast<uint8_t>(i * 3));
    ASSERT_TRUE(registry.WriteValue("Blob", value));
    // The value is reset so that the binary data does not stay attached to the REG_QWORD value.
    value = {};
    value.type = REG_QWORD;
    // 2^40 does not fit in 32 bits, so reading it back checks that a qword is not truncated.
    value.number = 1ull << 40;
    ASSERT_TRUE(registry.WriteValue("Big", value));
    value = {};
    value.type = REG_MULTI_SZ;
    value.data = MultiStringData({"a", "b c"});
    ASSERT_TRUE(registry.WriteValue("List", value));
    // The leading backslash starts the path at the root rather than at the key opened above; the
    // query test lists Empty under Quintor 8.
    ASSERT_TRUE(registry.CreateKey("\\Software\\Felmaran\\Quintor 8\\Empty"));
    // Quintor 7 has no values and no sub-keys; exported alone, it gives just the header and its
    // key line.
    ASSERT_TRUE(registry.CreateKey("\\Software\\Felmaran\\Quintor 7"));
}

TEST_F(RegToolTest, ExportDeleteImportGivesBackTheSameTree) {
    Populate();
    const std::string before = Path("before.reg");
    // Export, delete and import use the short, long and lower-case hive names, so hive names are
    // matched in any of these forms.
    Outcome exported = Run({"export", "HKCU\\Software\\Felmaran", before});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;

    Outcome deleted = Run({"delete", "HKEY_CURRENT_USER\\Software\\Felmaran", "/f"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    TRegistry registry;
    // A new TRegistry sees the deletion made by the tool process.
    EXPECT_FALSE(registry.KeyExists("Software\\Felmaran"));

    Outcome imported = Run({"import", before});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(imported.out, "The operation completed successfully.\n");

    const std::string after = Path("after.reg");
    ASSERT_EQ(Run({"export", "hkcu\\software\\felmaran", after}).exitCode, 0);
    // Exports are compared byte for byte, so an import that changed order, escaping or types would
    // fail here.
    EXPECT_EQ(ReadFile(after), ReadFile(before));
    ASSERT_TRUE(registry.OpenKey("Software\\Felmaran\\Quintor 8\\General Settings", false));
    EXPECT_EQ(registry.ReadString("Default User"), "Jürgen \"JD\" Doe");
    EXPECT_EQ(registry.ReadString("Two Lines"), "one\ntwo");
    EXPECT_EQ(registry.ReadValue("Big")->number, 1ull << 40);
}

TEST_F(RegToolTest, ImportsAHandWrittenFileWithEscapesAndHexValues) {
    const std::string file = Path("hand.reg");
    // CRLF line ends, a backslash continuing the hex line, and escaped quotes and backslashes.
    // Once imported, the two hex lines give one REG_BINARY shown as DEADBEEF, and hex(2) gives a
    // REG_EXPAND_SZ value.
    WriteFile(file,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.pdf]\r\n"
              "@=\"PdfFile\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\PdfFile\\shell\\open\\command]\r\n"
              "@=\"\\\"C:\\\\Program Files\\\\Reader\\\\Reader.exe\\\" \\\"%1\\\"\"\r\n"
              "\"Flags\"=hex:de,ad,\\\r\n"
              "  be,ef\r\n"
              "\"Where\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\r\n");
    Outcome imported = Run({"import", file});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    Outcome query = Run({"query", "HKCR\\PdfFile\\shell\\open\\command"});
    ASSERT_EQ(query.exitCode, 0) << query.err;
    // Query prints an empty line, the full key name, then one line per value: four spaces, name,
    // type and data, each separated by four spaces. The default value is shown as (Default).
    EXPECT_EQ(query.out,
              "\nHKEY_CLASSES_ROOT\\PdfFile\\shell\\open\\command\n"
              "    (Default)    REG_SZ    \"C:\\Program Files\\Reader\\Reader.exe\" \"%1\"\n"
              "    Flags    REG_BINARY    DEADBEEF\n"
              "    Where    REG_EXPAND_SZ    %PATH%\n");
    // /ve limits the output to the key's default value.
    Outcome one = Run({"query", "HKCR\\.pdf", "/ve"});
    EXPECT_EQ(one.out, "\nHKEY_CLASSES_ROOT\\.pdf\n    (Default)    REG_SZ    PdfFile\n");
}

// Import is all or nothing: the file's valid changes before the bad line must leave no trace
// either.
TEST_F(RegToolTest, ABrokenFileIsReportedWithItsLineAndImportsNothing) {
    Populate();
    const std::string before = Path("before.reg");
    ASSERT_EQ(Run({"export", "HKCU\\Software", before}).exitCode, 0);
    const std::string broken = Path("broken.reg");
    WriteFile(broken,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKCU\\Software\\Felmaran\\Quintor 8\\General Settings]\n"
              "\"Default User\"=\"changed\"\n"
              "[-HKCU\\Software\\Felmaran\\Quintor 7]\n"
              "[HKCU\\Software\\New]\n"
              "\"x\"=dword:xyz\n");
    Outcome imported = Run({"import", broken});
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_NE(imported.err.find(broken + ":7: a dword value needs"), std::string::npos)
        << imported.err;
    const std::string after = Path("after.reg");
    ASSERT_EQ(Run({"export", "HKCU\\Software", after}).exitCode, 0);
    // An unchanged export proves that none of the earlier lines of the broken file were applied.
    EXPECT_EQ(ReadFile(after), ReadFile(before));
}

// Every case writes into the same key with /f, so the two default-value cases overwrite each
// other.
TEST_F(RegToolTest, AddsValuesOfEveryType) {
    struct Case {
        std::vector<std::string> add;
        std::string shown;
    } cases[] = {
        {{"/v", "s", "/d", "text with \\ and \""}, "s    REG_SZ    text with \\ and \""},
        {{"/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%HOME%"}, "e    REG_EXPAND_SZ    %HOME%"},
        {{"/v", "d", "/t", "reg_dword", "/d", "4294967295"}, "d    REG_DWORD    0xffffffff"},
        {{"/v", "h", "/t", "REG_DWORD", "/d", "0x1F"}, "h    REG_DWORD    0x1f"},
        {{"/v", "q", "/t", "REG_QWORD", "/d", "0x123456789"}, "q    REG_QWORD    0x123456789"},
        {{"/v", "b", "/t", "REG_BINARY", "/d", "00ff10"}, "b    REG_BINARY    00FF10"},
        {{"/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}, "m    REG_MULTI_SZ    a\\0b"},
        {{"/v", "m2", "/t", "REG_MULTI_SZ", "/d", "a;b", "/s", ";"}, "m2    REG_MULTI_SZ    a\\0b"},
        {{"/v", "n", "/t", "REG_NONE"}, "n    REG_NONE    "},
        {{"/ve", "/d", "dflt"}, "(Default)    REG_SZ    dflt"},
        {{"/d", "implied default"}, "(Default)    REG_SZ    implied default"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"add", "HKCU\\Software\\Typed"};
        arguments.insert(arguments.end(), c.add.begin(), c.add.end());
        arguments.push_back("/f");
        Outcome added = Run(arguments);
        ASSERT_EQ(added.exitCode, 0) << c.shown << ": " << added.err;
        std::vector<std::string> query{"query", "HKCU\\Software\\Typed"};
        // Each case has at least one argument, so c.add[0] exists. A case without /v checks the
        // default value through /ve.
        if (c.add[0] == "/v") {
            query.push_back("/v");
            query.push_back(c.add[1]);
        } else {
            query.push_back("/ve");
        }
        Outcome shown = Run(query);
        EXPECT_EQ(shown.out, "\nHKEY_CURRENT_USER\\Software\\Typed\n    " + c.shown + "\n");
    }
}

// The cases show exit code 2 for bad command lines and 1 for requests that fail on the registry or
// on files.
TEST_F(RegToolTest, RefusesBadInputWithAClearMessage) {
    Populate();
    WriteFile(Path("exists.reg"), "x");
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {{}, 2, "Usage: reg COMMAND"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"query", "HKLM\\Software"}, 1, "unknown hive \"HKLM\""},
        {{"query", "HKCU\\Software\\Missing"},
         1,
         "cannot open HKEY_CURRENT_USER\\Software\\Missing: key not found"},
        {{"query", "HKCU\\Software", "/v", "nope"}, 1, "no value \"nope\""},
        {{"query", "HKCU\\Software", "/v", "a", "/ve"}, 2, "only one of /v, /ve and /va"},
        {{"query"}, 2, "missing KEY"},
        {{"query", "HKCU\\A", "HKCU\\B"}, 2, "unexpected argument \"HKCU\\B\""},
        {{"add", "HKCU\\A", "/v"}, 2, "/v needs an argument"},
        {{"add", "HKCU\\A", "/v", "x", "/v", "y"}, 2, "given twice"},
        {{"add", "HKCU\\A", "/v", "x", "/t", "REG_FLOAT"}, 2, "unknown type \"REG_FLOAT\""},
        {{"add", "HKCU\\A", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"},
         2,
         "not a REG_DWORD number"},
        {{"add", "HKCU\\A", "/v", "x", "/t", "REG_DWORD", "/d", "-1"}, 2, "not a REG_DWORD number"},
        {{"add", "HKCU\\A", "/v", "x", "/t", "REG_BINARY", "/d", "abc"},
         2,
         "not hexadecimal bytes"},
        {{"add", "HKCU\\A", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, 2, "empty string"},
        {{"add", "HKCU\\Software\\Felmaran\\Quintor 8\\General Settings", "/v", "Temp Path", "/d",
          "x"},
         1,
         "use /f to overwrite"},
        {{"delete", "HKCU\\Software\\Felmaran"}, 1, "use /f to delete"},
        {{"delete", "HKCU\\Software\\Missing", "/f"}, 1, "key not found"},
        {{"delete", "HKCU", "/f"}, 1, "root key cannot be deleted"},
        {{"delete", "HKCU\\Software\\Felmaran\\Quintor 8\\General Settings", "/v", "nope", "/f"},
         1,
         "no value nope"},
        {{"export", "HKCU\\Software", Path("exists.reg")}, 1, "use /y to overwrite"},
        {{"export", "HKCU\\Software\\Missing", Path("new.reg")}, 1, "key not found"},
        {{"export", "HKCU\\Software", Path("no/such/dir.reg")}, 1, "cannot write"},
        {{"import", Path("missing.reg")}, 1, "cannot open " + Path("missing.reg")},
        {{"import", Path("exists.reg")}, 1, Path("exists.reg") + ":1: not a registry file"},
        {{"access", "HKCU\\Software", "write"}, 2, "unknown rights \"write\""},
        {{"access", "HKCU\\Software\\Missing"}, 1, "key not found"},
    };
    // Taken before any refused command runs, to prove later that the export without /y left the
    // file alone.
    const std::string before = ReadFile(Path("exists.reg"));
    TRegistry check;
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        Outcome outcome = Run(arguments);
        std::string shown;
        for (const std::string& argument : arguments)
            shown += argument + " ";
        EXPECT_EQ(outcome.exitCode, c.exitCode) << shown << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << shown << "\n" << outcome.err;
        // Refusals write only to standard error, so standard output stays empty in every case.
        EXPECT_EQ(outcome.out, "") << shown;
    }
    // Nothing of the refused commands reached the registry or the files.
    EXPECT_FALSE(check.KeyExists("A"));
    EXPECT_TRUE(check.KeyExists("Software\\Felmaran"));
    ASSERT_TRUE(check.OpenKey("Software\\Felmaran\\Quintor 8\\General Settings", false));
    EXPECT_EQ(check.ReadString("Temp Path"), "C:\\Temp\\");
    EXPECT_EQ(ReadFile(Path("exists.reg")), before);
    // new.reg was never created, because the key to export does not exist; ReadFile gives "" for a
    // missing file.
    EXPECT_EQ(ReadFile(Path("new.reg")), "");
}

TEST_F(RegToolTest, AccessMakesAKeyReadOnlyAndBack) {
    Populate();
    const std::string key = "HKCU\\Software\\Felmaran\\Quintor 8";
    // Access prints the key's current rights, "full" or "read".
    EXPECT_EQ(Run({"access", key}).out, "full\n");
    ASSERT_EQ(Run({"access", key, "read"}).exitCode, 0);
    EXPECT_EQ(Run({"access", key}).out, "read\n");

    TRegistry registry;
    // A read-only key can no longer be opened for writing in this process, but it can still be
    // opened with OpenKeyReadOnly.
    EXPECT_FALSE(registry.OpenKey("Software\\Felmaran\\Quintor 8", false));
    EXPECT_TRUE(registry.OpenKeyReadOnly("Software\\Felmaran\\Quintor 8"));
    Outcome added = Run({"add", key, "/v", "x", "/d", "y", "/f"});
    EXPECT_EQ(added.exitCode, 1);
    EXPECT_NE(added.err.find("access denied"), std::string::npos) << added.err;
    // Deleting the parent is also denied, because the tree holds the read-only key.
    Outcome deleted = Run({"delete", "HKCU\\Software\\Felmaran", "/f"});
    EXPECT_EQ(deleted.exitCode, 1);
    EXPECT_NE(deleted.err.find("access denied"), std::string::npos) << deleted.err;

    // Rights names are matched in any letter case.
    ASSERT_EQ(Run({"access", key, "FULL"}).exitCode, 0);
    EXPECT_TRUE(registry.OpenKey("\\Software\\Felmaran\\Quintor 8", false));
}

TEST_F(RegToolTest, DeletesValuesOrAllValuesOfAKey) {
    Populate();
    const std::string key = "HKCU\\Software\\Felmaran\\Quintor 8\\General Settings";
    // Value names are matched in any letter case: "TEMP PATH" removes "Temp Path".
    ASSERT_EQ(Run({"delete", key, "/v", "TEMP PATH", "/f"}).exitCode, 0);
    ASSERT_EQ(Run({"delete", key, "/ve", "/f"}).exitCode, 0);
    TRegistry registry;
    // The key is opened once here. The checks below read through this handle after each tool run
    // and see that run's changes.
    ASSERT_TRUE(registry.OpenKey("Software\\Felmaran\\Quintor 8\\General Settings", false));
    EXPECT_FALSE(registry.ValueExists("Temp Path"));
    EXPECT_FALSE(registry.ValueExists(""));
    EXPECT_TRUE(registry.ValueExists("Default User"));

    ASSERT_EQ(Run({"delete", "HKCU\\Software\\Felmaran\\Quintor 8", "/va", "/f"}).exitCode, 0);
    // /va on the parent removes only the parent's own values.
    EXPECT_TRUE(registry.ValueExists("Default User")) << "/va leaves the sub-keys' values";
    ASSERT_EQ(Run({"delete", key, "/va", "/f"}).exitCode, 0);
    EXPECT_TRUE(registry.GetValueNames().empty());
    // /va removes the values but keeps the key itself.
    EXPECT_TRUE(registry.KeyExists("\\Software\\Felmaran\\Quintor 8\\General Settings"));
}

TEST_F(RegToolTest, QueryListsValuesAndSubKeysOrSearchesTheTree) {
    Populate();
    Outcome flat = Run({"query", "HKCU\\Software\\Felmaran\\Quintor 8"});
    // A key without values prints its name and an empty line, then the full names of its sub-keys,
    // Empty before General Settings.
    EXPECT_EQ(flat.out,
              "\nHKEY_CURRENT_USER\\Software\\Felmaran\\Quintor 8\n\n"
              "HKEY_CURRENT_USER\\Software\\Felmaran\\Quintor 8\\Empty\n"
              "HKEY_CURRENT_USER\\Software\\Felmaran\\Quintor 8\\General Settings\n");
    // With /s and /v, only the keys in the tree that have the value are printed, and the name
    // matches in any case.
    Outcome search = Run({"query", "HKCU\\Software", "/v", "default user", "/s"});
    EXPECT_EQ(search.exitCode, 0);
    EXPECT_EQ(search.out,
              "\nHKEY_CURRENT_USER\\Software\\Felmaran\\Quintor 8\\General Settings\n"
              "    Default User    REG_SZ    Jürgen \"JD\" Doe\n");
    Outcome tree = Run({"query", "HKCU\\Software\\Felmaran", "/s"});
    EXPECT_NE(tree.out.find("\nHKEY_CURRENT_USER\\Software\\Felmaran\\Quintor 7\n"),
              std::string::npos);
    // The tree listing includes Quintor 7, which is empty, and shows the DWORD 16 as 0x10.
    EXPECT_NE(tree.out.find("    Default Float Width    REG_DWORD    0x10\n"), std::string::npos);
}

// A value is found by the one case rule of the registry, whether the query walks the tree or not.
TEST_F(RegToolTest, QueryFindsAValueByNameInAnyLetterCaseWithAndWithoutTreeSearch) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Umlaut", true));
    ASSERT_TRUE(registry.WriteString("ÄÖ Größe", "1"));
    const std::string line = "    REG_SZ    1\n";
    // Each literal becomes a std::string, so the != below compares text rather than pointers.
    for (const std::string name : {"ÄÖ Größe", "äö GRÖSSE", "äö größe", "ÄÖ GRÖßE"}) {
        const bool same = name != "äö GRÖSSE";  // ß has no single capital: no simple fold
        Outcome flat = Run({"query", "HKCU\\Software\\Umlaut", "/v", name});
        // A flat query for a missing value exits with 1. The tree search below is judged only by
        // its output.
        EXPECT_EQ(flat.exitCode, same ? 0 : 1) << name;
        Outcome tree = Run({"query", "HKCU\\Software", "/v", name, "/s"});
        EXPECT_EQ(tree.out.find(line) != std::string::npos, same) << name << "\n" << tree.out;
        EXPECT_EQ(flat.out.find(line) != std::string::npos, same) << name << "\n" << flat.out;
    }
}

TEST_F(RegToolTest, ImportsFromStandardInputAndExportsToStandardOutput) {
    Populate();
    // "-" sends the export to standard output. An empty key gives the header, an empty line, its
    // key line and a closing empty line.
    Outcome exported = Run({"export", "HKCU\\Software\\Felmaran\\Quintor 7", "-"});
    ASSERT_EQ(exported.exitCode, 0);
    EXPECT_EQ(exported.out,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\Felmaran\\Quintor 7]\n\n");

    const std::string input = Path("input.reg");
    WriteFile(input,
              "Windows Registry Editor Version 5.00\n\n[HKCU\\Piped]\n\"v\"=\"1\"\n\"w\"=x\n");
    Outcome broken = Run({"import", "-"}, input);
    EXPECT_EQ(broken.exitCode, 1);
    // Errors in piped input name "(standard input)" in place of a file name.
    EXPECT_NE(broken.err.find("(standard input):5: unknown value data"), std::string::npos)
        << broken.err;
    TRegistry registry;
    // The valid key and value before the bad line were not imported either.
    EXPECT_FALSE(registry.KeyExists("Piped"));
    // The same input without the bad line imports, which shows that only that line caused the
    // refusal.
    WriteFile(input, "Windows Registry Editor Version 5.00\n\n[HKCU\\Piped]\n\"v\"=\"1\"\n");
    ASSERT_EQ(Run({"import", "-"}, input).exitCode, 0);
    ASSERT_TRUE(registry.OpenKey("Piped", false));
    EXPECT_EQ(registry.ReadString("v"), "1");
}

TEST_F(RegToolTest, PrintsHelp) {
    struct Case {
        std::vector<std::string> arguments;
        const char* starts;
    } cases[] = {
        {{"/?"}, "Usage: reg COMMAND"},          {{"-?"}, "Usage: reg COMMAND"},
        {{"query", "/?"}, "Usage: reg query"},   {{"ADD", "/?"}, "Usage: reg add"},
        {{"delete", "-?"}, "Usage: reg delete"}, {{"export", "/?"}, "Usage: reg export"},
        {{"import", "/?"}, "Usage: reg import"}, {{"access", "/?"}, "Usage: reg access"},
    };
    for (const Case& c : cases) {
        Outcome help = Run(c.arguments);
        EXPECT_EQ(help.exitCode, 0) << c.starts;
        // rfind with start position 0 checks that the output begins with the expected usage line;
        // help goes to standard output with exit code 0.
        EXPECT_EQ(help.out.rfind(c.starts, 0), 0u) << help.out;
    }
}

}  // namespace
