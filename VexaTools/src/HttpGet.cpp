#include "HttpGet.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "AAssert.h"
#include "LogManager.h"
#include "NetUtil.h"
#include "platform/win/int_text.h"

namespace {

// ---- scanning of URLs and response texts ----

// The scanners look at most this many characters from where they start.
constexpr int32_t kScanLimit = 1500;

// The first character that differs from `c`; null at NUL or when the window holds nothing else.
const char* SkipChar(const char* text, char c) {
  for (int32_t i = 0; i < kScanLimit; ++i) {
    if (text[i] == '\0') return nullptr;
    if (text[i] != c) return text + i;
  }
  return nullptr;
}

// The first `c`; null when NUL or the end of the window comes first.
const char* FindChar(const char* text, char c) {
  for (int32_t i = 0; i < kScanLimit; ++i) {
    if (text[i] == '\0') return nullptr;
    if (text[i] == c) return text + i;
  }
  return nullptr;
}

// Copies the line up to the first CR or LF into `dst` (`size` bytes) and gives the position after
// its end (CR LF counts as one). At NUL the whole text is copied and the result is null; a line
// that does not fit, or no line end within the window, gives null and an empty destination.
const char* GetLine(const char* src, char* dst, size_t size) {
  dst[0] = '\0';
  if (src == nullptr) return nullptr;
  for (int32_t i = 0; i < kScanLimit; ++i) {
    const char ch = src[i];
    if (ch != '\0' && ch != '\r' && ch != '\n') continue;
    if (static_cast<size_t>(i) >= size) return nullptr;
    std::memcpy(dst, src, static_cast<size_t>(i));
    dst[i] = '\0';
    if (ch == '\0') return nullptr;
    if (ch == '\r' && i + 1 < kScanLimit && src[i + 1] == '\n') return src + i + 2;
    return src + i + 1;
  }
  return nullptr;
}

// The leading decimal number (after blanks, with an optional sign), held to the int32 range; 0
// without digits.
int32_t LeadingInt(const char* text) {
  int32_t i = 0;
  while (i < kScanLimit && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  const int32_t start = i;
  if (i < kScanLimit && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < kScanLimit && text[i] >= '0' && text[i] <= '9') ++i;
  return platform::win::ParseInt32Saturating(std::string_view(text + start, static_cast<size_t>(i - start)), 0);
}

std::mutex g_keywordsLock;
// Readers hold their own reference, so HttpTerm never frees the words under a reader.
std::shared_ptr<const CAHttpKeywords> g_keywords;

std::shared_ptr<const CAHttpKeywords> Keywords() {
  {
    std::lock_guard<std::mutex> hold(g_keywordsLock);
    if (g_keywords) return g_keywords;
  }
  AAssert("HTTP keywords used before HttpInit");
  static const auto fallback = std::make_shared<const CAHttpKeywords>();
  return fallback;
}

// ---- the connection ----

// A TCP socket bound to any local address and connected to `addr`:`port`; INVALID_SOCKET after
// reporting.
SOCKET OpenConnection(uint32_t addr, uint16_t port) {
  const SOCKET s = NetTcpSocket();
  if (!NetIsValidSocket(s)) {
    DebugPrintf("Err Socket!\n");
    return INVALID_SOCKET;
  }
  SOCKADDR_IN local;
  NetInitSockAddr(&local);
  NetSetAddr(&local, NetHtonl(INADDR_ANY));
  if (NetBind(s, &local) == SOCKET_ERROR) {
    DebugPrintf("bind Err!\n");
    NetCloseSocket(s);
    return INVALID_SOCKET;
  }
  SOCKADDR_IN remote;
  NetInitSockAddr(&remote);
  NetSetAddr(&remote, addr);
  NetSetPort(&remote, NetHtons(port));
  if (NetConnect(s, &remote) == SOCKET_ERROR) {
    DebugPrintf("Connect Err!\n");
    NetCloseSocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool SendAll(SOCKET s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int32_t n = NetSend(s, data.data() + done, static_cast<int32_t>(data.size() - done), 0);
    if (n == SOCKET_ERROR && NetGetLastError() == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits up to `ms` (on the process clock) until the socket has data or the peer closed it.
bool WaitReadable(SOCKET s, uint32_t ms) {
  sNetFdSet readSet;
  NetFdZero(&readSet);
  NetFdSet(s, &readSet);
  return NetSelect(0, &readSet, nullptr, nullptr, ms) == 0 && NetFdIsSet(s, &readSet);
}

int32_t Receive(SOCKET s, char* buf, int32_t len) {
  int32_t n;
  do {
    n = NetRecv(s, buf, len, 0);
  } while (n == SOCKET_ERROR && NetGetLastError() == EINTR);
  return n;
}

// ---- the fetch ----

}  // namespace

bool HttpSplitUrl(const char* url, std::string& host, const char*& path) {
  if (url == nullptr) return false;
  const char* p = SkipChar(url, ' ');
  if (p == nullptr) return false;
  if (std::strncmp(p, "http://", 7) != 0 && std::strncmp(p, "HTTP://", 7) != 0) return false;
  p += 7;
  const char* slash = FindChar(p, '/');
  if (slash == nullptr) return false;
  host.assign(p, static_cast<size_t>(slash - p));
  path = slash + 1;
  return !host.empty();
}

namespace {

int32_t Fetch(SOCKET s, uint32_t addr, const char* path, CAString& out, uint32_t maxLen) {
  std::string request = "GET /";
  request += path;
  request += " HTTP/1.1\r\nHost: ";
  request += NetAddrToString(addr);
  request += "\r\n\r\n";
  if (!SendAll(s, request)) return -1;

  char buf[kHttpRecvSize + 1];  // room for the terminator after a full receive
  if (!WaitReadable(s, kHttpRecvWaitMs)) {
    DebugPrintf("Err! Recv HTTP resp time out!\n");
    return -1;
  }
  const int32_t got = Receive(s, buf, kHttpRecvSize);
  if (got <= 0) {
    DebugPrintf("Err! Recv HTTP resp failed!\n");
    return -1;
  }
  buf[got] = '\0';

  sHttpRsp rsp;
  // Without a Content-Length there is no body position to measure from.
  if (HttpParseResponse(buf, &rsp) != 0 || rsp.body == nullptr || rsp.length < 0) {
    DebugPrintf("Err! Parse HTTP failed!\n");
    return -1;
  }
  const int64_t headerLen = rsp.body - buf;
  const int64_t total = headerLen + rsp.length;
  if (total > static_cast<int64_t>(maxLen) || rsp.length > static_cast<int64_t>(CAString::kMaxLength)) {
    DebugPrintf("Err! file too large .. TotalLen=%lld,MaxLen=%u\n", static_cast<long long>(total), maxLen);
    return -1;
  }

  // Bytes past the announced length belong to no resource of ours.
  const int64_t first = got - headerLen < rsp.length ? got - headerLen : rsp.length;
  out.Assign(rsp.body, static_cast<int32_t>(first));
  int64_t missing = total - got;
  while (missing > 0) {
    if (!WaitReadable(s, kHttpRecvWaitMs)) {
      DebugPrintf("Err! Recv HTTP resp time out2!\n");
      return -1;
    }
    const int32_t want = missing < kHttpRecvSize ? static_cast<int32_t>(missing) : kHttpRecvSize;
    const int32_t n = Receive(s, buf, want);
    if (n <= 0) {  // a closed connection would otherwise be waited on for ever
      DebugPrintf("Err! Rec Content..\n");
      return -1;
    }
    buf[n] = '\0';
    CAString piece;
    piece.Assign(buf, n);
    out += piece;
    missing -= n;
    if (missing < 0) {
      DebugPrintf("Err! Rec length mismatch..\n");
      return -1;
    }
  }
  return 0;
}

// One dotted part: 1 to 3 digits, value within [lo, 254].
bool PartInRange(const char* from, const char* to, int lo) {
  const long n = to - from;
  if (n < 1 || n > 3) return false;
  int v = 0;
  for (const char* c = from; c < to; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (*c - '0');
  }
  return v >= lo && v <= 254;
}

}  // namespace

CAHttpKeywords::CAHttpKeywords() {
  version = "HTTP/1.1";
  contentLength = "Content-Length:";
}

void HttpInit() {
  std::lock_guard<std::mutex> hold(g_keywordsLock);
  if (!g_keywords) g_keywords = std::make_shared<const CAHttpKeywords>();
}

void HttpTerm() {
  std::lock_guard<std::mutex> hold(g_keywordsLock);
  g_keywords.reset();
}

int32_t HttpParseResponse(const char* text, sHttpRsp* rsp) {
  if (rsp == nullptr) return -1;
  rsp->code = 0;
  rsp->length = 0;
  rsp->body = nullptr;
  const std::shared_ptr<const CAHttpKeywords> keywords = Keywords();
  const CAHttpKeywords& kw = *keywords;
  if (text == nullptr || std::strncmp(text, kw.version.GetBuffer(), kw.version.GetLength()) != 0) {
    DebugPrintf("Invalid Http Rsp..\n");
    return -1;
  }
  const char* codeText = SkipChar(text + kw.version.GetLength(), ' ');
  rsp->code = codeText != nullptr ? LeadingInt(codeText) : 0;
  if (rsp->code != 200) {
    DebugPrintf("Err! Http RspCode=%d\n", rsp->code);
    return -1;
  }
  char line[kHttpRecvSize + 1];
  const char* p = GetLine(text, line, sizeof line);
  while (p != nullptr && *p != '\0') {
    const char* next = GetLine(p, line, sizeof line);
    if (std::strncmp(line, kw.contentLength.GetBuffer(), kw.contentLength.GetLength()) == 0) {
      const char* value = SkipChar(line + kw.contentLength.GetLength(), ' ');
      rsp->length = value != nullptr ? LeadingInt(value) : 0;
      // The body starts after the line that follows (the empty line ending the header).
      rsp->body = next != nullptr ? GetLine(next, line, sizeof line) : nullptr;
      return 0;
    }
    p = next;
  }
  return 0;
}

int32_t HttpGet(const char* url, CAString& out, uint32_t maxLen, uint16_t port) {
  std::string host;
  const char* path = nullptr;
  if (!HttpSplitUrl(url, host, path)) return -1;
  const uint32_t addr = NetGetHostAddr(host.c_str());
  if (addr == 0) return -1;
  const SOCKET s = OpenConnection(addr, port);
  if (!NetIsValidSocket(s)) return -1;
  const int32_t rc = Fetch(s, addr, path, out, maxLen);
  NetCloseSocket(s);
  return rc;
}

bool HttpIsDottedIp(const char* text) {
  if (text == nullptr) return false;
  const size_t len = strnlen(text, 17);
  if (len > 16) return false;  // the fourth number must end the text within 16 characters
  const char* dots[3];
  int count = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '.') {
      if (count == 3) return false;
      dots[count++] = text + i;
    }
  }
  if (count != 3) return false;
  return PartInRange(text, dots[0], 1) && PartInRange(dots[0] + 1, dots[1], 0) &&
         PartInRange(dots[1] + 1, dots[2], 0) && PartInRange(dots[2] + 1, text + len, 1);
}
