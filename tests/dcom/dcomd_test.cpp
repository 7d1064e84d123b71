// The activation service dcomd: its configuration, which classes it hosts for whom, the
// supervision of its surrogates (a crashing one never takes the service down and is replaced),
// and the program itself on loopback with a stand-in surrogate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "opc/opc_common.h"
#include "platform/com/com.h"
#include "platform/dcom/activation_service.h"
#include "platform/registry/registry.h"
#include "tests/support/dcomd_service.h"
#include "tests/support/private_registry.h"
#include "tools/dcomd/class_policy.h"
#include "tools/dcomd/config.h"
#include "tools/dcomd/surrogates.h"

extern char** environ;

namespace korva::dcomd {
namespace {

using namespace std::chrono_literals;
using dcom::ActivationReply;
using dcom::ActivationRequest;

constexpr CLSID kHosted = MakeGuid("0C0A0B0D-1234-5678-9ABC-DEF012345678");
constexpr IID kIOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
constexpr IID kCrashIid = MakeGuid("DEADDEAD-0000-0000-0000-000000000000");

std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Every test process works on a registry of its own: the tests register and unregister the
// simulation server, and tests run side by side.
class PrivateRegistryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { registry_ = std::make_unique<test::PrivateRegistry>(); }
    void TearDown() override { registry_.reset(); }

  private:
    std::unique_ptr<test::PrivateRegistry> registry_;
};
const ::testing::Environment* const kPrivateRegistry =
    ::testing::AddGlobalTestEnvironment(new PrivateRegistryEnvironment);

// ---- configuration ------------------------------------------------------------------------------

TEST(DcomdConfig, ReadsEveryKey) {
    Config c;
    std::string error;
    ASSERT_TRUE(
        ReadConfigText("# the service\n"
                       "listen = 127.0.0.1:1350\n"
                       "listen = [::1]:0   # and IPv6\n"
                       "users = /etc/korva/users\n"
                       "surrogate = /opt/s\n"
                       "registry = /var/lib/korva/registry\n"
                       "minimum_level = integrity\n"
                       "allow_ntlmv1 = yes\n"
                       "activation_timeout = 5\n"
                       "ping_period = 2\n"
                       "log = debug\n"
                       "log_target = journal\n",
                       &c, &error))
        << error;
    EXPECT_EQ(c.listen, (std::vector<Endpoint>{{"127.0.0.1", 1350}, {"::1", 0}}));
    EXPECT_EQ(c.usersFile, "/etc/korva/users");
    EXPECT_EQ(c.surrogate, "/opt/s");
    EXPECT_EQ(c.registry, "/var/lib/korva/registry");
    EXPECT_EQ(c.minimumLevel, rpc::AuthLevel::Integrity);
    EXPECT_TRUE(c.allowNtlmV1);
    EXPECT_EQ(c.activationTimeout, 5s);
    EXPECT_EQ(c.pingPeriod, 2s);
    EXPECT_TRUE(c.debug);
    EXPECT_EQ(c.logTarget, Config::LogTarget::Journal);
}

TEST(DcomdConfig, RefusesWhatItCannotMean) {
    const char* bad[] = {"listen = 127.0.0.1",     "listen = ::1:135",     "listen = host:70000",
                         "minimum_level = packet", "allow_ntlmv1 = maybe", "activation_timeout = 0",
                         "ping_period = soon",     "colour = blue",        "just some words",
                         "log_target = syslog"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Config c;
        std::string error;
        EXPECT_FALSE(ReadConfigText(std::string("\n") + text + "\n", &c, &error));
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
}

// ---- which classes, for whom ---------------------------------------------------------------

void RegisterClass(const CLSID& clsid, bool hosted, std::optional<uint32_t> remote,
                   std::optional<RegValue> users) {
    const std::string id = Narrow(GuidToString(clsid));
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id + "\\InprocServer32", true));
    ASSERT_TRUE(reg.WriteString("", "/opt/modules/libserver.so"));
    if (!hosted)
        return;
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id, true));
    ASSERT_TRUE(reg.WriteString("AppID", id));
    ASSERT_TRUE(reg.OpenKey("\\AppID\\" + id, true));
    ASSERT_TRUE(reg.WriteString("DllSurrogate", ""));
    if (remote) {
        ASSERT_TRUE(reg.WriteInteger("RemoteActivation", *remote));
    }
    if (users) {
        ASSERT_TRUE(reg.WriteValue("ActivateUsers", *users));
    }
}

