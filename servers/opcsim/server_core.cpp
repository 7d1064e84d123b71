/*
 * Keeps a server object's table of groups: names unique within the table, handles from a counter,
 * and a closed state that refuses new groups.
 */
#include "servers/opcsim/server_core.h"

#include "servers/opcsim/group.h"

namespace opcsim {
namespace {

// The digits are ASCII, so widening each char gives the same text in UTF-16.
std::u16string NumberText(unsigned long n) {
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

ServerCore::~ServerCore() = default;

bool ServerCore::NameTakenLocked(std::u16string_view name, const OpcGroup* except) const {
    for (const auto& [handle, group] : groups)
        if (group.Get() != except && group->NameLocked() == name)
            return true;
    return false;
}

HRESULT ServerCore::AdmitGroupLocked(std::u16string name, ComPtr<OpcGroup> group,
                                     OPCHANDLE* handle) {
    if (closed_)
        return E_FAIL;
    if (name.empty()) {
        // The search starts at the next handle's number: if "Group3" is taken, it tries "Group4"
        // and so on, while the handle is still nextGroupHandle_.
        for (OPCHANDLE n = nextGroupHandle_;; ++n) {
            name = u"Group" + NumberText(n);
            if (!NameTakenLocked(name, nullptr))
                break;
        }
    } else if (NameTakenLocked(name, nullptr)) {
        return OPC_E_DUPLICATENAME;
    }
    *handle = nextGroupHandle_++;
    group->AdmittedLocked(std::move(name), *handle);
    groups.emplace(*handle, std::move(group));
    return S_OK;
}

std::map<OPCHANDLE, ComPtr<OpcGroup>> ServerCore::CloseLocked() {
    // Once closed, AdmitGroupLocked returns E_FAIL, so a late clone cannot enter the table.
    closed_ = true;
    return std::move(groups);
}

}  // namespace opcsim
