// The OPC records field by field, as dcomdump and the decoding tests show them.
#include "opc/detail/opc_record_print.h"

#include <cstdio>

#include "opc/opc_types.h"

namespace korva::opc::detail {

namespace {

// Passes the two 32-bit halves of the FILETIME separately, low half first, so the printer receives
// both words of the 64-bit time.
void Filetime(dcom::FieldPrinter& out, const char* name, const FILETIME& t) {
    out.Filetime(name, t.dwLowDateTime, t.dwHighDateTime);
}

// dwBlobSize is printed even when pBlob is null, so a size reported without data still shows; when
// pBlob is set, exactly dwBlobSize bytes are read from it.
void Blob(dcom::FieldPrinter& out, DWORD size, const BYTE* blob) {
    out.Unsigned("dwBlobSize", size);
    if (blob)
        out.Bytes("pBlob", {blob, size});
    else
        out.Null("pBlob");
}

// Falls back to the raw number when VarTypeShortName has no name: a VARTYPE is 16 bits, so
// "0x%04X" always fits the 16-byte buffer, e.g. 0x1234 prints as "0x1234".
void VarType(dcom::FieldPrinter& out, const char* name, VARTYPE vt) {
    const char* type = VarTypeShortName(vt);
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", vt);
    out.Symbol(name, type ? type : text);
}

}  // namespace

std::string QualityText(uint16_t quality) {
    static constexpr const char* kGood[] = {"good", "", "", "", "", "", "local override"};
    static constexpr const char* kBad[] = {
        "bad",        "config error", "not connected",  "device failure",          "sensor failure",
        "last known", "comm failure", "out of service", "waiting for initial data"};
    static constexpr const char* kUncertain[] = {
        "uncertain",           "last usable",       "",          "",
        "sensor not accurate", "EU units exceeded", "sub-normal"};
    // Bits 6 and 7 pick the major status and bits 2 to 5 the sub-status index; bits 0 and 1 and
    // any bits above 7 show only in the hex. E.g. 0x00D8: 0xD8 & 0xC0 is 0xC0, good, and (0xD8 >>
    // 2) & 0x0F is 6, giving "0x00D8 local override".
    const unsigned sub = (quality >> 2) & 0x0F;
    const char* status = "";
    switch (quality & 0xC0) {
        case 0xC0:
            // Empty entries and indexes past a table's end fall back to the major status name; the
            // bad table has no empty entries, so each bad index under 9 has its own text.
            status = sub < std::size(kGood) && kGood[sub][0] ? kGood[sub] : "good";
            break;
        case 0x00:
            status = sub < std::size(kBad) ? kBad[sub] : "bad";
            break;
        case 0x40:
            status =
                sub < std::size(kUncertain) && kUncertain[sub][0] ? kUncertain[sub] : "uncertain";
            break;
        default:
            // Reached only for 0x80, the one mask value that none of the tables covers.
            status = "(reserved)";
            break;
    }
    // The longest result is "0xFFFF " plus "waiting for initial data", 31 characters, well within
    // 64.
    char text[64];
    std::snprintf(text, sizeof text, "0x%04X %s", quality, status);
    return text;
}

void PrintItemDef(const void* value, dcom::FieldPrinter& out) {
    const auto* d = static_cast<const OPCITEMDEF*>(value);
    out.Text("szAccessPath", d->szAccessPath);
    out.Text("szItemID", d->szItemID);
    out.Unsigned("bActive", static_cast<uint32_t>(d->bActive));
    out.Unsigned("hClient", d->hClient);
    Blob(out, d->dwBlobSize, d->pBlob);
    VarType(out, "vtRequestedDataType", d->vtRequestedDataType);
}

void PrintItemResult(const void* value, dcom::FieldPrinter& out) {
    const auto* d = static_cast<const OPCITEMRESULT*>(value);
    out.Unsigned("hServer", d->hServer);
    VarType(out, "vtCanonicalDataType", d->vtCanonicalDataType);
    out.Hex("dwAccessRights", d->dwAccessRights);
    Blob(out, d->dwBlobSize, d->pBlob);
}

void PrintItemState(const void* value, dcom::FieldPrinter& out) {
    const auto* d = static_cast<const OPCITEMSTATE*>(value);
    out.Unsigned("hClient", d->hClient);
    Filetime(out, "ftTimeStamp", d->ftTimeStamp);
    out.Symbol("wQuality", QualityText(d->wQuality));
    out.Variant("vDataValue", d->vDataValue);
}

void PrintServerStatus(const void* value, dcom::FieldPrinter& out) {
    const auto* d = static_cast<const OPCSERVERSTATUS*>(value);
    Filetime(out, "ftStartTime", d->ftStartTime);
    Filetime(out, "ftCurrentTime", d->ftCurrentTime);
    Filetime(out, "ftLastUpdateTime", d->ftLastUpdateTime);
    out.Unsigned("dwServerState", static_cast<uint32_t>(d->dwServerState));
    out.Unsigned("dwGroupCount", d->dwGroupCount);
    out.Unsigned("dwBandWidth", d->dwBandWidth);
    // The three version words become one dotted field, e.g. 3, 0 and 120 print "3.0.120"; 32 bytes
    // hold even three five-digit numbers.
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u", d->wMajorVersion, d->wMinorVersion,
                  d->wBuildNumber);
    out.Symbol("version", version);
    out.Text("szVendorInfo", d->szVendorInfo);
}

void PrintFiletime(const void* value, dcom::FieldPrinter& out) {
    const auto* t = static_cast<const FILETIME*>(value);
    out.Filetime(nullptr, t->dwLowDateTime, t->dwHighDateTime);
}

}  // namespace korva::opc::detail
