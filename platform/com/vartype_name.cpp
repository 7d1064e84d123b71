/*
 * One table maps each type a VARIANT holds by value to its short name. VarTypeShortName scans it
 * by type and ParseVarTypeName scans it by name, so a name given out by the first always parses
 * back to its type.
 */
#include "platform/com/variant.h"
#include "platform/text/text.h"

namespace {

struct TypeName {
    VARTYPE type;
    const char* name;
};

// VT_VARIANT has no entry, so it has no short name and no name parses to it.
constexpr TypeName kTypeNames[] = {
    {VT_EMPTY, "EMPTY"}, {VT_NULL, "NULL"},   {VT_I2, "I2"},     {VT_I4, "I4"},
    {VT_R4, "R4"},       {VT_R8, "R8"},       {VT_CY, "CY"},     {VT_DATE, "DATE"},
    {VT_BSTR, "BSTR"},   {VT_ERROR, "ERROR"}, {VT_BOOL, "BOOL"}, {VT_I1, "I1"},
    {VT_UI1, "UI1"},     {VT_UI2, "UI2"},     {VT_UI4, "UI4"},   {VT_I8, "I8"},
    {VT_UI8, "UI8"},     {VT_INT, "INT"},     {VT_UINT, "UINT"},
};

}  // namespace

const char* VarTypeShortName(VARTYPE type) {
    for (const TypeName& entry : kTypeNames)
        if (entry.type == type)
            return entry.name;
    return nullptr;
}

std::optional<VARTYPE> ParseVarTypeName(std::string_view name) {
    // The prefix is stripped only when text follows it; "vt_i4" becomes "i4", which then matches
    // "I4" ignoring ASCII case.
    if (name.size() > 3 && StartsWithIgnoringAsciiCase(name, "VT_"))
        name.remove_prefix(3);
    for (const TypeName& entry : kTypeNames)
        if (EqualsIgnoringAsciiCase(name, entry.name))
            return entry.type;
    return std::nullopt;
}
