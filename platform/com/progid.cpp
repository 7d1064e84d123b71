#include "platform/com/runtime.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

// The default value of a key below HKEY_CLASSES_ROOT; `unreadable` tells a registry that
// cannot be read from a key that is not there.
std::optional<std::string> ReadClassesDefault(const std::string& path, bool& unreadable) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    unreadable = false;
    if (!reg.OpenKeyReadOnly("\\" + path)) {
        unreadable = !RegistryProblem().empty();
        return std::nullopt;
    }
    return reg.ReadString("");
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid)
        return E_INVALIDARG;
    *clsid = GUID_NULL;
    const std::string name = Utf16ToUtf8(progId);
    // A ProgID is one key name: a "\" would reach into other keys of the hive.
    if (name.empty() || name.find('\\') != std::string::npos)
        return CO_E_CLASSSTRING;
    bool unreadable = false;
    std::optional<std::string> text = ReadClassesDefault(name + "\\CLSID", unreadable);
    if (!text)
        return unreadable ? REGDB_E_READREGDB : CO_E_CLASSSTRING;
    std::optional<GUID> parsed = GuidFromAnsi(*text);
    if (!parsed)
        return CO_E_CLASSSTRING;
    *clsid = *parsed;
    return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    if (!progId)
        return E_INVALIDARG;
    *progId = nullptr;
    bool unreadable = false;
    std::optional<std::string> text =
        ReadClassesDefault("CLSID\\" + GuidToAnsi(clsid) + "\\ProgID", unreadable);
    if (unreadable)
        return REGDB_E_READREGDB;
    if (!text || text->empty())
        return REGDB_E_CLASSNOTREG;
    *progId = CoTaskMemString(Utf8ToUtf16(*text));
    return *progId ? S_OK : E_OUTOFMEMORY;
}
