// The activation service put together.
#include "tools/dcomd/service.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/com/com.h"
#include "platform/com/remote_results.h"
#include "platform/dcom/activation_service.h"
#include "tools/dcomd/class_policy.h"
#include "tools/dcomd/startup.h"

namespace korva::dcomd {

namespace {

// Keeps the low byte of each UTF-16 code unit, so ASCII text comes through unchanged; in this file
// it only feeds log lines.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += static_cast<char>(c);
    return out;
}

// Spells the level the way the surrogate's --minimum-level expects it; Integrity, and any level
// the switch does not name, falls through to "integrity".
std::string LevelName(rpc::AuthLevel level) {
    switch (level) {
        case rpc::AuthLevel::None:
            return "none";
        case rpc::AuthLevel::Connect:
            return "connect";
        case rpc::AuthLevel::Privacy:
            return "privacy";
        default:
            return "integrity";
    }
}

}  // namespace

// Takes the running program's own path from /proc/self/exe and swaps its file name for
// dcomd-surrogate, so /usr/bin/dcomd gives /usr/bin/dcomd-surrogate.
std::string DefaultSurrogate() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, only the bare program name is returned.
    if (ec)
        return "dcomd-surrogate";
    return (self.parent_path() / "dcomd-surrogate").string();
}

Service::Service(Config config, Log log) : config_(std::move(config)), log_(std::move(log)) {
    // With no endpoint configured, the service listens on every IPv4 address at port 135. The
    // default must be in place first, because the surrogates' --listen below is derived from this
    // list.
    if (config_.listen.empty())
        config_.listen.push_back({"0.0.0.0", 135});
    Surrogates::Options s;
    s.program = config_.surrogate.empty() ? DefaultSurrogate() : config_.surrogate;
    s.timeout = config_.activationTimeout;
    s.log = log_;
    // The surrogates' exporters listen where the service does and admit the same users.
    s.arguments = {"--listen",        SurrogateListenAddress(config_.listen),
                   "--ping-period",   std::to_string(config_.pingPeriod.count()),
                   "--minimum-level", LevelName(config_.minimumLevel)};
    if (!config_.usersFile.empty()) {
        s.arguments.push_back("--users");
        s.arguments.push_back(config_.usersFile);
    }
    if (config_.allowNtlmV1)
        s.arguments.push_back("--allow-ntlmv1");
    const rpc::ConnectionLimits& limits = config_.connections;
    // Every value is a size_t, with the timeout's count converted, so the braced list has a single
    // pair type. Each limit becomes two arguments: for example, a maxConnections of 64 gives
    // "--max-connections" "64".
    for (const auto& [name, value] :
         {std::pair{"--max-connections", limits.maxConnections},
          {"--max-pending-connections", limits.maxPendingConnections},
          {"--max-pending-per-address", limits.maxPendingPerHost},
          {"--logon-timeout-ms", size_t(limits.logonTimeout.count())},
          {"--request-memory", limits.requestMemory},
          {"--max-interfaces-per-client", config_.maxInterfacesPerClient},
          {"--max-ping-sets-per-client", config_.maxPingSetsPerClient}}) {
        s.arguments.push_back(name);
        s.arguments.push_back(std::to_string(value));
    }
    // How long each class's surrogate stays after its last object: the class's own setting
    // (by CLSID or ProgID, looked up when its surrogate starts), else the service's.
    s.classArguments = [all = config_.linger, classes = config_.classLinger](const CLSID& clsid) {
        // The lambda holds its own copies of both settings, so it does not read config_ when
        // Surrogates calls it; it starts from the service-wide value.
        std::chrono::seconds linger = all;
        // Every entry is checked, and a later match overrides an earlier one. A name that does not
        // parse or resolve is skipped. For example, a linger of 300 plus an entry naming this
        // class's ProgID with 60 gives "--linger" "60".
        for (const auto& [name, seconds] : classes) {
            // Widens each byte of the name into one char16_t.
            const std::u16string wide(name.begin(), name.end());
            CLSID named{};
            const HRESULT hr = name.starts_with('{') ? CLSIDFromString(wide.c_str(), &named)
                                                     : CLSIDFromProgID(wide.c_str(), &named);
            if (SUCCEEDED(hr) && named == clsid)
                linger = seconds;
        }
        return std::vector<std::string>{"--linger", std::to_string(linger.count())};
    };
    // Surrogates is built here, before Start registers the activator, so Activate always finds it.
    surrogates_ = std::make_unique<Surrogates>(std::move(s));
}

Service::~Service() {
    // Stops the server first, while log_ and surrogates_, which its callbacks use, still exist.
    Stop();
}

