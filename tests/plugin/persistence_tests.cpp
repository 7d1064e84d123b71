// The parameter record in the host's model file: what is written, what is read back, and what a
// damaged record does.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.h"
#include "plugin/block.h"
#include "plugin/persistence.h"
#include "plugin_test_support.h"

namespace virelon {
namespace {

using test::MemoryFile;

// Every line, the last one too, ends in CR LF, as the record format requires.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::string Written(const TVirelonData& data) {
    MemoryFile file;
    // A failed write is reported but the partial contents are still returned.
    EXPECT_TRUE(WriteToFile(file.fd(), data));
    return file.Contents();
}

TEST(WriteToFile, FreshInstanceWritesNineLines) {
    TVirelonData data;
    // With count 0 no item lines follow the server, which gives nine lines in all.
    EXPECT_EQ(Written(data), Lines({"801265", "", "", "0", "0", "0", "0", "100", "0"}));
}

TEST(WriteToFile, WritesEveryFieldInOrder) {
    TVirelonData data;
    data.Server = u"OPCSim.Server";
    data.Count = 2;
    data.ItemIDs[0] = "Signals.Sine";
    data.ItemIDs[1] = "Signals.Ramp";
    // Slot 2 lies beyond Count and must not be written.
    data.ItemIDs[2] = "not configured";
    data.WriteLogFile = 1;
    data.GroupUpdateRate = 500;
    EXPECT_EQ(Written(data), Lines({"801265", "", "OPCSim.Server", "2", "Signals.Sine",
                                    "Signals.Ramp", "1", "0", "0", "100", "500"}));
}

TEST(ReadFromFile, OldVersionsReadOnlyTheirLines) {
    struct Case {
        int version;
        bool log, state, delay, rate;
    };
    // Each format version adds fields to the record. Versions below 250 end after the items, and
    // 250 to 252 add the log flag. 253 and 254 add the state check, and 255 to 259 add the delay
    // mode and time. From 260 on the update rate follows.
    const Case cases[] = {{249, false, false, false, false}, {250, true, false, false, false},
                          {252, true, false, false, false},  {253, true, true, false, false},
                          {254, true, true, false, false},   {255, true, true, true, false},
                          {257, true, true, true, false},    {259, true, true, true, false},
                          {260, true, true, true, true},     {801265, true, true, true, true}};
    for (const Case& c : cases) {
        std::string record =
            Lines({std::to_string(c.version), "far", "Some.Server", "2", "A.One", "A.Two"});
        if (c.log)
            record += Lines({"1"});
        if (c.state)
            record += Lines({"1"});
        if (c.delay)
            record += Lines({"1", "250"});
        if (c.rate)
            record += Lines({"750"});
        // "host data" is nine bytes that belong to the host and must stay unread.
        record += "host data";
        MemoryFile file(record);
        TVirelonData data;
        EXPECT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete) << c.version;
        EXPECT_EQ(file.Position(), static_cast<off_t>(record.size() - 9))
            << "stops right behind the record, version " << c.version;
        EXPECT_EQ(data.Machine, u"far");
        EXPECT_EQ(data.Server, u"Some.Server");
        ASSERT_EQ(data.Count, 2);
        EXPECT_EQ(data.ItemIDs[1], "A.Two");
        EXPECT_EQ(data.WriteLogFile, c.log ? 1 : 0) << c.version;
        EXPECT_EQ(data.CheckServerState, c.state ? 1 : 0) << c.version;
        EXPECT_EQ(data.DelayMode, c.delay ? 1 : 0) << c.version;
        // Fields missing from an old record keep their defaults: DelayTime 100, rate 0.
        EXPECT_EQ(data.DelayTime, c.delay ? 250 : 100) << c.version;
        EXPECT_EQ(data.GroupUpdateRate, c.rate ? 750 : 0) << c.version;
    }
}

TEST(ReadFromFile, LogFlagTwoIsKeptAsTheByteTwo) {
    MemoryFile file(Lines({"801265", "", "S", "0", "2", "0", "0", "100", "0"}));
    TVirelonData data;
    ASSERT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    // Written back, the flag must still be 2; it is not turned into 0 or 1.
    EXPECT_EQ(data.WriteLogFile, 2);
    EXPECT_EQ(Written(data), Lines({"801265", "", "S", "0", "2", "0", "0", "100", "0"}));
}

TEST(ReadFromFile, FlagsTakeTheLowByteOfTheNumber) {
    MemoryFile file(Lines({"801265", "", "S", "0", "257", "-1", "2", "-40", "0"}));
    TVirelonData data;
    ASSERT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    // The low byte of each number is kept: 257 gives 1 and -1 gives 255. DelayTime keeps the full
    // signed value -40.
    EXPECT_EQ(data.WriteLogFile, 1);
    EXPECT_EQ(data.CheckServerState, 255);
    EXPECT_EQ(data.DelayMode, 2);
    EXPECT_EQ(data.DelayTime, -40);
}

