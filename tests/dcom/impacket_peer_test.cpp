// An independent check of what we put on the wire: Debian's python3-impacket decodes the OBJREF,
// VARIANT and ORPCTHIS octets we encode, and encodes the same values for us to decode. Skipped
// where the peer is not installed (CI installs it).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/com/com.h"
#include "platform/dcom/dcom_types.h"
#include "platform/dcom/oaut.h"
#include "tests/dcom/dcom_test_support.h"
#include "tests/support/child_process.h"

namespace korva::dcom::test {
namespace {

using rpc::NdrReader;
using rpc::NdrWriter;

// The peer is run with this absolute interpreter path, with the script as its first argument.
const std::string kPython = "/usr/bin/python3";
// The script is located under KORVA_SOURCE_DIR, so it is read where it lies in the source tree
// rather than next to the test binary.
const std::string kPeer = std::string(KORVA_SOURCE_DIR) + "/tests/dcom/impacket_peer.py";

// Each byte becomes two lowercase digits, high nibble first, with no separators. For example
// {0x0A, 0xFF} gives "0aff". The result stays one token inside a "name=hex" command.
std::string ToHex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Runs the peer once with `commands` and answers its lines of output, one per command; empty
// when it failed.
std::vector<std::string> Peer(const std::vector<std::string>& commands) {
    // Each command is its own argument after the script, so one run of the peer can serve many
    // commands.
    std::vector<std::string> args{kPeer};
    args.insert(args.end(), commands.begin(), commands.end());
    // Within bounds the run to 60 seconds.
    const korva::test::ChildResult run =
        korva::test::RunChild(kPython, args, korva::test::Within(std::chrono::seconds(60)));
    const std::string& out = run.out;
    // On a nonzero exit the failure is recorded and an empty list is returned. The callers' size
    // assertions then stop the test before it indexes into answers.
    if (run.exitCode != 0) {
        ADD_FAILURE() << "peer failed: " << run.out << run.err;
        return {};
    }
    // Splits on '\n'. A final line without a newline is kept, and a trailing newline adds no empty
    // line. For example "a\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Callers index answers by position, so any other count would pair a command with the wrong
    // answer.
    if (lines.size() != commands.size()) {
        ADD_FAILURE() << "peer answered " << lines.size() << " lines: " << out;
        return {};
    }
    return lines;
}

class ImpacketPeer : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp skips the test body too when the module cannot be found.
    void SetUp() override {
        if (!korva::test::HavePythonModule("impacket.dcerpc.v5.dcomrt"))
            GTEST_SKIP() << "python3-impacket is not installed";
    }
};

// A substring match lets the checks ignore the other fields and their order in the peer's JSON.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A fresh value each call lets both the encoding and the final comparison use the same fields.
// There is one TCP string binding and one security binding with an empty principal.
ObjRef PeerSample() {
    ObjRef value;
    value.iid = MakeGuid("00000131-0000-0000-C000-000000000046");
    value.std = {SORF_NOPING, 5, 0x1122334455667788, 0x0102030405060708,
                 MakeGuid("0000A801-1234-5678-9ABC-DEF012345678")};
    value.resolverAddress = {{{kTowerTcp, u"10.1.2.3[4321]"}}, {{kAuthnWinNT, u""}}};
    return value;
}

TEST_F(ImpacketPeer, ObjRefBothWays) {
    std::vector<uint8_t> ours;
    ASSERT_EQ(EncodeObjRef(PeerSample(), &ours), S_OK);
    // One run does two things: the first line is the peer's decoding of our octets, the second is
    // its own encoding of the same sample.
    const std::vector<std::string> answers =
        Peer({"decode-objref=" + ToHex(ours), "encode-objref"});
    ASSERT_EQ(answers.size(), 2u);
    const std::string& decoded = answers[0];
    for (const char* field :
         {"\"signature\": 1464812877", "\"flags\": 1",
          "\"iid\": \"00000131-0000-0000-C000-000000000046\"", "\"std_flags\": 4096", "\"refs\": 5",
          "\"oxid\": 1234605616436508552", "\"oid\": 72623859790382856",
          "\"ipid\": \"0000A801-1234-5678-9ABC-DEF012345678\"", "\"offset\": 17",
          "\"units\": [7, 49, 48, 46, 49, 46, 50, 46, 51, 91, 52, 51, 50, 49, 93, 0, 0, 10, "
          "65535, 0, 0]"})
        EXPECT_TRUE(Contains(decoded, field)) << field << " in " << decoded;

    // Decodes the peer's encoding and compares every field against the same sample.
    const Bytes theirs = Hex(answers[1]);
    ObjRef read;
    ASSERT_EQ(DecodeObjRef(theirs, &read), S_OK);
    EXPECT_EQ(read, PeerSample());
}

TEST_F(ImpacketPeer, VariantsBothWays) {
    struct Case {
        const char* name;
        VARTYPE vt;
        const char* text;  // the value as the peer takes it
        const char* json;  // the value as the peer prints it
        uint64_t bits;     // the value's bits in our variant
    } const cases[] = {
        {"I1", VT_I1, "-2", "-2", 0xFE},
        {"UI1", VT_UI1, "200", "200", 200},
        {"I2", VT_I2, "-300", "-300", 0xFED4},
        {"UI2", VT_UI2, "65000", "65000", 65000},
        {"I4", VT_I4, "-42", "-42", 0xFFFFFFD6},
        {"UI4", VT_UI4, "4000000000", "4000000000", 4000000000u},
        {"I8", VT_I8, "-5", "-5", 0xFFFFFFFFFFFFFFFBull},
        {"UI8", VT_UI8, "18000000000000000000", "18000000000000000000", 18000000000000000000ull},
        {"INT", VT_INT, "-7", "-7", 0xFFFFFFF9},
        {"UINT", VT_UINT, "7", "7", 7},
        {"R4", VT_R4, "1.5", "1.5", 0x3FC00000},
        {"R8", VT_R8, "-2.25", "-2.25", 0xC002000000000000ull},
        {"DATE", VT_DATE, "5.25", "5.25", 0x4015000000000000ull},
        {"BOOL", VT_BOOL, "65535", "65535", 0xFFFF},  // the peer holds it unsigned
        {"ERROR", VT_ERROR, "-2147467259", "-2147467259", 0x80004005},
        {"CY", VT_CY, "52500", "52500", 52500},
    };
    // One run of the peer for everything: each case decoded and encoded, then the texts.
    std::vector<std::string> commands;
    // Each case adds a decode command and then an encode command, so its answers sit at 2*i and
    // 2*i+1.
    for (const Case& c : cases) {
        VARIANT v;
        VariantInit(&v);
        v.vt = c.vt;
        // Writing ullVal sets all eight bytes, so narrower types take the low bits. For example,
        // I2 -300 is 0xFED4.
        v.ullVal = c.bits;
        NdrWriter w;
        EXPECT_EQ(WriteVariant(w, v), S_OK);
        commands.push_back("decode-variant=" + ToHex(w.Data()));
        commands.push_back(std::string("encode-variant=") + c.name + "," + c.text);
    }
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    // A non-ASCII character checks the UTF-16 handling both ways.
    text.bstrVal = SysAllocString(u"h\u00e9llo");
    NdrWriter textWriter;
    ASSERT_EQ(WriteVariant(textWriter, text), S_OK);
    // The octets are already in textWriter, so the string can be freed here.
    VariantClear(&text);
    commands.push_back("decode-variant=" + ToHex(textWriter.Data()));
    commands.push_back("encode-variant=BSTR,plant");
    const std::vector<std::string> answers = Peer(commands);
    ASSERT_EQ(answers.size(), commands.size());

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& decoded = answers[2 * i];
        // The peer must report the tag equal to vt, followed by the value as it prints it.
        EXPECT_TRUE(Contains(decoded, "\"vt\": " + std::to_string(c.vt) + ", \"tag\": " +
                                          std::to_string(c.vt) + ", \"value\": " + c.json))
            << decoded;
        const Bytes theirs = Hex(answers[2 * i + 1]);
        NdrReader r(theirs);
        VARIANT read;
        ASSERT_TRUE(ReadVariant(r, &read));
        EXPECT_EQ(read.vt, c.vt);
        // All 64 bits are compared, so the read value must match the case exactly. For example, I4
        // -42 must read as 0xFFFFFFD6, with zeros above.
        EXPECT_EQ(read.ullVal, c.bits);
    }

