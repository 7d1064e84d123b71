// An independent client against the real service: python3-impacket activates the simulation
// server hosted by dcomd in its surrogate, calls it and releases it; the service refuses those
// who may not activate, and one client never reaches or releases another's object. tshark reads
// a capture of such a session for anything malformed in what our side sends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "opc/opc_types.h"
#include "platform/registry/registry.h"
#include "servers/opcsim/server.h"
#include "tests/support/child_process.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/loopback_capture.h"
#include "tests/support/private_registry.h"
#include "tests/support/wait.h"

namespace korva::dcomd {
namespace {

using namespace std::chrono_literals;
constexpr const char* kDomain = korva::test::kDcomdDomain;
constexpr const char* kUser = korva::test::kDcomdUser;
constexpr const char* kPassword = korva::test::kDcomdPassword;

constexpr char kOpcSim[] = "E3DB549F-4B85-4653-A139-B5EAD52307B5";
constexpr char kIOPCServer[] = "39C13A4D-011E-11D0-9675-0020AFD8ADB3";
constexpr char kOther[] = "operator";
constexpr char kOtherPassword[] = "another passphrase";
constexpr uint32_t kAccessDenied = 5;                  // the RPC layer's refusal of a logon
constexpr uint32_t kEAccessDenied = 0x80070005;        // the service's refusal of an activation
constexpr uint32_t kInvalidIpid = 0x80010113;          // RPC_E_INVALID_IPID
constexpr uint32_t kUnknownOxid = 1910;                // OR_INVALID_OXID
constexpr int64_t kFiletimeTicksPerSecond = 10000000;  // FILETIME counts 100 ns

using korva::test::Within;

// Now as a FILETIME: 100 ns units since 1601.
int64_t FiletimeNow() {
    return static_cast<int64_t>(time(nullptr)) * kFiletimeTicksPerSecond + 116444736000000000LL;
}

// The peer's answer: one line of JSON, read by the few patterns the tests need.
class PeerAnswer {
  public:
    explicit PeerAnswer(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // The result of the `n`th step named `step` (from 0), as its JSON text; empty when absent.
    std::string Step(const std::string& step, int n = 0) const {
        size_t at = 0;
        for (int i = 0; i <= n; ++i) {
            at = text_.find("[\"" + step + "\", ", at == 0 ? 0 : at + 1);
            if (at == std::string::npos)
                return "";
        }
        const size_t end = text_.find("]", text_.find("}", at));
        return text_.substr(at, end - at);
    }
    // The number after "key": in `json`; -1 when there is none.
    static int64_t Number(const std::string& json, const std::string& key) {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9]+)")))
            return -1;
        return std::stoll(m[1]);
    }
    static std::string Text(const std::string& json, const std::string& key) {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + key + "\": \"([^\"]*)\"")))
            return "";
        return m[1];
    }

  private:
    std::string text_;
};

// The simulation server registered for local use in a registry of the test's own, hosted by the
// service, whose users file names a second account. Objects live for the default ping period:
// the peer never pings.
class DcomdServesPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!korva::test::HavePythonModule("impacket.dcerpc.v5.dcomrt"))
            GTEST_SKIP() << "python3-impacket is not installed";
        registry_.emplace();
        const auto registered =
            korva::test::RunChild(REGSVR_PROGRAM, {"-s", "--local", OPCSIM_MODULE});
        ASSERT_EQ(registered.exitCode, 0) << registered.err;
        service_.emplace(serviceOptions_);
        ASSERT_TRUE(service_->started()) << "dcomd did not start";
        port_ = service_->port();
        // The users file is read at each logon.
        std::ofstream(service_->usersFile(), std::ios::app)
            << kDomain << ':' << kOther << ':' << kOtherPassword << '\n';
    }
    void TearDown() override {
        // Under the sanitizers the service and its surrogate report to their log, which the
        // peers' misbehaviour must leave without a finding.
        if (service_) {
            EXPECT_EQ(service_->WaitForLogLine("Sanitizer", 0, 0ms), "");
        }
        service_.reset();
        if (registry_) {
            korva::test::RunChild(REGSVR_PROGRAM, {"-s", "-u", OPCSIM_MODULE});
            registry_.reset();
        }
    }
    // The peer activating the simulation server through `call` as `password`'s user, then
    // taking `words` (options and steps, see the script); its exit code and output.
    korva::test::ChildResult Peer(const std::string& call, const std::string& password,
                                  std::vector<std::string> words = {},
                                  const char* clsid = kOpcSim) {
        std::vector<std::string> args = {
            std::string(KORVA_SOURCE_DIR) + "/tests/dcom/activation_client_peer.py",
            std::to_string(port_),
            kDomain,
            kUser,
            password,
            clsid,
            kIOPCServer,
            call};
        args.insert(args.end(), words.begin(), words.end());
        return korva::test::RunChild("/usr/bin/python3", args, Within(90s));
    }
    static std::string Other() {
        return std::string("other=") + kDomain + ":" + kOther + ":" + kOtherPassword;
    }

    std::optional<korva::test::PrivateRegistry> registry_;
    korva::test::DcomdService::Options serviceOptions_;
    std::optional<korva::test::DcomdService> service_;
    uint16_t port_ = 0;
};

// The status the simulation server reports, as the peer decoded it.
void ExpectRunningStatus(const std::string& status) {
    SCOPED_TRACE(status);
    EXPECT_EQ(PeerAnswer::Number(status, "hr"), 0);
    EXPECT_EQ(PeerAnswer::Number(status, "state"), OPC_STATUS_RUNNING);
    const std::u16string vendor = opcsim::kVendorInfo;
    EXPECT_EQ(PeerAnswer::Text(status, "vendor"), std::string(vendor.begin(), vendor.end()));
    const int64_t start = PeerAnswer::Number(status, "start");
    const int64_t current = PeerAnswer::Number(status, "current");
    const int64_t now = FiletimeNow();
    EXPECT_LE(start, current);
    EXPECT_LT(now - current, 300 * kFiletimeTicksPerSecond) << "the server's clock is now";
    EXPECT_LT(current - now, 300 * kFiletimeTicksPerSecond);
    EXPECT_GT(start, now - 3600 * kFiletimeTicksPerSecond) << "started by this test";
}

