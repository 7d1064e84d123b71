/*
 * Keeps two registry hives, classes-root and current-user, as table pairs in one SQLite database
 * in the registry directory, with keys as a tree linked by parent id and values stored by key id
 * and folded name. HiveCache opens one Database connection per process and directory, creating the
 * schema and taking over earlier per-hive files on first open, and hands out one HiveStore per
 * hive, both sharing that connection. Each HiveStore prepares its statements once and runs them
 * only under the connection's recursive mutex, so a Transaction can hold that lock while the store
 * calls it brackets take it again. Errors are recorded on the shared connection, so lastError and
 * failureCount cover both hives.
 */
#include "platform/registry/detail/hive_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/registry/detail/key_name.h"

namespace korva::registry {
namespace {

constexpr int kSchemaVersion = 2;
constexpr const char* kDatabaseName = "registry.db";

// The tables of one hive; "{hive}" stands for the hive's table prefix. Values are a rowid table
// with the data last, so that finding, listing or deleting rows never copies a large value: only a
// read of the data column itself reaches its overflow pages.
constexpr const char* kHiveSchema = R"sql(
CREATE TABLE IF NOT EXISTS {hive}_keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    access INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS {hive}_keys_by_parent ON {hive}_keys(parent, folded);
CREATE TABLE IF NOT EXISTS {hive}_values(
    id INTEGER PRIMARY KEY,
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS {hive}_values_by_key ON {hive}_values(key, folded);
)sql";

// Registries of earlier versions kept one database per hive with tables "keys" and "vals"; their
// content is taken over when the registry database is created.
constexpr const char* kMigrateHive = R"sql(
INSERT INTO {hive}_keys(id, parent, name, folded, access)
    SELECT id, parent, name, folded, access FROM old.keys;
INSERT INTO {hive}_values(key, name, folded, type, data)
    SELECT key, name, folded, type, data FROM old.vals;
)sql";

// Any root other than HKEY_CLASSES_ROOT maps to the current-user tables.
const char* TablePrefix(HKEY root) {
    return root == HKEY_CLASSES_ROOT ? "classes_root" : "current_user";
}

// `sql` with every "{hive}" replaced by the hive's table prefix.
std::string ForHive(std::string sql, HKEY root) {
    const std::string_view marker = "{hive}";
    // The search resumes at the replacement's start, which works because the prefixes contain no
    // marker; for example "{hive}_keys" with HKEY_CURRENT_USER becomes "current_user_keys".
    for (size_t at = sql.find(marker); at != std::string::npos; at = sql.find(marker, at))
        sql.replace(at, marker.size(), TablePrefix(root));
    return sql;
}

// The ids of a key and everything below it.
#define KORVA_SUBTREE                                                       \
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT {hive}_keys.id " \
    "FROM {hive}_keys JOIN sub ON {hive}_keys.parent = sub.id) "

// Resets a statement when a use of it ends, whichever way.
class Use {
  public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    // Statements are prepared once and reused, so each use must end with a reset and cleared
    // bindings; otherwise the next user would step a half-used statement or inherit a stale
    // parameter, and text bound with SQLITE_STATIC would keep pointing at a string that is gone.
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* operator*() const { return statement_; }

  private:
    sqlite3_stmt* statement_;
};

void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying, so the text must outlive
    // the statement's reset; the callers here declare the string before the Use for that reason.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // A NULL column answers an empty string; the byte count is read after the text call, so it is
    // the length of the UTF-8 form.
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

std::vector<uint8_t> ColumnBlob(sqlite3_stmt* statement, int column) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    // A zero-length blob comes back as a null pointer and gives an empty vector.
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

KeyAccess AccessFromColumn(sqlite3_stmt* statement, int column) {
    // The access column holds 0 for full rights and any other number reads as read-only, matching
    // SetAccess, which writes 0 or 1.
    return sqlite3_column_int(statement, column) == 0 ? KeyAccess::Full : KeyAccess::ReadOnly;
}