TEST(ReadFromFile, ItemSlotsAboveTheCountKeepTheirContents) {
    TVirelonData data;
    data.Count = 3;
    data.ItemIDs = {"one", "two", "three"};
    // With a count of 1 only slot 0 is replaced; the record still has five lines after the item.
    MemoryFile file(Lines({"801265", "", "S", "1", "new", "0", "0", "0", "100", "0"}));
    ASSERT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    EXPECT_EQ(data.Count, 1);
    EXPECT_EQ(data.ItemIDs[0], "new");
    EXPECT_EQ(data.ItemIDs[1], "two");
    EXPECT_EQ(data.ItemIDs[2], "three");
}

TEST(ReadFromFile, LoneCrAndLfBelongToTheLine) {
    // Only CR LF ends a line, so a lone CR or LF stays part of the text.
    MemoryFile file("801265\r\nma\rchine\r\nser\nver\r\n0\r\n0\r\n0\r\n0\r\n100\r\n0\r\n");
    TVirelonData data;
    ASSERT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    EXPECT_EQ(data.Machine, u"ma\rchine");
    EXPECT_EQ(data.Server, u"ser\nver");
}

TEST(ReadFromFile, FiftyItemsFillEverySlot) {
    // 50 is the highest count accepted; 51 makes the record damaged.
    std::string record = Lines({"801265", "", "S", "50"});
    for (int k = 1; k <= 50; ++k)
        record += Lines({"Item." + std::to_string(k)});
    record += Lines({"0", "0", "0", "100", "0"});
    MemoryFile file(record);
    TVirelonData data;
    ASSERT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    ASSERT_EQ(data.Count, 50);
    EXPECT_EQ(data.ItemIDs[49], "Item.50");
}

// A record that cannot be read completely changes nothing in the instance, and reading stops
// right after the line that could not be used (the bytes after it belong to the host's file).
TEST(ReadFromFile, DamagedRecordLeavesTheInstanceAsItWas) {
    const std::string longLine(999, 'x');
    // kWhole marks cases where the whole record is consumed before the damage shows.
    constexpr size_t kWhole = std::string::npos;  // the record is read to its end
    struct Case {
        const char* what;
        std::string record;
        size_t readTo;
    };
    // readTo is where reading must stop. A bad number stops right after its line, so for a count
    // of 51 the 5000 bytes behind it stay unread. A line that is too long stops at its 999th
    // character.
    const Case cases[] = {
        {"empty file", "", kWhole},
        {"ends inside the version line", "8012", kWhole},
        {"version not a number", Lines({"version 8", "", "S", "0", "0", "0", "0", "100", "0"}),
         Lines({"version 8"}).size()},
        {"ends after the server", Lines({"801265", "", "S"}), kWhole},
        {"count above 50", Lines({"801265", "", "S", "51"}) + std::string(5000, 'I'),
         Lines({"801265", "", "S", "51"}).size()},
        {"count negative", Lines({"801265", "", "S", "-1", "0", "0", "0", "100", "0"}),
         Lines({"801265", "", "S", "-1"}).size()},
        {"count beyond 32 bits", Lines({"801265", "", "S", "99999999999"}), kWhole},
        {"fewer item lines than counted", Lines({"801265", "", "S", "3", "A", "B"}), kWhole},
        {"item line without CR LF at the end", "801265\r\n\r\nS\r\n1\r\nItem", kWhole},
        // The 999th character shows the line is too long; reading stops there.
        {"line longer than 998", Lines({"801265", "", longLine, "0", "0", "0", "0", "100", "0"}),
         Lines({"801265", ""}).size() + 999},
        {"flag not a number", Lines({"801265", "", "S", "0", "on", "0", "0", "100", "0"}),
         Lines({"801265", "", "S", "0", "on"}).size()},
        {"missing update rate", Lines({"801265", "", "S", "0", "0", "0", "0", "100"}), kWhole},
        {"trailing text on a number", Lines({"801265", "", "S", "0", "0 ", "0", "0", "100", "0"}),
         Lines({"801265", "", "S", "0", "0 "}).size()},
    };
    for (const Case& c : cases) {
        // Known values are set in the instance so any partial change shows up.
        TVirelonData data;
        data.Server = u"Kept.Server";
        data.Count = 1;
        data.ItemIDs[0] = "Kept.Item";
        data.DelayTime = 77;
        MemoryFile file(c.record);
        EXPECT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Damaged) << c.what;
        EXPECT_EQ(data.Server, u"Kept.Server") << c.what;
        EXPECT_EQ(data.Count, 1) << c.what;
        EXPECT_EQ(data.ItemIDs[0], "Kept.Item") << c.what;
        EXPECT_EQ(data.DelayTime, 77) << c.what;
        EXPECT_EQ(file.Position(),
                  static_cast<off_t>(c.readTo == kWhole ? c.record.size() : c.readTo))
            << c.what;
    }
}