TEST_F(DcomdServesPeers, ImpacketActivatesCallsGetStatusAndReleasesThroughBothInterfaces) {
    for (const char* call : {"create", "activation"}) {
        SCOPED_TRACE(call);
        const auto run = Peer(call, kPassword, {"status", "status", "release", "status"});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const PeerAnswer answer(run.out);
        EXPECT_EQ(PeerAnswer::Number(answer.text(), "objref_flags"), 1) << "a standard OBJREF";
        EXPECT_NE(answer.text().find("\"bindings\": [\"127.0.0.1["), std::string::npos)
            << answer.text();
        ExpectRunningStatus(answer.Step("status", 0));
        ExpectRunningStatus(answer.Step("status", 1));
        EXPECT_LE(PeerAnswer::Number(answer.Step("status", 0), "current"),
                  PeerAnswer::Number(answer.Step("status", 1), "current"));
        EXPECT_EQ(PeerAnswer::Number(answer.Step("release"), "hr"), 0) << answer.text();
        // Its five references released, the object is gone for the client.
        EXPECT_EQ(PeerAnswer::Number(answer.Step("status", 2), "error"), kInvalidIpid)
            << answer.text();
    }
}

TEST_F(DcomdServesPeers, UnauthenticatedOrWrongPasswordActivationsAreRefused) {
    struct Case {
        const char* name;
        const char* password;
        std::vector<std::string> words;
    } const cases[] = {
        {"no authentication", kPassword, {"level=1"}},
        {"a wrong password", "not the passphrase", {}},
        {"a wrong password at connect level", "not the passphrase", {"level=2"}},
    };
    for (const Case& c : cases) {
        for (const char* call : {"create", "activation"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + call);
            const auto run = Peer(call, c.password, c.words);
            EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
            EXPECT_EQ(run.out.rfind("ERROR " + std::to_string(kAccessDenied) + " ", 0), 0u)
                << run.out;
        }
    }
    EXPECT_EQ(service_->SurrogateOf(MakeGuid(kOpcSim)), 0) << "no surrogate was started";
}

TEST_F(DcomdServesPeers, AUserTheClassDoesNotNameIsRefused) {
    // The class's own list of users names only the second account.
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(reg.OpenKey(std::string("\\AppID\\{") + kOpcSim + "}", false));
    ASSERT_TRUE(reg.WriteString("ActivateUsers", std::string(kDomain) + "\\" + kOther));
    for (const char* call : {"create", "activation"}) {
        SCOPED_TRACE(call);
        const auto run = Peer(call, kPassword);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        // impacket's RemoteActivation reads a refusal's empty bindings as if they were there
        // and fails on them, so only its newer call shows the service's answer itself.
        if (std::string(call) == "create") {
            EXPECT_EQ(run.out.rfind("ERROR " + std::to_string(kEAccessDenied) + " ", 0), 0u)
                << run.out;
        }
    }
    EXPECT_EQ(service_->SurrogateOf(MakeGuid(kOpcSim)), 0) << "no surrogate was started";
    // The account it names activates.
    const auto run = korva::test::RunChild(
        "/usr/bin/python3",
        {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/activation_client_peer.py",
         std::to_string(port_), kDomain, kOther, kOtherPassword, kOpcSim, kIOPCServer, "create",
         "status"},
        Within(90s));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectRunningStatus(PeerAnswer(run.out).Step("status"));
}