// Expects the column order id, name, access, as the findChild, findKey and children queries give
// it.
StoredKey KeyFromRow(sqlite3_stmt* statement) {
    return {sqlite3_column_int64(statement, 0), ColumnText(statement, 1),
            AccessFromColumn(statement, 2)};
}

// Expects the column order name, type, data, as the getValue and values queries give it.
StoredValue ValueFromRow(sqlite3_stmt* statement) {
    return {ColumnText(statement, 0), static_cast<DWORD>(sqlite3_column_int64(statement, 1)),
            ColumnBlob(statement, 2)};
}

// Creates the directory and any missing parents with mode 0700.
bool MakeDirectories(const std::string& path, std::string* error) {
    // Stops at each '/' and at the end, creating every prefix in turn: for "/a/b" it tries "/a"
    // and then "/a/b". Starting at 1 skips the empty prefix of an absolute path.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        // EEXIST is accepted for every part because a file of that name also gives it; whether the
        // full path really is a directory is checked after the loop.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = "cannot create the registry directory " + part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        if (error)
            *error = "the registry directory " + path + " is not a directory";
        return false;
    }
    return true;
}

// Runs a listing query bound to one key id and appends one entry per row; false when a step fails.
template <class Entry, class ReadRow>
bool CollectRows(sqlite3_stmt* statement, int64_t id, std::vector<Entry>& entries,
                 ReadRow readRow) {
    Use use(statement);
    sqlite3_bind_int64(*use, 1, id);
    int step;
    // Rows are appended to whatever entries already holds; any result other than SQLITE_DONE is a
    // read error, and the rows gathered up to it stay in the list.
    while ((step = sqlite3_step(*use)) == SQLITE_ROW)
        entries.push_back(readRow(*use));
    return step == SQLITE_DONE;
}

}  // namespace

// The process's connection to the registry database.
struct Database {
    std::string directory;
    std::string file;
    // Device and inode of the file opened, so that HiveCache::Current notices when the file at the
    // path has been removed or replaced.
    dev_t device = 0;
    ino_t inode = 0;
    // The process that opened the connection; a child made by fork sees a different getpid and
    // opens its own.
    pid_t pid = 0;
    sqlite3* db = nullptr;
    // Recursive because a Transaction holds it while the store methods it brackets lock it again.
    std::recursive_mutex mutex;
    // Count of open Transactions; at 0 the next one begins a real transaction, deeper ones use
    // savepoints.
    int depth = 0;
    std::string lastError;
    // Counts every failure recorded by either hive's store.
    uint64_t failures = 0;

    ~Database() {
        if (db)
            sqlite3_close_v2(db);
    }

    bool Exec(const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // What went wrong with the last statement, for messages: a lock that could not be had is
    // said as such, with the file, since it is another process's doing.
    std::string Problem(const std::string& what) {
        // Extended result codes are on, so the primary code is the low byte; SQLITE_BUSY here
        // means the busy timeout ran out.
        if ((sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY)
            return what + ": the registry " + file + " is locked by another process (waited " +
                   std::to_string(HiveStore::WaitMilliseconds()) + " ms)";
        return what + ": " + sqlite3_errmsg(db) + " (" + file + ")";
    }

    bool Open(std::string* error);
    bool CreateSchema(std::string* error);
};

bool Database::Open(std::string* error) {
    const auto fail = [&](const std::string& what) {
        if (error)
            *error = db ? Problem(what) : what + " " + file + ": out of memory";
        return false;
    };
    // The connection's lock serialises its use, so SQLite's per-connection mutex is not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // The database is created here with mode 0600 (the umask may narrow it further); SQLite
    // gives its WAL and shared-memory files the mode of the database file. Changing the umask
    // instead would affect every thread of the process.
    const int created = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (created < 0) {
        if (error)
            *error = "cannot open the registry " + file + ": " + strerror(errno);
        return false;
    }
    // The descriptor served only to create the file with its mode; SQLite opens the file again
    // itself.
    close(created);
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK)
        return fail("cannot open the registry");
    // A statement that meets another process's lock retries for up to WaitMilliseconds before it
    // answers SQLITE_BUSY.
    sqlite3_busy_timeout(db, HiveStore::WaitMilliseconds());
    sqlite3_extended_result_codes(db, 1);

    // A registry that is set up needs nothing but reading, so that opening one never waits for
    // a writer.
    sqlite3_stmt* version = nullptr;
    int current = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
        sqlite3_step(version) == SQLITE_ROW)
        current = sqlite3_column_int(version, 0);
    sqlite3_finalize(version);
    if (current < 0)
        return fail("cannot read the registry");
    if (current > kSchemaVersion) {
        if (error)
            *error = "the registry " + file + " was written by a newer version";
        return false;
    }
    // A new empty file reads as 0 and gets the schema; a file already at kSchemaVersion skips all
    // writing.
    if (current < kSchemaVersion && !CreateSchema(error))
        return false;
    // synchronous is a setting of the connection, not of the file, so it is set on every open.
    if (!Exec("PRAGMA synchronous=NORMAL"))
        return fail("cannot set up the registry");

