// Type serialization (version 1) of one NDR structure: the headers around it.
#include "platform/dcom/detail/type_serialization.h"

namespace korva::dcom::detail {

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kLittleEndian = 0x10;
constexpr uint8_t kBigEndian = 0x00;
constexpr uint16_t kCommonHeaderLength = 8;
constexpr size_t kHeaders = 16;  // common header + private header

}  // namespace

std::vector<uint8_t> Serialize(const rpc::NdrWriter::Part& body) {
    rpc::NdrWriter data;
    data.Construct(body);
    data.Align(8);
    const auto length = static_cast<uint32_t>(data.Size());

    rpc::NdrWriter out;
    out.U8(kVersion);
    out.U8(kLittleEndian);
    out.U16(kCommonHeaderLength);
    out.U32(0xCCCCCCCC);  // the common header's filler, as the format fixes it
    out.U32(length);
    out.U32(0);
    out.Bytes(data.Data());
    return out.Take();
}

bool OpenSerialized(std::span<const uint8_t> octets, std::span<const uint8_t>* body,
                    bool* littleEndian) {
    if (octets.size() < kHeaders || octets[0] != kVersion)
        return false;
    if (octets[1] != kLittleEndian && octets[1] != kBigEndian)
        return false;
    const bool little = octets[1] == kLittleEndian;
    // The common header itself is always little-endian; the private header follows the stream.
    if ((octets[2] | octets[3] << 8) != kCommonHeaderLength)
        return false;
    rpc::NdrReader header(octets.subspan(8, 8), little);
    const uint32_t length = header.U32();
    if (!header.Ok() || length > octets.size() - kHeaders)
        return false;
    *body = octets.subspan(kHeaders, length);
    *littleEndian = little;
    return true;
}

}  // namespace korva::dcom::detail
