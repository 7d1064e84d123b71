// Decoding stubs of interfaces with a table through the proxy/stub engine's reading walk, and
// the printer the decoders fill.
#include "platform/dcom/stub_decode.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/com/interfaces.h"
#include "platform/dcom/dcom_types.h"
#include "platform/dcom/detail/platform_interfaces.h"
#include "platform/dcom/detail/stub_decode_runtime.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/rpc/ndr.h"
#include "platform/text/text.h"

namespace korva::dcom {

using rpc::NdrReader;

// ---- DecodedValue ---------------------------------------------------------------------------

const DecodedValue* DecodedValue::Find(std::string_view path) const {
    // Walks a dotted path such as "ORPCTHIS.cid" or "extensions[1].id" from this value: a dot is
    // skipped, a bracketed decimal index picks from a List, and any other run of characters is
    // matched against the names of the current value's items. An empty path returns this value,
    // and any step that does not resolve returns nullptr.
    const DecodedValue* at = this;
    while (!path.empty() && at) {
        if (path.front() == '.') {
            path.remove_prefix(1);
            continue;
        }
        // An index is accepted only on a List, only with a closing bracket and only with digits
        // inside; for "[2]" the digits give 2, which must be below the item count.
        if (path.front() == '[') {
            const size_t close = path.find(']');
            if (close == std::string_view::npos || at->type != Type::List)
                return nullptr;
            size_t index = 0;
            for (char c : path.substr(1, close - 1)) {
                if (c < '0' || c > '9')
                    return nullptr;
                index = index * 10 + static_cast<size_t>(c - '0');
            }
            if (index >= at->items.size())
                return nullptr;
            at = &at->items[index];
            path.remove_prefix(close + 1);
            continue;
        }
        // A name runs to the next dot or bracket, or to the end of the path; the first item with
        // that exact name wins, so duplicate names resolve to the earliest one.
        const size_t end = path.find_first_of(".[");
        const std::string_view name = path.substr(0, end);
        const DecodedValue* next = nullptr;
        for (const DecodedValue& v : at->items) {
            if (v.name == name) {
                next = &v;
                break;
            }
        }
        // When no item matches, at becomes nullptr and the loop ends, so the nullptr comes back to
        // the caller.
        at = next;
        path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    }
    return at;
}

// ---- FieldPrinter ---------------------------------------------------------------------------

namespace {

std::string Format(const char* format, auto... args) {
    // The 64-byte buffer is sized for the numbers and short prefixes formatted in this file.
    char text[64];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// NaN and infinities are spelled out rather than left to printf; finite values use nine
// significant digits, enough to carry a float exactly, so 0.1f prints as 0.100000001.
std::string RealText(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    return Format("%.9g", value);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    // The count is split into 400-year eras of 146097 days and counted from a year that starts in
    // March, so a leap day falls last in its year; the month is then mapped back to January-based
    // numbering and January or February moves to the next year. Tracing days = 0 gives era 4, doy
    // 306, mp 10, and so 1970-01-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

}  // namespace

// Every field, of any type, is appended through here as a child of the value this printer fills; a
// null name becomes the empty name used for list elements.
DecodedValue& FieldPrinter::Add(const char* name, DecodedValue::Type type, std::string text) {
    DecodedValue& v = into_->items.emplace_back();
    v.name = name ? name : "";
    v.type = type;
    v.text = std::move(text);
    return v;
}

void FieldPrinter::Unsigned(const char* name, uint64_t value) {
    // Integers carry no sign in their text unless printed through Signed.
    Add(name, DecodedValue::Type::Number, Format("%" PRIu64, value));
}
void FieldPrinter::Signed(const char* name, int64_t value) {
    Add(name, DecodedValue::Type::Number, Format("%" PRId64, value));
}
void FieldPrinter::Real(const char* name, double value) {
    // Only finite reals count as numbers; NaN and INF become symbols.
    const bool finite = std::isfinite(value);
    Add(name, finite ? DecodedValue::Type::Number : DecodedValue::Type::Symbol, RealText(value));
}
void FieldPrinter::Hex(const char* name, uint64_t value, int digits) {
    Add(name, DecodedValue::Type::Symbol, Format("0x%0*" PRIX64, digits, value));
}
void FieldPrinter::Result(const char* name, HRESULT value) {
    const auto code = static_cast<uint32_t>(value);
    // A nonzero code gets its hex prefixed unless the name already starts with "0x", so a named
    // failure reads like "0x80004002 E_NOINTERFACE" while zero prints its name alone.
    std::string text = HResultName(value);
    if (code != 0 && text.rfind("0x", 0) != 0)
        text = Format("0x%08" PRIX32 " ", code) + text;
    Add(name, DecodedValue::Type::Symbol, std::move(text));
}
void FieldPrinter::Text(const char* name, std::u16string_view text) {
    Add(name, DecodedValue::Type::Text, Utf16ToUtf8(text));
}
void FieldPrinter::Text(const char* name, const char16_t* text) {
    // A null string prints as a Null field, not as empty text.
    if (text)
        Text(name, std::u16string_view(text));
    else
        Null(name);
}
void FieldPrinter::Symbol(const char* name, std::string text) {
    Add(name, DecodedValue::Type::Symbol, std::move(text));
}
void FieldPrinter::Null(const char* name) {
    Add(name, DecodedValue::Type::Null, "null");
}
void FieldPrinter::Guid(const char* name, const GUID& value) {
    Add(name, DecodedValue::Type::Symbol, GuidToAnsi(value));
}

// The two halves form a count of 100 ns ticks since 1601-01-01; the seven-digit fraction keeps
// every tick. Zero ticks gives days = -134774, which prints as 1601-01-01T00:00:00.0000000Z.
void FieldPrinter::Filetime(const char* name, uint32_t low, uint32_t high) {
    const uint64_t ticks = (uint64_t{high} << 32) | low;
    const uint64_t seconds = ticks / 10000000;
    const auto fraction = static_cast<unsigned>(ticks % 10000000);
    // 1601-01-01 is 134774 days before 1970-01-01.
    const int64_t days = static_cast<int64_t>(seconds / 86400) - 134774;
    const auto second = static_cast<unsigned>(seconds % 86400);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    char text[48];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%07uZ", year, month,
                  day, second / 3600, second / 60 % 60, second % 60, fraction);
    Add(name, DecodedValue::Type::Symbol, text);
}

void FieldPrinter::Variant(const char* name, const VARIANT& value) {
    // A VARIANT prints as a record with its type under "vt" (hex when the type has no short name)
    // and, for the scalar and string types listed, its payload under "value"; other types get no
    // value field.
    FieldPrinter record = Record(name);
    const char* type = VarTypeShortName(value.vt);
    record.Symbol("vt", type ? type : Format("0x%04X", value.vt));
    switch (value.vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I1:
            record.Signed("value", value.cVal);
            break;
        case VT_UI1:
            record.Unsigned("value", value.bVal);
            break;
        case VT_I2:
            record.Signed("value", value.iVal);
            break;
        case VT_UI2:
            record.Unsigned("value", value.uiVal);
            break;
        case VT_I4:
        case VT_INT:
            record.Signed("value", value.lVal);
            break;
        case VT_UI4:
        case VT_UINT:
            record.Unsigned("value", value.ulVal);
            break;
        case VT_I8:
            record.Signed("value", value.llVal);
            break;
        case VT_UI8:
            record.Unsigned("value", value.ullVal);
            break;
        case VT_R4:
            record.Real("value", value.fltVal);
            break;
        case VT_R8:
        // A DATE prints as its raw double, not as a calendar date.
        case VT_DATE:
            record.Real("value", value.dblVal);
            break;
        case VT_CY:
            // Currency is an integer scaled by 10000, so 12345 prints as 1.2345.
            record.Real("value", static_cast<double>(value.cyVal) / 10000.0);
            break;
        case VT_BOOL:
            record.Symbol("value", value.boolVal ? "true" : "false");
            break;
        case VT_ERROR:
            record.Result("value", value.scode);
            break;
        case VT_BSTR:
            // A null BSTR prints as empty text.
            record.Text("value", value.bstrVal ? value.bstrVal : u"");
            break;
        default:
            break;
    }
}

void FieldPrinter::Bytes(const char* name, std::span<const uint8_t> octets) {
    // At most 32 octets are shown, then " ..."; three octets print as "3 octets: 01 02 03", none
    // as "0 octets".
    std::string text = Format("%zu octets", octets.size());
    if (!octets.empty())
        text += ":";
    for (size_t i = 0; i < octets.size() && i < 32; ++i)
        text += Format(" %02x", octets[i]);
    if (octets.size() > 32)
        text += " ...";
    Add(name, DecodedValue::Type::Symbol, std::move(text));
}

void FieldPrinter::ObjRef(const char* name, std::span<const uint8_t> objref) {
    // Only the OBJREF header (signature, kind flags, IID) is read here; a bad header prints the
    // raw octets under "invalid" instead.
    FieldPrinter record = Record(name);
    NdrReader r(objref);
    const uint32_t signature = r.U32();
    const uint32_t flags = r.U32();
    const GUID iid = r.Guid();
    if (!r.Ok() || signature != kObjRefSignature) {
        record.Bytes("invalid", objref);
        return;
    }
    // Kind names are indexed by the flags value, so 1 is standard and 8 extended; an empty slot or
    // a value of 9 or more prints in hex.
    static constexpr const char* kKinds[] = {"", "standard", "handler", "",        "custom",
                                             "", "",         "",        "extended"};
    record.Symbol("kind", flags < 9 && kKinds[flags][0] ? kKinds[flags] : Format("0x%X", flags));
    record.Guid("iid", iid);
    // Kinds other than standard print only their length; a standard OBJREF is decoded in full,
    // falling back to the raw octets when that decoding fails.
    if (flags != OBJREF_STANDARD) {
        record.Unsigned("size", objref.size());
        return;
    }
    dcom::ObjRef value;
    if (FAILED(DecodeObjRef(objref, &value))) {
        record.Bytes("invalid", objref);
        return;
    }
    record.Hex("flags", value.std.flags);
    record.Unsigned("publicRefs", value.std.publicRefs);
    record.Hex("oxid", value.std.oxid, 16);
    record.Hex("oid", value.std.oid, 16);
    record.Guid("ipid", value.std.ipid);
    PrintBindings(record, "resolver", value.resolverAddress);
}

FieldPrinter FieldPrinter::Record(const char* name) {
    // Record and List return a printer that appends inside the new child, so fields added through
    // it nest under that name.
    return FieldPrinter(&Add(name, DecodedValue::Type::Record, {}));
}
FieldPrinter FieldPrinter::List(const char* name) {
    return FieldPrinter(&Add(name, DecodedValue::Type::List, {}));
}

// Each string binding prints as protocol-prefixed address, using the TCP name for that tower and
// hex for others; each security binding prints as a service name or its hex, followed by the
// principal when there is one.
void PrintBindings(FieldPrinter& out, const char* name, const DualStringArray& bindings) {
    FieldPrinter record = out.Record(name);
    FieldPrinter strings = record.List("strings");
    for (const StringBinding& b : bindings.strings) {
        std::string text =
            b.towerId == kTowerTcp ? "ncacn_ip_tcp:" : Format("tower 0x%04X:", b.towerId);
        strings.Symbol(nullptr, text + Utf16ToUtf8(b.networkAddress));
    }
    FieldPrinter security = record.List("security");
    for (const SecurityBinding& b : bindings.security) {
        const char* svc = b.authnSvc == kAuthnWinNT          ? "NTLM"
                          : b.authnSvc == kAuthnGssNegotiate ? "Negotiate"
                          : b.authnSvc == 0x10               ? "Kerberos"
                          : b.authnSvc == 0xFFFF             ? "default"
                                                             : nullptr;
        std::string text = svc ? svc : Format("authn 0x%04X", b.authnSvc);
        if (!b.principalName.empty())
            text += " " + Utf16ToUtf8(b.principalName);
        security.Symbol(nullptr, std::move(text));
    }
}

// The extensions list appears only when the ORPCTHIS carries an extension array, and each
// extension shows just its id and payload size, not the payload.
void PrintOrpcThis(FieldPrinter& out, const OrpcThis& value) {
    FieldPrinter record = out.Record("ORPCTHIS");
    record.Symbol("version", Format("%u.%u", value.version.major, value.version.minor));
    record.Hex("flags", value.flags);
    record.Guid("cid", value.cid);
    if (value.extensions) {
        FieldPrinter list = record.List("extensions");
        for (const OrpcExtent& e : *value.extensions) {
            FieldPrinter ext = list.Record(nullptr);
            ext.Guid("id", e.id);
            ext.Unsigned("size", e.data.size());
        }
    }
}

// Same extension layout as the ORPCTHIS printer, under an ORPCTHAT record holding only the flags
// besides.
void PrintOrpcThat(FieldPrinter& out, const OrpcThat& value) {
    FieldPrinter record = out.Record("ORPCTHAT");
    record.Hex("flags", value.flags);
    if (value.extensions) {
        FieldPrinter list = record.List("extensions");
        for (const OrpcExtent& e : *value.extensions) {
            FieldPrinter ext = list.Record(nullptr);
            ext.Guid("id", e.id);
            ext.Unsigned("size", e.data.size());
        }
    }
}

// ---- Interfaces with a table ----------------------------------------------------------------

namespace {

// An interface pointer as the decoder holds it: the OBJREF's octets, never unmarshalled.
class RecordedObjRef final : public IUnknown {
  public:
    // Starts with one reference, which is the one Unmarshal hands to the reading walk; the private
    // destructor leaves Release as the only way to destroy it.
    explicit RecordedObjRef(std::span<const uint8_t> octets)
        : octets_(octets.begin(), octets.end()) {}
    // Every interface request fails, so the object cannot be used through COM; the printer only
    // reads its octets back.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    const std::vector<uint8_t>& Octets() const { return octets_; }