TEST(ReadFromFile, StopsAtMostOneLinePastTheLastGoodLine) {
    const std::string head = Lines({"801265", "", "S"});
    const std::string endless(100000, 'z');
    MemoryFile file(head + endless);
    TVirelonData data;
    EXPECT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Damaged);
    // At most one line of kMaxRecordLine characters plus its CR LF is read past the good lines,
    // however long the text runs on.
    EXPECT_LE(file.Position(), static_cast<off_t>(head.size() + kMaxRecordLine + 2));
}

TEST(ReadFromFile, LongestLineIsRead) {
    // 998 characters is accepted, while 999 makes the record damaged.
    const std::string longest(998, 'i');
    MemoryFile file(Lines({"801265", "", "S", "1", longest, "0", "0", "0", "100", "0"}));
    TVirelonData data;
    ASSERT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    EXPECT_EQ(data.ItemIDs[0], longest);
}

TEST(ReadFromFile, DuringARunReadsButDoesNotApply) {
    TVirelonData data;
    data.Simulating = true;
    const std::string record = Lines({"801265", "", "Other", "0", "0", "0", "0", "100", "0"});
    MemoryFile file(record);
    EXPECT_EQ(ReadFromFile(file.fd(), data), RecordStatus::Complete);
    // During a run the record is still consumed to its end, so the host's file stays in step, but
    // nothing is applied.
    EXPECT_EQ(file.Position(), static_cast<off_t>(record.size()));
    EXPECT_EQ(data.Server, u"");
}

TEST(Record, RoundTripKeepsEveryField) {
    TVirelonData data;
    data.Machine = u"plant-7";
    data.Server = u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
    data.Count = 3;
    // Slot 2 is an empty text, which is written as an empty line.
    data.ItemIDs = {"Signals.Sine", "Caf\xE9.Temperatur", ""};  // ANSI text, an empty one too
    data.WriteLogFile = 1;
    data.CheckServerState = 1;
    data.DelayMode = 1;
    data.DelayTime = -20;
    data.GroupUpdateRate = 250;
    MemoryFile file;
    ASSERT_TRUE(WriteToFile(file.fd(), data));
    file.Rewind();
    TVirelonData back;
    ASSERT_EQ(ReadFromFile(file.fd(), back), RecordStatus::Complete);
    EXPECT_EQ(file.Position(), static_cast<off_t>(file.Contents().size()));
    EXPECT_EQ(back.Machine, data.Machine);
    EXPECT_EQ(back.Server, data.Server);
    EXPECT_EQ(back.Count, 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(back.ItemIDs[k], data.ItemIDs[k]);
    EXPECT_EQ(back.WriteLogFile, 1);
    EXPECT_EQ(back.CheckServerState, 1);
    EXPECT_EQ(back.DelayMode, 1);
    EXPECT_EQ(back.DelayTime, -20);
    EXPECT_EQ(back.GroupUpdateRate, 250);
}

TEST(Record, CharacterOutsideTheCodePageComesBackAsTheReplacement) {
    TVirelonData data;
    data.Machine = u"Stra\u00DFe-\u4E2D";  // sharp s is in Windows-1252, the CJK letter is not
    data.Server = u"S";
    MemoryFile file;
    ASSERT_TRUE(WriteToFile(file.fd(), data));
    file.Rewind();
    TVirelonData back;
    ASSERT_EQ(ReadFromFile(file.fd(), back), RecordStatus::Complete);
    EXPECT_EQ(back.Machine, u"Stra\u00DFe-?");
}

// The writer never produces a record it could not read back.
TEST(Record, TextsThatALineCannotHoldAreCut) {
    TVirelonData data;
    data.Server = u"S";
    data.Count = 3;
    data.ItemIDs[0] = std::string(1500, 'a');
    data.ItemIDs[1] = "first\r\nsecond";
    // 997 characters plus a trailing CR fit in one 998-character line. A CR ends a line only when
    // LF follows, so it reads back as text.
    data.ItemIDs[2] = std::string(997, 'b') + "\r";
    MemoryFile file;
    ASSERT_TRUE(WriteToFile(file.fd(), data));
    file.Rewind();
    TVirelonData back;
    ASSERT_EQ(ReadFromFile(file.fd(), back), RecordStatus::Complete);
    // 1500 characters come back as the 998 a line can hold; the second text comes back cut at its
    // CR LF.
    EXPECT_EQ(back.ItemIDs[0], std::string(998, 'a'));
    EXPECT_EQ(back.ItemIDs[1], "first");
    EXPECT_EQ(back.ItemIDs[2], data.ItemIDs[2]) << "a CR at the end of a text survives";
    EXPECT_EQ(back.Count, 3);
}

TEST(Record, CountOutsideItsRangeIsWrittenClamped) {
    TVirelonData data;
    // A count of 60 is written as 50, so the record stays readable and reads back with Count 50.
    data.Count = 60;
    const std::string text = Written(data);
    EXPECT_NE(text.find("\r\n50\r\n"), std::string::npos);
    MemoryFile file(text);
    TVirelonData back;
    EXPECT_EQ(ReadFromFile(file.fd(), back), RecordStatus::Complete);
    EXPECT_EQ(back.Count, 50);
}

}  // namespace
}  // namespace virelon
