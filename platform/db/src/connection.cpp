/*
 * Implements the connection behind MakeConnection, the "key=value" parser, and the recordset's
 * field lookup. Open picks a provider from a URI-style prefix, else from the driver or provider
 * key of the parsed pairs, and keeps the resulting session. Execute forwards queries to that
 * session. Both Open and Execute clear errors_ first and add a generic message when a provider
 * fails silently, so a failure always leaves at least one description.
 */
#include <cctype>

#include "backends.h"

namespace platform::db {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // Compares without regard to case only because every prefix passed in is already lower case.
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

class ProviderConnection : public DbConnection {
 public:
  explicit ProviderConnection(DbPolicy policy) : policy_(std::move(policy)) {}

  bool Open(const std::string& connection) override {
    // Drops any previous session, so a failed Open leaves the connection closed.
    Close();
    errors_.clear();
    const std::string_view text = Trim(connection);
    if (StartsWith(text, "sqlite:")) {
      // Skips the seven characters of "sqlite:"; the rest is the path.
      session_ = detail::OpenSqlite(std::string(text.substr(7)), policy_, errors_);
    } else if (StartsWith(text, "postgresql://") || StartsWith(text, "postgres://")) {
      // The whole trimmed text, scheme included, goes on as the URI.
      session_ = detail::OpenPostgres({}, std::string(text), policy_, errors_);
    } else {
      const detail::Pairs pairs = ParseConnectionString(text);
      // Find returns the first match, so with duplicate keys the earliest one wins.
      const std::string driver = Lower(detail::Find(pairs, "driver"));
      const std::string provider = Lower(detail::Find(pairs, "provider"));
      if (driver == "sqlite3" || driver == "sqlite" || provider == "sqlite3" || provider == "sqlite") {
        session_ = detail::OpenSqlite(detail::Find(pairs, "database"), policy_, errors_);
      } else if (driver == "postgresql" || provider == "postgresql") {
        session_ = detail::OpenPostgres(pairs, "", policy_, errors_);
      } else {
        errors_.push_back("The database provider of the connection string is not supported.");
      }
    }
    if (session_ == nullptr && errors_.empty()) errors_.push_back("The database could not be opened.");
    return session_ != nullptr;
  }

  void Close() override { session_.reset(); }
  int32_t State() const override { return session_ != nullptr ? 1 : 0; }
  std::vector<std::string> Errors() const override { return errors_; }

  std::unique_ptr<DbRecordset> Execute(const std::string& sql) override {
    errors_.clear();
    if (session_ == nullptr) {
      errors_.push_back("The connection is closed.");
      return nullptr;
    }
    auto rs = session_->Execute(sql, errors_);
    if (rs == nullptr && errors_.empty()) errors_.push_back("The query failed.");
    return rs;
  }

 private:
  DbPolicy policy_;
  std::unique_ptr<detail::Session> session_;
  std::vector<std::string> errors_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseConnectionString(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Each pass reads one ';'-separated part. "Driver=SQLite3; Database={a;b}" yields ("driver",
  // "SQLite3") and ("database", "a;b"). Empty text gives one empty part and no pairs.
  while (start <= text.size()) {
    // A braced value may hold ';'.
    size_t end = start;
    bool braced = false;
    while (end < text.size() && (braced || text[end] != ';')) {
      if (text[end] == '{') braced = true;
      // Braces do not nest: the first '}' ends the braced span.
      if (text[end] == '}') braced = false;
      ++end;
    }
    const std::string_view part = text.substr(start, end - start);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && ((value.front() == '{' && value.back() == '}') ||
                                (value.front() == '"' && value.back() == '"'))) {
        value = value.substr(1, value.size() - 2);
      }
      const std::string key = Lower(Trim(part.substr(0, eq)));
      // Parts without '=' or with a blank key are dropped.
      if (!key.empty()) out.emplace_back(key, std::string(value));
    }
    // A trailing ';' makes one more pass over an empty part, which adds nothing.
    if (end >= text.size()) break;
    start = end + 1;
  }
  return out;
}

namespace detail {

std::string Find(const Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return "";
}

}  // namespace detail

std::unique_ptr<DbConnection> MakeConnection(const DbPolicy& policy) {
  return std::make_unique<ProviderConnection>(policy);
}

DbRecordset::DbRecordset(std::vector<std::string> fieldNames, std::vector<std::vector<DbValue>> rows)
    : names_(std::move(fieldNames)), rows_(std::move(rows)) {}

const DbValue& DbRecordset::Collect(int32_t index) const {
  // Past the last row, and on an empty result, every field read throws.
  if (Eof()) throw DbFieldError{"There is no current record."};
  const auto& row = rows_[pos_];
  if (index < 0 || static_cast<size_t>(index) >= row.size())
    throw DbFieldError{"The field index is outside the record."};
  return row[static_cast<size_t>(index)];
}

const DbValue& DbRecordset::Collect(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (size_t i = 0; i < names_.size(); ++i)
    if (Lower(names_[i]) == wanted) return Collect(static_cast<int32_t>(i));
  throw DbFieldError{"No field has that name."};
}

}  // namespace platform::db
