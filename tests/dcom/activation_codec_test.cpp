// Activation on the wire: the activation properties blob and the three calls' stubs, octet-exact
// where the layout is fixed, round trips of every shape, and hostile input refused cleanly.
#include <gtest/gtest.h>

#include <functional>

#include "platform/dcom/activation.h"
#include "tests/dcom/dcom_test_support.h"

namespace korva::dcom::test {
namespace {

using rpc::NdrWriter;

constexpr CLSID kClsid = MakeGuid("0C0A0B0D-1234-5678-9ABC-DEF012345678");
constexpr IID kIUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");
constexpr IID kIClassFactory = MakeGuid("00000001-0000-0000-C000-000000000046");
constexpr IID kIOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
constexpr Ipid kRemUnknown = MakeGuid("0000A001-1111-2222-3333-444455556666");
constexpr Cid kCid = MakeGuid("12345678-9ABC-DEF0-1122-334455667788");

ActivationReply SampleReply(size_t interfaces) {
    ActivationReply reply;
    reply.oxid = 0x1122334455667788;
    reply.oxidBindings.strings = {{kTowerTcp, u"127.0.0.1[40123]"}, {kTowerTcp, u"plant-a[40123]"}};
    reply.oxidBindings.security = {{kAuthnWinNT, u""}};
    reply.remUnknown = kRemUnknown;
    reply.authnHint = 5;
    const IID iids[] = {kIUnknown, kIOPCServer, kIClassFactory};
    for (size_t i = 0; i < interfaces; ++i) {
        InterfaceResult r;
        r.iid = iids[i % 3];
        if (i == 2) {
            r.result = E_NOINTERFACE;
        } else {
            r.objref = Bytes(40 + i, static_cast<uint8_t>(0xA0 + i));
        }
        reply.interfaces.push_back(r);
    }
    return reply;
}

// ---- octet-exact layouts ------------------------------------------------------------------------

TEST(ActivationPropertiesOut, LayoutOfOneInterface) {
    ActivationReply reply;
    reply.oxid = 0x1122334455667788;
    reply.oxidBindings.strings = {{kTowerTcp, u"a"}};
    reply.remUnknown = kRemUnknown;
    reply.authnHint = 5;
    reply.interfaces = {{kIUnknown, S_OK, Hex("01020304")}};
    Bytes objref;
    ASSERT_EQ(EncodeActivationPropertiesOut(reply, &objref), S_OK);

    uint16_t offset = 0;
    const std::vector<uint16_t> units = *DualStringUnits(reply.oxidBindings, &offset);
    ASSERT_EQ(units.size(), 6u) << "the bindings' own layout is another test's";
    Bytes dsa;
    for (uint16_t u : units) {
        dsa.push_back(static_cast<uint8_t>(u));
        dsa.push_back(static_cast<uint8_t>(u >> 8));
    }
    // OBJREF_CUSTOM (signature, flags, IID, CLSID, cbExtension, size), the blob's size and
    // reserved word; the header (both type serialization headers, 96 octets of NDR: sizes,
    // 2 properties, null class, three pointers, the CLSIDs, the sizes); PropsOutInfo (80 octets:
    // count, three pointers, the IID, the result, the pointer array, the interface pointer);
    // ScmReplyInfo (80 octets: null, pointer; OXID aligned 8, bindings pointer, IPID, hint,
    // version; the bindings' conformance, counts and units, here a multiple of 8).
    Bytes expected =
        Hex("4d454f57 04000000 a3010000 0000 0000 c000000000000046"
            "39030000 0000 0000 c000000000000046 00000000 18010000"
            "10010000 00000000"
            "01100800cccccccc 60000000 00000000"
            "10010000 70000000 00000000 02000000 02000000 00000000000000000000000000000000"
            "00000200 04000200 00000000"
            "02000000 39030000 0000 0000 c000000000000046 b6010000 0000 0000 c000000000000046"
            "02000000 50000000 50000000"
            "01100800cccccccc 40000000 00000000"
            "01000000 00000200 04000200 08000200"
            "01000000 00000000 0000 0000 c000000000000046"
            "01000000 00000000"
            "01000000 0c000200"
            "04000000 04000000 01020304"
            "01100800cccccccc 40000000 00000000"
            "00000000 00000200 8877665544332211 04000200 01a0000011112222333344445555 6666"
            "05000000 0500 0700"
            "06000000 0600 0400");
    expected.insert(expected.end(), dsa.begin(), dsa.end());
    EXPECT_EQ(objref, expected);

    ActivationReply read;
    ASSERT_EQ(DecodeActivationPropertiesOut(objref, &read), S_OK);
    EXPECT_EQ(read, reply);
}

// Every part of a request's blob (the header, each property) is a multiple of 8 octets, its
// private header naming its whole padded length, and the sizes in the header add up.
TEST(ActivationPropertiesIn, EveryPartIsPaddedAndSized) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIOPCServer};
    Bytes objref;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &objref), S_OK);
    rpc::NdrReader r(objref);
    r.Bytes(48);
    const uint32_t dwSize = r.U32();
    r.U32();
    ASSERT_EQ(dwSize, objref.size() - 56);
    const size_t blob = 56;
    auto privateLength = [&](size_t at) {
        rpc::NdrReader p({objref.data() + at + 8, 4});
        return p.U32();
    };
    rpc::NdrReader h({objref.data() + blob + 16, objref.size() - blob - 16});
    const uint32_t totalSize = h.U32();
    const uint32_t headerSize = h.U32();
    h.U32();
    h.U32();
    const uint32_t count = h.U32();
    EXPECT_EQ(totalSize, dwSize);
    EXPECT_EQ(headerSize % 8, 0u);
    EXPECT_EQ(privateLength(blob), headerSize - 16);
    ASSERT_EQ(count, 5u);
    // The sizes follow the CLSIDs: 48 octets of fixed part, conformance, 5 CLSIDs, conformance.
    rpc::NdrReader sizes({objref.data() + blob + 16 + 48 + 4 + 80 + 4, 20});
    size_t at = blob + headerSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = sizes.U32();
        SCOPED_TRACE(i);
        EXPECT_EQ(size % 8, 0u);
        EXPECT_EQ(privateLength(at), size - 16);
        at += size;
    }
    EXPECT_EQ(at, objref.size());
}

