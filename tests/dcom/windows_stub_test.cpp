// Windows's own stubs, taken from the shared captures (tests/dcom/vectors/windows_stubs.txt
// names the capture and frame of each), decoded through the same tables and readers that serve
// and call them; and the Windows client's requests served by our stubs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/runtime.h"
#include "platform/dcom/dcom_types.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/dcom/stub_decode.h"

namespace korva::dcom {
namespace {

// A Vector is one line of the vectors file. It holds the capture and frame it came from and
// whether it is a response. It also holds the interface and opnum, the frame of the matching
// request for a response (0 when none is given), and the stub octets.
struct Vector {
    std::string capture;
    int frame = 0;
    bool reply = false;
    GUID iid{};
    uint16_t opnum = 0;
    int requestFrame = 0;
    std::vector<uint8_t> stub;
};

// Two hex digits make one octet. A lone trailing digit is ignored, and std::stoi throws on a pair
// that is not hex.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The file is read once, on first use, and kept for the whole run. Empty lines and lines starting
// with '#' are skipped. If the file is missing, the list is empty, which EveryStubDecodes catches
// with its count check.
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> vectors = [] {
        std::vector<Vector> out;
        std::ifstream in(KORVA_SOURCE_DIR "/tests/dcom/vectors/windows_stubs.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            Vector v;
            std::string kind, iid, request, hex;
            // Whitespace separates the fields, in this order: capture, frame, request or response,
            // iid without braces, opnum, request frame or "-", and hex octets.
            fields >> v.capture >> v.frame >> kind >> iid >> v.opnum >> request >> hex;
            v.reply = kind == "response";
            // The braces are added because GuidFromAnsi is given the braced form.
            v.iid = *GuidFromAnsi("{" + iid + "}");
            v.requestFrame = request == "-" ? 0 : std::stoi(request);
            v.stub = FromHex(hex);
            out.push_back(std::move(v));
        }
        return out;
    }();
    return vectors;
}

// The capture name is matched by substring, so "opcda" finds any capture containing it, and the
// first vector in file order wins. With no match, the test is marked failed and a static empty
// Vector is returned, whose empty stub makes later decoding fail as well.
const Vector& At(std::string_view capture, int frame) {
    for (const Vector& v : Vectors()) {
        if (v.frame == frame && v.capture.find(capture) != std::string::npos)
            return v;
    }
    ADD_FAILURE() << "no vector for frame " << frame;
    static const Vector none;
    return none;
}

// Each depth level adds two spaces of indent, and unnamed values print as "-". The result is an
// indented tree used in failure messages.
std::string Render(const DecodedValue& v, int depth = 0) {
    std::string out(static_cast<size_t>(depth) * 2, ' ');
    out += (v.name.empty() ? "-" : v.name) + " = " + v.text + "\n";
    for (const DecodedValue& i : v.items)
        out += Render(i, depth + 1);
    return out;
}

// For a reply, DecodeStub is also given the stub of its request, found through requestFrame in the
// same capture. For a request, the span stays empty.
DecodedStub Decode(const Vector& v) {
    DecodedStub out;
    std::span<const uint8_t> request;
    if (v.reply)
        request = At(v.capture, v.requestFrame).stub;
    const bool ok = DecodeStub(v.iid, v.opnum, v.reply, v.stub, true, &out, request);
    // A failure message names the method, the field where decoding stopped, and the tree decoded
    // so far.
    EXPECT_TRUE(ok) << v.capture << " frame " << v.frame << ": " << out.interfaceName
                    << "::" << out.methodName << " stopped at " << out.error << "\n"
                    << Render(out.fields);
    return out;
}

// If the path is missing, this returns a marker followed by the whole tree instead of a value. The
// marker ends in a newline, so it cannot equal any expected value in these tables, and the failing
// EXPECT_EQ shows the tree.
std::string Text(const DecodedStub& d, std::string_view path) {
    const DecodedValue* v = d.fields.Find(path);
    return v ? v->text : "(no " + std::string(path) + ")\n" + Render(d.fields);
}

class WindowsStubs : public ::testing::Test {
  protected:
    // The OPC interface tables are registered once, before any test in the suite, so that
    // FindInterface and DecodeStub know the OPC methods.
    static void SetUpTestSuite() { opc::RegisterOpcMarshalling(); }
};

TEST_F(WindowsStubs, EveryStubDecodes) {
    // Requiring more than 100 vectors keeps a missing or truncated file from passing with nothing
    // to check.
    ASSERT_GT(Vectors().size(), 100u);
    for (const Vector& v : Vectors()) {
        const DecodedStub d = Decode(v);
        EXPECT_FALSE(d.methodName.empty()) << v.capture << " frame " << v.frame;
    }
}

// Each row: a field of a Windows-made stub and the value it must decode to.
struct Expected {
    const char* capture;
    int frame;
    const char* path;
    const char* value;
};

TEST_F(WindowsStubs, FieldValues) {
    // A path names a field as DecodedValue::Find takes it: dots go into records and [n] selects an
    // array element. Frames 3 and 4, for example, are the AddItems request and its answer.
    static const Expected kExpected[] = {
        // IOPCItemMgt::AddItems: one item, its name and client handle; the answer's server
        // handle and canonical type.
        {"opcda", 3, "ORPCTHIS.version", "5.7"},
        {"opcda", 3, "dwCount", "1"},
        {"opcda", 3, "pItemArray[0].szItemID", "Channel_0_User_Defined.Sine.Sine5"},
        {"opcda", 3, "pItemArray[0].szAccessPath", ""},
        {"opcda", 3, "pItemArray[0].bActive", "1"},
        {"opcda", 3, "pItemArray[0].hClient", "18088552"},
        {"opcda", 4, "ppAddResults[0].hServer", "27165016"},
        {"opcda", 4, "ppAddResults[0].vtCanonicalDataType", "R4"},
        {"opcda", 4, "ppAddResults[0].dwAccessRights", "0x00000001"},
        {"opcda", 4, "ppErrors[0]", "S_OK"},
        {"opcda", 4, "return", "S_OK"},
        // IRemUnknown::RemQueryInterface for IOPCSyncIO and its REMQIRESULT.
        {"opcda", 5, "cRefs", "5"},
        {"opcda", 5, "iids[0]", "{39C13A52-011E-11D0-9675-0020AFD8ADB3}"},
        {"opcda", 6, "ppQIResults[0].hResult", "S_OK"},
        {"opcda", 6, "ppQIResults[0].std.cPublicRefs", "5"},
        {"opcda", 6, "ppQIResults[0].std.oxid", "0xA37D4F4F7C25E8AA"},
        {"opcda", 6, "ppQIResults[0].std.ipid", "{00003C0E-0FAC-0000-8D9B-58A63AA615C5}"},
        // IOPCSyncIO::Read from the cache and its OPCITEMSTATE.
        {"opcda", 9, "dwSource", "1"},
        {"opcda", 9, "phServer[0]", "27165016"},
        {"opcda", 10, "ppItemValues[0].hClient", "18088552"},
        {"opcda", 10, "ppItemValues[0].ftTimeStamp", "2020-03-19T02:48:20.6862991Z"},
        {"opcda", 10, "ppItemValues[0].vDataValue.vt", "EMPTY"},
        {"opcda", 10, "ppItemValues[0].wQuality", "0x0000 bad"},
        {"opcda", 80, "ppItemValues[0].hClient", "18165008"},
        {"opcda", 80, "ppItemValues[0].ftTimeStamp", "2020-03-19T02:48:22.4647023Z"},
        {"opcda", 80, "ppItemValues[0].wQuality", "0x00C0 good"},
        {"opcda", 80, "ppItemValues[0].vDataValue.vt", "R4"},
        {"opcda", 80, "ppItemValues[0].vDataValue.value", "0.637423515"},
        // SetActiveState and SetClientHandles.
        {"opcda", 13, "phServer[0]", "27165016"},
        {"opcda", 13, "bActive", "0"},
        {"opcda", 17, "bActive", "1"},
        {"opcda", 19, "phServer[0]", "27165016"},
        {"opcda", 19, "phClient[0]", "18088552"},
        // The server's IOPCDataCallback::OnDataChange: group 0x52c, one VT_R4 item, good.
        {"opcda", 14, "hGroup", "1324"},
        {"opcda", 14, "dwCount", "1"},
        {"opcda", 14, "phClientItems[0]", "18088552"},
        {"opcda", 14, "pvValues[0].vt", "R4"},
        {"opcda", 14, "pwQualities[0]", "192"},
        {"opcda", 14, "pftTimeStamps[0]", "2020-03-19T02:48:20.7018992Z"},
        {"opcda", 14, "pErrors[0]", "S_OK"},
        {"opcda", 16, "return", "S_OK"},
        // Windows Server 2016: ServerAlive2's bindings and RemoteGetClassObject's answer.
        {"ctxids", 7, "pComVersion", "5.7"},
        {"ctxids", 7, "ppdsaOrBindings.strings[1]", "ncacn_ip_tcp:192.168.56.101"},
        {"ctxids", 14, "activation.clsid", "{49B2791A-B1AE-4C90-9B8E-E860BA07F889}"},
        {"ctxids", 14, "activation.iids[0]", "{00000001-0000-0000-C000-000000000046}"},
        {"ctxids", 17, "activation.oxid", "0xB5C018689DC8086E"},
        {"ctxids", 17, "activation.oxidBindings.strings[1]", "ncacn_ip_tcp:192.168.56.101[49724]"},
        {"ctxids", 17, "activation.oxidBindings.security[0]", "NTLM PURP\\Administrator"},
        {"ctxids", 17, "activation.remUnknown", "{0000F800-0668-04EC-225C-99CE1C620266}"},
        {"ctxids", 17, "activation.authnHint", "5"},
        {"ctxids", 17, "activation.interfaces[0].objref.ipid",
         "{0000CC0B-0668-04EC-0953-AACAF2A4D05B}"},
        {"ctxids", 17, "return", "S_OK"},
        // IRemUnknown2: a refused query, IClassFactory::CreateInstance, RemRelease.
        {"ctxids", 63, "iids[0]", "{B196B28F-BAB4-101A-B69C-00AA00341D07}"},
        {"ctxids", 64, "ppQIResults[0].hResult", "0x80004002 E_NOINTERFACE"},
        {"ctxids", 70, "ppvObject.ipid", "{00006C0C-0668-04EC-59ED-1E9C6BCD2D81}"},
        {"ctxids", 90, "InterfaceRefs[0].cPublicRefs", "5"},
        {"ctxids", 95, "ppQIResults[0].hResult", "S_OK"},
    };
    // Each row decodes its frame again, so several rows for one frame repeat the same decode.
    for (const Expected& e : kExpected) {
        const DecodedStub d = Decode(At(e.capture, e.frame));
        EXPECT_EQ(Text(d, e.path), e.value) << e.capture << " frame " << e.frame << " " << e.path;
    }
}

// A stub cut short or lying says at which field it stopped.
TEST_F(WindowsStubs, CutStubsNameTheFieldTheyStoppedAt) {
    // keep counts octets from the start of the stub and must be smaller than the stub's size, so
    // every case really cuts something. Frame 3 cut to 20 octets, for example, must stop inside
    // ORPCTHIS.
    const struct {
        int frame;
        size_t keep;        // octets kept of the Windows stub
        const char* field;  // where decoding must stop
    } kCases[] = {
        {3, 20, "ORPCTHIS"},       // AddItems request inside its ORPCTHIS
        {3, 34, "dwCount"},        // right after ORPCTHIS
        {3, 60, "pItemArray"},     // inside the item's record
        {4, 30, "ppAddResults"},   // AddItems answer inside its results
        {4, 48, "return"},         // all but the HRESULT
        {10, 50, "ppItemValues"},  // Read answer inside its OPCITEMSTATE
        {14, 80, "pvValues"},      // OnDataChange inside the variants
    };
    for (const auto& c : kCases) {
        const Vector& v = At("opcda", c.frame);
        ASSERT_LT(c.keep, v.stub.size());
        const std::vector<uint8_t> cut(v.stub.begin(),
                                       v.stub.begin() + static_cast<std::ptrdiff_t>(c.keep));
        std::span<const uint8_t> request;
        if (v.reply)
            request = At(v.capture, v.requestFrame).stub;
        DecodedStub d;
        // A reply is cut but still gets its full request, so only the cut decides where decoding
        // stops.
        EXPECT_FALSE(DecodeStub(v.iid, v.opnum, v.reply, cut, true, &d, request));
        EXPECT_EQ(d.error, c.field) << "frame " << c.frame << " cut at " << c.keep;
    }
}

// The OPC server our stubs call with the Windows client's requests: it keeps what it was called
// with and answers what the Windows server in the capture answered.
class CapturedServer final : public IOPCItemMgt, public IOPCSyncIO {
  public:
    // QueryInterface refuses everything and the reference counts stay at 1, because the object
    // lives on the test's stack and ServeCall calls its methods directly.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // Records every item's ID (empty for a null ID) and client handle, and the bActive of the last
    // item. Each item is answered with the server handle, VT_R4 type and read-only access right
    // that the capture's frame 4 holds, so the encoded reply can match it octet for octet.
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                     HRESULT** errors) override {
        calls += "AddItems";
        for (DWORD i = 0; i < count; ++i) {
            itemIds.emplace_back(items[i].szItemID ? items[i].szItemID : u"");
            handles.push_back(items[i].hClient);
            active = items[i].bActive;
        }
        *results = CoTaskMemNew<OPCITEMRESULT>(count);
        *errors = CoTaskMemNew<HRESULT>(count);
        for (DWORD i = 0; i < count; ++i) {
            (*results)[i] = {27165016, VT_R4, 0, 1, 0, nullptr};
            (*errors)[i] = S_OK;
        }
        return S_OK;
    }
    // Methods the captured calls never reach return E_NOTIMPL.
    HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override {
        return E_NOTIMPL;
    }
    HRESULT RemoveItems(DWORD, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    // handles is replaced rather than appended to, so each served call can be checked by itself.
    HRESULT SetActiveState(DWORD count, OPCHANDLE* server, BOOL state, HRESULT** errors) override {
        calls += "SetActiveState";
        handles.assign(server, server + count);
        active = state;
        *errors = CoTaskMemNew<HRESULT>(count);
        for (DWORD i = 0; i < count; ++i)
            (*errors)[i] = S_OK;
        return S_OK;
    }
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* server, OPCHANDLE* client,
                             HRESULT** errors) override {
        calls += "SetClientHandles";
        handles.assign(server, server + count);
        clients.assign(client, client + count);
        *errors = CoTaskMemNew<HRESULT>(count);
        for (DWORD i = 0; i < count; ++i)
            (*errors)[i] = S_OK;
        return S_OK;
    }
    HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT CreateEnumerator(REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    // Every state gets the same client handle, FILETIME and good quality 0xC0, with VT_R4 0.5 as
    // its value. The test then finds these again by decoding our encoded reply.
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* server, OPCITEMSTATE** states,
                 HRESULT** errors) override {
        calls += "Read";
        this->source = source;
        handles.assign(server, server + count);
        *states = CoTaskMemNew<OPCITEMSTATE>(count);
        *errors = CoTaskMemNew<HRESULT>(count);
        for (DWORD i = 0; i < count; ++i) {
            (*states)[i] = {};
            (*states)[i].hClient = 18088552;
            (*states)[i].ftTimeStamp = {0xD9B7EA8F, 0x01D5FD98};
            (*states)[i].wQuality = 0xC0;
            (*states)[i].vDataValue.vt = VT_R4;
            (*states)[i].vDataValue.fltVal = 0.5f;
            (*errors)[i] = S_OK;
        }
        return S_OK;
    }
    HRESULT Write(DWORD, OPCHANDLE*, VARIANT*, HRESULT**) override { return E_NOTIMPL; }

