/*
 * Implements the registry handle and registry transactions on top of per-hive HiveStore objects.
 * Each TRegistry call first resolves a key name with Impl::Resolve, which picks a store and a base
 * key: the open key, or the hive's root. Walk or WalkCreating then follows the names below that
 * base. Check and ChangeOpenKey enforce the handle's granted rights and the stored read-only flag.
 * The open key's store, id, granted rights and path live in Impl between calls, and every failure
 * records its message through Fail for LastError. RegistryTransaction holds one write transaction
 * on the HKEY_CLASSES_ROOT store.
 */
#include "platform/registry/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/kernel/kernel.h"
#include "platform/registry/detail/hive_store.h"
#include "platform/registry/detail/key_name.h"
#include "platform/registry/detail/value_codec.h"
#include "platform/text/text.h"

using korva::registry::HiveStore;
using korva::registry::KeyId;
using korva::registry::kRootKeyId;
using korva::registry::StoredKey;

namespace {

// Bits of an access mask that say nothing about rights (the 32/64-bit view selectors).
constexpr REGSAM kViewBits = 0x0300;

// These texts become lastError through Fail, so LastError returns exactly these words.
const char* kAccessDenied = "access denied";
const char* kKeyNotFound = "key not found";
const char* kNoOpenKey = "no key is open";
const char* kBadKeyName = "invalid key name";

// Builds the paths reported by CurrentPath; for example "" and "Software" give "Software", and
// "Software" and "Korva" give "Software\Korva".
std::string JoinPath(const std::string& base, std::string_view name) {
    return base.empty() ? std::string(name) : base + "\\" + std::string(name);
}

}  // namespace

// A non-empty KORVA_REGISTRY is returned as given, even when it is relative; only the XDG fallback
// demands an absolute path.
std::string RegistryDirectory() {
    if (const char* own = std::getenv("KORVA_REGISTRY"); own && *own)
        return own;
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::string(config) + "/korva/registry";
    // An unset or empty HOME falls back to the password entry of the real user id.
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : nullptr;
    }
    if (!home || !*home)
        return {};
    return std::string(home) + "/.config/korva/registry";
}

// Each string is copied byte for byte and NUL-terminated, then one more NUL ends the list:
// {"a","bc"} gives a,0,b,c,0,0, and an empty list gives a single 0.
std::vector<uint8_t> MultiStringData(const std::vector<std::string>& strings) {
    std::vector<uint8_t> data;
    for (const std::string& text : strings) {
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(0);
    }
    data.push_back(0);
    return data;
}

// Collects NUL-separated runs. The first empty run stops the scan, so a,0,0,b,0 gives only {"a"}.
// A last run without its NUL still counts, so a,0,b gives {"a","b"}.
std::vector<std::string> MultiStringList(const std::vector<uint8_t>& data) {
    std::vector<std::string> strings;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = start;
        while (end < data.size() && data[end] != 0)
            ++end;
        if (end == start)
            break;
        strings.emplace_back(data.begin() + static_cast<ptrdiff_t>(start),
                             data.begin() + static_cast<ptrdiff_t>(end));
        start = end + 1;
    }
    return strings;
}

// A null store means no key is open; HasOpenKey tests exactly that. root and access are handle
// settings that survive Close.
struct TRegistry::Impl {
    HKEY root = HKEY_CURRENT_USER;
    REGSAM access = KEY_ALL_ACCESS;
    // The open key: its hive's store (kept even if the registry directory changes meanwhile),
    // its id, the rights it was opened with and its path below the root.
    std::shared_ptr<HiveStore> store;
    KeyId key = kRootKeyId;
    REGSAM granted = 0;
    std::string path;
    // Mutable so that const queries can still record why they failed.
    mutable std::string lastError;

    // Where a key name leads: the store, the key it is relative to and the names below it.
    struct Target {
        std::shared_ptr<HiveStore> store;
        KeyId base = kRootKeyId;
        std::string basePath;
        bool relativeToOpenKey = false;
        std::vector<std::string_view> names;
    };

    // Always answers false, so callers can write `return Fail(...)` or chain `ok || Fail(...)`.
    bool Fail(const std::string& why) const {
        lastError = why;
        return false;
    }

    // A name is relative to the open key unless it starts with "\" or no key is open. Otherwise it
    // goes from the hive root, with base kRootKeyId and an empty basePath.
    bool Resolve(std::string_view name, Target& target) const {
        if (!korva::registry::SplitKeyPath(name, target.names))
            return Fail(kBadKeyName);
        if (store && !(!name.empty() && name.front() == '\\')) {
            target.store = store;
            target.base = key;
            target.basePath = path;
            target.relativeToOpenKey = true;
            return true;
        }
        std::string error;
        target.store = HiveStore::Get(root, &error);
        if (!target.store)
            return Fail(error);
        return true;
    }

