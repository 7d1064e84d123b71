// The NDR engine: octet-exact layouts of what it writes, reading back, either byte order, and
// hostile stubs that must fail cleanly.
#include "platform/rpc/ndr.h"

#include <gtest/gtest.h>

#include <optional>

namespace korva::rpc {
namespace {

using Bytes = std::vector<uint8_t>;

// Only the digits 0-9 and lowercase a-f count. Spaces, uppercase letters and any other character
// are skipped, and a last unpaired digit is dropped, so "0a 0B" gives one octet.
Bytes Hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Each primitive is aligned to its own size, counted from offset 0 of the writer's buffer.
TEST(Ndr, PrimitivesAreAlignedFromTheStubStart) {
    NdrWriter w;
    w.U8(0x11);
    w.U16(0x2233);
    w.U8(0x44);
    w.U32(0x55667788);
    w.U8(0x99);
    w.U64(0x0102030405060708ull);
    w.F64(1.0);
    // Traced: U8 at 0, one pad octet, U16 at 2-3, U8 at 4, three pads, U32 at 8-11, U8 at 12,
    // three pads, U64 at 16-23, F64 at 24-31. That makes 32 octets, each number little-endian.
    EXPECT_EQ(w.Data(), Hex("11 00 3322 44 000000 88776655 99 000000 0807060504030201"
                            "000000000000f03f"));

    // The reader skips the same padding, so reading in write order lands exactly on the end.
    NdrReader r(w.Data());
    EXPECT_EQ(r.U8(), 0x11);
    EXPECT_EQ(r.U16(), 0x2233);
    EXPECT_EQ(r.U8(), 0x44);
    EXPECT_EQ(r.U32(), 0x55667788u);
    EXPECT_EQ(r.U8(), 0x99);
    EXPECT_EQ(r.U64(), 0x0102030405060708ull);
    EXPECT_EQ(r.F64(), 1.0);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(Ndr, BigEndianStubsReadTheSameValues) {
    // What a big-endian peer sends for: u16 0x1234, u32 0x01020304, f32 1.0, u64, a GUID.
    const Bytes stub =
        Hex("1234 0000 01020304 3f800000 00000000 0102030405060708"
            "00112233 4455 6677 8899aabbccddeeff");
    // With littleEndian false each number is read most significant octet first, but alignment is
    // unchanged. The u64 after offset 12 still skips four octets to start at 16, and the GUID
    // starts at 24.
    NdrReader r(stub, /*littleEndian=*/false);
    EXPECT_EQ(r.U16(), 0x1234);
    EXPECT_EQ(r.U32(), 0x01020304u);
    EXPECT_EQ(r.F32(), 1.0f);
    EXPECT_EQ(r.U64(), 0x0102030405060708ull);
    // A GUID is read as its fields: the first three numbers in the stub's byte order, the last
    // eight octets as they stand.
    EXPECT_EQ(r.Guid(), MakeGuid("00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_TRUE(r.Ok());
}

TEST(Ndr, GuidIsItsStructure) {
    NdrWriter w;
    w.U8(1);
    w.Guid(MakeGuid("00112233-4455-6677-8899-AABBCCDDEEFF"));
    // After the U8 the GUID is aligned to 4, giving three pad octets. Its 32-bit field and two
    // 16-bit fields come out little-endian, while the final eight octets keep their order.
    EXPECT_EQ(w.Data(), Hex("01000000 33221100 5544 7766 8899aabbccddeeff"));
}

TEST(Ndr, StringsAreConformantVaryingWithTheirTerminator) {
    NdrWriter w;
    w.WideString(u"ab");
    w.NarrowString("xyz");
    // Traced: "ab" plus its terminator is 3 units, written as maximum count 3, offset 0, actual
    // count 3, then six octets of text ending at 18. The narrow string's counts must start at a
    // multiple of 4, hence two pad octets before 4, 0, 4 and the four octets of "xyz" with its
    // zero.
    EXPECT_EQ(w.Data(), Hex("03000000 00000000 03000000 6100 6200 0000 0000"
                            "04000000 00000000 04000000 78797a00"));
    NdrReader r(w.Data());
    std::u16string wide;
    std::string narrow;
    EXPECT_TRUE(r.WideString(&wide));
    EXPECT_TRUE(r.NarrowString(&narrow));
    EXPECT_EQ(wide, u"ab");
    EXPECT_EQ(narrow, "xyz");
}

TEST(Ndr, ConformantVaryingArrayAndItsLimits) {
    NdrWriter w;
    w.Conformance(10);
    w.Variance(2, 3);
    for (uint16_t v : {7, 8, 9})
        w.U16(v);
    NdrReader r(w.Data());
    // Conformance's argument is the size of one element, as Conformance(4) for 32-bit elements
    // further down shows. Variance then gets the maximum and the element size 2 and must refuse
    // each case below.
    const uint32_t max = r.Conformance(0);
    uint32_t offset = 0, actual = 0;
    ASSERT_TRUE(r.Variance(max, 2, &offset, &actual));
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(offset, 2u);
    EXPECT_EQ(actual, 3u);
    EXPECT_EQ(r.U16(), 7);

    struct Case {
        const char* what;
        Bytes stub;
    };
    // The first case has maximum 4, offset 3 and count 2, and 3 + 2 = 5 exceeds 4. The second
    // announces 0x1000 two-octet elements with two octets present. In the third, offset 0xffffffff
    // plus count 2 wraps to 1 in 32 bits, which a check of the sum alone against the maximum would
    // let through.
    const Case refused[] = {
        {"offset + actual beyond the maximum", Hex("04000000 03000000 02000000 0000 0000")},
        {"actual count beyond the data", Hex("ffffffff 00000000 00100000 0000")},
        {"offset and count wrapping 32 bits", Hex("ffffffff ffffffff 02000000 0000")},
    };
    for (const Case& c : refused) {
        NdrReader bad(c.stub);
        const uint32_t m = bad.Conformance(0);
        uint32_t o = 0, a = 0;
        // A refused variance both returns false and leaves the reader failed with the bad-stub
        // status.
        EXPECT_FALSE(bad.Variance(m, 2, &o, &a)) << c.what;
        EXPECT_FALSE(bad.Ok()) << c.what;
        EXPECT_EQ(bad.Status(), RPC_X_BAD_STUB_DATA_HR) << c.what;
    }
}

TEST(Ndr, ConformanceBeyondTheDataFailsWithoutAllocating) {
    // 0x40000000 elements of 4 octets announced, 8 octets present: a reader that trusted the
    // count would reserve 4 GB.
    const Bytes stub = Hex("00000040 01000000 02000000");
    // 0x40000000 elements of 4 octets far exceed the eight octets left, so Conformance returns 0
    // and fails the reader instead of handing back the count.
    NdrReader r(stub);
    EXPECT_EQ(r.Conformance(4), 0u);
    EXPECT_FALSE(r.Ok());
    // Sticky: later reads give nothing and advance nothing.
    EXPECT_EQ(r.U32(), 0u);
    // Position 4 is just past the conformance word: the failed U32 neither returned data nor moved
    // the reader.
    EXPECT_EQ(r.Position(), 4u);
    std::u16string text;
    EXPECT_FALSE(r.WideString(&text));
}

// struct Inner { long value; [unique] long* extra; };
// struct Outer { [unique] long* a; [unique] Inner* b; short tail; };
struct Inner {
    // Each optional stands for a [unique] pointer in the IDL above, and an empty one is a null
    // pointer.
    int32_t value = 0;
    std::optional<int32_t> extra;
};
struct Outer {
    std::optional<int32_t> a;
    std::optional<Inner> b;
    int16_t tail = 0;
};

// Write and Read below must make the same calls in the same order. Construct defers the pointee of
// each UniquePointer until the construct's own fields are written.
void Write(NdrWriter& w, const Outer& o) {
    w.Construct([&](NdrWriter& w) {
        w.UniquePointer(o.a.has_value(), [&](NdrWriter& w) { w.I32(*o.a); });
        w.UniquePointer(o.b.has_value(), [&](NdrWriter& w) {
            w.I32(o.b->value);
            w.UniquePointer(o.b->extra.has_value(), [&](NdrWriter& w) { w.I32(*o.b->extra); });
        });
        w.I16(o.tail);
    });
}

Outer Read(NdrReader& r) {
    Outer o;
    r.Construct([&](NdrReader& r) {
        // Each callback runs only for a non-null referent id, so an absent pointer leaves its
        // optional empty.
        r.UniquePointer([&](NdrReader& r) { o.a = r.I32(); });
        r.UniquePointer([&](NdrReader& r) {
            o.b.emplace();
            o.b->value = r.I32();
            r.UniquePointer([&](NdrReader& r) { o.b->extra = r.I32(); });
        });
        o.tail = r.I16();
    });
    return o;
}

TEST(Ndr, EmbeddedPointeesFollowTheirConstructDepthFirst) {
    NdrWriter w;
    Write(w, Outer{1, Inner{2, 3}, 4});
    w.Construct([](NdrWriter& w) { w.U32(0xEEEEEEEE); });  // the next parameter
    // Traced: the construct writes referent ids 0x20000 and 0x20004, the short 4 and two pad
    // octets, then *a, then *b. The pointer inside *b gets the next id 0x20008, and its pointee
    // follows *b at once, before anything the next construct writes.
    EXPECT_EQ(w.Data(), Hex("00000200 04000200 0400 0000"  // a, b, tail
                            "01000000"                     // *a
                            "02000000 08000200"            // *b
                            "03000000"                     // *b->extra
                            "eeeeeeee"));
    NdrReader r(w.Data());
    Outer o = Read(r);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(o.a, 1);
    ASSERT_TRUE(o.b);
    EXPECT_EQ(o.b->value, 2);
    EXPECT_EQ(o.b->extra, 3);
    EXPECT_EQ(o.tail, 4);
    // The next parameter is read in step, so Read consumed every deferred pointee.
    EXPECT_EQ(r.U32(), 0xEEEEEEEEu);

    NdrWriter nulls;
    // Null pointers write id 0 and no pointee, so the stub holds no octet for *a or *b->extra.
    Write(nulls, Outer{std::nullopt, Inner{5, std::nullopt}, 6});
    NdrReader rn(nulls.Data());
    Outer back = Read(rn);
    EXPECT_TRUE(rn.Ok());
    EXPECT_FALSE(back.a);
    EXPECT_FALSE(back.b->extra);
    EXPECT_EQ(rn.Remaining(), 0u);
}

// The top-level pointee follows its id at once, but a pointer embedded in it is still deferred to
// the end of that pointee: 1, the id 0x20004, 2, then 3. A false TopLevelUnique writes id 0 and
// never calls its callback.
TEST(Ndr, TopLevelUniquePointeeFollowsAtOnce) {
    NdrWriter w;
    w.TopLevelUnique(true, [](NdrWriter& w) {
        w.U32(1);
        w.UniquePointer(true, [](NdrWriter& w) { w.U32(3); });
        w.U32(2);
    });
    w.TopLevelUnique(false, [](NdrWriter&) { FAIL(); });
    EXPECT_EQ(w.Data(), Hex("00000200 01000000 04000200 02000000 03000000 00000000"));
}

// A FullPointer to an address already seen reuses its referent id and writes no second pointee; a
// null address writes 0.
TEST(Ndr, FullPointersShareOneReferent) {
    int shared = 0, other = 0;
    NdrWriter w;
    int written = 0;
    w.Construct([&](NdrWriter& w) {
        for (const void* p : {(void*)&shared, (void*)&other, (void*)&shared, (void*)nullptr})
            w.FullPointer(p, [&](NdrWriter& w) { w.U32(++written); });
    });
    // written counts to 2 only: shared and other each get one pointee, and the third entry reuses
    // 0x20000.
    EXPECT_EQ(w.Data(), Hex("00000200 04000200 00000200 00000000 01000000 02000000"));

    NdrReader r(w.Data());
    std::vector<uint32_t> pointees, referents;
    r.Construct([&](NdrReader& r) {
        for (int i = 0; i < 4; ++i) {
            uint32_t id = 0;
            // The reader reports each id through the out-parameter and runs the callback only the
            // first time a nonzero id appears.
            r.FullPointer([&](NdrReader& r) { pointees.push_back(r.U32()); }, &id);
            referents.push_back(id);
        }
    });
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(pointees, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(referents, (std::vector<uint32_t>{0x20000, 0x20004, 0x20000, 0}));
}

TEST(Ndr, ConformantStructureAndUnion) {
    // struct { long size_is; short kind; [switch_is(kind)] union { [case(1)] long; [case(2)]
    // hyper; } u; [size_is(size_is)] short data[]; }: the conformance leads the structure.
    auto write = [](uint16_t kind) {
        // Traced for kind 2: conformance at 0, the size field at 4, the discriminant twice at 8
        // and 10, then four pad octets so the hyper starts at 16, and the two shorts at 24. For
        // kind 1 the long sits at 12 with no padding.
        NdrWriter w;
        w.Conformance(2);
        w.U32(2);
        w.U16(kind);
        w.U16(kind);  // an encapsulated union repeats its discriminant
        if (kind == 1)
            w.U32(0xAABBCCDD);
        else
            w.U64(0x1122334455667788ull);
        w.U16(0x0102);
        w.U16(0x0304);
        return w.Take();
    };
    EXPECT_EQ(write(1), Hex("02000000 02000000 0100 0100 ddccbbaa 0201 0403"));
    EXPECT_EQ(write(2), Hex("02000000 02000000 0200 0200 00000000 8877665544332211 0201 0403"));

    auto read = [](const Bytes& stub) {
        NdrReader r(stub);
        // Conformance(2) checks the announced count against two-octet elements before the loop
        // below relies on it.
        const uint32_t max = r.Conformance(2);
        // The size_is field must repeat the conformance, just as the two copies of the
        // discriminant must agree.
        if (r.U32() != max)
            r.Fail();
        const uint16_t kind = r.U16();
        if (r.U16() != kind)
            r.Fail();
        // An unknown discriminant fails the reader, and the comma expression yields 0 for the arm.
        uint64_t arm = kind == 1 ? r.U32() : kind == 2 ? r.U64() : (r.Fail(), 0);
        std::vector<uint16_t> data;
        // Stopping on the first failure keeps a large maximum from growing the vector after the
        // data runs out.
        for (uint32_t i = 0; i < max && r.Ok(); ++i)
            data.push_back(r.U16());
        return std::make_pair(r.Ok(), std::make_pair(arm, data));
    };
    EXPECT_EQ(read(write(2)).second.first, 0x1122334455667788ull);
    EXPECT_EQ(read(write(1)).second.second, (std::vector<uint16_t>{0x0102, 0x0304}));
    Bytes unknownArm = write(1);
    // Octets 8 and 10 are the two copies of the discriminant. Set to 7, they still agree but name
    // no arm.
    unknownArm[8] = unknownArm[10] = 7;
    EXPECT_FALSE(read(unknownArm).first);
}

// Every proper prefix of a valid stub, the empty one included, must leave the reader failed,
// whichever read runs out first.
TEST(Ndr, EveryTruncationFailsCleanly) {
    NdrWriter w;
    Write(w, Outer{1, Inner{2, 3}, 4});
    w.Construct([](NdrWriter& w) { w.WideString(u"text"); });
    const Bytes full = w.Take();
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + n);
        NdrReader r(cut);
        // Read's result is ignored; only the reader's state after both constructs counts.
        Read(r);
        std::u16string s;
        r.Construct([&](NdrReader& r) { r.WideString(&s); });
        EXPECT_FALSE(r.Ok()) << "cut at " << n;
    }
}

TEST(Ndr, PointerChainsTooDeepAreRefused) {
    // A linked list of 1000 unique pointers: each level costs the sender 4 octets, the reader
    // a stack frame.
    NdrWriter w;
    // Each node writes a non-null pointer whose pointee is the next node, until left reaches 0 and
    // writes a null. A chain of 1000 is 1001 ids of 4 octets each.
    std::function<void(NdrWriter&, int)> node = [&](NdrWriter& w, int left) {
        w.UniquePointer(left > 0, [&, left](NdrWriter& w) { node(w, left - 1); });
    };
    w.Construct([&](NdrWriter& w) { node(w, 1000); });
    NdrReader r(w.Data());
    int depth = 0;
    // readNode recurses once per non-null pointer, counting the depth it reaches.
    std::function<void(NdrReader&)> readNode = [&](NdrReader& r) {
        r.UniquePointer([&](NdrReader& r) {
            ++depth;
            readNode(r);
        });
    };
    r.Construct(readNode);
    EXPECT_FALSE(r.Ok());
    // The reader fails at a depth limit below 1000 instead of recursing through every level.
    EXPECT_LT(depth, 1000);

    // A short list reads fine.
    NdrWriter shortList;
    shortList.Construct([&](NdrWriter& w) { node(w, 20); });
    NdrReader ok(shortList.Data());
    depth = 0;
    ok.Construct(readNode);
    EXPECT_TRUE(ok.Ok());
    // A 20-level chain is within the limit: exactly 20 callbacks run, one per non-null pointer.
    EXPECT_EQ(depth, 20);
}

TEST(Ndr, EmbeddedRefPointerMustNotBeNull) {
    // A single zero referent id, which an embedded [ref] pointer may not carry.
    const Bytes stub = Hex("00000000");
    NdrReader r(stub);
    bool ran = false;
    // RefPointer must refuse id 0 and never run its callback.
    r.Construct([&](NdrReader& r) { r.RefPointer([&](NdrReader&) { ran = true; }); });
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korva::rpc