RegValue MultiString(std::vector<std::string> items) {
    RegValue v;
    v.type = REG_MULTI_SZ;
    v.data = MultiStringData(items);
    return v;
}

RegValue Text(std::string text) {
    RegValue v;
    v.type = REG_SZ;
    v.text = std::move(text);
    return v;
}

TEST(DcomdClassPolicy, HostsOnlyWhatIsRegisteredForItAndOnlyForWhomItSays) {
    struct Case {
        const char* name;
        bool registered, hosted;
        std::optional<uint32_t> remote;
        std::optional<RegValue> users;
        const char* user;
        bool local;
        HRESULT expected;
    } const cases[] = {
        {"not registered", false, false, {}, {}, "PLANT\\eng", true, REGDB_E_CLASSNOTREG},
        {"in-process use only", true, false, {}, {}, "PLANT\\eng", true, REGDB_E_CLASSNOTREG},
        {"local use, from this computer", true, true, {}, {}, "PLANT\\eng", true, S_OK},
        {"local use, from another machine",
         true,
         true,
         {},
         {},
         "PLANT\\eng",
         false,
         E_ACCESSDENIED},
        {"remote use, from another machine", true, true, 1u, {}, "PLANT\\eng", false, S_OK},
        {"remote switched off", true, true, 0u, {}, "PLANT\\eng", false, E_ACCESSDENIED},
        {"a list naming the user", true, true, 1u, MultiString({"OTHER\\x", "plant\\ENG"}),
         "PLANT\\eng", false, S_OK},
        {"a list naming another domain's user", true, true, 1u, MultiString({"OTHER\\eng"}),
         "PLANT\\eng", false, E_ACCESSDENIED},
        {"a list naming the user of any domain", true, true, 1u, Text("x; eng"), "PLANT\\eng",
         false, S_OK},
        {"a list of everyone", true, true, 1u, Text("*"), "PLANT\\eng", false, S_OK},
        {"an empty list", true, true, 1u, MultiString({}), "PLANT\\eng", true, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLSID clsid{};
        clsid.Data1 = static_cast<uint32_t>(0x100 + (&c - cases));
        if (c.registered)
            RegisterClass(clsid, c.hosted, c.remote, c.users);
        ClassPolicy policy;
        HRESULT hr = LookUpClass(clsid, &policy);
        if (SUCCEEDED(hr))
            hr = MayActivate(policy, c.user, c.local);
        EXPECT_EQ(hr, c.expected);
    }
}

TEST(DcomdClassPolicy, TellsLoopbackPeers) {
    EXPECT_TRUE(IsLoopbackPeer("127.0.0.1:40312"));
    EXPECT_TRUE(IsLoopbackPeer("127.1.2.3:1"));
    EXPECT_TRUE(IsLoopbackPeer("[::1]:5000"));
    EXPECT_TRUE(IsLoopbackPeer("[::ffff:127.0.0.1]:5000"));
    EXPECT_FALSE(IsLoopbackPeer("10.0.0.2:40312"));
    EXPECT_FALSE(IsLoopbackPeer("[fe80::1]:5000"));
    EXPECT_FALSE(IsLoopbackPeer("128.0.0.1:1"));
}

// ---- surrogates ---------------------------------------------------------------------------------

Surrogates::Options FakeSurrogate(std::vector<std::string> arguments = {},
                                  std::vector<std::string>* log = nullptr) {
    Surrogates::Options o;
    o.program = FAKE_SURROGATE;
    o.arguments = std::move(arguments);
    o.timeout = 10s;
    o.log = [log](LogPriority, std::string_view line) {
        if (log)
            log->emplace_back(line);
    };
    return o;
}

ActivationRequest Asking(std::vector<IID> iids) {
    ActivationRequest r;
    r.clsid = kHosted;
    r.iids = std::move(iids);
    return r;
}

// The process id the stand-in surrogate put into the answer's IPID.
pid_t AnsweredBy(const ActivationReply& reply) {
    dcom::ObjRef ref;
    if (reply.interfaces.empty() || FAILED(dcom::DecodeObjRef(reply.interfaces[0].objref, &ref)))
        return 0;
    return static_cast<pid_t>(ref.std.ipid.Data1);
}

TEST(DcomdSurrogates, OneSurrogatePerClassKeptBetweenActivations) {
    Surrogates surrogates(FakeSurrogate());
    ActivationReply first, second, factory;
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &first),
              S_OK);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &second),
              S_OK);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), true, &factory),
              S_OK);
    const pid_t pid = surrogates.ProcessOf(kHosted);
    EXPECT_NE(pid, 0);
    EXPECT_EQ(AnsweredBy(first), pid);
    EXPECT_EQ(AnsweredBy(second), pid);
    EXPECT_EQ(AnsweredBy(factory), pid);
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(factory.interfaces[0].objref, &ref), S_OK);
    EXPECT_EQ(ref.std.oid, 1u) << "the class object was asked for";
    EXPECT_EQ(surrogates.ProcessOf(MakeGuid("11111111-0000-0000-0000-000000000000")), 0)
        << "no surrogate for a class never activated";
}

