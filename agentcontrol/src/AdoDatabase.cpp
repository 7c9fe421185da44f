/*
 * Wraps a database connection and its recordsets, reporting errors in message boxes instead of
 * letting exceptions out. CAdoConnection makes connections through a factory, by default one
 * pointed at the phone-book folder. It remembers the last connection string, reopens on demand and
 * closes when destroyed. CAdoRstValues reads one field of the current record, by index or by name,
 * into a caller's buffer. Integers, decimals, dates and text all become ANSI strings cut to a
 * maximum length, and failures return false with an empty buffer.
 */
#include "AdoDatabase.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "AppMessage.h"
#include "platform/ui/types.h"
#include "platform/win/codepage.h"
#include "platform/win/paths.h"

namespace agentcontrol {

namespace db = platform::db;

namespace {

// One row per error kind: a message-box caption, and the text shown when the connection's error
// list cannot be read.
struct ErrorTexts {
  const char* caption;
  const char* fallback;
};

// Rows are used in the order ReportError indexes them, 0 to 2.
const ErrorTexts kErrorTexts[] = {
    {"连接错误", "数据库连接未知错误，无法捕捉具体错误信息！"},
    {"关闭错误", "数据库关闭未知错误，无法捕捉具体错误信息！"},
    {"打开数据集错误", "打开数据集未知错误，无法捕捉具体错误信息！"},
};

// The function-local static is mapped once, on first use, and then shared by the getter and the
// setter.
std::string& FolderSetting() {
  static std::string folder = platform::win::MapDrivePath("\\VexaAgentControl\\");
  return folder;
}

// `text` into the buffer by the copy rule, cut at a character boundary.
void CopyField(char* buffer, size_t bufferSize, const std::string& text, int32_t maxLength) {
  size_t room = bufferSize;
  // maxLength counts characters without the terminator, and 0 or less means the whole buffer. For
  // example, a 256-byte buffer with maxLength 10 gives room 11.
  if (maxLength > 0 && static_cast<size_t>(maxLength) + 1 < room) room = static_cast<size_t>(maxLength) + 1;
  platform::win::CopyAnsiBounded(buffer, room, text);
}

std::string FormatTime(const db::DbTime& t) {
  // Invalid times, or years outside 100 to 9999, give the fixed text instead of a formatted date.
  if (!t.valid || t.year < 100 || t.year > 9999) return "Invalid DateTime";
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return out;
}

}  // namespace

std::string PhoneBookFolder() { return FolderSetting(); }
void SetPhoneBookFolder(std::string folder) { FolderSetting() = std::move(folder); }

CAdoConnection::CAdoConnection()
    : CAdoConnection([] {
        db::DbPolicy policy;
        policy.sqliteFolder = PhoneBookFolder();
        return db::MakeConnection(policy);
      }) {}

CAdoConnection::CAdoConnection(DbConnectionFactory factory) : factory_(std::move(factory)) {}

CAdoConnection::~CAdoConnection() { Close(); }

bool CAdoConnection::IsOpen() const { return conn_ != nullptr && conn_->State() != 0; }

bool CAdoConnection::Open(const std::string& connection, bool forceReconnect) {
  if (connection.empty()) return false;
  // An open connection on the same string is reused unless a reconnect is forced.
  if (!forceReconnect && connection == connection_ && IsOpen()) return true;
  // Closing first also clears the cached string, so a failed attempt leaves nothing open or
  // remembered.
  Close();
  try {
    conn_ = factory_ ? factory_() : nullptr;
    if (conn_ == nullptr || !conn_->Open(connection)) {
      ReportError(kAdoErrorConnect);
      Close();
      return false;
    }
    connection_ = connection;
    return true;
  } catch (const std::exception&) {
    InfoMessageBox("连接数据失败，请检查网络和数据库设置是否正确", "连接失败");
    Close();
    return false;
  }
}

bool CAdoConnection::OpenRecordset(const std::string& sql, std::unique_ptr<db::DbRecordset>* recordset,
                                   const std::string& connection) {
  if (sql.empty() || recordset == nullptr) return false;
  // Reopens with the given string or, if that is empty, the cached one. After Close the cache is
  // empty, so an explicit string is needed.
  if (!IsOpen() && !Open(connection.empty() ? connection_ : connection, false)) return false;
  try {
    *recordset = conn_->Execute(sql);
    if (*recordset == nullptr) {
      ReportError(kAdoErrorOpenRecordset);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    InfoMessageBox("数据库记录打开失败！", "记录失败");
    return false;
  }
}

void CAdoConnection::Close() {
  try {
    if (IsOpen()) conn_->Close();
  } catch (const std::exception&) {
    AppMessageBox("关闭数据库连接未知错误！", platform::ui::MB_ICONEXCLAMATION);
  }
  // These run even when closing threw, so the object always ends closed.
  conn_.reset();
  connection_.clear();
}

void CAdoConnection::ReportError(AdoErrorKind kind) {
  // Kinds outside 0 to 2 use the first row.
  const ErrorTexts& texts = kErrorTexts[kind >= 0 && kind <= 2 ? kind : 0];
  if (conn_ == nullptr) {
    InfoMessageBox(texts.fallback, "数据库错误");
    return;
  }
  try {
    // Shows one box per error the connection reports, under the kind's caption; an empty list
    // shows nothing.
    for (size_t i = 0; i < conn_->Errors().size(); ++i) InfoMessageBox(conn_->Errors()[i], texts.caption);
  } catch (const std::exception&) {
    InfoMessageBox(texts.fallback, "数据库错误");
  }
}

bool CAdoRstValues::HasRecord() {
  // A missing or closed recordset is reported to the user; an open one at end of file just returns
  // false.
  if (recordset_ == nullptr || recordset_->State() == 0) {
    InfoMessageBox("没有活动的数据集！", "数据集错误");
    return false;
  }
  return !recordset_->Eof();
}

bool CAdoRstValues::GetValue(char* buffer, size_t bufferSize, const AdoFieldIndex& index, int32_t maxLength) {
  if (buffer == nullptr || bufferSize == 0) return false;
  // Emptied first, so every failure path leaves an empty string.
  buffer[0] = '\0';
  if (!HasRecord()) return false;
  try {
    const db::DbValue& v = std::holds_alternative<int32_t>(index) ? recordset_->Collect(std::get<int32_t>(index))
                                                                  : recordset_->Collect(std::get<std::string>(index));
    switch (v.type) {
      // Integers are written in full: 64-bit numbers (long telephone numbers) stay exact.
      case db::dbtype::kInt32:
      case db::dbtype::kInt64:
      case db::dbtype::kInt:
        // Numbers ignore maxLength and are cut only by the buffer size.
        CopyField(buffer, bufferSize, std::to_string(v.integer), 0);
        return true;
      case db::dbtype::kUInt32:
      case db::dbtype::kUInt64:
      case db::dbtype::kUInt:
        CopyField(buffer, bufferSize, std::to_string(v.unsigned_), 0);
        return true;
      case db::dbtype::kDecimal:
        CopyField(buffer, bufferSize, v.text, 0);
        return true;
      case db::dbtype::kDate:
        CopyField(buffer, bufferSize, FormatTime(v.time), maxLength);
        return true;
      case db::dbtype::kText:
        // Converted from UTF-8 to the ANSI code page before the cut, so the cut counts ANSI bytes.
        CopyField(buffer, bufferSize, platform::win::Utf8ToAnsi(v.text), maxLength);
        return true;
      default:
        // Other field types return false silently, with the buffer left empty.
        return false;
    }
  } catch (const db::DbFieldError&) {
    buffer[0] = '\0';
    InfoMessageBox("字段访问发生错误，请确认数据库结构没有改动。", "字段访问错误");
    return false;
  } catch (const std::exception&) {
    buffer[0] = '\0';
    AppMessageBox("数据库字段访问未知错误！请检查数据库是否改动。", platform::ui::MB_ICONINFORMATION);
    return false;
  }
}

bool CAdoRstValues::GetValueString(std::string& text, const AdoFieldIndex& index, int32_t maxLength) {
  text.clear();
  char buffer[kMaxField + 1] = {};
  // Lengths outside 1 to kMaxField become kMaxField, which matches the kMaxField+1-byte buffer.
  const int32_t max = maxLength >= 1 && maxLength <= kMaxField ? maxLength : kMaxField;
  if (!GetValue(buffer, sizeof buffer, index, max)) return false;
  text = buffer;
  // Trail bytes of the ANSI code page's double-byte characters are never blanks.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\v' || text.back() == '\f'))
    text.pop_back();
  return true;
}

}  // namespace agentcontrol
