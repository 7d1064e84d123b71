/*
 * Carries out the server object's interfaces over a ServerCore that it shares with its groups.
 * Every read or change of the group table, the browse position, the locale or the client name
 * takes the plant's single mutex. COM objects that leave the table are held in locals, so they are
 * released only after the lock is dropped. Browsing hands the device's address space to the browse
 * functions, using a position copied under the lock. Group creation passes the core and the
 * settings to OpcGroup::Create.
 */
#include "servers/opcsim/server.h"

#include <cmath>

#include "platform/com/enum_string.h"
#include "servers/opcsim/browse.h"

namespace opcsim {
namespace {

// These are the only locales SetLocaleID accepts and QueryAvailableLocaleIDs lists: US English,
// system default, user default and neutral.
constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kSystemDefault = 0x0800;
constexpr LCID kUserDefault = 0x0400;
constexpr LCID kNeutral = 0x0000;

constexpr WORD kMajorVersion = 1;
constexpr WORD kMinorVersion = 0;
constexpr WORD kBuildNumber = 0;

// A null text becomes an empty view, so callers treat null and "" alike; for example, AddGroup
// with a null name gets a generated name.
std::u16string_view TextOrEmpty(LPCWSTR text) {
    return text ? std::u16string_view(text) : u"";
}

}  // namespace

OpcServer::OpcServer(std::shared_ptr<Plant> plant)
    : core_(std::make_shared<ServerCore>(std::move(plant))) {}

OpcServer::~OpcServer() {
    // The subscriptions are emptied first, so a group the client still holds has no one to send
    // notices to.
    core_->shutdown->Clear();
    // Declared before the lock_guard, so it is destroyed after the guard, once the mutex is free.
    std::map<OPCHANDLE, ComPtr<OpcGroup>> groups;  // released after the lock
    std::lock_guard lock(core_->plant->mutex);
    groups = core_->CloseLocked();
}

HRESULT OpcServer::AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate,
                            OPCHANDLE clientGroup, LONG* timeBias, FLOAT* percentDeadband,
                            DWORD lcid, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate,
                            REFIID riid, LPUNKNOWN* group) {
    if (group)
        *group = nullptr;
    if (!group)
        return E_INVALIDARG;
    // NaN is rejected on its own test because every comparison with NaN is false, so it would pass
    // both range tests.
    if (percentDeadband &&
        (std::isnan(*percentDeadband) || *percentDeadband < 0.0f || *percentDeadband > 100.0f))
        return E_INVALIDARG;

    GroupSettings settings;
    settings.active = active != FALSE;
    settings.updateRateMs = requestedUpdateRate;
    settings.clientHandle = clientGroup;
    // A null bias or deadband pointer counts as 0.
    settings.timeBias = timeBias ? *timeBias : 0;
    settings.deadband = percentDeadband ? *percentDeadband : 0.0f;
    settings.lcid = lcid;
    OPCHANDLE handle = 0;
    // Create fills both `group` and the server handle; on failure `group` stays null from the
    // clearing above.
    if (HRESULT hr = OpcGroup::Create(core_, settings, std::u16string(TextOrEmpty(name)), riid,
                                      group, &handle);
        FAILED(hr))
        return hr;
    if (serverGroup)
        *serverGroup = handle;
    if (revisedUpdateRate)
        *revisedUpdateRate = requestedUpdateRate;
    return S_OK;
}

// The locale is ignored, so the text is the same as the IOPCCommon overload's.
HRESULT OpcServer::GetErrorString(HRESULT error, LCID, LPWSTR* text) {
    return ErrorText(error, text);
}

HRESULT OpcServer::GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) {
    if (group)
        *group = nullptr;
    if (!name || !group)
        return E_INVALIDARG;
    ComPtr<OpcGroup> found;
    {
        std::lock_guard lock(core_->plant->mutex);
        // AdmitGroupLocked keeps names unique in the table, so at most one entry matches.
        for (const auto& [handle, entry] : core_->groups)
            if (entry->NameLocked() == name)
                found = entry;
    }
    // An unknown name gives E_INVALIDARG; QueryInterface runs outside the lock.
    if (!found)
        return E_INVALIDARG;
    return found->QueryInterface(riid, reinterpret_cast<void**>(group));
}

