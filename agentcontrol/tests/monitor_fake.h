// A stand-in for the SDK session as the monitor model sees it: a directory of lines (number, pad,
// names, active call), workgroup members, the reason-code table and the own line; the event
// filter, the real-time-monitor entries and the monitoring requests it is given are recorded.
// Also the directory event objects and an entry list class to register in place of the SDK's.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "monitor_stubs.h"
#include "sdk_stubs.h"

namespace agenttest {

namespace com = platform::com;

struct DirCall {
  int32_t direction = 3;
  std::string other;
  std::string workgroup;    // WorkgroupNum
  std::string outboundWgp;  // OutboundWgp
  int32_t start = 0;
};

struct DirLine {
  int32_t pad = 0;
  std::string number;
  std::string first;
  std::string last;
  bool hasCall = false;
  DirCall call;
};

class DirectorySession;

// The directory the session answers from; every call is recorded in order.
class Directory {
 public:
  Directory();
  ~Directory();

  void AddLine(int32_t pad, const std::string& number, const std::string& first = "", const std::string& last = "");
  void SetCall(const std::string& number, const DirCall& call);
  void ClearCall(const std::string& number);
  void SetMembers(const std::string& workgroup, std::vector<int32_t> pads) { members_[workgroup] = std::move(pads); }
  void SetReasons(std::vector<std::string> reasons, bool available = true) {
    reasons_ = std::move(reasons), reasonTable_ = available;
  }
  void SetOwn(const std::string& number) { own_ = number; }
  void SetFilter(int32_t filter) { filter_ = filter; }
  void SetMonitoringResult(HRESULT hr) { monitoring_ = hr; }
  // Each line- and call-information request waits this long, as a server round trip would.
  void SetRoundTrip(std::chrono::microseconds rtt) { rtt_ = rtt; }
  // Whether requests are recorded (a benchmark turns it off).
  void SetRecording(bool on) { recording_ = on; }

  IASession* Session() const;
  int32_t Filter() const { return filter_; }
  std::vector<std::string> Calls(const std::string& prefix = "") const;
  void ClearCalls() { calls_.clear(); }

  // For the fake objects.
  void Record(const std::string& call) {
    if (recording_) calls_.push_back(call);
  }
  void RoundTrip() const;
  const DirLine* ByNumber(const std::string& number) const;
  const DirLine* ByPad(int32_t pad) const;

 private:
  friend class DirectorySession;
  std::map<std::string, DirLine> lines_;
  std::map<std::string, std::vector<int32_t>> members_;
  std::vector<std::string> reasons_;
  bool reasonTable_ = true;
  std::string own_ = "201";
  int32_t filter_ = 0;
  HRESULT monitoring_ = S_OK;
  std::chrono::microseconds rtt_{0};
  bool recording_ = true;
  std::vector<std::string> calls_;
  com::ComPtr<IASession> session_;
};

// A small office: workgroups 3000 (pad 300) and 3001 (301); the own extension 201 (100, "Li Lei"),
// agents 202 (102, "Wang"), 203 (103) and 2010 (110); 3000 holds all four, 3001 only 202.
void AddSampleOffice(Directory& directory);

// Makes an entry list in place of the SDK's class (register it under CLSID_ARTMEntries); the
// session records the entries it is given as "pad:operation:period".
HRESULT CreateEntries(REFIID iid, void** out);

// One workgroup directory event.
com::ComPtr<IDispatch> WorkgroupEvent(const std::string& workgroup, int32_t logged, int32_t busy, int32_t queued);
// One agent directory event; each group: workgroup, logged on, reason code.
struct AgentGroup {
  AgentGroup(std::string wg, bool in = true, int32_t code = 0) : workgroup(std::move(wg)), login(in), reason(code) {}
  std::string workgroup;
  bool login;
  int32_t reason;
};
com::ComPtr<IDispatch> AgentEvent(const std::string& agent, int32_t status, int32_t mask,
                                  const std::vector<AgentGroup>& groups);

}  // namespace agenttest
