/*
 * Implements a group of items over the shared plant: items are checked against the device's
 * address space, kept in a handle-keyed map with a cached value each, and served by synchronous
 * reads and writes. Each group joins the plant's group list when built and leaves it when
 * destroyed, and the list, a group's items and its settings are all touched under the plant's
 * lock. Cache values refresh lazily on boundaries of the update rate counted from the group's
 * epoch, and a write first brings every group's cache of that item up to date. Answer arrays are
 * zero-filled task memory, handed over only once filled, with S_FALSE when any entry failed.
 */
#include "servers/opcsim/group.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "servers/opcsim/item_id.h"

namespace opcsim {
namespace {

// A cache read of an inactive item or group: BAD, out of service, with the last cached value.
constexpr WORD kOutOfService = OPC_QUALITY_BAD | OPC_QUALITY_OUT_OF_SERVICE;

// Allocates `count` elements of task memory and zeroes them bytewise; a null allocation is passed
// through so the caller can answer E_OUTOFMEMORY.
template <class T>
T* ZeroedArray(DWORD count) {
    T* array = CoTaskMemNew<T>(count);
    if (array)
        std::memset(static_cast<void*>(array), 0, sizeof(T) * count);
    return array;
}

}  // namespace

// epoch_'s initializer reads core_, which works only because core_ is declared before epoch_; the
// refresh cycle starts at the moment of construction.
OpcGroup::OpcGroup(std::shared_ptr<ServerCore> core, const GroupSettings& settings)
    : core_(std::move(core)), settings_(settings), epoch_(core_->plant->device.Now()) {
    std::lock_guard lock(core_->plant->mutex);
    core_->plant->groups.push_back(this);
}

HRESULT OpcGroup::Create(const std::shared_ptr<ServerCore>& core, const GroupSettings& settings,
                         std::u16string name, REFIID riid, LPUNKNOWN* group, OPCHANDLE* handle,
                         const std::function<void(OpcGroup&)>& prepareLocked) {
    // Made and released outside the lock: a group enters and leaves the plant's list under it.
    auto created = MakeComObject<OpcGroup>(core, settings);
    ComPtr<IUnknown> requested;
    if (HRESULT hr = created->QueryInterface(riid, requested.AsOut()); FAILED(hr))
        return hr;
    // The lock is declared after `created` and `requested`, so on every return it is released
    // before they are, and a group that fails admission is destroyed without the lock held.
    std::lock_guard lock(core->plant->mutex);
    // This runs before admission, so a clone's items and handle counter are in place before the
    // group enters the server object's table.
    if (prepareLocked)
        prepareLocked(*created.Get());
    if (HRESULT hr = core->AdmitGroupLocked(std::move(name), created, handle); FAILED(hr))
        return hr;
    *group = requested.Detach();
    return S_OK;
}

// Leaving the plant's list under the lock keeps Write's catch-up loop from ever reaching a
// destroyed group.
OpcGroup::~OpcGroup() {
    std::lock_guard lock(core_->plant->mutex);
    auto& groups = core_->plant->groups;
    groups.erase(std::remove(groups.begin(), groups.end(), this), groups.end());
}

// Counts whole rate periods since the epoch; duration division drops the partial one. Example:
// epoch 1000 ms, rate 250 ms, t 1620 ms gives 620/250 = 2 periods, so 1500 ms.
Nanos OpcGroup::DueRefresh(Nanos t) const {
    if (settings_.updateRateMs == 0 || t < epoch_)
        return t;
    const Nanos rate = std::chrono::milliseconds(settings_.updateRateMs);
    return epoch_ + ((t - epoch_) / rate) * rate;
}

void OpcGroup::RefreshLocked(Entry& entry, Nanos now) {
    // Rate 0 refreshes for every read, also twice within one tick of the clock.
    const Nanos due = DueRefresh(now);
    // A sample taken at or after this boundary, by AddItems, a device read or an earlier refresh,
    // already holds the boundary's value, so nothing is sampled twice within one period.
    if (settings_.updateRateMs != 0 && due <= entry.sampledAt)
        return;
    // Sampling at `due` rather than `now` makes the cached value and its timestamp those of the
    // boundary, as though the refresh had run on schedule.
    core_->plant->device.Sample(entry.item, due, entry.cache.ptr());
    entry.sampledAt = due;
    core_->lastUpdate = std::max(core_->lastUpdate, due);
}

void OpcGroup::CatchUpLocked(size_t item, Nanos now) {
    // A group of rate 0 refreshes when it is read: it has nothing to catch up.
    if (!settings_.active || settings_.updateRateMs == 0)
        return;
    // Several entries may name the same item; each active one is refreshed.
    for (auto& [handle, entry] : items_)
        if (entry.item == item && entry.active)
            RefreshLocked(entry, now);
}

HRESULT OpcGroup::CheckItem(const OPCITEMDEF& def, OPCITEMRESULT& result, size_t& item) const {
    const AddressSpace& space = core_->plant->device.Space();
    // The checks run in order: a null or ill-formed ID answers OPC_E_INVALIDITEMID, a well-formed
    // unknown one OPC_E_UNKNOWNITEMID, and only a known item reaches the type check.
    if (!def.szItemID)
        return OPC_E_INVALIDITEMID;
    const std::u16string_view id(def.szItemID);
    if (!IsWellFormedItemId(id, space.Organization()))
        return OPC_E_INVALIDITEMID;
    const std::optional<size_t> found = space.Find(id);
    if (!found)
        return OPC_E_UNKNOWNITEMID;
    if (!IsRequestableType(def.vtRequestedDataType))
        return OPC_E_BADTYPE;
    const ItemDef& itemDef = space.Item(*found);
    // `item` and `result` are written only on success; a failed definition keeps its zeroed
    // result.
    item = *found;
    result.vtCanonicalDataType = itemDef.type;
    result.dwAccessRights = itemDef.access;
    return S_OK;
}

HRESULT OpcGroup::BeginItemResults(DWORD count, const OPCITEMDEF* items, OPCITEMRESULT** results,
                                   HRESULT** errors, OPCITEMRESULT*& res, HRESULT*& err) const {
    // The out-parameters are cleared before any check, so every failure leaves the caller null
    // pointers.
    if (results)
        *results = nullptr;
    if (errors)
        *errors = nullptr;
    if (removed_)
        return E_FAIL;
    if (count == 0 || !items || !results || !errors)
        return E_INVALIDARG;
    res = ZeroedArray<OPCITEMRESULT>(count);
    err = ZeroedArray<HRESULT>(count);
    // Either allocation failing frees both; CoTaskMemFree ignores a null pointer.
    if (!res || !err) {
        CoTaskMemFree(res);
        CoTaskMemFree(err);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT OpcGroup::AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                           HRESULT** errors) {
    OPCITEMRESULT* res = nullptr;
    HRESULT* err = nullptr;
    if (const HRESULT hr = BeginItemResults(count, items, results, errors, res, err); FAILED(hr))
        return hr;
    bool allAdded = true;
    {
        // One lock covers checking, sampling and inserting every definition, so the whole batch
        // sees one device time.
        std::lock_guard lock(core_->plant->mutex);
        const Nanos now = core_->plant->device.Now();
        for (DWORD i = 0; i < count; ++i) {
            size_t item = 0;
            err[i] = CheckItem(items[i], res[i], item);
            // A failed item gets no handle, and the rest of the batch goes on.
            if (FAILED(err[i])) {
                allAdded = false;
                continue;
            }
            // The first cache read finds the value of the moment the item was added.
            Entry entry{item,
                        items[i].hClient,
                        items[i].vtRequestedDataType,
                        items[i].bActive != FALSE,
                        Value(),
                        now};
            core_->plant->device.Sample(item, now, entry.cache.ptr());
            // Handles start at 1 and only grow, so a removed item's handle is never issued again
            // by this group.
            const OPCHANDLE handle = nextHandle_++;
            items_.emplace(handle, std::move(entry));
            res[i].hServer = handle;
        }
    }
    *results = res;
    *errors = err;
    return allAdded ? S_OK : S_FALSE;
}

HRESULT OpcGroup::ValidateItems(DWORD count, OPCITEMDEF* items, BOOL, OPCITEMRESULT** results,
                                HRESULT** errors) {
    OPCITEMRESULT* res = nullptr;
    HRESULT* err = nullptr;
    if (const HRESULT hr = BeginItemResults(count, items, results, errors, res, err); FAILED(hr))
        return hr;
    bool allValid = true;
    for (DWORD i = 0; i < count; ++i) {
        size_t item = 0;
        // The address space never changes, so no lock is needed to check against it.
        err[i] = CheckItem(items[i], res[i], item);
        allValid = allValid && SUCCEEDED(err[i]);
    }
    *results = res;
    *errors = err;
    return allValid ? S_OK : S_FALSE;
}

// Clears *errors, rejects a removed group and bad arguments, then looks each handle up under the
// plant's lock and calls `op(i, it)` only for handles found; `op` answers that item's HRESULT.
template <class Op>
HRESULT OpcGroup::ForEachHandle(DWORD count, OPCHANDLE* handles, HRESULT** errors, Op op) {
    if (errors)
        *errors = nullptr;
    if (removed_)
        return E_FAIL;
    if (count == 0 || !handles || !errors)
        return E_INVALIDARG;
    auto* err = ZeroedArray<HRESULT>(count);
    if (!err)
        return E_OUTOFMEMORY;
    bool allDone = true;
    {
        std::lock_guard lock(core_->plant->mutex);
        for (DWORD i = 0; i < count; ++i) {
            auto it = items_.find(handles[i]);
            err[i] = it == items_.end() ? OPC_E_INVALIDHANDLE : op(i, it);
            allDone = allDone && SUCCEEDED(err[i]);
        }
    }
    *errors = err;
    return allDone ? S_OK : S_FALSE;
}

HRESULT OpcGroup::RemoveItems(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors) {
    // The values removed hold no COM references, so they may go while the lock is held.
    return ForEachHandle(count, serverHandles, errors, [this](DWORD, auto it) {
        // Each handle is looked up afresh, so erasing here leaves later lookups valid; a handle
        // listed twice is erased once and its second entry answers OPC_E_INVALIDHANDLE.
        items_.erase(it);
        return S_OK;
    });
}

HRESULT OpcGroup::SetActiveState(DWORD count, OPCHANDLE* serverHandles, BOOL active,
                                 HRESULT** errors) {
    return ForEachHandle(count, serverHandles, errors, [active](DWORD, auto it) {
        // An inactive item is skipped by CatchUpLocked and read from the cache as out of service.
        it->second.active = active != FALSE;
        return S_OK;
    });
}

HRESULT OpcGroup::SetClientHandles(DWORD count, OPCHANDLE* serverHandles, OPCHANDLE* clientHandles,
                                   HRESULT** errors) {
    // This check precedes ForEachHandle, so a null array answers E_INVALIDARG even for a removed
    // group, with *errors cleared the same way.
    if (!clientHandles) {
        if (errors)
            *errors = nullptr;
        return E_INVALIDARG;
    }
    return ForEachHandle(count, serverHandles, errors, [clientHandles](DWORD i, auto it) {
        it->second.client = clientHandles[i];
        return S_OK;
    });
}

HRESULT OpcGroup::SetDatatypes(DWORD count, OPCHANDLE* serverHandles, VARTYPE* requestedTypes,
                               HRESULT** errors) {
    if (!requestedTypes) {
        if (errors)
            *errors = nullptr;
        return E_INVALIDARG;
    }
    return ForEachHandle(count, serverHandles, errors, [requestedTypes](DWORD i, auto it) {
        // A type that cannot be requested leaves the entry's requested type unchanged and makes
        // the call S_FALSE.
        if (!IsRequestableType(requestedTypes[i]))
            return OPC_E_BADTYPE;
        it->second.requested = requestedTypes[i];
        return S_OK;
    });
}

HRESULT OpcGroup::CreateEnumerator(REFIID, LPUNKNOWN* enumerator) {
    // Item attribute enumerators are not offered.
    if (enumerator)
        *enumerator = nullptr;
    return E_NOTIMPL;
}

HRESULT OpcGroup::GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias,
                           FLOAT* percentDeadband, DWORD* lcid, OPCHANDLE* clientGroup,
                           OPCHANDLE* serverGroup) {
    // The name is cleared first so a failing call never leaves the caller a pointer to free.
    if (name)
        *name = nullptr;
    if (removed_)
        return E_FAIL;
    if (!updateRate || !active || !name || !timeBias || !percentDeadband || !lcid || !clientGroup ||
        !serverGroup)
        return E_INVALIDARG;
    std::lock_guard lock(core_->plant->mutex);
    *name = CoTaskMemString(name_);
    // On an allocation failure no other out-parameter has been written.
    if (!*name)
        return E_OUTOFMEMORY;
    *updateRate = settings_.updateRateMs;
    *active = settings_.active ? TRUE : FALSE;
    *timeBias = settings_.timeBias;
    *percentDeadband = settings_.deadband;
    *lcid = settings_.lcid;
    *clientGroup = settings_.clientHandle;
    *serverGroup = serverHandle_;
    return S_OK;
}

HRESULT OpcGroup::SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active,
                           LONG* timeBias, FLOAT* percentDeadband, DWORD* lcid,
                           OPCHANDLE* clientGroup) {
    if (removed_)
        return E_FAIL;
    if (!revisedUpdateRate)
        return E_INVALIDARG;
    // The deadband is checked before the lock and before any change, so an invalid value leaves
    // every setting as it was; NaN is tested on its own because it fails both comparisons.
    if (percentDeadband &&
        (std::isnan(*percentDeadband) || *percentDeadband < 0.0f || *percentDeadband > 100.0f))
        return E_INVALIDARG;
    std::lock_guard lock(core_->plant->mutex);
    // An unchanged rate keeps the epoch and its cycle; a new rate restarts it, e.g. a change to
    // 500 ms at device time 1234 ms puts the next boundaries at 1734 ms, 2234 ms and so on.
    if (requestedUpdateRate && *requestedUpdateRate != settings_.updateRateMs) {
        // Every rate is supported exactly; the new cycle starts now.
        settings_.updateRateMs = *requestedUpdateRate;
        epoch_ = core_->plant->device.Now();
    }
    if (active)
        settings_.active = *active != FALSE;
    if (timeBias)
        settings_.timeBias = *timeBias;
    if (percentDeadband)
        settings_.deadband = *percentDeadband;
    if (lcid)
        settings_.lcid = *lcid;
    if (clientGroup)
        settings_.clientHandle = *clientGroup;
    *revisedUpdateRate = settings_.updateRateMs;
    return S_OK;
}