TEST(DcomdSurrogates, ACrashedOrKilledSurrogateIsReplaced) {
    std::vector<std::string> log;
    Surrogates surrogates(FakeSurrogate({}, &log));
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t first = surrogates.ProcessOf(kHosted);

    // Killed between activations: the next one starts a new surrogate.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    const pid_t second = surrogates.ProcessOf(kHosted);
    EXPECT_NE(second, first);
    EXPECT_EQ(AnsweredBy(reply), second);

    // Crashing in the activation itself: the module fails again in the second surrogate, so
    // the activation fails, but the service goes on and so does the class.
    EXPECT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kCrashIid}), false, &reply),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
              S_OK);
    EXPECT_NE(AnsweredBy(reply), second);
    EXPECT_EQ(AnsweredBy(reply), surrogates.ProcessOf(kHosted));
    // Every surrogate that ended was reaped, none left behind as a zombie.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
    EXPECT_EQ(waitpid(second, nullptr, WNOHANG), -1);
    EXPECT_FALSE(log.empty());
}

TEST(DcomdSurrogates, SurrogatesThatCannotStartOrAnswerFailTheActivation) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
    } const cases[] = {
        {"refuses to start", FAKE_SURROGATE, {"--fail-start"}},
        {"never answers", FAKE_SURROGATE, {"--silent"}},
        {"no such program", "/nonexistent/dcomd-surrogate", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Surrogates::Options o = FakeSurrogate(c.arguments);
        o.program = c.program;
        o.timeout = 300ms;  // a deadline, not a wait: the silent surrogate is ended at it
        Surrogates surrogates(o);
        ActivationReply reply;
        EXPECT_EQ(
            surrogates.Activate(kHosted, "", "PLANT\\eng", Asking({kIOPCServer}), false, &reply),
            CO_E_SERVER_EXEC_FAILURE);
        EXPECT_EQ(surrogates.ProcessOf(kHosted), 0);
    }
}

// ---- regsvr's registration for the service -----------------------------------------------