TEST_F(DcomdServesPeers, MadeUpOrAnotherClientsIdentifiersReachNothing) {
    const auto run = Peer("create", kPassword,
                          {Other(), "madeup-status", "madeup-oxid", "other-status", "other-release",
                           "status", "release", "release-again"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const PeerAnswer answer(run.out);
    SCOPED_TRACE(answer.text());
    EXPECT_EQ(PeerAnswer::Number(answer.Step("madeup-status"), "error"), kInvalidIpid);
    // A made-up OXID is unknown at the object's resolver; the real one resolves.
    const std::string oxids = answer.Step("madeup-oxid");
    EXPECT_EQ(PeerAnswer::Number(oxids, "error"), kUnknownOxid);
    EXPECT_EQ(PeerAnswer::Text(oxids, "remUnknown"), PeerAnswer::Text(answer.text(), "remUnknown"));
    // Another account of the users file neither calls nor releases this client's object ...
    EXPECT_EQ(PeerAnswer::Number(answer.Step("other-status"), "error"), kInvalidIpid);
    EXPECT_NE(PeerAnswer::Number(answer.Step("other-release"), "error"), -1);
    // ... which still works for its own client, who releases it once and only once.
    ExpectRunningStatus(answer.Step("status"));
    EXPECT_EQ(PeerAnswer::Number(answer.Step("release"), "hr"), 0);
    EXPECT_NE(PeerAnswer::Number(answer.Step("release-again"), "error"), -1);
}

TEST_F(DcomdServesPeers, TsharkFindsNothingMalformedInWhatTheServiceAndSurrogateSend) {
    if (!korva::test::HaveCaptureTools())
        GTEST_SKIP() << "tshark or tcpdump is not installed";
    korva::test::LoopbackCapture capture(service_->directory() + "/session.pcap", "tcp");
    ASSERT_TRUE(capture.Listening()) << capture.Stop();
    const auto run = Peer("create", kPassword, {"status", "madeup-oxid", "release"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The other interface at packet privacy throughout: tshark unseals with the password.
    const auto second =
        Peer("activation", kPassword, {"level=6", "objlevel=6", "status", "release"});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    // Refusals are answered too: a class the service does not host, through both interfaces.
    for (const char* call : {"create", "activation"}) {
        const auto refused = Peer(call, kPassword, {}, "99999999-4B85-4653-A139-B5EAD52307B5");
        EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    }
    const PeerAnswer answer(run.out);
    std::smatch m;
    const std::string bindings = answer.text();
    ASSERT_TRUE(std::regex_search(bindings, m, std::regex(R"(127\.0\.0\.1\[([0-9]+)\])")));
    const uint16_t surrogate = static_cast<uint16_t>(std::stoi(m[1]));
    const std::string ours = "tcp.srcport == " + std::to_string(port_) +
                             " || tcp.srcport == " + std::to_string(surrogate);
    const std::vector<std::string> password = {"-o",
                                               std::string("ntlmssp.nt_password:") + kPassword};

    // Our side's answers are all in the capture (it may trail the session by a moment): the
    // activation replies (both interfaces), the resolver's, IRemUnknown's and the object's.
    static const char* const kAnswers[] = {"ISystemActivator", "REMACT", "IOXIDResolver",
                                           "IRemUnknown"};
    std::vector<std::string> layers;
    korva::test::WaitUntil([&] {
        layers = korva::test::ReadCapture(
            capture.path(),
            {password[0], password[1], "-d", "tcp.port==" + std::to_string(port_) + ",dcerpc", "-d",
             "tcp.port==" + std::to_string(surrogate) + ",dcerpc", "-Y",
             "(" + ours + ") && dcerpc.pkt_type == 2", "-T", "fields", "-e", "_ws.col.Protocol"});
        std::string all;
        for (const auto& l : layers)
            all += l + "\n";
        for (const char* layer : kAnswers)
            if (all.find(layer) == std::string::npos)
                return false;
        return true;
    });
    std::string all;
    for (const auto& l : layers)
        all += l + "\n";
    SCOPED_TRACE(all);
    for (const char* layer : kAnswers)
        EXPECT_NE(all.find(layer), std::string::npos) << "no answer decoded as " << layer;
    EXPECT_FALSE(korva::test::ReadCapture(capture.path(),
                                          {password[0], password[1], "-d",
                                           "tcp.port==" + std::to_string(port_) + ",dcerpc", "-Y",
                                           "(" + ours + ") && dcerpc.auth_level == 6 && remact"})
                     .empty())
        << "no sealed activation answer decoded";
    const auto complaints =
        korva::test::CaptureComplaints(capture.path(), ours, {port_, surrogate}, password);
    SCOPED_TRACE("tcpdump: " + capture.Stop());
    EXPECT_TRUE(complaints.empty())
        << "tshark complains about frames we sent: " << ::testing::PrintToString(complaints);
}

// ---- the OPC calls a client makes, laid out by the peer itself --------------------------------

// The raw JSON text of `key`'s value in the peer's flat line: a number, a "text" or a [list];
// empty when absent.
std::string Value(const std::string& json, const std::string& key) {
    const std::string quoted = "\"" + key + "\": ";
    const size_t at = json.find(quoted);
    if (at == std::string::npos)
        return "";
    const size_t start = at + quoted.size();
    size_t end = start;
    if (json[start] == '[' || json[start] == '{') {
        int depth = 0;
        for (end = start; end < json.size(); ++end) {
            depth += json[end] == '[' || json[end] == '{' ? 1 : 0;
            depth -= json[end] == ']' || json[end] == '}' ? 1 : 0;
            if (depth == 0)
                break;
        }
        return json.substr(start, end + 1 - start);
    }
    if (json[start] == '"')
        end = json.find('"', start + 1) + 1;
    else
        end = json.find_first_of(",]}", start);
    return json.substr(start, end - start);
}

int64_t Code(const std::string& json, const std::string& key) {
    const std::string value = Value(json, key);
    return value.empty() ? -1 : std::stoll(value);
}

// python3-impacket, with stubs of its own made from the OPC DA interface definitions, adds a
// group and items, writes, reads back, removes and browses the simulation server through the
// service: our tables are held against another's reading of the same declarations.
TEST_F(DcomdServesPeers, ImpacketAddsWritesReadsRemovesAndBrowsesItems) {
    constexpr int64_t kSFalse = 1;
    for (const char* level : {"level=5", "level=6"}) {
        SCOPED_TRACE(level);
        const auto run = korva::test::RunChild(
            "/usr/bin/python3",
            {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/opc_calls_peer.py", std::to_string(port_),
             kDomain, kUser, kPassword, kOpcSim, level},
            Within(120s));
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string& out = run.out;
        SCOPED_TRACE(out);
        EXPECT_EQ(Code(out, "group.hr"), 0);
        EXPECT_GT(Code(out, "group.handle"), 0);
        EXPECT_GT(Code(out, "group.rate"), 0);

        struct Item {
            const char* name;
            int64_t hr;
            VARTYPE type;
            DWORD rights;
        } const items[] = {
            {"Registers.R8", S_OK, VT_R8, OPC_READABLE | OPC_WRITEABLE},
            {"Registers.I4", S_OK, VT_I4, OPC_READABLE | OPC_WRITEABLE},
            {"Registers.BSTR", S_OK, VT_BSTR, OPC_READABLE | OPC_WRITEABLE},
            {"Registers.BOOL", S_OK, VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
            {"Signals.Constant", S_OK, VT_R8, OPC_READABLE},
            {"Registers.ReadOnly", S_OK, VT_I4, OPC_READABLE},
            {"No.Such.Item", static_cast<uint32_t>(OPC_E_UNKNOWNITEMID), VT_EMPTY, 0},
        };
        EXPECT_EQ(Code(out, "add.hr"), kSFalse) << "one item is unknown";
        for (const Item& item : items) {
            SCOPED_TRACE(item.name);
            const std::string key = std::string("add.") + item.name;
            EXPECT_EQ(Code(out, key + ".hr"), item.hr);
            if (item.hr != S_OK)
                continue;
            EXPECT_EQ(Code(out, key + ".type"), item.type) << "the canonical type";
            EXPECT_EQ(Code(out, key + ".rights"), item.rights);
            EXPECT_EQ(Code(out, key + ".blob"), 0);
        }
        EXPECT_EQ(Code(out, "add.distinct_handles"), 6) << "a server handle of its own for each";

        // Written, then read back from the device, with the client's handles and good quality.
        EXPECT_EQ(Code(out, "write.hr"), kSFalse) << "one item may not be written";
        for (const char* name :
             {"Registers.R8", "Registers.I4", "Registers.BSTR", "Registers.BOOL"})
            EXPECT_EQ(Code(out, std::string("write.") + name + ".hr"), S_OK) << name;
        EXPECT_EQ(Code(out, "write.Registers.ReadOnly.hr"), static_cast<uint32_t>(OPC_E_BADRIGHTS));
        struct Read {
            const char* name;
            int64_t client;
            VARTYPE type;
            const char* value;
        } const reads[] = {
            {"Registers.R8", 100, VT_R8, "3.25"},
            {"Registers.I4", 101, VT_I4, "-123456"},
            {"Registers.BSTR", 102, VT_BSTR, "\"written by a peer\""},
            {"Registers.BOOL", 103, VT_BOOL, "-1"},
            {"Signals.Constant", 104, VT_R8, "42.5"},
            {"Registers.ReadOnly", 105, VT_I4, "7"},
        };
        EXPECT_EQ(Code(out, "read.hr"), S_OK);
        const int64_t now = FiletimeNow();
        for (const Read& read : reads) {
            SCOPED_TRACE(read.name);
            const std::string key = std::string("read.") + read.name;
            EXPECT_EQ(Code(out, key + ".hr"), S_OK);
            EXPECT_EQ(Code(out, key + ".client"), read.client);
            EXPECT_EQ(Code(out, key + ".quality"), OPC_QUALITY_GOOD);
            EXPECT_EQ(Code(out, key + ".vt"), read.type);
            EXPECT_EQ(Value(out, key + ".value"), read.value);
            EXPECT_LT(std::llabs(Code(out, key + ".time") - now), 300 * kFiletimeTicksPerSecond)
                << "a timestamp of now";
        }

        // A removed handle and one never handed out are refused item by item.
        EXPECT_EQ(Code(out, "remove.hr"), kSFalse);
        EXPECT_EQ(Code(out, "remove.item.hr"), S_OK);
        EXPECT_EQ(Code(out, "remove.bogus.hr"), static_cast<uint32_t>(OPC_E_INVALIDHANDLE));
        EXPECT_EQ(Code(out, "reread.hr"), kSFalse);
        EXPECT_EQ(Code(out, "reread.removed.hr"), static_cast<uint32_t>(OPC_E_INVALIDHANDLE));
        EXPECT_EQ(Code(out, "reread.kept.hr"), S_OK);

        // Browsed four names at a time: the last answer short, with S_FALSE.
        for (const char* browse : {"flat", "branches", "signals"}) {
            const std::string key = std::string("browse.") + browse;
            EXPECT_EQ(Code(out, key + ".hr"), S_OK) << browse;
            const std::string codes = Value(out, key + ".next_codes");
            EXPECT_TRUE(std::regex_match(codes, std::regex(R"(\[(0, )*1\])")))
                << browse << ": " << codes;
        }
        EXPECT_EQ(Value(out, "browse.branches.items"), R"(["Registers", "Server", "Signals"])");
        EXPECT_EQ(Value(out, "browse.signals.items"),
                  R"(["Constant", "Counter", "Ramp", "Random", "Sine", "Square", "Toggle"])");
        const std::string flat = Value(out, "browse.flat.items");
        for (const char* name :
             {"\"Signals.Sine\"", "\"Registers.R8\"", "\"Registers.CY\"", "\"Registers.ReadOnly\"",
              "\"Server.State\"", "\"Server.Shutdown\""})
            EXPECT_NE(flat.find(name), std::string::npos) << name;
        EXPECT_EQ(std::count(flat.begin(), flat.end(), ','), 25) << "every one of the 26 items";
    }
}

// dcomdump opens a capture of sealed OPC calls with the service's users file: the calls decode
// with their item names and values. Without the file every stub stays sealed; a wrong password
// or an account the file lacks is named. tshark, unsealing the same capture with the password,
// finds the same item names in the same frames, so our keys are not ours alone.
TEST_F(DcomdServesPeers, DcomdumpUnsealsPrivacyCallsWithTheUsersFile) {
    if (!korva::test::HaveCaptureTools())
        GTEST_SKIP() << "tshark or tcpdump is not installed";
    const std::string dir = service_->directory();
    // The surrogate started first (it lingers for the next client), so that the capture takes
    // this session's two ports alone: a loopback flooded by other tests makes the kernel drop
    // packets of a capture that takes them all, and a lost fragment ends the unsealing.
    const auto started = Peer("create", kPassword, {"status"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    const std::regex binding(R"(127\.0\.0\.1\[([0-9]+)\])");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(started.out, m, binding)) << started.out;
    const std::string surrogate = m[1];
    korva::test::LoopbackCapture capture(
        dir + "/sealed.pcap", "tcp port " + std::to_string(port_) + " or tcp port " + surrogate);
    ASSERT_TRUE(capture.Listening()) << capture.Stop();
    const auto run = korva::test::RunChild(
        "/usr/bin/python3",
        {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/opc_calls_peer.py", std::to_string(port_),
         kDomain, kUser, kPassword, kOpcSim, "level=6"},
        Within(120s));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(std::regex_search(run.out, m, binding)) << run.out;
    ASSERT_EQ(m[1], surrogate) << "the same surrogate serves the session";

    // Loopback carries other tests' traffic too: only the blocks (text) or lines (JSON) of
    // this session's connections, to the service and to its surrogate, are looked at.
    const std::vector<std::string> servers = {std::to_string(port_), surrogate};
    auto dump = [&](std::vector<std::string> options) {
        options.push_back(capture.path());
        auto result = korva::test::RunChild(DCOMDUMP, options, Within(60s));
        const bool json = options.front() == "--json";
        std::string ours;
        const std::string separator = json ? "\n" : "\n\n";
        for (size_t at = 0; at < result.out.size();) {
            size_t end = result.out.find(separator, at);
            end = end == std::string::npos ? result.out.size() : end + separator.size();
            const std::string part = result.out.substr(at, end - at);
            const std::string head = part.substr(0, part.find('\n'));
            for (const std::string& server : servers) {
                if (head.find(json ? "\"127.0.0.1:" + server + "\"" : ":" + server + "  ") !=
                    std::string::npos) {
                    ours += part;
                    break;
                }
            }
            at = end;
        }
        result.out = ours;
        return result;
    };
    // The capture may trail the session by a moment: wait for the answers that end the peer's
    // three browses (IEnumString::Next with S_FALSE), unsealed.
    auto browsesEnded = [](const std::string& text) {
        int ended = 0;
        for (size_t at = 0; (at = text.find("  IEnumString::Next (", at)) != std::string::npos;) {
            const size_t line = text.rfind('\n', at) + 1;
            const size_t block = text.find("\n\n", at);
            if (text.compare(line, 1, "#") == 0 && text.find(" response call ", line) < at &&
                text.substr(at, block - at).find("return 0x00000001 S_FALSE") != std::string::npos)
                ++ended;
            at = block;
        }
        return ended;
    };
    korva::test::ChildResult opened;
    EXPECT_TRUE(korva::test::WaitUntil([&] {
        opened = dump({"--users", service_->usersFile()});
        return browsesEnded(opened.out) == 3;
    })) << opened.out;
    SCOPED_TRACE("tcpdump: " + capture.Stop());
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    const std::string& text = opened.out;
    for (const char* call : {"IOPCItemMgt::AddItems", "IOPCSyncIO::Write", "IOPCSyncIO::Read",
                             "IOPCItemMgt::RemoveItems", "IEnumString::Next"})
        EXPECT_NE(text.find(call), std::string::npos) << call << " not shown\n" << text;
    for (const char* value :
         {"\"Registers.R8\"", "\"Registers.ReadOnly\"", "3.25", "-123456", "42.5",
          // OPC_E_BADRIGHTS, OPC_E_UNKNOWNITEMID
          "0xC0040006", "0xC0040007"})
        EXPECT_NE(text.find(value), std::string::npos) << value << " not shown\n" << text;
    EXPECT_NE(text.find("[unsealed]"), std::string::npos);
    EXPECT_EQ(text.find("sealed (packet privacy)"), std::string::npos) << "a stub left sealed";
    EXPECT_EQ(text.find("signature does not verify"), std::string::npos);
    EXPECT_EQ(text.find("stub not decoded"), std::string::npos) << text;

    // In JSON, the opened requests and responses say so; none is left sealed. Noted per frame
    // for tshark: those of the surrogate's connections, and the AddItems and Write requests.
    const auto json = dump({"--json", "--users", service_->usersFile()});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    std::map<uint64_t, std::string> privacyFrames;  // frame -> the server's end
    uint64_t addItems = 0, write = 0;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) {
        const bool privacy = line.find("\"auth\":\"NTLM, packet privacy\"") != std::string::npos;
        const bool request = line.find("\"type\":\"request\"") != std::string::npos;
        if (!privacy || !(request || line.find("\"type\":\"response\"") != std::string::npos))
            continue;
        EXPECT_NE(line.find("\"unsealed\":true"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"decode_error\""), std::string::npos) << line;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(line, found, std::regex(R"(^\{"frame":([0-9]+),)"))) << line;
        const uint64_t frame = std::stoull(found[1]);
        ASSERT_TRUE(
            std::regex_search(line, found,
                              std::regex(request ? R"re("destination":"127\.0\.0\.1:([0-9]+)")re"
                                                 : R"re("source":"127\.0\.0\.1:([0-9]+)")re")))
            << line;
        privacyFrames[frame] = found[1];
        if (request && line.find("\"method\":\"AddItems\"") != std::string::npos)
            addItems = frame;
        if (request && line.find("\"method\":\"Write\"") != std::string::npos)
            write = frame;
    }
    ASSERT_NE(addItems, 0u) << json.out;
    ASSERT_NE(write, 0u) << json.out;

    // tshark unseals the surrogate's calls with the password too: frames we opened, and in the
    // AddItems and Write requests the item names and the text written, as we decoded them.
    const auto decrypted = korva::test::ReadCapture(
        capture.path(),
        {"-o", std::string("ntlmssp.nt_password:") + kPassword, "-d",
         "tcp.port==" + surrogate + ",dcerpc", "-Y",
         "tcp.port == " + surrogate + " && dcerpc.auth_level == 6 && dcerpc.decrypted_stub_data",
         "-T", "fields", "-e", "frame.number", "-e", "dcerpc.decrypted_stub_data"});
    std::map<uint64_t, std::string> theirs;
    for (const std::string& line : decrypted) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        theirs[std::stoull(line.substr(0, tab))] = line.substr(tab + 1);
    }
    std::set<uint64_t> ours, alsoTheirs;
    for (const auto& [frame, port] : privacyFrames) {
        if (port == surrogate)
            ours.insert(frame);
    }
    for (const auto& [frame, stub] : theirs)
        alsoTheirs.insert(frame);
    // (tshark leaves IRemUnknown's connection sealed; we open it too.)
    EXPECT_TRUE(std::includes(ours.begin(), ours.end(), alsoTheirs.begin(), alsoTheirs.end()))
        << "tshark opens frames we leave sealed: " << ::testing::PrintToString(alsoTheirs)
        << " against " << ::testing::PrintToString(ours);
    auto utf16 = [](const std::string& text) {
        std::string hex;
        char octet[3];
        for (char c : text) {
            std::snprintf(octet, sizeof octet, "%02x", static_cast<unsigned char>(c));
            hex += std::string(octet) + "00";
        }
        return hex;
    };
    for (const char* name :
         {"Registers.R8", "Registers.BSTR", "Signals.Constant", "No.Such.Item"}) {
        EXPECT_NE(theirs[addItems].find(utf16(name)), std::string::npos) << name;
        EXPECT_NE(text.find(std::string("\"") + name + "\""), std::string::npos) << name;
    }
    EXPECT_NE(theirs[write].find(utf16("written by a peer")), std::string::npos);

    // Without the file, or with a file that cannot open them, the stubs stay sealed.
    const auto sealed = dump({});
    EXPECT_NE(sealed.out.find("sealed (packet privacy)"), std::string::npos);
    EXPECT_EQ(sealed.out.find("[unsealed]"), std::string::npos);
    EXPECT_EQ(sealed.out.find("Registers.R8"), std::string::npos) << "read through the seal";
    const std::string wrong = dir + "/wrong-users", missing = dir + "/missing-users";
    std::ofstream(wrong) << kDomain << ':' << kUser << ":not the password\n";
    std::ofstream(missing) << kDomain << ':' << kOther << ':' << kPassword << '\n';
    for (const std::string& file : {wrong, missing})
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    struct Case {
        std::string file, note;
    } const cases[] = {
        {wrong,
         "the password in " + wrong + " does not match the logon of " + kDomain + "\\" + kUser},
        {missing, "no password for " + std::string(kDomain) + "\\" + kUser + " in " + missing},
    };
    for (const Case& c : cases) {
        const auto closed = dump({"--users", c.file});
        EXPECT_EQ(closed.exitCode, 0) << closed.err;
        EXPECT_NE(closed.out.find("sealed (packet privacy)"), std::string::npos);
        EXPECT_NE(closed.out.find(c.note), std::string::npos) << c.note << "\n" << closed.out;
        EXPECT_EQ(closed.out.find("[unsealed]"), std::string::npos);
    }
    // A users file others may read is refused, as the service refuses it.
    ASSERT_EQ(chmod(wrong.c_str(), 0644), 0);
    const auto open = dump({"--users", wrong});
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_NE(open.err.find(wrong), std::string::npos) << open.err;
}

// A service that takes unauthenticated binds still hands each activated object to the account
// that activated it: the answer's authentication hint sends impacket back as that account, never
// unauthenticated (where its own object would be another client's, RPC_E_INVALID_IPID).
class DcomdTakesAnyLevel : public DcomdServesPeers {
  protected:
    DcomdTakesAnyLevel() { serviceOptions_.config = "minimum_level = none\n"; }
};

TEST_F(DcomdTakesAnyLevel, TheAnswersHintBringsTheClientBackAsItself) {
    for (const char* call : {"create", "activation"}) {
        SCOPED_TRACE(call);
        const auto run = Peer(call, kPassword, {"objlevel=hint", "status", "release"});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const PeerAnswer answer(run.out);
        EXPECT_GE(PeerAnswer::Number(answer.text(), "authn_hint"), 5) << answer.text();
        ExpectRunningStatus(answer.Step("status"));
        EXPECT_EQ(PeerAnswer::Number(answer.Step("release"), "hr"), 0) << answer.text();
    }
}

// ---- the rest of port 135: the management interface and the endpoint mapper --------------------

// The service alone, answering python3-samba's strict client.
class DcomdAnswersPort135 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!korva::test::HavePythonModule("samba.dcerpc.epmapper"))
            GTEST_SKIP() << "python3-samba is not installed";
        service_.emplace();
        ASSERT_TRUE(service_->started()) << "dcomd did not start";
    }
    // The peer's JSON line for `protection` (sign, seal or none).
    std::string Ask(const char* protection) {
        const auto run = korva::test::RunChild(
            "/usr/bin/python3",
            {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/port135_peer.py",
             std::to_string(service_->port()), kDomain, kUser, kPassword, protection},
            Within(60s));
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        return run.out;
    }
    // The object under `section`, as JSON text.
    static std::string Section(const std::string& json, const std::string& section) {
        return Value(json, section);
    }
    // The service needs a registry directory of its own to start at all.
    korva::test::PrivateRegistry registry_;
    std::optional<korva::test::DcomdService> service_;
};