HRESULT OpcGroup::SetName(LPCWSTR name) {
    if (removed_)
        return E_FAIL;
    if (!name || !*name)
        return E_INVALIDARG;
    // The uniqueness check and the assignment share one lock, so no other group can take the name
    // in between.
    std::lock_guard lock(core_->plant->mutex);
    if (core_->NameTakenLocked(name, this))
        return OPC_E_DUPLICATENAME;
    name_ = name;
    return S_OK;
}

HRESULT OpcGroup::CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) {
    if (group)
        *group = nullptr;
    if (!group)
        return E_INVALIDARG;
    if (removed_)
        return E_FAIL;
    GroupSettings settings;
    {
        std::lock_guard lock(core_->plant->mutex);
        // Settings are copied under the lock; the clone then starts inactive whatever the source's
        // state.
        settings = settings_;
    }
    settings.active = false;
    OPCHANDLE handle = 0;
    // The items keep their server handles, client handles, requested types and activity.
    return Create(core_, settings, name ? name : u"", riid, group, &handle,
                  [this](OpcGroup& clone) {
                      // This runs inside Create with the plant's lock held, which also guards this
                      // group's items, so the copy is consistent; copying nextHandle_ keeps items
                      // later added to the clone from reusing a copied handle.
                      clone.items_ = items_;
                      clone.nextHandle_ = nextHandle_;
                  });
}

