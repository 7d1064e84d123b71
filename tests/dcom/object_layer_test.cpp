// The object layer between two processes on loopback: a server process (dcom_test_server)
// exports objects, this process unmarshals their OBJREFs and calls them through proxies, and
// exports a sink of its own that the server calls back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform//com/com.h"
#include "platform/com/remote_results.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/dcom/exporter.h"
#include "platform/dcom/proxy.h"
#include "platform/rpc/client.h"
#include "tests/dcom/dcom_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace korva::dcom::test {
namespace {

using korva::test::Child;
using korva::test::WaitUntil;

constexpr auto kPing = std::chrono::milliseconds(300);

// The sink this process hands to the server's connection point.
class Sink : public ComObject<IEnumGUID> {
  public:
    HRESULT Next(ULONG count, GUID* out, ULONG* fetched) override {
        ++calls;
        for (ULONG i = 0; i < count; ++i)
            out[i] = MakeGuid("00001234-0000-0000-0000-000000000000");
        if (fetched)
            *fetched = count;
        return S_OK;
    }
    HRESULT Skip(ULONG) override { return S_OK; }
    HRESULT Reset() override { return S_OK; }
    HRESULT Clone(IEnumGUID**) override { return E_NOTIMPL; }
    std::atomic<int> calls{0};
};

struct Counts {
    size_t objects = 0, ipids = 0, sets = 0;
};

class ServerProcess {
  public:
    explicit ServerProcess(std::vector<std::string> args = {})
        : child_(DCOM_TEST_SERVER, Args(std::move(args)), Options()) {
        std::string line;
        for (const char* name : {"A", "B"}) {
            if (!child_.ReadLine(line))
                return;
            std::istringstream in(line);
            std::string word, which, hex;
            in >> word >> which >> hex;
            if (word != "objref" || which != name)
                return;
            ObjRef ref;
            if (FAILED(DecodeObjRef(Hex(hex), &ref)))
                return;
            objrefs_.push_back(ref);
        }
    }
    ~ServerProcess() {
        child_.Signal(SIGKILL);
        child_.Wait();
    }
    bool Ready() const { return objrefs_.size() == 2; }
    const ObjRef& A() const { return objrefs_[0]; }
    const ObjRef& B() const { return objrefs_[1]; }

    Counts Query() {
        Counts c{~size_t{0}, 0, 0};
        std::string line;
        if (!child_.Signal(SIGUSR1) || !child_.ReadLine(line))
            return c;
        std::istringstream in(line);
        std::string word;
        in >> word >> c.objects >> c.ipids >> c.sets;
        return c;
    }

  private:
    static korva::test::ChildOptions Options() {
        korva::test::ChildOptions o;
        o.deadline = std::chrono::seconds(60);
        return o;
    }
    static std::vector<std::string> Args(std::vector<std::string> extra) {
        std::vector<std::string> args{"--ping-ms", std::to_string(kPing.count())};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Child child_;
    std::vector<ObjRef> objrefs_;
};

ProxySecurity Unauthenticated() {
    ProxySecurity s;
    s.authType = rpc::AuthType::None;
    s.authLevel = rpc::AuthLevel::None;
    s.callTimeout = std::chrono::seconds(10);
    return s;
}

class ObjectLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // This process's own exporter, for the sink: loopback, callbacks without
        // authentication, the short ping period.
        ExporterOptions options;
        options.security.minimumLevel = rpc::AuthLevel::None;
        options.pingPeriod = kPing;
        ASSERT_TRUE(SUCCEEDED(Exporter::Start(options)));
    }
    static void TearDownTestSuite() { Exporter::Shutdown(); }
};

std::vector<std::u16string> NextStrings(IEnumString* e, ULONG count, HRESULT* hr) {
    std::vector<LPOLESTR> got(count, nullptr);
    ULONG fetched = 99;
    *hr = e->Next(count, got.data(), &fetched);
    std::vector<std::u16string> out;
    for (ULONG i = 0; i < fetched && i < count; ++i) {
        out.emplace_back(got[i] ? got[i] : u"(null)");
        CoTaskMemFree(got[i]);
    }
    return out;
}

