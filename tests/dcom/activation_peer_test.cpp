// An independent check of the activation properties we send: Debian's python3-impacket reads
// them with its own structures, as its activation client reads a service's answer. Skipped where
// the peer is not installed (CI installs it).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/dcom/activation.h"
#include "tests/dcom/dcom_test_support.h"
#include "tests/support/child_process.h"

namespace korva::dcom::test {
namespace {

// The peer script is run with the system interpreter at this fixed path.
const std::string kPython = "/usr/bin/python3";
// KORVA_SOURCE_DIR comes from the build, so the script is read from the source tree rather than
// the build output.
const std::string kPeer = std::string(KORVA_SOURCE_DIR) + "/tests/dcom/activation_peer.py";

constexpr CLSID kClsid = MakeGuid("0C0A0B0D-1234-5678-9ABC-DEF012345678");
constexpr IID kIUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");
constexpr IID kIOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");

// Two lowercase digits per byte, high nibble first; for example 0x4d becomes "4d". The peer takes
// the octets as this hex text on its command line.
std::string ToHex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Runs the peer with one command and answers its line of output; empty when it failed.
std::string Peer(const std::string& command, const Bytes& octets) {
    const korva::test::ChildResult run = korva::test::RunChild(
        kPython, {kPeer, command, ToHex(octets)}, korva::test::Within(std::chrono::seconds(60)));
    // A failing peer records a non-fatal failure with both streams and returns empty, so each
    // later Contains check also fails and prints the empty text.
    if (run.exitCode != 0) {
        ADD_FAILURE() << "peer failed: " << run.out << run.err;
        return {};
    }
    return run.out;
}

// This is a plain substring search, so every expectation depends on the peer's exact JSON spacing,
// such as ": " after keys and ", " between array items.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ActivationPeer : public ::testing::Test {
  protected:
    // Skipping in SetUp skips every test of the fixture when the module is absent.
    void SetUp() override {
        if (!korva::test::HavePythonModule("impacket.dcerpc.v5.dcomrt"))
            GTEST_SKIP() << "python3-impacket is not installed";
    }
};

TEST_F(ActivationPeer, ReadsOurRequest) {
    ActivationRequest request;
    request.clsid = kClsid;
    request.iids = {kIUnknown, kIOPCServer};
    Bytes objref;
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &objref), S_OK);
    const std::string json = Peer("decode-in", objref);
    EXPECT_TRUE(Contains(json, R"("clsid": "0C0A0B0D-1234-5678-9ABC-DEF012345678")")) << json;
    EXPECT_TRUE(Contains(json, R"("iids": ["00000000-0000-0000-C000-000000000046", )"
                               R"("39C13A4D-011E-11D0-9675-0020AFD8ADB3"])"))
        << json;
    EXPECT_TRUE(Contains(json, R"("cIID": 2)")) << json;
    // Only clsid and iids are set on the request, so these values show what the encoder writes by
    // default.
    EXPECT_TRUE(Contains(json, R"("version": [5, 7])")) << json;
    EXPECT_TRUE(Contains(json, R"("protseqs": [7])")) << json;
    EXPECT_TRUE(Contains(json, R"("impLevel": 2)")) << json;
    // The client context is the context marshaler's custom OBJREF.
    EXPECT_TRUE(Contains(json, R"("clientContext": "0000033B-0000-0000-C000-000000000046")"))
        << json;
    // thisSize names the property's own serialized size.
    const size_t at = json.find(R"("thisSize": )");
    // The search includes the opening quote, so it cannot match inside "thisSize".
    const size_t sizeAt = json.find(R"("size": )");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(sizeAt, std::string::npos);
    // The offsets skip the keys: `"thisSize": ` is 12 characters and `"size": ` is 8. stoul stops
    // at the first non-digit, so the comma after each number is ignored.
    EXPECT_EQ(std::stoul(json.substr(at + 12)), std::stoul(json.substr(sizeAt + 8))) << json;
}

TEST_F(ActivationPeer, ReadsOurAnswerAsItsClientDoes) {
    ActivationReply reply;
    // 0x0102030405060708 prints in decimal as 72623859790382856, which the check below expects.
    reply.oxid = 0x0102030405060708;
    reply.oxidBindings.strings = {{kTowerTcp, u"127.0.0.1[40123]"}};
    reply.oxidBindings.security = {{kAuthnWinNT, u""}};
    reply.remUnknown = MakeGuid("0000A001-1111-2222-3333-444455556666");
    reply.authnHint = 6;
    // The first interface succeeds with objref bytes that the peer echoes as hex with no spaces.
    // The second fails and carries no objref, which the peer shows as "".
    reply.interfaces = {{kIOPCServer, S_OK, Hex("4d454f57 01000000 aabbccdd")},
                        {kIUnknown, E_NOINTERFACE, {}}};
    Bytes objref;
    ASSERT_EQ(EncodeActivationPropertiesOut(reply, &objref), S_OK);
    const std::string json = Peer("decode-out", objref);
    EXPECT_TRUE(Contains(json, R"("oxid": 72623859790382856)")) << json;
    EXPECT_TRUE(Contains(json, R"("ipid": "0000A001-1111-2222-3333-444455556666")")) << json;
    EXPECT_TRUE(Contains(json, R"("hint": 6)")) << json;
    EXPECT_TRUE(Contains(json, R"("version": [5, 7])")) << json;
    EXPECT_TRUE(Contains(json, R"({"iid": "39C13A4D-011E-11D0-9675-0020AFD8ADB3", "hr": 0, )"
                               R"("objref": "4d454f5701000000aabbccdd"})"))
        << json;
    // The peer prints HRESULTs unsigned, so E_NOINTERFACE (0x80004002) appears as 2147500034.
    EXPECT_TRUE(Contains(json, R"({"iid": "00000000-0000-0000-C000-000000000046", )"
                               R"("hr": 2147500034, "objref": ""})"))
        << json;
    uint16_t offset = 0;
    // The expected units and offset come from our own DualStringUnits rather than fixed numbers.
    // The check therefore compares the peer's reading with the layout our encoder uses.
    const std::vector<uint16_t> units = *DualStringUnits(reply.oxidBindings, &offset);
    std::string expectedUnits = R"("units": [)";
    for (size_t i = 0; i < units.size(); ++i)
        expectedUnits += (i ? ", " : "") + std::to_string(units[i]);
    expectedUnits += "]";
    EXPECT_TRUE(Contains(json, expectedUnits)) << json;
    EXPECT_TRUE(Contains(json, R"("offset": )" + std::to_string(offset))) << json;
}

}  // namespace
}  // namespace korva::dcom::test
