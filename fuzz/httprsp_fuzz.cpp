// Feeds outside text to the HTTP response reader, the way the client hands it a first receive
// (at most 512 bytes, terminated), and checks the body position it gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HttpGet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpInit();
  char buf[kHttpRecvSize + 1];
  const size_t n = size < static_cast<size_t>(kHttpRecvSize) ? size : kHttpRecvSize;
  std::memcpy(buf, data, n);
  buf[n] = '\0';
  sHttpRsp rsp;
  const int32_t rc = HttpParseResponse(buf, &rsp);
  if (rc != 0 && rc != -1) std::abort();
  if (rsp.body != nullptr) {
    if (rc != 0 || rsp.body < buf || rsp.body > buf + std::strlen(buf)) std::abort();
  }
  (void)HttpIsDottedIp(buf);
  return 0;
}
