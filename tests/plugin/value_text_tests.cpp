// How item texts become block values, and how a step's time value becomes the thread's pause.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plugin/extended.h"
#include "plugin/item_value.h"
#include "plugin/number_format.h"
#include "plugin/simulation.h"
#include "plugin/value_table.h"
#include "plugin/virelon_data.h"

namespace virelon {
namespace {

// One ParseDecimal case: the text, whether it must be accepted, and the value expected when it is.
struct DecimalCase {
    const char* text;
    bool ok;
    long double value;
};

class ParseDecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalTest, FollowsTheStrictSyntax) {
    const DecimalCase& c = GetParam();
    // Seeded with a value that no case produces, so a refused text that still wrote its output
    // would fail the else branch below.
    long double value = 12345.0L;
    EXPECT_EQ(ParseDecimal(c.text, value), c.ok) << '"' << c.text << '"';
    if (c.ok)
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    else
        EXPECT_EQ(value, 12345.0L) << "a refused text leaves the value alone";
}

// The accepted forms are an optional sign, digits on either side of at most one full stop, and an
// optional exponent with digits. Leading and trailing spaces pass. A tab, comma, inner blank, hex
// prefix, INF, nan, bare sign or stop, empty exponent, doubled sign and an exponent beyond the
// type's range are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDecimalTest,
    ::testing::Values(
        DecimalCase{"3.14", true, 3.14L}, DecimalCase{"  -2.5  ", true, -2.5L},
        DecimalCase{"+7", true, 7.0L}, DecimalCase{".5", true, 0.5L}, DecimalCase{"5.", true, 5.0L},
        DecimalCase{"1e3", true, 1000.0L}, DecimalCase{"1E-2", true, 0.01L},
        DecimalCase{"2.5e+2", true, 250.0L}, DecimalCase{"0", true, 0.0L},
        // 80-bit precision, not double: 0.1 as the extended type rounds it
        DecimalCase{"0.1", true, 0.1L}, DecimalCase{"1.234.5", false, 0},
        DecimalCase{"1,5", false, 0}, DecimalCase{"", false, 0}, DecimalCase{"   ", false, 0},
        DecimalCase{".", false, 0}, DecimalCase{"-", false, 0}, DecimalCase{"1e", false, 0},
        DecimalCase{"1e+", false, 0}, DecimalCase{"0x10", false, 0}, DecimalCase{"INF", false, 0},
        DecimalCase{"nan", false, 0}, DecimalCase{"1 000", false, 0},
        DecimalCase{"12abc", false, 0}, DecimalCase{"\t1", false, 0},
        DecimalCase{"1e99999", false, 0}, DecimalCase{"--1", false, 0}));

// One item case: the text before the comma rule, the item's variant type, and the expected outcome
// and value.
struct ItemCase {
    const char16_t* text;
    VARTYPE type;
    bool ok;
    long double value;
};

class ConvertItemTextTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ConvertItemTextTest, AppliesTheCommaAndBooleanRules) {
    const ItemCase& c = GetParam();
    long double value = 0.0L;
    // The comma rule runs before conversion, as it does for a real item text, so u"3,14" reaches
    // ConvertItemText as "3.14".
    const bool ok = ConvertItemText(ApplyCommaRule(c.text), c.type, value);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
        EXPECT_EQ(value, c.value);
    }
}

// VT_BOOL takes only the words true and false, in any case and without spaces; true maps to
// BoolTrueValue and numbers are refused. Numeric and string types refuse words. A second comma
// survives the rule, so u"1,234,5" fails to convert.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConvertItemTextTest,
    ::testing::Values(ItemCase{u"True", VT_BOOL, true, BoolTrueValue},
                      ItemCase{u"TRUE", VT_BOOL, true, BoolTrueValue},
                      ItemCase{u"false", VT_BOOL, true, 0.0L}, ItemCase{u"-1", VT_BOOL, false, 0},
                      ItemCase{u"1", VT_BOOL, false, 0}, ItemCase{u" true", VT_BOOL, false, 0},
                      ItemCase{u"True", VT_R8, false, 0},  // a word is no number
                      ItemCase{u"3,14", VT_BSTR, true, 3.14L},
                      ItemCase{u"3,14", VT_R8, true, 3.14L},
                      ItemCase{u"1,234,5", VT_BSTR, false, 0},
                      ItemCase{u"1,234.5", VT_BSTR, false, 0}, ItemCase{u"", VT_BSTR, false, 0},
                      ItemCase{u"", VT_BOOL, false, 0}, ItemCase{u"42", VT_I4, true, 42.0L},
                      ItemCase{u"-7,5e1", VT_R4, true, -75.0L},
                      ItemCase{u"\u00BD", VT_R8, false, 0}));

