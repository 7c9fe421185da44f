// SQLite provider: read-only files, one query at a time.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "backends.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/paths.h"

namespace platform::db::detail {

namespace {

// Functions a phone-book query may call: plain text, number and date functions and aggregates.
const std::set<std::string, std::less<>>& AllowedFunctions() {
  static const std::set<std::string, std::less<>> names = {
      "abs",      "avg",      "char",      "coalesce", "count",   "date",    "datetime", "glob",
      "group_concat", "hex",  "ifnull",    "iif",      "instr",   "julianday", "length", "like",
      "lower",    "ltrim",    "max",       "min",      "nullif",  "printf",  "format",   "quote",
      "replace",  "round",    "rtrim",     "strftime", "substr",  "substring", "sum",    "time",
      "total",    "trim",     "typeof",    "unicode",  "upper",   "unixepoch"};
  return names;
}

// For SQLITE_FUNCTION the function's name arrives in b. Reads and selects pass, and any other
// action is denied, which makes the statement fail to prepare.
int Authorize(void*, int action, const char*, const char* b, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return b != nullptr && AllowedFunctions().count(std::string_view(b)) != 0 ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // Resolves links and relative parts; a missing file or a failure gives "".
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// The file to open, or "" with an error.
std::string Locate(const std::string& given, const DbPolicy& policy, std::vector<std::string>& errors) {
  if (given.empty()) {
    errors.push_back("The connection string names no database file.");
    return "";
  }
  std::string path = given;
  // Drive-rooted paths are mapped, other relative paths are joined to the policy folder, and paths
  // starting with '/' are used as given.
  if (path.front() != '/' && platform::win::IsDriveRootedPath(path)) {
    path = platform::win::MapDrivePath(path);  // "C:\books\tel.db" lives below the data root
  } else if (!policy.sqliteFolder.empty() && path.front() != '/') {
    path = policy.sqliteFolder + "/" + path;
  }
  // The path reaches SQLite as a C string, so an embedded zero would quietly shorten it.
  if (path.empty() || path.find('\0') != std::string::npos) {
    errors.push_back("The database file name is not valid.");
    return "";
  }
  // Without a folder there is no confinement, and the path is opened unresolved.
  if (policy.sqliteFolder.empty()) return path;
  const std::string root = RealPath(policy.sqliteFolder);
  const std::string real = RealPath(path);
  if (real.empty()) {
    errors.push_back("unable to open database file");
    return "";
  }
  // Checking against root + "/" keeps a neighbour such as "/data/books2/x" from matching the root
  // "/data/books". A root that cannot be resolved refuses every file.
  if (root.empty() || real.compare(0, root.size() + 1, root + "/") != 0) {
    errors.push_back("The database file lies outside the folder the control may read.");
    return "";
  }
  return real;
}

// Virtual machine steps between two looks at the clock while a query runs.
constexpr int kProgressSteps = 1000;

class SqliteSession : public Session {
 public:
  SqliteSession(sqlite3* db, const DbPolicy& policy)
      : db_(db), timeoutMs_(policy.statementTimeoutMs), maxRows_(static_cast<size_t>(std::max(policy.maxRows, 0))) {
    // Every kProgressSteps steps SQLite calls Progress, and a non-zero return interrupts the
    // running prepare or step.
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteSession::Progress, this);
  }
  ~SqliteSession() override { sqlite3_close_v2(db_); }

  std::unique_ptr<DbRecordset> Execute(const std::string& sql, std::vector<std::string>& errors) override {
    // The statement stops at the deadline, wherever it is (preparing, stepping).
    deadlineMs_ = timeoutMs_ > 0 ? platform::win::CurrentClock().NowMs() + static_cast<uint64_t>(timeoutMs_) : 0;
    timedOut_ = false;
    auto out = Run(sql, errors);
    // Cleared so that Progress never interrupts work outside Execute.
    deadlineMs_ = 0;
    return out;
  }

 private:
  static int Progress(void* self) {
    auto* s = static_cast<SqliteSession*>(self);
    if (s->deadlineMs_ == 0 || platform::win::CurrentClock().NowMs() < s->deadlineMs_) return 0;
    s->timedOut_ = true;
    return 1;
  }

  // The error of a failed step or prepare: a query stopped at its deadline says so (and logs it).
  void Failed(std::vector<std::string>& errors) {
    if (timedOut_) {
      const std::string text = "The query ran longer than " + std::to_string(timeoutMs_) + " ms and was stopped.";
      platform::win::WriteDebugOutput("db: " + text + "\n");
      errors.push_back(text);
      return;
    }
    errors.push_back(sqlite3_errmsg(db_));
  }

  std::unique_ptr<DbRecordset> Run(const std::string& sql, std::vector<std::string>& errors) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // tail receives the position just past the first statement.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      Failed(errors);
      return nullptr;
    }
    Statement guard{stmt};
    // Text holding only blanks or comments prepares to a null statement.
    if (stmt == nullptr) {
      errors.push_back("The query holds no statement.");
      return nullptr;
    }
    // Whatever follows the first statement must be blanks or comments.
    const char* end = sql.c_str() + sql.size();
    if (tail != nullptr && tail < end) {
      sqlite3_stmt* next = nullptr;
      // "SELECT 1; -- note" prepares nothing further and is accepted. "SELECT 1; SELECT 2" gives a
      // second statement, and rest that fails to prepare is refused as well.
      const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
      const bool more = rc != SQLITE_OK || next != nullptr;
      sqlite3_finalize(next);
      if (more) {
        errors.push_back("A query must be a single statement.");
        return nullptr;
      }
    }
    // Refuses any statement that would write, even if it passed the authorizer.
    if (!sqlite3_stmt_readonly(stmt)) {
      errors.push_back("A query must not change the database.");
      return nullptr;
    }
    std::vector<std::string> names;
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      names.emplace_back(name != nullptr ? name : "");
    }
    std::vector<std::vector<DbValue>> rows;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        Failed(errors);
        return nullptr;
      }
      // The row that would exceed the limit is dropped, and the guard finalizes the statement. A
      // limit of 0 gives an empty result.
      if (rows.size() >= maxRows_) {
        platform::win::WriteDebugOutput("db: the query gave more than " + std::to_string(maxRows_) +
                                        " rows; the rest were left unread\n");
        break;
      }
      std::vector<DbValue> row;
      row.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(Read(stmt, i));
      rows.push_back(std::move(row));
    }
    return std::make_unique<DbRecordset>(std::move(names), std::move(rows));
  }

  struct Statement {
    sqlite3_stmt* s;
    // Finalizes on every return from Run.
    ~Statement() { sqlite3_finalize(s); }
  };

  // SQLite types each value separately, so one column can yield different type codes on different
  // rows.
  static DbValue Read(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return DbValue::Integer(dbtype::kInt64, sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return DbValue::Real(dbtype::kDouble, sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return DbValue::Text(dbtype::kText, std::string(p != nullptr ? p : "",
                                                        static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
        // SQLite can return a null pointer for an empty blob, which gives an empty string here.
        return DbValue::Text(dbtype::kBytes, p != nullptr ? std::string(p, size) : std::string());
      }
      default:
        return DbValue::Null();
    }
  }

  sqlite3* db_;
  const int32_t timeoutMs_;
  const size_t maxRows_;
  uint64_t deadlineMs_ = 0;  // 0: no query runs
  bool timedOut_ = false;
};

}  // namespace