    // Follows the names from the base without creating anything.
    std::optional<StoredKey> Walk(const Target& target, std::string* walkedPath) const {
        // The base itself is looked up only when no name follows: a deleted key's sub-keys are
        // deleted with it and ids are never reused, so a child found below the base proves
        // that the base still exists. This saves a query per relative open.
        std::optional<StoredKey> current = StoredKey{target.base, {}, KeyAccess::Full};
        // With no names to follow, this lookup alone decides whether the key is still there.
        if (target.names.empty())
            current = target.store->FindKey(target.base);
        if (!current) {
            Fail(kKeyNotFound);
            return std::nullopt;
        }
        std::string walked = target.basePath;
        for (std::string_view name : target.names) {
            current = target.store->FindChild(current->id, name);
            if (!current) {
                Fail(kKeyNotFound);
                return std::nullopt;
            }
            walked = JoinPath(walked, current->name);
        }
        if (walkedPath)
            *walkedPath = std::move(walked);
        return current;
    }

    // Follows the names, creating missing keys, all in one write transaction.
    std::optional<StoredKey> WalkCreating(const Target& target, std::string* walkedPath) const {
        // Unlike Walk, this always looks the base up, inside the write transaction, so keys are
        // never created below a base that vanished.
        HiveStore& hive = *target.store;
        HiveStore::Transaction transaction(hive, HiveStore::Transaction::Write);
        if (!transaction.ok()) {
            Fail(hive.lastError());
            return std::nullopt;
        }
        std::optional<StoredKey> current = hive.FindKey(target.base);
        if (!current) {
            Fail(kKeyNotFound);
            return std::nullopt;
        }
        // The open key's handle needs the right to create below it; from the root, anyone may.
        const bool handleMayCreate =
            !target.relativeToOpenKey || (granted & KEY_CREATE_SUB_KEY) != 0;
        std::string walked = target.basePath;
        bool created = false;
        for (std::string_view name : target.names) {
            std::optional<StoredKey> child = hive.FindChild(current->id, name);
            if (!child) {
                // Only the first missing key needs the handle's KEY_CREATE_SUB_KEY. The read-only
                // check applies at every level. Example: a handle opened on "A" with KEY_READ
                // fails on "B\C" when B is missing, while the same name from the root succeeds.
                if (current->access == KeyAccess::ReadOnly || (!created && !handleMayCreate)) {
                    Fail(kAccessDenied);
                    return std::nullopt;
                }
                child = hive.CreateChild(current->id, name);
                if (!child) {
                    Fail(hive.lastError());
                    return std::nullopt;
                }
                created = true;
            }
            current = std::move(child);
            walked = JoinPath(walked, current->name);
        }
        // walkedPath is written only after a successful commit, so a failed creation leaves the
        // caller's path untouched.
        if (!transaction.Commit()) {
            Fail(hive.lastError());
            return std::nullopt;
        }
        if (walkedPath)
            *walkedPath = std::move(walked);
        return current;
    }

    // Tries the read-only Walk first, so an existing key never takes the write lock. The handle's
    // state is replaced only after every check passes, so on failure the previously open key stays
    // open.
    bool Open(std::string_view name, bool canCreate, REGSAM wanted) {
        Target target;
        if (!Resolve(name, target))
            return false;
        std::string newPath;
        std::optional<StoredKey> found = Walk(target, &newPath);
        if (!found && canCreate)
            found = WalkCreating(target, &newPath);
        if (!found)
            return false;
        // View selector bits are ignored. KEY_READ|0x0100 passes on a read-only key, but KEY_WRITE
        // leaves 0x0006 outside KEY_READ and is refused.
        if (found->access == KeyAccess::ReadOnly && ((wanted & ~kViewBits) & ~KEY_READ) != 0)
            return Fail(kAccessDenied);
        store = std::move(target.store);
        key = found->id;
        // The handle keeps exactly the rights asked for; later Check calls test against these.
        granted = wanted;
        path = std::move(newPath);
        return true;
    }

    void Close() {
        store.reset();
        key = kRootKeyId;
        granted = 0;
        path.clear();
    }

    // The open key when the handle holds `right`.
    bool Check(REGSAM right) const {
        // Every bit of `right` must have been granted. KEY_READ (0x20019) includes both
        // KEY_QUERY_VALUE (0x1) and KEY_ENUMERATE_SUB_KEYS (0x8).
        if (!store)
            return Fail(kNoOpenKey);
        if ((granted & right) != right)
            return Fail(kAccessDenied);
        return true;
    }

