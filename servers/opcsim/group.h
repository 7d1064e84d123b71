// A group of items: the client's items with their cache, refreshed at the group's update rate,
// and the group's own state (name, handles, rate, activity, time bias, deadband, locale).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

#include "opc/opc_da.h"
#include "servers/opcsim/server_core.h"

namespace opcsim {

// What a client sets of a group. The client handle, time bias and deadband are kept and answered
// (they only matter for callbacks, which this server does not make).
struct GroupSettings {
    bool active = true;
    DWORD updateRateMs = 0;  // 0: as fast as possible, every cache read gets that moment's value
    OPCHANDLE clientHandle = 0;
    LONG timeBias = 0;
    FLOAT deadband = 0.0f;
    DWORD lcid = 0;
};

class OpcGroup final : public ComObject<IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO> {
  public:
    // Registers itself with the plant (the caller must not hold the plant's lock). The server
    // object's table gives it its name and handle (ServerCore::AdmitGroupLocked).
    OpcGroup(std::shared_ptr<ServerCore> core, const GroupSettings& settings);

    // Makes a group with `settings`, enters it into the server object's table under `name` (see
    // AdmitGroupLocked) and answers its interface `riid` in *group and its handle in *handle.
    // `prepareLocked` runs on the new group under the plant's lock before it is entered. The
    // caller must not hold the plant's lock.
    static HRESULT Create(const std::shared_ptr<ServerCore>& core, const GroupSettings& settings,
                          std::u16string name, REFIID riid, LPUNKNOWN* group, OPCHANDLE* handle,
                          const std::function<void(OpcGroup&)>& prepareLocked = {});

    // IOPCItemMgt. Result and error arrays are task memory; S_FALSE when some items failed.
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                     HRESULT** errors) override;
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results,
                          HRESULT** errors) override;
    HRESULT RemoveItems(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors) override;
    HRESULT SetActiveState(DWORD count, OPCHANDLE* serverHandles, BOOL active,
                           HRESULT** errors) override;
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* serverHandles, OPCHANDLE* clientHandles,
                             HRESULT** errors) override;
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* serverHandles, VARTYPE* requestedTypes,
                         HRESULT** errors) override;
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* enumerator) override;

    // IOPCGroupStateMgt. The name must be unique among the server object's groups.
    HRESULT GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias,
                     FLOAT* percentDeadband, DWORD* lcid, OPCHANDLE* clientGroup,
                     OPCHANDLE* serverGroup) override;
    HRESULT SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active,
                     LONG* timeBias, FLOAT* percentDeadband, DWORD* lcid,
                     OPCHANDLE* clientGroup) override;
    HRESULT SetName(LPCWSTR name) override;
    HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override;

    // IOPCSyncIO.
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* serverHandles, OPCITEMSTATE** states,
                 HRESULT** errors) override;
    HRESULT Write(DWORD count, OPCHANDLE* serverHandles, VARIANT* values,
                  HRESULT** errors) override;

    // The name and handle the server object's table gave. The plant's lock must be held.
    void AdmittedLocked(std::u16string name, OPCHANDLE handle) {
        name_ = std::move(name);
        serverHandle_ = handle;
    }
    const std::u16string& NameLocked() const { return name_; }

    // A forced RemoveGroup: every later call answers E_FAIL.
    void MarkRemoved() { removed_.store(true); }

    // Carries out the refreshes of `item` that fell due by `now` and have not been observed yet.
    // The plant's lock must be held.
    void CatchUpLocked(size_t item, Nanos now);

  protected:
    ~OpcGroup() override;

  private:
    struct Entry {
        size_t item;
        OPCHANDLE client;
        VARTYPE requested;
        bool active;
        Value cache;
        Nanos sampledAt;
    };

    // The latest refresh instant at or before `t`: multiples of the rate from the group's start.
    Nanos DueRefresh(Nanos t) const;
    void RefreshLocked(Entry& entry, Nanos now);
    // Checks one item definition; fills `result` (without a handle) on success.
    HRESULT CheckItem(const OPCITEMDEF& def, OPCITEMRESULT& result, size_t& item) const;
    // The opening AddItems and ValidateItems share: the out-parameters cleared, the group and
    // the arguments checked, both answer arrays made (zeroed) in `res` and `err`. S_OK, or what
    // the call answers.
    HRESULT BeginItemResults(DWORD count, const OPCITEMDEF* items, OPCITEMRESULT** results,
                             HRESULT** errors, OPCITEMRESULT*& res, HRESULT*& err) const;
    // Applies `op` to each handle, collecting per-item answers into a task-memory array.
    template <class Op>
    HRESULT ForEachHandle(DWORD count, OPCHANDLE* handles, HRESULT** errors, Op op);

    std::shared_ptr<ServerCore> core_;
    // Guarded by the plant's lock: the settings, the start of the refresh cycle (moved when the
    // rate changes), the name and handle.
    GroupSettings settings_;
    Nanos epoch_;
    std::u16string name_;
    OPCHANDLE serverHandle_ = 0;
    std::unordered_map<OPCHANDLE, Entry> items_;  // guarded by the plant's lock
    OPCHANDLE nextHandle_ = 1;
    std::atomic<bool> removed_{false};
    LiveObject live_;
};

}  // namespace opcsim