TEST_F(ObjectLayer, CallsIdentityCallbackAndRelease) {
    ServerProcess server;
    ASSERT_TRUE(server.Ready());
    const size_t liveBlocks = CoTaskMemLiveBlocks();
    {
        ComPtr<IEnumString> strings;
        ASSERT_EQ(UnmarshalInterface(server.A(), std::nullopt, Unauthenticated(), IID_IEnumString,
                                     strings.AsOut()),
                  S_OK);
        EXPECT_EQ(ProxyCount(), 1u);

        // Next in its remote form: a full batch, then a short one with S_FALSE.
        HRESULT hr = E_FAIL;
        EXPECT_EQ(NextStrings(strings.Get(), 2, &hr),
                  (std::vector<std::u16string>{u"alpha", u"beta"}));
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(NextStrings(strings.Get(), 5, &hr), (std::vector<std::u16string>{u"gamma"}));
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(strings->Reset(), S_OK);
        EXPECT_EQ(strings->Skip(1), S_OK);

        // An interface pointer coming back out of a call is a proxy of a new object.
        ComPtr<IEnumString> clone;
        ASSERT_EQ(strings->Clone(clone.GetAddressOf()), S_OK);
        EXPECT_EQ(NextStrings(clone.Get(), 1, &hr), (std::vector<std::u16string>{u"beta"}));
        EXPECT_EQ(ProxyCount(), 2u);

        // Identity: one IUnknown however it is reached; QueryInterface crosses with
        // RemQueryInterface.
        ComPtr<IUnknown> u1, u2;
        ASSERT_EQ(strings.As(&u1), S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(strings.As(&container), S_OK);
        ASSERT_EQ(container.As(&u2), S_OK);
        EXPECT_EQ(u1.Get(), u2.Get());
        ComPtr<IClassFactory> none;
        EXPECT_EQ(strings.As(&none), E_NOINTERFACE);

        // A sink of this process goes to the server, which calls it back before answering.
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(IID_IEnumGUID, point.GetAddressOf()), S_OK);
        auto sink = MakeComObject<Sink>();
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
        EXPECT_EQ(cookie, 0x1234u);
        EXPECT_EQ(sink->calls.load(), 1);
        EXPECT_EQ(container->FindConnectionPoint(IID_IEnumString, point.ReleaseAndGetAddressOf()),
                  CONNECT_E_NOCONNECTION);
        EXPECT_FALSE(point);
        EXPECT_GT(server.Query().objects, 1u);
    }
    // Every proxy gone: the server released what it exported for us, and object B, which no
    // one holds or pings, was reclaimed.
    EXPECT_EQ(ProxyCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return server.Query().objects == 0; }));
    EXPECT_EQ(CoTaskMemLiveBlocks(), liveBlocks);
}

TEST_F(ObjectLayer, PingsKeepHeldObjectsAliveAndUnheldOnesAreReclaimed) {
    ServerProcess server;
    ASSERT_TRUE(server.Ready());
    ComPtr<IEnumString> a;
    ASSERT_EQ(
        UnmarshalInterface(server.A(), std::nullopt, Unauthenticated(), IID_IEnumString, a.AsOut()),
        S_OK);
    // B is never unmarshalled, so never pinged: its going proves three periods have passed.
    EXPECT_TRUE(WaitUntil([&] { return server.Query().objects == 1; }));
    EXPECT_EQ(server.Query().sets, 1u);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(NextStrings(a.Get(), 1, &hr), (std::vector<std::u16string>{u"alpha"}));
    EXPECT_EQ(hr, S_OK);
}

// A client process that holds an object and dies without a word: its ping set misses its pings
// and the server reclaims what it held.
TEST_F(ObjectLayer, AKilledClientsObjectsAreReclaimed) {
    ServerProcess server({"--ping-ms", "300"});
    ASSERT_TRUE(server.Ready());
    std::vector<uint8_t> octets;
    ASSERT_EQ(EncodeObjRef(server.A(), &octets), S_OK);
    std::string hex;
    for (uint8_t b : octets) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    korva::test::ChildOptions options;
    options.deadline = std::chrono::seconds(60);
    Child client(DCOM_TEST_SERVER, {"--client", hex, "--ping-ms", "300"}, options);
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    ASSERT_EQ(line, "holding\n");
    // The client's set exists and keeps A alive while B, which no one holds, goes.
    EXPECT_TRUE(WaitUntil([&] {
        const Counts c = server.Query();
        return c.sets == 1 && c.objects == 1;
    }));
    client.Signal(SIGKILL);
    client.Wait();
    EXPECT_TRUE(WaitUntil([&] {
        const Counts c = server.Query();
        return c.sets == 0 && c.objects == 0 && c.ipids == 0;
    }));
}