    struct stat info {};
    if (stat(file.c_str(), &info) != 0)
        return fail("cannot find the registry");
    // Recorded only after the schema step succeeds, for HiveCache::Current to compare later.
    device = info.st_dev;
    inode = info.st_ino;
    return true;
}

bool Database::CreateSchema(std::string* error) {
    const auto fail = [&](const std::string& what) {
        if (error)
            *error = Problem(what);
        return false;
    };
    // Switching to WAL needs a moment of exclusive access; another process setting up the new
    // registry at the same time may hold it, and the busy handler is not consulted for every
    // such case.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(HiveStore::WaitMilliseconds());
    while (true) {
        sqlite3_stmt* mode = nullptr;
        int step = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr);
        if (step == SQLITE_OK)
            step = sqlite3_step(mode);
        const bool wal =
            step == SQLITE_ROW &&
            strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal") == 0;
        sqlite3_finalize(mode);
        if (wal)
            break;
        // Masked so that extended codes sharing the primary code's low byte count as busy or
        // locked too.
        const bool busy = (step & 0xFF) == SQLITE_BUSY || (step & 0xFF) == SQLITE_LOCKED;
        if (!busy || std::chrono::steady_clock::now() > deadline)
            return fail("cannot switch the registry to WAL mode");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The hives of an earlier version, attached (outside the transaction, as SQLite requires)
    // when they exist.
    std::vector<HKEY> earlier;
    // Only old hive files that this process can read are listed, and the check runs before the
    // write transaction begins.
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER}) {
        const std::string old = directory + "/" + RootKeyName(root) + ".db";
        if (access(old.c_str(), R_OK) == 0)
            earlier.push_back(root);
    }

    // The schema is created once, under the write lock, whichever process comes first.
    if (!Exec("BEGIN IMMEDIATE"))
        return fail("cannot lock the registry");
    // Another process may have created the schema between Open's read and this lock, so the
    // version is read again under the write lock and nothing is redone when it is already current.
    sqlite3_stmt* version = nullptr;
    int current = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
        sqlite3_step(version) == SQLITE_ROW)
        current = sqlite3_column_int(version, 0);
    sqlite3_finalize(version);
    if (current >= kSchemaVersion)
        return Exec("COMMIT") || fail("cannot read the registry");
    bool ok = true;
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER})
        ok = ok && Exec(ForHive(kHiveSchema, root).c_str());
    // The message is taken before ROLLBACK, which would replace the connection's last error text.
    std::string problem = ok ? std::string() : Problem("cannot create the registry");
    // The version is written in the same transaction as the tables, so the file shows either both
    // or neither.
    if (ok && !Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str())) {
        ok = false;
        problem = Problem("cannot create the registry");
    }
    if (!ok) {
        Exec("ROLLBACK");
        if (error)
            *error = problem;
        return false;
    }
    if (!Exec("COMMIT"))
        return fail("cannot create the registry");
    // Taking over earlier hives is best effort: the new registry is usable without them.
    for (HKEY root : earlier) {
        const std::string old = directory + "/" + RootKeyName(root) + ".db";
        sqlite3_stmt* attach = nullptr;
        if (sqlite3_prepare_v2(db, "ATTACH ?1 AS old", -1, &attach, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(attach, 1, old.c_str(), -1, SQLITE_TRANSIENT);
            const bool attached = sqlite3_step(attach) == SQLITE_DONE;
            sqlite3_finalize(attach);
            if (attached) {
                // Each old hive is copied in a transaction of its own, so a failure rolls back
                // only that hive; DETACH follows every successful ATTACH so the name "old" is free
                // for the next hive.
                if (Exec("BEGIN IMMEDIATE")) {
                    // Keys keep their old ids so the copied values' key column still points at
                    // them; value rows get new rowids.
                    if (!Exec(ForHive(kMigrateHive, root).c_str()) || !Exec("COMMIT"))
                        Exec("ROLLBACK");
                }
                Exec("DETACH old");
            }
        } else {
            sqlite3_finalize(attach);
        }
    }
    return true;
}

