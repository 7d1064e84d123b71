// The address-space file: its line format, the clear failure a malformed line gives, and a
// server object taking its items from the file that OPCSIM_ADDRESS_SPACE names.
#include <cstdio>
#include <fstream>

#include "platform/text/text.h"
#include "servers/opcsim/address_space_file.h"
#include "servers/opcsim/browse.h"
#include "tests/servers/opcsim_test_support.h"
#include "tests/support/private_registry.h"

namespace opcsim::test {
namespace {

// The sample covers every form of line: a comment line, a blank line, a trailing comment, signals
// with and without access words, fixed initial values of many types, a quoted identifier with
// escapes, a CRLF line ending, lowercase and VT_-prefixed type names, a non-ASCII identifier, and
// both special items.
const char kPlant[] =
    "# A small plant\n"
    "\n"
    "Boiler.Temperature  R8   sine period=60 amplitude=5 offset=80   # degrees\n"
    "Boiler.Level        R4   R  ramp period=20 amplitude=2\n"
    "Boiler.Alarm        BOOL toggle period=4\n"
    "Boiler.Starts       UI2  counter period=1 offset=65534\n"
    "Boiler.Noise        VT_R8 random amplitude=0.5 offset=-0.25\n"
    "Boiler.Setpoint     R8   RW 75.5\r\n"
    "Boiler.Limit        i4   R 120\n"
    "Boiler.Command      I2   W\n"
    "\"Line 2.Motor \\\"A\\\"\" bstr \"started\"\n"
    "Line2.Since         DATE 2024-02-29T06:30:00\n"
    "Line2.Price         CY   -12.3456\n"
    "Line2.Count         UI8  18446744073709551615\n"
    "Line2.Flag          BOOL TRUE\n"
    "Größe.Wert          R8   1e3\n"
    "Control.State       I4   state\n"
    "Control.Stop        BSTR shutdown\n";

// Checks the parsed result item by item against the sample above, then checks the branch tree that
// the dotted identifiers build.
TEST(AddressSpaceFile, EveryKindOfLine) {
    AddressSpaceResult parsed = ParseAddressSpace(kPlant);
    ASSERT_TRUE(parsed.space) << parsed.error;
    const AddressSpace& space = *parsed.space;
    EXPECT_EQ(space.Organization(), OPC_NS_HIERARCHIAL);
    // Sixteen item lines; the comment line and the blank line add no items.
    ASSERT_EQ(space.Items().size(), 16u);

    // A missing identifier fails the EXPECT but still returns item 0 through value_or, so the
    // remaining checks run instead of dereferencing an empty optional.
    auto item = [&](std::u16string_view id) -> const ItemDef& {
        auto index = space.Find(id);
        EXPECT_TRUE(index.has_value());
        return space.Item(index.value_or(0));
    };
    const ItemDef& temperature = item(u"Boiler.Temperature");
    EXPECT_EQ(temperature.type, VT_R8);
    EXPECT_EQ(temperature.signal, Signal::Sine);
    // The sample names no access word here, and a signal gets read-only access.
    EXPECT_EQ(temperature.access, OPC_READABLE) << "signals are read-only";
    EXPECT_EQ(temperature.shape.period, 60);
    EXPECT_EQ(temperature.shape.amplitude, 5);
    EXPECT_EQ(temperature.shape.offset, 80);
    const ItemDef& level = item(u"Boiler.Level");
    EXPECT_EQ(level.type, VT_R4);
    // Level names only period and amplitude, so the offset keeps its default of 0.
    EXPECT_EQ(level.shape.offset, 0) << "defaults for what is not given";
    EXPECT_EQ(item(u"Boiler.Alarm").shape.period, 4);
    // The toggle line gives no amplitude, yet it reads back as 1.
    EXPECT_EQ(item(u"Boiler.Alarm").shape.amplitude, 1);
    EXPECT_EQ(item(u"Boiler.Setpoint").access, OPC_READABLE | OPC_WRITEABLE);
    // This line ends in "\r\n"; the carriage return is dropped and 75.5 still parses as the RW
    // initial value.
    EXPECT_EQ(item(u"Boiler.Setpoint").initial.get().dblVal, 75.5);
    EXPECT_EQ(item(u"Boiler.Limit").access, OPC_READABLE);
    // The lowercase type "i4" is accepted, and an explicit R gives read-only access.
    EXPECT_EQ(item(u"Boiler.Limit").initial.get().lVal, 120);
    EXPECT_EQ(item(u"Boiler.Command").access, OPC_WRITEABLE);
    // A W item with no initial value starts at zero of its type.
    EXPECT_EQ(item(u"Boiler.Command").initial.get().iVal, 0);
    // The quoted identifier keeps its space and its escaped quotes, and the value text loses its
    // surrounding quotes.
    EXPECT_EQ(AsText(item(u"Line 2.Motor \"A\"").initial.get()), u"started");
    // 2024-02-29 is day 45351 after 30 December 1899; 06:30 is 0.2708333 of a day.
    EXPECT_DOUBLE_EQ(item(u"Line2.Since").initial.get().date, 45351 + 6.5 / 24);
    // CY stores its value scaled by 10,000, so -12.3456 becomes -123456.
    EXPECT_EQ(item(u"Line2.Price").initial.get().cyVal, -123456);
    // The largest 64-bit unsigned value parses without loss.
    EXPECT_EQ(item(u"Line2.Count").initial.get().ullVal, UINT64_MAX);
    EXPECT_EQ(item(u"Line2.Flag").initial.get().boolVal, VARIANT_TRUE);
    EXPECT_EQ(item(u"Größe.Wert").initial.get().dblVal, 1000);
    EXPECT_EQ(item(u"Control.State").special, Special::ServerState);
    EXPECT_EQ(item(u"Control.Stop").special, Special::Shutdown);

    // The tree follows the dots, in the order of the file.
    const auto& root = space.BranchAt(AddressSpace::kRoot);
    ASSERT_EQ(root.branches.size(), 5u);
    EXPECT_EQ(space.BranchAt(root.branches[0]).name, u"Boiler");
    EXPECT_EQ(space.BranchAt(root.branches[1]).name, u"Line 2");
    EXPECT_EQ(space.BranchAt(root.branches[2]).name, u"Line2");
}

// One malformed input and the exact error text it must produce; name labels the test instance.
struct MalformedCase {
    const char* name;
    std::string text;
    std::string error;
};
// Prints only the case name, so a failing instance is shown by its name rather than by the
// struct's bytes.
void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

class MalformedFileTest : public ::testing::TestWithParam<MalformedCase> {};

// The parse must fail with no space at all, and the message must name the 1-based line and the
// fault.
TEST_P(MalformedFileTest, NamesTheLineAndWhatIsWrong) {
    const MalformedCase& c = GetParam();
    AddressSpaceResult parsed = ParseAddressSpace(c.text);
    EXPECT_FALSE(parsed.space);
    EXPECT_EQ(parsed.error, c.error);
}

// Each case is named through the lambda at the end, so names must be valid test identifiers. The
// Nul case builds its text with an explicit length of 8 so the embedded NUL stays in the string
// instead of ending it.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedFileTest,
    ::testing::Values(
        MalformedCase{"UnknownType", "A.B R8\n# fine so far\nA.C VT_FOO\n",
                      "line 3: unknown type \"VT_FOO\""},
        MalformedCase{"MissingType", "A.B\n", "line 1: the type is missing after \"A.B\""},
        MalformedCase{"QuotedType", "A.B \"R8\"\n", "line 1: unknown type \"R8\""},
        MalformedCase{"TypeWithoutValues", "A.B VT_ERROR\n", "line 1: unknown type \"VT_ERROR\""},
        MalformedCase{"EmptyType", "A.B empty\n", "line 1: unknown type \"empty\""},
        MalformedCase{"BadIdentifier", "A..B R8\n", "line 1: malformed item identifier \"A..B\""},
        MalformedCase{"TrailingDot", "A. R8\n", "line 1: malformed item identifier \"A.\""},
        MalformedCase{"ControlInId", "\"A\tB\" R8\n", "line 1: malformed item identifier \"A\tB\""},
        MalformedCase{"Duplicate", "A.B R8\nA.B I4\n", "line 2: duplicate item identifier \"A.B\""},
        MalformedCase{"BadInitial", "A.B I4 4.5\n", "line 1: \"4.5\" is not a value of type I4"},
        MalformedCase{"InitialOutOfRange", "A.B UI1 256\n",
                      "line 1: \"256\" is not a value of type UI1"},
        MalformedCase{"BadDate", "A.B DATE 2023-02-29\n",
                      "line 1: \"2023-02-29\" is not a value of type DATE"},
        MalformedCase{"TooManyDecimals", "A.B CY 1.23456\n",
                      "line 1: \"1.23456\" is not a value of type CY"},
        MalformedCase{"BadBool", "A.B BOOL yes\n", "line 1: \"yes\" is not a value of type BOOL"},
        MalformedCase{"ExtraWord", "A.B I4 RW 1 2\n", "line 1: unexpected \"2\" at the end"},
        MalformedCase{"WritableSignal", "A.B R8 RW sine\n",
                      "line 1: a simulated signal is read-only"},
        MalformedCase{"TextSignal", "A.B BSTR ramp\n",
                      "line 1: a signal needs a numeric or boolean type, not BSTR"},
        MalformedCase{"UnknownParameter", "A.B R8 sine phase=3\n",
                      "line 1: unknown signal parameter \"phase\""},
        MalformedCase{"ParameterTwice", "A.B R8 sine period=3 period=4\n",
                      "line 1: parameter \"period\" given twice"},
        MalformedCase{"NotANumber", "A.B R8 sine amplitude=big\n",
                      "line 1: not a number in \"amplitude=big\""},
        MalformedCase{"ZeroPeriod", "A.B R8 sine period=0\n",
                      "line 1: the period must be 1e-6 to 1e9 seconds"},
        MalformedCase{"WordNotParameter", "A.B R8 sine fast\n",
                      "line 1: expected period=, amplitude= or offset=, found \"fast\""},
        MalformedCase{"StateType", "S.S R8 state\n",
                      "line 1: the server state item must be of type I4"},
        MalformedCase{"ShutdownType", "S.S I4 shutdown\n",
                      "line 1: the shutdown item must be of type BSTR"},
        MalformedCase{"UnclosedQuote", "\"A.B R8\n", "line 1: quoted text without its closing \""},
        MalformedCase{"QuoteInWord", "A\"B R8\n", "line 1: a quote inside a word"},
        MalformedCase{"BadEscape", "\"A\\nB\" R8\n",
                      "line 1: only \\\" and \\\\ may follow a backslash in a quoted text"},
        MalformedCase{"InvalidUtf8", "A.\xC3\x28 R8\n",
                      "line 1: the identifier is not valid UTF-8"},
        MalformedCase{"Nul", std::string("A.B R8\0\n", 8), "line 1: a NUL character"},
        MalformedCase{"CounterOffsetBeyondI8", "A.B I8 counter offset=1e19\n",
                      "line 1: the offset of a counter of type I8 must be a value of that type"},
        MalformedCase{"CounterOffsetBeyondUI8", "A.B UI8 counter offset=1.9e19\n",
                      "line 1: the offset of a counter of type UI8 must be a value of that type"},
        MalformedCase{"NegativeUnsignedCounter", "A.B UI2 counter offset=-1\n",
                      "line 1: the offset of a counter of type UI2 must be a value of that type"},
        MalformedCase{"CounterOffsetBeyondCY", "A.B CY counter offset=1e15\n",
                      "line 1: the offset of a counter of type CY must be a value of that type"}),
    [](const auto& info) { return std::string(info.param.name); });

// Identifiers of n branch names: "B.B.(n times).Leaf".
std::string NestedId(size_t depth) {
    // NestedId(2) yields "B.B.Leaf": two branches above the leaf.
    std::string id;
    for (size_t k = 0; k < depth; ++k)
        id += "B.";
    return id + "Leaf";
}

// An identifier exactly kMaxDepth branches deep must load, and browsing must reach it one level at
// a time.
TEST(AddressSpaceFile, DeepIdentifiersUpToTheBound) {
    const size_t deepest = AddressSpace::kMaxDepth;
    // "Top" is a leaf at the root, and "B.B.Leaf" shares the first two branches of the deep chain,
    // so those branches must not be created twice.
    AddressSpaceResult parsed =
        ParseAddressSpace("Top R8\n" + NestedId(deepest) + " I4 7\n" + NestedId(2) + " R8\n");
    ASSERT_TRUE(parsed.space) << parsed.error;
    const AddressSpace& space = *parsed.space;
    // Down the whole chain one name at a time: each branch lists only its own name.
    size_t position = AddressSpace::kRoot;
    for (size_t k = 0; k < deepest; ++k) {
        // Each step down names a single level "B", and the branch reached is named "B" alone
        // rather than by its full path.
        ASSERT_EQ(ChangeBrowsePosition(space, position, OPC_BROWSE_DOWN, u"B"), S_OK) << k;
        EXPECT_EQ(space.BranchAt(position).name, u"B");
    }
    std::u16string id;
    // Joining the deepest position with the leaf name must rebuild the full identifier from the
    // file.
    ASSERT_EQ(FullItemId(space, position, u"Leaf", id), S_OK);
    EXPECT_EQ(id, Utf8ToUtf16(NestedId(deepest)));
    EXPECT_TRUE(space.Find(id));
    // PathOf and FindBranch must round-trip at the deepest level.
    EXPECT_EQ(space.FindBranch(space.PathOf(position)), position);
    // OPC_BROWSE_TO jumps to the absolute path B.B from wherever the position is; the DOWN that
    // follows adds two more levels, giving B.B.B.B.
    EXPECT_EQ(ChangeBrowsePosition(space, position, OPC_BROWSE_TO, u"B.B"), S_OK);
    EXPECT_EQ(ChangeBrowsePosition(space, position, OPC_BROWSE_DOWN, u"B.B"), S_OK)
        << "a dotted name goes down as many levels";
    EXPECT_EQ(space.PathOf(position), u"B.B.B.B");
    // A trailing dot, an empty segment, a leading dot and an absent name all fail to resolve.
    for (const char16_t* missing : {u"B.", u"B..B", u".B", u"C"})
        EXPECT_FALSE(space.FindBranch(missing))
            << ::testing::PrintToString(std::u16string(missing));
    std::vector<std::u16string> names;
    position = AddressSpace::kRoot;
    ASSERT_EQ(ChangeBrowsePosition(space, position, OPC_BROWSE_TO, u"B.B"), S_OK);
    // A flat browse from B.B lists full identifiers of every item beneath it, however deep, and
    // leaves out Top, which is not under B.B.
    EXPECT_EQ(BrowseNames(space, position, OPC_FLAT, u"", VT_EMPTY, 0, names), S_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{Utf8ToUtf16(NestedId(deepest)), u"B.B.Leaf"}));
}

