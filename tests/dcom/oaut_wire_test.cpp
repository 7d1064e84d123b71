// VARIANT and BSTR on the wire: every scalar type and BSTR octet-exact and back, arrays of
// scalars passed over without harm, and hostile variants refused cleanly.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/com/com.h"
#include "platform/dcom/oaut.h"
#include "tests/dcom/dcom_test_support.h"

namespace korva::dcom::test {
namespace {

using rpc::NdrReader;
using rpc::NdrWriter;

// Starts from VariantInit so every field other than the type is in its initialised state, then
// sets only the type; callers fill the matching union member themselves.
VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

// The variant as an embedded pointer in a construct of its own: referent, then the wireVARIANT
// on its 8-octet boundary.
Bytes Encode(const VARIANT& v) {
    // The writer's Construct brackets the variant as one construct; a WriteVariant failure inside
    // is reported as a test failure, but the octets written so far are still returned.
    NdrWriter w;
    w.Construct([&v](NdrWriter& w) { EXPECT_EQ(WriteVariant(w, v), S_OK); });
    return w.Take();
}

// Success is judged only by the reader's state after the construct, not by anything ReadVariant
// returns. When `left` is given, it receives the octets still unread, so callers can prove the
// decode consumed the whole stub.
bool Decode(const Bytes& stub, VARIANT* v, size_t* left = nullptr) {
    NdrReader r(stub);
    r.Construct([v](NdrReader& r) { ReadVariant(r, v); });
    if (left)
        *left = r.Remaining();
    return r.Ok();
}

// Each scalar is encoded, its octets from offset 8 onward compared with the case's wire text, then
// decoded back and compared by type and value.
TEST(VariantWire, EveryScalarTypeOctetExactAndBack) {
    struct Case {
        const char* name;
        VARIANT value;
        const char* wire;  // after the referent and its padding: the wireVARIANT
    };
    // Builds a variant of type `vt` and lets the given setter fill the union member for that type,
    // so each case below stays one expression.
    auto with = [](VARTYPE vt, auto set) {
        VARIANT v = Make(vt);
        set(v);
        return v;
    };
    const Case cases[] = {
        {"EMPTY", Make(VT_EMPTY), "03000000 00000000 0000 000000000000 00000000"},
        {"NULL", Make(VT_NULL), "03000000 00000000 0100 000000000000 01000000"},
        {"I1", with(VT_I1, [](VARIANT& v) { v.cVal = -2; }),
         "03000000 00000000 1000 000000000000 10000000 fe"},
        {"UI1", with(VT_UI1, [](VARIANT& v) { v.bVal = 200; }),
         "03000000 00000000 1100 000000000000 11000000 c8"},
        {"I2", with(VT_I2, [](VARIANT& v) { v.iVal = -300; }),
         "03000000 00000000 0200 000000000000 02000000 d4fe"},
        {"UI2", with(VT_UI2, [](VARIANT& v) { v.uiVal = 65000; }),
         "03000000 00000000 1200 000000000000 12000000 e8fd"},
        {"BOOL", with(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }),
         "03000000 00000000 0b00 000000000000 0b000000 ffff"},
        {"I4", with(VT_I4, [](VARIANT& v) { v.lVal = 42; }),
         "03000000 00000000 0300 000000000000 03000000 2a000000"},
        {"UI4", with(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFE; }),
         "03000000 00000000 1300 000000000000 13000000 feffffff"},
        {"INT", with(VT_INT, [](VARIANT& v) { v.intVal = -1; }),
         "03000000 00000000 1600 000000000000 16000000 ffffffff"},
        {"UINT", with(VT_UINT, [](VARIANT& v) { v.uintVal = 7; }),
         "03000000 00000000 1700 000000000000 17000000 07000000"},
        {"ERROR", with(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }),
         "03000000 00000000 0a00 000000000000 0a000000 05400080"},
        {"R4", with(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; }),
         "03000000 00000000 0400 000000000000 04000000 0000c03f"},
        {"I8", with(VT_I8, [](VARIANT& v) { v.llVal = -5; }),
         "04000000 00000000 1400 000000000000 14000000 00000000 fbffffffffffffff"},
        {"UI8", with(VT_UI8, [](VARIANT& v) { v.ullVal = 1ULL << 63; }),
         "04000000 00000000 1500 000000000000 15000000 00000000 0000000000000080"},
        {"CY", with(VT_CY, [](VARIANT& v) { v.cyVal = 52500; }),
         "04000000 00000000 0600 000000000000 06000000 00000000 14cd000000000000"},
        {"R8", with(VT_R8, [](VARIANT& v) { v.dblVal = 1.5; }),
         "04000000 00000000 0500 000000000000 05000000 00000000 000000000000f83f"},
        {"DATE", with(VT_DATE, [](VARIANT& v) { v.date = 5.25; }),
         "04000000 00000000 0700 000000000000 07000000 00000000 0000000000001540"},
    };
    // SCOPED_TRACE labels any failure inside the loop with the case's name, since all cases share
    // the same assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stub = Encode(c.value);
        // The first eight octets are the referent and its padding; without at least that many, the
        // slices below would run past the end.
        ASSERT_GE(stub.size(), 8u);
        // The referent is the same four octets for every case; octets 4 to 7 are padding up to the
        // 8-octet boundary and are not checked here.
        EXPECT_EQ(Bytes(stub.begin(), stub.begin() + 4), Hex("00000200"));
        EXPECT_EQ(Bytes(stub.begin() + 8, stub.end()), Hex(c.wire));
        VARIANT read;
        // Seeded with a nonzero value so that a Decode which never wrote `left` would fail the
        // zero check below.
        size_t left = 1;
        ASSERT_TRUE(Decode(stub, &read, &left));
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(read.vt, c.value.vt);
        // Compares the union through its 64-bit member, so one check covers every member width
        // used by the cases.
        EXPECT_EQ(read.ullVal & 0xFFFFFFFFFFFFFFFF, c.value.ullVal) << "value";
    }
}

