// The activation calls served on an RPC server, and asked of one.
#include "platform/dcom/activation_service.h"

#include <memory>
#include <random>

namespace korva::dcom {

namespace {

// A causality id: random, as each call chain has its own.
Cid NewCausality() {
    // A fresh random_device on each call. Data1 takes a full draw, while Data2, Data3 and each
    // Data4 byte keep only the low bits of their own draw.
    std::random_device random;
    GUID g{};
    g.Data1 = random();
    g.Data2 = static_cast<uint16_t>(random());
    g.Data3 = static_cast<uint16_t>(random());
    for (uint8_t& b : g.Data4)
        b = static_cast<uint8_t>(random());
    return g;
}

// A client of another major version, or of a newer minor one, cannot be served.
bool VersionServed(const ComVersion& client) {
    // For example, were kComVersion 5.7, a 5.6 client is served, while 5.8 and 4.x clients are
    // not.
    return client.major == kComVersion.major && client.minor <= kComVersion.minor;
}

Activator::Caller CallerOf(const rpc::CallContext& call) {
    return {call.client, call.authLevel, call.peerAddress};
}

// The check every activation goes through before its request is looked at.
HRESULT Admit(const Activator& activator, const rpc::CallContext& call, const ComVersion& version) {
    // An empty client name means the RPC layer authenticated no one.
    if (!activator.allowAnonymous && call.client.empty())
        return E_ACCESSDENIED;
    if (!VersionServed(version))
        return RPC_E_VERSION_MISMATCH;
    return S_OK;
}

// Returns a fault code only when the stub cannot be decoded. Every other outcome, failures
// included, is a normal answer carrying an HRESULT, and the function returns 0.
uint32_t ServeScmActivator(const Activator& activator, const rpc::CallContext& call,
                           std::span<const uint8_t> in, std::vector<uint8_t>* out) {
    OrpcThis orpcThis;
    std::vector<uint8_t> propertiesIn;
    if (!DecodeScmActivatorRequest(call.opnum, in, call.littleEndian, &orpcThis, &propertiesIn))
        return rpc::kFaultBadStubData;
    // properties out are sent only on success. Every failure path passes just the HRESULT.
    const auto answer = [&](HRESULT hr, std::span<const uint8_t> propertiesOut = {}) {
        *out = EncodeScmActivatorResponse(OrpcThat{}, propertiesOut, hr);
        return 0u;
    };
    HRESULT hr = Admit(activator, call, orpcThis.version);
    if (FAILED(hr))
        return answer(hr);
    ActivationRequest request;
    hr = DecodeActivationPropertiesIn(propertiesIn, &request);
    if (FAILED(hr))
        return answer(hr);
    ActivationReply reply;
    // The operation number decides between class object and instance. The handler has already
    // narrowed it to these two.
    hr = activator.activate(CallerOf(call), request, call.opnum == kOpRemoteGetClassObject, &reply);
    if (FAILED(hr))
        return answer(hr);
    std::vector<uint8_t> propertiesOut;
    hr = EncodeActivationPropertiesOut(reply, &propertiesOut);
    // A reply the activator filled against the rules, such as success without an interface
    // pointer, is reported to the client as E_UNEXPECTED.
    if (FAILED(hr))
        return answer(E_UNEXPECTED);
    return answer(S_OK, propertiesOut);
}

uint32_t ServeRemoteActivation(const Activator& activator, const rpc::CallContext& call,
                               std::span<const uint8_t> in, std::vector<uint8_t>* out) {
    OrpcThis orpcThis;
    ActivationRequest request;
    uint32_t mode = 0;
    if (!DecodeRemoteActivationRequest(in, call.littleEndian, &orpcThis, &request, &mode))
        return rpc::kFaultBadStubData;
    // A failure still names as many interfaces as were asked for.
    ActivationReply failed;
    // Default interface results sized to the request, so every failure answer carries one entry
    // per requested IID.
    failed.interfaces.resize(request.iids.size());
    const auto fail = [&](HRESULT hr) {
        *out = EncodeRemoteActivationResponse(OrpcThat{}, failed, hr);
        return 0u;
    };
    HRESULT hr = Admit(activator, call, orpcThis.version);
    if (FAILED(hr))
        return fail(hr);
    ActivationReply reply;
    hr = activator.activate(CallerOf(call), request, mode == kModeClassFactory, &reply);
    if (FAILED(hr))
        return fail(hr);
    // The response is encoded by position against the request's IIDs, so a mismatched count is
    // refused.
    if (reply.interfaces.size() != request.iids.size())
        return fail(E_UNEXPECTED);
    *out = EncodeRemoteActivationResponse(OrpcThat{}, reply, S_OK);
    return 0;
}

HRESULT ViaScmActivator(rpc::Client& client, const ActivationRequest& request, bool classFactory,
                        ActivationReply* reply) {
    std::vector<uint8_t> propertiesIn;
    HRESULT hr = EncodeActivationPropertiesIn(request, &propertiesIn);
    if (FAILED(hr))
        return hr;
    OrpcThis orpcThis;
    orpcThis.cid = NewCausality();
    const uint16_t opnum = classFactory ? kOpRemoteGetClassObject : kOpRemoteCreateInstance;
    const std::vector<uint8_t> stub = EncodeScmActivatorRequest(opnum, orpcThis, propertiesIn);
    rpc::CallReply answer;
    // Failures of the call itself return here. RequestActivation watches for an unknown interface
    // or out-of-range operation from this point to fall back.
    hr = client.Call({kIRemoteSCMActivator, opnum, stub}, &answer);
    if (FAILED(hr))
        return hr;
    OrpcThat orpcThat;
    std::vector<uint8_t> propertiesOut;
    HRESULT result = S_OK;
    if (!DecodeScmActivatorResponse(answer.stub, answer.littleEndian, &orpcThat, &propertiesOut,
                                    &result))
        return RPC_X_BAD_STUB_DATA_HR;
    // The service's own activation failure, passed to the caller unchanged.
    if (FAILED(result))
        return result;
    hr = DecodeActivationPropertiesOut(propertiesOut, reply);
    if (FAILED(hr))
        return hr;
    // The answer must name what was asked for, in order.
    if (reply->interfaces.size() != request.iids.size())
        return RPC_E_INVALID_OBJREF;
    for (size_t i = 0; i < request.iids.size(); ++i) {
        if (reply->interfaces[i].iid != request.iids[i])
            return RPC_E_INVALID_OBJREF;
    }
    return S_OK;
}

// Sent when the service does not serve IRemoteSCMActivator. The reply is decoded against the
// number of IIDs asked for.
HRESULT ViaRemoteActivation(rpc::Client& client, const ActivationRequest& request,
                            bool classFactory, ActivationReply* reply) {
    OrpcThis orpcThis;
    orpcThis.cid = NewCausality();
    const std::vector<uint8_t> stub =
        EncodeRemoteActivationRequest(orpcThis, request, classFactory ? kModeClassFactory : 0);
    rpc::CallReply answer;
    HRESULT hr = client.Call({kIActivation, kOpRemoteActivation, stub}, &answer);
    if (FAILED(hr))
        return hr;
    OrpcThat orpcThat;
    HRESULT result = S_OK;
    uint32_t status = 0;
    if (!DecodeRemoteActivationResponse(answer.stub, answer.littleEndian, request.iids.size(),
                                        &orpcThat, reply, &result, &status))
        return RPC_X_BAD_STUB_DATA_HR;
    // A nonzero status is converted to an HRESULT before the result is looked at.
    if (status != 0)
        return rpc::FaultToHResult(status);
    if (FAILED(result))
        return result;
    // The IIDs are set from the request, matched by position.
    for (size_t i = 0; i < request.iids.size(); ++i)
        reply->interfaces[i].iid = request.iids[i];
    return S_OK;
}

}  // namespace

void RegisterActivationService(rpc::Server& server, Activator activator) {
    // One immutable Activator is shared by both handlers. Each lambda holds the shared pointer, so
    // it lives as long as either registration.
    auto shared = std::make_shared<const Activator>(std::move(activator));
    // The second argument is the operation count, so operations 0 through RemoteCreateInstance
    // reach the handler. The handler then refuses all but two.
    server.Register(
        kIRemoteSCMActivator, kOpRemoteCreateInstance + 1,
        [shared](const rpc::CallContext& call, std::span<const uint8_t> in,
                 std::vector<uint8_t>* out) -> uint32_t {
            // Operations 0 to 2 are a machine's own, never sent on the wire.
            if (call.opnum != kOpRemoteGetClassObject && call.opnum != kOpRemoteCreateInstance)
                return rpc::kFaultOpRangeError;
            return ServeScmActivator(*shared, call, in, out);
        });
    server.Register(kIActivation, kOpRemoteActivation + 1,
                    [shared](const rpc::CallContext& call, std::span<const uint8_t> in,
                             std::vector<uint8_t>* out) {
                        return ServeRemoteActivation(*shared, call, in, out);
                    });
}

HRESULT RequestActivation(rpc::Client& client, const ActivationRequest& request, bool classFactory,
                          ActivationReply* reply) {
    // Rejected before any call, so neither interface is asked for nothing.
    if (request.iids.empty())
        return E_INVALIDARG;
    const HRESULT hr = ViaScmActivator(client, request, classFactory, reply);
    // Services of the older interface only: ask again in it.
    if (hr == RPC_S_UNKNOWN_IF_HR || hr == RPC_S_PROCNUM_OUT_OF_RANGE_HR)
        return ViaRemoteActivation(client, request, classFactory, reply);
    return hr;
}

}  // namespace korva::dcom