    // The text's decode and encode answers are the last two, after every case.
    const std::string& decoded = answers[answers.size() - 2];
    EXPECT_TRUE(Contains(decoded, "\"vt\": 8, \"tag\": 8, \"value\": \"h\\u00e9llo\"")) << decoded;
    const Bytes theirs = Hex(answers.back());
    NdrReader r(theirs);
    VARIANT read;
    ASSERT_TRUE(ReadVariant(r, &read));
    ASSERT_EQ(read.vt, VT_BSTR);
    EXPECT_EQ(std::u16string_view(read.bstrVal, SysStringLen(read.bstrVal)), u"plant");
    // Frees the BSTR that ReadVariant allocated.
    VariantClear(&read);
}

TEST_F(ImpacketPeer, OrpcThisBothWaysWithAnUnknownExtension) {
    // The peer encodes first; we decode and re-encode, and the peer then decodes our octets. An
    // extension we do not interpret must survive this whole round trip.
    const std::vector<std::string> theirLines = Peer({"encode-orpcthis"});
    ASSERT_EQ(theirLines.size(), 1u);
    const Bytes theirs = Hex(theirLines[0]);
    NdrReader r(theirs);
    OrpcThis read;
    ASSERT_TRUE(ReadOrpcThis(r, &read));
    EXPECT_EQ(read.version, kComVersion);
    EXPECT_EQ(read.cid, MakeGuid("12345678-9ABC-DEF0-1122-334455667788"));
    ASSERT_TRUE(read.extensions);
    ASSERT_EQ(read.extensions->size(), 2u);
    EXPECT_EQ((*read.extensions)[1].id, MakeGuid("00000000-1111-2222-3333-444455556666"));
    // The second extension's data must come through as opaque bytes, here the ten ASCII digits.
    EXPECT_EQ((*read.extensions)[1].data,
              Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));

    NdrWriter w;
    WriteOrpcThis(w, read);
    const std::vector<std::string> answers = Peer({"decode-orpcthis=" + ToHex(w.Data())});
    ASSERT_EQ(answers.size(), 1u);
    const std::string& decoded = answers[0];
    // The version we wrote back, which was read as kComVersion, must appear to the peer as 5.7.
    EXPECT_TRUE(Contains(decoded, "\"major\": 5, \"minor\": 7")) << decoded;
    EXPECT_TRUE(Contains(decoded, "\"cid\": \"12345678-9ABC-DEF0-1122-334455667788\"")) << decoded;
    EXPECT_TRUE(Contains(decoded,
                         "{\"id\": \"00000000-1111-2222-3333-444455556666\", \"size\": 10, "
                         "\"data\": \"30313233343536373839\"}"))
        << decoded;
}

}  // namespace
}  // namespace korva::dcom::test
