/*
 * Hands server commands to the owner's installer and clock setter. The update file name is
 * converted to UTF-8 and checked before the installer sees it, and the time text is parsed
 * strictly before the clock is set; exceptions from either interface become false.
 */
#include "untZrHost.h"

#include <cstring>

#include "platform/win/codepage.h"
#include "platform/win/paths.h"
#include "untBase64.h"

bool ZrInstallUpdate(IUpdateInstaller* installer, const std::string& fileNameAnsi, const std::string& dataBase64) {
  if (installer == nullptr) return false;
  // Checked as characters: a GBK trail byte may equal '\'.
  const std::string name = platform::win::AnsiToUtf8(fileNameAnsi);
  if (!platform::win::IsBareFileName(name) || name == ".") return false;
  try {
    return installer->Install(name, ZrBase64Decode(dataBase64));
  } catch (...) {
    return false;
  }
}

bool ZrParseServerTime(const std::string& text, const std::string& format, std::tm& out) {
  std::tm t{};
  t.tm_isdst = -1;
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  const char* end = ::strptime(p, format.c_str(), &t);
  if (end == nullptr) return false;
  while (*end == ' ') ++end;
  // Text left after the match, or an embedded NUL that ended c_str early, makes the parse fail.
  if (*end != '\0' || end != text.c_str() + text.size()) return false;
  out = t;
  return true;
}

bool ZrSetClockFromServer(ISystemClockSetter* setter, const std::string& text, const std::string& format) {
  if (setter == nullptr) return false;
  std::tm t{};
  if (!ZrParseServerTime(text, format, t)) return false;
  try {
    return setter->SetLocalTime(t);
  } catch (...) {
    return false;
  }
}