HRESULT Service::Start() {
    rpc::ServerOptions o;
    o.security.usersFile = config_.usersFile;
    o.security.minimumLevel = config_.minimumLevel;
    o.security.allowNtlmV1 = config_.allowNtlmV1;
    // The server's security messages go to the service log at Warning priority.
    o.security.log = [this](std::string_view line) { log_(LogPriority::Warning, line); };
    o.limits = config_.connections;
    server_ = std::make_unique<rpc::Server>(o);
    dcom::Activator activator;
    // The callback captures this, so the Service must outlive server_. Each activation request is
    // routed through Activate below.
    activator.activate = [this](const dcom::Activator::Caller& caller,
                                const dcom::ActivationRequest& request, bool classFactory,
                                dcom::ActivationReply* reply) {
        return Activate(caller, request, classFactory, reply);
    };
    dcom::RegisterActivationService(*server_, std::move(activator));
    // The endpoint mapper is put on the same server before any endpoint is listened on.
    mapper_ = std::make_unique<EndpointMapper>(*server_);
    for (const Endpoint& e : config_.listen) {
        // Listen reports the port actually bound; that port, not e.port, is what the mapper and
        // BoundPorts() get.
        uint16_t port = 0;
        const HRESULT hr = server_->Listen(e.address, e.port, &port);
        // The first failure ends Start. Endpoints bound before it are not closed here.
        if (FAILED(hr)) {
            log_(LogPriority::Error, "cannot listen on " + e.address + ":" +
                                         std::to_string(e.port) + ": " + WhyCannotListen(e));
            return hr;
        }
        ports_.push_back(port);
        mapper_->AddEndpoint(e.address, port);
        log_(LogPriority::Notice, "listening on " + e.address + ":" + std::to_string(port));
    }
    return S_OK;
}

void Service::Stop() {
    // Does nothing before Start, since server_ is only created there.
    if (server_)
        server_->Stop();
}

HRESULT Service::Activate(const dcom::Activator::Caller& caller,
                          const dcom::ActivationRequest& request, bool classFactory,
                          dcom::ActivationReply* reply) {
    const std::string& user = caller.user;
    const std::string& peer = caller.peerAddress;
    const std::string clsid = Narrow(GuidToString(request.clsid));
    const auto refuse = [&](HRESULT hr, const std::string& why) {
        log_(LogPriority::Warning,
             "activation of " + clsid + " by " + user + " from " + peer + " refused: " + why);
        return hr;
    };
    ClassPolicy policy;
    // The checks run in order: the registration, then who may activate, then the surrogate. Each
    // refusal is logged with the caller's user and address and returns its HRESULT unchanged.
    HRESULT hr = LookUpClass(request.clsid, &policy);
    if (hr == REGDB_E_CLASSNOTREG)
        return refuse(hr, WhyNotHosted(request.clsid));
    if (FAILED(hr))
        return refuse(hr, "the class registration cannot be read: " + DescribeHResult(hr));
    // Whether the peer is loopback is judged from its address, so a class registered with --local
    // refuses every other peer with RPC_E_REMOTE_DISABLED.
    hr = MayActivate(policy, user, IsLoopbackPeer(peer));
    if (hr == RPC_E_REMOTE_DISABLED)
        return refuse(hr,
                      "the class is registered for this computer only (regsvr --local): "
                      "register it with --remote to serve other machines");
    if (FAILED(hr))
        return refuse(hr, user + " is not named in the class's ActivateUsers");
    // The program named in the class's policy goes to Surrogates, which fills reply.
    hr = surrogates_->Activate(request.clsid, policy.program, user, request, classFactory, reply);
    if (FAILED(hr))
        return refuse(hr, "the surrogate answered " + DescribeHResult(hr));
    // The objects are bound to the account that activated them, so the client must come back
    // to them as that account: the hint is never below the level it activated at (a hint of
    // "none" sends clients such as python3-impacket to their own objects unauthenticated, as
    // a stranger).
    reply->authnHint = static_cast<uint32_t>(
        std::max({caller.level, config_.minimumLevel,
                  caller.user.empty() ? rpc::AuthLevel::None : rpc::AuthLevel::Connect}));
    // Only in debug mode is each successful activation logged.
    if (config_.debug) {
        // Where the client must reach the server next: a firewall has to let that port in too.
        std::string bindings;
        // Joins the exporter bindings' network addresses with single spaces.
        for (const dcom::StringBinding& b : reply->oxidBindings.strings)
            bindings += (bindings.empty() ? "" : " ") + Narrow(b.networkAddress);
        log_(LogPriority::Debug, "activated " + clsid + " for " + user + " from " + peer +
                                     "; the client calls the server at " + bindings);
    }
    return S_OK;
}

}  // namespace korva::dcomd