// One identifier nested tens of thousands of levels once overflowed the stack of the thread that
// loaded the file, in every client process.
TEST(AddressSpaceFile, IdentifiersDeeperThanTheBoundAreRefusedByLine) {
    // One level past the bound and a far deeper identifier are both refused, and the message
    // reports the actual depth and the line.
    for (size_t depth : {AddressSpace::kMaxDepth + 1, size_t{40000}}) {
        AddressSpaceResult parsed = ParseAddressSpace("A.B R8\n" + NestedId(depth) + " R8\n");
        EXPECT_FALSE(parsed.space);
        EXPECT_EQ(parsed.error, "line 2: the identifier is nested " + std::to_string(depth) +
                                    " branches deep; at most 256 are allowed");
    }
    // Adding an item directly, without a file, must also refuse an identifier deeper than the
    // bound.
    AddressSpace space(OPC_NS_HIERARCHIAL);
    ItemDef item;
    item.id = Utf8ToUtf16(NestedId(AddressSpace::kMaxDepth + 1));
    EXPECT_FALSE(space.Add(item)) << "the bound holds for every way in";
}

TEST(AddressSpaceFile, EmptyFilesAndComments) {
    // An empty text, blank lines only, comments with leading spaces, and a comment after a UTF-8
    // byte order mark all parse to an empty but valid space.
    for (const char* text : {"", "\n\n", "# nothing\n   # here\n", "\xEF\xBB\xBF# with a BOM\n"}) {
        AddressSpaceResult parsed = ParseAddressSpace(text);
        ASSERT_TRUE(parsed.space) << parsed.error;
        EXPECT_TRUE(parsed.space->Items().empty());
    }
    AddressSpaceResult last = ParseAddressSpace("A.B R8");  // no line end after the last line
    ASSERT_TRUE(last.space) << last.error;
    EXPECT_EQ(last.space->Items().size(), 1u);
}