    // Runs `change` on the open key inside a write transaction, after making sure that the key
    // still exists and is not read-only.
    template <typename Change>
    bool ChangeOpenKey(Change change) {
        // Existence and the read-only flag are checked again inside the transaction, because
        // another handle or process may have deleted the key or changed its rights since it was
        // opened. Any failure returns before Commit.
        if (!Check(KEY_SET_VALUE))
            return false;
        HiveStore::Transaction transaction(*store, HiveStore::Transaction::Write);
        if (!transaction.ok())
            return Fail(store->lastError());
        const std::optional<StoredKey> current = store->FindKey(key);
        if (!current)
            return Fail(kKeyNotFound);
        if (current->access == KeyAccess::ReadOnly)
            return Fail(kAccessDenied);
        if (!change())
            return false;
        if (!transaction.Commit())
            return Fail(store->lastError());
        return true;
    }
};

// This access is what OpenKey asks for; OpenKeyReadOnly always asks for KEY_READ instead.
TRegistry::TRegistry(REGSAM access) : impl_(std::make_unique<Impl>()) {
    impl_->access = access;
}

TRegistry::~TRegistry() = default;

HKEY TRegistry::RootKey() const {
    return impl_->root;
}

// Closing first keeps the open key from belonging to a different hive than RootKey reports.
void TRegistry::SetRootKey(HKEY root) {
    impl_->Close();
    impl_->root = root;
}

REGSAM TRegistry::Access() const {
    return impl_->access;
}

// Affects later OpenKey calls only; an already open key keeps its granted rights.
void TRegistry::SetAccess(REGSAM access) {
    impl_->access = access;
}

bool TRegistry::RegistryConnect(std::string_view machine) {
    // The open key is closed whichever way the connection turns out.
    impl_->Close();
    if (IsThisComputer(machine))
        return true;
    std::string_view name = machine;
    // Strips the leading "\\" for the message, so "\\server" is reported as "server".
    if (name.starts_with("\\\\"))
        name.remove_prefix(2);
    // Remote registries are not reachable yet; the handle stays on this computer's registry.
    return impl_->Fail("the registry of " + std::string(name) + " cannot be reached");
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
    return impl_->Open(key, canCreate, impl_->access);
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
    return impl_->Open(key, false, KEY_READ);
}

void TRegistry::CloseKey() {
    impl_->Close();
}

bool TRegistry::HasOpenKey() const {
    return impl_->store != nullptr;
}

std::string TRegistry::CurrentPath() const {
    return impl_->path;
}

// Needs no rights on the open key, only that the key can be reached by name.
bool TRegistry::KeyExists(std::string_view key) const {
    Impl::Target target;
    return impl_->Resolve(key, target) && impl_->Walk(target, nullptr).has_value();
}

bool TRegistry::ValueExists(std::string_view name) const {
    if (!impl_->Check(KEY_QUERY_VALUE))
        return false;
    return impl_->store->GetValue(impl_->key, name).has_value() || impl_->Fail("value not found");
}

std::vector<std::string> TRegistry::GetKeyNames() const {
    if (!impl_->Check(KEY_ENUMERATE_SUB_KEYS))
        return {};
    return impl_->store->ChildNames(impl_->key);
}

std::vector<std::string> TRegistry::GetValueNames() const {
    if (!impl_->Check(KEY_QUERY_VALUE))
        return {};
    return impl_->store->ValueNames(impl_->key);
}

std::optional<std::string> TRegistry::ReadString(std::string_view name) const {
    std::optional<RegValue> value = ReadValue(name);
    if (!value)
        return std::nullopt;
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ) {
        impl_->Fail("value is not a string");
        return std::nullopt;
    }
    return std::move(value->text);
}

std::optional<RegValue> TRegistry::ReadValue(std::string_view name) const {
    if (!impl_->Check(KEY_QUERY_VALUE))
        return std::nullopt;
    const std::optional<korva::registry::StoredValue> stored =
        impl_->store->GetValue(impl_->key, name);
    if (!stored) {
        impl_->Fail("value not found");
        return std::nullopt;
    }
    return korva::registry::DecodeValue(stored->type, stored->data);
}

bool TRegistry::WriteString(std::string_view name, std::string_view text) {
    RegValue value;
    value.type = REG_SZ;
    value.text = text;
    return WriteValue(name, value);
}

bool TRegistry::WriteInteger(std::string_view name, uint32_t number) {
    RegValue value;
    value.type = REG_DWORD;
    value.number = number;
    return WriteValue(name, value);
}

