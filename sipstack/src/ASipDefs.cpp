/*
 * Implements the vendor value helpers. A tone table indexed by tone id maps ids to wire names and
 * back. Readers turn received header values into numbers and endpoints, and writers produce
 * TargetIP/OtherIP and ASupportedCodec values. A parsed endpoint is all or nothing: the outputs
 * are zeroed first and set only after every check passes.
 */
#include "ASipDefs.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "SipNet.h"
#include "SipScan.h"

namespace {

// The index is the tone id, so the order must match the SIP_TONE_ enum; the static_assert below
// ties the count to 16.
constexpr const char* kToneNames[] = {
    "NULL",           "RINGBACK", "BUSY", "RECORD",  "EXT_DIALTONE", "INT_DIALTONE", "BROKEN_DIALTONE",
    "CONF_DIALTONE",  "HOWLER",   "TEST", "REORDER", "ERROR",        "CALL_WAITING", "BROKEN_RINGBACK",
    "BC_MSG_WAITING", "ER_4",
};
constexpr int32_t kToneCount = static_cast<int32_t>(sizeof kToneNames / sizeof kToneNames[0]);
static_assert(kToneCount == 16);

// Longest address text taken from an endpoint value (a host name at most).
constexpr size_t kMaxEndpointHost = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const char* SipToneName(int32_t toneId) {
  if (toneId < 0 || toneId >= kToneCount) return "???";
  return kToneNames[toneId];
}

int32_t SipToneIdOf(const char* name) {
  if (name == nullptr) return SIP_TONE_NULL;
  for (int32_t i = 0; i < kToneCount; ++i) {
    if (std::strcmp(kToneNames[i], name) == 0) return i;
  }
  return SIP_TONE_NULL;
}

int32_t SipAValueToInt(const char* text) { return SipAtoi(text); }

int32_t SipRepCountOf(const char* text) {
  if (text == nullptr || std::strcmp(text, kARepForever) == 0) return -1;
  return SipAValueToInt(text);
}

void SipParseMonitorEndpoint(const char* value, uint32_t (*resolve)(const char* host), uint32_t* addr,
                             uint16_t* port) {
  *addr = 0;
  *port = 0;
  if (value == nullptr) return;
  // The scan stops at kSipScanLimit characters even when no terminator comes before.
  const size_t len = strnlen(value, kSipScanLimit);
  size_t i = 0;
  while (i < len && IsBlank(value[i])) ++i;
  const size_t hostStart = i;
  while (i < len && !IsBlank(value[i])) ++i;
  const size_t hostLen = i - hostStart;
  // A host longer than 255 characters is rejected, not truncated.
  if (hostLen == 0 || hostLen > kMaxEndpointHost) return;
  char host[kMaxEndpointHost + 1];
  std::memcpy(host, value + hostStart, hostLen);
  host[hostLen] = '\0';

  while (i < len && IsBlank(value[i])) ++i;
  if (i >= len || value[i] < '0' || value[i] > '9') return;  // no port after the address
  const int32_t number = SipAValueToInt(value + i);
  if (number <= 0 || number > 65535) return;

  const uint32_t a = resolve != nullptr ? resolve(host) : SipResolveHost(host);
  // Both kSipAddrNone and 0 count as unresolved and leave the outputs zero.
  if (a == kSipAddrNone || a == 0) return;
  *addr = a;
  *port = htons(static_cast<uint16_t>(number));
}

void SipFormatMonitorEndpoint(uint32_t addr, uint16_t port, char* out, size_t outSize) {
  // The preset text stands if inet_ntop fails.
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr in{};
  in.s_addr = addr;
  inet_ntop(AF_INET, &in, dotted, sizeof dotted);
  std::snprintf(out, outSize, "%s %d", dotted, static_cast<int>(ntohs(port)));
}

void SipFormatCodecList(const int32_t* ids, size_t count, char* out, size_t outSize) {
  if (outSize == 0) return;
  out[0] = '\0';
  size_t used = 0;
  for (size_t k = 0; k < count; ++k) {
    char one[16];
    const int n = std::snprintf(one, sizeof one, "%d ", static_cast<int>(ids[k]));
    // Stops at the first id that would leave no room for the terminator: with outSize 7 and ids
    // {0, 8, 18}, "0 " and "8 " fit (used 4), but "18 " would make 7, so the value is "0 8 ".
    if (n <= 0 || used + static_cast<size_t>(n) >= outSize) break;
    // Copies the terminator too, so out is a valid string after every step.
    std::memcpy(out + used, one, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
  }
}
