// Objects of other machines (and of this machine's activation service) for the COM runtime:
// CoCreateInstanceEx with a machine name, and CoCreateInstance for a class registered for local
// use only, come here.
//
// The machine's activation service is asked with RemoteCreateInstance (RemoteActivation where
// it only has the older interface) on TCP 135, or on the port of $KORVA_DCOM_PORT (services of
// tests listen elsewhere), as the account the credentials file names for the machine, at packet
// integrity; the OBJREF it answers becomes a proxy (proxy.h) with the same security.
#pragma once

#include <string>
#include <string_view>

#include "platform/api.h"
#include "platform/com/runtime.h"
#include "platform/dcom/activation.h"
#include "platform/dcom/proxy.h"

namespace korva::dcom {

// TCP 135, or $KORVA_DCOM_PORT when it holds a port number.
KORVA_API uint16_t ActivationServicePort();

// Where and as whom to reach `machine`'s service: this computer's names go to the loopback
// address; the account is the credentials file's for the machine as written (its short name
// for this computer when the name is empty). SEC_E_NO_CREDENTIALS or E_ACCESSDENIED as the
// credentials file answers.
KORVA_API HRESULT ServiceOf(std::u16string_view machine, std::string* host,
                            ProxySecurity* security);

// Activation of `clsid` for `iids` at the service on `host`, as `security` says.
KORVA_API HRESULT ActivateAt(const std::string& host, const ProxySecurity& security,
                             const CLSID& clsid, const std::vector<IID>& iids,
                             ActivationReply* reply);

// Adds to this thread's failure note what a failed activation at `host` means and what to fix
// (which file, account, port or regsvr option); may replace `hr` by the finer code the note
// holds (WSAHOST_NOT_FOUND_HR for a name that does not resolve).
KORVA_API void ExplainActivationFailure(HRESULT& hr, const std::string& host,
                                        const ProxySecurity& security);

// Whether the service on `host` answers a call made as `security` says (the RPC management
// interface): proves the port and the logon without activating anything. The RPC client's failures
// (SEC_E_LOGON_DENIED for a refused logon, RPC_S_SERVER_UNAVAILABLE...), with their notes.
KORVA_API HRESULT ServiceAnswers(const std::string& host, const ProxySecurity& security);

class KORVA_API DcomRemoteActivation : public ::RemoteActivation {
  public:
    HRESULT CreateInstance(std::u16string_view machine, REFCLSID clsid, REFIID riid,
                           void** object) override;
};

}  // namespace korva::dcom

// Installs DcomRemoteActivation as the COM runtime's remote backend unless one was set; what
// the runtime calls when it loads this library on the first activation on another machine.
extern "C" KORVA_API void korva_dcom_install_remote_activation();