// Only the first comma becomes a full stop: u"1,234,5" becomes u"1.234,5", which the item cases
// show is then refused.
TEST(CommaRule, ChangesOnlyTheFirstComma) {
    EXPECT_EQ(ApplyCommaRule(u"1,234,5"), u"1.234,5");
    EXPECT_EQ(ApplyCommaRule(u"3.5"), u"3.5");
    EXPECT_EQ(ApplyCommaRule(u""), u"");
}

TEST(NumberFormat, IgnoresTheProcessLocale) {
    // A host process may run with a decimal comma; the block's numbers keep the full stop.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // The test is skipped where the locale isn't installed. Otherwise the parser and formatter run
    // under a locale whose decimal separator is a comma.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "no de_DE.UTF-8 locale";
    long double value = 0.0L;
    EXPECT_TRUE(ParseDecimal("3.25", value));
    EXPECT_EQ(value, 3.25L);
    EXPECT_FALSE(ParseDecimal("3,25", value));
    EXPECT_EQ(FormatInteger(-1234567), "-1234567");
    // Restores the saved locale for later tests. The EXPECT checks above don't return early, so
    // this line runs whenever the locale was switched.
    std::setlocale(LC_NUMERIC, previous.c_str());
}

struct IntegerCase {
    const char* text;
    bool ok;
    int32_t value;
};

