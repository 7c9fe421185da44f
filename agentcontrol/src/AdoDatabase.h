// The phone books' database access: one connection that reports its errors in message boxes,
// and a reader of the current record's fields as text. Both only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/db/db.h"

namespace agentcontrol {

enum AdoErrorKind : int32_t { kAdoErrorConnect = 0, kAdoErrorClose = 1, kAdoErrorOpenRecordset = 2 };

using DbConnectionFactory = std::function<std::unique_ptr<platform::db::DbConnection>()>;

// The folder SQLite phone books must lie in (the control's data folder unless set; "" lets any
// file be read). Process-wide; tests set it.
std::string PhoneBookFolder();
void SetPhoneBookFolder(std::string folder);

class CAdoConnection {
 public:
  // Connections through the database layer under the phone-book folder.
  CAdoConnection();
  explicit CAdoConnection(DbConnectionFactory factory);
  virtual ~CAdoConnection();
  CAdoConnection(const CAdoConnection&) = delete;
  CAdoConnection& operator=(const CAdoConnection&) = delete;

  bool IsOpen() const;
  // Keeps an open connection made with the same string unless `forceReconnect`.
  bool Open(const std::string& connection, bool forceReconnect = false);
  // Runs `sql` into `*recordset`, opening the connection first when needed (with `connection`,
  // else the stored string).
  bool OpenRecordset(const std::string& sql, std::unique_ptr<platform::db::DbRecordset>* recordset,
                     const std::string& connection = "");
  void Close();
  platform::db::DbConnection* GetConnection() const { return conn_.get(); }
  // One message box per error of the connection, or the kind's fallback text.
  void ReportError(AdoErrorKind kind);

 private:
  DbConnectionFactory factory_;
  std::unique_ptr<platform::db::DbConnection> conn_;
  std::string connection_;
};

// A field by position or by name.
using AdoFieldIndex = std::variant<int32_t, std::string>;

class CAdoRstValues {
 public:
  static constexpr int32_t kMaxField = 8000;

  CAdoRstValues(CAdoConnection& connection, std::unique_ptr<platform::db::DbRecordset>& recordset)
      : connection_(connection), recordset_(recordset) {}
  virtual ~CAdoRstValues() = default;

  bool HasRecord();
  // Writes the field as text (ANSI code page) into `buffer` of `bufferSize` bytes, NUL-terminated:
  // at most `maxLength` bytes when it is above 0, and never more than the buffer holds; a cut
  // falls on a character boundary. False (and an empty buffer) for types without a text form.
  bool GetValue(char* buffer, size_t bufferSize, const AdoFieldIndex& index, int32_t maxLength);
  // At most `maxLength` (1 to 8000, else 8000) bytes, trailing white space removed.
  bool GetValueString(std::string& text, const AdoFieldIndex& index, int32_t maxLength);

 private:
  CAdoConnection& connection_;
  std::unique_ptr<platform::db::DbRecordset>& recordset_;
};

}  // namespace agentcontrol
