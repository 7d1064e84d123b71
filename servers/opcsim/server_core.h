// What a server object and its groups share: the plant they work on, the server object's own
// update time and shutdown subscriptions, and its table of groups (a group's new name and its
// clones are entered there by the group itself).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "servers/opcsim/plant.h"

namespace opcsim {

class OpcGroup;

struct ServerCore {
    // Enters the object's subscriptions into the plant's list (takes the plant's lock).
    explicit ServerCore(std::shared_ptr<Plant> onPlant);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Enters `group` under `name`, or under a generated unique name when it is empty, and gives
    // it its server handle. OPC_E_DUPLICATENAME when another group has the name; E_FAIL once the
    // server object is gone (a clone made then would keep itself alive through this table).
    // The plant's lock must be held.
    HRESULT AdmitGroupLocked(std::u16string name, ComPtr<OpcGroup> group, OPCHANDLE* handle);
    // Whether a group of the table other than `except` has `name`. The plant's lock must be held.
    bool NameTakenLocked(std::u16string_view name, const OpcGroup* except) const;
    // Empties the table as the server object goes; the groups come out of it to be released
    // after the lock. The plant's lock must be held.
    std::map<OPCHANDLE, ComPtr<OpcGroup>> CloseLocked();

    const std::shared_ptr<Plant> plant;
    // The latest cache refresh of this object's groups; none yet while negative. Guarded by the
    // plant's lock.
    Nanos lastUpdate{-1};
    const std::shared_ptr<ShutdownSinks> shutdown = std::make_shared<ShutdownSinks>();
    // The server object's groups by server handle. Guarded by the plant's lock.
    std::map<OPCHANDLE, ComPtr<OpcGroup>> groups;

  private:
    OPCHANDLE nextGroupHandle_ = 1;  // guarded by the plant's lock
    bool closed_ = false;            // guarded by the plant's lock
};

}  // namespace opcsim
