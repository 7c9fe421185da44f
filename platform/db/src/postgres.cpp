// PostgreSQL provider: every query runs in a read-only transaction with a statement timeout.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backends.h"
#include "platform/win/debug_output.h"

namespace platform::db::detail {

namespace {

// Type identifiers of the built-in types read here.
constexpr Oid kOidBool = 16;
constexpr Oid kOidName = 19;
constexpr Oid kOidInt8 = 20;
constexpr Oid kOidInt2 = 21;
constexpr Oid kOidInt4 = 23;
constexpr Oid kOidText = 25;
constexpr Oid kOidFloat4 = 700;
constexpr Oid kOidFloat8 = 701;
constexpr Oid kOidBpchar = 1042;
constexpr Oid kOidVarchar = 1043;
constexpr Oid kOidDate = 1082;
constexpr Oid kOidTimestamp = 1114;
constexpr Oid kOidTimestampTz = 1184;
constexpr Oid kOidNumeric = 1700;

// libpq's message ends with a newline, which is trimmed off. An empty message is replaced so that
// an error entry is never blank.
std::string Message(PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m.empty() ? "The database reported an error." : m;
}

// "YYYY-MM-DD[ HH:MM:SS[.fff][+zz]]" in the ISO date style; anything else (infinity, BC years,
// years past 9999) is not a calendar time.
DbTime ParseTime(std::string_view s) {
  DbTime t;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  const std::string text(s);
  // n is 3 for a date alone and 6 with a time. A time cut short gives 4 or 5 and is refused.
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se);
  if ((n != 3 && n != 6) || text.find("BC") != std::string::npos) return t;
  // %4d stops after four digits, so a fifth digit would otherwise pass as the '-' separator.
  if (text.size() > 4 && text[4] != '-') return t;  // five-digit years
  // Days up to 31 are accepted in any month, and a seconds value of 60 is let through.
  if (y < 100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return t;
  t = DbTime{y, mo, d, h, mi, se, true};
  return t;
}

DbValue Read(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return DbValue::Null();
  // The copy takes PQgetlength bytes rather than stopping at the first zero byte.
  const std::string text(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case kOidInt2:
      return DbValue::Integer(dbtype::kInt16, std::strtoll(text.c_str(), nullptr, 10));
    case kOidInt4:
      return DbValue::Integer(dbtype::kInt32, std::strtoll(text.c_str(), nullptr, 10));
    case kOidInt8:
      return DbValue::Integer(dbtype::kInt64, std::strtoll(text.c_str(), nullptr, 10));
    case kOidNumeric:
      // Kept as text so that no digits are lost to a double.
      return DbValue::Text(dbtype::kDecimal, text);
    case kOidFloat4:
      return DbValue::Real(dbtype::kFloat, std::strtod(text.c_str(), nullptr));
    case kOidFloat8:
      return DbValue::Real(dbtype::kDouble, std::strtod(text.c_str(), nullptr));
    case kOidBool:
      return DbValue::Integer(dbtype::kBool, text == "t" ? 1 : 0);
    case kOidText:
    case kOidVarchar:
    case kOidBpchar:
    case kOidName:
      return DbValue::Text(dbtype::kText, text);
    case kOidDate:
    case kOidTimestamp:
    case kOidTimestampTz:
      return DbValue::Date(ParseTime(text));
    default:
      // Types not listed here keep the server's text form, labelled as bytes.
      return DbValue::Text(dbtype::kBytes, text);
  }
}

struct Result {
  PGresult* r;
  // Each result is freed when its holder leaves scope, on every return path.
  ~Result() { PQclear(r); }
};

// The condition code of a statement cancelled by the statement timeout (or a cancel request).
constexpr const char* kQueryCanceled = "57014";

class PostgresSession : public Session {
 public:
  PostgresSession(PGconn* conn, const DbPolicy& policy)
      : conn_(conn), timeoutMs_(policy.statementTimeoutMs), maxRows_(static_cast<size_t>(std::max(policy.maxRows, 0))) {}
  ~PostgresSession() override { PQfinish(conn_); }

  std::unique_ptr<DbRecordset> Execute(const std::string& sql, std::vector<std::string>& errors) override {
    // A failed BEGIN returns null before the query is sent.
    if (!Command("BEGIN READ ONLY", errors)) return nullptr;
    std::unique_ptr<DbRecordset> out = Query(sql, errors);
    std::vector<std::string> ignored;
    // Always sent, so the next Execute can open a new transaction even after a failure. Its errors
    // are dropped so that they cannot replace the query's own error.
    Command("ROLLBACK", ignored);
    return out;
  }