HRESULT OpcGroup::Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* serverHandles,
                       OPCITEMSTATE** states, HRESULT** errors) {
    if (states)
        *states = nullptr;
    if (errors)
        *errors = nullptr;
    if (removed_)
        return E_FAIL;
    if (count == 0 || !serverHandles || !states || !errors)
        return E_INVALIDARG;
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE)
        return E_INVALIDARG;
    auto* st = ZeroedArray<OPCITEMSTATE>(count);  // zero bits are VT_EMPTY values
    auto* err = ZeroedArray<HRESULT>(count);
    if (!st || !err) {
        CoTaskMemFree(st);
        CoTaskMemFree(err);
        return E_OUTOFMEMORY;
    }
    bool allRead = true;
    {
        std::lock_guard lock(core_->plant->mutex);
        const Device& device = core_->plant->device;
        const Nanos now = device.Now();
        for (DWORD i = 0; i < count; ++i) {
            OPCITEMSTATE& state = st[i];
            // Quality starts BAD so entries that fail below report it.
            state.wQuality = OPC_QUALITY_BAD;
            auto it = items_.find(serverHandles[i]);
            if (it == items_.end()) {
                err[i] = OPC_E_INVALIDHANDLE;
                allRead = false;
                continue;
            }
            Entry& entry = it->second;
            state.hClient = entry.client;
            if (!(device.Space().Item(entry.item).access & OPC_READABLE)) {
                err[i] = OPC_E_BADRIGHTS;
                allRead = false;
                continue;
            }
            WORD quality = OPC_QUALITY_GOOD;
            // A device read samples at `now` regardless of the item's or group's activity.
            if (source == OPC_DS_DEVICE) {
                // A device read goes past the cache and leaves its value there.
                device.Sample(entry.item, now, entry.cache.ptr());
                entry.sampledAt = std::max(entry.sampledAt, now);
                core_->lastUpdate = std::max(core_->lastUpdate, now);
            } else if (settings_.active && entry.active) {
                RefreshLocked(entry, now);
            } else {
                quality = kOutOfService;
            }
            // A failed conversion leaves the quality BAD and the timestamp zero.
            err[i] = ConvertForRead(entry.cache.get(), entry.requested, &state.vDataValue);
            if (FAILED(err[i])) {
                allRead = false;
                continue;
            }
            state.wQuality = quality;
            // The timestamp is the sample time, which for a cache read at a nonzero rate is the
            // last boundary, not `now`.
            state.ftTimeStamp = device.ToFileTime(entry.sampledAt);
        }
    }
    *states = st;
    *errors = err;
    return allRead ? S_OK : S_FALSE;
}

