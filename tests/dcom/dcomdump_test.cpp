// dcomdump: the shared captures of real Windows traffic and a checked-in hex dump decoded clean
// with their values, TCP put back in order, and hostile files read without harm.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "opc/opc_marshal.h"
#include "tools/dcomdump/capture.h"
#include "tools/dcomdump/dissector.h"
#include "tools/dcomdump/output.h"

namespace korva::dcomdump {
namespace {

namespace fs = std::filesystem;

// Resolves from the source tree up one level into the shared capture folder; the tests that read
// it skip when the folder is absent rather than fail.
const fs::path kCaptures = fs::path(KORVA_SOURCE_DIR) / "../shared/protocols/captures";

// Fixture for the capture tests; SetUpTestSuite runs once before the suite's first test, ahead of
// every dissection below that expects OPC interface and method names.
class Dcomdump : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { opc::RegisterOpcMarshalling(); }

    // Every PDU of a capture file.
    static std::vector<PduRecord> Dissect(const fs::path& file) {
        // Chains capture reader, TcpReassembler and Dissector: each reassembled stream chunk goes
        // to the dissector, and each PDU it emits is copied into records. The dissector is
        // declared first because the reassembler's callback refers to it.
        std::vector<PduRecord> records;
        Dissector dissector([&](const PduRecord& r) { records.push_back(r); });
        TcpReassembler tcp([&](const StreamData& d) { dissector.Data(d); });
        std::string error;
        // A failed read is only a nonfatal expectation, so the records gathered before the failure
        // are still returned and checked.
        EXPECT_TRUE(ReadCaptureFile(file.string(), tcp, &error)) << error;
        return records;
    }

    // Returns the first record whose frame number matches; when there is none it adds a nonfatal
    // failure and returns nullptr.
    static const PduRecord* Frame(const std::vector<PduRecord>& records, uint64_t frame) {
        for (const PduRecord& r : records) {
            if (r.frame == frame)
                return &r;
        }
        ADD_FAILURE() << "no PDU in frame " << frame;
        return nullptr;
    }

    // Yields placeholder text instead of failing, so a missing PDU or path shows up inside the
    // EXPECT_EQ message, for example "(no hGroup)" against "1324".
    static std::string Field(const PduRecord* r, std::string_view path) {
        if (!r)
            return "(no PDU)";
        const dcom::DecodedValue* v = r->fields.Find(path);
        return v ? v->text : "(no " + std::string(path) + ")";
    }
};

// GTEST_SKIP here only returns from this helper, which is why every caller checks IsSkipped() and
// returns itself.
void SkipWithoutCaptures() {
    if (!fs::exists(kCaptures))
        GTEST_SKIP() << "the shared captures are not beside the clone (" << kCaptures << ")";
}

// Covers each file with a .pcap or .pcapng extension (case-sensitive compare) and requires that no
// record has a decode error or the malformed type.
TEST_F(Dcomdump, EveryCapturedPduDecodes) {
    SkipWithoutCaptures();
    if (IsSkipped())
        return;
    size_t pdus = 0;
    for (const auto& entry : fs::directory_iterator(kCaptures)) {
        if (entry.path().extension() != ".pcap" && entry.path().extension() != ".pcapng")
            continue;
        for (const PduRecord& r : Dissect(entry.path())) {
            ++pdus;
            EXPECT_EQ(r.decodeError, "") << entry.path().filename() << " frame " << r.frame;
            EXPECT_NE(r.type, "malformed") << entry.path().filename() << " frame " << r.frame;
        }
    }
    // The lower bound keeps an empty or unreadable folder from passing with zero PDUs checked.
    EXPECT_GT(pdus, 500u);
}

TEST_F(Dcomdump, OpcSession) {
    SkipWithoutCaptures();
    if (IsSkipped())
        return;
    const auto records = Dissect(kCaptures / "suricata-verify_bug-6191_opcda-unauth.pcap");
    const PduRecord* add = Frame(records, 3);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->interfaceName, "IOPCItemMgt");
    EXPECT_EQ(add->method, "AddItems");
    EXPECT_EQ(add->callId, 69u);
    EXPECT_EQ(Field(add, "pItemArray[0].szItemID"), "Channel_0_User_Defined.Sine.Sine5");
    // The response in frame 4 carries no method of its own on the wire; its method comes from
    // pairing its call id with the request in frame 3.
    const PduRecord* added = Frame(records, 4);
    EXPECT_EQ(added->method, "AddItems");  // paired by call id
    EXPECT_FALSE(added->fromClient);
    EXPECT_EQ(Field(added, "ppAddResults[0].hServer"), "27165016");
    // The server calls back on a connection of its own: a context bound there.
    const PduRecord* change = Frame(records, 14);
    EXPECT_EQ(change->interfaceName, "IOPCDataCallback");
    EXPECT_EQ(change->method, "OnDataChange");
    EXPECT_EQ(Field(change, "hGroup"), "1324");
    EXPECT_EQ(Field(change, "pvValues[0].vt"), "R4");
    EXPECT_EQ(Field(change, "pwQualities[0]"), "192");
    EXPECT_EQ(Frame(records, 16)->method, "OnDataChange");
    EXPECT_EQ(Field(Frame(records, 16), "return"), "S_OK");
    // IRemUnknown's context was bound before the capture began: said so, not an error.
    EXPECT_NE(Frame(records, 5)->note, "");
}