// The value is encoded before ChangeOpenKey, so a value that cannot be encoded fails without
// taking the write lock.
bool TRegistry::WriteValue(std::string_view name, const RegValue& value) {
    if (name.find('\0') != std::string_view::npos)
        return impl_->Fail("invalid value name");
    const std::optional<std::vector<uint8_t>> data = korva::registry::EncodeValue(value);
    if (!data)
        return impl_->Fail("number too large for REG_DWORD");
    return impl_->ChangeOpenKey([&] {
        return impl_->store->PutValue(impl_->key, name, value.type, *data) ||
               impl_->Fail(impl_->store->lastError());
    });
}

bool TRegistry::DeleteValue(std::string_view name) {
    return impl_->ChangeOpenKey([&] {
        // The store answers nothing on its own error, false when no such value exists, and true
        // when it removed the value.
        const std::optional<bool> removed = impl_->store->RemoveValue(impl_->key, name);
        if (!removed)
            return impl_->Fail(impl_->store->lastError());
        return *removed || impl_->Fail("value not found");
    });
}

bool TRegistry::DeleteKey(std::string_view key) {
    Impl::Target target;
    if (!impl_->Resolve(key, target))
        return false;
    // An empty name would mean the open key or the root itself, which this refuses.
    if (target.names.empty())
        return impl_->Fail("no key named to delete");
    HiveStore& hive = *target.store;
    HiveStore::Transaction transaction(hive, HiveStore::Transaction::Write);
    if (!transaction.ok())
        return impl_->Fail(hive.lastError());
    // The walk and the read-only check run inside the transaction, so what gets deleted is what
    // was checked. If the deleted key is the open one, later changes through this handle fail with
    // "key not found".
    const std::optional<StoredKey> found = impl_->Walk(target, nullptr);
    if (!found)
        return false;
    // Checks the whole subtree, so one read-only key anywhere below blocks the deletion.
    const std::optional<bool> readOnly = hive.TreeHasReadOnlyKey(found->id);
    if (!readOnly)
        return impl_->Fail(hive.lastError());
    if (*readOnly)
        return impl_->Fail(kAccessDenied);
    if (!hive.DeleteTree(found->id) || !transaction.Commit())
        return impl_->Fail(hive.lastError());
    return true;
}

bool TRegistry::CreateKey(std::string_view key) {
    Impl::Target target;
    if (!impl_->Resolve(key, target))
        return false;
    // An existing key answers true without any write transaction.
    return impl_->Walk(target, nullptr).has_value() ||
           impl_->WalkCreating(target, nullptr).has_value();
}

bool TRegistry::SetKeyAccess(std::string_view key, KeyAccess access) {
    Impl::Target target;
    if (!impl_->Resolve(key, target))
        return false;
    const std::optional<StoredKey> found = impl_->Walk(target, nullptr);
    if (!found)
        return false;
    // Checks no rights and stores the flag even on a key the handle could not open.
    return target.store->SetAccess(found->id, access) || impl_->Fail(target.store->lastError());
}

std::optional<KeyAccess> TRegistry::GetKeyAccess(std::string_view key) const {
    Impl::Target target;
    if (!impl_->Resolve(key, target))
        return std::nullopt;
    const std::optional<StoredKey> found = impl_->Walk(target, nullptr);
    if (!found)
        return std::nullopt;
    return found->access;
}

// Getting the classes-root store serves as the probe; success yields the empty string.
std::string RegistryProblem() {
    std::string error;
    return HiveStore::Get(HKEY_CLASSES_ROOT, &error) ? std::string() : error;
}

struct RegistryTransaction::Impl {
    std::shared_ptr<HiveStore> store;
    std::unique_ptr<HiveStore::Transaction> transaction;
    std::string error;
};

// On any failure, error is set and transaction stays null, so ok and Commit both answer false.
RegistryTransaction::RegistryTransaction() : impl_(std::make_unique<Impl>()) {
    // Either hive's store serves: both share the one connection whose transaction this is.
    impl_->store = HiveStore::Get(HKEY_CLASSES_ROOT, &impl_->error);
    if (!impl_->store)
        return;
    impl_->transaction =
        std::make_unique<HiveStore::Transaction>(*impl_->store, HiveStore::Transaction::Write);
    if (!impl_->transaction->ok()) {
        impl_->error = impl_->store->lastError();
        impl_->transaction.reset();
    }
}

RegistryTransaction::~RegistryTransaction() = default;

bool RegistryTransaction::ok() const {
    return impl_->transaction != nullptr;
}

bool RegistryTransaction::Commit() {
    // A transaction that never began keeps the constructor's error.
    if (!impl_->transaction)
        return false;
    if (impl_->transaction->Commit())
        return true;
    impl_->error = impl_->store->lastError();
    return false;
}

const std::string& RegistryTransaction::Error() const {
    return impl_->error;
}

// Successful calls leave this as it was, so it describes the latest failure, not the latest call.
const std::string& TRegistry::LastError() const {
    return impl_->lastError;
}