// One set per hive, prepared against that hive's tables; each statement is used only while the
// connection's mutex is held.
struct HiveStore::Statements {
    sqlite3_stmt* findChild = nullptr;
    sqlite3_stmt* findKey = nullptr;
    sqlite3_stmt* insertChild = nullptr;
    sqlite3_stmt* children = nullptr;
    sqlite3_stmt* treeReadOnly = nullptr;
    sqlite3_stmt* deleteTreeValues = nullptr;
    sqlite3_stmt* deleteTreeKeys = nullptr;
    sqlite3_stmt* setAccess = nullptr;
    sqlite3_stmt* getValue = nullptr;
    sqlite3_stmt* values = nullptr;
    sqlite3_stmt* valueNames = nullptr;
    sqlite3_stmt* putValue = nullptr;
    sqlite3_stmt* removeValue = nullptr;

    // The destructor finalizes exactly this list, so a statement added above must be added here
    // too.
    std::vector<sqlite3_stmt**> all() {
        return {&findChild,        &findKey,        &insertChild, &children, &treeReadOnly,
                &deleteTreeValues, &deleteTreeKeys, &setAccess,   &getValue, &values,
                &valueNames,       &putValue,       &removeValue};
    }
    ~Statements() {
        // Members still null after a failed Prepare are passed to sqlite3_finalize, which accepts
        // a null statement.
        for (sqlite3_stmt** statement : all())
            sqlite3_finalize(*statement);
    }
};

// The process's connection and its two hives. Never destroyed, so a registry call from a static
// destructor anywhere stays safe; the connection itself is released at exit.
class HiveCache {
  public:
    static HiveCache& Instance() {
        static HiveCache* cache = [] {
            auto* created = new HiveCache;
            // The handler reaches the cache through Instance, which by then only returns the
            // existing pointer.
            std::atexit([] { HiveCache::Instance().Release(); });
            return created;
        }();
        return *cache;
    }

    std::shared_ptr<HiveStore> Get(HKEY root, std::string* error) {
        const std::string directory = RegistryDirectory();
        if (directory.empty()) {
            if (error)
                *error = "no registry directory (HOME is not set)";
            return nullptr;
        }
        const std::string file = directory + "/" + kDatabaseName;
        const pid_t pid = getpid();
        // Slot 0 holds the classes-root store and slot 1 the current-user one; any other root
        // shares slot 1, matching TablePrefix.
        const int slot = root == HKEY_CLASSES_ROOT ? 0 : 1;
        {
            std::lock_guard lock(mutex_);
            // A cached connection is reused only when this process opened it, for this directory,
            // and the file there is still the same device and inode.
            if (Current(directory, file, pid))
                return slots_[slot];
        }
        // A new connection is opened and its statements prepared outside the cache's lock:
        // preparing takes the connection's lock, and a thread inside a transaction holds a
        // connection's lock while it asks this cache for a store. So the two locks are never
        // taken in the other order.
        if (!MakeDirectories(directory, error))
            return nullptr;
        auto database = std::make_shared<Database>();
        database->directory = directory;
        database->file = file;
        database->pid = pid;
        if (!database->Open(error))
            return nullptr;
        // Both stores are made with the connection, before anyone can use it.
        std::shared_ptr<HiveStore> stores[2] = {
            std::shared_ptr<HiveStore>(new HiveStore(HKEY_CLASSES_ROOT, database)),
            std::shared_ptr<HiveStore>(new HiveStore(HKEY_CURRENT_USER, database))};
        for (const std::shared_ptr<HiveStore>& store : stores)
            if (!store->Prepare(error))
                return nullptr;
        // What is replaced, or our connection when another thread was quicker, goes when the
        // cache's lock is free again: a store's destructor takes the connection's lock.
        Retired retired;
        std::lock_guard lock(mutex_);
        if (Current(directory, file, pid)) {
            retired = Retired{std::move(database), {std::move(stores[0]), std::move(stores[1])}};
            return slots_[slot];
        }
        // A stale connection, from a replaced file, another directory or a parent process, is
        // dropped here and destroyed with retired after the lock is released.
        retired = Drop(pid);
        database_ = std::move(database);
        slots_[0] = std::move(stores[0]);
        slots_[1] = std::move(stores[1]);
        return slots_[slot];
    }

