// PostgreSQL provider: every query runs in a read-only transaction with a statement timeout.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "backends.h"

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
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se);
  if ((n != 3 && n != 6) || text.find("BC") != std::string::npos) return t;
  if (text.size() > 4 && text[4] != '-') return t;  // five-digit years
  if (y < 100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return t;
  t = DbTime{y, mo, d, h, mi, se, true};
  return t;
}

DbValue Read(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return DbValue::Null();
  const std::string text(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case kOidInt2:
      return DbValue::Integer(dbtype::kInt16, std::strtoll(text.c_str(), nullptr, 10));
    case kOidInt4:
      return DbValue::Integer(dbtype::kInt32, std::strtoll(text.c_str(), nullptr, 10));
    case kOidInt8:
      return DbValue::Integer(dbtype::kInt64, std::strtoll(text.c_str(), nullptr, 10));
    case kOidNumeric:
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
      return DbValue::Text(dbtype::kBytes, text);
  }
}

struct Result {
  PGresult* r;
  ~Result() { PQclear(r); }
};

class PostgresSession : public Session {
 public:
  explicit PostgresSession(PGconn* conn) : conn_(conn) {}
  ~PostgresSession() override { PQfinish(conn_); }

  std::unique_ptr<DbRecordset> Execute(const std::string& sql, std::vector<std::string>& errors) override {
    if (!Command("BEGIN READ ONLY", errors)) return nullptr;
    std::unique_ptr<DbRecordset> out = Query(sql, errors);
    std::vector<std::string> ignored;
    Command("ROLLBACK", ignored);
    return out;
  }

 private:
  // Prepared first (the extended protocol takes exactly one statement) and described: only a
  // statement that returns rows is run, so COPY, SET, COMMIT and the like never execute.
  std::unique_ptr<DbRecordset> Query(const std::string& sql, std::vector<std::string>& errors) {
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
    if (PQnfields(described.r) == 0) {
      errors.push_back("The statement is not a query.");
      return nullptr;
    }
    Result res{PQexecPrepared(conn_, "", 0, nullptr, nullptr, nullptr, 0)};
    if (PQresultStatus(res.r) != PGRES_TUPLES_OK) {
      errors.push_back(Message(conn_));
      return nullptr;
    }
    std::vector<std::string> names;
    const int cols = PQnfields(res.r);
    for (int c = 0; c < cols; ++c) names.emplace_back(PQfname(res.r, c));
    std::vector<std::vector<DbValue>> rows;
    const int count = PQntuples(res.r);
    rows.reserve(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
      std::vector<DbValue> row;
      for (int c = 0; c < cols; ++c) row.push_back(Read(res.r, r, c));
      rows.push_back(std::move(row));
    }
    return std::make_unique<DbRecordset>(std::move(names), std::move(rows));
  }


  bool Command(const char* text, std::vector<std::string>& errors) {
    Result res{PQexec(conn_, text)};
    if (PQresultStatus(res.r) == PGRES_COMMAND_OK) return true;
    errors.push_back(Message(conn_));
    return false;
  }

  PGconn* conn_;
};

}  // namespace

std::unique_ptr<Session> OpenPostgres(const Pairs& pairs, const std::string& uri, const DbPolicy& policy,
                                      std::vector<std::string>& errors) {
  // Keywords and values go to the library one by one, never pasted into a connection text. The
  // session settings come last, so a URI cannot override them.
  std::vector<std::pair<std::string, std::string>> kv;
  if (!uri.empty()) {
    kv.emplace_back("dbname", uri);
  } else {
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
    for (const auto& [k, v] : given)
      if (!v.empty()) kv.emplace_back(k, v);
  }
  kv.emplace_back("connect_timeout", std::to_string(policy.connectTimeoutS));
  kv.emplace_back("client_encoding", "UTF8");
  kv.emplace_back("options", "-c default_transaction_read_only=on -c statement_timeout=" +
                                 std::to_string(policy.statementTimeoutMs) + " -c DateStyle=ISO,YMD");
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), uri.empty() ? 0 : 1);
  if (conn == nullptr) {
    errors.push_back("Out of memory.");
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    errors.push_back(Message(conn));
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PostgresSession>(conn);
}

}  // namespace platform::db::detail