// A context the capture never shows bound, named by the user: IRemUnknown's REMQIRESULT.
TEST_F(Dcomdump, AssumedContext) {
    SkipWithoutCaptures();
    if (IsSkipped())
        return;
    std::vector<PduRecord> records;
    Dissector dissector([&](const PduRecord& r) { records.push_back(r); });
    // The context is assumed before any data is fed, so context 0 is already known to be
    // IRemUnknown when frame 5 arrives.
    GUID iid{};
    ASSERT_TRUE(ParseInterface("IRemUnknown", &iid));
    dissector.AssumeContext(0, iid);
    TcpReassembler tcp([&](const StreamData& d) { dissector.Data(d); });
    std::string error;
    ASSERT_TRUE(ReadCaptureFile((kCaptures / "suricata-verify_bug-6191_opcda-unauth.pcap").string(),
                                tcp, &error));
    const PduRecord* query = Frame(records, 5);
    EXPECT_EQ(query->method, "RemQueryInterface");
    EXPECT_EQ(Field(query, "iids[0]"), "{39C13A52-011E-11D0-9675-0020AFD8ADB3}");
    const PduRecord* answer = Frame(records, 6);
    EXPECT_EQ(answer->decodeError, "");
    EXPECT_EQ(Field(answer, "ppQIResults[0].std.cPublicRefs"), "5");
    // Contexts the capture binds are not overridden.
    EXPECT_EQ(Frame(records, 3)->method, "AddItems");
}

TEST_F(Dcomdump, ActivationAndBinds) {
    SkipWithoutCaptures();
    if (IsSkipped())
        return;
    const auto records =
        Dissect(kCaptures / "suricata-verify_dcerpc-ctxids_dcom-ntlm-integrity.pcap");
    const PduRecord* answer = Frame(records, 17);
    EXPECT_EQ(answer->interfaceName, "ISystemActivator");
    EXPECT_EQ(answer->method, "RemoteGetClassObject");
    EXPECT_EQ(Field(answer, "activation.oxid"), "0xB5C018689DC8086E");
    EXPECT_EQ(Field(answer, "activation.remUnknown"), "{0000F800-0668-04EC-225C-99CE1C620266}");
    const PduRecord* ack = Frame(records, 58);
    EXPECT_EQ(ack->type, "bind_ack");
    // A bind_ack answers each proposed context in order; results[1] is rejected and results[2] is
    // a negotiation answer, so context 0 is the only accepted one.
    EXPECT_EQ(Field(ack, "results[0].result"), "acceptance");
    EXPECT_EQ(Field(ack, "results[1].result"), "provider rejection");
    EXPECT_EQ(Field(ack, "results[2].result"), "negotiate ack");
    // Only the accepted context is bound: IRemUnknown2's calls on context 0 are decoded.
    EXPECT_EQ(Frame(records, 63)->method, "RemQueryInterface");
    // Frame 13 carries the NTLM AUTHENTICATE token, decoded into user and domain.
    EXPECT_EQ(Field(Frame(records, 13), "auth.ntlm.message"), "AUTHENTICATE");
    EXPECT_EQ(Field(Frame(records, 13), "auth.ntlm.user"), "Administrator");
    EXPECT_EQ(Field(Frame(records, 13), "auth.ntlm.domain"), "PURP");
}

