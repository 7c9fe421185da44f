#include "SipUtil.h"

#include <netdb.h>

#include <cstring>
#include <ctime>

#include "AString.h"

namespace {

// What the C library calls a code it has no message for.
bool Unknown(const char* message) {
  return message == nullptr || message[0] == '\0' || std::strncmp(message, "Unknown error", 13) == 0;
}

}  // namespace

int32_t SipTime() { return static_cast<int32_t>(std::time(nullptr)); }

bool ErrorCode2Msg(uint32_t code, std::string& text, uint32_t languageId) {
  const auto value = static_cast<int32_t>(code);
  const char* message = nullptr;
  char buf[256];
  if (value < 0) {
    message = ::gai_strerror(value);
  } else {
    // The GNU form returns the message, in `buf` or in a static table.
    message = ::strerror_r(value, buf, sizeof buf);
  }
  if (Unknown(message)) {
    StrFormat(text, "ErrorCode2Msg failed, unknown error code:0x%08x", code);
    return false;
  }
  // System messages end with their own line end.
  text = message;
  text += "\r\n";
  return true;
}
