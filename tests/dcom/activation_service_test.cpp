// The activation calls end to end on loopback: our client against our service through both
// interfaces (and the fallback from one to the other), who may activate, what a failure looks
// like on each side, and python3-impacket's activation client against our service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform//dcom/activation_service.h"
#include "platform/com/remote_results.h"
#include "tests/dcom/dcom_test_support.h"
#include "tests/support/child_process.h"

extern char** environ;

namespace korva::dcom::test {
namespace {

using namespace std::chrono_literals;

// These credentials are written to the users file in SetUp and used both by ClientAs and by the
// impacket script.
constexpr char kDomain[] = "PLANT";
constexpr char kUser[] = "engineer";
constexpr char kPassword[] = "a long passphrase";
constexpr CLSID kClsid = MakeGuid("0C0A0B0D-1234-5678-9ABC-DEF012345678");
constexpr IID kIUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");
constexpr IID kIClassFactory = MakeGuid("00000001-0000-0000-C000-000000000046");
constexpr IID kIOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
// The fake never has this interface, so asking for it always yields E_NOINTERFACE.
constexpr IID kMissing = MakeGuid("11111111-2222-3333-4444-555555555555");
// The fake writes this IPID into every OBJREF it makes, for instance and class-object requests
// alike.
constexpr Ipid kObjectIpid = MakeGuid("0000B001-0102-0304-0506-0708090A0B0C");
constexpr Ipid kRemUnknown = MakeGuid("0000A001-1111-2222-3333-444455556666");

// A stand-in for the service's class hosting: records what it was asked and answers a
// standard OBJREF per interface it has (IUnknown, IOPCServer, IClassFactory for class objects).
class FakeClasses {
  public:
    // One record is kept per activate call, holding exactly what the service passed in.
    struct Seen {
        Activator::Caller caller;
        ActivationRequest request;
        bool classFactory = false;
    };