TEST(RemoteActivation, RequestLayout) {
    OrpcThis orpc;
    orpc.cid = kCid;
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIOPCServer};
    const Bytes stub = EncodeRemoteActivationRequest(orpc, request, 0);
    // ORPCTHIS without extensions, the CLSID, two null pointers, impersonation level, mode, one
    // interface behind a unique pointer, one protocol sequence (count, conformance, tcp).
    EXPECT_EQ(stub, Hex("0500 0700 00000000 00000000 78563412bc9af0de1122334455667788 00000000"
                        "0d0b0a0c34127856 9abcdef012345678"
                        "00000000 00000000 02000000 00000000 01000000"
                        "00000200 01000000 4d3ac1391e01d0119675 0020afd8adb3"
                        "0100 0000 01000000 0700"));
    OrpcThis readThis;
    ActivationRequest read;
    uint32_t mode = 1;
    ASSERT_TRUE(DecodeRemoteActivationRequest(stub, true, &readThis, &read, &mode));
    EXPECT_EQ(readThis, orpc);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(read.clsid, kClsid);
    EXPECT_EQ(read.iids, request.iids);
    EXPECT_EQ(read.protseqs, request.protseqs);
    EXPECT_EQ(read.clientImpLevel, 2u);
}

TEST(ScmActivator, ResponseLayoutOfAFailure) {
    const Bytes stub = EncodeScmActivatorResponse(OrpcThat{}, {}, E_ACCESSDENIED);
    // ORPCTHAT (flags, null extensions), a null properties pointer, the HRESULT.
    EXPECT_EQ(stub, Hex("00000000 00000000 00000000 05000780"));
    OrpcThat that;
    Bytes properties{1};
    HRESULT hr = S_OK;
    ASSERT_TRUE(DecodeScmActivatorResponse(stub, true, &that, &properties, &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_TRUE(properties.empty());
}

// ---- round trips --------------------------------------------------------------------------------

TEST(ActivationPropertiesIn, RoundTrips) {
    struct Case {
        const char* name;
        std::vector<IID> iids;
        std::vector<uint16_t> protseqs;
    } const cases[] = {
        {"one interface", {kIOPCServer}, {kTowerTcp}},
        {"three interfaces", {kIUnknown, kIOPCServer, kIClassFactory}, {kTowerTcp}},
        {"several protocol sequences", {kIUnknown}, {kTowerTcp, 0x1F, 0x10}},
        {"no protocol sequence", {kIUnknown}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRequest request;
        request.clsid = kClsid;
        request.iids = c.iids;
        request.protseqs = c.protseqs;
        request.activationFlags = 0x20;
        request.defaultAuthnLevel = 6;
        Bytes objref;
        ASSERT_EQ(EncodeActivationPropertiesIn(request, &objref), S_OK);
        ActivationRequest read;
        ASSERT_EQ(DecodeActivationPropertiesIn(objref, &read), S_OK);
        EXPECT_EQ(read, request);
    }
}

TEST(ActivationPropertiesOut, RoundTrips) {
    for (size_t n : {1u, 2u, 3u}) {
        SCOPED_TRACE(n);
        const ActivationReply reply = SampleReply(n);
        Bytes objref;
        ASSERT_EQ(EncodeActivationPropertiesOut(reply, &objref), S_OK);
        ActivationReply read;
        ASSERT_EQ(DecodeActivationPropertiesOut(objref, &read), S_OK);
        EXPECT_EQ(read, reply);
    }
}

TEST(ActivationPropertiesOut, RefusesRepliesThatCannotBeSent) {
    ActivationReply none = SampleReply(1);
    none.interfaces.clear();
    ActivationReply successWithoutObject = SampleReply(1);
    successWithoutObject.interfaces[0].objref.clear();
    ActivationReply failureWithObject = SampleReply(1);
    failureWithObject.interfaces[0].result = E_NOINTERFACE;
    Bytes objref;
    for (const ActivationReply* reply : {&none, &successWithoutObject, &failureWithObject})
        EXPECT_EQ(EncodeActivationPropertiesOut(*reply, &objref), E_INVALIDARG);
    ActivationRequest noInterfaces;
    EXPECT_EQ(EncodeActivationPropertiesIn(noInterfaces, &objref), E_INVALIDARG);
}

TEST(RemoteActivation, ResponsesRoundTrip) {
    struct Case {
        const char* name;
        ActivationReply reply;
        HRESULT result;
    } const cases[] = {
        {"success, one interface", SampleReply(1), S_OK},
        {"success, one interface missing", SampleReply(3), S_OK},
        {"failure", SampleReply(2), REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stub = EncodeRemoteActivationResponse(OrpcThat{}, c.reply, c.result);
        OrpcThat that;
        ActivationReply read;
        HRESULT hr = S_OK;
        uint32_t status = 1;
        ASSERT_TRUE(DecodeRemoteActivationResponse(stub, true, c.reply.interfaces.size(), &that,
                                                   &read, &hr, &status));
        EXPECT_EQ(hr, c.result);
        EXPECT_EQ(status, 0u);
        ASSERT_EQ(read.interfaces.size(), c.reply.interfaces.size());
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(read.oxid, c.reply.oxid);
            EXPECT_EQ(read.oxidBindings, c.reply.oxidBindings);
            EXPECT_EQ(read.remUnknown, c.reply.remUnknown);
            for (size_t i = 0; i < read.interfaces.size(); ++i) {
                EXPECT_EQ(read.interfaces[i].result, c.reply.interfaces[i].result);
                EXPECT_EQ(read.interfaces[i].objref, c.reply.interfaces[i].objref);
            }
        } else {
            // A failed activation names no object: null pointers, and each interface's result
            // is the activation's failure.
            for (const InterfaceResult& i : read.interfaces) {
                EXPECT_TRUE(i.objref.empty());
                EXPECT_EQ(i.result, c.result);
            }
        }
        // The caller's count must match what the answer holds.
        EXPECT_FALSE(DecodeRemoteActivationResponse(stub, true, c.reply.interfaces.size() + 1,
                                                    &that, &read, &hr, &status));
    }
}

TEST(ScmActivator, RequestsRoundTripAndTolerateTrailingOctets) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIOPCServer};
    Bytes properties;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &properties), S_OK);
    OrpcThis orpc;
    orpc.cid = kCid;
    for (uint16_t opnum : {kOpRemoteGetClassObject, kOpRemoteCreateInstance}) {
        SCOPED_TRACE(opnum);
        Bytes stub = EncodeScmActivatorRequest(opnum, orpc, properties);
        stub.insert(stub.end(), 10, 0x5A);  // what an older client appends
        OrpcThis readThis;
        Bytes readProperties;
        ASSERT_TRUE(DecodeScmActivatorRequest(opnum, stub, true, &readThis, &readProperties));
        EXPECT_EQ(readThis, orpc);
        EXPECT_EQ(readProperties, properties);
    }
}

