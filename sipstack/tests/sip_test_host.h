// A call host that captures what calls send, and a call that records its line events, for the
// tests of calls without sockets or threads.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LineEvt.h"
#include "SipCall.h"
#include "SipNet.h"
#include "SipParser.h"

inline uint32_t Ip(const char* text) { return inet_addr(text); }

struct Sent {
  std::string text;
  uint32_t addr;
  uint16_t port;  // host order
};

struct FakeHost : ISipCallHost {
  int transportsOpened = 0;
  int32_t transportResult = 0;   // what OpenCallTransport answers
  std::vector<CSipEvt*> posted;  // time-out events handed to the message thread
  std::vector<Sent> sent;
  int branches = 0;
  int closed = 0;
  int freed = 0;
  bool loss = false;
  std::string token;  // fixed token when not empty
  uint32_t localAddr = Ip("10.1.2.3");
  CACritiSec stackLock;

  void NewCallId(CAString& out) override { out = "call-1"; }
  void NewTag(CAString& out) override { out = "tag-1"; }
  void NewBranch(CAString& out) override { out = ("b" + std::to_string(++branches)).c_str(); }
  uint32_t GetLocalAddrFor(uint32_t) override { return localAddr; }
  int32_t SendForCall(CSipCall*, const char* text, int32_t len, const sockaddr_in& dest) override {
    sent.push_back({std::string(text, static_cast<size_t>(len)), dest.sin_addr.s_addr, ntohs(dest.sin_port)});
    return len;
  }
  void CloseCallTransport(CSipCall*) override { ++closed; }
  void FreeCall(CSipCall*) override { ++freed; }
  bool GetStdRouteSet() override { return false; }
  CACritiSec& StackLock() override { return stackLock; }
  bool TakePacketLoss() override {
    const bool l = loss;
    loss = false;
    return l;
  }
  void MakeToken(char* out33, int32_t number, const char* text) override {
    if (token.empty()) {
      ISipCallHost::MakeToken(out33, number, text);
    } else {
      std::snprintf(out33, 33, "%s", token.c_str());
    }
  }
  int32_t OpenCallTransport(CSipCall*, const sockaddr_in&) override {
    ++transportsOpened;
    return transportResult;
  }
  void GetLocalIpFor(const char*, CAString& out) override {
    in_addr a{};
    a.s_addr = localAddr;
    out = inet_ntoa(a);
  }
  void PostEvent(CSipEvt* evt) override { posted.push_back(evt); }
  ~FakeHost() {
    for (CSipEvt* e : posted) delete e;
  }
  uint32_t ResolveHost(const char* host) override {
    const uint32_t a = inet_addr(host);
    return a == INADDR_NONE ? kSipAddrNone : a;
  }
};

// A call that keeps every line event it is given.
class RecordingCall : public CSipCall {
 public:
  explicit RecordingCall(CNewCallParam* param = nullptr) : CSipCall(param) {}
  ~RecordingCall() override = default;
  void OnLineEvtNotify(CLineEvt* evt) override { events.emplace_back(evt); }
  std::vector<std::unique_ptr<CLineEvt>> events;
};

// Parses one message text as the message thread would (source address and port as given).
inline std::unique_ptr<CSipEvt> ParseSip(CSipParser& parser, const std::string& text,
                                         const char* srcAddr = "10.9.8.7", uint16_t srcPort = 5060) {
  std::unique_ptr<CSipEvt> msg(parser.Parse(text.c_str()));
  if (msg) {
    msg->ResolveAddressHeaders();
    msg->SetSrcAddr(inet_addr(srcAddr));
    msg->SetSrcPort(htons(srcPort));
  }
  return msg;
}

// The lines calls write through their log hook (SetLogHook(calllog::Hook)), from any thread.
namespace calllog {
inline std::mutex mu;
inline std::vector<std::string> lines;
inline int32_t Hook(const char* line) {
  std::lock_guard<std::mutex> g(mu);
  lines.emplace_back(line);
  return 0;
}
inline void Clear() {
  std::lock_guard<std::mutex> g(mu);
  lines.clear();
}
inline bool HasExact(const std::string& line) {
  std::lock_guard<std::mutex> g(mu);
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}
// How many lines contain `needle`.
inline int Count(const std::string& needle) {
  std::lock_guard<std::mutex> g(mu);
  int n = 0;
  for (const std::string& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}
}  // namespace calllog