    // The callback captures this. classes_ is declared before server_ in the fixture, so the
    // server is destroyed first and never calls into a destroyed fake.
    Activator MakeActivator(bool allowAnonymous = false) {
        Activator a;
        a.allowAnonymous = allowAnonymous;
        a.activate = [this](const Activator::Caller& caller, const ActivationRequest& request,
                            bool classFactory, ActivationReply* reply) {
            // The mutex orders the callback's appends against Calls() reads from the test thread.
            std::lock_guard lock(mutex_);
            // The call is recorded before the clsid check, so refused classes show up in Calls()
            // too.
            seen_.push_back({caller, request, classFactory});
            // Any other class is refused with the reply left untouched. The failure test passes
            // kIUnknown as the clsid to get this error.
            if (request.clsid != kClsid)
                return REGDB_E_CLASSNOTREG;
            reply->oxid = 0x0102030405060708;
            reply->oxidBindings.strings = {{kTowerTcp, u"127.0.0.1[40123]"}};
            reply->oxidBindings.security = {{kAuthnWinNT, u""}};
            reply->remUnknown = kRemUnknown;
            reply->authnHint = 5;
            for (const IID& iid : request.iids) {
                // A class object has IClassFactory and IUnknown, and an instance has IOPCServer
                // and IUnknown. For example, {kIClassFactory, kMissing} as a class object yields
                // S_OK, E_NOINTERFACE.
                const bool has = classFactory ? iid == kIClassFactory || iid == kIUnknown
                                              : iid == kIOPCServer || iid == kIUnknown;
                // A missing interface keeps an empty objref, which ExpectObjectReply requires.
                InterfaceResult r{iid, has ? S_OK : E_NOINTERFACE, {}};
                if (has) {
                    ObjRef ref;
                    ref.iid = iid;
                    // 0x1122334455667788 is the value the impacket test expects as "oid":
                    // 1234605616436508552.
                    ref.std = {0, 5, reply->oxid, 0x1122334455667788, kObjectIpid};
                    ref.resolverAddress = reply->oxidBindings;
                    EncodeObjRef(ref, &r.objref);
                }
                reply->interfaces.push_back(std::move(r));
            }
            return S_OK;
        };
        return a;
    }
    // Returning a copy taken under the lock lets tests inspect the records without holding it.
    std::vector<Seen> Calls() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

class ActivationService : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the Xs in place, and dir_ copies the resulting path.
        char pattern[] = "/tmp/korva-activation-XXXXXX";
        dir_ = mkdtemp(pattern);
        usersFile_ = dir_ + "/users";
        // The temporary ofstream writes one domain:user:password line and closes at the end of the
        // statement, before chmod runs.
        std::ofstream(usersFile_) << kDomain << ':' << kUser << ':' << kPassword << '\n';
        // This limits the credentials file to its owner.
        chmod(usersFile_.c_str(), 0600);
    }
    void TearDown() override {
        // server_ is set only by Start, so it may still be null here.
        if (server_)
            server_->Stop();
        // The directory is removed after the server stops, so the users file outlives the service.
        std::filesystem::remove_all(dir_);
    }
    // The service on a free loopback port; `minimum` is the least level a bind may have.
    void Start(bool allowAnonymous = false, rpc::AuthLevel minimum = rpc::AuthLevel::Connect) {
        rpc::ServerOptions o;
        o.security.usersFile = usersFile_;
        o.security.minimumLevel = minimum;
        // Security log messages are discarded.
        o.security.log = [](std::string_view) {};
        server_ = std::make_unique<rpc::Server>(o);
        // This registers the activation interfaces, including kIRemoteSCMActivator, which tests
        // unregister to force the older kIActivation.
        RegisterActivationService(*server_, classes_.MakeActivator(allowAnonymous));
        // Port 0 asks for any free port, and port_ receives the one actually bound.
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, &port_), S_OK);
    }
    std::unique_ptr<rpc::Client> ClientAs(std::string password = kPassword,
                                          rpc::AuthType type = rpc::AuthType::Ntlm) {
        rpc::ClientOptions o;
        o.authType = type;
        // An unauthenticated client must ask for level None. Others use Integrity, which the
        // service reports as the caller's level.
        o.authLevel =
            type == rpc::AuthType::None ? rpc::AuthLevel::None : rpc::AuthLevel::Integrity;
        // The password can be overridden so a test can present a wrong one for the same user.
        o.identity = {kDomain, kUser, std::move(password)};
        o.callTimeout = 10s;
        return std::make_unique<rpc::Client>("127.0.0.1", port_, o);
    }
    static ActivationRequest Asking(std::vector<IID> iids, CLSID clsid = kClsid) {
        ActivationRequest r;
        r.clsid = clsid;
        r.iids = std::move(iids);
        return r;
    }

    std::string dir_;
    std::string usersFile_;
    FakeClasses classes_;
    std::unique_ptr<rpc::Server> server_;
    uint16_t port_ = 0;
};

// results runs parallel to iids. Each successful entry must decode to an OBJREF for the requested
// IID carrying the fake's IPID, and each failed entry must have no objref.
void ExpectObjectReply(const ActivationReply& reply, const std::vector<IID>& iids,
                       const std::vector<HRESULT>& results) {
    EXPECT_EQ(reply.oxid, 0x0102030405060708u);
    EXPECT_EQ(reply.remUnknown, kRemUnknown);
    ASSERT_EQ(reply.oxidBindings.strings.size(), 1u);
    EXPECT_EQ(reply.oxidBindings.strings[0].networkAddress, u"127.0.0.1[40123]");
    ASSERT_EQ(reply.interfaces.size(), iids.size());
    for (size_t i = 0; i < iids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reply.interfaces[i].iid, iids[i]);
        EXPECT_EQ(reply.interfaces[i].result, results[i]);
        if (SUCCEEDED(results[i])) {
            ObjRef ref;
            ASSERT_EQ(DecodeObjRef(reply.interfaces[i].objref, &ref), S_OK);
            EXPECT_EQ(ref.iid, iids[i]);
            EXPECT_EQ(ref.std.ipid, kObjectIpid);
        } else {
            EXPECT_TRUE(reply.interfaces[i].objref.empty());
        }
    }
}

