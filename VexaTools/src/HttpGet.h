// A minimal HTTP/1.1 client: fetches one resource over TCP into a CAString, with a size limit.
// The response is read with the SIP stack's text scanners.
#pragma once

#include <cstdint>
#include <string>

#include "AString.h"

// The words the response reader looks for; one process-wide instance between HttpInit and
// HttpTerm (the network start-up and clean-up call them).
class CAHttpKeywords {
 public:
  CAHttpKeywords();
  CAString version;        // "HTTP/1.1"
  CAString contentLength;  // "Content-Length:"
};

// A parsed response.
struct sHttpRsp {
  int32_t code;      // status code
  int32_t length;    // Content-Length value
  const char* body;  // where the body begins in the received text, or null
};

// The port HttpGet connects to unless told otherwise.
constexpr uint16_t kHttpDefaultPort = 80;
// Bytes taken per receive, and how long each receive waits for data.
constexpr int32_t kHttpRecvSize = 512;
constexpr uint32_t kHttpRecvWaitMs = 1000;

void HttpInit();
void HttpTerm();

// Reads a response that begins with "HTTP/1.1". 0 for status 200 (with `length` and `body` from
// the Content-Length line, which must be the last header line; without one, 0 with length 0 and
// body null); -1 for any other status or text.
int32_t HttpParseResponse(const char* text, sHttpRsp* rsp);

// Splits "http://host/path" (or "HTTP://...", after leading blanks) into host and path (the text
// after the slash, pointing into `url`). False for any other form.
bool HttpSplitUrl(const char* url, std::string& host, const char*& path);

// Fetches "http://host/path" (or "HTTP://..."). 0 when the whole resource is in `out`; -1 on any
// failure, including a response without Content-Length and a total above `maxLen`.
int32_t HttpGet(const char* url, CAString& out, uint32_t maxLen, uint16_t port = kHttpDefaultPort);

// True for dotted text "a.b.c.d" within 16 characters with a and d in 1..254, b and c in 0..254.
bool HttpIsDottedIp(const char* text);
