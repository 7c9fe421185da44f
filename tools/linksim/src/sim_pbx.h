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
  // Server time (seconds since 1970) the call began; 0: when SetCall was given it.
  int32_t startTime = 0;
};

// A port of an extension as the line-port list gives it.
struct SimPort {
  int32_t first = 0;
  int32_t second = 0;
  uint8_t used = 0;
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

  // The extension ports the line-port list names (sent kLinesPerReply to a reply, then its end).
  void SetPorts(const std::vector<SimPort>& ports);
  // Whether the port list ends with its end answer (a client then waits for one in vain).
  void SetPortListEnd(bool send);
  // The storage service answers this text instead of its own "Data:" reply ("" goes back).
  void SetStorageReply(const std::string& reply);
  // A workgroup setting (kind 1, 8 or 64) the workgroup configuration query answers.
  void SetWorkgroupConfig(int32_t pad, int32_t kind, int32_t value);
  // The command families of port control, configuration, monitoring and voice-mail lists
  // (sim_commands.cpp).
  struct SimAnswer {
    int32_t result = 0;
    std::vector<SimParam> params = {};
    int32_t location = -1;  // -1: the command's own
  };
  // The next command of this code gets these answers instead (each call serves one command, in
  // the order of the calls).
  void QueueAnswers(int32_t code, std::vector<SimAnswer> answers);
  // Answers to commands of this code wait until `count` of them have come, then go out together,
  // the newest command's first.
  void HoldAnswers(int32_t code, size_t count);
  // The records of a system or extension kind by mask, one response each (an extension's
  // personal list, mask 256, ends with the list end). An extension kind's record saved by
  // SET_LINECONFIG replaces its records.
  void SetSysConfig(int32_t mask, std::vector<std::vector<uint8_t>> records);
  void SetExtConfig(int32_t mask, std::vector<std::vector<uint8_t>> records);
  // The text a port-control data query answers.
  void SetApcData(const std::string& text);

  // The answers to one command (the server's script).
  std::vector<SimRecord> Answer(const SimRecord& command);
  // The verbs of the PBX's state: version, line, logon-result, redirect, result, lines, port,
  // storage-reply, wg-config.
  void AddVerbs(SimControl& control);

  // Line and call events for the line at `location`: a ring or ring-back with the call's block
  // (behind its tag), a state change (new state, other pad, other number), a dropped call. A ring's
  // caller should be one of the lines: clients look it up and drop the ring of a line they do not
  // know.
  bool SendRing(int32_t location, const SimCall& call, bool ringBack = false);
  bool SendStateChange(int32_t location, int32_t state, int32_t otherPad, const std::string& otherNumber);
  bool SendCallDrop(int32_t location, int32_t otherPad);

  // The line-information record of one line: form C (154 bytes), or forms A/B (105 bytes).
  static std::vector<uint8_t> LineRecord(const SimLine& line, bool formC);
  static std::vector<uint8_t> CallInfo(const SimCall& call);

 private:
  bool OldGeneration() const;
  std::vector<SimRecord> AnswerBase(const SimRecord& command);
  std::vector<SimRecord> AnswerFamilies(const SimRecord& command);
  std::vector<SimRecord> AnswerRealTimeMonitor(const SimRecord& command);
  std::vector<SimRecord> AnswerLogon(const SimRecord& command);
  std::vector<SimRecord> AnswerLineInfo(const SimRecord& command);
  std::vector<SimRecord> AnswerRemoteExt(const SimRecord& command);
  // The later features: ports, storage, workgroup settings, multimedia contacts, routing, APC.
  std::vector<SimRecord> AnswerExtended(const SimRecord& command);
  std::vector<SimRecord> AnswerStorage(const SimRecord& command);
  void AddExtendedVerbs(SimControl& control);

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
  std::vector<SimPort> ports_;
  bool portListEnd_ = true;
  std::string storageReply_;
  std::map<std::string, std::string> storage_;
  std::map<std::pair<int32_t, int32_t>, int32_t> wgConfig_;
  int32_t nextMmcSession_ = 9000;
  std::map<int32_t, std::vector<std::vector<SimAnswer>>> queued_;
  std::map<int32_t, size_t> holdCounts_;
  std::map<int32_t, std::vector<std::vector<SimRecord>>> held_;
  std::map<int32_t, std::vector<std::vector<uint8_t>>> sysConfig_;
  std::map<int32_t, std::vector<std::vector<uint8_t>>> extConfig_;
  std::string apcData_ = "apc data";
  int32_t nextHandle_ = 500;
};

}  // namespace linksim
