// The data types of DCOM on the wire and their encoding over the NDR engine: ORPCTHIS and
// ORPCTHAT (the implicit first parameters of every object call), the standard object reference
// (OBJREF with its STDOBJREF and DUALSTRINGARRAY), and the MInterfacePointer that carries an
// OBJREF inside a call.
//
// Readers take what peers send and refuse what they must not take: every count is checked
// against the octets that remain, a malformed stub fails the NdrReader (RPC_X_BAD_STUB_DATA),
// and nothing a peer sends decides how much memory is taken beyond the size of its message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/rpc/ndr.h"

namespace korva::dcom {

using Oxid = uint64_t;  // object exporter identifier
using Oid = uint64_t;   // object identifier
using Ipid = GUID;      // interface pointer identifier
using Cid = GUID;       // causality identifier

// An object reference that is not a well-formed OBJREF.
constexpr HRESULT RPC_E_INVALID_OBJREF = MakeHResult(0x8001011D);
// A well-formed OBJREF of a kind this system does not take (handler, custom, extended).
constexpr HRESULT CO_E_NOT_SUPPORTED = MakeHResult(0x80004021);

// ---- ORPCTHIS / ORPCTHAT -----------------------------------------------------------------------

struct ComVersion {
    uint16_t major = 5;
    uint16_t minor = 7;
    friend bool operator==(const ComVersion&, const ComVersion&) = default;
};
// The version this system speaks, 5.7.
constexpr ComVersion kComVersion{5, 7};

// Out-of-band data of a call, identified by its GUID. Extensions a receiver does not know are
// passed over: read, kept, and otherwise ignored.
struct OrpcExtent {
    GUID id{};
    std::vector<uint8_t> data;  // `size` octets; the wire pads them to a multiple of 8
    friend bool operator==(const OrpcExtent&, const OrpcExtent&) = default;
};

struct OrpcThis {
    ComVersion version = kComVersion;
    uint32_t flags = 0;
    uint32_t reserved1 = 0;
    Cid cid{};
    // Null on the wire when absent.
    std::optional<std::vector<OrpcExtent>> extensions;
    friend bool operator==(const OrpcThis&, const OrpcThis&) = default;
};

struct OrpcThat {
    uint32_t flags = 0;
    std::optional<std::vector<OrpcExtent>> extensions;
    friend bool operator==(const OrpcThat&, const OrpcThat&) = default;
};

// The most extensions one call may carry; more are refused as a malformed stub.
constexpr size_t kMaxOrpcExtents = 64;

// As the first parameter of a call: one construct, with its extensions deferred after it.
KORVA_API void WriteOrpcThis(rpc::NdrWriter& w, const OrpcThis& value);
KORVA_API void WriteOrpcThat(rpc::NdrWriter& w, const OrpcThat& value);
// False (and the reader failed) for a malformed ORPCTHIS/ORPCTHAT. The version is read as sent;
// judging it is the caller's (an object exporter refuses a major version other than 5).
KORVA_API bool ReadOrpcThis(rpc::NdrReader& r, OrpcThis* value);
KORVA_API bool ReadOrpcThat(rpc::NdrReader& r, OrpcThat* value);

// ---- STDOBJREF ---------------------------------------------------------------------------------

// The client need not ping for this object.
constexpr uint32_t SORF_NOPING = 0x00001000;

struct StdObjRef {
    uint32_t flags = 0;
    uint32_t publicRefs = 0;
    Oxid oxid = 0;
    Oid oid = 0;
    Ipid ipid{};
    friend bool operator==(const StdObjRef&, const StdObjRef&) = default;
};

// The NDR form (as in REMQIRESULT) and the packet form inside an OBJREF are the same octets when
// the structure starts on a multiple of 8, which both places guarantee.
KORVA_API void WriteStdObjRef(rpc::NdrWriter& w, const StdObjRef& value);
KORVA_API bool ReadStdObjRef(rpc::NdrReader& r, StdObjRef* value);

// ---- DUALSTRINGARRAY ---------------------------------------------------------------------------

// Protocol sequences of a string binding.
constexpr uint16_t kTowerTcp = 0x0007;  // ncacn_ip_tcp
// Authentication services of a security binding.
constexpr uint16_t kAuthnNone = 0x0000;
constexpr uint16_t kAuthnGssNegotiate = 0x0009;
constexpr uint16_t kAuthnWinNT = 0x000A;  // NTLM

// How to reach an object resolver or exporter: "host" or "host[port]".
struct StringBinding {
    uint16_t towerId = kTowerTcp;
    std::u16string networkAddress;
    friend bool operator==(const StringBinding&, const StringBinding&) = default;
};

struct SecurityBinding {
    uint16_t authnSvc = kAuthnWinNT;
    std::u16string principalName;  // empty: no principal name
    friend bool operator==(const SecurityBinding&, const SecurityBinding&) = default;
};

struct DualStringArray {
    std::vector<StringBinding> strings;
    std::vector<SecurityBinding> security;
    friend bool operator==(const DualStringArray&, const DualStringArray&) = default;
};

// The array of 16-bit units the bindings make (wNumEntries units, wSecurityOffset in
// `securityOffset`), as the wire has it. Empty parts are written as Windows does, an empty entry
// before the terminator, so that the smallest array is four zeros. A binding with a tower id or
// an authentication service of 0, or a text holding a NUL, cannot be written: nullopt, as for an
// array of more than 65535 units.
KORVA_API std::optional<std::vector<uint16_t>> DualStringUnits(const DualStringArray& value,
                                                               uint16_t* securityOffset);
// Reads the bindings back from the units; false for units that do not hold them (an offset
// beyond the array, a text or a list without its terminator inside its part).
KORVA_API bool ParseDualStringUnits(std::span<const uint16_t> units, uint16_t securityOffset,
                                    DualStringArray* value);

// Packet form (inside an OBJREF): wNumEntries, wSecurityOffset, the units. False when the value
// cannot be written (see DualStringUnits); nothing is written then.
KORVA_API bool WriteDualStringArrayPacket(rpc::NdrWriter& w, const DualStringArray& value);
KORVA_API bool ReadDualStringArrayPacket(rpc::NdrReader& r, DualStringArray* value);
// NDR form (a parameter of the resolver's and activation's calls): a conformant structure, its
// conformance first.
KORVA_API bool WriteDualStringArray(rpc::NdrWriter& w, const DualStringArray& value);
KORVA_API bool ReadDualStringArray(rpc::NdrReader& r, DualStringArray* value);

// ---- OBJREF ------------------------------------------------------------------------------------

constexpr uint32_t kObjRefSignature = 0x574F454D;  // "MEOW"
constexpr uint32_t OBJREF_STANDARD = 0x1;
constexpr uint32_t OBJREF_HANDLER = 0x2;
constexpr uint32_t OBJREF_CUSTOM = 0x4;
constexpr uint32_t OBJREF_EXTENDED = 0x8;

// A standard object reference: the only kind this system makes or takes.
struct ObjRef {
    IID iid{};
    StdObjRef std;
    DualStringArray resolverAddress;  // the object resolver's bindings
    friend bool operator==(const ObjRef&, const ObjRef&) = default;
};

// The OBJREF's octets. E_INVALIDARG for a null IID or bindings that cannot be written.
KORVA_API HRESULT EncodeObjRef(const ObjRef& value, std::vector<uint8_t>* out);
// S_OK; RPC_E_INVALID_OBJREF for octets that are not an OBJREF (wrong signature, unknown kind,
// a null IID, truncated or malformed parts); CO_E_NOT_SUPPORTED for a handler, custom or
// extended OBJREF. Octets after a complete OBJREF are ignored, as peers pad.
KORVA_API HRESULT DecodeObjRef(std::span<const uint8_t> octets, ObjRef* value);

// MInterfacePointer, the conformant structure that carries an OBJREF's octets in a call (its
// [unique] pointer is the caller's: an interface pointer parameter may be null).
KORVA_API void WriteInterfacePointer(rpc::NdrWriter& w, std::span<const uint8_t> objref);
KORVA_API bool ReadInterfacePointer(rpc::NdrReader& r, std::vector<uint8_t>* objref);

}  // namespace korva::dcom
