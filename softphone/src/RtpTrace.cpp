#include "RtpTrace.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "CantivoMgr.h"
#include "CantivoSettings.h"
#include "LogManager.h"
#include "SipNet.h"
#include "platform/audio/mmsystem.h"

namespace cantivo {

namespace {

// Process-wide: one call at a time runs the trace.
struct TraceState {
  std::mutex mu;
  CLogManager* manager = nullptr;
  CLogger* logger = nullptr;
  bool notify = false;  // the code-2 notification goes to the host
  UINT timer = 0;
  bool running = false;
  uint32_t previousLost = 0;
  uint32_t previousDiscarded = 0;
  RtpTraceRecord record;
};

TraceState& State() {
  static TraceState* state = new TraceState();
  return *state;
}

// "%02d-%02d %02d:%02d:%02d### %s\r\n" to the trace log (under the state's lock).
void WriteLine(TraceState& s, const std::string& text) {
  if (s.logger == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  localtime_r(&now.tv_sec, &t);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%02d-%02d %02d:%02d:%02d### ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  const std::string line = prefix + text + "\r\n";
  s.logger->Log(1, line.c_str(), static_cast<uint32_t>(line.size()));
}

// Writes the statistics line and fills the notification's payload (under the state's lock).
// True when the payload is to be sent.
bool WriteStatistics(TraceState& s, const RtpCounters& c, int32_t payload[12]) {
  const uint32_t lostDelta = c.lost - s.previousLost;
  const uint32_t discardedDelta = c.discarded - s.previousDiscarded;
  const uint32_t jitterMs = c.jitter >> 7;
  char text[256];
  std::snprintf(text, sizeof text,
                "Packet sent/recv[%5u/%5u], Byte sent/recv[%6u/%6u], Packet lost[%2u/%3u], Packet "
                "discarded[%2u/%3u], Avg.Jitter[%u]",
                c.packetsSent, c.packetsReceived, c.octetsSent, c.octetsReceived, lostDelta, c.lost, discardedDelta,
                c.discarded, jitterMs);
  WriteLine(s, text);
  RtpStatsPayload p{};
  p.peerAddr = s.record.remoteAddr;
  p.lostDelta = lostDelta;
  p.lostTotal = c.lost;
  p.discardedDelta = discardedDelta;
  p.discardedTotal = c.discarded;
  p.packetsReceived = c.packetsReceived;
  p.packetsSent = c.packetsSent;
  p.bytesSent = c.octetsSent;
  p.bytesReceived = c.octetsReceived;
  p.jitterMs = static_cast<float>(jitterMs);
  std::memcpy(p.codec, s.record.codecName.data(), std::min(s.record.codecName.size(), sizeof p.codec));
  std::memset(payload, 0, 48);
  std::memcpy(payload, &p, sizeof p);
  s.previousLost = c.lost;
  s.previousDiscarded = c.discarded;
  return s.notify;
}

void Tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  TraceState& s = State();
  int32_t payload[12];
  {
    std::lock_guard<std::mutex> lock(s.mu);
    RtpCounters c;
    if (!s.running || s.record.source == nullptr || !s.record.source->ReadStats(&c)) return;
    if (!WriteStatistics(s, c, payload)) return;
  }
  // The host is called without the lock: it may call back into the core.
  CantivoNotify(CANTIVO_NOTIFY_RTP, payload);
}

}  // namespace

void RtpTraceStart(const RtpTraceRecord& record) {
  TraceState& s = State();
  int32_t payload[12];
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (TraceFlag() == 0 || s.running) return;
    if (s.logger == nullptr) {
      if (s.manager == nullptr) s.manager = new CLogManager(nullptr);
      s.logger = s.manager->CreateFileLogger(TraceFile(kRtpTraceLogName).c_str(), kLogMaxSize, 1, 1, kLogBuffer,
                                             false);
      s.notify = true;
    }
    s.previousLost = 0;
    s.previousDiscarded = 0;
    s.record = record;
    uint32_t period = GetUserSetting(kRtpTrace, kRtpTraceDefaultMs);
    if (period == 0) period = kRtpTraceDefaultMs;
    s.running = true;  // the first tick may come before the timer's id is stored
    s.timer = timeSetEvent(period, 1000, &Tick, 0, TIME_PERIODIC);
    s.running = s.timer != 0;
    if (!s.running) {
      WriteLine(s, "RTP Trace failed");
      return;
    }
    char text[128];
    std::snprintf(text, sizeof text, "Codec is %s, %s:%d <=> %s:%d", record.codecName.c_str(),
                  SipDottedAddr(record.localAddr).c_str(), record.localRtpPort, SipDottedAddr(record.remoteAddr).c_str(),
                  record.remoteRtpPort);
    WriteLine(s, text);
    send = WriteStatistics(s, RtpCounters{}, payload);
  }
  if (send) CantivoNotify(CANTIVO_NOTIFY_RTP, payload);
}

void RtpTraceStop() {
  TraceState& s = State();
  UINT timer = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running) return;
    s.running = false;
    timer = s.timer;
  }
  // Joins the timer's thread: a tick that runs ends first (it finds the trace stopped or
  // finishes its line), and none follows.
  timeKillEvent(timer);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.logger != nullptr) s.logger->Flush();
  s.timer = 0;
  s.record = RtpTraceRecord{};
}

void RtpTraceShutdown() {
  RtpTraceStop();
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.manager != nullptr) {
    s.manager->FlushAll();
    delete s.manager;
    s.manager = nullptr;
  }
  s.logger = nullptr;
  s.notify = false;
}

bool RtpTraceRunning() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.running;
}

}  // namespace cantivo
