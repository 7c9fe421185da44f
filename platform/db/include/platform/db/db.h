// Read-only database access for the controls: a connection opened from a connection string, and
// a static cursor over the whole result of one SQL query, whose field values carry the type codes
// of Automation variants so that callers can convert them by those rules.
//
// Providers, chosen by the connection string:
//   SQLite      "Driver=SQLite3;Database=PATH" or "sqlite:PATH"
//   PostgreSQL  "Driver=PostgreSQL;Server=HOST;Port=N;Database=DB;Uid=USER;Pwd=SECRET" (Host and
//               User are also accepted) or a "postgresql://" / "postgres://" URI
// Any other string fails to open with an error saying the provider is not supported.
//
// Every connection reads only: SQLite files are opened read-only with query-only set, an
// authorizer that permits reading and an allow-list of functions, and extension loading off;
// PostgreSQL sessions run with read-only transactions. A query must be exactly one statement that
// does not write; anything else is refused with an error. On both providers a query that runs past
// the statement timeout is stopped and fails, and one that gives more rows than the policy allows
// keeps the first rows only; either cut writes a line to the debugger output. Connection strings
// may hold passwords: they never appear in an error description.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::db {

// Type codes of field values (the numbers of the Automation variant types).
namespace dbtype {
constexpr uint16_t kNull = 1;
constexpr uint16_t kInt16 = 2;
constexpr uint16_t kInt32 = 3;
constexpr uint16_t kFloat = 4;
constexpr uint16_t kDouble = 5;
constexpr uint16_t kDate = 7;
constexpr uint16_t kText = 8;
constexpr uint16_t kBool = 11;
constexpr uint16_t kDecimal = 14;
constexpr uint16_t kUInt32 = 19;
constexpr uint16_t kInt64 = 20;
constexpr uint16_t kUInt64 = 21;
constexpr uint16_t kInt = 22;
constexpr uint16_t kUInt = 23;
constexpr uint16_t kBytes = 0x2011;  // array of bytes
}  // namespace dbtype

// A calendar time as the database gave it; `valid` is false for one no calendar form can show
// (infinite or out-of-range dates).
struct DbTime {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  bool valid = false;
};

struct DbValue {
  uint16_t type = dbtype::kNull;
  int64_t integer = 0;    // signed integer types and booleans (0 or 1)
  uint64_t unsigned_ = 0; // unsigned integer types
  double real = 0;        // floating point
  std::string text;       // text (UTF-8), decimals in their exact decimal form, bytes
  DbTime time;            // dates

  static DbValue Null() { return {}; }
  static DbValue Integer(uint16_t type, int64_t v) {
    DbValue d;
    d.type = type;
    d.integer = v;
    return d;
  }
  static DbValue Unsigned(uint16_t type, uint64_t v) {
    DbValue d;
    d.type = type;
    d.unsigned_ = v;
    return d;
  }
  static DbValue Real(uint16_t type, double v) {
    DbValue d;
    d.type = type;
    d.real = v;
    return d;
  }
  static DbValue Text(uint16_t type, std::string v) {
    DbValue d;
    d.type = type;
    d.text = std::move(v);
    return d;
  }
  static DbValue Date(const DbTime& t) {
    DbValue d;
    d.type = dbtype::kDate;
    d.time = t;
    return d;
  }
};

// Raised for a field read outside the record (bad index or name, no current record).
struct DbFieldError {
  std::string description;
};

// A static cursor: the whole result is held; it starts on the first row.
class DbRecordset {
 public:
  DbRecordset() = default;
  DbRecordset(std::vector<std::string> fieldNames, std::vector<std::vector<DbValue>> rows);
  virtual ~DbRecordset() = default;

  // 1 open, 0 closed.
  int32_t State() const { return open_ ? 1 : 0; }
  void Close() { open_ = false; }
  bool Eof() const { return pos_ >= rows_.size(); }
  void MoveNext() {
    if (!Eof()) ++pos_;
  }
  size_t RecordCount() const { return rows_.size(); }
  int32_t FieldCount() const { return static_cast<int32_t>(names_.size()); }
  const std::vector<std::string>& FieldNames() const { return names_; }
  // The value of a field of the current row, by position or by name (letters without regard to
  // case); throws DbFieldError when there is no such field or no current row.
  const DbValue& Collect(int32_t index) const;
  const DbValue& Collect(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<DbValue>> rows_;
  size_t pos_ = 0;
  bool open_ = true;
};

// What every connection of a process keeps to.
struct DbPolicy {
  // SQLite files must lie in this folder (after resolving links); a relative path is taken
  // from it. Empty: any path.
  std::string sqliteFolder;
  // How long SQLite waits for a lock, PostgreSQL for a connection, and either for a statement.
  int32_t busyTimeoutMs = 5000;
  int32_t statementTimeoutMs = 15000;
  int32_t connectTimeoutS = 10;
  // The most rows a query returns: the rest of a longer result is left unread.
  int32_t maxRows = 100000;
};

class DbConnection {
 public:
  virtual ~DbConnection() = default;
  // Opens; false with Errors() describing why. An open connection is closed first.
  virtual bool Open(const std::string& connection) = 0;
  virtual void Close() = 0;
  // 1 open, 0 closed.
  virtual int32_t State() const = 0;
  // The descriptions of the last operation's errors (empty after a success).
  virtual std::vector<std::string> Errors() const = 0;
  // Runs one read-only query; null with Errors() on a failure.
  virtual std::unique_ptr<DbRecordset> Execute(const std::string& sql) = 0;
};

// A connection that picks its provider at each Open.
std::unique_ptr<DbConnection> MakeConnection(const DbPolicy& policy = {});

// The pieces of a "key=value;key=value" connection string (keys in lower case; surrounding
// blanks, braces and double quotes removed).
std::vector<std::pair<std::string, std::string>> ParseConnectionString(std::string_view text);

}  // namespace platform::db
