// Activation on another machine's (or this machine's) activation service, for the COM runtime.
#include "platform/dcom/remote_activation.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "platform/com/remote_results.h"
#include "platform/dcom/activation_service.h"
#include "platform/dcom/detail/wire.h"
#include "platform/kernel/kernel.h"
#include "platform/rpc/credentials_file.h"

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

void ExplainActivationFailure(HRESULT& hr, const std::string& host, const ProxySecurity& security) {
    std::string why;
    const HRESULT noted = LastFailureNote(&why);
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR && noted == WSAHOST_NOT_FOUND_HR) {
        hr = WSAHOST_NOT_FOUND_HR;
        NoteFailure(hr, why);
        return;
    }
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR && (noted == hr || noted == RPC_E_TIMEOUT)) {
        NoteFailure(hr, why + " (the activation service's port: start dcomd there, or on " +
                            "Windows allow TCP " + std::to_string(ActivationServicePort()) +
                            " through the firewall)");
        return;
    }
    if (hr == SEC_E_LOGON_DENIED && noted == hr) {
        NoteFailure(hr, why + ", the account of the entry for " + host + " in " +
                            rpc::CredentialsFilePath() +
                            ": correct its password there, or add the account to the users " +
                            "file of " + host + "'s service");
        return;
    }
    if (hr == RPC_E_TIMEOUT) {
        // The RPC layer's own note names the port and, for a machine that went unanswered
        // before, why the call failed at once.
        NoteFailure(hr, noted == hr
                            ? why
                            : host + " did not answer the activation within " +
                                  std::to_string(ActivationCallTimeout().count() / 1000) + " s");
        return;
    }
    const std::string service = host + "'s activation service";
    if (hr == REGDB_E_CLASSNOTREG)
        NoteFailure(hr, service + " does not host the class: register its module there with " +
                            "regsvr --remote (regsvr --local serves that computer only)");
    else if (hr == RPC_E_REMOTE_DISABLED)
        NoteFailure(hr, service + " serves the class to its own computer only");
    else if (hr == E_ACCESSDENIED && security.authType != rpc::AuthType::None)
        NoteFailure(hr, service + " does not let " + security.identity.domain + "\\" +
                            security.identity.user +
                            " activate the class: name the account in the class's " +
                            "ActivateUsers (on Windows: grant it remote launch and activation)");
}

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
    options.callTimeout = ActivationCallTimeout();
    rpc::Client client(host, ActivationServicePort(), options);
    ActivationRequest request;
    request.clsid = clsid;
    request.iids = iids;
    request.defaultAuthnLevel = static_cast<uint32_t>(security.authLevel);
    return RequestActivation(client, request, false, reply);
}

HRESULT ServiceAnswers(const std::string& host, const ProxySecurity& security) {
    rpc::Client client(host, ActivationServicePort(), detail::ClientOptionsFor(security));
    return rpc::ServerListening(client);
}

HRESULT DcomRemoteActivation::CreateInstance(std::u16string_view machine, REFCLSID clsid,
                                             REFIID riid, void** object) {
    *object = nullptr;
    const bool here = IsThisComputer(machine);
    std::string host;
    ProxySecurity security;
    const HRESULT account = ServiceOf(machine, &host, &security);
    std::string accountNote;
    if (FAILED(account)) {
        // Without an account for the machine the service is still asked, unauthenticated: a
        // machine that cannot be reached answers as such, and one that can refuses the caller,
        // which is then told why (no account for it).
        accountNote = FailureNote(account);
        security.authType = rpc::AuthType::None;
        security.authLevel = rpc::AuthLevel::None;
    }
    ClearFailureNote();  // what follows notes its own failures
    ActivationReply reply;
    HRESULT hr = ActivateAt(host, security, clsid, {riid}, &reply);
    // Without a service on this computer there is no local server of any class. One that is
    // there but did not answer in time is not taken for none.
    std::string unanswered;
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR && here &&
        LastFailureNote(&unanswered) != RPC_E_TIMEOUT) {
        NoteFailure(REGDB_E_CLASSNOTREG, "no activation service answers on this computer");
        return REGDB_E_CLASSNOTREG;
    }
    if (hr == E_ACCESSDENIED && FAILED(account)) {
        // A credentials file others may read is refused as a whole: for this machine that is
        // no account either, and the note says to chmod it.
        NoteFailure(rpc::SEC_E_NO_CREDENTIALS, accountNote);
        return rpc::SEC_E_NO_CREDENTIALS;
    }
    if (FAILED(hr)) {
        ExplainActivationFailure(hr, host, security);
        return hr;
    }
    const InterfaceResult& result = reply.interfaces.front();
    if (FAILED(result.result)) {
        hr = result.result;
        ExplainActivationFailure(hr, host, security);
        return hr;
    }
    return UnmarshalInterface(
        result.objref,
        OxidBindings{reply.oxidBindings, reply.remUnknown, reply.serverVersion, host}, security,
        riid, object);
}

}  // namespace korva::dcom

extern "C" void korva_dcom_install_remote_activation() {
    CoInstallDefaultRemoteActivation(std::make_shared<korva::dcom::DcomRemoteActivation>());
}
