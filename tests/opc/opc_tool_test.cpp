// The `opc` program end to end, as a child process against the fault server of the test's
// private registry (which the child reaches through KORVA_REGISTRY): exit statuses, the three
// output formats, items from standard input, a reader that goes away, a missing server.
#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "tests/opc/opc_test_support.h"
#include "tests/support/child_process.h"

namespace opctest {
namespace {

using korva::test::Child;
using korva::test::ChildOptions;
using korva::test::ChildResult;
using korva::test::RunChild;

const std::string kFaultClsid = OPC_FAULT_SERVER_CLSID;

// Fixture that runs the opc binary as a child process with KORVA_REGISTRY pointing at the
// fixture's RegistryDirectory(), so the tool finds the fault server registered there.
class OpcToolTest : public OpcTest {
  protected:
    // Sends input to the child's standard input (empty by default). A timeout is recorded as a
    // non-fatal failure, but the result is still returned, so the caller's checks also report what
    // the tool printed.
    ChildResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        ChildOptions options;
        options.environment = {"KORVA_REGISTRY=" + RegistryDirectory()};
        options.input = input;
        ChildResult result = RunChild(OPC_TOOL_PATH, args, options);
        EXPECT_FALSE(result.timedOut) << "opc did not end in time";
        return result;
    }
};

// Splits text at '\n' and drops the separators. A trailing newline adds no empty last line, but an
// empty line in the middle is kept, and '\r' is kept. Trace for "a\n\nb\n": "a" (start 2), ""
// (start 3), "b" (start 5 == size, loop ends), giving {"a","","b"}. An empty text gives {}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // When no '\n' is left, end is npos and end - start wraps to a huge count. substr clamps
        // that count to the rest of the string, so a last line without a newline is taken whole.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The one registered server appears under a header in table and CSV form. JSON is a single line
// with no header. On success, every format leaves standard error empty.
TEST_F(OpcToolTest, ServersInEveryFormat) {
    struct Case {
        std::string format;
        std::vector<std::string> lines;
    } const cases[] = {
        {"table", {"NAME             CLASSID", "OPCFault.Server  " + kFaultClsid}},
        {"csv", {"name,class_id", "OPCFault.Server," + kFaultClsid}},
        {"json", {"[{\"name\":\"OPCFault.Server\",\"class_id\":\"" + kFaultClsid + "\"}]"}},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the format being checked.
        SCOPED_TRACE(c.format);
        const ChildResult result = Run({"servers", "-o", c.format});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Lines(result.out), c.lines);
        EXPECT_EQ(result.err, "");
    }
}

