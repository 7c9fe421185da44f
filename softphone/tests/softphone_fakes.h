// Fakes of the softphone's tests: a call whose SIP operations only record themselves, a media
// session and players that record, a line host, and a sound part that hands them out.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallMgr.h"
#include "CantivoSettings.h"
#include "MediaSeams.h"
#include "SipHeaderList.h"
#include "SipLine.h"
#include "SipSdp.h"
#include "SipVoIPCall.h"

namespace sptest {

// A private data root (VX_DATA_ROOT) for one test: the trace folder lies below it.
class TempDataRoot {
 public:
  // Creates a folder under TMPDIR, or /tmp when TMPDIR is unset or empty. If mkdtemp fails, dir_
  // stays empty and VX_DATA_ROOT is set to an empty string. The trace folder is reset so it is
  // derived again from the new root.
  TempDataRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vxdata.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    if (const char* old = std::getenv("VX_DATA_ROOT")) previous_ = old;
    ::setenv("VX_DATA_ROOT", dir_.c_str(), 1);
    cantivo::ResetTraceFolder();
  }
  // Restores the earlier VX_DATA_ROOT or unsets it, resets the trace folder again, then removes
  // the folder; errors from the removal are ignored, and no removal happens when no folder was
  // made.
  ~TempDataRoot() {
    if (previous_) {
      ::setenv("VX_DATA_ROOT", previous_->c_str(), 1);
    } else {
      ::unsetenv("VX_DATA_ROOT");
    }
    cantivo::ResetTraceFolder();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Not copyable: two copies would both restore the environment and remove the same folder.
  TempDataRoot(const TempDataRoot&) = delete;
  TempDataRoot& operator=(const TempDataRoot&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  // Empty when VX_DATA_ROOT was unset before the constructor ran.
  std::optional<std::string> previous_;
};

// What the fakes did, in order, as "who:Operation(args)".
struct OpLog {
  // Guards ops because the fakes may be called from threads other than the test's.
  std::mutex mu;
  std::vector<std::string> ops;
  void Add(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu);
    ops.push_back(op);
  }
  // Returns the operations and clears them under one lock, so each check sees only what happened
  // since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(ops);
    return out;
  }
};

class FakeMedia final : public cantivo::IMediaSession {
 public:
  FakeMedia(OpLog& log, std::string who) : log_(log), who_(std::move(who)) {}
  // Stores the setup without logging it; tests read it back through the setup field.
  void Prepare(const cantivo::MediaSetup& s) override { setup = s; }
  HRESULT StartAudio() override {
    log_.Add(who_ + ":StartAudio");
    return S_OK;
  }
  int32_t StopAudio() override {
    log_.Add(who_ + ":StopAudio");
    return 0;
  }
  int32_t StopRTP() override {
    log_.Add(who_ + ":StopRTP");
    return 0;
  }
  // The last MediaSetup given to Prepare; default-constructed until Prepare runs.
  cantivo::MediaSetup setup;

 private:
  OpLog& log_;
  std::string who_;
};

// A call of the line whose SIP operations record themselves and send nothing.
class FakeCall : public CSipVoIPCall {
 public:
  // Hands CSipVoIPCall a FakeMedia labelled with who, and starts the call as already connected.
  FakeCall(OpLog& log, const char* who, CLineLink* link = nullptr, CSIPCallMgr* mgr = nullptr)
      : CSipVoIPCall(nullptr, link, mgr, std::make_unique<FakeMedia>(log, who)), log_(log), who_(who) {
    m_State = ST_CONNECTED;
  }
  ~FakeCall() override = default;

  // Casts the session back to the FakeMedia the constructor supplied.
  FakeMedia& media() { return *static_cast<FakeMedia*>(Media()); }

  int32_t LockByApp() override { return Rec("LockByApp"); }
  int32_t UnlockByApp() override { return Rec("UnlockByApp"); }
  int32_t Proceeding(CSipCallParam*) override { return Rec("Proceeding"); }
  int32_t Alerting(CSipCallParam*) override { return Rec("Alerting", alertingRc); }
  // Logs the supported codec ids, for example "cur:AnswerCall(4 11)" for ids 4 and 11.
  int32_t AnswerCall(CSipCallParam*) override {
    std::vector<int32_t> codecs;
    GetSupportedCodecList(codecs);
    return Rec("AnswerCall(" + Codecs(codecs) + ")");
  }
  // Keeps a copy of the packet in placed and logs "user@host"; returns placeRc so a test can make
  // placing fail.
  int32_t PlaceCall(sCallPacket* pkt, CSipCallParam*) override {
    placed = *pkt;
    return Rec(
        std::string("PlaceCall(") + pkt->RemoteUser.GetBuffer() + "@" + pkt->RemoteHost.GetBuffer() + ")",
        placeRc);
  }
  int32_t ReleaseCall(CReleaseCallParam*) override { return Rec("ReleaseCall", releaseRc); }
  int32_t RejectCall(int32_t cause, CCallParam*) override {
    return Rec("RejectCall(" + std::to_string(cause) + ")");
  }
  int32_t ModifyCall(CSipCallParam*) override { return Rec("ModifyCall"); }
  // Records the RTP port of the current local description, or 0 when GetLocalSdp fails, and that
  // description's direction.
  int32_t ConfirmCall(CSipCallParam*) override {
    CSipSdp local;
    answeredPorts.push_back(GetLocalSdp(&local) == 0 ? ntohs(local.m_RtpPort) : 0);
    answered.push_back(local.m_Direction);
    return Rec("ConfirmCall");
  }
  int32_t RefuseModifyCall(int32_t status, CSipCallParam*) override {
    return Rec("RefuseModifyCall(" + std::to_string(status) + ")");
  }
  int32_t SendOBDtmf(const char* digits, uint16_t ms, CSipCallParam*) override {
    return Rec(std::string("SendOBDtmf(") + digits + "," + std::to_string(ms) + ")");
  }
  // Appends ",name=value" for each extra header, so status 200 with one header X=1 logs
  // "cur:RespondInfo(200,X=1)".
  int32_t RespondInfo(int32_t status, CSipCallParam* extra) override {
    std::string headers;
    if (extra != nullptr && extra->pHeaders != nullptr) {
      for (const auto& e : extra->pHeaders->Entries()) headers += std::string(",") + e.name + "=" + e.value;
    }
    return Rec("RespondInfo(" + std::to_string(status) + headers + ")");
  }
  using CASipCall::RespondInfo;

