// Storage of the hives in one SQLite database, the file registry.db of the registry directory:
// per hive a table of keys (id, parent, name, folded name, access) and one of typed values (key,
// name, folded name, type, data). Both hives live in one database so that one transaction can
// change both (a .reg file naming both hives is imported all or nothing); the database is in
// WAL mode, so readers never wait for a writer. Internal to the registry library.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace korva::registry {

using KeyId = int64_t;
// The hive's root key; it has no row, is never read-only and cannot be deleted.
constexpr KeyId kRootKeyId = 0;

struct StoredKey {
    KeyId id = kRootKeyId;
    std::string name;
    KeyAccess access = KeyAccess::Full;
};

struct StoredValue {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct Database;

// One hive of the process's connection to the registry database. The process keeps one
// connection and one store per hive and reuses them while the registry directory stays the same
// (see Get); every member takes the connection's lock, so one store may be used from several
// threads. Statements are prepared once per connection.
class HiveStore {
  public:
    // The store of `root` in the current registry directory. The directory is read from the
    // environment on every call; the cached connection is replaced when the directory, the
    // database file or the process (after fork) changed. Null with `error` set on failure.
    static std::shared_ptr<HiveStore> Get(HKEY root, std::string* error = nullptr);
    // The longest a writer waits for another process's write lock: KORVA_REGISTRY_WAIT_MS when
    // it is a number, else kDefaultWaitMs.
    static int WaitMilliseconds();

    ~HiveStore();
    HiveStore(const HiveStore&) = delete;
    HiveStore& operator=(const HiveStore&) = delete;

    HKEY root() const { return root_; }
    // The last failure's description (SQLite's message or the refused operation), and the
    // number of failures so far: members that answer lists answer what they could read, and a
    // caller that must know compares the count before and after.
    std::string lastError() const;
    uint64_t failureCount() const;

    // A transaction of the connection, so it spans both hives; nested ones become savepoints. A
    // write transaction takes the database's write lock at once (waiting for other processes up
    // to WaitMilliseconds), so it never fails half way for lack of the lock; a read transaction
    // reads one snapshot and never waits. Holds the connection's lock for its lifetime, so it
    // belongs to the thread that began it. Rolls back unless committed.
    class Transaction {
      public:
        enum Kind { Read, Write };
        Transaction(HiveStore& store, Kind kind);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool ok() const { return ok_; }
        bool Commit();

      private:
        HiveStore& store_;
        Database& database_;
        std::unique_lock<std::recursive_mutex> lock_;
        bool ok_ = false;
        bool done_ = false;
        int depth_ = 0;
    };

    // The child `name` of `parent`, found without regard to case.
    std::optional<StoredKey> FindChild(KeyId parent, std::string_view name);
    // The key `id` when it (still) exists; the root always does.
    std::optional<StoredKey> FindKey(KeyId id);
    // The existing child or a new one (full access); nothing when the store fails.
    std::optional<StoredKey> CreateChild(KeyId parent, std::string_view name);
    // Children in the order of their folded names.
    std::vector<StoredKey> Children(KeyId parent);
    std::vector<std::string> ChildNames(KeyId parent);
    // Whether `id` or a key below it is read-only.
    std::optional<bool> TreeHasReadOnlyKey(KeyId id);
    // Deletes `id` with everything below it.
    bool DeleteTree(KeyId id);
    bool SetAccess(KeyId id, KeyAccess access);

    std::optional<StoredValue> GetValue(KeyId key, std::string_view name);
    // Values in the order of their folded names (the default value "" first).
    std::vector<StoredValue> Values(KeyId key);
    std::vector<std::string> ValueNames(KeyId key);
    // Inserts or replaces; an existing value keeps the letter case of its name.
    bool PutValue(KeyId key, std::string_view name, DWORD type, const std::vector<uint8_t>& data);
    // Whether the value existed; nothing when the store fails.
    std::optional<bool> RemoveValue(KeyId key, std::string_view name);

  private:
    struct Statements;
    HiveStore(HKEY root, std::shared_ptr<Database> database);
    bool Prepare(std::string* error);
    bool Fail(const char* what);
    void SetError(std::string text);

    HKEY root_;
    std::shared_ptr<Database> database_;
    std::unique_ptr<Statements> statements_;

    friend class HiveCache;
};

// How long a writer waits for another process's write lock by default. Registry writes are
// short; a writer that waits this long has met a stalled or very large change.
constexpr int kDefaultWaitMs = 10000;

}  // namespace korva::registry
