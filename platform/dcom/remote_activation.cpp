// Activation on another machine's (or this machine's) activation service, for the COM runtime.
#include "platform/dcom/remote_activation.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "platform/dcom/activation_service.h"
#include "platform/kernel/kernel.h"

namespace korva::dcom {

namespace {

std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// "\\plant-a" is how Windows writes machine names; the name is what follows.
std::string HostName(std::u16string_view machine) {
    std::string name = Narrow(machine);
    if (name.starts_with("\\\\"))
        name.erase(0, 2);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

uint16_t ActivationServicePort() {
    const char* text = std::getenv("KORVA_DCOM_PORT");
    if (text && *text) {
        unsigned port = 0;
        const char* end = text + std::char_traits<char>::length(text);
        const auto [at, ec] = std::from_chars(text, end, port);
        if (ec == std::errc() && at == end && port > 0 && port <= 65535)
            return static_cast<uint16_t>(port);
    }
    return 135;
}

HRESULT ServiceOf(std::u16string_view machine, std::string* host, ProxySecurity* security) {
    const bool here = IsThisComputer(machine);
    *host = here ? "127.0.0.1" : HostName(machine);
    std::string account = HostName(machine);
    if (account.empty()) {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        account = name;
    }
    HRESULT why = S_OK;
    std::optional<rpc::Identity> identity = rpc::LookupCredentials(account, &why);
    if (!identity)
        return FAILED(why) ? why : rpc::SEC_E_NO_CREDENTIALS;
    security->authType = rpc::AuthType::Ntlm;
    security->authLevel = rpc::AuthLevel::Integrity;
    security->identity = *identity;
    return S_OK;
}

HRESULT ActivateAt(const std::string& host, const ProxySecurity& security, const CLSID& clsid,
                   const std::vector<IID>& iids, ActivationReply* reply) {
    rpc::ClientOptions options;
    options.authType = security.authType;
    options.authLevel = security.authLevel;
    options.identity = security.identity;
    options.connectTimeout = security.connectTimeout;
    options.callTimeout = security.callTimeout;
    rpc::Client client(host, ActivationServicePort(), options);
    ActivationRequest request;
    request.clsid = clsid;
    request.iids = iids;
    request.defaultAuthnLevel = static_cast<uint32_t>(security.authLevel);
    return RequestActivation(client, request, false, reply);
}

HRESULT DcomRemoteActivation::CreateInstance(std::u16string_view machine, REFCLSID clsid,
                                             REFIID riid, void** object) {
    *object = nullptr;
    const bool here = IsThisComputer(machine);
    std::string host;
    ProxySecurity security;
    const HRESULT account = ServiceOf(machine, &host, &security);
    if (FAILED(account)) {
        // Without an account for the machine the service is still asked, unauthenticated: a
        // machine that cannot be reached answers as such, and one that can refuses the caller,
        // which is then told why (no account for it).
        security.authType = rpc::AuthType::None;
        security.authLevel = rpc::AuthLevel::None;
    }
    ActivationReply reply;
    HRESULT hr = ActivateAt(host, security, clsid, {riid}, &reply);
    // Without a service on this computer there is no local server of any class.
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR && here)
        return REGDB_E_CLASSNOTREG;
    if (hr == E_ACCESSDENIED && FAILED(account))
        return account;
    if (FAILED(hr))
        return hr;
    const InterfaceResult& result = reply.interfaces.front();
    if (FAILED(result.result))
        return result.result;
    return UnmarshalInterface(
        result.objref, OxidBindings{reply.oxidBindings, reply.remUnknown, reply.serverVersion},
        security, riid, object);
}

}  // namespace korva::dcom

extern "C" void korva_dcom_install_remote_activation() {
    CoInstallDefaultRemoteActivation(std::make_shared<korva::dcom::DcomRemoteActivation>());
}