// Texts are checked for a two-letter BSTR, an empty one, a null one and a 300-unit one, including
// that no task memory is left allocated.
TEST(VariantWire, TextsNullEmptyAndLong) {
    // Live task-memory blocks before any text exists; the count must be the same after every BSTR,
    // sent and decoded, has been cleared.
    const size_t blocks = CoTaskMemLiveBlocks();
    const std::u16string long_(300, u'\u00e9');
    struct Case {
        const char* name;
        BSTR text;
        const char* wire;  // empty: not checked octet by octet
    } const cases[] = {
        {"two letters", SysAllocString(u"ab"),
         "05000000 00000000 0800 000000000000 08000000 04000200"
         "02000000 04000000 02000000 6100 6200"},
        {"empty", SysAllocString(u""),
         "05000000 00000000 0800 000000000000 08000000 04000200 00000000 00000000 00000000"},
        {"null", nullptr,
         "05000000 00000000 0800 000000000000 08000000 04000200 00000000 ffffffff 00000000"},
        {"long", SysAllocStringView(long_), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT v = Make(VT_BSTR);
        v.bstrVal = c.text;
        const Bytes stub = Encode(v);
        // An empty wire text skips the octet comparison; the long case is checked only through its
        // size octet and round trip.
        if (*c.wire) {
            EXPECT_EQ(Bytes(stub.begin() + 8, stub.end()), Hex(c.wire));
        }
        // The size counts the text too.
        EXPECT_EQ(stub[8], (36 + 2 * SysStringLen(c.text) + 7) / 8 & 0xFF);
        VARIANT read;
        ASSERT_TRUE(Decode(stub, &read));
        ASSERT_EQ(read.vt, VT_BSTR);
        // A null BSTR must decode as null and an empty one as a non-null empty string; the two are
        // distinct on the wire.
        EXPECT_EQ(read.bstrVal == nullptr, c.text == nullptr) << "null stays null, empty empty";
        // A null pointer is compared as an empty view, with SysStringLen giving its length.
        EXPECT_EQ(
            std::u16string_view(read.bstrVal ? read.bstrVal : u"", SysStringLen(read.bstrVal)),
            std::u16string_view(c.text ? c.text : u"", SysStringLen(c.text)));
        // Both clears are needed for the block count below: `read` owns the decoded copy, and `v`
        // owns the text allocated in the case table.
        VariantClear(&read);
        VariantClear(&v);
    }
    EXPECT_EQ(CoTaskMemLiveBlocks(), blocks) << "texts left behind";
}

// Each unsupported type must be refused with DISP_E_BADVARTYPE before anything is written, so the
// writer stays empty and no partial octets reach the stream.
TEST(VariantWire, TypesThePlatformDoesNotHoldAreNotWritten) {
    for (VARTYPE vt : {kVtDecimal, kVtUnknown, kVtDispatch, VARTYPE(kVtArray | VT_I4),
                       VARTYPE(kVtByRef | VT_I4), VARTYPE(VT_VARIANT), VARTYPE(99)}) {
        NdrWriter w;
        EXPECT_EQ(WriteVariant(w, Make(vt)), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(w.Size(), 0u) << vt;
    }
}

// A stub with one variant as an embedded pointer: referent, padding, the given wireVARIANT.
Bytes Stub(std::string_view wire) {
    // Supplies the referent and its padding, so the cases only spell out the wireVARIANT.
    Bytes b = Hex("00000200 00000000");
    const Bytes rest = Hex(wire);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A decimal on the wire is accepted, but it is read as VT_R8, not kept as a decimal; writing a
// decimal is refused by the test above.
TEST(VariantWire, DecimalBecomesTheNearestDouble) {
    // -12.345: magnitude 12345, scale 3, negative.
    VARIANT read;
    ASSERT_TRUE(Decode(Stub("04000000 00000000 0e00 000000000000 0e000000 00000000"
                            "0000 03 80 00000000 3930000000000000"),
                       &read));
    // EXPECT_DOUBLE_EQ rather than exact equality, since -12.345 has no exact binary form and only
    // the nearest double is expected.
    EXPECT_EQ(read.vt, VT_R8);
    EXPECT_DOUBLE_EQ(read.dblVal, -12.345);
    // A scale beyond 28 is no decimal.
    EXPECT_FALSE(Decode(Stub("04000000 00000000 0e00 000000000000 0e000000 00000000"
                             "0000 1d 00 00000000 3930000000000000"),
                        &read));
}

// Arrays of scalars are read to their end, with nothing left over, but come out as a VT_ERROR
// variant carrying DISP_E_BADVARTYPE instead of the array's contents.
TEST(VariantWire, ArraysOfScalarsArePassedOverAsNotANumber) {
    struct Case {
        const char* name;
        const char* wire;
    } const cases[] = {
        {"three doubles, one dimension",
         "04000000 00000000 0520 000000000000 00200000 04000200"
         // SAFEARRAY: dims conformance, dims, features, element size, locks, kind, count,
         // data pointer, bound; then the data.
         "01000000 0100 9200 08000000 00000500 14000000 03000000 08000200 03000000 00000000"
         "03000000 000000000000f03f 0000000000000040 0000000000000840"},
        {"two by two 16-bit, whole type as discriminant",
         "03000000 00000000 0220 000000000000 02200000 04000200"
         "02000000 0200 8000 02000000 00000000 02000000 04000000 08000200"
         "02000000 00000000 02000000 01000000"
         "04000000 0100 0200 0300 0400"},
        {"BSTRs",
         "03000000 00000000 0820 000000000000 00200000 04000200"
         "01000000 0100 0001 08000000 00000000 08000000 02000000 08000200"
         "02000000 00000000"
         "02000000 0c000200 10000200"
         "01000000 02000000 01000000 6100 0000"
         "00000000 ffffffff 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT read;
        // Seeded nonzero so that the zero check below proves Decode reported the octets left.
        size_t left = 1;
        ASSERT_TRUE(Decode(Stub(c.wire), &read, &left));
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(read.vt, VT_ERROR);
        EXPECT_EQ(read.scode, DISP_E_BADVARTYPE);
        VARIANT asNumber;
        VariantInit(&asNumber);
        // A caller converting the result to a double gets a failure, never a number made from the
        // array's octets.
        EXPECT_TRUE(FAILED(VariantChangeType(&asNumber, &read, 0, VT_R8)));
    }
}

// Each malformed stub must make Decode fail. This covers bad pointers, mismatched discriminants,
// references, objects, inconsistent BSTR lengths and inconsistent array headers.
TEST(VariantWire, HostileVariantsAreRefused) {
    struct Case {
        const char* name;
        Bytes stub;
    } const cases[] = {
        {"null pointer", Hex("00000000")},
        {"discriminant not the type",
         Stub("03000000 00000000 0300 000000000000 05000000 2a000000")},
        {"a reference", Stub("03000000 00000000 0340 000000000000 03400000 08000200 2a000000")},
        {"an object", Stub("03000000 00000000 0d00 000000000000 0d000000 00000000")},
        {"unknown type", Stub("03000000 00000000 6300 000000000000 63000000 00000000")},
        {"array of variants", Stub("03000000 00000000 0c20 000000000000 00200000 00000000")},
        {"array flag with other bits",
         Stub("03000000 00000000 0360 000000000000 00200000 00000000")},
        {"BSTR units not half the bytes",
         Stub("05000000 00000000 0800 000000000000 08000000 04000200"
              "02000000 06000000 02000000 6100 6200")},
        {"BSTR conformance not the units",
         Stub("05000000 00000000 0800 000000000000 08000000 04000200"
              "03000000 04000000 02000000 6100 6200 0000")},
        {"null BSTR with units", Stub("05000000 00000000 0800 000000000000 08000000 04000200"
                                      "01000000 ffffffff 01000000 6100")},
        {"BSTR longer than the stub", Stub("05000000 00000000 0800 000000000000 08000000 04000200"
                                           "ffffff7f feffffff ffffff7f 6100")},
        {"array bounds not the count",
         Stub("03000000 00000000 0320 000000000000 00200000 04000200"
              "01000000 0100 8000 04000000 00000000 03000000 03000000 08000200"
              "02000000 00000000 03000000 01000000 02000000 03000000")},
        {"array of no dimensions",
         Stub("03000000 00000000 0320 000000000000 00200000 04000200"
              "00000000 0000 8000 04000000 00000000 03000000 01000000 08000200"
              "01000000 07000000")},
        {"array kind not the element type",
         Stub("03000000 00000000 0320 000000000000 00200000 04000200"
              "01000000 0100 8000 04000000 00000000 14000000 01000000 08000200"
              "01000000 00000000 01000000 00000000 0700000000000000")},
        {"array element size not the type's",
         Stub("03000000 00000000 0320 000000000000 00200000 04000200"
              "01000000 0100 8000 08000000 00000000 03000000 01000000 08000200"
              "01000000 00000000 01000000 07000000")},
        {"array data count not the count",
         Stub("03000000 00000000 0320 000000000000 00200000 04000200"
              "01000000 0100 8000 04000000 00000000 03000000 01000000 08000200"
              "01000000 00000000 02000000 07000000 08000000")},
        {"array dimensions beyond the stub",
         Stub("03000000 00000000 0320 000000000000 00200000 04000200"
              "ffff0000 ffff 8000 04000000 00000000 03000000 01000000 08000200")},
    };
    // Nothing allocated while reading a refused variant may survive; each case's read is cleared,
    // and the block count must then match.
    const size_t blocks = CoTaskMemLiveBlocks();
    for (const Case& c : cases) {
        VARIANT read;
        EXPECT_FALSE(Decode(c.stub, &read)) << c.name;
        VariantClear(&read);
    }
    EXPECT_EQ(CoTaskMemLiveBlocks(), blocks);
}

// One BSTR and one double are encoded; FirstTruncationAccepted, given a decoder, must return -1
// for each encoding.
TEST(VariantWire, EveryTruncationIsRefused) {
    VARIANT text = Make(VT_BSTR);
    text.bstrVal = SysAllocString(u"truncate me");
    VARIANT number = Make(VT_R8);
    number.dblVal = 2.5;
    for (const VARIANT* v : {&text, &number}) {
        const Bytes stub = Encode(*v);
        EXPECT_EQ(FirstTruncationAccepted(stub,
                                          [](NdrReader& r) {
                                              // The decoder handed to FirstTruncationAccepted: it
                                              // reads one variant inside a construct, clears
                                              // whatever was read so no text is left allocated,
                                              // and reports the reader's state.
                                              VARIANT read;
                                              r.Construct(
                                                  [&read](NdrReader& r) { ReadVariant(r, &read); });
                                              VariantClear(&read);
                                              return r.Ok();
                                          }),
                  -1);
    }
    // Only the text variant owns memory; the double needs no clear.
    VariantClear(&text);
}

}  // namespace
}  // namespace korva::dcom::test