// ---- hostile input ------------------------------------------------------------------------------

TEST(ActivationProperties, EveryTruncationIsRefused) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIUnknown, kIOPCServer};
    Bytes in;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &in), S_OK);
    Bytes out;
    ASSERT_EQ(EncodeActivationPropertiesOut(SampleReply(3), &out), S_OK);
    for (size_t n = 0; n < in.size(); ++n) {
        ActivationRequest read;
        ASSERT_EQ(DecodeActivationPropertiesIn({in.data(), n}, &read), RPC_E_INVALID_OBJREF)
            << "request cut at " << n;
    }
    for (size_t n = 0; n < out.size(); ++n) {
        ActivationReply read;
        ASSERT_EQ(DecodeActivationPropertiesOut({out.data(), n}, &read), RPC_E_INVALID_OBJREF)
            << "reply cut at " << n;
    }
}

TEST(ActivationProperties, CallStubTruncationsAreRefused) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIOPCServer};
    request.objectName = u"name";
    const Bytes activation = EncodeRemoteActivationRequest(OrpcThis{}, request, 0);
    const Bytes answer = EncodeRemoteActivationResponse(OrpcThat{}, SampleReply(2), S_OK);
    Bytes properties;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &properties), S_OK);
    const Bytes create = EncodeScmActivatorRequest(kOpRemoteCreateInstance, OrpcThis{}, properties);
    for (size_t n = 0; n < activation.size(); ++n) {
        OrpcThis t;
        ActivationRequest r;
        uint32_t mode = 0;
        ASSERT_FALSE(DecodeRemoteActivationRequest({activation.data(), n}, true, &t, &r, &mode))
            << n;
    }
    for (size_t n = 0; n < answer.size(); ++n) {
        OrpcThat t;
        ActivationReply r;
        HRESULT hr = S_OK;
        uint32_t status = 0;
        ASSERT_FALSE(
            DecodeRemoteActivationResponse({answer.data(), n}, true, 2, &t, &r, &hr, &status))
            << n;
    }
    for (size_t n = 0; n < create.size(); ++n) {
        OrpcThis t;
        Bytes p;
        ASSERT_FALSE(
            DecodeScmActivatorRequest(kOpRemoteCreateInstance, {create.data(), n}, true, &t, &p))
            << n;
    }
}

