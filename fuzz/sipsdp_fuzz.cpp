// Reads outside text as a session description, line by line through the message parser (so the
// rtpmap look-ahead runs), writes it back and reads the written body again: the port and the
// codecs must survive. Every media line can be taken in turn and the first one taken again; an
// answer laid out as the description has one media line for each of its lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSdp.h"

namespace {

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(x) CheckAt((x), __LINE__)

int32_t Quiet(const char*) { return 0; }

void Read(CSipParser& parser, CSipSdp& sdp, const char* text) {
  sdp.SetParser(&parser);
  char line[CSipParser::kMaxLine + 1];
  if (parser.SetText(text, line) != 0) return;
  do {
    sdp.Parse(line);
  } while (parser.ReadLine(line) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CSipParser* parser = [] {
    SipKeywordsCreate();
    SetSipLogHook(&Quiet);
    SetSipLocalIpStr("10.0.0.2");
    return new CSipParser();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  CSipSdp sdp;
  Read(*parser, sdp, text.c_str());
  char dump[128];
  sdp.DumpCodecs(dump, sizeof dump);

  CAString body;
  sdp.BuildBody(body);
  CSipSdp again;
  Read(*parser, again, body.GetBuffer());
  // Long received tokens (an origin user and an address of up to 255 characters each) can make a
  // written line longer than the reader takes; such a body is not read back in full by design.
  bool shortLines = true;
  for (const char* p = body.GetBuffer(); *p != '\0';) {
    const size_t n = std::strcspn(p, "\r\n");
    if (n > static_cast<size_t>(CSipParser::kMaxLine)) shortLines = false;
    p += n;
    while (*p == '\r' || *p == '\n') ++p;
  }
  if (shortLines && !sdp.Codecs().empty()) {
    std::vector<int32_t> a, b;
    sdp.GetCodecIds(a);
    again.GetCodecIds(b);
    Check(a == b);
    Check(again.m_RtpPort == sdp.m_RtpPort);
  }
  CSipSdp copy;
  copy.CopyFrom(sdp);
  Check(copy.Codecs().size() == sdp.Codecs().size());

  const int32_t taken = sdp.m_Line;
  std::vector<int32_t> before, after;
  sdp.GetCodecIds(before);
  const uint16_t port = sdp.m_RtpPort;
  for (size_t i = 0; i < sdp.StreamCount(); ++i) sdp.SelectStream(i);
  if (taken >= 0) {
    Check(sdp.SelectStream(static_cast<size_t>(taken)));
    sdp.GetCodecIds(after);
    Check(after == before);
    Check(sdp.m_RtpPort == port);
  }
  CSipSdp answer;
  answer.SetDefault();
  answer.AnswerTo(copy);
  CAString answered;
  answer.BuildBody(answered);
  size_t lines = 0;
  for (const char* p = std::strstr(answered.GetBuffer(), "\r\nm="); p != nullptr; p = std::strstr(p + 1, "\r\nm=")) {
    ++lines;
  }
  Check(lines == copy.StreamCount());
  return 0;
}