TEST_F(Dcomdump, NtlmInAlterContext) {
    SkipWithoutCaptures();
    if (IsSkipped())
        return;
    // Here the NTLM exchange spans frames 4 to 6, and the final AUTHENTICATE rides in an
    // alter_context PDU rather than a bind.
    const auto records = Dissect(kCaptures / "zeek_dce_rpc_ntlm_iremunknown2.pcapng");
    EXPECT_EQ(Field(Frame(records, 4), "auth.ntlm.message"), "NEGOTIATE");
    EXPECT_EQ(Field(Frame(records, 5), "auth.ntlm.message"), "CHALLENGE");
    EXPECT_EQ(Field(Frame(records, 5), "auth.ntlm.target"), "BLACKCLOVER");
    const PduRecord* auth = Frame(records, 6);
    EXPECT_EQ(auth->type, "alter_context");
    EXPECT_EQ(Field(auth, "auth.ntlm.user"), "Administrator");
    EXPECT_EQ(Field(auth, "auth.ntlm.domain"), "BLACKCLOVER");
    EXPECT_EQ(Field(auth, "auth.ntlm.workstation"), "CBTH-WS-1");
}

// The checked-in hex dump, through the program itself.
TEST_F(Dcomdump, HexDumpThroughTheProgram) {
    // Runs the built binary through the shell on the hex dump; DCOMDUMP and KORVA_SOURCE_DIR come
    // from the build as string macros.
    const std::string command = std::string(DCOMDUMP) + " --json " + KORVA_SOURCE_DIR +
                                "/tests/dcom/vectors/opc_session.hex";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string json;
    std::array<char, 4096> chunk;
    size_t n = 0;
    // fread returns 0 at end of output, which ends the loop.
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        json.append(chunk.data(), n);
    // pclose gives the child's wait status, which is 0 only when it exited normally with status 0.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(json.find("decode_error"), std::string::npos) << json;
    EXPECT_NE(json.find("\"method\":\"AddItems\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"szItemID\":\"Channel_0_User_Defined.Sine.Sine5\""), std::string::npos);
    EXPECT_NE(json.find("\"method\":\"Read\""), std::string::npos);
    EXPECT_NE(json.find("\"ftTimeStamp\":\"2020-03-19T02:48:20.6862991Z\""), std::string::npos);
    // The JSON output must hold exactly eight newline characters.
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 8);
}

// The forms a hex dump comes in: bare digit pairs, offset columns, ASCII columns, comments.
TEST(DcomdumpHex, DumpForms) {
    // Covers digit pairs with no spacing, an offset column with an ASCII column, colon offsets
    // with four-digit groups in mixed case, and a comment whose hex-looking text must be ignored.
    // An empty file reads successfully as no octets.
    const struct {
        const char* text;
        std::vector<uint8_t> octets;
    } kCases[] = {
        {"05000b03\n10 00 00 00\n", {0x05, 0x00, 0x0B, 0x03, 0x10, 0x00, 0x00, 0x00}},
        {"0000  05 00 0b 03 10 00 00 00   ........\n", {0x05, 0x00, 0x0B, 0x03, 0x10, 0, 0, 0}},
        {"0000: 0500 0b03\n0004: aBcD\n", {0x05, 0x00, 0x0B, 0x03, 0xAB, 0xCD}},
        {"# frame 3 of a capture: deadbeef\n01 02\n", {0x01, 0x02}},
        {"", {}},
    };
    const auto file = std::filesystem::temp_directory_path() / "dcomdump_hex_forms.txt";
    for (const auto& c : kCases) {
        // The temporary stream closes at the end of the statement, so the file is flushed before
        // ReadHexDump opens it.
        std::ofstream(file) << c.text;
        std::vector<uint8_t> octets;
        std::string error;
        ASSERT_TRUE(ReadHexDump(file.string(), &octets, &error)) << error;
        EXPECT_EQ(octets, c.octets) << c.text;
    }
    std::filesystem::remove(file);
    std::vector<uint8_t> none;
    std::string error;
    // A missing file must fail and leave a non-empty error message.
    EXPECT_FALSE(ReadHexDump("/nonexistent/dump.txt", &none, &error));
    EXPECT_NE(error, "");
}