TEST_F(ActivationService, BothInterfacesCarryTheSameActivation) {
    // The cases share one server and run in order. The first two (re)register the newer interface,
    // and the last two remove it, so the client must fall back to RemoteActivation.
    struct Case {
        const char* name;
        bool withScmActivator;  // else the service has only the older interface
        bool classFactory;
    } const cases[] = {
        {"RemoteCreateInstance", true, false},
        {"RemoteGetClassObject", true, true},
        {"RemoteActivation, after the service refused the newer interface", false, false},
        {"RemoteActivation for a class object", false, true},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withScmActivator) {
            RegisterActivationService(*server_, classes_.MakeActivator());
        } else {
            server_->Unregister(kIRemoteSCMActivator);
        }
        // Calls accumulate across cases, so only the calls made by this case are counted.
        const size_t before = classes_.Calls().size();
        const std::vector<IID> iids = c.classFactory
                                          ? std::vector<IID>{kIClassFactory, kMissing}
                                          : std::vector<IID>{kIOPCServer, kMissing, kIUnknown};
        ActivationReply reply;
        auto client = ClientAs();
        ASSERT_EQ(RequestActivation(*client, Asking(iids), c.classFactory, &reply), S_OK);
        std::vector<HRESULT> results(iids.size(), S_OK);
        results[1] = E_NOINTERFACE;
        ExpectObjectReply(reply, iids, results);

        const auto calls = classes_.Calls();
        // A refused newer interface followed by the fallback must still reach the class only once.
        ASSERT_EQ(calls.size(), before + 1) << "one activation, however it travelled";
        const auto& seen = calls.back();
        EXPECT_EQ(seen.classFactory, c.classFactory);
        EXPECT_EQ(seen.request.clsid, kClsid);
        EXPECT_EQ(seen.request.iids, iids);
        // The caller is named as domain and user joined by a backslash, here PLANT\engineer.
        EXPECT_EQ(seen.caller.user, std::string(kDomain) + "\\" + kUser);
        EXPECT_EQ(seen.caller.level, rpc::AuthLevel::Integrity);
    }
}

TEST_F(ActivationService, FailuresReachTheClientOnBothInterfaces) {
    Start();
    // The newer interface is tried first because unregistering it lasts for the rest of the test.
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "RemoteActivation" : "RemoteCreateInstance");
        if (older)
            server_->Unregister(kIRemoteSCMActivator);
        ActivationReply reply;
        auto client = ClientAs();
        // kIUnknown used as a class id is unknown to the fake, so its REGDB_E_CLASSNOTREG must
        // come back as the call's result on each interface.
        EXPECT_EQ(RequestActivation(*client, Asking({kIOPCServer}, kIUnknown), false, &reply),
                  REGDB_E_CLASSNOTREG);
    }
}

TEST_F(ActivationService, OnlyAuthenticatedUsersMayActivate) {
    // The RPC layer lets an unauthenticated bind through here, so that the service's own check
    // is what refuses.
    Start(false, rpc::AuthLevel::None);
    ActivationReply reply;
    EXPECT_EQ(
        RequestActivation(*ClientAs("", rpc::AuthType::None), Asking({kIOPCServer}), false, &reply),
        E_ACCESSDENIED);
    server_->Unregister(kIRemoteSCMActivator);
    EXPECT_EQ(
        RequestActivation(*ClientAs("", rpc::AuthType::None), Asking({kIOPCServer}), false, &reply),
        E_ACCESSDENIED);
    EXPECT_TRUE(classes_.Calls().empty()) << "a refused caller reaches no class";

    // A wrong password fails the NTLM bind itself with SEC_E_LOGON_DENIED, before any activation
    // reaches the service.
    EXPECT_EQ(RequestActivation(*ClientAs("wrong password"), Asking({kIOPCServer}), false, &reply),
              SEC_E_LOGON_DENIED);
    EXPECT_TRUE(classes_.Calls().empty());
}

TEST_F(ActivationService, ClientsOfAnotherComVersionAreRefused) {
    Start();
    ActivationRequest request = Asking({kIOPCServer});
    std::vector<uint8_t> properties;
    // The properties are encoded once and reused, so only the ORPCTHIS version differs between
    // cases.
    ASSERT_EQ(EncodeActivationPropertiesIn(request, &properties), S_OK);
    struct Case {
        ComVersion version;
        HRESULT expected;
    } const cases[] = {{{5, 7}, S_OK},
                       {{5, 1}, S_OK},
                       {{5, 8}, RPC_E_VERSION_MISMATCH},
                       {{6, 0}, RPC_E_VERSION_MISMATCH},
                       {{4, 7}, RPC_E_VERSION_MISMATCH}};
    auto client = ClientAs();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        OrpcThis orpc;
        orpc.version = c.version;
        // The stub is built by hand instead of through RequestActivation so that the version can
        // be set.
        const auto stub = EncodeScmActivatorRequest(kOpRemoteCreateInstance, orpc, properties);
        rpc::CallReply answer;
        ASSERT_EQ(client->Call({kIRemoteSCMActivator, kOpRemoteCreateInstance, stub}, &answer),
                  S_OK);
        OrpcThat that;
        std::vector<uint8_t> out;
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(DecodeScmActivatorResponse(answer.stub, true, &that, &out, &hr));
        EXPECT_EQ(hr, c.expected);
    }
}