int RunRegsvr(std::vector<std::string> args) {
    args.insert(args.begin(), {REGSVR_PROGRAM, "-s"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DcomdRegsvr, RegistersAModuleForLocalOrRemoteUseAndUnregistersIt) {
    struct Case {
        const char* option;
        bool remote;
    } const cases[] = {{"--local", false}, {"--remote", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_EQ(RunRegsvr({c.option, OPCSIM_MODULE}), 0);
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
        ClassPolicy policy;
        ASSERT_EQ(LookUpClass(clsid, &policy), S_OK);
        EXPECT_EQ(policy.remote, c.remote);
        EXPECT_FALSE(policy.users.has_value());
        EXPECT_EQ(MayActivate(policy, "PLANT\\eng", false), c.remote ? S_OK : E_ACCESSDENIED);

        ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
        EXPECT_EQ(LookUpClass(clsid, &policy), REGDB_E_CLASSNOTREG);
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        EXPECT_FALSE(reg.KeyExists("\\AppID\\" + Narrow(GuidToString(clsid))))
            << "nothing of the hosting is left behind";
    }
    // Plain registration is for in-process use only.
    ASSERT_EQ(RunRegsvr({OPCSIM_MODULE}), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    ClassPolicy policy;
    EXPECT_EQ(LookUpClass(clsid, &policy), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(RunRegsvr({"-u", "--remote", OPCSIM_MODULE}), 2) << "-u takes no hosting option";
}

// ---- the program --------------------------------------------------------------------------------

// dcomd started in the foreground on a free loopback port.
class DcomdProgram : public ::testing::Test {
  protected:
    void SetUp() override { Start(FAKE_SURROGATE); }
    void TearDown() override { service_.reset(); }
    void Start(const std::string& surrogate) {
        test::DcomdService::Options o;
        o.surrogate = surrogate;
        service_.emplace(o);
        ASSERT_TRUE(service_->started()) << "dcomd did not start";
    }
    std::unique_ptr<rpc::Client> ClientAs(std::string password) {
        rpc::ClientOptions o;
        o.authType = rpc::AuthType::Ntlm;
        o.authLevel = rpc::AuthLevel::Integrity;
        o.identity = {test::kDcomdDomain, test::kDcomdUser, std::move(password)};
        o.callTimeout = 20s;
        return std::make_unique<rpc::Client>("127.0.0.1", service_->port(), o);
    }

    std::optional<test::DcomdService> service_;
};

TEST_F(DcomdProgram, ActivatesRegisteredClassesForItsUsersAndStopsOnSigterm) {
    RegisterClass(kHosted, true, {}, {});
    ActivationReply reply;
    ASSERT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), Asking({kIOPCServer}), false,
                                      &reply),
              S_OK);
    EXPECT_NE(AnsweredBy(reply), 0) << "answered by a surrogate";
    EXPECT_NE(AnsweredBy(reply), service_->pid()) << "not by the service itself";
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(reply.interfaces[0].objref, &ref), S_OK);
    EXPECT_EQ(ref.std.publicRefs, std::string("PLANT\\engineer").size())
        << "the surrogate was told who activated";

    EXPECT_EQ(dcom::RequestActivation(*ClientAs("wrong"), Asking({kIOPCServer}), false, &reply),
              E_ACCESSDENIED);
    ActivationRequest unknown = Asking({kIOPCServer});
    unknown.clsid = MakeGuid("99999999-0000-0000-0000-000000000000");
    EXPECT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), unknown, false, &reply),
              REGDB_E_CLASSNOTREG);

    // A module crashing its surrogate leaves the service serving.
    EXPECT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), Asking({kCrashIid}), false,
                                      &reply),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(dcom::RequestActivation(*ClientAs(test::kDcomdPassword), Asking({kIOPCServer}), false,
                                      &reply),
              S_OK);

    EXPECT_EQ(service_->Stop(SIGTERM), 0);
}

// ---- the real surrogate, hosting the simulation server ----------------------------------------