HRESULT OpcServer::GetStatus(OPCSERVERSTATUS** status) {
    if (!status)
        return E_INVALIDARG;
    *status = nullptr;
    auto* record = CoTaskMemNew<OPCSERVERSTATUS>(1);
    LPWSTR vendor = CoTaskMemString(kVendorInfo);
    // Both allocations are made before anything is filled in, so a failure of either frees both
    // (CoTaskMemFree accepts null) and hands out nothing.
    if (!record || !vendor) {
        CoTaskMemFree(record);
        CoTaskMemFree(vendor);
        return E_OUTOFMEMORY;
    }
    *record = OPCSERVERSTATUS{};
    {
        std::lock_guard lock(core_->plant->mutex);
        const Device& device = core_->plant->device;
        record->ftStartTime = device.ToFileTime(device.StartTime());
        record->ftCurrentTime = device.ToFileTime(device.Now());
        // While no refresh has happened (negative), ftLastUpdateTime stays zero from the
        // value-initialization above.
        if (core_->lastUpdate.count() >= 0)
            record->ftLastUpdateTime = device.ToFileTime(core_->lastUpdate);
        record->dwServerState = device.State();
        record->dwGroupCount = static_cast<DWORD>(core_->groups.size());
    }
    record->dwBandWidth = 0xFFFFFFFF;  // not known
    record->wMajorVersion = kMajorVersion;
    record->wMinorVersion = kMinorVersion;
    record->wBuildNumber = kBuildNumber;
    record->szVendorInfo = vendor;
    *status = record;
    return S_OK;
}

HRESULT OpcServer::RemoveGroup(OPCHANDLE serverGroup, BOOL force) {
    ComPtr<OpcGroup> removed;  // released after the lock
    {
        std::lock_guard lock(core_->plant->mutex);
        auto it = core_->groups.find(serverGroup);
        if (it == core_->groups.end())
            return E_INVALIDARG;
        removed = std::move(it->second);
        core_->groups.erase(it);
    }
    // The group leaves the table in both branches; `force` only decides whether the client's later
    // calls on it fail, and S_OK is returned even when the group is still held.
    if (force) {
        removed->MarkRemoved();
        return S_OK;
    }
    // Our reference and the probe's own: anything above is the client's.
    const ULONG refs = removed->AddRef();
    removed->Release();
    return refs > 2 ? OPC_S_INUSE : S_OK;
}

HRESULT OpcServer::CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* enumerator) {
    if (enumerator)
        *enumerator = nullptr;
    // Scopes outside the OPCENUMSCOPE range are refused before the interface is checked.
    if (!enumerator || scope < OPC_ENUM_PRIVATE_CONNECTIONS || scope > OPC_ENUM_ALL)
        return E_INVALIDARG;
    if (riid != IID_IEnumString)
        return E_NOINTERFACE;
    std::vector<std::u16string> names;
    // Every group here is private: public groups are not offered.
    if (scope != OPC_ENUM_PUBLIC_CONNECTIONS && scope != OPC_ENUM_PUBLIC) {
        std::lock_guard lock(core_->plant->mutex);
        for (const auto& [handle, entry] : core_->groups)
            names.push_back(entry->NameLocked());
    }
    // Read before `names` is moved into the enumerator.
    const bool empty = names.empty();
    *enumerator = MakeEnumString(std::move(names)).Detach();
    // An empty list still hands out an enumerator, answered with S_FALSE.
    return empty ? S_FALSE : S_OK;
}

HRESULT OpcServer::SetLocaleID(LCID locale) {
    if (locale != kEnglishUS && locale != kSystemDefault && locale != kUserDefault &&
        locale != kNeutral)
        return E_INVALIDARG;
    std::lock_guard lock(core_->plant->mutex);
    locale_ = locale;
    return S_OK;
}

HRESULT OpcServer::GetLocaleID(LCID* locale) {
    if (!locale)
        return E_INVALIDARG;
    std::lock_guard lock(core_->plant->mutex);
    *locale = locale_;
    return S_OK;
}