  private:
    ~RecordedObjRef() = default;
    std::vector<uint8_t> octets_;
    std::atomic<ULONG> refs_{1};
};

class Recorder final : public InterfaceMarshaller {
  public:
    // Decoding only reads, so marshalling out is refused; unmarshalling keeps the OBJREF's octets
    // in a RecordedObjRef instead of contacting the object.
    HRESULT Marshal(IUnknown*, REFIID, std::vector<uint8_t>*) override { return E_NOTIMPL; }
    HRESULT Unmarshal(std::span<const uint8_t> objref, REFIID, void** object) override {
        *object = static_cast<IUnknown*>(new RecordedObjRef(objref));
        return S_OK;
    }
};

// A 32-bit value whose name says it is a result.
bool IsResultName(std::string_view name) {
    // Case-sensitive: names starting with "hr" or "phr", or containing "rror" (so both "Error" and
    // "error"), print as results, as with "hrStatus" or "dwError".
    return name.rfind("hr", 0) == 0 || name.rfind("phr", 0) == 0 ||
           name.find("rror") != std::string_view::npos;
}

void PrintElement(FieldPrinter& out, const char* name, const std::string& param,
                  const ParamShape& p, const void* e) {
    // Integers of every width print unsigned; the shape carries no sign. 32-bit values, Enum16
    // included, may print as results depending on the parameter name.
    switch (p.kind) {
        case Kind::Int8:
            out.Unsigned(name, *static_cast<const uint8_t*>(e));
            break;
        case Kind::Int16:
            out.Unsigned(name, *static_cast<const uint16_t*>(e));
            break;
        case Kind::Enum16:
        case Kind::Int32: {
            const uint32_t v = *static_cast<const uint32_t*>(e);
            if (IsResultName(param))
                out.Result(name, static_cast<HRESULT>(v));
            else
                out.Unsigned(name, v);
            break;
        }
        case Kind::Int64:
            out.Unsigned(name, *static_cast<const uint64_t*>(e));
            break;
        case Kind::Float32:
            out.Real(name, *static_cast<const float*>(e));
            break;
        case Kind::Float64:
            out.Real(name, *static_cast<const double*>(e));
            break;
        case Kind::Guid:
            out.Guid(name, *static_cast<const GUID*>(e));
            break;
        case Kind::WString:
        case Kind::Bstr:
            out.Text(name, *static_cast<char16_t* const*>(e));
            break;
        case Kind::Variant:
            out.Variant(name, *static_cast<const VARIANT*>(e));
            break;
        case Kind::Interface: {
            // Interface pointers here were all produced by Recorder::Unmarshal, which is why the
            // cast to RecordedObjRef holds.
            auto* object = *static_cast<IUnknown* const*>(e);
            if (object)
                out.ObjRef(name, static_cast<RecordedObjRef*>(object)->Octets());
            else
                out.Null(name);
            break;
        }
        case Kind::Custom:
            // A custom type's codec prints into a record of its own; without a print function only
            // a placeholder symbol appears.
            if (p.codec->print) {
                FieldPrinter record = out.Record(name);
                DecodedValue* value = record.Value();
                p.codec->print(e, record);
                // A record of one unnamed value (a FILETIME) is that value.
                if (value->items.size() == 1 && value->items[0].name.empty()) {
                    DecodedValue inner = std::move(value->items[0]);
                    inner.name = std::move(value->name);
                    *value = std::move(inner);
                }
            } else {
                out.Symbol(name, "(record)");
            }
            break;
    }
}

// Carried through ReadStub's void* context so each callback knows the method being read and where
// its fields go.
struct Visit {
    const MethodShape* method;
    FieldPrinter* out;
};

// A table built without names (a test's, a program's own) still prints: by position.
std::string ParamName(const MethodShape& method, size_t index) {
    const ParamShape& p = method.params[index];
    return p.name ? p.name : "param" + std::to_string(index);
}

// Called by ReadStub once per parameter it reads; a null value means a null pointer on the wire
// and prints as Null.
void PrintParam(void* context, size_t index, const void* value, uint32_t count) {
    auto* visit = static_cast<Visit*>(context);
    const ParamShape& p = visit->method->params[index];
    const std::string name = ParamName(*visit->method, index);
    if (!value) {
        visit->out->Null(name.c_str());
        return;
    }
    // A parameter counts as an array when laid out as one, or when allocated with a size
    // parameter; count is then its element count.
    const bool array =
        p.layout == Layout::Array || (p.layout == Layout::AllocArray && p.sizeParam >= 0);
    if (!array)
        return PrintElement(*visit->out, name.c_str(), name, p, value);
    FieldPrinter list = visit->out->List(name.c_str());
    size_t size = 0;
    switch (p.kind) {
        case Kind::Int8:
            size = 1;
            break;
        case Kind::Int16:
            size = 2;
            break;
        case Kind::Int32:
        case Kind::Enum16:
        case Kind::Float32:
            size = 4;
            break;
        case Kind::Int64:
        case Kind::Float64:
            size = 8;
            break;
        case Kind::Guid:
            size = sizeof(GUID);
            break;
        case Kind::WString:
        case Kind::Bstr:
            size = sizeof(char16_t*);
            break;
        case Kind::Variant:
            size = sizeof(VARIANT);
            break;
        case Kind::Interface:
            size = sizeof(IUnknown*);
            break;
        case Kind::Custom:
            size = p.codec->size;
            break;
    }
    // Elements are stepped by their in-memory size, so three Int32 elements sit at offsets 0, 4
    // and 8; each prints unnamed inside the list while the parameter name still drives result
    // detection.
    const auto* bytes = static_cast<const unsigned char*>(value);
    for (uint32_t k = 0; k < count; ++k)
        PrintElement(list, nullptr, name, p, bytes + k * size);
}

bool DecodeWithTable(const InterfaceShape& shape, uint16_t opnum, bool reply,
                     std::span<const uint8_t> stub, bool littleEndian,
                     std::span<const uint8_t> request, DecodedStub* out) {
    // The first three operations are IUnknown's and have no table entry; the callers only reach
    // here with opnum of at least 3 and inside the table.
    const MethodShape& method = shape.methods[opnum - 3u];
    FieldPrinter printer(&out->fields);
    NdrReader requestReader(request, littleEndian);
    NdrReader replyReader(stub, littleEndian);
    // For a request, the in-parameters come from the stub octets; for a reply, they come from the
    // matching request when one is given, and the out-parameters and return value come from the
    // stub.
    NdrReader* in = reply ? (request.empty() ? nullptr : &requestReader) : &replyReader;
    NdrReader* result = reply ? &replyReader : nullptr;
    if (in) {
        OrpcThis orpc;
        // The ORPCTHIS must be consumed before the parameters even when it is not printed, as it
        // is when decoding a reply.
        if (!ReadOrpcThis(*in, &orpc)) {
            out->error = reply ? "request.ORPCTHIS" : "ORPCTHIS";
            return false;
        }
        if (!reply)
            PrintOrpcThis(printer, orpc);
    }
    if (reply) {
        OrpcThat orpc;
        if (!ReadOrpcThat(replyReader, &orpc)) {
            out->error = "ORPCTHAT";
            return false;
        }
        PrintOrpcThat(printer, orpc);
    }
    Recorder recorder;
    Visit visit{&method, &printer};
    // On failure ReadStub reports which parameter it stopped at; an index past the parameters
    // means the return value.
    size_t failed = 0;
    HRESULT returned = S_OK;
    const HRESULT hr =
        ReadStub(method, recorder, in, result, &PrintParam, &visit, &failed, &returned);
    if (FAILED(hr)) {
        const std::string name =
            failed < method.params.size() ? ParamName(method, failed) : std::string("return");
        // When a reply's in-parameter fails, it was being read from the request, so the error is
        // prefixed "request.".
        out->error =
            reply && in && failed < method.params.size() && method.params[failed].dir == Dir::In
                ? "request." + name
                : name;
        return false;
    }
    if (reply)
        printer.Result("return", returned);
    return true;
}

}  // namespace

std::string InterfaceName(REFIID iid) {
    // Interfaces handled by the runtime decoder take precedence over the table; an unknown IID
    // yields the empty name.
    if (const char* name = detail::RuntimeInterfaceName(iid))
        return name;
    const InterfaceShape* shape = FindInterface(iid);
    return shape ? shape->name : "";
}

std::string MethodName(REFIID iid, uint16_t opnum) {
    if (detail::RuntimeInterfaceName(iid))
        return detail::RuntimeMethodName(iid, opnum);
    // IUnknown's three names apply to any interface known to the table.
    if (opnum < 3) {
        static constexpr const char* kUnknown[] = {"QueryInterface", "AddRef", "Release"};
        return FindInterface(iid) ? kUnknown[opnum] : "";
    }
    const InterfaceShape* shape = FindInterface(iid);
    // An opnum past the table, or an unknown interface, gives the empty name, which DecodeStub
    // treats as undecodable.
    if (!shape || opnum - 3u >= shape->methods.size())
        return "";
    return shape->methods[opnum - 3u].name;
}

// The result is cleared first, so names, fields and error always reflect this call only.
bool DecodeStub(REFIID iid, uint16_t opnum, bool reply, std::span<const uint8_t> stub,
                bool littleEndian, DecodedStub* out, std::span<const uint8_t> request) {
    *out = {};
    out->interfaceName = InterfaceName(iid);
    out->methodName = MethodName(iid, opnum);
    // An empty method name means an unknown interface or operation; false is returned with no
    // error text.
    if (out->methodName.empty())
        return false;
    // Runtime-decoded interfaces bypass the table entirely and print through their own decoder.
    if (detail::RuntimeInterfaceName(iid)) {
        FieldPrinter printer(&out->fields);
        return detail::DecodeRuntimeStub(iid, opnum, reply, stub, littleEndian, request, printer,
                                         &out->error);
    }
    if (opnum < 3) {
        out->error = "operation";  // IUnknown's own are never called remotely
        return false;
    }
    // A non-empty method name from a non-runtime interface with opnum of at least 3 implies
    // FindInterface found the table, so the dereference holds.
    return DecodeWithTable(*FindInterface(iid), opnum, reply, stub, littleEndian, request, out);
}

}  // namespace korva::dcom
