// Type-serialized NDR: one top-level structure written on its own, behind a common header
// (version, byte order) and a private header (its length), padded to a multiple of 8, as the
// activation properties carry each of their parts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/rpc/ndr.h"

namespace korva::dcom::detail {

// The structure `body` writes, with both headers, little-endian, padded with zeros.
std::vector<uint8_t> Serialize(const rpc::NdrWriter::Part& body);

// Checks the headers at the start of `octets` and answers the structure's NDR octets in *body
// and their byte order in *littleEndian. False for a wrong version or header length, an unknown
// byte order, or a length beyond `octets`. A length that leaves out the final padding is taken,
// as some peers send it so.
bool OpenSerialized(std::span<const uint8_t> octets, std::span<const uint8_t>* body,
                    bool* littleEndian);

}  // namespace korva::dcom::detail
