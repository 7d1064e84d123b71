// The wire shapes of the object exporter's own calls (IObjectExporter, IRemUnknown(2)),
// shared by the exporter that serves them and the proxies that make them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dcom/dcom_types.h"

namespace korva::dcom::detail {

// IObjectExporter
constexpr uint16_t kOpResolveOxid = 0;
constexpr uint16_t kOpSimplePing = 1;
constexpr uint16_t kOpComplexPing = 2;
constexpr uint16_t kOpServerAlive = 3;
constexpr uint16_t kOpResolveOxid2 = 4;
constexpr uint16_t kOpServerAlive2 = 5;
// IRemUnknown, IRemUnknown2
constexpr uint16_t kOpRemQueryInterface = 3;
constexpr uint16_t kOpRemAddRef = 4;
constexpr uint16_t kOpRemRelease = 5;
constexpr uint16_t kOpRemQueryInterface2 = 6;

struct RemInterfaceRef {
    Ipid ipid{};
    uint32_t publicRefs = 0;
    uint32_t privateRefs = 0;
};

// [in, size_is(count)] arrays whose conformance must equal the count sent before them.
void ReadGuidArray(rpc::NdrReader& r, uint16_t count, std::vector<GUID>* out);
void WriteGuidArray(rpc::NdrWriter& w, const std::vector<GUID>& guids);
void ReadInterfaceRefs(rpc::NdrReader& r, uint16_t count, std::vector<RemInterfaceRef>* out);
void WriteInterfaceRefs(rpc::NdrWriter& w, const std::vector<RemInterfaceRef>& refs);

}  // namespace korva::dcom::detail
