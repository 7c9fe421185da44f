/*
 * Emulates the Windows registry A-functions on SQLite databases, one file per scope (machine.db,
 * user.db) in the directory RegistryDir picks. Keys form a tree in the keys table, where each row
 * has a parent id, a name and its ASCII-uppercased fold, so lookups ignore case; values live in
 * vals, keyed by key id and folded name. Each public call first resolves its HKEY: predefined
 * roots go through GetStore, and other handles go through a process-wide table of KeyRef. It then
 * runs one Txn, which holds the store's mutex, rechecks that the key still exists and maps SQLite
 * failures to ERROR_REGISTRY_IO_FAILED. Stores are cached per scope and reopened when the
 * directory changes, and fork handlers make a child drop the connections it inherited.
 */
#include "platform/win/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// The values index g_stores, so they must stay 0 and 1.
enum Scope { kMachine = 0, kUser = 1 };

// Limit in bytes for each piece of a key path, enforced by SplitKeyPath; kMaxValueNameChars is
// checked only by RegSetValueExA.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// How long SQLite retries a database file that another connection has locked before a statement
// reports busy.
constexpr int kBusyTimeoutMs = 10000;

// Uppercases ASCII letters only; bytes of 0x80 and above pass through, so non-ASCII names match
// only byte for byte. Example: "Software" and "software" both fold to "SOFTWARE".
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Comparing sizes first skips folding when the lengths differ.
  return a.size() == b.size() && Fold(a) == Fold(b);
}

// Splits a key path at backslashes; empty pieces (a leading, trailing or doubled separator) are
// skipped. False when a piece is too long.
bool SplitKeyPath(const char* path, std::vector<std::string>* parts) {
  parts->clear();
  // A null path gives no pieces, which callers treat as the base key itself.
  if (path == nullptr) return true;
  std::string_view rest(path);
  // Example: `\A\\B\` yields the pieces A and B.
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view piece = rest.substr(0, cut);
    if (piece.size() > kMaxKeyNameChars) return false;
    if (!piece.empty()) parts->emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return true;
}