// Several threads unmarshal the same object and release it again at once, so that its proxy
// reaches zero references while another thread is finding it in the proxies' table: each proxy
// is deleted exactly once (a second delete, or a release reading a deleted proxy, crashes here or
// is reported by ThreadSanitizer), and none is left behind.
TEST_F(ObjectLayer, OneObjectUnmarshalledAndReleasedByManyThreadsAtOnce) {
    ServerProcess server({"--ping-ms", "60000"});
    ASSERT_TRUE(server.Ready());
    OxidBindings oxid;
    ASSERT_EQ(
        ResolveOxid(server.A().resolverAddress, server.A().std.oxid, Unauthenticated(), &oxid),
        S_OK);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
                IEnumString* strings = nullptr;
                if (FAILED(UnmarshalInterface(server.A(), oxid, Unauthenticated(), IID_IEnumString,
                                              reinterpret_cast<void**>(&strings))) ||
                    !strings) {
                    ++failures;
                    continue;
                }
                strings->Release();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ProxyCount(), 0u);
}

// Raw IRemUnknown and object calls, as a client that does not play by the rules would make
// them.
class RawClient {
  public:
    RawClient(const ObjRef& objref, const OxidBindings& oxid) : oxid_(oxid) {
        std::string binding(oxid.bindings.strings[0].networkAddress.begin(),
                            oxid.bindings.strings[0].networkAddress.end());
        const size_t open = binding.find('[');
        client_ = std::make_unique<rpc::Client>(
            binding.substr(0, open), static_cast<uint16_t>(std::stoi(binding.substr(open + 1))));
        (void)objref;
    }
    // RemRelease of `refs` public references on `ipid`: the call's HRESULT.
    HRESULT RemRelease(const Ipid& ipid, uint32_t refs) {
        rpc::NdrWriter w;
        WriteOrpcThis(w, OrpcThis{});
        w.U16(1);
        detail::WriteInterfaceRefs(w, {{ipid, refs, 0}});
        return Result(Call(IID_IRemUnknown, detail::kOpRemRelease, w.Data(), oxid_.remUnknown));
    }
    // RemAddRef of `refs` public references on `ipid`: the result for that reference.
    HRESULT RemAddRef(const Ipid& ipid, uint32_t refs) {
        rpc::NdrWriter w;
        WriteOrpcThis(w, OrpcThis{});
        w.U16(1);
        detail::WriteInterfaceRefs(w, {{ipid, refs, 0}});
        const rpc::CallReply reply =
            Call(IID_IRemUnknown, detail::kOpRemAddRef, w.Data(), oxid_.remUnknown);
        if (FAILED(callHr_) || reply.fault)
            return FAILED(callHr_) ? callHr_ : rpc::FaultToHResult(reply.fault);
        rpc::NdrReader r(reply.stub);
        OrpcThat that;
        ReadOrpcThat(r, &that);
        const uint32_t count = r.Conformance(4);
        const auto result = static_cast<HRESULT>(r.U32());
        r.U32();  // the call's own HRESULT
        return r.Ok() && count == 1 && r.Remaining() == 0 ? result : E_FAIL;
    }
    // RemQueryInterface of `iids` on `ipid` with one reference each: each result, or the
    // call's failure alone.
    std::vector<HRESULT> RemQueryInterface(const Ipid& ipid, const std::vector<IID>& iids) {
        rpc::NdrWriter w;
        WriteOrpcThis(w, OrpcThis{});
        w.Guid(ipid);
        w.U32(1);
        w.U16(static_cast<uint16_t>(iids.size()));
        w.Conformance(static_cast<uint32_t>(iids.size()));
        for (const IID& iid : iids)
            w.Guid(iid);
        const rpc::CallReply reply =
            Call(IID_IRemUnknown, detail::kOpRemQueryInterface, w.Data(), oxid_.remUnknown);
        if (FAILED(callHr_) || reply.fault)
            return {FAILED(callHr_) ? callHr_ : rpc::FaultToHResult(reply.fault)};
        rpc::NdrReader r(reply.stub);
        OrpcThat that;
        ReadOrpcThat(r, &that);
        std::vector<HRESULT> results;
        r.TopLevelUnique([&](rpc::NdrReader& r) {
            const uint32_t count = r.Conformance(48);
            for (uint32_t i = 0; i < count && r.Ok(); ++i) {
                r.Align(8);
                results.push_back(static_cast<HRESULT>(r.U32()));
                StdObjRef std;
                ReadStdObjRef(r, &std);
            }
        });
        r.U32();  // the call's own HRESULT
        if (!r.Ok() || r.Remaining() != 0)
            return {E_FAIL};
        return results;
    }
    // IEnumString::Skip(0) on `ipid`.
    HRESULT Skip(const Ipid& ipid) {
        rpc::NdrWriter w;
        WriteOrpcThis(w, OrpcThis{});
        w.U32(0);
        return Result(Call(IID_IEnumString, 4, w.Data(), ipid));
    }