// Rewrites one 32-bit word of an encoded blob.
Bytes Patched(Bytes octets, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        octets[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return octets;
}

TEST(ActivationProperties, MalformedBlobsAreRefused) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIOPCServer};
    Bytes in;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &in), S_OK);
    Bytes out;
    ASSERT_EQ(EncodeActivationPropertiesOut(SampleReply(1), &out), S_OK);
    // Offsets: OBJREF header 48, blob size and reserved 8, the header's two serialization
    // headers 16; then totalSize, headerSize, reserved, destCtx, cIfs.
    constexpr size_t kBlob = 48;
    constexpr size_t kHeaderNdr = kBlob + 8 + 16;
    struct Case {
        const char* name;
        Bytes octets;
    } const cases[] = {
        {"a standard OBJREF", Patched(in, 4, OBJREF_STANDARD)},
        {"the answer's CLSID on a request",
         [&] {
             Bytes b = in;
             b[24] = 0x39;
             return b;
         }()},
        {"a blob size beyond the octets", Patched(in, kBlob, 0x7FFFFFFF)},
        {"no properties", Patched(in, kHeaderNdr + 16, 0)},
        {"eleven properties", Patched(in, kHeaderNdr + 16, 11)},
        {"a header size beyond the blob", Patched(in, kHeaderNdr + 4, 0x10000)},
        {"a serialization version other than 1",
         [&] {
             Bytes b = in;
             b[kBlob + 8] = 2;
             return b;
         }()},
        {"an unknown byte order",
         [&] {
             Bytes b = in;
             b[kBlob + 9] = 0x55;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRequest read;
        EXPECT_EQ(DecodeActivationPropertiesIn(c.octets, &read), RPC_E_INVALID_OBJREF);
    }
    ActivationReply reply;
    EXPECT_EQ(DecodeActivationPropertiesOut(in, &reply), RPC_E_INVALID_OBJREF)
        << "a request is not an answer";
    ActivationRequest asked;
    EXPECT_EQ(DecodeActivationPropertiesIn(out, &asked), RPC_E_INVALID_OBJREF)
        << "an answer is not a request";
}

TEST(ActivationProperties, RequestWithoutARequiredPropertyIsRefused) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIOPCServer};
    Bytes in;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &in), S_OK);
    // The CLSIDs start after the header's fixed part (48 octets of NDR); renaming one makes it a
    // property this side does not know, which is passed over, so the required one is missing.
    constexpr size_t kIds = 48 + 8 + 16 + 48 + 4;
    const GUID order[] = {CLSID_SpecialSystemProperties, CLSID_InstantiationInfo,
                          CLSID_ActivationContextInfo, CLSID_ServerLocationInfo,
                          CLSID_ScmRequestInfo};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Bytes renamed = in;
        renamed[kIds + 16 * i + 15] ^= 0xFF;
        ActivationRequest read;
        const bool required = order[i] == CLSID_InstantiationInfo ||
                              order[i] == CLSID_ServerLocationInfo ||
                              order[i] == CLSID_ScmRequestInfo;
        EXPECT_EQ(DecodeActivationPropertiesIn(renamed, &read),
                  required ? RPC_E_INVALID_OBJREF : S_OK);
    }
}