HRESULT OpcServer::QueryAvailableLocaleIDs(DWORD* count, LCID** locales) {
    if (count)
        *count = 0;
    if (locales)
        *locales = nullptr;
    if (!count || !locales)
        return E_INVALIDARG;
    // The caller owns the task-memory copy of this fixed list.
    static constexpr LCID kLocales[] = {kEnglishUS, kSystemDefault, kUserDefault, kNeutral};
    auto* array = CoTaskMemNew<LCID>(std::size(kLocales));
    if (!array)
        return E_OUTOFMEMORY;
    std::copy(std::begin(kLocales), std::end(kLocales), array);
    *count = static_cast<DWORD>(std::size(kLocales));
    *locales = array;
    return S_OK;
}

HRESULT OpcServer::GetErrorString(HRESULT error, LPWSTR* text) {
    return ErrorText(error, text);
}

HRESULT OpcServer::SetClientName(LPCWSTR name) {
    std::lock_guard lock(core_->plant->mutex);
    // A null name stores the empty text.
    clientName_ = TextOrEmpty(name);
    return S_OK;
}

HRESULT OpcServer::QueryOrganization(OPCNAMESPACETYPE* organization) {
    if (!organization)
        return E_INVALIDARG;
    *organization = core_->plant->device.Space().Organization();
    return S_OK;
}

HRESULT OpcServer::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) {
    std::lock_guard lock(core_->plant->mutex);
    // The browse function moves browsePosition_ in place; a failing move is reported by its
    // result.
    return opcsim::ChangeBrowsePosition(core_->plant->device.Space(), browsePosition_, direction,
                                        TextOrEmpty(name));
}

HRESULT OpcServer::BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataTypeFilter,
                                    DWORD accessRightsFilter, LPENUMSTRING* enumerator) {
    if (enumerator)
        *enumerator = nullptr;
    if (!enumerator)
        return E_INVALIDARG;
    size_t position;
    {
        std::lock_guard lock(core_->plant->mutex);
        // A copy taken under the lock, so the listing runs unlocked and a concurrent
        // ChangeBrowsePosition cannot alter it midway.
        position = browsePosition_;
    }
    // The address space never changes: listing it needs no lock.
    std::vector<std::u16string> names;
    const HRESULT hr = BrowseNames(core_->plant->device.Space(), position, type,
                                   TextOrEmpty(filter), dataTypeFilter, accessRightsFilter, names);
    if (FAILED(hr))
        return hr;
    // Nothing to list still hands out an (empty) enumerator, with S_FALSE.
    *enumerator = MakeEnumString(std::move(names)).Detach();
    // Passes on S_FALSE from BrowseNames unchanged.
    return hr;
}

HRESULT OpcServer::GetItemID(LPWSTR itemDataId, LPWSTR* itemId) {
    if (itemId)
        *itemId = nullptr;
    if (!itemId)
        return E_INVALIDARG;
    size_t position;
    {
        std::lock_guard lock(core_->plant->mutex);
        position = browsePosition_;
    }
    std::u16string id;
    // The full identifier is built from the copied position and the client's item data id.
    if (HRESULT hr =
            FullItemId(core_->plant->device.Space(), position, TextOrEmpty(itemDataId), id);
        FAILED(hr))
        return hr;
    *itemId = CoTaskMemString(id);
    // A failed task-memory copy leaves *itemId null and gives E_OUTOFMEMORY.
    return *itemId ? S_OK : E_OUTOFMEMORY;
}

HRESULT OpcServer::BrowseAccessPaths(LPCWSTR, LPENUMSTRING* enumerator) {
    // Items are reached without access paths.
    if (enumerator)
        *enumerator = nullptr;
    return E_NOTIMPL;
}

HRESULT OpcServer::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points)
        *points = nullptr;
    // Only FindConnectionPoint reaches the shutdown point.
    return E_NOTIMPL;
}

HRESULT OpcServer::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    // Unlike the other methods, a null out pointer gives E_POINTER here.
    if (!point)
        return E_POINTER;
    *point = nullptr;
    if (riid != IID_IOPCShutdown)
        return CONNECT_E_NOCONNECTION;
    *point = MakeComObject<ShutdownPoint>(this, core_->shutdown).Detach();
    return S_OK;
}

}  // namespace opcsim