    // The status of a SimplePing (or a ComplexPing adding and removing nothing) of `setId`.
    uint32_t Ping(uint64_t setId, bool complex) {
        rpc::NdrWriter w;
        w.U64(setId);
        if (complex) {
            w.U16(1);  // sequence number
            w.U16(0);  // OIDs added
            w.U16(0);  // OIDs removed
            w.TopLevelUnique(false, {});
            w.TopLevelUnique(false, {});
        }
        rpc::CallReply reply;
        callHr_ = client_->Call({{IID_IObjectExporter, 0, 0},
                                 complex ? detail::kOpComplexPing : detail::kOpSimplePing,
                                 w.Data()},
                                &reply);
        if (FAILED(callHr_) || reply.fault)
            return 0;
        rpc::NdrReader r(reply.stub);
        if (complex) {
            r.U64();
            r.U16();
        }
        const uint32_t status = r.U32();
        return r.Ok() ? status : 0;
    }

  private:
    rpc::CallReply Call(REFIID iid, uint16_t opnum, std::span<const uint8_t> stub,
                        const Ipid& ipid) {
        rpc::CallReply reply;
        callHr_ = client_->Call({{iid, 0, 0}, opnum, stub, &ipid}, &reply);
        return reply;
    }
    HRESULT Result(const rpc::CallReply& reply) {
        if (FAILED(callHr_))
            return callHr_;
        if (reply.fault)
            return rpc::FaultToHResult(reply.fault);
        rpc::NdrReader r(reply.stub);
        OrpcThat that;
        ReadOrpcThat(r, &that);
        const auto hr = static_cast<HRESULT>(r.U32());
        return r.Ok() ? hr : E_FAIL;
    }
    OxidBindings oxid_;
    std::unique_ptr<rpc::Client> client_;
    HRESULT callHr_ = S_OK;
};

TEST_F(ObjectLayer, MadeUpIdentifiersAndReferencesNotHeldAreRefused) {
    ServerProcess server({"--ping-ms", "60000"});  // nothing is reclaimed meanwhile
    ASSERT_TRUE(server.Ready());
    OxidBindings oxid;
    ASSERT_EQ(
        ResolveOxid(server.A().resolverAddress, server.A().std.oxid, Unauthenticated(), &oxid),
        S_OK);
    // A made-up OXID is unknown to the resolver.
    OxidBindings none;
    EXPECT_EQ(
        ResolveOxid(server.A().resolverAddress, server.A().std.oxid ^ 1, Unauthenticated(), &none),
        RPC_E_INVALID_OXID);

    RawClient raw(server.A(), oxid);
    const Ipid madeUp = MakeGuid("0BADF00D-0000-4000-8000-000000000001");
    EXPECT_EQ(raw.Skip(madeUp), RPC_E_INVALID_IPID);
    EXPECT_EQ(raw.RemRelease(madeUp, 1), RPC_E_INVALID_IPID);
    EXPECT_EQ(raw.RemAddRef(madeUp, 1), RPC_E_INVALID_IPID);
    // A made-up ping set is OR_INVALID_SET (1912; 1911 is OR_INVALID_OID) to both pings.
    EXPECT_EQ(raw.Ping(0x5EED, false), 1912u);
    EXPECT_EQ(raw.Ping(0x5EED, true), 1912u);
    // The OBJREF handed over one reference and RemAddRef adds one: releasing three is refused
    // and changes nothing...
    EXPECT_EQ(raw.RemAddRef(server.A().std.ipid, 1), S_OK);
    EXPECT_EQ(raw.RemRelease(server.A().std.ipid, 3), E_INVALIDARG);
    EXPECT_EQ(raw.Skip(server.A().std.ipid), S_OK);
    // ...releasing the two it holds ends the object, and its IPID is then unknown.
    EXPECT_EQ(raw.RemRelease(server.A().std.ipid, 1), S_OK);
    EXPECT_EQ(raw.Skip(server.A().std.ipid), S_OK);
    EXPECT_EQ(raw.RemRelease(server.A().std.ipid, 1), S_OK);
    EXPECT_EQ(raw.Skip(server.A().std.ipid), RPC_E_INVALID_IPID);
    EXPECT_EQ(raw.RemRelease(server.A().std.ipid, 1), RPC_E_INVALID_IPID);
}

