// Activation on the wire: what a client asks a machine's activation service for and what the
// service answers, in both of the service's interfaces.
//
// IRemoteSCMActivator (RemoteGetClassObject, RemoteCreateInstance) carries the request and the
// answer as activation properties: a custom OBJREF whose data is a blob of type-serialized NDR
// structures, a header naming each property by its CLSID and size. IActivation::RemoteActivation,
// the older interface, carries the same facts as plain parameters. Both map to one pair of
// values here, ActivationRequest and ActivationReply, so the client and the service deal with
// activation once whatever interface a peer speaks.
//
// Decoders take what peers send (properties in any order, unknown properties passed over, either
// byte order) and refuse what they must not take: every count and size is checked against the
// octets that remain, and nothing a peer sends decides how much memory is taken beyond the size
// of its message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/dcom/dcom_types.h"
#include "platform/rpc/rpc_types.h"

namespace korva::dcom {

// ---- Well-known identifiers ---------------------------------------------------------------------

constexpr rpc::SyntaxId kIRemoteSCMActivator{MakeGuid("000001A0-0000-0000-C000-000000000046"), 0,
                                             0};
constexpr rpc::SyntaxId kIActivation{MakeGuid("4D9F4AB8-7D1C-11CF-861E-0020AF6E7C57"), 0, 0};
constexpr uint16_t kOpRemoteActivation = 0;      // IActivation
constexpr uint16_t kOpRemoteGetClassObject = 3;  // IRemoteSCMActivator
constexpr uint16_t kOpRemoteCreateInstance = 4;  // IRemoteSCMActivator

// The custom OBJREFs that carry the activation properties, and the properties themselves.
constexpr GUID CLSID_ActivationPropertiesIn = MakeGuid("00000338-0000-0000-C000-000000000046");
constexpr GUID CLSID_ActivationPropertiesOut = MakeGuid("00000339-0000-0000-C000-000000000046");
constexpr GUID IID_IActivationPropertiesIn = MakeGuid("000001A2-0000-0000-C000-000000000046");
constexpr GUID IID_IActivationPropertiesOut = MakeGuid("000001A3-0000-0000-C000-000000000046");
constexpr GUID CLSID_ServerLocationInfo = MakeGuid("000001A4-0000-0000-C000-000000000046");
constexpr GUID CLSID_ActivationContextInfo = MakeGuid("000001A5-0000-0000-C000-000000000046");
constexpr GUID CLSID_SecurityInfo = MakeGuid("000001A6-0000-0000-C000-000000000046");
constexpr GUID CLSID_ScmRequestInfo = MakeGuid("000001AA-0000-0000-C000-000000000046");
constexpr GUID CLSID_InstantiationInfo = MakeGuid("000001AB-0000-0000-C000-000000000046");
constexpr GUID CLSID_InstanceInfo = MakeGuid("000001AD-0000-0000-C000-000000000046");
constexpr GUID CLSID_ScmReplyInfo = MakeGuid("000001B6-0000-0000-C000-000000000046");
constexpr GUID CLSID_SpecialSystemProperties = MakeGuid("000001B9-0000-0000-C000-000000000046");
constexpr GUID CLSID_PropsOutInfo = CLSID_ActivationPropertiesOut;  // the same value, by design

// Mode of RemoteActivation that asks for the class factory instead of an instance.
constexpr uint32_t kModeClassFactory = 0xFFFFFFFF;
// Most interfaces one activation may ask for; more are refused as malformed.
constexpr size_t kMaxActivationInterfaces = 0x8000;
// RPC_E_VERSION_MISMATCH: the client speaks a COM version the service does not.
constexpr HRESULT RPC_E_VERSION_MISMATCH = MakeHResult(0x80010110);

// ---- The request and the answer -------------------------------------------------------------

struct ActivationRequest {
    CLSID clsid{};
    std::vector<IID> iids;  // 1 .. kMaxActivationInterfaces
    ComVersion clientVersion = kComVersion;
    uint32_t classContext = 0x10;  // CLSCTX_REMOTE_SERVER: what the client asked for
    uint32_t activationFlags = 0;
    uint32_t clientImpLevel = 2;  // RPC_C_IMP_LEVEL_IDENTIFY
    std::vector<uint16_t> protseqs{kTowerTcp};
    // The client's own authentication level, told to the service in the special properties.
    uint32_t defaultAuthnLevel = 5;  // packet integrity
    // Sent by RemoteActivation only: an initialisation name; never acted on here.
    std::optional<std::u16string> objectName;
    friend bool operator==(const ActivationRequest&, const ActivationRequest&) = default;
};

// One asked-for interface: S_OK with the OBJREF's octets, or the failure and no octets.
struct InterfaceResult {
    IID iid{};
    HRESULT result = S_OK;
    std::vector<uint8_t> objref;
    friend bool operator==(const InterfaceResult&, const InterfaceResult&) = default;
};

struct ActivationReply {
    Oxid oxid = 0;
    DualStringArray oxidBindings;  // where the object exporter listens
    Ipid remUnknown{};             // the exporter's IRemUnknown
    uint32_t authnHint = 0;        // the least authentication level the exporter takes
    ComVersion serverVersion = kComVersion;
    std::vector<InterfaceResult> interfaces;  // in the order they were asked for
    friend bool operator==(const ActivationReply&, const ActivationReply&) = default;
};

// ---- Activation properties (IRemoteSCMActivator) --------------------------------------------

// The custom OBJREF carrying the request's properties: special system properties,
// instantiation, activation context (an empty client context), location and SCM request,
// in the order Windows clients send them. E_INVALIDARG for a request without interfaces or with
// more than kMaxActivationInterfaces.
KORVA_API HRESULT EncodeActivationPropertiesIn(const ActivationRequest& request,
                                               std::vector<uint8_t>* objref);
// RPC_E_INVALID_OBJREF for octets that are not such an OBJREF, a malformed property, or a blob
// without the instantiation, location or SCM request properties. The activation context,
// security, instance and special properties are optional and otherwise ignored; so are
// properties of CLSIDs not known here.
KORVA_API HRESULT DecodeActivationPropertiesIn(std::span<const uint8_t> objref,
                                               ActivationRequest* request);

// The answer's properties: PropsOutInfo first, then ScmReplyInfo (clients that take the first
// property for the interfaces exist). E_INVALIDARG without interfaces, or for a failed
// interface with octets or a successful one without.
KORVA_API HRESULT EncodeActivationPropertiesOut(const ActivationReply& reply,
                                                std::vector<uint8_t>* objref);
KORVA_API HRESULT DecodeActivationPropertiesOut(std::span<const uint8_t> objref,
                                                ActivationReply* reply);

// ---- The calls' stubs ---------------------------------------------------------------------------

// RemoteCreateInstance (opnum 4) and RemoteGetClassObject (opnum 3) requests: ORPCTHIS, for
// RemoteCreateInstance the null outer unknown, and the activation properties.
KORVA_API std::vector<uint8_t> EncodeScmActivatorRequest(uint16_t opnum, const OrpcThis& orpcThis,
                                                         std::span<const uint8_t> propertiesIn);
// False for a malformed stub, or one without activation properties. An outer unknown, which
// aggregation across machines would need, is read and ignored.
KORVA_API bool DecodeScmActivatorRequest(uint16_t opnum, std::span<const uint8_t> stub,
                                         bool littleEndian, OrpcThis* orpcThis,
                                         std::vector<uint8_t>* propertiesIn);
// Both answers: ORPCTHAT, the activation properties (none after a failure), the HRESULT.
KORVA_API std::vector<uint8_t> EncodeScmActivatorResponse(const OrpcThat& orpcThat,
                                                          std::span<const uint8_t> propertiesOut,
                                                          HRESULT result);
KORVA_API bool DecodeScmActivatorResponse(std::span<const uint8_t> stub, bool littleEndian,
                                          OrpcThat* orpcThat, std::vector<uint8_t>* propertiesOut,
                                          HRESULT* result);

// IActivation::RemoteActivation (opnum 0). `mode` is kModeClassFactory for a class factory.
KORVA_API std::vector<uint8_t> EncodeRemoteActivationRequest(const OrpcThis& orpcThis,
                                                             const ActivationRequest& request,
                                                             uint32_t mode);
KORVA_API bool DecodeRemoteActivationRequest(std::span<const uint8_t> stub, bool littleEndian,
                                             OrpcThis* orpcThis, ActivationRequest* request,
                                             uint32_t* mode);
// The answer: `result` is the activation's HRESULT (phr); on a failure the reply's interfaces
// are sent as null pointers with S_OK results, as the call requires, and `reply` need only name
// how many were asked for. `status` is the call's own return value.
KORVA_API std::vector<uint8_t> EncodeRemoteActivationResponse(const OrpcThat& orpcThat,
                                                              const ActivationReply& reply,
                                                              HRESULT result, uint32_t status = 0);
// `interfaceCount` is the number of interfaces the request asked for: the answer's arrays must
// hold that many. The IIDs of `reply->interfaces` are the caller's to fill in.
KORVA_API bool DecodeRemoteActivationResponse(std::span<const uint8_t> stub, bool littleEndian,
                                              size_t interfaceCount, OrpcThat* orpcThat,
                                              ActivationReply* reply, HRESULT* result,
                                              uint32_t* status);

}  // namespace korva::dcom