  private:
    // Compares by device and inode, so when another process deletes or replaces the registry file
    // the next Get opens a new connection.
    bool Current(const std::string& directory, const std::string& file, pid_t pid) const {
        if (!database_ || database_->pid != pid || database_->directory != directory)
            return false;
        struct stat info {};
        return stat(file.c_str(), &info) == 0 && info.st_dev == database_->device &&
               info.st_ino == database_->inode;
    }

    struct Retired {
        std::shared_ptr<Database> database;
        std::shared_ptr<HiveStore> stores[2];
    };

    // Forgets the connection and answers it. One inherited through fork belongs to the parent:
    // closing it here could disturb the parent's locks, so it is left alone for the rest of
    // this process.
    Retired Drop(pid_t pid) {
        Retired retired{std::move(database_), {std::move(slots_[0]), std::move(slots_[1])}};
        if (retired.database && retired.database->pid != pid)
            new Retired(std::move(retired));
        database_.reset();
        slots_[0].reset();
        slots_[1].reset();
        return retired;
    }

    void Release() {
        // Declared before the lock guard, so the connection is destroyed only after the cache's
        // lock is released.
        Retired retired;
        std::lock_guard lock(mutex_);
        retired = Drop(getpid());
    }

    std::mutex mutex_;
    std::shared_ptr<Database> database_;
    std::shared_ptr<HiveStore> slots_[2];
};

std::shared_ptr<HiveStore> HiveStore::Get(HKEY root, std::string* error) {
    return HiveCache::Instance().Get(root, error);
}

int HiveStore::WaitMilliseconds() {
    // Accepts only a whole decimal number from 0 to 3600000; an empty variable, trailing text or a
    // number out of range falls back to kDefaultWaitMs.
    if (const char* text = std::getenv("KORVA_REGISTRY_WAIT_MS"); text && *text) {
        char* end = nullptr;
        const long wait = std::strtol(text, &end, 10);
        if (*end == '\0' && wait >= 0 && wait <= 3600000)
            return static_cast<int>(wait);
    }
    return kDefaultWaitMs;
}

HiveStore::HiveStore(HKEY root, std::shared_ptr<Database> database)
    : root_(root), database_(std::move(database)) {}

HiveStore::~HiveStore() {
    // Statements are finalized under the connection's lock, since the other hive's store may be
    // using the connection at that moment.
    std::lock_guard lock(database_->mutex);
    statements_.reset();
}