constexpr uint32_t kEptNotRegistered = 0x16C9A0D6;
// How python3-samba reports the fault RPC_X_BAD_STUB_DATA (NT_STATUS_RPC_BAD_STUB_DATA).
constexpr uint32_t kSambaBadStubData = 0xC003000C;

// Where the service's three interfaces are, as the mapper tells any client: five floors
// (interface, NDR, connection-oriented RPC, TCP, IP) naming the service's own port.
void ExpectTheServicesEndpoints(const std::string& epm, uint16_t port) {
    SCOPED_TRACE(epm);
    const std::string all = Value(epm, "entries");
    EXPECT_EQ(Code(epm, "status"), 0);
    for (const char* id :
         {"000001A0-0000-0000-C000-000000000046/0.0", "4D9F4AB8-7D1C-11CF-861E-0020AF6E7C57/0.0",
          "E1AF8308-5D1F-11C9-91A4-08002B14A0FA/3.0"})
        EXPECT_NE(epm.find(std::string("\"interface\": \"") + id + "\""), std::string::npos) << id;
    EXPECT_EQ(epm.find("AFA8BD80"), std::string::npos) << "the management interface is no entry";
    size_t entries = 0;
    for (size_t at = epm.find("\"floors\": [13, 13, 11, 7, 9], \"port\": " + std::to_string(port) +
                              ", \"ip\": \"127.0.0.1\"");
         at != std::string::npos;
         at = epm.find("\"floors\": [13, 13, 11, 7, 9], \"port\": " + std::to_string(port) +
                           ", \"ip\": \"127.0.0.1\"",
                       at + 1))
        ++entries;
    EXPECT_EQ(entries, 3u) << "one tower for each interface at the one endpoint";
}

