// The activation service's readers (platform/dcom/activation.h) on what any peer may send, and
// the client's readers of the answers a hostile service may send. The first octet chooses the
// reader, the second the byte order; the rest is the stub or the activation properties' OBJREF.
// A reader must never crash, read out of bounds or leak; a request it takes and the writer can
// send again must read back as the same request.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/dcom/activation.h"

using namespace korva;
using namespace korva::dcom;

namespace {

using Octets = std::span<const uint8_t>;

void PropertiesIn(Octets objref) {
    ActivationRequest request;
    if (DecodeActivationPropertiesIn(objref, &request) != S_OK)
        return;
    if (request.iids.empty() || request.iids.size() > kMaxActivationInterfaces)
        std::abort();
    std::vector<uint8_t> again;
    if (EncodeActivationPropertiesIn(request, &again) != S_OK)
        std::abort();
    ActivationRequest second;
    if (DecodeActivationPropertiesIn(again, &second) != S_OK || !(second == request))
        std::abort();
}

void PropertiesOut(Octets objref) {
    ActivationReply reply;
    if (DecodeActivationPropertiesOut(objref, &reply) != S_OK)
        return;
    std::vector<uint8_t> again;
    if (EncodeActivationPropertiesOut(reply, &again) != S_OK)
        return;  // the writer is stricter than the reader (it makes no half-failed answers)
    ActivationReply second;
    if (DecodeActivationPropertiesOut(again, &second) != S_OK || !(second == reply))
        std::abort();
}

void ScmRequest(uint16_t opnum, Octets stub, bool little) {
    OrpcThis orpcThis;
    std::vector<uint8_t> properties;
    if (!DecodeScmActivatorRequest(opnum, stub, little, &orpcThis, &properties))
        return;
    if (properties.size() > stub.size())
        std::abort();
    const auto again = EncodeScmActivatorRequest(opnum, orpcThis, properties);
    OrpcThis secondThis;
    std::vector<uint8_t> secondProperties;
    if (!DecodeScmActivatorRequest(opnum, again, true, &secondThis, &secondProperties) ||
        !(secondThis == orpcThis) || secondProperties != properties)
        std::abort();
    PropertiesIn(properties);
}

void RemoteActivationRequest(Octets stub, bool little) {
    OrpcThis orpcThis;
    ActivationRequest request;
    uint32_t mode = 0;
    if (!DecodeRemoteActivationRequest(stub, little, &orpcThis, &request, &mode))
        return;
    if (request.iids.empty() || request.iids.size() > kMaxActivationInterfaces)
        std::abort();
    const auto again = EncodeRemoteActivationRequest(orpcThis, request, mode);
    OrpcThis secondThis;
    ActivationRequest second;
    uint32_t secondMode = 0;
    if (!DecodeRemoteActivationRequest(again, true, &secondThis, &second, &secondMode) ||
        !(secondThis == orpcThis) || !(second == request) || secondMode != mode)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool little = (data[1] & 1) == 0;
    const Octets rest(data + 2, size - 2);
    switch (data[0] % 7) {
        case 0:
            PropertiesIn(rest);
            break;
        case 1:
            ScmRequest(kOpRemoteCreateInstance, rest, little);
            break;
        case 2:
            ScmRequest(kOpRemoteGetClassObject, rest, little);
            break;
        case 3:
            RemoteActivationRequest(rest, little);
            break;
        case 4:
            PropertiesOut(rest);
            break;
        case 5: {
            OrpcThat orpcThat;
            std::vector<uint8_t> properties;
            HRESULT result = S_OK;
            if (DecodeScmActivatorResponse(rest, little, &orpcThat, &properties, &result)) {
                if (properties.size() > rest.size())
                    std::abort();
                PropertiesOut(properties);
            }
            break;
        }
        case 6: {
            if (rest.empty())
                break;
            OrpcThat orpcThat;
            ActivationReply reply;
            HRESULT result = S_OK;
            uint32_t status = 0;
            DecodeRemoteActivationResponse(rest.subspan(1), little, 1 + rest[0] % 4, &orpcThat,
                                           &reply, &result, &status);
            break;
        }
    }
    return 0;
}