TEST_F(ActivationService, MalformedRequestsFaultAndLocalOperationsAreRefused) {
    Start();
    auto client = ClientAs();
    rpc::CallReply answer;
    // Three bytes cannot be decoded as either request, so both interfaces fault with bad stub
    // data.
    const std::vector<uint8_t> junk{1, 2, 3};
    EXPECT_EQ(client->Call({kIRemoteSCMActivator, kOpRemoteCreateInstance, junk}, &answer),
              RPC_X_BAD_STUB_DATA_HR);
    EXPECT_EQ(client->Call({kIActivation, kOpRemoteActivation, junk}, &answer),
              RPC_X_BAD_STUB_DATA_HR);
    for (uint16_t local : {0, 1, 2, 5}) {
        SCOPED_TRACE(local);
        // The junk payload would fault as bad stub data if it were decoded, so this result shows
        // the operation number is checked first.
        EXPECT_EQ(client->Call({kIRemoteSCMActivator, local, junk}, &answer),
                  RPC_S_PROCNUM_OUT_OF_RANGE_HR);
    }
    // Neither malformed requests nor refused operations may reach the class.
    EXPECT_TRUE(classes_.Calls().empty());
}

// ---- python3-impacket's activation client --------------------------------------------------

TEST_F(ActivationService, ImpacketActivatesThroughBothInterfaces) {
    // This test checks for the module itself rather than in SetUp, since the other tests of this
    // fixture need no peer.
    if (!korva::test::HavePythonModule("impacket.dcerpc.v5.dcomrt"))
        GTEST_SKIP() << "python3-impacket is not installed";
    Start();
    const std::string script =
        std::string(KORVA_SOURCE_DIR) + "/tests/dcom/activation_client_peer.py";
    // The two values make the script activate through each of the two interfaces in turn.
    for (const char* call : {"create", "activation"}) {
        SCOPED_TRACE(call);
        const korva::test::ChildResult result = korva::test::RunChild(
            "/usr/bin/python3",
            {script, std::to_string(port_), kDomain, kUser, kPassword,
             "0C0A0B0D-1234-5678-9ABC-DEF012345678", "39C13A4D-011E-11D0-9675-0020AFD8ADB3", call},
            korva::test::Within(60s));
        // Both streams are joined so that a failure message shows whichever one the script wrote
        // to.
        const std::string output = result.out + result.err;
        ASSERT_EQ(result.exitCode, 0) << output;
        EXPECT_NE(output.find(R"("ipid": "0000B001-0102-0304-0506-0708090A0B0C")"),
                  std::string::npos)
            << output;
        // These are the fake's oxid and oid in decimal.
        EXPECT_NE(output.find(R"("oxid": 72623859790382856)"), std::string::npos) << output;
        EXPECT_NE(output.find(R"("oid": 1234605616436508552)"), std::string::npos) << output;
        EXPECT_NE(output.find(R"("remUnknown": "0000A001-1111-2222-3333-444455556666")"),
                  std::string::npos)
            << output;
        // This is the fake's one string binding, as reported by the script.
        EXPECT_NE(output.find(R"("bindings": ["127.0.0.1[40123]"])"), std::string::npos) << output;
    }
    const auto calls = classes_.Calls();
    // Each script run is one activation. The second reached the class through the older interface
    // even though the newer one stayed registered.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& seen : calls) {
        EXPECT_EQ(seen.request.clsid, kClsid);
        EXPECT_EQ(seen.request.iids, std::vector<IID>{kIOPCServer});
        EXPECT_FALSE(seen.classFactory);
    }
}

}  // namespace
}  // namespace korva::dcom::test