TEST(DcomdSurrogateProgram, HostsTheSimulationServerAndAnswersItsObjectReferences) {
    ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    char dir[] = "/tmp/korva-surrogate-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string users = std::string(dir) + "/users";
    std::ofstream(users) << "PLANT:engineer:pw\n";
    chmod(users.c_str(), 0600);

    Surrogates::Options o;
    o.program = SURROGATE_PROGRAM;
    o.arguments = {"--listen", "127.0.0.1", "--users", users};
    o.timeout = 20s;
    Surrogates surrogates(o);
    ActivationRequest request;
    request.clsid = clsid;
    const IID kMissing = MakeGuid("11111111-2222-3333-4444-555555555555");
    request.iids = {IID_IConnectionPointContainer, kMissing};
    ActivationReply reply;
    ASSERT_EQ(surrogates.Activate(clsid, "", "PLANT\\engineer", request, false, &reply), S_OK);
    ASSERT_EQ(reply.interfaces.size(), 2u);
    EXPECT_EQ(reply.interfaces[1].result, E_NOINTERFACE);
    ASSERT_EQ(reply.interfaces[0].result, S_OK);
    dcom::ObjRef ref;
    ASSERT_EQ(dcom::DecodeObjRef(reply.interfaces[0].objref, &ref), S_OK);
    EXPECT_EQ(ref.iid, IID_IConnectionPointContainer);
    EXPECT_EQ(ref.std.oxid, reply.oxid) << "the object lives in the surrogate's exporter";
    EXPECT_EQ(ref.std.publicRefs, 5u);
    ASSERT_FALSE(reply.oxidBindings.strings.empty());
    EXPECT_TRUE(reply.oxidBindings.strings[0].networkAddress.starts_with(u"127.0.0.1["));
    EXPECT_NE(reply.remUnknown, GUID{});

    // The class object too, and a surrogate for a class it cannot host does not start.
    ASSERT_EQ(surrogates.Activate(
                  clsid, "", "PLANT\\engineer",
                  [&] {
                      ActivationRequest f = request;
                      f.iids = {IID_IClassFactory};
                      return f;
                  }(),
                  true, &reply),
              S_OK);
    EXPECT_EQ(reply.interfaces[0].result, S_OK);
    const CLSID unknown = MakeGuid("99999999-0000-0000-0000-000000000000");
    request.clsid = unknown;
    EXPECT_EQ(surrogates.Activate(unknown, "", "PLANT\\engineer", request, false, &reply),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
    std::filesystem::remove_all(dir);
}

// ---- the service with its real surrogate, hosting the simulation server ----------------------

// dcomd with dcomd-surrogate, the simulation server registered for local use, and this process
// as a client of this computer's service (KORVA_DCOM_PORT, a credentials file).
class DcomdHostsOpcSim : public DcomdProgram {
  protected:
    void SetUp() override {
        ASSERT_EQ(RunRegsvr({"--local", OPCSIM_MODULE}), 0);
        Start(SURROGATE_PROGRAM);
        service_->UseFromThisProcess();
    }
};

// Through the service to the surrogate's object and back: the container finds the shutdown
// connection point, whose interface is the one asked for.
HRESULT AskShutdownPoint(IConnectionPointContainer* container) {
    ComPtr<IConnectionPoint> point;
    HRESULT hr = container->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    IID iid{};
    hr = point->GetConnectionInterface(&iid);
    if (SUCCEEDED(hr) && iid != IID_IOPCShutdown)
        return E_UNEXPECTED;
    return hr;
}

// Kills the process that serves `clsid` for `container`: calls on the old object fail, and a
// new activation is served by a new process, which the service started.
void ExpectReplacedAfterKill(const test::DcomdService& service, const CLSID& clsid,
                             ComPtr<IConnectionPointContainer>& container) {
    const pid_t server = service.SurrogateOf(clsid);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_TRUE(FAILED(AskShutdownPoint(container.Get())));
    container = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.AsOut()),
              S_OK);
    EXPECT_EQ(AskShutdownPoint(container.Get()), S_OK);
    EXPECT_NE(service.SurrogateOf(clsid), server);
    container = nullptr;
}

TEST_F(DcomdHostsOpcSim, LocalServerObjectsLiveInTheSurrogateAndSurviveItsRestart) {
    ComInit com(COINIT_MULTITHREADED);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPCSim.Server", &clsid), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.AsOut()),
              S_OK);
    EXPECT_EQ(AskShutdownPoint(container.Get()), S_OK);

    // The surrogate killed: calls on the old object fail (within their deadline), and a new
    // activation is served by the surrogate the service starts again.
    ExpectReplacedAfterKill(*service_, clsid, container);
    ASSERT_EQ(RunRegsvr({"-u", OPCSIM_MODULE}), 0);
}

// ---- the service starting a local server program ----------------------------------------------

