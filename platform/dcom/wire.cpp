// Choosing among an exporter's bindings, resolving OXIDs, and the identity of callbacks.
#include "platform/dcom/detail/wire.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/dcom/detail/exporter_impl.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/dcom/exporter.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace detail {
namespace {

constexpr uint16_t kResolverPort = 135;

std::mutex& HostsMutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& AnsweringHosts() {
    static std::set<std::string> hosts;
    return hosts;
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

bool ParseBinding(const StringBinding& binding, uint16_t defaultPort, std::string* host,
                  uint16_t* port) {
    if (binding.towerId != kTowerTcp)
        return false;
    const std::string text = Narrow(binding.networkAddress);
    const size_t open = text.find('[');
    if (open == std::string::npos) {
        *host = text;
        *port = defaultPort;
        return !text.empty();
    }
    if (text.back() != ']' || open == 0)
        return false;
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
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

HRESULT ConnectWire(const DualStringArray& bindings, const ProxySecurity& security,
                    std::shared_ptr<rpc::Client>* out) {
    std::string chosenHost;
    uint16_t chosenPort = 0;
    for (const StringBinding& b : bindings.strings) {
        std::string host;
        uint16_t port = 0;
        if (!ParseBinding(b, kResolverPort, &host, &port))
            continue;
        bool answered = false;
        {
            std::lock_guard lock(HostsMutex());
            answered = AnsweringHosts().count(host) > 0;
        }
        if (chosenHost.empty() || answered) {
            chosenHost = host;
            chosenPort = port;
        }
        if (answered)
            break;
    }
    if (chosenHost.empty())
        return RPC_S_SERVER_UNAVAILABLE_HR;
    *out = rpc::Client::Shared(chosenHost, chosenPort, ClientOptionsFor(security));
    return S_OK;
}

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

HRESULT ResolveOxid(const DualStringArray& resolver, Oxid oxid, const ProxySecurity& security,
                    OxidBindings* out) {
    if (!out)
        return E_POINTER;
    HRESULT last = RPC_S_SERVER_UNAVAILABLE_HR;
    for (const StringBinding& b : resolver.strings) {
        std::string host;
        uint16_t port = 0;
        if (!detail::ParseBinding(b, 135, &host, &port))
            continue;
        auto client = rpc::Client::Shared(host, port, detail::ClientOptionsFor(security));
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
        detail::HostAnswered(host);
        *out = std::move(result);
        return S_OK;
    }
    return last;
}

}  // namespace korva::dcom