 private:
  // Prepared first (the extended protocol takes exactly one statement) and described: only a
  // statement that returns rows is run, so COPY, SET, COMMIT and the like never execute.
  std::unique_ptr<DbRecordset> Query(const std::string& sql, std::vector<std::string>& errors) {
    // The empty name is the unnamed prepared statement, replaced by each query.
    Result prepared{PQprepare(conn_, "", sql.c_str(), 0, nullptr)};
    if (PQresultStatus(prepared.r) != PGRES_COMMAND_OK) {
      errors.push_back(Message(conn_));
      return nullptr;
    }
    Result described{PQdescribePrepared(conn_, "")};
    if (PQresultStatus(described.r) != PGRES_COMMAND_OK) {
      errors.push_back(Message(conn_));
      return nullptr;
    }
    // A statement whose description has no columns returns no rows, so it is refused before it
    // runs.
    if (PQnfields(described.r) == 0) {
      errors.push_back("The statement is not a query.");
      return nullptr;
    }
    // Row by row, so that a result past the row limit is cancelled rather than held in memory.
    if (PQsendQueryPrepared(conn_, "", 0, nullptr, nullptr, nullptr, 0) == 0) {
      errors.push_back(Message(conn_));
      return nullptr;
    }
    // Must follow the send and come before the first PQgetResult for single-row mode to take
    // effect.
    PQsetSingleRowMode(conn_);
    std::vector<std::string> names;
    std::vector<std::vector<DbValue>> rows;
    bool cut = false;
    bool failed = false;
    // Reads until PQgetResult returns null, since the connection takes no new command before all
    // results are drained. This includes the results after a cut.
    for (PGresult* next = PQgetResult(conn_); next != nullptr; next = PQgetResult(conn_)) {
      Result res{next};
      const ExecStatusType status = PQresultStatus(res.r);
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        // Names come from the first row-bearing result; a query with no rows still gets them from
        // its final TUPLES_OK result.
        if (names.empty())
          for (int c = 0; c < PQnfields(res.r); ++c) names.emplace_back(PQfname(res.r, c));
        for (int r = 0; r < PQntuples(res.r) && !cut; ++r) {
          // With maxRows 2, the third row sets cut, asks the server to stop, and is dropped. The
          // remaining results are drained without being stored.
          if (rows.size() >= maxRows_) {
            cut = true;
            Cancel();
            platform::win::WriteDebugOutput("db: the query gave more than " + std::to_string(maxRows_) +
                                            " rows; the rest were left unread\n");
            break;
          }
          std::vector<DbValue> row;
          for (int c = 0; c < PQnfields(res.r); ++c) row.push_back(Read(res.r, r, c));
          rows.push_back(std::move(row));
        }
      } else if (!cut && !failed) {
        // The first error stands; what follows a cancelled read is its echo.
        failed = true;
        const char* state = PQresultErrorField(res.r, PG_DIAG_SQLSTATE);
        if (state != nullptr && std::strcmp(state, kQueryCanceled) == 0) {
          const std::string text = "The query ran longer than " + std::to_string(timeoutMs_) + " ms and was stopped.";
          platform::win::WriteDebugOutput("db: " + text + "\n");
          errors.push_back(text);
        } else {
          errors.push_back(Message(conn_));
        }
      }
    }
    // A failure discards any rows already read.
    if (failed) return nullptr;
    return std::make_unique<DbRecordset>(std::move(names), std::move(rows));
  }

  // Asks the server to stop the running statement; its remaining rows are read and dropped.
  void Cancel() {
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr) return;
    char message[256];
    // The message buffer receives libpq's text if the request cannot be sent; the text is not
    // used.
    PQcancel(cancel, message, sizeof message);
    PQfreeCancel(cancel);
  }


  bool Command(const char* text, std::vector<std::string>& errors) {
    Result res{PQexec(conn_, text)};
    // Only COMMAND_OK counts as success; BEGIN and ROLLBACK return no rows.
    if (PQresultStatus(res.r) == PGRES_COMMAND_OK) return true;
    errors.push_back(Message(conn_));
    return false;
  }

  PGconn* conn_;
  const int32_t timeoutMs_;
  const size_t maxRows_;
};

}  // namespace

std::unique_ptr<Session> OpenPostgres(const Pairs& pairs, const std::string& uri, const DbPolicy& policy,
                                      std::vector<std::string>& errors) {
  // Keywords and values go to the library one by one, never pasted into a connection text. The
  // session settings come last, so a URI cannot override them.
  std::vector<std::pair<std::string, std::string>> kv;
  if (!uri.empty()) {
    // A URI passes as dbname, and the non-zero expand flag below makes libpq read it as a full
    // connection string.
    kv.emplace_back("dbname", uri);
  } else {
    // Returns the first non-empty value among the aliases in the listed order, so
    // "Server=a;Host=b" connects to host a.
    const auto first = [&](std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (std::string v = Find(pairs, k); !v.empty()) return v;
      return std::string();
    };
    const std::pair<const char*, std::string> given[] = {
        {"host", first({"server", "host", "data source"})},
        {"port", first({"port"})},
        {"dbname", first({"database", "initial catalog", "dbname"})},
        {"user", first({"uid", "user", "user id"})},
        {"password", first({"pwd", "password"})},
    };
    // Empty values are left out so libpq falls back to its own defaults.
    for (const auto& [k, v] : given)
      if (!v.empty()) kv.emplace_back(k, v);
  }
  kv.emplace_back("connect_timeout", std::to_string(policy.connectTimeoutS));
  kv.emplace_back("client_encoding", "UTF8");
  // Applied as session settings at connect time: every transaction reads only, each statement has
  // the policy's time limit, and dates arrive in the form ParseTime reads.
  kv.emplace_back("options", "-c default_transaction_read_only=on -c statement_timeout=" +
                                 std::to_string(policy.statementTimeoutMs) + " -c DateStyle=ISO,YMD");
  // These pointers point into the strings in kv, which must outlive the connect call. Each array
  // ends with a null entry.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), uri.empty() ? 0 : 1);
  // libpq returns null only when it cannot allocate the connection object.
  if (conn == nullptr) {
    errors.push_back("Out of memory.");
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    errors.push_back(Message(conn));
    // A connection object that failed to connect must still be freed.
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PostgresSession>(conn, policy);
}

}  // namespace platform::db::detail