// Found by fuzzing: a properties OBJREF of no octets was taken as present, so the service went on
// to decode nothing and a client took a success without an answer. The writer sends no
// properties as a null pointer; an empty one is refused the same way.
TEST(ScmActivator, EmptyPropertiesAreRefusedAsMissing) {
    // ORPCTHIS (5.7, no extensions); for opnum 4 a null outer unknown; then a present properties
    // pointer to an MInterfacePointer of 0 octets.
    const char* const orpcThis =
        "0500 0700 00000000 00000000 78563412bc9af0de1122334455667788 00000000";
    struct Case {
        const char* name;
        uint16_t opnum;
        std::string stub;
    } const cases[] = {
        {"RemoteGetClassObject", kOpRemoteGetClassObject,
         std::string(orpcThis) + "00000200 00000000 00000000"},
        {"RemoteCreateInstance", kOpRemoteCreateInstance,
         std::string(orpcThis) + "00000000 00000200 00000000 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrpcThis that;
        Bytes properties;
        EXPECT_FALSE(
            DecodeScmActivatorRequest(c.opnum, Hex(c.stub.c_str()), true, &that, &properties));
    }
    // The answer: ORPCTHAT, a present pointer to 0 octets, S_OK.
    OrpcThat that;
    Bytes properties;
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(
        DecodeScmActivatorResponse(Hex("00000000 00000000 00000200 00000000 00000000 00000000"),
                                   true, &that, &properties, &hr));
}

}  // namespace
}  // namespace korva::dcom::test