bool HiveStore::Prepare(std::string* error) {
    std::lock_guard lock(database_->mutex);
    // A fresh set replaces any earlier one; after a failure, the statements prepared so far stay
    // in it and are finalized with it.
    statements_ = std::make_unique<Statements>();
    struct Source {
        sqlite3_stmt** statement;
        const char* sql;
    };
    Statements& s = *statements_;
    const Source sources[] = {
        {&s.findChild,
         "SELECT id, name, access FROM {hive}_keys WHERE parent = ?1 AND folded = ?2"},
        {&s.findKey, "SELECT id, name, access FROM {hive}_keys WHERE id = ?1"},
        {&s.insertChild,
         "INSERT INTO {hive}_keys(parent, name, folded, access) VALUES(?1, ?2, ?3, 0) "
         "ON CONFLICT(parent, folded) DO NOTHING"},
        {&s.children, "SELECT id, name, access FROM {hive}_keys WHERE parent = ?1 ORDER BY folded"},
        {&s.treeReadOnly,
         KORVA_SUBTREE "SELECT EXISTS(SELECT 1 FROM {hive}_keys WHERE id IN sub AND access <> 0)"},
        {&s.deleteTreeValues, KORVA_SUBTREE "DELETE FROM {hive}_values WHERE key IN sub"},
        {&s.deleteTreeKeys, KORVA_SUBTREE "DELETE FROM {hive}_keys WHERE id IN sub"},
        {&s.setAccess, "UPDATE {hive}_keys SET access = ?2 WHERE id = ?1"},
        {&s.getValue, "SELECT name, type, data FROM {hive}_values WHERE key = ?1 AND folded = ?2"},
        {&s.values, "SELECT name, type, data FROM {hive}_values WHERE key = ?1 ORDER BY folded"},
        {&s.valueNames, "SELECT name FROM {hive}_values WHERE key = ?1 ORDER BY folded"},
        {&s.putValue,
         "INSERT INTO {hive}_values(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data"},
        {&s.removeValue, "DELETE FROM {hive}_values WHERE key = ?1 AND folded = ?2"},
    };
    for (const Source& source : sources) {
        const std::string sql = ForHive(source.sql, root_);
        // SQLITE_PREPARE_PERSISTENT marks the statement as one that will be kept and reused many
        // times.
        if (sqlite3_prepare_v3(database_->db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                               source.statement, nullptr) != SQLITE_OK) {
            if (error)
                *error = database_->Problem("cannot prepare the statements of the registry");
            return false;
        }
    }
    return true;
}

// Answers false so that callers can end with return Fail(...).
bool HiveStore::Fail(const char* what) {
    SetError(database_->Problem(what));
    return false;
}

void HiveStore::SetError(std::string text) {
    // The mutex is recursive, so this works whether or not the caller already holds it.
    std::lock_guard lock(database_->mutex);
    database_->lastError = std::move(text);
    ++database_->failures;
}

uint64_t HiveStore::failureCount() const {
    std::lock_guard lock(database_->mutex);
    return database_->failures;
}

std::string HiveStore::lastError() const {
    std::lock_guard lock(database_->mutex);
    return database_->lastError;
}

HiveStore::Transaction::Transaction(HiveStore& store, Kind kind)
    : store_(store), database_(*store.database_), lock_(database_.mutex) {
    // The Transaction holds the connection's lock from here until it is destroyed, so no other
    // thread can run statements inside it.
    depth_ = database_.depth;
    const std::string savepoint = "SAVEPOINT s" + std::to_string(depth_);
    // The outermost level is a real transaction, and a write one uses BEGIN IMMEDIATE to take the
    // write lock at once. Nested levels become savepoints named after their depth: a Transaction
    // opened inside one other uses SAVEPOINT s1.
    const char* sql = depth_ > 0 ? savepoint.c_str() : kind == Write ? "BEGIN IMMEDIATE" : "BEGIN";
    ok_ = database_.Exec(sql);
    // depth rises only on success, so a failed Transaction leaves the count as it was and its
    // destructor does nothing.
    if (ok_)
        ++database_.depth;
    else
        store_.Fail(kind == Write ? "cannot change the registry" : "cannot read the registry");
}

bool HiveStore::Transaction::Commit() {
    if (!ok_ || done_)
        return false;
    const std::string release = "RELEASE s" + std::to_string(depth_);
    // At depth 0 this ends the real transaction; a deeper level only releases its savepoint into
    // the enclosing transaction, which can still roll it back.
    if (!database_.Exec(depth_ > 0 ? release.c_str() : "COMMIT")) {
        store_.Fail("cannot commit");
        // A failed commit leaves the transaction open; it is rolled back like an uncommitted one.
        return false;
    }
    done_ = true;
    --database_.depth;
    return true;
}