// Gives each test a fresh temporary directory holding the file path that the server is pointed at
// through the environment variable.
class AddressSpaceFileServerTest : public SimServerTest {
  protected:
    void SetUp() override {
        SimServerTest::SetUp();
        directory_ = korva::test::MakeTempDirectory("opcsim-file-");
        path_ = directory_ + "/plant.txt";
    }
    // The base teardown runs first, and only then is the directory removed.
    void TearDown() override {
        SimServerTest::TearDown();
        korva::test::RemoveTree(directory_);
    }
    void WriteFile(const std::string& text) {
        // Binary mode writes the bytes unchanged, and trunc drops earlier content; the temporary
        // stream closes at the end of the statement, so the file is complete before any server
        // reads it.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }

    std::string directory_;
    std::string path_;
};

TEST_F(AddressSpaceFileServerTest, TheFileReplacesTheHierarchicalSpace) {
    WriteFile(kPlant);
    // The variable is set only for this scope, so other tests see the built-in spaces.
    korva::test::ScopedEnv file(kAddressSpaceVariable, path_);
    CreateServerOf(ServerKind::Hierarchical);
    auto group = AddGroup(u"Main", 0);
    // An item of the built-in hierarchical space is unknown once the file is in use.
    EXPECT_HR(OPC_E_UNKNOWNITEMID, AddItem(group.Get(), u"Signals.Sine").item);

    OPCHANDLE temperature = AddItem(group.Get(), u"Boiler.Temperature").handle;
    OPCHANDLE starts = AddItem(group.Get(), u"Boiler.Starts").handle;
    OPCHANDLE setpoint = AddItem(group.Get(), u"Boiler.Setpoint").handle;
    OPCHANDLE command = AddItem(group.Get(), u"Boiler.Command").handle;
    OPCHANDLE state = AddItem(group.Get(), u"Control.State").handle;
    // At time 0 the sine sits at its offset of 80; after 15 s, a quarter of its 60 s period, it
    // reaches 80 + 5 = 85.
    EXPECT_DOUBLE_EQ(AsDouble(ReadItem(group.Get(), temperature).value.get()), 80.0);
    clock_->Advance(15s);
    EXPECT_DOUBLE_EQ(AsDouble(ReadItem(group.Get(), temperature).value.get()), 85.0);
    // A counter of an unsigned 16-bit item wraps as the hardware's does: 65534 + 15.
    EXPECT_EQ(AsDouble(ReadItem(group.Get(), starts).value.get()), 13);
    EXPECT_EQ(AsDouble(ReadItem(group.Get(), setpoint).value.get()), 75.5);
    // The RW setpoint keeps the written value, and a later read returns 70 rather than 75.5.
    EXPECT_HR(S_OK, WriteItem(group.Get(), setpoint, R8(70).get()));
    EXPECT_EQ(AsDouble(ReadItem(group.Get(), setpoint).value.get()), 70);
    // A write-only item takes writes and refuses reads.
    EXPECT_HR(S_OK, WriteItem(group.Get(), command, I4(2).get()));
    EXPECT_HR(OPC_E_BADRIGHTS, ReadItem(group.Get(), command).item);
    // Writing the state item changes the state the server itself reports.
    EXPECT_HR(S_OK, WriteItem(group.Get(), state, I4(OPC_STATUS_TEST).get()));
    EXPECT_EQ(ServerState(server_.Get()), OPC_STATUS_TEST);

    // The flat class keeps its own items.
    CreateServerOf(ServerKind::Flat);
    auto flat = AddGroup(u"Main", 0);
    EXPECT_HR(S_OK, AddItem(flat.Get(), u"Tag.").item);
}

// Counters of 64-bit types start at their offset over the whole range of the type, however
// far it lies from what a signed 64-bit number holds.
TEST_F(AddressSpaceFileServerTest, CountersStartAtOffsetsAcrossTheWholeRange) {
    // Each counter has period 1, so after 2 s it reads its offset plus 2; the offsets reach past
    // the signed 64-bit range (UI8), sit near its lower end (I8), or sit at the lower end of CY's
    // range.
    WriteFile(
        "Big.U UI8 counter period=1 offset=1e19\n"
        "Big.Top UI8 counter period=1 offset=18446744073709549568\n"
        "Big.I I8 counter period=1 offset=-9.2e18\n"
        "Big.Low I8 counter period=1 offset=-9223372036854775808\n"
        "Big.Cy CY counter period=1 offset=-922337203685477\n");
    korva::test::ScopedEnv file(kAddressSpaceVariable, path_);
    CreateServerOf(ServerKind::Hierarchical);
    auto group = AddGroup(u"Main", 0);
    // Each item is added just before it is read; the value depends only on the clock, which has
    // already moved on 2 s.
    auto read = [&](const char16_t* id) {
        return ReadItem(group.Get(), AddItem(group.Get(), id).handle).value;
    };
    clock_->Advance(2s);
    // 1e19 + 2 = 10000000000000000002, larger than any signed 64-bit number.
    EXPECT_EQ(read(u"Big.U").get().ullVal, 10000000000000000002ull);
    EXPECT_EQ(read(u"Big.Top").get().ullVal, 18446744073709549570ull);
    // -9.2e18 + 2 = -9199999999999999998.
    EXPECT_EQ(read(u"Big.I").get().llVal, -9199999999999999998ll);
    EXPECT_EQ(read(u"Big.Low").get().llVal, INT64_MIN + 2);
    // -922337203685477 + 2 = -922337203685475, stored scaled by 10,000.
    EXPECT_EQ(read(u"Big.Cy").get().cyVal, -922337203685475ll * 10000);
}

// The file is read again each time a server is created, so a rewrite between creations changes the
// items offered.
TEST_F(AddressSpaceFileServerTest, AChangedFileIsReadAgain) {
    korva::test::ScopedEnv file(kAddressSpaceVariable, path_);
    WriteFile("First.Item R8 1\n");
    CreateServerOf(ServerKind::Hierarchical);
    auto group = AddGroup(u"Main", 0);
    EXPECT_HR(S_OK, AddItem(group.Get(), u"First.Item").item);
    // The group of the first server is released before the next server is created.
    group.Reset();

    WriteFile("Second.Item R8 2\nSecond.Other I4\n");
    CreateServerOf(ServerKind::Hierarchical);
    group = AddGroup(u"Main", 0);
    // The item of the first file is gone, and an item of the rewritten file is found.
    EXPECT_HR(OPC_E_UNKNOWNITEMID, AddItem(group.Get(), u"First.Item").item);
    EXPECT_HR(S_OK, AddItem(group.Get(), u"Second.Item").item);
}

// Every failure refuses creation with OPC_E_INVALIDCONFIGFILE and hands back a message that starts
// with the file path.
TEST_F(AddressSpaceFileServerTest, AFileThatCannotBeUsedRefusesTheServer) {
    korva::test::ScopedEnv file(kAddressSpaceVariable, path_);
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::string error;
    };
    // A file that cannot be opened gets the path and the system's message; a parse failure gets
    // path:line: and then the same text ParseAddressSpace reports.
    const Case cases[] = {
        {"Missing", std::nullopt, path_ + ": No such file or directory"},
        {"Malformed", "A.B R8\nA.C R8 sine\nA.D XX\n", path_ + ":3: unknown type \"XX\""},
        {"TooDeep", "A.B R8\n" + NestedId(40000) + " R8\n",
         path_ + ":2: the identifier is nested 40000 branches deep; at most 256 are allowed"},
        {"CounterOffsetBelowI8", "A.B I8 counter offset=-9.3e18\n",
         path_ + ":1: the offset of a counter of type I8 must be a value of that type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first gives the Missing case no file, and every other case a freshly
        // written one.
        std::remove(path_.c_str());
        if (c.content)
            WriteFile(*c.content);
        ComPtr<IOPCServer> server;
        std::string error;
        // The error text comes back through the last argument, and no interface pointer is
        // returned.
        EXPECT_HR(OPC_E_INVALIDCONFIGFILE, CreateServer(ServerKind::Hierarchical, clock_,
                                                        IID_IOPCServer, server.AsOut(), &error));
        EXPECT_FALSE(server);
        EXPECT_EQ(error, c.error);
    }
    ComPtr<IOPCServer> directory;
    std::string error;
    // A second scoped setting points the variable at the directory itself, which must be refused
    // as not a regular file.
    korva::test::ScopedEnv folder(kAddressSpaceVariable, directory_);
    EXPECT_HR(OPC_E_INVALIDCONFIGFILE, CreateServer(ServerKind::Hierarchical, clock_,
                                                    IID_IOPCServer, directory.AsOut(), &error));
    EXPECT_EQ(error, directory_ + ": not a regular file");
}

}  // namespace
}  // namespace opcsim::test
