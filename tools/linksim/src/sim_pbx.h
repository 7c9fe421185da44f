// The simulated PBX's own state and its automatic answers: the server version, the lines with
// their extensions and passwords, the system information, the remote extensions, the calls on the
// lines, a redirect target, and per-command results or silence for fault tests. Install it on a
// LinkSimServer; the server keeps recording every command it receives.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link_sim_server.h"
#include "sim_control.h"

namespace linksim {

// Result codes of the answers.
inline constexpr int32_t kSimInvalidPassword = 3004;
inline constexpr int32_t kSimListEnd = 3024;
inline constexpr int32_t kSimLogonFailed = 3025;
inline constexpr int32_t kSimNeedRedirect = 3127;

struct SimLine {
  int32_t pad = 0;
  int32_t type = 1;  // physical extension
  int32_t state = 0;
  std::string number;
  std::string firstName;
  std::string lastName;
  std::string port;
  std::string password;  // an extension's logon password ("" accepts any)
};

// A call as the server describes it in its call-information block; session id 0 means no call.
struct SimCall {
  int32_t sessionId = 0;
  int32_t callerPad = 0;
  std::string callerNumber;
  std::string callerName;
  int32_t calledPad = 0;
  std::string calledNumber;
  std::string calledName;
  int32_t workgroupPad = 0;
  std::string workgroupNumber;
  std::string aniNumber;
  uint8_t flags = 0;
};

class SimPbx {
 public:
  static constexpr int32_t kLinesPerReply = 4;
  static constexpr size_t kLineRecordC = 154;
  static constexpr size_t kLineRecordAB = 105;
  static constexpr size_t kRemoteExtRecord = 147;
  static constexpr size_t kCallInfoBlock = 504;

  // Answers every command `server` receives from now on, until it goes.
  explicit SimPbx(LinkSimServer& server);
  ~SimPbx();
  SimPbx(const SimPbx&) = delete;
  SimPbx& operator=(const SimPbx&) = delete;

  // The version answer: the raw word, the release number and, when `build` is not negative, a
  // third value.
  void SetVersion(int32_t raw, int32_t release, int32_t build = -1);
  void AddLine(const SimLine& line);
  void SetKeepAlive(int32_t flag);
  void SetSystem(int32_t systemId, int32_t options);
  void AddRemoteExt(const std::string& number, const std::string& firstName);
  void SetCall(int32_t pad, const SimCall& call);
  // Logons of any extension are answered with this result instead (0 goes back to checking).
  void SetLogonResult(int32_t result);
  // LOGON answers 3127 and GET_REDIRECTINFO names this target (an empty host clears it).
  void SetRedirect(const std::string& host, int32_t port, int32_t flag);
  // Every command of this code is answered with this result and no parameters.
  void SetResult(int32_t code, int32_t result);
  // Commands of this code get no answer at all.
  void SetSilent(int32_t code, bool silent);
  void ClearOverrides();

  // The answers to one command (the server's script).
  std::vector<SimRecord> Answer(const SimRecord& command);
  // The verbs of the PBX's state: version, line, logon-result, redirect, result, lines.
  void AddVerbs(SimControl& control);

  // Line and call events for the line at `location`: a ring or ring-back with the call's block
  // (behind its tag), a state change (new state, other pad, other number), a dropped call.
  bool SendRing(int32_t location, const SimCall& call, bool ringBack = false);
  bool SendStateChange(int32_t location, int32_t state, int32_t otherPad, const std::string& otherNumber);
  bool SendCallDrop(int32_t location, int32_t otherPad);

  // The line-information record of one line: form C (154 bytes), or forms A/B (105 bytes).
  static std::vector<uint8_t> LineRecord(const SimLine& line, bool formC);
  static std::vector<uint8_t> CallInfo(const SimCall& call);

 private:
  bool OldGeneration() const;
  std::vector<SimRecord> AnswerLogon(const SimRecord& command);
  std::vector<SimRecord> AnswerLineInfo(const SimRecord& command);
  std::vector<SimRecord> AnswerRemoteExt(const SimRecord& command);

  LinkSimServer& server_;
  mutable std::mutex mu_;
  int32_t versionRaw_ = 0x2730;
  int32_t release_ = 1300;
  int32_t build_ = -1;
  int32_t keepAlive_ = 1;
  int32_t systemId_ = 1;
  int32_t systemOptions_ = 0;
  int32_t logonResult_ = 0;
  std::string redirectHost_;
  int32_t redirectPort_ = 0;
  int32_t redirectFlag_ = 0;
  std::map<int32_t, SimLine> lines_;
  std::vector<std::vector<uint8_t>> remoteExts_;
  std::map<int32_t, SimCall> calls_;
  std::map<int32_t, int32_t> results_;
  std::set<int32_t> silent_;
};

}  // namespace linksim
