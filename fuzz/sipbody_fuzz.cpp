// Feeds outside text, line by line, to the dtmf-relay and message-summary body readers, writes
// the bodies back and reads the written dtmf-relay body again: what was read must survive.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SipBodies.h"
#include "SipScan.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SipKeywordsCreate();
  const std::string text(reinterpret_cast<const char*>(data), size);
  CSipDtmfContent dtmf;
  CSipNotifyMWIContent mwi;
  const char* p = text.c_str();
  for (int n = 0; p != nullptr && *p != '\0' && n < 2000; ++n) {
    char line[400];
    const char* next = SipGetLine(p, line);
    if (next == nullptr && *line == '\0') break;
    const int r = dtmf.Parse(line);
    Check(r == 0 || r == 2);
    Check(mwi.Parse(line) == 0);
    p = next;
  }
  const char sig = dtmf.signal;
  Check(sig == 0 || std::strchr("0123456789*#ABCDF?", sig) != nullptr);

  CAString out;
  dtmf.Build(out);
  if (sig == 0) {
    Check(out.IsEmpty());
  } else {
    CSipDtmfContent back;
    back.duration = 250;
    const char* body = SipStrStrNoCase(out.GetBuffer(), "\r\n\r\n");
    Check(body != nullptr);
    for (const char* q = body; q != nullptr && *q != '\0';) {
      char line[64];
      q = SipGetLine(q, line);
      Check(back.Parse(line) == 0);
    }
    // '?' goes out as event 0 and comes back as '0'.
    Check(back.signal == (sig == '?' ? '0' : sig));
    Check(back.duration == dtmf.duration);
  }

  mwi.account.Assign(text.c_str(), static_cast<int32_t>(std::strlen(text.c_str()) % 300));
  mwi.newMessages = size > 0 ? data[0] : 0;
  CAString summary;
  mwi.Build(summary);
  Check(SipStrStrNoCase(summary.GetBuffer(), "Messages-Waiting: ") != nullptr);
  return 0;
}