HiveStore::Transaction::~Transaction() {
    if (!ok_ || done_)
        return;
    if (depth_ > 0) {
        const std::string rollback =
            "ROLLBACK TO s" + std::to_string(depth_) + "; RELEASE s" + std::to_string(depth_);
        database_.Exec(rollback.c_str());
    } else {
        database_.Exec("ROLLBACK");
    }
    // The rollback's result is not checked; depth is lowered either way so that the next
    // Transaction works at the level it expects.
    --database_.depth;
}

std::optional<StoredKey> HiveStore::FindChild(KeyId parent, std::string_view name) {
    // Folded before the lock is taken; lookups match on the folded form, while the stored name
    // keeps its spelling.
    const std::string folded = FoldName(name);
    std::lock_guard lock(database_->mutex);
    Use use(statements_->findChild);
    sqlite3_bind_int64(*use, 1, parent);
    BindText(*use, 2, folded);
    const int step = sqlite3_step(*use);
    // At most one row can match, since (parent, folded) has a unique index.
    if (step == SQLITE_ROW)
        return KeyFromRow(*use);
    if (step != SQLITE_DONE)
        Fail("cannot read a key");
    return std::nullopt;
}

std::optional<StoredKey> HiveStore::FindKey(KeyId id) {
    // The root key has no row and answers a value-initialised StoredKey without touching the
    // database.
    if (id == kRootKeyId)
        return StoredKey{};
    std::lock_guard lock(database_->mutex);
    Use use(statements_->findKey);
    sqlite3_bind_int64(*use, 1, id);
    const int step = sqlite3_step(*use);
    if (step == SQLITE_ROW)
        return KeyFromRow(*use);
    if (step != SQLITE_DONE)
        Fail("cannot read a key");
    return std::nullopt;
}

std::optional<StoredKey> HiveStore::CreateChild(KeyId parent, std::string_view name) {
    const std::string folded = FoldName(name);
    std::lock_guard lock(database_->mutex);
    {
        // With ON CONFLICT DO NOTHING, creating a key that exists succeeds without a change, so
        // the FindChild below answers the existing row with its original spelling and access.
        Use use(statements_->insertChild);
        sqlite3_bind_int64(*use, 1, parent);
        BindText(*use, 2, name);
        BindText(*use, 3, folded);
        if (sqlite3_step(*use) != SQLITE_DONE) {
            Fail("cannot create a key");
            return std::nullopt;
        }
    }
    // Runs after the insert's Use has reset it; the recursive mutex lets FindChild lock again.
    return FindChild(parent, name);
}

std::vector<StoredKey> HiveStore::Children(KeyId parent) {
    std::vector<StoredKey> children;
    std::lock_guard lock(database_->mutex);
    if (!CollectRows(statements_->children, parent, children,
                     [](sqlite3_stmt* row) { return KeyFromRow(row); }))
        Fail("cannot list the sub-keys");
    return children;
}

std::vector<std::string> HiveStore::ChildNames(KeyId parent) {
    std::vector<std::string> names;
    std::lock_guard lock(database_->mutex);
    // Reuses the children query and keeps only the name column.
    if (!CollectRows(statements_->children, parent, names,
                     [](sqlite3_stmt* row) { return ColumnText(row, 1); }))
        Fail("cannot list the sub-keys");
    return names;
}

// nullopt means the tree could not be read, which callers can tell apart from false.
std::optional<bool> HiveStore::TreeHasReadOnlyKey(KeyId id) {
    std::lock_guard lock(database_->mutex);
    Use use(statements_->treeReadOnly);
    sqlite3_bind_int64(*use, 1, id);
    if (sqlite3_step(*use) != SQLITE_ROW) {
        Fail("cannot read the key tree");
        return std::nullopt;
    }
    return sqlite3_column_int(*use, 0) != 0;
}