// A class served by a program of its own: LocalServer32 and, when `withAppId`, an application key
// without DllSurrogate.
void RegisterLocalServer(const CLSID& clsid, const std::string& program, bool withAppId) {
    const std::string id = Narrow(GuidToString(clsid));
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id + "\\LocalServer32", true));
    ASSERT_TRUE(reg.WriteString("", program));
    if (!withAppId)
        return;
    ASSERT_TRUE(reg.OpenKey("\\CLSID\\" + id, true));
    ASSERT_TRUE(reg.WriteString("AppID", id));
    ASSERT_TRUE(reg.OpenKey("\\AppID\\" + id, true));
}

TEST(DcomdClassPolicy, AProgramOfItsOwnIsServedWhenItsApplicationIsRegistered) {
    const CLSID bare = MakeGuid("5e1f0001-0000-0000-0000-000000000000");
    const CLSID withApp = MakeGuid("5e1f0002-0000-0000-0000-000000000000");
    RegisterLocalServer(bare, "/opt/bin/server", false);
    RegisterLocalServer(withApp, "/opt/bin/server", true);
    ClassPolicy policy;
    EXPECT_EQ(LookUpClass(bare, &policy), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(LookUpClass(withApp, &policy), S_OK);
    EXPECT_EQ(policy.program, "/opt/bin/server");
    EXPECT_EQ(policy.module, "");
    EXPECT_EQ(MayActivate(policy, "PLANT\\eng", false), E_ACCESSDENIED) << "for local use only";
}

TEST_F(DcomdProgram, StartsALocalServerProgramAndStartsItAgainAfterItDied) {
    Start(SURROGATE_PROGRAM);
    service_->UseFromThisProcess();
    const CLSID clsid = MakeGuid("5e1f0003-0000-0000-0000-000000000000");
    RegisterLocalServer(clsid, LOCAL_SERVER_FIXTURE, true);
    ComInit com(COINIT_MULTITHREADED);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.AsOut()),
              S_OK);
    EXPECT_EQ(AskShutdownPoint(container.Get()), S_OK);
    const pid_t server = service_->SurrogateOf(clsid);
    ASSERT_GT(server, 0);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/exe"),
              std::filesystem::path(LOCAL_SERVER_FIXTURE))
        << "the registered program itself serves the class";

    // Killed: the next activation starts the program again.
    ExpectReplacedAfterKill(*service_, clsid, container);
}

// A server whose replies carry fewer elements than the client asked for: the client's call fails
// with bad stub data, and `opc read` says so, shows no value and fails.
TEST_F(DcomdProgram, RepliesShorterThanTheCountAskedForFailTheClientsCall) {
    Start(SURROGATE_PROGRAM);
    struct Case {
        CLSID clsid;
        const char* failure;
    } const cases[] = {
        {MakeGuid("5e1f0101-0000-0000-0000-000000000001"), "cannot read item \"Registers.R8\""},
        {MakeGuid("5e1f0101-0000-0000-0000-000000000002"), "cannot add item \"Registers.R8\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        RegisterLocalServer(c.clsid, SHORT_REPLY_SERVER, true);
        // Programs of this computer reach the class through the service only where its
        // application names a surrogate; the service still prefers the program.
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        ASSERT_TRUE(reg.OpenKey("\\AppID\\" + Narrow(GuidToString(c.clsid)), false));
        ASSERT_TRUE(reg.WriteString("DllSurrogate", ""));
        test::ChildOptions options;
        options.environment = service_->ClientEnvironment();
        const test::ChildResult read = test::RunChild(
            OPC_PROGRAM, {"read", Narrow(GuidToString(c.clsid)), "Registers.R8", "-o", "csv"},
            options);
        EXPECT_NE(read.exitCode, 0) << read.out;
        EXPECT_NE(read.err.find(c.failure), std::string::npos) << read.err;
        EXPECT_NE(read.err.find("RPC_X_BAD_STUB_DATA"), std::string::npos) << read.err;
        EXPECT_NE(read.out.find("Registers.R8,,,,,RPC_X_BAD_STUB_DATA"), std::string::npos)
            << read.out;
    }
}

}  // namespace
}  // namespace korva::dcomd