TEST_F(DcomdAnswersPort135, SambasManagementAndEndpointMapperClientsAreAnswered) {
    const std::string host = [] {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        return std::string(name);
    }();
    for (const char* protection : {"sign", "seal"}) {
        SCOPED_TRACE(protection);
        const std::string out = Ask(protection);
        SCOPED_TRACE(out);
        const std::string mgmt = Section(out, "mgmt");
        EXPECT_EQ(Value(mgmt, "if_ids"), R"(["000001A0-0000-0000-C000-000000000046/0.0", )"
                                         R"("4D9F4AB8-7D1C-11CF-861E-0020AF6E7C57/0.0", )"
                                         R"("E1AF8308-5D1F-11C9-91A4-08002B14A0FA/3.0"])");
        EXPECT_EQ(Code(mgmt, "if_count"), 3);
        // Calls in, calls out (none: the service only answers), fragments in and out.
        std::smatch m;
        const std::string stats = Value(mgmt, "stats");
        ASSERT_TRUE(
            std::regex_search(stats, m, std::regex(R"(\[4, \[([0-9]+), 0, ([0-9]+), ([0-9]+)\])")))
            << stats;
        EXPECT_GE(std::stoll(m[1]), 2) << "the two calls before it";
        EXPECT_GT(std::stoll(m[2]), std::stoll(m[1]));
        EXPECT_GE(std::stoll(m[3]), std::stoll(m[1])) << "a bind_ack and the answers before it";
        const std::string two = Value(mgmt, "stats_two");
        EXPECT_EQ(std::count(two.begin(), two.end(), ','), 1) << "as many as asked for: " << two;
        EXPECT_EQ(Code(Value(mgmt, "stats_too_many"), "error"), kSambaBadStubData)
            << "more than the 50 the interface allows";
        EXPECT_EQ(Value(mgmt, "listening"), "[0, 1]");
        EXPECT_EQ(Value(mgmt, "princ_ntlm"), "\"" + host + "\"");
        EXPECT_EQ(Value(mgmt, "princ_spnego"), "\"" + host + "\"");
        EXPECT_NE(Value(mgmt, "princ_small").find("122"), std::string::npos) << "too small";
        EXPECT_NE(Value(mgmt, "princ_kerberos").find("1747"), std::string::npos)
            << "a service we do not speak";
        EXPECT_EQ(Code(Value(mgmt, "princ_too_large"), "error"), kSambaBadStubData)
            << "more than the 4096 octets the interface allows";
        EXPECT_NE(Value(mgmt, "stop").find("\"error\": 5"), std::string::npos)
            << "no one stops the service remotely";

        const std::string epm = Section(out, "epm");
        ExpectTheServicesEndpoints(Section(epm, "all"), service_->port());
        EXPECT_EQ(Value(epm, "pages"), "[[0, 1], [0, 1], [0, 1]]")
            << "one entry a call, following the handle to the end";
        const std::string byInterface = Section(epm, "by_interface");
        EXPECT_EQ(Code(byInterface, "status"), 0);
        EXPECT_NE(byInterface.find("4D9F4AB8-7D1C-11CF-861E-0020AF6E7C57/0.0"), std::string::npos);
        EXPECT_EQ(byInterface.find("000001A0"), std::string::npos) << "that interface only";
        EXPECT_EQ(Code(epm, "compatible"), 0);
        EXPECT_EQ(Code(epm, "exact_other"), kEptNotRegistered) << "no version 1.0 of it";
        EXPECT_EQ(Code(Section(epm, "by_unknown_interface"), "status"), kEptNotRegistered);
        EXPECT_NE(Value(epm, "made_up_handle").find("error"), std::string::npos);
        const std::string map = Section(epm, "map");
        EXPECT_EQ(Code(map, "status"), 0) << epm;
        EXPECT_NE(map.find("\"port\": " + std::to_string(service_->port())), std::string::npos)
            << epm;
        EXPECT_EQ(Code(Section(epm, "map_unknown"), "status"), kEptNotRegistered) << epm;

        // Counts that lie about what arrived are refused as bad stub data, and the connection
        // goes on serving.
        const std::string hostile = Section(out, "hostile");
        for (const char* lie : {"tower_longer_than_stub", "tower_length_not_conformance",
                                "tower_over_2000", "seven_floors", "floor_past_tower",
                                "max_towers_501", "max_ents_huge", "lookup_cut_short"})
            EXPECT_EQ(Code(Value(hostile, lie), "error"), kSambaBadStubData) << lie;
        EXPECT_EQ(Code(hostile, "after"), 0);
    }
}