// Wraps one prepared statement. If prepare fails, st_ stays null, the binds do nothing and Step
// returns SQLITE_ERROR, so callers see the failure only at Step. The column getters need a prior
// Step that returned SQLITE_ROW.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  void Bind(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
  }
  void Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as Fold(name) may die
    // before Step.
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* p, size_t n) {
    // A zero length binds "" so the value is an empty blob rather than NULL, which the NOT NULL
    // data column would reject.
    if (st_) sqlite3_bind_blob(st_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  int64_t Int(int c) { return sqlite3_column_int64(st_, c); }
  std::string Text(int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    // The length comes from column_bytes, called after column_text, so embedded NULs are kept.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  std::vector<uint8_t> Blob(int c) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, c));
    const int n = sqlite3_column_bytes(st_, c);
    // A zero-length blob can come back as a null pointer; that gives an empty vector.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  // Counts the rows changed by the connection's latest INSERT, UPDATE or DELETE; RegDeleteValueA
  // reads it right after its DELETE.
  int Changes() { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Holds one SQLite connection for one scope's file, plus the ids of the root key and, for the
// machine scope, SOFTWARE\Classes. It is built only by Open and shared through shared_ptr by the
// cache and by handles, so the connection lives until its last holder lets go.
class Store {
 public:
  ~Store() {
    if (db_) sqlite3_close(db_);
  }

  static std::shared_ptr<Store> Open(const std::string& dir, Scope scope, LONG* error);

  std::mutex mu;  // one transaction at a time on this connection
  const std::string& Dir() const { return dir_; }
  sqlite3* Db() const { return db_; }
  bool ReadOnly() const { return readOnly_; }
  int64_t RootId() const { return rootId_; }
  int64_t ClassesId() const { return classesId_; }
  // These are the keys that predefined handles resolve to; RegDeleteKeyA refuses to delete them.
  bool Protected(int64_t id) const { return id == rootId_ || id == classesId_; }

 private:
  std::string dir_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  int64_t rootId_ = 0;
  int64_t classesId_ = 0;
};

bool Exec(sqlite3* db, const char* sql) {
  // Runs one or more semicolon-separated statements and stops at the first failure.
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One transaction; rolled back unless committed.
class Txn {
 public:
  // lock_ is the first member, so the mutex is taken before BEGIN and, because members are
  // destroyed after the destructor body, it is still held through ROLLBACK. BEGIN IMMEDIATE takes
  // the file's write lock up front, so any busy wait happens here rather than partway through. If
  // BEGIN fails, ok_ stays false and the destructor issues nothing.
  Txn(Store& store, bool write) : lock_(store.mu), db_(store.Db()) {
    ok_ = Exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  ~Txn() {
    if (ok_ && !done_) Exec(db_, "ROLLBACK");
  }
  bool ok() const { return ok_; }
  bool Commit() {
    // done_ is set before COMMIT so the destructor never rolls back a second time; a failed COMMIT
    // is rolled back here.
    done_ = true;
    if (Exec(db_, "COMMIT")) return true;
    Exec(db_, "ROLLBACK");
    return false;
  }

 private:
  std::lock_guard<std::mutex> lock_;
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Child key id of `parent` named `name`, 0 when absent, -1 on a store error.
int64_t FindChild(sqlite3* db, int64_t parent, std::string_view name) {
  // UNIQUE(parent, fold) allows at most one matching row.
  Stmt q(db, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  q.Bind(1, parent);
  q.Bind(2, Fold(name));
  const int rc = q.Step();
  if (rc == SQLITE_ROW) return q.Int(0);
  return rc == SQLITE_DONE ? 0 : -1;
}

int64_t AddChild(sqlite3* db, int64_t parent, std::string_view name) {
  // A sibling whose name differs only in case breaks UNIQUE(parent, fold) and gives -1; Walk calls
  // this only after FindChild found nothing.
  Stmt q(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
  q.Bind(1, parent);
  q.Bind(2, name);
  q.Bind(3, Fold(name));
  if (q.Step() != SQLITE_DONE) return -1;
  return sqlite3_last_insert_rowid(db);
}

bool KeyExists(sqlite3* db, int64_t id) {
  // Handles store bare ids, so a key deleted through another handle fails here and callers return
  // ERROR_KEY_DELETED.
  Stmt q(db, "SELECT 1 FROM keys WHERE id=?1");
  q.Bind(1, id);
  return q.Step() == SQLITE_ROW;
}

// Walks `parts` below `from`. With `create`, missing keys are added and *created tells whether the
// last one was new.
LONG Walk(sqlite3* db, int64_t from, const std::vector<std::string>& parts, bool create, int64_t* id,
          bool* created) {
  // Must run inside a Txn; rows added with create vanish unless the caller commits. Example: for
  // parts {A, B} with A present and B missing, B is added and *created is true; if both exist it
  // is false. Empty parts give *id = from.
  int64_t cur = from;
  if (created) *created = false;
  for (const std::string& part : parts) {
    int64_t next = FindChild(db, cur, part);
    if (next < 0) return ERROR_REGISTRY_IO_FAILED;
    if (next == 0) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      next = AddChild(db, cur, part);
      if (next < 0) return ERROR_REGISTRY_IO_FAILED;
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    cur = next;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

// Both names are already uppercase, so Open can store them as their own fold.
const char* RootName(Scope scope) { return scope == kMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// Creates each prefix ending at a slash, with mode 0700: "/a/b" makes "/a", then "/a/b". Existing
// directories are accepted, and the result is true only if dir ends up a directory.
bool MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<Store> Store::Open(const std::string& dir, Scope scope, LONG* error) {
  auto store = std::shared_ptr<Store>(new Store());
  store->dir_ = dir;
  // Each scope has its own file, and so its own connection and lock.
  const std::string path = dir + (scope == kMachine ? "/machine.db" : "/user.db");
  MakeDirs(dir);
  // Create the file ourselves so that it is private from the first byte.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // fchmod also tightens a file that already existed with a looser mode.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // Without SQLITE_OPEN_CREATE the file must already exist, which the open above ensures. An
  // unwritable file is opened read-only, and the next lines detect that.
  if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);
  // A read-only store skips schema setup and refuses every write.
  store->readOnly_ = sqlite3_db_readonly(store->db_, "main") == 1;
  if (!store->readOnly_) {
    // Schema and root row go in one immediate transaction. INSERT OR IGNORE with UNIQUE(parent,
    // fold) makes a rerun harmless. Root rows use parent 0, which no AUTOINCREMENT id takes
    // because ids start at 1.
    const std::string init = std::string(
                                 "BEGIN IMMEDIATE;"
                                 "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                 " parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
                                 " UNIQUE(parent, fold));"
                                 "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
                                 " fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
                                 " UNIQUE(key, fold));"
                                 "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES(0, '") +
                             RootName(scope) + "', '" + RootName(scope) + "');COMMIT;";
    if (!Exec(store->db_, init.c_str())) {
      // Undoes whatever part of the script had begun.
      Exec(store->db_, "ROLLBACK");
      *error = ERROR_REGISTRY_IO_FAILED;
      return nullptr;
    }
  }
  {
    // FindChild uses the connection, so it takes mu the way a Txn would.
    std::lock_guard<std::mutex> lock(store->mu);
    store->rootId_ = FindChild(store->db_, 0, RootName(scope));
    if (store->rootId_ < 0) store->rootId_ = 0;  // an empty read-only store: nothing is found
  }
  // The machine store makes sure SOFTWARE\Classes exists, creating it when writable and only
  // looking it up when read-only. If it is missing or the commit fails, classesId_ stays 0 and
  // HKEY_CLASSES_ROOT resolves to ERROR_FILE_NOT_FOUND.
  if (scope == kMachine && store->rootId_ > 0) {
    Txn txn(*store, !store->readOnly_);
    int64_t id = 0;
    if (txn.ok() && Walk(store->db_, store->rootId_, {"SOFTWARE", "Classes"}, !store->readOnly_, &id,
                         nullptr) == ERROR_SUCCESS) {
      if (store->readOnly_ || txn.Commit()) store->classesId_ = id;
    }
  }
  *error = ERROR_SUCCESS;
  return store;
}

std::mutex g_storesMu;
// Cached stores indexed by Scope and guarded by g_storesMu.
std::shared_ptr<Store> g_stores[2];

struct KeyRef;
void ForgetInChild();

// A child of fork must not touch the parent's SQLite connections: it drops them (without closing,
// which could disturb the parent's locks) and opens its own on first use.
void LockForFork();
void UnlockAfterFork();
// The global g_forkGuard registers these handlers at static initialization. Before fork both
// global mutexes are taken, so the child copies consistent tables, and the parent releases them
// afterwards.
struct ForkGuard {
  ForkGuard() { ::pthread_atfork(LockForFork, UnlockAfterFork, ForgetInChild); }
};

std::shared_ptr<Store> GetStore(Scope scope, LONG* error) {
  // The directory is read on every call. If it changed, a new store replaces the cached one, while
  // open handles keep the old one alive. A failed open leaves the cache as it was.
  const std::string dir = platform::win::RegistryDir();
  std::lock_guard<std::mutex> lock(g_storesMu);
  if (g_stores[scope] && g_stores[scope]->Dir() == dir) {
    *error = ERROR_SUCCESS;
    return g_stores[scope];
  }
  auto store = Store::Open(dir, scope, error);
  if (store) g_stores[scope] = store;
  return store;
}

// What a handle names: a store, a key id, the rights requested at open, and whether it is a
// predefined root, which skips the existence check.
struct KeyRef {
  std::shared_ptr<Store> store;
  int64_t id = 0;
  REGSAM sam = KEY_ALL_ACCESS;
  bool predefined = false;
};

std::mutex g_handlesMu;
// Maps handle values to KeyRef, guarded by g_handlesMu.
std::unordered_map<uintptr_t, KeyRef> g_handles;
uintptr_t g_nextHandle = 0x1000;
// Connections a forked child inherited; kept reachable and never used again.
std::vector<std::shared_ptr<Store>>* g_inherited = nullptr;
const ForkGuard g_forkGuard;

void LockForFork() {
  // The lock order is stores then handles; UnlockAfterFork releases them in reverse.
  g_storesMu.lock();
  g_handlesMu.lock();
}

void UnlockAfterFork() {
  g_handlesMu.unlock();
  g_storesMu.unlock();
}

// Runs in the child while both mutexes are still held from LockForFork. Moving the stores into a
// vector that is never freed keeps sqlite3_close from ever running on them. Clearing the table
// makes every inherited handle invalid in the child.
void ForgetInChild() {
  if (g_inherited == nullptr) g_inherited = new std::vector<std::shared_ptr<Store>>();
  for (auto& store : g_stores) {
    if (store) g_inherited->push_back(std::move(store));
  }
  for (auto& entry : g_handles) g_inherited->push_back(std::move(entry.second.store));
  g_handles.clear();
  UnlockAfterFork();
}

HKEY AddHandle(KeyRef ref) {
  std::lock_guard<std::mutex> lock(g_handlesMu);
  uintptr_t h = g_nextHandle;
  // Example: handles run 0x1000, 0x1004 and so on; on reaching 0x80000000 the counter jumps to
  // 0x80001000, so no new handle equals the reserved values 0x80000000 to 0x80000002.
  g_nextHandle += 4;
  if (g_nextHandle >= 0x80000000u && g_nextHandle < 0x80001000u) g_nextHandle = 0x80001000u;
  g_handles.emplace(h, std::move(ref));
  return reinterpret_cast<HKEY>(h);
}

// Resolves a handle; false (with the result to return) when it names nothing usable.
bool Resolve(HKEY key, KeyRef* out, LONG* error) {
  const auto h = reinterpret_cast<uintptr_t>(key);
  // The reserved values resolve this way: 0x80000000 to the machine Classes key, 0x80000001 to the
  // user root, 0x80000002 to the machine root, each with full access.
  if (h == 0x80000000u || h == 0x80000001u || h == 0x80000002u) {
    const Scope scope = h == 0x80000001u ? kUser : kMachine;
    out->store = GetStore(scope, error);
    if (!out->store) return false;
    out->id = h == 0x80000000u ? out->store->ClassesId() : out->store->RootId();
    out->sam = KEY_ALL_ACCESS;
    out->predefined = true;
    // An id of 0 means Open could not find or create that key.
    if (out->id == 0) {
      *error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    return true;
  }
  std::lock_guard<std::mutex> lock(g_handlesMu);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) {
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  *out = it->second;
  return true;
}

// Asking for either right makes an open on a read-only store fail with ERROR_ACCESS_DENIED.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Copies `name` into a caller's buffer of *chars characters (terminator included).
LONG CopyName(const std::string& name, LPSTR buf, LPDWORD chars) {
  // *chars counts the terminator on input but not on output. Example: for "Run", *chars = 3 gives
  // ERROR_MORE_DATA with nothing written, and *chars = 4 copies four bytes and sets *chars to 3.
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// With null data only the size is reported. A buffer that is too small gets no bytes, only the
// needed size and ERROR_MORE_DATA.
LONG CopyData(const std::vector<uint8_t>& bytes, LPBYTE data, LPDWORD dataSize) {
  if (dataSize == nullptr) return ERROR_SUCCESS;
  const auto need = static_cast<DWORD>(bytes.size());
  if (data != nullptr) {
    if (*dataSize < need) {
      *dataSize = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, bytes.data(), need);
  }
  *dataSize = need;
  return ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY key, LPCSTR subKey, REGSAM sam, bool create, PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // RegCreateKeyExA needs a subKey; an open with none gives a new handle on the base key.
  if (create && subKey == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef base;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &base, &err)) return err;
  std::vector<std::string> parts;
  if (!SplitKeyPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
  Store& store = *base.store;
  const bool wantsWrite = (sam & kWriteRights) != 0;
  if (wantsWrite && store.ReadOnly()) return ERROR_ACCESS_DENIED;
  int64_t id = 0;
  bool created = false;
  {
    // Create on a writable store takes the write lock; an open only reads.
    Txn txn(store, create && !store.ReadOnly());
    if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
    if (!base.predefined && !KeyExists(store.Db(), base.id)) return ERROR_KEY_DELETED;
    // The first walk never writes, so an existing path needs no create right, and the unused write
    // transaction just rolls back.
    err = Walk(store.Db(), base.id, parts, false, &id, nullptr);
    if (err == ERROR_FILE_NOT_FOUND && create) {
      // Creating needs KEY_CREATE_SUB_KEY on the base handle; predefined handles carry full
      // access.
      if (store.ReadOnly() || (base.sam & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      err = Walk(store.Db(), base.id, parts, true, &id, &created);
      // If the commit fails, the new keys are gone and no handle is issued.
      if (err == ERROR_SUCCESS && !txn.Commit()) err = ERROR_REGISTRY_IO_FAILED;
    }
    if (err != ERROR_SUCCESS) return err;
  }
  KeyRef ref;
  ref.store = base.store;
  ref.id = id;
  // The new handle carries the rights requested now, not those of the base handle.
  ref.sam = sam;
  *result = AddHandle(std::move(ref));
  // The disposition reflects only the last piece of the path.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// A null name means the key's unnamed value, stored under the empty name.
std::string ValueName(LPCSTR name) { return name ? std::string(name) : std::string(); }

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
  return OpenOrCreate(key, subKey, sam, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM sam,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  return OpenOrCreate(key, subKey, sam, true, result, disposition);
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &ref, &err)) return err;
  if ((ref.sam & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::vector<uint8_t> bytes;
  DWORD storedType = REG_NONE;
  {
    Txn txn(*ref.store, false);
    if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
    if (!ref.predefined && !KeyExists(ref.store->Db(), ref.id)) return ERROR_KEY_DELETED;
    Stmt q(ref.store->Db(), "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    q.Bind(1, ref.id);
    q.Bind(2, Fold(ValueName(valueName)));
    const int rc = q.Step();
    // The key exists but has no value of that folded name.
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
    storedType = static_cast<DWORD>(q.Int(0));
    bytes = q.Blob(1);
  }
  // Type and data are written only after the transaction and the store's mutex are released.
  if (type) *type = storedType;
  return CopyData(bytes, data, dataSize);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  const std::string name = ValueName(valueName);
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &ref, &err)) return err;
  if ((ref.sam & KEY_SET_VALUE) == 0 || ref.store->ReadOnly()) return ERROR_ACCESS_DENIED;
  Txn txn(*ref.store, true);
  if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (!ref.predefined && !KeyExists(ref.store->Db(), ref.id)) return ERROR_KEY_DELETED;
  // On a (key, fold) match only type and data change; the stored name and rowid stay, so the first
  // spelling and enumeration position are kept.
  Stmt q(ref.store->Db(),
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  q.Bind(1, ref.id);
  q.Bind(2, name);
  q.Bind(3, Fold(name));
  q.Bind(4, static_cast<int64_t>(type));
  q.BindBlob(5, data, dataSize);
  if (q.Step() != SQLITE_DONE || !txn.Commit()) return ERROR_REGISTRY_IO_FAILED;
  return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  KeyRef ref;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &ref, &err)) return err;
  if ((ref.sam & KEY_SET_VALUE) == 0 || ref.store->ReadOnly()) return ERROR_ACCESS_DENIED;
  Txn txn(*ref.store, true);
  if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (!ref.predefined && !KeyExists(ref.store->Db(), ref.id)) return ERROR_KEY_DELETED;
  Stmt q(ref.store->Db(), "DELETE FROM vals WHERE key=?1 AND fold=?2");
  q.Bind(1, ref.id);
  q.Bind(2, Fold(ValueName(valueName)));
  if (q.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  // No row matched; the transaction's destructor rolls back the empty change.
  if (q.Changes() == 0) return ERROR_FILE_NOT_FOUND;
  return txn.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &ref, &err)) return err;
  std::vector<std::string> parts;
  if (!SplitKeyPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
  Store& store = *ref.store;
  // Deleting checks only that the store is writable, not the handle's rights.
  if (store.ReadOnly()) return ERROR_ACCESS_DENIED;
  Txn txn(store, true);
  if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
  if (!ref.predefined && !KeyExists(store.Db(), ref.id)) return ERROR_KEY_DELETED;
  int64_t id = 0;
  // An empty subKey names the handle's own key.
  err = Walk(store.Db(), ref.id, parts, false, &id, nullptr);
  if (err != ERROR_SUCCESS) return err;
  if (store.Protected(id)) return ERROR_ACCESS_DENIED;
  {
    Stmt kids(store.Db(), "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
    kids.Bind(1, id);
    const int rc = kids.Step();
    // Only keys without subkeys can be deleted.
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  }
  // Values and key go in the same transaction, so values are never left without their key.
  Stmt dv(store.Db(), "DELETE FROM vals WHERE key=?1");
  dv.Bind(1, id);
  Stmt dk(store.Db(), "DELETE FROM keys WHERE id=?1");
  dk.Bind(1, id);
  if (dv.Step() != SQLITE_DONE || dk.Step() != SQLITE_DONE || !txn.Commit()) return ERROR_REGISTRY_IO_FAILED;
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime) {
  if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &ref, &err)) return err;
  if ((ref.sam & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  std::string found;
  {
    Txn txn(*ref.store, false);
    if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
    if (!ref.predefined && !KeyExists(ref.store->Db(), ref.id)) return ERROR_KEY_DELETED;
    // Each call reruns the query and skips index rows. Ordering by fold then id keeps indices
    // stable while no keys are added or removed; an index past the end gives ERROR_NO_MORE_ITEMS.
    Stmt q(ref.store->Db(), "SELECT name FROM keys WHERE parent=?1 ORDER BY fold, id LIMIT 1 OFFSET ?2");
    q.Bind(1, ref.id);
    q.Bind(2, static_cast<int64_t>(index));
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
    found = q.Text(0);
  }
  // No class or write time is stored, so these come back empty and zero.
  if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = '\0';
  if (classChars != nullptr) *classChars = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
  return CopyName(found, name, nameChars);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (valueName == nullptr || valueNameChars == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG err = ERROR_SUCCESS;
  if (!Resolve(key, &ref, &err)) return err;
  if ((ref.sam & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string found;
  DWORD storedType = REG_NONE;
  std::vector<uint8_t> bytes;
  {
    Txn txn(*ref.store, false);
    if (!txn.ok()) return ERROR_REGISTRY_IO_FAILED;
    if (!ref.predefined && !KeyExists(ref.store->Db(), ref.id)) return ERROR_KEY_DELETED;
    Stmt q(ref.store->Db(),
           "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    q.Bind(1, ref.id);
    q.Bind(2, static_cast<int64_t>(index));
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
    found = q.Text(0);
    storedType = static_cast<DWORD>(q.Int(1));
    bytes = q.Blob(2);
  }
  // The name is copied first; if its buffer is too small, type and data are left untouched.
  err = CopyName(found, valueName, valueNameChars);
  if (err != ERROR_SUCCESS) return err;
  if (type) *type = storedType;
  return CopyData(bytes, data, dataSize);
}

LONG RegCloseKey(HKEY key) {
  const auto h = reinterpret_cast<uintptr_t>(key);
  // Closing a predefined root does nothing and succeeds.
  if (h >= 0x80000000u && h <= 0x80000002u) return ERROR_SUCCESS;
  // dropped is declared before the lock, so the lock is released first and the KeyRef, possibly
  // the last holder of a Store and its connection, is destroyed afterwards.
  KeyRef dropped;
  std::lock_guard<std::mutex> lock(g_handlesMu);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  dropped = std::move(it->second);
  g_handles.erase(it);
  return ERROR_SUCCESS;
}

namespace platform::win {

// Tries, in order: VX_REGISTRY_DIR if non-empty, XDG_STATE_HOME if absolute, HOME if absolute, the
// passwd entry, then /tmp. Example: with only HOME=/home/u set, the result is
// /home/u/.local/state/vexa/registry.
std::string RegistryDir() {
  const char* dir = std::getenv("VX_REGISTRY_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/vexa/registry";
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] == '/') {
    base = home;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // If this buffer is too small or no entry exists, base stays empty and /tmp is used.
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir)
      base = pw.pw_dir;
  }
  if (base.empty()) base = "/tmp";
  return base + "/.local/state/vexa/registry";
}

// Example: "hkcu\Software\X" gives HKEY_CURRENT_USER and "Software\X"; "HKLM" alone gives an empty
// subKey. An unknown head returns false and leaves both outputs untouched.
bool SplitRegistryPath(std::string_view path, HKEY* root, std::string* subKey) {
  const size_t cut = path.find('\\');
  const std::string_view head = path.substr(0, cut);
  if (EqualNoCase(head, "HKLM") || EqualNoCase(head, "HKEY_LOCAL_MACHINE")) {
    *root = HKEY_LOCAL_MACHINE;
  } else if (EqualNoCase(head, "HKCU") || EqualNoCase(head, "HKEY_CURRENT_USER")) {
    *root = HKEY_CURRENT_USER;
  } else if (EqualNoCase(head, "HKCR") || EqualNoCase(head, "HKEY_CLASSES_ROOT")) {
    *root = HKEY_CLASSES_ROOT;
  } else {
    return false;
  }
  *subKey = cut == std::string_view::npos ? std::string() : std::string(path.substr(cut + 1));
  return true;
}

namespace {
struct TypeName {
  DWORD type;
  const char* name;
};
// Both directions use this table; REG_NONE has a name here but ParseRegistryType skips it.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseRegistryType(std::string_view name, DWORD* type) {
  for (const TypeName& t : kTypeNames) {
    // Matching ignores case, so "reg_dword" gives REG_DWORD.
    if (t.type != REG_NONE && EqualNoCase(name, t.name)) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

const char* RegistryTypeName(DWORD type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "REG_UNKNOWN";
}

bool ParseRegistryData(DWORD type, std::string_view text, std::vector<uint8_t>* bytes) {
  // bytes is cleared first, so a failed parse leaves it empty.
  bytes->clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (text.find('\0') != std::string_view::npos) return false;
      bytes->assign(text.begin(), text.end());
      // The stored string keeps its terminating NUL: "ab" becomes three bytes.
      bytes->push_back(0);
      return true;
    case REG_DWORD: {
      uint64_t v = 0;
      // Hex needs the prefix plus at least one digit; "0x" alone is parsed as decimal and fails at
      // 'x'.
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const std::string_view digits = hex ? text.substr(2) : text;
      if (digits.empty()) return false;
      for (char c : digits) {
        const int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Checking after each step keeps v within 64 bits; "4294967296" fails.
        if (v > 0xFFFFFFFFu) return false;
      }
      // Little-endian: 258 is stored as 02 01 00 00.
      for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return true;
    }
    case REG_BINARY: {
      // Example: "0a, ff" gives 0x0A 0xFF. Commas and spaces are skipped only between pairs, an
      // odd leftover digit fails, and empty text gives zero bytes.
      size_t i = 0;
      while (i < text.size()) {
        if (text[i] == ',' || text[i] == ' ') {
          ++i;
          continue;
        }
        if (i + 1 >= text.size()) return false;
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace platform::win