TEST_F(ObjectLayer, AClientThatNeverReleasesIsRefusedPastItsLimits) {
    ServerProcess server({"--ping-ms", "60000", "--max-interfaces", "4", "--max-sets", "2"});
    ASSERT_TRUE(server.Ready());
    OxidBindings oxid;
    ASSERT_EQ(
        ResolveOxid(server.A().resolverAddress, server.A().std.oxid, Unauthenticated(), &oxid),
        S_OK);
    RawClient raw(server.A(), oxid);

    // Ping sets: two are made, the third is refused with ERROR_OUTOFMEMORY (14).
    EXPECT_EQ(raw.Ping(0, true), 0u);
    EXPECT_EQ(raw.Ping(0, true), 0u);
    EXPECT_EQ(raw.Ping(0, true), 14u);
    EXPECT_EQ(server.Query().sets, 2u);

    // Interface pointers: A's and B's IEnumString (each taken on first use) and two more of A;
    // past that, E_OUTOFMEMORY for a new one, while one it holds is still handed out.
    const IID iunknown = IID_IUnknown;
    const IID points = IID_IConnectionPointContainer;
    const IID strings = IID_IEnumString;
    EXPECT_EQ(raw.RemQueryInterface(server.A().std.ipid, {iunknown, points}),
              (std::vector<HRESULT>{S_OK, S_OK}));
    EXPECT_EQ(raw.RemQueryInterface(server.B().std.ipid, {iunknown}),
              (std::vector<HRESULT>{E_OUTOFMEMORY}));
    EXPECT_EQ(raw.RemQueryInterface(server.A().std.ipid, {strings}), (std::vector<HRESULT>{S_OK}));
    EXPECT_EQ(server.Query().ipids, 4u);
    // Released, it makes room.
    EXPECT_EQ(raw.RemRelease(server.A().std.ipid, 2), S_OK);
    EXPECT_EQ(raw.RemQueryInterface(server.B().std.ipid, {iunknown}), (std::vector<HRESULT>{S_OK}));
}

TEST_F(ObjectLayer, AnAccountActivatingWithoutReleasingIsRefusedPastItsLimit) {
    // What an activation does for its client: a new object marshalled for the account.
    const size_t limit = ExporterOptions{}.maxInterfacesPerClient;
    auto activate = [](const std::string& account) {
        auto object = MakeComObject<Sink>();
        ObjRef ref;
        return Exporter::Get().MarshalInterface(object.Get(), IID_IEnumGUID, 1, account, &ref);
    };
    for (size_t i = 0; i < limit; ++i)
        ASSERT_EQ(activate("KORVA\\flood"), S_OK) << i;
    EXPECT_EQ(activate("KORVA\\flood"), E_OUTOFMEMORY);
    EXPECT_EQ(activate("KORVA\\other"), S_OK);
}

// Two accounts of the server's users file: what one holds, the other can neither call nor
// release.
class TwoAccounts : public ObjectLayer {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/korva-dcom-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        users_ = dir_ + "/users";
        std::ofstream(users_) << "*:alice:first secret\n*:bob:second secret\n";
        chmod(users_.c_str(), 0600);
    }
    void TearDown() override {
        std::remove(users_.c_str());
        rmdir(dir_.c_str());
    }
    static ProxySecurity As(const char* user, const char* password) {
        ProxySecurity s;
        s.identity = {"WORKGROUP", user, password};
        s.callTimeout = std::chrono::seconds(10);
        return s;
    }
    std::string dir_, users_;
};