// Without an account the mapper answers, as every machine's does, and the management interface
// refuses: it tells more than where to connect.
TEST_F(DcomdAnswersPort135, WithoutAnAccountOnlyTheEndpointMapperAnswers) {
    const std::string out = Ask("none");
    SCOPED_TRACE(out);
    EXPECT_NE(Section(out, "mgmt").find("\"error\""), std::string::npos);
    ExpectTheServicesEndpoints(Section(Section(out, "epm"), "all"), service_->port());
}

TEST_F(DcomdAnswersPort135, TsharkFindsNothingMalformedInTheMappersAndManagementAnswers) {
    if (!korva::test::HaveCaptureTools())
        GTEST_SKIP() << "tshark or tcpdump is not installed";
    korva::test::LoopbackCapture capture(service_->directory() + "/port135.pcap", "tcp");
    ASSERT_TRUE(capture.Listening()) << capture.Stop();
    Ask("none");
    Ask("seal");
    const uint16_t port = service_->port();
    const std::string ours = "tcp.srcport == " + std::to_string(port);
    const std::vector<std::string> decode = {"-o", std::string("ntlmssp.nt_password:") + kPassword,
                                             "-d", "tcp.port==" + std::to_string(port) + ",dcerpc"};
    // Both interfaces' answers decoded, sealed ones too (the capture may trail by a moment).
    auto answers = [&](const std::string& layer) {
        std::vector<std::string> args = decode;
        args.insert(args.end(), {"-Y", "(" + ours + ") && dcerpc.pkt_type == 2 && " + layer, "-T",
                                 "fields", "-e", "frame.number"});
        return korva::test::ReadCapture(capture.path(), args).size();
    };
    EXPECT_TRUE(korva::test::WaitUntil([&] {
        return answers("epm") >= 10 && answers("mgmt") >= 6;
    })) << answers("epm")
        << " mapper and " << answers("mgmt") << " management answers";
    const auto complaints =
        korva::test::CaptureComplaints(capture.path(), ours, {port}, {decode[0], decode[1]});
    SCOPED_TRACE("tcpdump: " + capture.Stop());
    EXPECT_TRUE(complaints.empty())
        << "tshark complains about frames we sent: " << ::testing::PrintToString(complaints);
}

