// A call's stub read for people: the request or reply of any interface this system knows,
// decoded by the very readers that serve and call it (so what decodes here is what the
// runtime accepts) into named values to print or check.
//
// Interfaces with a table (FindInterface) go through the proxy/stub engine's reading walk,
// with their ORPCTHIS or ORPCTHAT first and interface pointers recorded as OBJREFs rather than
// unmarshalled. The runtime's own interfaces (IObjectExporter, IRemUnknown, IRemUnknown2,
// IRemoteSCMActivator/ISystemActivator, IActivation) go through their own readers, activation
// properties and all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

namespace korva::dcom {

// One decoded value: a leaf with its text, or a record or list of values.
struct DecodedValue {
    enum class Type : uint8_t {
        Number,  // text is a decimal number ("42", "-1.5")
        Text,    // text is the text itself (a wide string or BSTR)
        Symbol,  // text is a printed form: "0x000000C0", a GUID, "2023-01-02T03:04:05.0000000Z"
        Null,    // a null pointer
        Record,  // named fields in `items`
        List,    // elements in `items` (unnamed)
    };
    std::string name;
    Type type = Type::Null;
    std::string text;
    std::vector<DecodedValue> items;

    // The value at `path` below this one: field names joined by '.', list elements by [n]
    // ("pItemArray[0].szItemID"); null when there is none.
    KORVA_API const DecodedValue* Find(std::string_view path) const;
};

// Appends values to a record or list: what record codecs (ValueCodec::print) call.
class KORVA_API FieldPrinter {
  public:
    explicit FieldPrinter(DecodedValue* into) : into_(into) {}

    void Unsigned(const char* name, uint64_t value);
    void Signed(const char* name, int64_t value);
    void Real(const char* name, double value);
    // 0x-prefixed with `digits` hexadecimal digits.
    void Hex(const char* name, uint64_t value, int digits = 8);
    // "0x80070057 E_INVALIDARG"; "S_OK".
    void Result(const char* name, HRESULT value);
    void Text(const char* name, std::u16string_view text);
    // A [unique] text: null prints as null.
    void Text(const char* name, const char16_t* text);
    void Symbol(const char* name, std::string text);
    void Null(const char* name);
    void Guid(const char* name, const GUID& value);
    // UTC with 100 ns digits, "1601-01-01T00:00:00.0000000Z".
    void Filetime(const char* name, uint32_t low, uint32_t high);
    // A record {vt, value}: the value typed as the variant holds it.
    void Variant(const char* name, const VARIANT& value);
    // "12 octets: 01 02 ..." (the first 32 octets shown).
    void Bytes(const char* name, std::span<const uint8_t> octets);
    // An OBJREF summarised: kind, IID, and for a standard one its flags, references, OXID,
    // OID, IPID and resolver bindings.
    void ObjRef(const char* name, std::span<const uint8_t> objref);
    // A nested record or list; print into the returned printer.
    FieldPrinter Record(const char* name);
    FieldPrinter List(const char* name);
    // The record or list printed into.
    DecodedValue* Value() const { return into_; }

  private:
    DecodedValue& Add(const char* name, DecodedValue::Type type, std::string text);
    DecodedValue* into_;
};

// A decoded stub.
struct DecodedStub {
    std::string interfaceName;  // empty when no table or reader knows the interface
    std::string methodName;     // empty when the interface has no such operation
    // ORPCTHIS/ORPCTHAT, the parameters, and a reply's "return" value.
    DecodedValue fields{.name = {}, .type = DecodedValue::Type::Record, .text = {}, .items = {}};
    std::string error;  // empty, or the field at which decoding stopped
};

// The name of an interface this system can decode ("IOPCItemMgt", "IRemUnknown2"), or empty.
KORVA_API std::string InterfaceName(REFIID iid);
// The name of an operation, or empty.
KORVA_API std::string MethodName(REFIID iid, uint16_t opnum);

// Decodes the request (reply false) or reply stub of operation `opnum` of `iid`. A reply is
// read with the matching request's stub when it is given, so that the sizes it asked for size
// the reply as its caller would have. True when the whole stub decoded; false with
// `out->error` naming the field it stopped at, or with an empty method name for an unknown
// interface or operation (nothing to decode with, not a malformed stub).
KORVA_API bool DecodeStub(REFIID iid, uint16_t opnum, bool reply, std::span<const uint8_t> stub,
                          bool littleEndian, DecodedStub* out,
                          std::span<const uint8_t> request = {});

}  // namespace korva::dcom
