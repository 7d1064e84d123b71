// The pieces of `opc` that turn texts into values and back, and its command line.
#include <gtest/gtest.h>

#include <cmath>

#include "opc/opc_types.h"
#include "tools/opc/command_line.h"
#include "tools/opc/output.h"
#include "tools/opc/value_text.h"

namespace opctool {
namespace {

// Texts of values are task memory (BSTR): every test gives back what it took.
class OpcToolValues : public ::testing::Test {
  protected:
    // The live task-memory block count is taken before each test, so TearDown can require that
    // every block the test allocated, such as the BSTR inside a text variant, was freed again.
    void SetUp() override { baseline_ = CoTaskMemLiveBlocks(); }
    void TearDown() override { EXPECT_EQ(CoTaskMemLiveBlocks(), baseline_); }

  private:
    size_t baseline_ = 0;
};

// Ranges follow the storage. VT_I1 takes -128 but not 128, VT_R4 rejects 1e39 as too large for a
// float, and VT_CY, a 64-bit integer scaled by 10000, rejects 1e20. Floating texts allow
// surrounding spaces and a leading plus but only a full stop as the decimal mark. Dates are ISO
// text with T or a space, or a serial number, and a date alone means midnight. Impossible days
// such as 2023-02-29 or 1900-02-29 fail, while 2000-02-29 passes. Years run from 0100 to 9999.
TEST_F(OpcToolValues, ParseValueTakesTextsOfEveryWritableType) {
    // Each row gives the target type, the input, whether parsing must succeed and the round-trip
    // text on success, so "-1e3" must come back as "-1000".
    struct Case {
        VARTYPE type;
        const char* text;
        bool ok;
        const char* shown;  // ValueText of the result
    } const cases[] = {
        {VT_R8, "2.5", true, "2.5"},
        {VT_R8, " -1e3 ", true, "-1000"},
        {VT_R8, "+0.1", true, "0.1"},
        {VT_R8, "2,5", false, ""},  // the full stop only, whatever the locale
        {VT_R8, "", false, ""},
        {VT_R8, "1.5x", false, ""},
        {VT_R4, "0.1", true, "0.1"},
        {VT_R4, "1e39", false, ""},
        {VT_I1, "-128", true, "-128"},
        {VT_I1, "128", false, ""},
        {VT_UI1, "255", true, "255"},
        {VT_UI1, "-1", false, ""},
        {VT_I2, "-32768", true, "-32768"},
        {VT_UI2, "65536", false, ""},
        {VT_I4, "42", true, "42"},
        {VT_I4, "4.2", false, ""},
        {VT_UI4, "4294967295", true, "4294967295"},
        {VT_I8, "-9223372036854775808", true, "-9223372036854775808"},
        {VT_UI8, "18446744073709551615", true, "18446744073709551615"},
        {VT_INT, "-7", true, "-7"},
        {VT_UINT, "7", true, "7"},
        {VT_BOOL, "TRUE", true, "true"},
        {VT_BOOL, "-1", true, "true"},
        {VT_BOOL, "0", true, "false"},
        {VT_BOOL, "yes", false, ""},
        {VT_CY, "12.3456", true, "12.3456"},
        {VT_CY, "-0.5", true, "-0.5"},
        {VT_CY, "1e20", false, ""},
        {VT_BSTR, " 3,5 ", true, " 3,5 "},
        {VT_BSTR, "Grüße", true, "Grüße"},
        {VT_DATE, "2024-02-29T12:30:15", true, "2024-02-29T12:30:15"},
        {VT_DATE, "2024-02-29", true, "2024-02-29T00:00:00"},
        {VT_DATE, "1899-12-29 06:00:00", true, "1899-12-29T06:00:00"},
        {VT_DATE, "45351.5", true, "2024-02-29T12:00:00"},
        {VT_DATE, "2024-13-01", false, ""},
        // What the type cannot hold is no value of it.
        {VT_R8, "nan", false, ""},
        {VT_R8, "inf", false, ""},
        {VT_R8, "-inf", false, ""},
        {VT_R8, "1e400", false, ""},
        {VT_R4, "nan", false, ""},
        {VT_R4, "-inf", false, ""},
        {VT_CY, "nan", false, ""},
        {VT_DATE, "nan", false, ""},
        {VT_DATE, "inf", false, ""},
        {VT_DATE, "1e300", false, ""},
        {VT_DATE, "-657435", false, ""},
        {VT_DATE, "2958466", false, ""},
        {VT_DATE, "2958465.5", true, "9999-12-31T12:00:00"},
        {VT_DATE, "2024-02-30", false, ""},
        {VT_DATE, "2023-02-29", false, ""},
        {VT_DATE, "1900-02-29", false, ""},
        {VT_DATE, "2000-02-29", true, "2000-02-29T00:00:00"},
        {VT_DATE, "2024-04-31", false, ""},
        {VT_DATE, "0099-12-31", false, ""},
        {VT_DATE, "0100-01-01", true, "0100-01-01T00:00:00"},
        {VT_DATE, "9999-12-31T23:59:59", true, "9999-12-31T23:59:59"},
        {VT_ERROR, "1", false, ""},
    };
    for (const Case& c : cases) {
        // One loop covers all rows, so the trace puts the input and type name into every failure
        // message.
        SCOPED_TRACE(std::string(c.text) + " as " + VarTypeName(c.type));
        Variant value;
        std::string error;
        EXPECT_EQ(ParseValue(c.text, c.type, value, error), c.ok);
        if (c.ok) {
            // On success the variant has exactly the requested type: "-1" read as VT_BOOL stays
            // VT_BOOL.
            EXPECT_EQ(value.get().vt, c.type);
            EXPECT_EQ(ValueText(value.get()), c.shown);
        } else {
            // A failed parse must explain itself and leave the variant VT_EMPTY, so no half-built
            // value is left for the caller to free.
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(value.get().vt, VT_EMPTY);
        }
    }
}

// A DATE holds whole days since 1899-12-30 before the point and the part of a day after it, with
// one sign for both. So 1899-12-29 at 06:00 is day -1 plus 0.25 of a day, stored as -1.25 rather
// than -0.75.
TEST_F(OpcToolValues, DatesBeforeTheEpochCarryTheSignOverTheTime) {
    Variant value;
    std::string error;
    ASSERT_TRUE(ParseValue("1899-12-29T06:00:00", VT_DATE, value, error));
    EXPECT_DOUBLE_EQ(value.get().date, -1.25);
}

TEST_F(OpcToolValues, JsonValuesAreBareOrQuoted) {
    struct Case {
        Variant value;
        const char* json;
    };
    // JSON has no literal for NaN, so a NaN double prints as null, the same as an empty variant.
    Variant nan = Variant::FromDouble(std::nan(""));
    Variant empty;
    Variant flag;
    flag.get().vt = VT_BOOL;
    flag.get().boolVal = VARIANT_FALSE;
    const Case cases[] = {
        {Variant::FromDouble(-0.25), "-0.25"},
        {nan, "null"},
        {empty, "null"},
        {flag, "false"},
        {Variant::FromText(u"say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValueJson(c.value.get()), c.json);
}

// Names are read with or without the VT_ prefix, in any case, or as a decimal number. 70000 is
// beyond a 16-bit VARTYPE and gives nullopt. A value without a name prints in decimal: 0x4005
// becomes 16389.
TEST_F(OpcToolValues, VarTypeNames) {
    EXPECT_EQ(ParseVarType("VT_R8"), VARTYPE(VT_R8));
    EXPECT_EQ(ParseVarType("vt_bstr"), VARTYPE(VT_BSTR));
    EXPECT_EQ(ParseVarType("ui4"), VARTYPE(VT_UI4));
    EXPECT_EQ(ParseVarType("11"), VARTYPE(VT_BOOL));
    EXPECT_EQ(ParseVarType("VT_"), std::nullopt);
    EXPECT_EQ(ParseVarType("R16"), std::nullopt);
    EXPECT_EQ(ParseVarType("70000"), std::nullopt);
    EXPECT_EQ(VarTypeName(VT_DATE), "VT_DATE");
    EXPECT_EQ(VarTypeName(0x4005), "16389");
}

// A field is quoted only when it holds a comma, a quote, a line break or a leading space, and
// inner quotes are doubled. An empty field stays empty.
TEST(OpcToolOutput, CsvAndJsonEscaping) {
    EXPECT_EQ(CsvField("plain"), "plain");
    EXPECT_EQ(CsvField("3,5"), "\"3,5\"");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
    EXPECT_EQ(CsvField(" padded"), "\" padded\"");
    EXPECT_EQ(CsvField(""), "");
    EXPECT_EQ(JsonString("a\\b\t\x01"), "\"a\\\\b\\t\\u0001\"");
    EXPECT_EQ(JsonString("Grüße"), "\"Grüße\"");
    // Bytes that are not UTF-8 would make the whole output no JSON: they become U+FFFD.
    EXPECT_EQ(JsonString("a\xFF"
                         "b\xC3"),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    // Each leftover byte becomes its own replacement character, and the quote after them is still
    // escaped rather than taken into the broken sequence.
    EXPECT_EQ(JsonString("\xE2\x82"
                         "\""),
              "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\"");
}

// Readable characters pass through, including accents and emoji. Each ASCII control byte and DEL
// becomes a \xHH escape with upper-case hex digits, so the terminal shows control bytes instead of
// acting on them.
TEST(OpcToolOutput, TerminalControlsAreShownEscaped) {
    EXPECT_EQ(Printable("Plant.Line1"), "Plant.Line1");
    EXPECT_EQ(Printable("Grüße € 😀"), "Grüße € 😀");
    EXPECT_EQ(Printable("\x1B]0;owned\x07\x1B[2J"), "\\x1B]0;owned\\x07\\x1B[2J");
    EXPECT_EQ(Printable("a\tb\r\n\x7F"), "a\\x09b\\x0D\\x0A\\x7F");
    EXPECT_EQ(Printable("\xC2\x9B"
                        "31m"),
              "\\u009B31m")
        << "the one-character control sequence introducer of C1";
    EXPECT_EQ(Printable("x\xFF"), "x\xEF\xBF\xBD");
    // Width counts characters, not bytes: "Grüße" takes five columns.
    EXPECT_EQ(DisplayWidth("Grüße"), 5u);
}

// Only the low byte matters. The limit bits and the vendor byte are ignored, a known sub-status is
// named in parentheses, and an unknown one falls back to the status alone.
TEST(OpcToolOutput, QualityTextsNameStatusAndSubStatus) {
    struct Case {
        WORD quality;
        const char* text;
    } const cases[] = {
        {0xC0, "GOOD"},
        {0xC3, "GOOD"},  // limit bits do not change the meaning
        {0xD8, "GOOD (local override)"},
        {0xC4, "GOOD"},  // an undefined sub-status: the status alone
        {0x00, "BAD"},
        {0x08, "BAD (not connected)"},
        {0x18, "BAD (communication failure)"},
        {0x20, "BAD (waiting for initial data)"},
        {0x44, "UNCERTAIN (last usable value)"},
        {0x54, "UNCERTAIN (engineering units exceeded)"},
        {0x80, "UNKNOWN"},
        {0x01C0, "GOOD"},  // the vendor byte is the vendor's
    };
    for (const Case& c : cases)
        EXPECT_STREQ(OpcQualityText(c.quality), c.text) << c.quality;
}

// The names are registered before the lookups. DescribeHResult starts with the name, then 0x and
// eight hex digits in parentheses, then a colon.
TEST(OpcToolOutput, OpcResultsHaveNames) {
    RegisterOpcResultNames();
    EXPECT_EQ(HResultName(OPC_E_UNKNOWNITEMID), "OPC_E_UNKNOWNITEMID");
    EXPECT_EQ(HResultName(OPC_S_CLAMP), "OPC_S_CLAMP");
    EXPECT_TRUE(DescribeHResult(OPC_E_BADRIGHTS).starts_with("OPC_E_BADRIGHTS (0xC0040006): "));
}

// Options may stand between positional arguments, in the --name=value or --name value form.
// Everything after -- is an argument. The arguments keep their order.
TEST(OpcToolCommandLine, ParsesCommandsOptionsAndArguments) {
    ParseResult r = ParseCommandLine({"read", "S", "-m", "plant-a", "A", "--repeat=2.5",
                                      "--interval", "250", "-o", "json", "--", "-B"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.command, Command::Read);
    EXPECT_EQ(r.options.arguments, (std::vector<std::string>{"S", "A", "-B"}));
    EXPECT_EQ(r.options.machine, "plant-a");
    EXPECT_EQ(r.options.repeatSeconds, 2.5);
    EXPECT_EQ(r.options.intervalMs, 250u);
    EXPECT_EQ(r.options.format, OutputFormat::Json);

    // A lone dash is an argument, not an option.
    r = ParseCommandLine({"read", "S", "-"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.arguments, (std::vector<std::string>{"S", "-"}));

    // A negative number is a value, wherever it stands; a word after a dash stays an option.
    for (const char* value : {"-5", "-1.5", "-.5", "-3e2", "-inf", "-NaN"}) {
        // A dash followed by a digit, a point and a digit, or inf or nan in any case is read as a
        // value. The --type option after it still applies.
        r = ParseCommandLine({"write", "S", "I", value, "--type", "r8"});
        ASSERT_EQ(r.error, "") << value;
        EXPECT_EQ(r.options.arguments, (std::vector<std::string>{"S", "I", value}));
    }
    r = ParseCommandLine({"write", "S", "I", "-x"});
    EXPECT_EQ(r.error, "unknown option \"-x\" for write");
    // A dash and a point with no digit is not a number, so it counts as an unknown option.
    r = ParseCommandLine({"write", "S", "I", "-."});
    EXPECT_EQ(r.error, "unknown option \"-.\" for write");
    // After --, even --type and i4 are arguments, which gives write five arguments, too many. The
    // type must come before the --.
    r = ParseCommandLine({"write", "S", "I", "--", "-5", "--type", "i4"});
    EXPECT_EQ(r.error, "write: too many arguments");
    r = ParseCommandLine({"write", "--type", "i4", "S", "I", "--", "-5"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.type, VARTYPE(VT_I4));

    // Options are checked per command. --device is unknown to servers, and for read it is a flag
    // that refuses an attached value.
    r = ParseCommandLine({"servers", "--device"});
    EXPECT_EQ(r.error, "unknown option \"--device\" for servers");
    r = ParseCommandLine({"read", "S", "I", "--device=yes"});
    EXPECT_EQ(r.error, "option --device takes no value");
    // The repeat period is rejected when negative, even though -1 itself parses as a value.
    r = ParseCommandLine({"read", "S", "I", "--repeat", "-1"});
    EXPECT_FALSE(r.error.empty());
    // check takes no positional arguments and accepts --json, which read rejects.
    r = ParseCommandLine({"check", "-m", "plant-a", "--json"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.command, Command::Check);
    EXPECT_EQ(r.options.machine, "plant-a");
    EXPECT_EQ(r.options.format, OutputFormat::Json);
    EXPECT_TRUE(r.options.arguments.empty());
    r = ParseCommandLine({"check", "S", "T"});
    EXPECT_EQ(r.error, "check: too many arguments");
    r = ParseCommandLine({"read", "S", "I", "--json"});
    EXPECT_EQ(r.error, "unknown option \"--json\" for read");
    // The command named after help is recorded in helpFor.
    r = ParseCommandLine({"help", "status"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.command, Command::Help);
    EXPECT_EQ(r.options.helpFor, Command::Status);
}

}  // namespace
}  // namespace opctool
