// Both ends of an activation call.
//
// The service end serves IRemoteSCMActivator (RemoteGetClassObject, RemoteCreateInstance) and
// IActivation (RemoteActivation) on an RPC server: it decodes the request whichever interface
// carried it, checks who asks and in what COM version, hands the request to the caller's
// `Activator`, and answers in the same interface. The client end asks a service for an object
// through RemoteCreateInstance (or RemoteGetClassObject for a class factory) and falls back to
// RemoteActivation where the service does not serve IRemoteSCMActivator.
#pragma once

#include <functional>
#include <string>

#include "platform/api.h"
#include "platform/dcom/activation.h"
#include "platform/rpc/client.h"
#include "platform/rpc/server.h"

namespace korva::dcom {

// Who asks, as the RPC layer authenticated them.
struct Activator {
    struct Caller {
        std::string user;  // "DOMAIN\user"; empty when unauthenticated
        rpc::AuthLevel level = rpc::AuthLevel::None;
        std::string peerAddress;
    };
    // Creates the object (or, with `classFactory`, the class object) and fills `reply`: the
    // exporter's OXID, bindings and IRemUnknown, and one InterfaceResult per asked-for IID in
    // order. A failure (REGDB_E_CLASSNOTREG, E_ACCESSDENIED, ...) goes back to the client as the
    // activation's result. Called on the RPC server's connection threads: must be thread-safe.
    std::function<HRESULT(const Caller& caller, const ActivationRequest& request, bool classFactory,
                          ActivationReply* reply)>
        activate;
    // Whether an unauthenticated caller may activate at all (a service never allows it; tests of
    // the wire may).
    bool allowAnonymous = false;
};

// Registers both activation interfaces on `server`; the activator must outlive the server's
// use of them (Unregister or Stop first).
KORVA_API void RegisterActivationService(rpc::Server& server, Activator activator);

// The client end. `classFactory` asks for the class object (RemoteGetClassObject, or
// RemoteActivation's class factory mode). S_OK with `reply` filled (an interface may still
// have failed: see its result); the activation's failure as the service answered it; or the
// RPC layer's failure (RPC_S_SERVER_UNAVAILABLE_HR, E_ACCESSDENIED, RPC_E_TIMEOUT...).
// RPC_X_BAD_STUB_DATA_HR or RPC_E_INVALID_OBJREF for an answer that does not hold together.
KORVA_API HRESULT RequestActivation(rpc::Client& client, const ActivationRequest& request,
                                    bool classFactory, ActivationReply* reply);

}  // namespace korva::dcom
