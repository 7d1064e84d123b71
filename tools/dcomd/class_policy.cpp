// The service's reading of the class registrations.
#include "tools/dcomd/class_policy.h"

#include <strings.h>

#include "platform/com/remote_results.h"
#include "platform/registry/registry.h"

namespace korva::dcomd {

namespace {

// Keeps the low byte of each UTF-16 unit, which carries ASCII text such as a GUID string
// unchanged.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += static_cast<char>(c);
    return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits on ';', trims spaces only (not tabs) and drops blank items. For example, " a ; ;b" gives
// "a" and "b". Because the loop runs while start <= size, a trailing ';' yields one empty item,
// which is then dropped.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(';', start);
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        const size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos)
            out.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool Names(const std::string& entry, const std::string& user) {
    if (entry == "*")
        return true;
    if (entry.find('\\') != std::string::npos)
        return EqualNoCase(entry, user);
    const size_t slash = user.find('\\');
    return EqualNoCase(entry, slash == std::string::npos ? user : user.substr(slash + 1));
}

}  // namespace

// A registry that cannot be read (RegistryProblem set) is told apart from a class that simply has
// no server key.
HRESULT LookUpClass(const CLSID& clsid, ClassPolicy* policy) {
    const std::string id = Narrow(GuidToString(clsid));
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    ClassPolicy read;
    // A program of its own is preferred to a module in a surrogate, as Windows does.
    if (reg.OpenKeyReadOnly("\\CLSID\\" + id + "\\LocalServer32"))
        read.program = reg.ReadString("").value_or("");
    else if (reg.OpenKeyReadOnly("\\CLSID\\" + id + "\\InprocServer32"))
        read.module = reg.ReadString("").value_or("");
    else
        return RegistryProblem().empty() ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB;
    // A server key with an empty default value counts as unregistered. The class key is reopened
    // here because AppID is read from it.
    if ((read.module.empty() && read.program.empty()) || !reg.OpenKeyReadOnly("\\CLSID\\" + id))
        return REGDB_E_CLASSNOTREG;
    const std::string appId = reg.ReadString("AppID").value_or("");
    // A module is hosted only when its application asks for a surrogate; a program serves
    // itself, its application's key is enough.
    if (appId.empty() || !reg.OpenKeyReadOnly("\\AppID\\" + appId) ||
        (read.program.empty() && !reg.ValueExists("DllSurrogate")))
        return REGDB_E_CLASSNOTREG;
    // Only a REG_DWORD counts; any other type leaves remote false.
    if (auto remote = reg.ReadValue("RemoteActivation"); remote && remote->type == REG_DWORD)
        read.remote = remote->number == 1;
    // An absent value leaves users empty, which MayActivate takes as every user; a present but
    // empty list admits no one.
    if (auto users = reg.ReadValue("ActivateUsers")) {
        if (users->type == REG_MULTI_SZ)
            read.users = MultiStringList(users->data);
        else if (users->type == REG_SZ)
            read.users = SplitList(users->text);
        else
            read.users = std::vector<std::string>{};  // a value of no known form admits no one
    }
    *policy = std::move(read);
    return S_OK;
}

std::string WhyNotHosted(const CLSID& clsid) {
    const std::string id = Narrow(GuidToString(clsid));
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKeyReadOnly("\\CLSID\\" + id))
        return "the class is not registered on this machine";
    if (reg.OpenKeyReadOnly("\\CLSID\\" + id + "\\InprocServer32"))
        return "the class is registered for in-process use only: register its module with "
               "regsvr --remote (for other machines) or --local (for this computer's programs)";
    return "the class has neither a module nor a program registered for the service";
}

HRESULT MayActivate(const ClassPolicy& policy, const std::string& user, bool fromThisComputer) {
    // The machine check comes before the user list, so a remote caller on a local-only class is
    // refused even when the list names them.
    if (!fromThisComputer && !policy.remote)
        return RPC_E_REMOTE_DISABLED;
    if (!policy.users)
        return S_OK;
    for (const std::string& entry : *policy.users) {
        if (Names(entry, user))
            return S_OK;
    }
    return E_ACCESSDENIED;
}

// A textual prefix test on the peer string, covering IPv4 127.x.x.x, IPv6 ::1 with or without
// brackets, and IPv4-mapped 127 addresses.
bool IsLoopbackPeer(const std::string& peerAddress) {
    return peerAddress.starts_with("127.") || peerAddress.starts_with("[::1]:") ||
           peerAddress.starts_with("::1") || peerAddress.starts_with("[::ffff:127.") ||
           peerAddress.starts_with("::ffff:127.");
}

}  // namespace korva::dcomd
