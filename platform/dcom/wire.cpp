// Choosing among an exporter's bindings, resolving OXIDs, and the identity of callbacks.
#include "platform/dcom/detail/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/com/remote_results.h"
#include "platform/dcom/detail/exporter_impl.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/dcom/exporter.h"
#include "platform/kernel/kernel.h"
#include "platform/rpc/client.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace detail {
namespace {

// The port given to any TCP binding that carries no bracketed port of its own.
constexpr uint16_t kResolverPort = 135;

// One mutex guards both AnsweringHosts and AnsweredOxids; ForgetBindingChoices clears both under
// it.
std::mutex& HostsMutex() {
    static std::mutex m;
    return m;
}
// Hosts that answered a successful ResolveOxid; ConnectWire takes the first candidate found here,
// in candidate order, and then skips probing.
std::set<std::string>& AnsweringHosts() {
    static std::set<std::string> hosts;
    return hosts;
}
// The binding that answered for each exporter.
std::map<Oxid, BindingCandidate>& AnsweredOxids() {
    static std::map<Oxid, BindingCandidate> oxids;
    return oxids;
}

// One pair of enclosing brackets is stripped so "[::1]" counts as numeric; whatever inet_pton
// rejects for both families is treated as a name.
bool IsNumericAddress(const std::string& host) {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, bare.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

// Each UTF-16 unit above 0x7F becomes a single '?', so the result has exactly one character per
// unit.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

// Accepts only TCP towers, as "host" (port = defaultPort) or "host[port]". For example,
// "plc7[1025]" gives plc7 and 1025, while "[135]", "plc7[]", "plc7[0]" and "plc7[70000]" are
// refused.
bool ParseBinding(const StringBinding& binding, uint16_t defaultPort, std::string* host,
                  uint16_t* port) {
    if (binding.towerId != kTowerTcp)
        return false;
    const std::string text = Narrow(binding.networkAddress);
    const size_t open = text.find('[');
    if (open == std::string::npos) {
        *host = text;
        *port = defaultPort;
        // An empty address is refused, though host and port have already been written.
        return !text.empty();
    }
    if (text.back() != ']' || open == 0)
        return false;
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
    // Five digits at most keeps std::stoul from overflowing or throwing; the 1..65535 range is
    // checked after.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535)
        return false;
    *host = text.substr(0, open);
    *port = static_cast<uint16_t>(value);
    return true;
}

rpc::ClientOptions ClientOptionsFor(const ProxySecurity& security) {
    rpc::ClientOptions o;
    o.authType = security.authType;
    // Without authentication the level is forced to None, whatever level the caller asked for.
    o.authLevel =
        security.authType == rpc::AuthType::None ? rpc::AuthLevel::None : security.authLevel;
    o.identity = security.identity;
    o.callTimeout = security.callTimeout;
    o.connectTimeout = security.connectTimeout;
    return o;
}

void HostAnswered(const std::string& host) {
    std::lock_guard lock(HostsMutex());
    AnsweringHosts().insert(host);
}

void ForgetBindingChoices() {
    std::lock_guard lock(HostsMutex());
    AnsweringHosts().clear();
    AnsweredOxids().clear();
}

std::vector<BindingCandidate> OrderBindings(const DualStringArray& bindings,
                                            const std::string& reached) {
    std::vector<BindingCandidate> parsed;
    for (const StringBinding& b : bindings.strings) {
        BindingCandidate c;
        if (ParseBinding(b, kResolverPort, &c.host, &c.port))
            parsed.push_back(std::move(c));
    }
    // When the exporter was reached at another machine, bindings that name this computer are
    // dropped, since they would lead here instead of to it.
    const bool reachedHere = reached.empty() || IsThisComputer(reached);
    std::vector<BindingCandidate> out;
    const auto add = [&](BindingCandidate c) {
        if (!reachedHere && IsThisComputer(c.host))
            return;
        if (std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(std::move(c));
    };
    if (!reached.empty())
        for (const BindingCandidate& c : parsed)
            add({reached, c.port});
    for (const BindingCandidate& c : parsed)
        if (IsNumericAddress(c.host))
            add(c);
    for (const BindingCandidate& c : parsed)
        if (!IsNumericAddress(c.host))
            add(c);
    return out;
}

// The binding is chosen in this order: the one recorded for this OXID, then the first candidate
// whose host answered a resolve, then the first that accepts a TCP probe, else the first
// candidate. Only probe winners are recorded, and an OXID of 0 is never looked up or recorded.
HRESULT ConnectWire(const DualStringArray& bindings, const ProxySecurity& security,
                    const std::string& reached, Oxid oxid, std::shared_ptr<rpc::Client>* out) {
    const std::vector<BindingCandidate> candidates = OrderBindings(bindings, reached);
    if (candidates.empty())
        return RPC_S_SERVER_UNAVAILABLE_HR;
    std::optional<BindingCandidate> chosen;
    {
        std::lock_guard lock(HostsMutex());
        if (oxid != 0)
            if (auto it = AnsweredOxids().find(oxid); it != AnsweredOxids().end())
                chosen = it->second;
        for (size_t i = 0; !chosen && i < candidates.size(); ++i)
            if (AnsweringHosts().count(candidates[i].host))
                chosen = candidates[i];
    }
    // A lone candidate is used without any probe.
    if (!chosen && candidates.size() > 1) {
        // Each probe waits at most the smaller of the two timeouts, so n unreachable candidates
        // cost up to n times that.
        const auto deadline = std::min(security.connectTimeout, kBindingConnectDeadline);
        for (const BindingCandidate& c : candidates) {
            if (SUCCEEDED(rpc::ProbeTcp(c.host, c.port, deadline))) {
                chosen = c;
                break;
            }
        }
        ClearFailureNote();  // the first call notes its own failure
        if (chosen && oxid != 0) {
            std::lock_guard lock(HostsMutex());
            AnsweredOxids()[oxid] = *chosen;
        }
    }
    // Even when every probe failed, S_OK is returned with the first candidate, so an unreachable
    // exporter is not reported by this function.
    const BindingCandidate& pick = chosen ? *chosen : candidates.front();
    *out = rpc::Client::Shared(pick.host, pick.port, ClientOptionsFor(security));
    return S_OK;
}

// The first resolver binding that parses names the host. If none parses, the credential lookup is
// made with an empty host.
ProxySecurity CallbackSecurity(const DualStringArray& resolver) {
    ProxySecurity s;
    std::string host;
    uint16_t port = 0;
    for (const StringBinding& b : resolver.strings) {
        if (ParseBinding(b, kResolverPort, &host, &port))
            break;
    }
    HRESULT why = S_OK;
    if (auto identity = rpc::LookupCredentials(host, &why)) {
        s.identity = *identity;
    } else {
        // No account for that machine: call back without authentication, which the client
        // accepts only where it is configured to.
        s.authType = rpc::AuthType::None;
        s.authLevel = rpc::AuthLevel::None;
    }
    return s;
}

}  // namespace detail

// Candidates are tried in OrderBindings order. Only RPC_S_SERVER_UNAVAILABLE_HR moves on to the
// next one, and any other outcome returns at once. With no usable binding, the result is
// RPC_S_SERVER_UNAVAILABLE_HR.
HRESULT ResolveOxid(const DualStringArray& resolver, Oxid oxid, const ProxySecurity& security,
                    OxidBindings* out) {
    if (!out)
        return E_POINTER;
    HRESULT last = RPC_S_SERVER_UNAVAILABLE_HR;
    // Addresses before names: no name is looked up once an address answered.
    for (const detail::BindingCandidate& c : detail::OrderBindings(resolver, {})) {
        const std::string& host = c.host;
        const uint16_t port = c.port;
        auto client = rpc::Client::Shared(host, port, detail::ClientOptionsFor(security));
        // The ResolveOxid2 request: the OXID, a count of one protocol sequence, its conformance,
        // and the TCP tower id.
        NdrWriter w;
        w.U64(oxid);
        w.U16(1);
        w.Conformance(1);
        w.U16(kTowerTcp);
        rpc::CallReply reply;
        last =
            client->Call({{IID_IObjectExporter, 0, 0}, detail::kOpResolveOxid2, w.Data()}, &reply);
        if (last == RPC_S_SERVER_UNAVAILABLE_HR)
            continue;  // try the next address
        // Resolvers answer an unknown OXID with this status, as a fault or as the result.
        if (reply.fault == kOrInvalidOxid)
            return RPC_E_INVALID_OXID;
        if (FAILED(last))
            return last;
        if (reply.fault)
            return rpc::FaultToHResult(reply.fault);
        // The reply is read in wire order: the optional binding array, the IRemUnknown IPID, the
        // hint, the version, then the status. r.Ok() is checked before the status is trusted.
        NdrReader r(reply.stub, reply.littleEndian);
        OxidBindings result;
        r.TopLevelUnique([&result](NdrReader& r) { ReadDualStringArray(r, &result.bindings); });
        result.remUnknown = r.Guid();
        r.U32();  // authentication hint
        result.version.major = r.U16();
        result.version.minor = r.U16();
        const uint32_t status = r.U32();
        if (!r.Ok())
            return r.Status();
        if (status == kOrInvalidOxid)
            return RPC_E_INVALID_OXID;
        if (status != 0)
            return rpc::FaultToHResult(status);
        // Only a fully successful resolve marks the host as answering, which ConnectWire prefers
        // later. The `reached` field records which host answered, for passing to OrderBindings.
        detail::HostAnswered(host);
        result.reached = host;
        *out = std::move(result);
        return S_OK;
    }
    return last;
}

}  // namespace korva::dcom