// ---- an older client, as seen on the wire ---------------------------------------------------

// The older client's run (tests/dcom/old_client_peer.py): its exit code and output.
korva::test::ChildResult OldClient(uint16_t port) {
    return korva::test::RunChild("/usr/bin/python3",
                                 {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/old_client_peer.py",
                                  std::to_string(port), kDomain, kUser, kPassword, kOpcSim},
                                 Within(90s));
}

TEST_F(DcomdServesPeers, NtlmV1IsRefusedWhereTheServiceDoesNotAllowIt) {
    const auto run = OldClient(port_);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("ERROR " + std::to_string(kAccessDenied) + " activation ", 0), 0u)
        << run.out;
    EXPECT_EQ(service_->SurrogateOf(MakeGuid(kOpcSim)), 0) << "no surrogate was started";
}

class DcomdAllowsNtlmV1 : public DcomdServesPeers {
  protected:
    DcomdAllowsNtlmV1() { serviceOptions_.config = "allow_ntlmv1 = yes\n"; }
};

// NTLMv1 at connect level, call id 0 throughout, stray bytes after the parameters, IOPCServer
// alone at activation, IRemUnknown on a connection of its own, the object's interfaces switched
// on another by an alter_context that carries an empty AUTHENTICATE, five more references
// after a QueryInterface: all served, and the alter_context answered without an auth trailer.
TEST_F(DcomdAllowsNtlmV1, AnOlderClientIsServedAsItTalks) {
    const bool capturing = korva::test::HaveCaptureTools();
    std::optional<korva::test::LoopbackCapture> capture;
    if (capturing) {
        capture.emplace(service_->directory() + "/session.pcap", "tcp");
        ASSERT_TRUE(capture->Listening()) << capture->Stop();
    }
    const auto run = OldClient(port_);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string& out = run.out;
    SCOPED_TRACE(out);
    EXPECT_EQ(PeerAnswer::Number(out, "objref_flags"), 1) << "only standard OBJREFs";
    EXPECT_EQ(PeerAnswer::Number(out, "qi_hr"), 0);
    EXPECT_EQ(PeerAnswer::Number(out, "qi_refs"), 5);
    EXPECT_EQ(PeerAnswer::Number(out, "status_hr"), 0);
    EXPECT_EQ(PeerAnswer::Number(out, "state"), OPC_STATUS_RUNNING);
    EXPECT_EQ(PeerAnswer::Number(out, "type"), 15) << "an alter_context_resp";
    EXPECT_EQ(PeerAnswer::Number(out, "auth_len"), 0) << "without an auth trailer";
    EXPECT_EQ(PeerAnswer::Number(out, "result"), 0) << "the context accepted";
    EXPECT_EQ(PeerAnswer::Number(out, "locale_hr"), 0);
    EXPECT_EQ(PeerAnswer::Number(out, "addref_hr"), 0);
    EXPECT_EQ(PeerAnswer::Number(out, "release_hr"), 0) << "all it held, and no more";
    EXPECT_EQ(PeerAnswer::Number(out, "after_release"), kInvalidIpid) << "released";
    if (!capturing)
        return;

    // The peer did what such a client does, and what our side sent is clean.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("binding": "127\.0\.0\.1\[([0-9]+)\]")")));
    const uint16_t surrogate = static_cast<uint16_t>(std::stoi(m[1]));
    const std::string session =
        "tcp.port == " + std::to_string(port_) + " || tcp.port == " + std::to_string(surrogate);
    const std::vector<std::string> decode = {"-o", std::string("ntlmssp.nt_password:") + kPassword,
                                             "-d",
                                             "tcp.port==" + std::to_string(surrogate) + ",dcerpc"};
    // The capture may trail the session by a moment: wait until every request has its answer.
    auto read = [&](const std::string& filter, const std::string& field) {
        std::vector<std::string> args = decode;
        args.insert(args.end(),
                    {"-Y", "(" + session + ") && " + filter, "-T", "fields", "-e", field});
        return korva::test::ReadCapture(capture->path(), args);
    };
    EXPECT_TRUE(korva::test::WaitUntil([&] {
        return read("remunk && dcerpc.opnum == 3 && dcerpc.pkt_type == 2", "frame.number").size() >=
               2;
    })) << "the answer to the last QueryInterface is not in the capture";
    EXPECT_EQ(read("dcerpc.pkt_type == 16", "ntlmssp.auth.ntresponse").size(), 3u)
        << "three logons";
    for (const std::string& response : read("dcerpc.pkt_type == 16", "ntlmssp.auth.ntresponse"))
        EXPECT_EQ(response.size(), 48u) << "a 24-octet NTLMv1 response: " << response;
    EXPECT_TRUE(read("dcerpc", "dcerpc.cn_call_id") ==
                std::vector<std::string>(read("dcerpc", "dcerpc.cn_call_id").size(), "0"))
        << "call id 0 throughout";
    const std::string activationAndRemUnknown =
        "dcerpc.pkt_type == 0 && (isystemactivator || remunk)";
    // tshark calls the stray octets a long frame (of all but RemAddRef, whose length it does not
    // check): the activation, both RemQueryInterface calls and the RemRelease.
    EXPECT_GE(read(activationAndRemUnknown + " && _ws.expert", "frame.number").size(), 4u)
        << ::testing::PrintToString(read(activationAndRemUnknown, "_ws.col.Info"));
    const auto complaints =
        korva::test::CaptureComplaints(capture->path(),
                                       "tcp.srcport == " + std::to_string(port_) +
                                           " || tcp.srcport == " + std::to_string(surrogate),
                                       {port_, surrogate}, {decode[0], decode[1]});
    SCOPED_TRACE("tcpdump: " + capture->Stop());
    EXPECT_TRUE(complaints.empty())
        << "tshark complains about frames we sent: " << ::testing::PrintToString(complaints);
}