TEST_F(TwoAccounts, AnotherClientsIpidIsUnknownToIt) {
    ServerProcess server({"--users", users_, "--ping-ms", "60000"});
    ASSERT_TRUE(server.Ready());
    ComPtr<IEnumString> alice;
    ASSERT_EQ(UnmarshalInterface(server.A(), std::nullopt, As("alice", "first secret"),
                                 IID_IEnumString, alice.AsOut()),
              S_OK);
    ASSERT_EQ(alice->Skip(0), S_OK);  // alice's call makes the IPID hers

    ComPtr<IEnumString> bob;
    EXPECT_EQ(UnmarshalInterface(server.A(), std::nullopt, As("bob", "second secret"),
                                 IID_IEnumString, bob.AsOut()),
              S_OK);
    ASSERT_TRUE(bob);
    // Bob's proxy is the one this process already has for the object (identity per process);
    // a proxy of bob's own reaches the IPID as bob and is refused.
    ProxySecurity bobSecurity = As("bob", "second secret");
    ObjRef stolen = server.A();
    stolen.std.oid ^= 1;  // another proxy manager, same IPID
    ComPtr<IEnumString> thief;
    ASSERT_EQ(UnmarshalInterface(stolen, std::nullopt, bobSecurity, IID_IEnumString, thief.AsOut()),
              S_OK);
    EXPECT_EQ(thief->Skip(0), RPC_E_INVALID_IPID);
    thief.Reset();
    EXPECT_EQ(alice->Skip(0), S_OK);  // bob's release on the way out took nothing of alice's

    // A wrong password is refused at the door.
    ComPtr<IEnumString> wrong;
    ObjRef other = server.A();
    other.std.oid ^= 2;
    EXPECT_EQ(UnmarshalInterface(other, std::nullopt, As("alice", "not it"), IID_IEnumString,
                                 wrong.AsOut()),
              SEC_E_LOGON_DENIED);
}

// python3-impacket, an independent DCOM client, against the test server's exporter: the
// resolver's ServerAlive2 and ResolveOxid2 (also for a made-up OXID), then RemQueryInterface and
// RemRelease on its IRemUnknown. Skipped where the peer is not installed (CI installs it).
TEST_F(ObjectLayer, ImpacketResolvesQueriesAndReleases) {
    const std::string python = "/usr/bin/python3";
    if (!korva::test::HavePythonModule("impacket"))
        GTEST_SKIP() << "python3-impacket is not installed";
    ServerProcess server({"--ping-ms", "60000"});  // nothing is reclaimed meanwhile
    ASSERT_TRUE(server.Ready());
    std::string host;
    uint16_t port = 0;
    {
        const std::u16string& b = server.A().resolverAddress.strings.at(0).networkAddress;
        const std::string text(b.begin(), b.end());
        host = text.substr(0, text.find('['));
        port = static_cast<uint16_t>(std::stoi(text.substr(text.find('[') + 1)));
    }
    const auto result = korva::test::RunChild(
        python, {std::string(KORVA_SOURCE_DIR) + "/tests/dcom/impacket_exporter.py", host,
                 std::to_string(port), std::to_string(server.A().std.oxid),
                 std::string(GuidToAnsi(server.A().std.ipid)).substr(1, 36),
                 std::string(GuidToAnsi(IID_IConnectionPointContainer)).substr(1, 36)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    OxidBindings oxid;
    ASSERT_EQ(
        ResolveOxid(server.A().resolverAddress, server.A().std.oxid, Unauthenticated(), &oxid),
        S_OK);
    const std::string expected =
        "{\"alive_version\": [5, 7], \"resolve_status\": 0, \"remunknown\": \"" +
        std::string(GuidToAnsi(oxid.remUnknown)).substr(1, 36) +
        "\", \"made_up_status\": 1910, \"qi_hr\": 0, \"qi_oxid\": " +
        std::to_string(server.A().std.oxid) + ", \"qi_refs\": 1, \"release_hr\": 0}\n";
    EXPECT_EQ(result.out, expected);
    // The interface impacket asked for went with the reference it gave back; A and B remain.
    EXPECT_EQ(server.Query().ipids, 2u);
}

}  // namespace
}  // namespace korva::dcom::test
