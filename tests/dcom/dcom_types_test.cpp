// The DCOM data types on the wire: octet-exact layouts, round trips, and hostile input that must
// be refused cleanly (ORPCTHIS/ORPCTHAT, DUALSTRINGARRAY, STDOBJREF, OBJREF, MInterfacePointer).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/dcom/dcom_types.h"
#include "tests/dcom/dcom_test_support.h"

namespace korva::dcom::test {
namespace {

using rpc::NdrReader;
using rpc::NdrWriter;

// Its first three fields are written little-endian and its last eight octets as they stand, so
// this GUID appears on the wire as 78563412 bc9a f0de 1122334455667788.
constexpr Cid kCid = MakeGuid("12345678-9ABC-DEF0-1122-334455667788");
constexpr GUID kErrorInfoExtension = MakeGuid("F1F19680-4D2A-11D1-9AC9-00A0C91D3B1A");
constexpr GUID kUnknownExtension = MakeGuid("00000000-1111-2222-3333-444455556666");
// Used as the OBJREF's IID: it is the sixteen octets after the signature and the kind in
// kSampleObjRef.
constexpr IID kIRemUnknown = MakeGuid("00000131-0000-0000-C000-000000000046");

// The characters as octets with no terminator, so Text("abcde") is five octets of extension data.
Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// ---- ORPCTHIS / ORPCTHAT ------------------------------------------------------------------------

TEST(OrpcThis, LayoutWithTwoExtensionsOneOfThemUnknown) {
    OrpcThis value;
    value.cid = kCid;
    // Data of 5 and 10 octets show the padding rule: each extent's data count is its size rounded
    // up to 8, which gives the 08000000 and 10000000 in the expected octets.
    value.extensions = std::vector<OrpcExtent>{{kErrorInfoExtension, Text("abcde")},
                                               {kUnknownExtension, Text("0123456789")}};
    NdrWriter w;
    WriteOrpcThis(w, value);
    // Version 5.7, flags, reserved, cid, the extensions' referent; then the array structure
    // (count 2, reserved, referent), the array of two pointers, and each extent with its data
    // padded to 8 octets.
    EXPECT_EQ(w.Data(), Hex("0500 0700 00000000 00000000 78563412bc9af0de1122334455667788"
                            "00000200"
                            "02000000 00000000 04000200"
                            "02000000 08000200 0c000200"
                            "08000000 8096f1f12a4dd1119ac900a0c91d3b1a 05000000"
                            "6162636465000000"
                            "10000000 00000000111122223333444455556666 0a000000"
                            "30313233343536373839000000000000"));
    // Reading must give back the same value and consume every octet, padding included, so a reader
    // that stopped short of the last pad fails on Remaining.
    NdrReader r(w.Data());
    OrpcThis read;
    ASSERT_TRUE(ReadOrpcThis(r, &read));
    EXPECT_EQ(read, value);
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(OrpcThis, RoundTripsOfEveryShape) {
    struct Case {
        const char* name;
        // A null extensions referent (nullopt) and an empty array are different values on the
        // wire. One extension still writes two pointer slots, one of them null, because the slots
        // are the count rounded up to even.
        std::optional<std::vector<OrpcExtent>> extensions;
    } const cases[] = {
        {"no extensions", std::nullopt},
        {"an empty extension array", std::vector<OrpcExtent>{}},
        {"one extension: the array has an empty slot",
         std::vector<OrpcExtent>{{kUnknownExtension, Text("x")}}},
        {"an extension of no data", std::vector<OrpcExtent>{{kUnknownExtension, {}}}},
        {"three extensions, data of 8 and 9 octets",
         std::vector<OrpcExtent>{{kUnknownExtension, Text("12345678")},
                                 {kErrorInfoExtension, Text("123456789")},
                                 {kUnknownExtension, Text("z")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrpcThis value;
        value.cid = kCid;
        value.flags = 0;
        value.extensions = c.extensions;
        NdrWriter w;
        WriteOrpcThis(w, value);
        // A word after the header checks that the reader stops exactly where the ORPCTHIS ends and
        // leaves the next parameter alone.
        w.U32(0xC0FFEE);  // the call's own parameters follow
        NdrReader r(w.Data());
        OrpcThis read;
        ASSERT_TRUE(ReadOrpcThis(r, &read));
        EXPECT_EQ(read, value);
        EXPECT_EQ(r.U32(), 0xC0FFEEu);
        // A prefix counts as accepted only if both the header and the trailing word read with the
        // reader still Ok. The length of any such prefix is reported instead of -1.
        EXPECT_EQ(FirstTruncationAccepted(w.Data(),
                                          [](NdrReader& r) {
                                              OrpcThis v;
                                              return ReadOrpcThis(r, &v) && r.U32() == 0xC0FFEE;
                                          }),
                  -1);
    }
}

TEST(OrpcThat, RoundTripsAndLayout) {
    OrpcThat bare;
    NdrWriter w;
    WriteOrpcThat(w, bare);
    // Flags 0 and a null extensions referent: two zero words.
    EXPECT_EQ(w.Data(), Hex("00000000 00000000"));

    OrpcThat with;
    with.flags = 7;
    with.extensions = std::vector<OrpcExtent>{{kUnknownExtension, Text("hi")}};
    for (const OrpcThat& value : {bare, with}) {
        NdrWriter w2;
        WriteOrpcThat(w2, value);
        NdrReader r(w2.Data());
        OrpcThat read;
        ASSERT_TRUE(ReadOrpcThat(r, &read));
        EXPECT_EQ(read, value);
        EXPECT_EQ(r.Remaining(), 0u);
    }
}

// Hostile ORPCTHIS stubs, each built from a good one with one field broken.
TEST(OrpcThis, MalformedExtensionsAreRefused) {
    // The good layout's fixed part, up to and including the extensions' referent; each case
    // supplies what follows it.
    const std::string head =
        "0500 0700 00000000 00000000 78563412bc9af0de1122334455667788 00000200";
    struct Case {
        const char* name;
        std::string rest;
    } const cases[] = {
        {"count beyond the limit", "41000000 00000000 04000200 42000000"},
        {"count without an array", "01000000 00000000 00000000"},
        {"slots not the count rounded to even",
         "01000000 00000000 04000200 04000000 00000000 00000000 00000000 00000000"},
        {"slots the stub cannot hold", "02000000 00000000 04000200 02000000 08000200"},
        {"data count not the size rounded to 8",
         "01000000 00000000 04000200 02000000 08000200 00000000"
         "10000000 00000000111122223333444455556666 05000000 0000000000000000 0000000000000000"},
        {"size that wraps when rounded",
         "01000000 00000000 04000200 02000000 08000200 00000000"
         "00000000 00000000111122223333444455556666 ffffffff"},
        {"data beyond the stub",
         "01000000 00000000 04000200 02000000 08000200 00000000"
         "08000000 00000000111122223333444455556666 05000000 6162"},
    };
    // Worked cases: one extension given four slots where 2 is due; an extension of size 5 whose
    // data count is 16 rather than 8; a size of 0xffffffff, whose rounding up to 8 overflows 32
    // bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stub = Hex(head + c.rest);
        NdrReader r(stub);
        OrpcThis read;
        EXPECT_FALSE(ReadOrpcThis(r, &read));
        // A refusal must leave the reader's status at bad stub data, not merely return false.
        EXPECT_EQ(r.Status(), RPC_X_BAD_STUB_DATA_HR);
    }
}

// ---- DUALSTRINGARRAY ----------------------------------------------------------------------------

TEST(DualStringArray, UnitsAsWindowsLaysThemOut) {
    struct Case {
        const char* name;
        DualStringArray value;
        std::vector<uint16_t> units;
        // The index of the first security unit. In the second case the tower id 7, 'h', its
        // terminator and the addresses' closing 0 make 4.
        uint16_t offset;
    } const cases[] = {
        {"nothing at all: four zeros", {}, {0, 0, 0, 0}, 2},
        {"one TCP address, NTLM without a principal",
         {{{kTowerTcp, u"h"}}, {{kAuthnWinNT, u""}}},
         {7, u'h', 0, 0, 10, 0xFFFF, 0, 0},
         4},
        {"two addresses, two services with a principal",
         {{{kTowerTcp, u"a[1]"}, {kTowerTcp, u"b"}},
          {{kAuthnGssNegotiate, u"p"}, {kAuthnWinNT, u""}}},
         {7, u'a', u'[', u'1', u']', 0, 7, u'b', 0, 0, 9, 0xFFFF, u'p', 0, 10, 0xFFFF, 0, 0},
         10},
        {"addresses but no security", {{{kTowerTcp, u"x"}}, {}}, {7, u'x', 0, 0, 0, 0}, 4},
    };
    // With two addresses, 7 a [ 1 ] 0 and 7 b 0 plus the closing 0 take ten units, so security
    // starts at 10. Each service is its id, 0xFFFF, the principal and a terminator, and a final 0
    // ends the list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t offset = 0;
        const auto units = DualStringUnits(c.value, &offset);
        ASSERT_TRUE(units);
        EXPECT_EQ(*units, c.units);
        EXPECT_EQ(offset, c.offset);
        DualStringArray parsed;
        ASSERT_TRUE(ParseDualStringUnits(*units, offset, &parsed));
        EXPECT_EQ(parsed, c.value);
    }
}

TEST(DualStringArray, WhatCannotBeWrittenOrRead) {
    uint16_t offset = 0;
    // A tower id or service of 0 is refused: in this unit layout a 0 in that place ends the list.
    EXPECT_FALSE(DualStringUnits({{{0, u"h"}}, {}}, &offset)) << "tower id 0";
    EXPECT_FALSE(DualStringUnits({{}, {{kAuthnNone, u""}}}, &offset)) << "service 0";
    // An embedded NUL would end the address early, and 70000 units is more than the 65535 a
    // uint16_t offset can name.
    EXPECT_FALSE(DualStringUnits({{{kTowerTcp, std::u16string(u"a\0b", 3)}}, {}}, &offset));
    EXPECT_FALSE(DualStringUnits({{{kTowerTcp, std::u16string(70000, u'a')}}, {}}, &offset));

    struct Case {
        const char* name;
        std::vector<uint16_t> units;
        uint16_t offset;
    } const cases[] = {
        {"offset beyond the array", {0, 0, 0, 0}, 5},
        {"address without its terminator in its part", {7, u'h', u'i', 0, 0}, 2},
        {"no terminator for the addresses", {7, u'h', 0}, 3},
        {"no terminator for the services", {0, 0, 10, 0xFFFF, 0}, 2},
        {"a service cut after its id", {0, 0, 10}, 2},
        {"a principal without its terminator", {0, 0, 10, 0xFFFF, u'p'}, 2},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        DualStringArray parsed;
        EXPECT_FALSE(ParseDualStringUnits(c.units, c.offset, &parsed)) << c.name;
    }
}

TEST(DualStringArray, NdrFormHasItsConformanceFirst) {
    const DualStringArray value{{{kTowerTcp, u"h"}}, {{kAuthnWinNT, u""}}};
    NdrWriter w;
    ASSERT_TRUE(WriteDualStringArray(w, value));
    // The conformance 8 comes first, then the entry count 8 and the security offset 4, then the
    // eight units.
    EXPECT_EQ(w.Data(), Hex("08000000 0800 0400 0700 6800 0000 0000 0a00 ffff 0000 0000"));
    NdrReader r(w.Data());
    DualStringArray read;
    ASSERT_TRUE(ReadDualStringArray(r, &read));
    EXPECT_EQ(read, value);

    // A conformance that disagrees with the count is refused.
    Bytes bad = w.Data();
    // A conformance of 9 against an entry count of 8.
    bad[0] = 9;
    NdrReader badReader(bad);
    EXPECT_FALSE(ReadDualStringArray(badReader, &read));
}

// ---- OBJREF -------------------------------------------------------------------------------------

ObjRef SampleObjRef() {
    ObjRef value;
    value.iid = kIRemUnknown;
    value.std.flags = SORF_NOPING;
    value.std.publicRefs = 5;
    value.std.oxid = 0x1122334455667788;
    value.std.oid = 0x0102030405060708;
    value.std.ipid = MakeGuid("0000A801-1234-5678-9ABC-DEF012345678");
    // These bindings come to 21 units, with security at 17. The tower id, 14 characters, the
    // string's terminator and the list's make 17; 0x0a, 0xFFFF, the empty principal's terminator
    // and the list's make 4 more, hence 1500 1100 in the octets.
    value.resolverAddress = {{{kTowerTcp, u"10.1.2.3[4321]"}}, {{kAuthnWinNT, u""}}};
    return value;
}

// What another implementation wrote for SampleObjRef (the independent peer, recorded).
const char kSampleObjRef[] =
    "4d454f57 01000000 3101000000000000c000000000000046"
    "00100000 05000000 8877665544332211 0807060504030201 01a80000341278569abcdef012345678"
    "1500 1100 0700 3100 3000 2e00 3100 2e00 3200 2e00 3300 5b00 3400 3300 3200 3100 5d00 0000"
    "0000 0a00 ffff 0000 0000";

TEST(ObjRef, StandardOctetsAndRoundTrip) {
    std::vector<uint8_t> octets;
    // Encoding must match the recorded octets exactly, not only round-trip.
    ASSERT_EQ(EncodeObjRef(SampleObjRef(), &octets), S_OK);
    EXPECT_EQ(octets, Hex(kSampleObjRef));
    ObjRef read;
    ASSERT_EQ(DecodeObjRef(octets, &read), S_OK);
    EXPECT_EQ(read, SampleObjRef());
    // Padding after the OBJREF, as some peers send, is ignored.
    octets.insert(octets.end(), {0, 0, 0, 0});
    ASSERT_EQ(DecodeObjRef(octets, &read), S_OK);
    EXPECT_EQ(read, SampleObjRef());

    ObjRef nullIid = SampleObjRef();
    nullIid.iid = GUID_NULL;
    // The encoder refuses a null IID with E_INVALIDARG; the decoder reports the same fault in
    // received octets as RPC_E_INVALID_OBJREF.
    EXPECT_EQ(EncodeObjRef(nullIid, &octets), E_INVALIDARG);
}

TEST(ObjRef, OtherKindsAndMalformedOctetsAreRefused) {
    const Bytes good = Hex(kSampleObjRef);
    // Overwrites the little-endian 32-bit word at octet `at`. Octet 0 is the signature and 4 the
    // kind. At 64, after 24 octets of header and 40 of STDOBJREF, comes the bindings' entry count
    // (low half) with the security offset (high half).
    auto withWord = [&good](size_t at, uint32_t v) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    struct Case {
        const char* name;
        Bytes octets;
        HRESULT expected;
    } const cases[] = {
        {"handler", withWord(4, OBJREF_HANDLER), CO_E_NOT_SUPPORTED},
        {"custom", withWord(4, OBJREF_CUSTOM), CO_E_NOT_SUPPORTED},
        {"extended", withWord(4, OBJREF_EXTENDED), CO_E_NOT_SUPPORTED},
        {"no kind", withWord(4, 0), RPC_E_INVALID_OBJREF},
        {"two kinds", withWord(4, 3), RPC_E_INVALID_OBJREF},
        {"wrong signature", withWord(0, 0x574F454E), RPC_E_INVALID_OBJREF},
        {"null IID",
         [&] {
             Bytes b = good;
             // Octets 8 to 23 are the IID.
             std::fill(b.begin() + 8, b.begin() + 24, 0);
             return b;
         }(),
         RPC_E_INVALID_OBJREF},
        {"bindings longer than the octets", withWord(64, 0x00110016), RPC_E_INVALID_OBJREF},
        {"security offset beyond the bindings", withWord(64, 0x00160015), RPC_E_INVALID_OBJREF},
        {"nothing", {}, RPC_E_INVALID_OBJREF},
    };
    // Worked cases: 0x00110016 claims 22 units where the octets hold 21; 0x00160015 keeps 21 but
    // puts security at 22, past the end; a kind of 3 sets two kind bits.
    for (const Case& c : cases) {
        ObjRef read;
        EXPECT_EQ(DecodeObjRef(c.octets, &read), c.expected) << c.name;
    }
    // Every truncation is malformed.
    for (size_t n = 0; n < good.size(); ++n) {
        ObjRef read;
        // Every prefix, from empty to one octet short, must be refused with this same code.
        EXPECT_EQ(DecodeObjRef({good.data(), n}, &read), RPC_E_INVALID_OBJREF) << n;
    }
}

TEST(ObjRef, InsideAnInterfacePointer) {
    std::vector<uint8_t> objref;
    ASSERT_EQ(EncodeObjRef(SampleObjRef(), &objref), S_OK);
    NdrWriter w;
    // The interface pointer is written as the referent of a top-level unique pointer whose flag is
    // true.
    w.TopLevelUnique(true, [&objref](NdrWriter& w) { WriteInterfacePointer(w, objref); });
    // Referent, conformance, count, the OBJREF.
    ASSERT_GE(w.Size(), 12u);
    // 0x6e is 110, the OBJREF's size: 64 octets before the bindings, 4 for the entry count and
    // offset, and 21 units of 2 octets.
    EXPECT_EQ(Bytes(w.Data().begin() + 4, w.Data().begin() + 12), Hex("6e000000 6e000000"));
    NdrReader r(w.Data());
    std::vector<uint8_t> read;
    EXPECT_TRUE(r.TopLevelUnique([&read](NdrReader& r) { ReadInterfacePointer(r, &read); }));
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(read, objref);

    Bytes bad = w.Data();
    bad[8] = 0x6f;  // a count that is not the conformance
    NdrReader badReader(bad);
    badReader.TopLevelUnique([&read](NdrReader& r) { ReadInterfacePointer(r, &read); });
    // The disagreement shows in the reader's status, whatever the lambda stored.
    EXPECT_FALSE(badReader.Ok());
}

TEST(StdObjRef, NdrFormInAResultStructure) {
    // As in REMQIRESULT: an HRESULT, then the STDOBJREF on its 8-octet boundary.
    const StdObjRef value = SampleObjRef().std;
    NdrWriter w;
    w.U32(0);
    WriteStdObjRef(w, value);
    // 4 octets for the HRESULT, 4 of padding up to the 8-octet boundary, then 40 of STDOBJREF:
    // flags, references, OXID, OID and IPID.
    EXPECT_EQ(w.Size(), 48u);
    NdrReader r(w.Data());
    // The reader must skip the same padding before it reads the STDOBJREF.
    EXPECT_EQ(r.U32(), 0u);
    StdObjRef read;
    ASSERT_TRUE(ReadStdObjRef(r, &read));
    EXPECT_EQ(read, value);
}

}  // namespace
}  // namespace korva::dcom::test