// The resident memory of process `pid` in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Item calls whose counts name far more elements than their arrays carry: each is refused with
// bad stub data before the server sees it, the surrogate lives on with its memory where it was,
// and serves honest calls of this client and others.
TEST_F(DcomdServesPeers, CountsThatLieAboutTheirArraysAreRefusedAndTheSurrogateServesOn) {
    const auto peer = [&](int rounds) {
        return korva::test::RunChild(
            "/usr/bin/python3",
            {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/hostile_stub_peer.py",
             std::to_string(port_), kDomain, kUser, kPassword, kOpcSim, std::to_string(rounds)},
            Within(120s));
    };
    constexpr uint32_t kBadStubData = 1783;  // RPC_X_BAD_STUB_DATA
    auto first = peer(1);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const pid_t surrogate = service_->SurrogateOf(MakeGuid(kOpcSim));
    ASSERT_GT(surrogate, 0);
    const long before = ResidentKiB(surrogate);
    ASSERT_GT(before, 0);

    const auto run = peer(5);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::regex hostile("\\[\"([^\"]+)\", \\{\"([a-z]+)\": ([0-9]+)\\}\\]");
    int refused = 0;
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), hostile), end; it != end; ++it) {
        SCOPED_TRACE((*it)[1].str());
        EXPECT_EQ((*it)[2].str(), "fault");
        EXPECT_EQ(std::stoul((*it)[3].str()), kBadStubData);
        ++refused;
    }
    EXPECT_EQ(refused, 5 * 8) << run.out;
    EXPECT_NE(run.out.find("\"honest\": {\"hr\": 0}"), std::string::npos) << run.out;

    EXPECT_EQ(service_->SurrogateOf(MakeGuid(kOpcSim)), surrogate) << "the same surrogate serves";
    const long after = ResidentKiB(surrogate);
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    // Another client is served as before.
    const auto other = Peer("create", kPassword, {"status"});
    ASSERT_EQ(other.exitCode, 0) << other.out << other.err;
    ExpectRunningStatus(PeerAnswer(other.out).Step("status"));
}

}  // namespace
}  // namespace korva::dcomd
