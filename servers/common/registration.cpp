#include "servers/common/registration.h"

#include <filesystem>

#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

namespace korva::servers {
namespace {

// Writes the default value (and optionally one named value) of `path` below HKEY_CLASSES_ROOT,
// creating the key.
bool WriteKey(const std::string& path, const std::string& text, const std::string& valueName = {},
              const std::string& value = {}) {
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKey("\\" + path, true))
        return false;
    if (!reg.WriteString("", text))
        return false;
    if (!valueName.empty() && !reg.WriteString(valueName, value))
        return false;
    return true;
}

// Creates `path` below HKEY_CLASSES_ROOT without values (a category marker).
bool CreateKey(const std::string& path) {
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    return reg.OpenKey("\\" + path, true);
}

bool KeyExists(const std::string& path) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    return reg.KeyExists("\\" + path);
}

std::optional<std::string> ReadDefault(const std::string& path) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKeyReadOnly("\\" + path))
        return std::nullopt;
    return reg.ReadString("");
}

// Removes the values `names` of `path` that are there, then the key itself when nothing is left
// in it: whatever another module or the user put there stays, and so does the key holding it.
bool RemoveOwn(const std::string& path, std::initializer_list<const char*> names) {
    if (!KeyExists(path))
        return true;
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKey("\\" + path, false))
        return false;
    for (const char* name : names)
        if (reg.ValueExists(name) && !reg.DeleteValue(name))
            return false;
    if (!reg.GetKeyNames().empty() || !reg.GetValueNames().empty())
        return true;
    reg.CloseKey();
    return reg.DeleteKey("\\" + path);
}

bool WriteProgId(const ServerClassInfo& info, const std::string& progId, const std::string& clsid,
                 bool versionIndependent) {
    if (!WriteKey(progId, info.userType))
        return false;
    if (!WriteKey(progId + "\\CLSID", clsid))
        return false;
    if (versionIndependent && !WriteKey(progId + "\\CurVer", info.progId))
        return false;
    if (info.opcVendor && !WriteKey(progId + "\\OPC\\Vendor", *info.opcVendor))
        return false;
    return true;
}

// A ProgID key is ours only while it points at our class; then what registration wrote below it
// goes, deepest first.
bool RemoveProgId(const std::string& progId, const std::string& clsid) {
    if (progId.empty() || !KeyExists(progId))
        return true;
    const std::optional<std::string> current = ReadDefault(progId + "\\CLSID");
    if (!current || GuidFromAnsi(*current) != GuidFromAnsi(clsid))
        return true;
    return RemoveOwn(progId + "\\OPC\\Vendor", {""}) && RemoveOwn(progId + "\\OPC", {}) &&
           RemoveOwn(progId + "\\CurVer", {""}) && RemoveOwn(progId + "\\CLSID", {""}) &&
           RemoveOwn(progId, {""});
}

bool Register(const ServerClassInfo& info) {
    if (info.progId.empty() || info.modulePath.empty())
        return false;
    const std::string clsid = GuidToAnsi(info.clsid);
    const std::string classKey = "CLSID\\" + clsid;
    bool ok = WriteProgId(info, info.progId, clsid, false);
    if (ok && !info.versionIndependentProgId.empty())
        ok = WriteProgId(info, info.versionIndependentProgId, clsid, true);
    ok = ok && WriteKey(classKey, info.userType);
    ok = ok && WriteKey(classKey + "\\InprocServer32", info.modulePath, "ThreadingModel",
                        info.threadingModel);
    ok = ok && WriteKey(classKey + "\\ProgID", info.progId);
    if (ok && !info.versionIndependentProgId.empty())
        ok = WriteKey(classKey + "\\VersionIndependentProgID", info.versionIndependentProgId);
    for (const CATID& category : info.implementedCategories) {
        if (!ok)
            break;
        ok = CreateKey(classKey + "\\Implemented Categories\\" + GuidToAnsi(category));
    }
    return ok;
}

bool Unregister(const ServerClassInfo& info) {
    const std::string clsid = GuidToAnsi(info.clsid);
    const std::string classKey = "CLSID\\" + clsid;
    bool ok =
        RemoveProgId(info.progId, clsid) && RemoveProgId(info.versionIndependentProgId, clsid);
    for (const CATID& category : info.implementedCategories) {
        if (!ok)
            break;
        ok = RemoveOwn(classKey + "\\Implemented Categories\\" + GuidToAnsi(category), {});
    }
    // Registration creates "CLSID" when it is missing; an empty one left behind would make the
    // registry differ from before.
    return ok && RemoveOwn(classKey + "\\Implemented Categories", {}) &&
           RemoveOwn(classKey + "\\InprocServer32", {"", "ThreadingModel"}) &&
           RemoveOwn(classKey + "\\ProgID", {""}) &&
           RemoveOwn(classKey + "\\VersionIndependentProgID", {""}) && RemoveOwn(classKey, {""}) &&
           RemoveOwn("CLSID", {});
}

// Runs `step` for every class inside one registry transaction: the registry changes from what
// it was to all of the classes' changes, never to a part of them, whatever other processes do
// meanwhile.
template <typename Step>
HRESULT InOneTransaction(const std::vector<ServerClassInfo>& classes, Step step) {
    RegistryTransaction transaction;
    if (!transaction.ok())
        return E_ACCESSDENIED;
    for (const ServerClassInfo& info : classes)
        if (!step(info))
            return E_ACCESSDENIED;
    return transaction.Commit() ? S_OK : E_ACCESSDENIED;
}

}  // namespace

HRESULT RegisterServerClasses(const std::vector<ServerClassInfo>& classes) {
    for (const ServerClassInfo& info : classes)
        if (info.progId.empty() || info.modulePath.empty())
            return E_INVALIDARG;
    return InOneTransaction(classes, Register);
}

HRESULT UnregisterServerClasses(const std::vector<ServerClassInfo>& classes) {
    return InOneTransaction(classes, Unregister);
}

HRESULT RegisterServerClass(const ServerClassInfo& info) {
    return RegisterServerClasses({info});
}

HRESULT UnregisterServerClass(const ServerClassInfo& info) {
    return UnregisterServerClasses({info});
}

std::string ModulePathOf(const void* address) {
    const std::string path = GetModuleFileName(address);
    if (path.empty())
        return path;
    // A module opened by a relative path must still be found from any working directory.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : absolute.string();
}

}  // namespace korva::servers