HRESULT OpcGroup::Write(DWORD count, OPCHANDLE* serverHandles, VARIANT* values, HRESULT** errors) {
    if (errors)
        *errors = nullptr;
    if (removed_)
        return E_FAIL;
    if (count == 0 || !serverHandles || !values || !errors)
        return E_INVALIDARG;
    auto* err = ZeroedArray<HRESULT>(count);
    if (!err)
        return E_OUTOFMEMORY;
    // A sink of this apartment runs inside this call and may release the client's last
    // reference to the group or the server.
    ComPtr<OpcGroup> self(this);
    std::shared_ptr<ServerCore> core = core_;
    // Shutdown reasons and live sinks are gathered under the lock; Notify runs only after it is
    // released, so no sink code executes while the plant's lock is held.
    std::vector<std::u16string> shutdownReasons;
    std::vector<std::shared_ptr<ShutdownSinks>> subscribers;
    bool allWritten = true;
    {
        std::lock_guard lock(core->plant->mutex);
        const Nanos now = core->plant->device.Now();
        for (DWORD i = 0; i < count; ++i) {
            auto it = items_.find(serverHandles[i]);
            if (it == items_.end()) {
                err[i] = OPC_E_INVALIDHANDLE;
                allWritten = false;
                continue;
            }
            const size_t item = it->second.item;
            // Caches that refreshed before this moment hold the value from before the write.
            for (OpcGroup* group : core->plant->groups)
                group->CatchUpLocked(item, now);
            std::u16string reason;
            // Whether the item is the shutdown item is read before the write; its reason is kept
            // only when the write succeeds.
            bool shutdown = core->plant->device.Space().Item(item).special == Special::Shutdown;
            err[i] = core->plant->device.Write(item, values[i], &reason);
            if (FAILED(err[i]))
                allWritten = false;
            else if (shutdown)
                shutdownReasons.push_back(std::move(reason));
        }
        // The plant is going down for every client on it, not only for this one.
        if (!shutdownReasons.empty())
            for (const auto& sinks : core->plant->shutdownSinks)
                if (auto living = sinks.lock())
                    subscribers.push_back(std::move(living));
    }
    *errors = err;
    // Each successful shutdown write notifies every subscriber once, so two such writes in one
    // call notify twice.
    for (const std::u16string& reason : shutdownReasons)
        for (const auto& sinks : subscribers)
            sinks->Notify(reason);
    return allWritten ? S_OK : S_FALSE;
}

}  // namespace opcsim