    // calls appends method names and is cleared by the test between calls. active starts at -1 so
    // that a call which never set it shows up.
    std::string calls;
    std::vector<std::u16string> itemIds;
    std::vector<OPCHANDLE> handles, clients;
    BOOL active = -1;
    OPCDATASOURCE source{};
};

// Marshalling an interface pointer is refused. The captured calls served here do not need it,
// since ServeCall is expected to return S_OK with this marshaller.
class NoObjects final : public InterfaceMarshaller {
  public:
    HRESULT Marshal(IUnknown*, REFIID, std::vector<uint8_t>*) override { return E_NOTIMPL; }
    HRESULT Unmarshal(std::span<const uint8_t>, REFIID, void**) override { return E_NOTIMPL; }
};

// Serves a captured request as the exporter does: ORPCTHIS, the call, ORPCTHAT before the reply.
std::vector<uint8_t> Serve(const Vector& v, void* itf) {
    // A missing interface table fails the test and yields an empty reply.
    const InterfaceShape* shape = FindInterface(v.iid);
    EXPECT_TRUE(shape);
    if (!shape)
        return {};
    // The request is read the way the exporter reads it: ORPCTHIS first, then the method's
    // arguments from the same reader.
    rpc::NdrReader in(v.stub);
    OrpcThis orpc;
    EXPECT_TRUE(ReadOrpcThis(in, &orpc));
    rpc::NdrWriter out;
    // An ORPCTHAT with default fields is written ahead of the method's outputs, as in a real
    // reply.
    WriteOrpcThat(out, {});
    NoObjects marshaller;
    // Method tables leave out the three IUnknown methods, so opnum 3 maps to methods[0]. AddItems
    // and Read, each at opnum 3, are therefore entry 0 of their interface tables.
    EXPECT_EQ(ServeCall(shape->methods[v.opnum - 3u], itf, marshaller, in, out), S_OK)
        << "frame " << v.frame;
    return out.Take();
}