std::unique_ptr<Session> OpenSqlite(const std::string& given, const DbPolicy& policy,
                                    std::vector<std::string>& errors) {
  const std::string path = Locate(given, policy, errors);
  if (path.empty()) return nullptr;
  sqlite3* db = nullptr;
  // A confined path is resolved already: a link put in its place meanwhile is not followed.
  const int flags = SQLITE_OPEN_READONLY | (policy.sqliteFolder.empty() ? 0 : SQLITE_OPEN_NOFOLLOW);
  // Opening may hand back a handle even on failure. The error is then read from the handle, and
  // the handle is closed.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    errors.push_back(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Created before the settings, so that each early return below closes the handle through the
  // session's destructor.
  auto session = std::make_unique<SqliteSession>(db, policy);
  sqlite3_busy_timeout(db, policy.busyTimeoutMs);
  // Turns off extension loading, turns on defensive mode and stops trusting functions named in the
  // schema.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  char* message = nullptr;
  if (sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, &message) != SQLITE_OK) {
    errors.push_back(message != nullptr ? message : sqlite3_errmsg(db));
    // The message belongs to SQLite and is freed with sqlite3_free.
    sqlite3_free(message);
    return nullptr;
  }
  // Set last, so every statement from now on passes through Authorize.
  sqlite3_set_authorizer(db, Authorize, nullptr);
  return session;
}

}  // namespace platform::db::detail