  // Joins ids with single spaces: {4, 11} gives "4 11", and no ids give an empty string.
  static std::string Codecs(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return s;
  }

  // Return codes of Alerting, PlaceCall and ReleaseCall; 0 unless a test sets them.
  int32_t alertingRc = 0;
  int32_t placeRc = 0;
  int32_t releaseRc = 0;
  sCallPacket placed;
  // The RTP port of the local SDP each answer to a re-INVITE carried (0: none), and its direction.
  std::vector<uint16_t> answeredPorts;
  std::vector<int32_t> answered;

 private:
  // Logs "who:op" and returns rc.
  int32_t Rec(const std::string& op, int32_t rc = 0) {
    log_.Add(who_ + ":" + op);
    return rc;
  }
  OpLog& log_;
  std::string who_;
};

class FakeLineHost final : public ILineHost {
 public:
  // Hands out next without clearing it, so every allocation returns the same call; fails with -1
  // when next is null.
  int32_t AllocateLineCall(CSipCall** out) override {
    *out = next;
    return next != nullptr ? 0 : -1;
  }
  // Copies the 12 words under the lock because events may arrive from the line's own threads.
  void OnCallEvent(const int32_t payload[12]) override {
    std::array<int32_t, 12> p{};
    std::copy(payload, payload + 12, p.begin());
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(p);
  }
  void StopTones() override { ++stops; }
  bool RotatesRtpPorts() override { return rotate; }
  uint32_t BoundAddress() override { return bound; }
  uint16_t SipPort() override { return sipPort; }

  // Word 0 of each notification, and word 2 of each "released".
  std::vector<int32_t> Words() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int32_t> out;
    for (const auto& p : events) {
      out.push_back(p[0]);
      if (p[0] == 5) out.push_back(p[2]);
    }
    events.clear();
    return out;
  }

  CSipCall* next = nullptr;
  int stops = 0;
  bool rotate = false;
  uint32_t bound = 0;    // network order
  uint16_t sipPort = 0;  // host order
  std::mutex mu;
  std::vector<std::array<int32_t, 12>> events;
};

class FakePlayers final : public cantivo::ICallPlayers {
 public:
  explicit FakePlayers(OpLog& log) : log_(log) {}
  // Each player request is logged without a "who:" prefix and reports success.
  int32_t Ring(int32_t start) override {
    log_.Add("Ring(" + std::to_string(start) + ")");
    return 0;
  }
  int32_t PlayTone(int32_t toneId, int32_t repeat) override {
    log_.Add("PlayTone(" + std::to_string(toneId) + "," + std::to_string(repeat) + ")");
    return 0;
  }
  int32_t StopPlayers() override {
    log_.Add("StopPlayers");
    return 0;
  }

 private:
  OpLog& log_;
};

// A manager whose requests do nothing: it holds the players (null: the installed sound part's)
// and the mute state.
class BareCallMgr final : public CCallMgr {
 public:
  // Passes the players to CCallMgr. Every request below returns 0 and does nothing.
  explicit BareCallMgr(std::unique_ptr<cantivo::ICallPlayers> players = nullptr) : CCallMgr(std::move(players)) {}
  int32_t Init() override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Drop(int32_t) override { return 0; }
  int32_t MakeCall(const char*) override { return 0; }
  int32_t Answer(int32_t) override { return 0; }
  int32_t SendDigits(const char*, int32_t) override { return 0; }
  int32_t SetEcho(int32_t, int32_t) override { return 0; }
};

// The sound part of the tests: recording players and media sessions; a sound card by choice.
class FakeSoftphoneMedia final : public cantivo::ISoftphoneMedia {
 public:
  // Installs itself as the process's sound part while it lives; destroying it clears the
  // installation even if another was installed since.
  explicit FakeSoftphoneMedia(OpLog& log) : log_(log) { cantivo::SetSoftphoneMedia(this); }
  ~FakeSoftphoneMedia() override { cantivo::SetSoftphoneMedia(nullptr); }
  bool HasSoundCard() override { return soundCard; }
  int32_t SetAudioDevice(const char* name) override {
    log_.Add(std::string("SetAudioDevice(") + name + ")");
    return deviceRc;
  }
  int32_t SetRingDevice(const char* name) override {
    log_.Add(std::string("SetRingDevice(") + name + ")");
    return deviceRc;
  }
  // Each request makes new players sharing this object's log.
  std::unique_ptr<cantivo::ICallPlayers> CreatePlayers(CCallMgr*) override {
    return std::make_unique<FakePlayers>(log_);
  }
  std::unique_ptr<cantivo::IMediaSession> CreateMediaSession(CCallMgr*) override {
    // Sessions made here log under the label "media".
    return std::make_unique<FakeMedia>(log_, "media");
  }
  void RtpTraceShutdown() override { log_.Add("RtpTraceShutdown"); }

  bool soundCard = true;
  int32_t deviceRc = 0;

 private:
  OpLog& log_;
};

}  // namespace sptest