TEST_F(WindowsStubs, OurStubsServeTheWindowsClient) {
    CapturedServer server;
    // The stub is given the IOPCItemMgt base pointer explicitly, because CapturedServer's two
    // bases sit at different addresses.
    auto* items = static_cast<IOPCItemMgt*>(&server);

    // AddItems: the item and its handle reach the object, and the answer is, octet for octet,
    // the one the Windows server sent.
    std::vector<uint8_t> reply = Serve(At("opcda", 3), items);
    EXPECT_EQ(server.calls, "AddItems");
    EXPECT_EQ(server.itemIds, std::vector<std::u16string>{u"Channel_0_User_Defined.Sine.Sine5"});
    EXPECT_EQ(server.handles, std::vector<OPCHANDLE>{18088552});
    EXPECT_EQ(server.active, 1);
    // The reply is compared to the Windows server's answer in frame 4 as whole octets, including
    // its ORPCTHAT.
    EXPECT_EQ(reply, At("opcda", 4).stub);

    // SetActiveState off, then on, each with the frame of its answer.
    for (const auto& [frame, answer] : {std::pair{13, 15}, std::pair{17, 18}}) {
        server.calls.clear();
        reply = Serve(At("opcda", frame), items);
        EXPECT_EQ(server.calls, "SetActiveState");
        EXPECT_EQ(server.handles, std::vector<OPCHANDLE>{27165016});
        EXPECT_EQ(server.active, frame == 13 ? 0 : 1);
        EXPECT_EQ(reply, At("opcda", answer).stub);
    }

    server.calls.clear();
    // Frame 19 is the SetClientHandles request and frame 20 the captured answer to it.
    reply = Serve(At("opcda", 19), items);
    EXPECT_EQ(server.calls, "SetClientHandles");
    EXPECT_EQ(server.handles, std::vector<OPCHANDLE>{27165016});
    EXPECT_EQ(server.clients, std::vector<OPCHANDLE>{18088552});
    EXPECT_EQ(reply, At("opcda", 20).stub);

    // Read from the cache: our answer, read back as the Windows client's proxy would, holds
    // the state the object gave.
    server.calls.clear();
    const Vector& read = At("opcda", 9);
    // Read belongs to IOPCSyncIO, so the stub is given that base's address.
    reply = Serve(read, static_cast<IOPCSyncIO*>(&server));
    EXPECT_EQ(server.calls, "Read");
    // The captured request's dwSource of 1 arrives as OPC_DS_CACHE.
    EXPECT_EQ(server.source, OPC_DS_CACHE);
    EXPECT_EQ(server.handles, std::vector<OPCHANDLE>{27165016});
    DecodedStub decoded;
    // Our reply is decoded with the captured request as its context, the way the Windows client's
    // proxy reads it.
    ASSERT_TRUE(DecodeStub(read.iid, read.opnum, true, reply, true, &decoded, read.stub))
        << decoded.error;
    EXPECT_EQ(Text(decoded, "ppItemValues[0].vDataValue.vt"), "R4");
    EXPECT_EQ(Text(decoded, "ppItemValues[0].vDataValue.value"), "0.5");
    EXPECT_EQ(Text(decoded, "ppItemValues[0].wQuality"), "0x00C0 good");
    // The time stamp comes from the FILETIME that CapturedServer::Read set, not from any captured
    // reply.
    EXPECT_EQ(Text(decoded, "ppItemValues[0].ftTimeStamp"), "2020-03-19T02:48:20.6862991Z");
}

}  // namespace
}  // namespace korva::dcom