// The machine name cannot be resolved. That is a runtime error: exit status 1, nothing on standard
// output, and a message that starts with "opc: " and names the machine.
TEST_F(OpcToolTest, ServersOfAMachineThatCannotBeAskedIsAnError) {
    const ChildResult result = Run({"servers", "-m", "plant-a"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("opc: cannot list the servers of plant-a: ")) << result.err;
    // The name resolves nowhere: the answer says so rather than that a machine is away.
    EXPECT_TRUE(Contains(result.err, "WSAHOST_NOT_FOUND")) << result.err;
}

// A host that the system knows by its fully qualified name, named by its short name: the server
// list and the connection must both take it for this computer. The child gets a host name of
// its own in a UTS namespace, which needs root; elsewhere the test is skipped.
TEST_F(OpcToolTest, ShortHostNameReachesTheServersItLists) {
    // Shared by every runAs call through the by-reference capture.
    ChildOptions options;
    options.environment = {"KORVA_REGISTRY=" + RegistryDirectory()};
    // unshare --uts gives the child its own host name. The shell gets host as $0 and OPC_TOOL_PATH
    // plus args as "$@", sets the host name, then execs opc with those arguments. So opc runs as
    // host and its exit status is the one the test sees.
    auto runAs = [&](const std::string& host, std::vector<std::string> args) {
        std::vector<std::string> all = {
            "--uts", "--", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", host, OPC_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        ChildResult result = RunChild("/usr/bin/unshare", all, options);
        EXPECT_FALSE(result.timedOut);
        return result;
    };
    // A --help run serves as a probe. If unshare or hostname fails here, the status is non-zero
    // and the test is skipped rather than failed.
    if (runAs("plant-07.example.org", {"--help"}).exitCode != 0)
        GTEST_SKIP() << "no UTS namespace of our own here (needs root)";

    // Covers the short name, the short name in capitals and the full name. All three must be taken
    // for this computer, so the match ignores case and the domain part.
    for (const std::string machine : {"plant-07", "PLANT-07", "plant-07.example.org"}) {
        SCOPED_TRACE(machine);
        ChildResult result = runAs("plant-07.example.org", {"servers", "-m", machine, "-o", "csv"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Lines(result.out),
                  (std::vector<std::string>{"name,class_id", "OPCFault.Server," + kFaultClsid}));
        // status also connects to the server, so it must resolve the same names that servers
        // accepted.
        result = runAs("plant-07.example.org", {"status", "OPCFault.Server", "-m", machine});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with("State:        RUNNING (1)")) << result.out;
    }
    // Another machine of the same domain is not this one, for either command.
    ChildResult result = runAs("plant-07.example.org", {"servers", "-m", "plant-08"});
    // For servers only the exit status is checked. For status the resolver error must also appear.
    EXPECT_EQ(result.exitCode, 1);
    result = runAs("plant-07.example.org", {"status", "OPCFault.Server", "-m", "plant-08"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "WSAHOST_NOT_FOUND")) << result.err;
}

// Table form prints the organisation on the first line, then one item per line. Nine lines means
// eight items, from Text.Comma to Number.ReadOnly.
TEST_F(OpcToolTest, BrowsePrintsOrganisationAndItems) {
    ChildResult result = Run({"browse", "OPCFault.Server"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "Organisation: hierarchical");
    EXPECT_EQ(lines[1], "Text.Comma");
    EXPECT_EQ(lines[8], "Number.ReadOnly");

    // The server is named by its class id instead of its name, and the long option takes its value
    // after '='. In CSV a header line takes the place of the organisation line.
    result = Run({"browse", kFaultClsid, "--output=csv"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "item_id");
    EXPECT_EQ(lines[2], "Text.Thousands");

    // JSON is one object holding the organisation by name and by number, followed by the item
    // array.
    result = Run({"browse", "OPCFault.Server", "-o", "json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(
        "{\"organisation\":\"hierarchical\",\"organisation_code\":1,\"items\":[\"Text.Comma\","))
        << result.out;
}

TEST_F(OpcToolTest, ReadInEveryFormat) {
    // CSV gives one header and then one row per item, in the order given. A value containing a
    // comma is quoted ("3,5"). The timestamp ends in Z and the result column is last.
    ChildResult result = Run({"read", "OPCFault.Server", "Number.R8", "Text.Comma", "-o", "csv"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "item,value,quality,quality_code,timestamp,result");
    EXPECT_TRUE(lines[1].starts_with("Number.R8,2.5,GOOD,192,")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("Z,S_OK")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("Text.Comma,\"3,5\",GOOD,192,")) << lines[2];

    // All rows are on one JSON line. Numbers and booleans are unquoted, and an empty text stays an
    // empty string.
    result = Run({"read", "OPCFault.Server", "Number.I4", "Bool.True", "Text.Empty", "-o", "json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0],
                         "{\"item\":\"Number.I4\",\"value\":42,\"quality\":\"GOOD\","
                         "\"quality_code\":192,\"timestamp\":\""))
        << lines[0];
    EXPECT_TRUE(Contains(lines[0], "{\"item\":\"Bool.True\",\"value\":true,")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "{\"item\":\"Text.Empty\",\"value\":\"\",")) << lines[0];

    // Without -o the table format is used. Columns are padded to their widest entry plus two
    // spaces. "Number.R8" is nine characters, so VALUE starts at column 11. Quality 192 appears
    // here as 0xC0.
    result = Run({"read", "OPCFault.Server", "Number.R8"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("ITEM       VALUE  QUALITY      TIMESTAMP")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Number.R8  2.5    GOOD (0xC0)  ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("  S_OK")) << lines[1];
}

TEST_F(OpcToolTest, ItemsFromStandardInput) {
    // The "-" stands among the items, and ids read from standard input follow Number.I4. The CR of
    // "\r\n" is dropped, empty and blank lines are skipped, and surrounding spaces are trimmed.
    // That leaves a header plus three rows.
    const ChildResult result = Run({"read", "OPCFault.Server", "Number.I4", "-", "-o", "csv"},
                                   "Number.R8\r\n\n   \n  Bool.False \n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("Number.I4,42,"));
    EXPECT_TRUE(lines[2].starts_with("Number.R8,2.5,"));
    EXPECT_TRUE(lines[3].starts_with("Bool.False,false,"));
}

// Some items failing is not a connection error: status 3. The good rows are still printed, and the
// failed row keeps only its item and result columns. Standard error names the item and the cause.
TEST_F(OpcToolTest, FailedItemsGiveExitStatusThree) {
    const ChildResult result =
        Run({"read", "OPCFault.Server", "Number.R8", "No.Such.Item", "-o", "csv"});
    EXPECT_EQ(result.exitCode, 3);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with(",S_OK"));
    EXPECT_EQ(lines[2], "No.Such.Item,,,,,OPC_E_UNKNOWNITEMID");
    EXPECT_TRUE(Contains(result.err, "opc: cannot add item \"No.Such.Item\": OPC_E_UNKNOWNITEMID"))
        << result.err;
}

// Each case fails to connect in a different way: a name that is not a server, a class id with no
// registration, a machine that cannot be resolved, and a malformed class id. Every case exits with
// 1, prints nothing on standard output, and quotes the server argument exactly as given.
TEST_F(OpcToolTest, ServerThatCannotBeReachedIsAnError) {
    struct Case {
        std::vector<std::string> args;
        std::string cause;
    } const cases[] = {
        {{"read", "No.Such.Server", "X"}, "CO_E_CLASSSTRING (0x800401F3)"},
        {{"status", "{00000000-0000-0000-0000-000000000001}"}, "REGDB_E_CLASSNOTREG"},
        {{"browse", "OPCFault.Server", "-m", "plant-a"}, "WSAHOST_NOT_FOUND"},
        {{"write", "{bad", "X", "1"}, "CO_E_CLASSSTRING"},
    };
    for (const Case& c : cases) {
        // Every case has at least two arguments, so c.args[1] exists.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ChildResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("opc: cannot connect to server \"" + c.args[1] + "\""))
            << result.err;
        EXPECT_TRUE(Contains(result.err, c.cause)) << result.err;
    }
}

// Each argument list is wrong in a way caught before any connection. Every case gets status 2, an
// empty standard output, and a message starting "opc: " that points at --help.
TEST_F(OpcToolTest, BadUsageGivesExitStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--verbose"},
        {"read", "OPCFault.Server"},
        {"read", "OPCFault.Server", "X", "-o", "xml"},
        {"read", "OPCFault.Server", "X", "--interval", "0"},
        {"read", "OPCFault.Server", "X", "--repeat", "soon"},
        {"read", "OPCFault.Server", "X", "--type", "VT_R8"},
        {"write", "OPCFault.Server", "Number.R8"},
        {"write", "OPCFault.Server", "Number.R8", "1", "--type", "VT_FOO"},
        {"servers", "extra"},
        {"status", "-m"},
        {"help", "frobnicate"},
    };
    for (const std::vector<std::string>& args : cases) {
        // Joins the arguments for the trace label. The empty case gives an empty label.
        std::string words;
        for (const std::string& a : args)
            words += a + " ";
        SCOPED_TRACE(words);
        const ChildResult result = Run(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("opc: ")) << result.err;
        EXPECT_TRUE(Contains(result.err, "--help")) << result.err;
    }
}

// Help goes to standard output with status 0 and nothing on standard error. "write S --help" shows
// that --help wins even when required arguments are missing.
TEST_F(OpcToolTest, HelpForEveryCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string start;
    } const cases[] = {
        {{"--help"}, "Usage: opc COMMAND"},
        {{"help"}, "Usage: opc COMMAND"},
        {{"help", "read"}, "Usage: opc read "},
        {{"servers", "--help"}, "Usage: opc servers "},
        {{"browse", "-h"}, "Usage: opc browse "},
        {{"read", "--help"}, "Usage: opc read "},
        {{"write", "S", "--help"}, "Usage: opc write "},
        {{"status", "--help"}, "Usage: opc status "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const ChildResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(result.out.starts_with(c.start)) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(OpcToolTest, WriteConvertsToTheItemsType) {
    // Without --type, the value is converted to the item's own type: Number.I4 takes "17" as
    // VT_I4.
    ChildResult result = Run({"write", "OPCFault.Server", "Number.I4", "17", "-o", "csv"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.out),
              (std::vector<std::string>{"item,value,type,result", "Number.I4,17,VT_I4,S_OK"}));

    // --type r8 sends a VT_R8 even to a text item, and the result shows the type as VT_R8. The
    // JSON array ends with a newline.
    result = Run({"write", "OPCFault.Server", "Text.Comma", "1.5", "--type", "r8", "-o", "json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "[{\"item\":\"Text.Comma\",\"value\":1.5,\"type\":\"VT_R8\",\"result\":\"S_OK\"}]\n");

    // Not a number for the item's type: bad usage, nothing written.
    result = Run({"write", "OPCFault.Server", "Number.R8", "abc"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(Contains(result.err, "\"abc\" is not a VT_R8 value")) << result.err;

    // An unknown item on write gives status 3, the same as on read.
    result = Run({"write", "OPCFault.Server", "No.Such.Item", "1"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(Contains(result.err, "OPC_E_UNKNOWNITEMID")) << result.err;
}

TEST_F(OpcToolTest, WriteTakesNegativeNumbersAndRefusesWhatTheTypeCannotHold) {
    // "-1.5" is taken as the value, not as an option.
    ChildResult result = Run({"write", "OPCFault.Server", "Number.R8", "-1.5", "-o", "csv"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.out),
              (std::vector<std::string>{"item,value,type,result", "Number.R8,-1.5,VT_R8,S_OK"}));

    // Each value is refused before anything is sent: a NaN or an infinity as VT_R8 or VT_R4, a
    // number too large for a date, and a date string the date type rejects.
    const std::vector<std::vector<std::string>> refused = {
        {"Number.R8", "nan"},
        {"Number.R8", "inf"},
        {"Number.R8", "-inf"},
        {"Number.R8", "1e300", "--type", "date"},
        {"Number.R8", "2024-02-30", "--type", "date"},
        {"Number.R8", "nan", "--type", "r4"},
    };
    for (const std::vector<std::string>& tail : refused) {
        std::vector<std::string> args = {"write", "OPCFault.Server"};
        args.insert(args.end(), tail.begin(), tail.end());
        result = Run(args);
        // tail[1] is the value in every case, and the message names the VT type that refused it.
        EXPECT_EQ(result.exitCode, 2) << tail[1];
        EXPECT_TRUE(Contains(result.err, "\"" + tail[1] + "\" is not a VT_")) << result.err;
        EXPECT_EQ(result.out, "") << "nothing was written";
    }
}

// Identifiers come from users and servers: a terminal must not run their escape sequences, and
// JSON must stay JSON whatever bytes they hold.
TEST_F(OpcToolTest, HostileIdentifiersAreShownSafely) {
    // The unknown item gives status 3. The escape bytes must appear in neither stream. Instead,
    // each control byte is written as the text \x and two hex digits.
    const std::string title = "Plant\x1B]0;owned\x07\x1B[2J";
    ChildResult result = Run({"read", "OPCFault.Server", title});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out.find('\x1B'), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find('\x1B'), std::string::npos) << result.err;
    EXPECT_TRUE(Contains(result.out, "Plant\\x1B]0;owned\\x07\\x1B[2J")) << result.out;

    // Bytes that are not valid UTF-8, read next to a good item in JSON. The round trip through
    // UTF-16 returns the same text only if the output is valid UTF-8.
    const std::string broken = "Bad\xFF\xC3Id";
    result = Run({"read", "OPCFault.Server", broken, "Number.R8", "-o", "json"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(result.out)), result.out) << "valid UTF-8 throughout";
    // Each of the two bad bytes becomes its own three-byte sequence, so the item id stays a valid
    // JSON string.
    EXPECT_TRUE(Contains(result.out, "\"item\":\"Bad\xEF\xBF\xBD\xEF\xBF\xBDId\"")) << result.out;
}

TEST_F(OpcToolTest, StatusShowsTheServersRecord) {
    // Labelled fields are padded to a common column. The state shows its name followed by its
    // number in parentheses.
    ChildResult result = Run({"status", "OPCFault.Server"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "State:        RUNNING (1)");
    EXPECT_EQ(lines[1], "Vendor:       Felmaran Test Fixtures");

    // In JSON the state's name and number are separate fields.
    result = Run({"status", "OPCFault.Server", "-o", "json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(
        result.out.starts_with("{\"state\":\"RUNNING\",\"state_code\":1,\"vendor\":"
                               "\"Felmaran Test Fixtures\","))
        << result.out;
}

TEST_F(OpcToolTest, AReaderThatGoesAwayEndsTheReadQuietly) {
    for (const char* format : {"table", "csv", "json"}) {
        SCOPED_TRACE(format);
        ChildOptions options;
        options.environment = {"KORVA_REGISTRY=" + RegistryDirectory()};
        // Child is used here instead of Run so the test can read lines as they come and close the
        // pipe early. --repeat 60 would keep opc reading for a minute.
        Child child(OPC_TOOL_PATH,
                    {"read", "OPCFault.Server", "Number.R8", "--repeat", "60", "--interval", "20",
                     "-o", format},
                    options);
        ASSERT_TRUE(child.started());
        std::string line;
        // Waiting for the first line ensures opc is already writing before its reader goes away.
        ASSERT_TRUE(child.ReadLine(line));
        child.CloseOutput();
        // opc must end on its own soon after the pipe closes: no timeout, no signal, status 0 and
        // nothing on standard error.
        const ChildResult result = child.Wait();
        EXPECT_FALSE(result.timedOut) << "opc kept reading after its reader went away";
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(OpcToolTest, RepeatedReadsEndAfterTheirTime) {
    // --repeat is in seconds and --interval in milliseconds: 0.2 s in 50 ms steps.
    const ChildResult result = Run({"read", "OPCFault.Server", "Number.R8", "--repeat", "0.2",
                                    "--interval", "50", "-o", "csv"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    // A read at 0 ms and one every 50 ms up to 200 ms, after the header.
    EXPECT_EQ(lines.size(), 6u) << result.out;
}

}  // namespace
}  // namespace opctest
