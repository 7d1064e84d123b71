/*
 * Implements the server list's category enumeration, class detail lookup and ProgID lookup. This
 * code only checks arguments; the registry reads are left to ClassesOfCategories and
 * ReadClassDetails. Texts handed back are copied into COM task memory, which the caller must free.
 */
#include "servers/opcenum/detail/server_list.h"

#include "platform/com/enum_guid.h"
#include "platform/text/text.h"
#include "servers/opcenum/detail/class_registry.h"

namespace opcenum {
namespace {

// A count of (ULONG)-1 is treated like zero: no categories are taken for that side.
constexpr ULONG kAnyCount = static_cast<ULONG>(-1);

LPOLESTR TaskText(const std::string& utf8) {
    return CoTaskMemString(Utf8ToUtf16(utf8));
}

// The categories of one argument pair; false when the pointer is missing for a real count.
bool Categories(ULONG count, const CATID* ids, std::vector<CATID>* out) {
    // Either value leaves `out` empty and never looks at `ids`, so a null pointer is accepted
    // here.
    if (count == kAnyCount || count == 0)
        return true;
    if (!ids)
        return false;
    out->assign(ids, ids + count);
    return true;
}

}  // namespace

HRESULT ServerList::EnumClassesOfCategories(ULONG implementedCount, CATID* implemented,
                                            ULONG requiredCount, CATID* required,
                                            IEnumGUID** classes) {
    if (!classes)
        return E_INVALIDARG;
    *classes = nullptr;
    std::vector<CATID> anyOf, allOf;
    if (!Categories(implementedCount, implemented, &anyOf) ||
        !Categories(requiredCount, required, &allOf))
        return E_INVALIDARG;
    // A null enumerator from MakeEnumGuid is taken to mean allocation failed.
    ComPtr<IEnumGUID> found = MakeEnumGuid(ClassesOfCategories(anyOf, allOf));
    if (!found)
        return E_OUTOFMEMORY;
    *classes = found.Detach();
    return S_OK;
}

// Passes null for the version-independent ProgID, so that text is never allocated.
HRESULT ServerList::GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) {
    return GetClassDetails(clsid, progId, userType, nullptr);
}

// Also serves the older interface's call, which asks for no version-independent ProgID.
HRESULT ServerList::GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType,
                                    LPOLESTR* versionIndependentProgId) {
    // Outputs are cleared before any check, so the caller finds null on every failure path.
    if (progId)
        *progId = nullptr;
    if (userType)
        *userType = nullptr;
    if (versionIndependentProgId)
        *versionIndependentProgId = nullptr;
    if (!progId || !userType)
        return E_INVALIDARG;

    ClassDetails details;
    switch (ReadClassDetails(clsid, &details)) {
        case DetailsError::None:
            break;
        case DetailsError::NotRegistered:
            return REGDB_E_CLASSNOTREG;
        case DetailsError::NoProgId:
            return REGDB_E_READREGDB;
    }
    // All texts are allocated before any output is set. If any allocation fails, all three are
    // freed (CoTaskMemFree accepts null), so the caller gets either every requested text or none.
    LPOLESTR texts[3] = {
        TaskText(details.progId), TaskText(details.userType),
        versionIndependentProgId ? TaskText(details.versionIndependentProgId) : nullptr};
    if (!texts[0] || !texts[1] || (versionIndependentProgId && !texts[2])) {
        for (LPOLESTR text : texts)
            CoTaskMemFree(text);
        return E_OUTOFMEMORY;
    }
    *progId = texts[0];
    *userType = texts[1];
    if (versionIndependentProgId)
        *versionIndependentProgId = texts[2];
    return S_OK;
}

HRESULT ServerList::CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid)
        return E_INVALIDARG;
    // Beyond the null checks, the lookup is left entirely to the system call.
    return ::CLSIDFromProgID(progId, clsid);
}

}  // namespace opcenum