// The range is exactly int32: one past either bound, or a far longer run of digits, is refused
// rather than wrapped. Trailing spaces, a decimal point and hex prefixes are refused too.
TEST(ParseInteger, AcceptsLeadingSpacesAndASignOnly) {
    const IntegerCase cases[] = {{"0", true, 0},
                                 {"801265", true, 801265},
                                 {"  -5", true, -5},
                                 {"+12", true, 12},
                                 {"2147483647", true, INT32_MAX},
                                 {"-2147483648", true, INT32_MIN},
                                 {"2147483648", false, 0},
                                 {"-2147483649", false, 0},
                                 {"99999999999999999999", false, 0},
                                 {"5 ", false, 0},
                                 {"", false, 0},
                                 {"-", false, 0},
                                 {"1.0", false, 0},
                                 {"$FF", false, 0},
                                 {"0x10", false, 0}};
    for (const IntegerCase& c : cases) {
        int32_t value = -99;
        EXPECT_EQ(ParseInteger(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

struct DelayCase {
    long double time2;
    int32_t delay;
};

// The expected delay is time2 × 1000 / 2 ms, rounded half to even and clamped to int32. For
// example, 0.375 s gives 187.5, which rounds to 188, and 0.125 s gives 62.5, which rounds to 62.
// NaN gives 0.
TEST(AutomaticDelay, IsHalfTheTimeInMillisecondsRoundedToEven) {
    const long double inf = std::numeric_limits<long double>::infinity();
    const DelayCase cases[] = {
        {0.1L, 50},
        {0.5L, 250},
        {static_cast<long double>(0.1), 50},  // a double time value, widened
        {0.0L, 0},
        // Exact ties in binary: 62.5, 187.5 and 312.5 go to the even neighbour.
        {0.125L, 62},
        {0.375L, 188},
        {0.625L, 312},
        {0.0031L, 2},        // 1.55 -> 2
        {0.0029L, 1},        // 1.45 -> 1
        {-0.1L, -50},        // negative: the thread treats it as 0
        {1e30L, INT32_MAX},  // saturated, never undefined
        {-1e30L, INT32_MIN},
        {inf, INT32_MAX},
        {-inf, INT32_MIN},
        {std::numeric_limits<long double>::quiet_NaN(), 0},
        {4294967.294L, INT32_MAX},  // 2147483647 exactly
    };
    for (const DelayCase& c : cases)
        EXPECT_EQ(AutomaticDelay(c.time2), c.delay) << static_cast<double>(c.time2);
}

// The x87 extended layout is 10 little-endian bytes. Bytes 8–9 hold the sign and the 15-bit
// exponent, and the top bit of byte 7 is the explicit integer bit.
TEST(Extended80, KeepsTheX87LayoutAndTheFixedValues) {
    const Extended80 bytes = ToExtended80(-99999.0L);
    // -99999 = -1.52586... x 2^16: biased exponent 16383 + 16 with the sign bit set.
    EXPECT_EQ(bytes[9], 0xC0);
    // The biased exponent is 16383 + 16 = 16399, which is 0x400F. With the sign bit set this
    // becomes 0xC00F, so byte 9 is 0xC0 and byte 8 is 0x0F.
    EXPECT_EQ(bytes[8], 0x0F);
    EXPECT_EQ(bytes[7] & 0x80, 0x80) << "explicit integer bit";
    // The same bytes decode back to ReadFailedValue, so that constant is exactly -99999.
    EXPECT_EQ(FromExtended80(bytes), ReadFailedValue);
    ValueSlot slot;
    // Each value must round-trip through a slot unchanged, including -1e-4000L, which lies far
    // below the range of double.
    for (long double value : {ConversionFailedValue, BoolTrueValue, 0.0L, 3.14L, -1e-4000L}) {
        slot.Store(value);
        EXPECT_EQ(slot.Load(), value);
    }
}

// A step takes from the shared slots only what was stored since the last step, yet always hands
// the host every configured slot whole: the host's buffer is its own and may hold anything in
// between. Slots beyond the configured count are neither written nor lost.
TEST(ValueTable, AStepHandsOverEverySlotAndTakesOnlyWhatWasStored) {
    TVirelonData data;
    data.Count = 3;
    data.Values.Fill(ReadFailedValue);
    // Sized for every slot a block can have, even though Count is smaller, so output offsets
    // beyond Count stay inside the buffer.
    uint8_t outputs[korva::abi::kOutputSlotSize * kMaxItems];
    auto step = [&] {
        // Every byte is set to 0xAA before each step, so any byte the step leaves alone keeps that
        // marker.
        std::memset(outputs, 0xAA, sizeof outputs);
        Simulate(data, 0.1L, 0.2L, outputs);
        std::vector<long double> values;
        for (int k = 0; k < data.Count; ++k) {
            Extended80 bytes;
            // Decodes only the first Count slots, each read from its ABI offset.
            std::memcpy(bytes.data(), outputs + korva::abi::OutputSlotOffset(size_t(k)), 10);
            values.push_back(FromExtended80(bytes));
        }
        return values;
    };
    const long double failed = ReadFailedValue;
    EXPECT_EQ(step(), (std::vector<long double>{failed, failed, failed}));
    data.Values.Store(1, 2.5L);
    EXPECT_EQ(step(), (std::vector<long double>{failed, 2.5L, failed}));
    // A step with no new store still hands over 2.5. The host's buffer was refilled with 0xAA, so
    // the step must rewrite every configured slot, not only the changed ones.
    EXPECT_EQ(step(), (std::vector<long double>{failed, 2.5L, failed})) << "nothing stored";
    data.Values.Store(1, 2.5L);
    data.Values.Store(0, 7.0L);
    EXPECT_EQ(step(), (std::vector<long double>{7.0L, 2.5L, failed}));

    // Slot index 4 lies beyond the Count of 3. The step must leave output slot 3 at the marker
    // byte, yet keep the store for later.
    data.Values.Store(4, 9.0L);
    step();
    EXPECT_EQ(outputs[korva::abi::OutputSlotOffset(3)], 0xAA) << "a slot beyond the count";
    data.Count = 5;
    // Raising Count to 5 reveals the 9.0 stored earlier at index 4. Index 3 still shows
    // ReadFailedValue from the initial Fill.
    EXPECT_EQ(step(), (std::vector<long double>{7.0L, 2.5L, failed, failed, 9.0L}));
    // Fill acts as a store to every slot, so the next step takes all five new values.
    data.Values.Fill(1.0L);
    EXPECT_EQ(step(), (std::vector<long double>(5, 1.0L)));
}

}  // namespace
}  // namespace virelon
