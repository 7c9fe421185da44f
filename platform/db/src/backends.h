// The providers behind MakeConnection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.h"

namespace platform::db::detail {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An open provider session; errors are appended to `errors`.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::unique_ptr<DbRecordset> Execute(const std::string& sql, std::vector<std::string>& errors) = 0;
};

// `path` as the connection string gave it.
std::unique_ptr<Session> OpenSqlite(const std::string& path, const DbPolicy& policy,
                                    std::vector<std::string>& errors);
// Either parsed pairs or a URI (then `pairs` is empty).
std::unique_ptr<Session> OpenPostgres(const Pairs& pairs, const std::string& uri, const DbPolicy& policy,
                                      std::vector<std::string>& errors);

// The first value of `key` (lower case), or "".
std::string Find(const Pairs& pairs, const std::string& key);

}  // namespace platform::db::detail