// A TCP frame over raw IPv4 from 10.0.0.1:1000 to 10.0.0.2:135.
std::vector<uint8_t> RawTcp(uint32_t seq, std::string_view payload) {
    // Builds a 20-octet IPv4 header and a 20-octet TCP header with zero checksums and
    // acknowledgement. For payload "ABC" the total length is 43, giving f[2]=0 and f[3]=43.
    std::vector<uint8_t> f(40, 0);
    // 0x45 means version 4 with a five-word header; f[9]=6 is TCP.
    f[0] = 0x45;
    const size_t total = 40 + payload.size();
    f[2] = static_cast<uint8_t>(total >> 8);
    f[3] = static_cast<uint8_t>(total);
    f[9] = 6;
    const uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(std::begin(addresses), std::end(addresses), f.begin() + 12);
    f[20] = 0x03;
    f[21] = 0xE8;  // 1000
    f[23] = 135;
    // The sequence number is written big-endian: 0xFFFFFFFC becomes FF FF FF FC at offsets 24 to
    // 27.
    for (int i = 0; i < 4; ++i)
        f[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    f[32] = 0x50;  // 20-octet header
    // 0x18 sets the PSH and ACK flags.
    f[33] = 0x18;
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Traced against base: GHI at offset 6 wraps to sequence 2 and waits; DEF fills offsets 3 to 5 and
// releases GHI. The retransmitted ABCDEF adds nothing, and HIJK at offsets 7 to 10 contributes
// only JK, giving ABCDEFGHIJK.
TEST(DcomdumpTcp, SegmentsPutBackInOrderOnce) {
    std::string stream;
    TcpReassembler tcp(
        [&](const StreamData& d) { stream.append(d.octets.begin(), d.octets.end()); });
    // Sequence numbers wrap around 2^32 on the way.
    const uint32_t base = 0xFFFFFFFC;
    const struct {
        uint32_t offset;
        const char* payload;
    } kSegments[] = {
        {0, "ABC"},     // in order
        {6, "GHI"},     // ahead of a gap
        {3, "DEF"},     // fills the gap: GHI follows
        {0, "ABCDEF"},  // retransmitted
        {7, "HIJK"},    // overlaps what was delivered
    };
    uint64_t frame = 0;
    for (const auto& s : kSegments)
        tcp.Frame(++frame, 12 /* DLT_RAW */, RawTcp(base + s.offset, s.payload));
    EXPECT_EQ(stream, "ABCDEFGHIJK");
}

// Captures cut short, bytes that are no capture, and mangled PDUs: read to the end, no harm.
TEST_F(Dcomdump, HostileInput) {
    SkipWithoutCaptures();
    if (IsSkipped())
        return;
    std::ifstream in(kCaptures / "suricata-verify_bug-6191_opcda-unauth.pcap", std::ios::binary);
    const std::vector<uint8_t> whole((std::istreambuf_iterator<char>(in)), {});
    const fs::path cut = fs::temp_directory_path() / "dcomdump_cut.pcap";
    // 0 is an empty file, 24 ends right after the pcap global header, and 40 ends after the first
    // packet-record header. The other lengths cut through packet data.
    for (size_t length : {size_t{0}, size_t{10}, size_t{24}, size_t{40}, whole.size() / 3,
                          whole.size() / 2, whole.size() - 7}) {
        std::ofstream(cut, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()),
                   static_cast<std::streamsize>(length));
        std::vector<PduRecord> records;
        Dissector dissector([&](const PduRecord& r) { records.push_back(r); });
        TcpReassembler tcp([&](const StreamData& d) { dissector.Data(d); });
        std::string error;
        // The result is ignored because a cut file may fail to read; the only requirement is that
        // every record already produced decodes without error.
        ReadCaptureFile(cut.string(), tcp, &error);
        for (const PduRecord& r : records)
            EXPECT_EQ(r.decodeError, "") << "cut at " << length << " frame " << r.frame;
    }
    fs::remove(cut);

    // Every PDU of the session with octets flipped, one stream: no crash, no hang, and
    // whatever the stub says, decoded or refused.
    std::vector<uint8_t> octets;
    std::string error;
    ASSERT_TRUE(
        ReadHexDump(KORVA_SOURCE_DIR "/tests/dcom/vectors/opc_session.hex", &octets, &error));
    // The fixed seed makes every round, and any failure, repeatable.
    std::mt19937 random(18);
    size_t shown = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> mangled = octets;
        // Four random positions get random octets (a position may be hit twice), then up to 63
        // trailing octets are dropped.
        for (int flips = 0; flips < 4; ++flips)
            mangled[random() % mangled.size()] = static_cast<uint8_t>(random());
        mangled.resize(mangled.size() - random() % 64);
        Dissector dissector([&](const PduRecord& r) {
            std::ostringstream text, json;
            WriteText(text, r);
            WriteJson(json, r);
            // A record counts only when both the text and the JSON writer produce output for it.
            shown += !text.str().empty() && !json.str().empty();
        });
        // Each round feeds the whole mangled session through a fresh dissector as a single stream.
        FeedHexStream(mangled, dissector);
    }
    // Exceeding 2000 over 2000 rounds means that, on average, more than one record per round still
    // reaches the writers despite the damage.
    EXPECT_GT(shown, 2000u);
}

}  // namespace
}  // namespace korva::dcomdump