bool HiveStore::DeleteTree(KeyId id) {
    if (id == kRootKeyId) {
        SetError("the root key cannot be deleted");
        return false;
    }
    // Both deletes run in one write transaction, so a failure in either leaves the whole tree as
    // it was.
    Transaction transaction(*this, Transaction::Write);
    if (!transaction.ok())
        return false;
    // Values go first: both statements find the subtree by walking the keys table, so the key rows
    // must still exist while their values are deleted.
    for (sqlite3_stmt* statement : {statements_->deleteTreeValues, statements_->deleteTreeKeys}) {
        Use use(statement);
        sqlite3_bind_int64(*use, 1, id);
        // Returning here skips Commit, and the Transaction's destructor rolls back any rows
        // already deleted.
        if (sqlite3_step(*use) != SQLITE_DONE)
            return Fail("cannot delete a key");
    }
    return transaction.Commit();
}

bool HiveStore::SetAccess(KeyId id, KeyAccess access) {
    if (id == kRootKeyId) {
        SetError("the root key's rights cannot be changed");
        return false;
    }
    std::lock_guard lock(database_->mutex);
    Use use(statements_->setAccess);
    sqlite3_bind_int64(*use, 1, id);
    // Any access other than Full is stored as 1.
    sqlite3_bind_int(*use, 2, access == KeyAccess::Full ? 0 : 1);
    if (sqlite3_step(*use) != SQLITE_DONE)
        return Fail("cannot set a key's rights");
    // sqlite3_changes counts the rows changed by the last statement on this connection; 0 means no
    // key had this id.
    if (sqlite3_changes(database_->db) == 0) {
        SetError("the key no longer exists");
        return false;
    }
    return true;
}

std::optional<StoredValue> HiveStore::GetValue(KeyId key, std::string_view name) {
    const std::string folded = FoldName(name);
    std::lock_guard lock(database_->mutex);
    Use use(statements_->getValue);
    sqlite3_bind_int64(*use, 1, key);
    BindText(*use, 2, folded);
    const int step = sqlite3_step(*use);
    if (step == SQLITE_ROW)
        return ValueFromRow(*use);
    if (step != SQLITE_DONE)
        Fail("cannot read a value");
    return std::nullopt;
}

std::vector<StoredValue> HiveStore::Values(KeyId key) {
    std::vector<StoredValue> values;
    std::lock_guard lock(database_->mutex);
    if (!CollectRows(statements_->values, key, values,
                     [](sqlite3_stmt* row) { return ValueFromRow(row); }))
        Fail("cannot list the values");
    return values;
}

std::vector<std::string> HiveStore::ValueNames(KeyId key) {
    std::vector<std::string> names;
    std::lock_guard lock(database_->mutex);
    if (!CollectRows(statements_->valueNames, key, names,
                     [](sqlite3_stmt* row) { return ColumnText(row, 0); }))
        Fail("cannot list the values");
    return names;
}

bool HiveStore::PutValue(KeyId key, std::string_view name, DWORD type,
                         const std::vector<uint8_t>& data) {
    const std::string folded = FoldName(name);
    std::lock_guard lock(database_->mutex);
    // An existing value with the same folded name keeps its stored spelling; only its type and
    // data are replaced.
    Use use(statements_->putValue);
    sqlite3_bind_int64(*use, 1, key);
    BindText(*use, 2, name);
    BindText(*use, 3, folded);
    sqlite3_bind_int64(*use, 4, type);
    // An empty vector may have no storage; a zero-length blob still needs a pointer.
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob(*use, 5, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(*use) != SQLITE_DONE)
        return Fail("cannot write a value");
    return true;
}

std::optional<bool> HiveStore::RemoveValue(KeyId key, std::string_view name) {
    const std::string folded = FoldName(name);
    std::lock_guard lock(database_->mutex);
    Use use(statements_->removeValue);
    sqlite3_bind_int64(*use, 1, key);
    BindText(*use, 2, folded);
    if (sqlite3_step(*use) != SQLITE_DONE) {
        Fail("cannot delete a value");
        return std::nullopt;
    }
    // true when a value was removed, false when the key had no value of that name.
    return sqlite3_changes(database_->db) > 0;
}

}  // namespace korva::registry
