// The VoIP manager behind the exports: it owns the SIP stack instance (with the softphone's call
// factory), the one line and the tone and ring players, turns the host's requests into line
// events, keeps the settings the line and the media read (mute, echo suppression, display text)
// and forwards the line's call events to the notifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MediaSeams.h"
#include "SipCallManager.h"
#include "SipLine.h"
#include "SipVoIPCall.h"

// The abstract manager: players, display text and mute.
class CCallMgr {
 public:
  // Null `players`: the players of the installed sound part.
  explicit CCallMgr(std::unique_ptr<cantivo::ICallPlayers> players);
  // The players go last.
  virtual ~CCallMgr();
  CCallMgr(const CCallMgr&) = delete;
  CCallMgr& operator=(const CCallMgr&) = delete;

  virtual int32_t Init() = 0;
  virtual int32_t Release() = 0;
  virtual int32_t Drop(int32_t callId) = 0;
  virtual int32_t MakeCall(const char* number) = 0;
  virtual int32_t Answer(int32_t callId) = 0;
  virtual int32_t SendDigits(const char* digits, int32_t count) = 0;
  virtual int32_t SetMute(int32_t mute);
  virtual int32_t GetMute(int32_t* mute);
  virtual int32_t SetEcho(int32_t enable, int32_t threshold) = 0;
  virtual int32_t SetDisplayName(const char* text);
  // The whole text as last set (empty before any setting).
  virtual std::string GetDisplayName();

  // Passes a code-0 payload to the notifier.
  int32_t HandleEvent(const int32_t payload[12]);
  // The players (see cantivo::ICallPlayers).
  int32_t Ring(int32_t start);
  int32_t PlayTone(int32_t toneId, int32_t repeat);
  int32_t StopPlayers();

  bool IsMuted() const { return mute_.load(std::memory_order_relaxed) != 0; }

 private:
  // Set once by the constructor: the calls need no lock, and a StopPlayers never waits behind a
  // Ring that lets a sounding player end its chunk.
  const std::unique_ptr<cantivo::ICallPlayers> players_;
  std::mutex textMu_;
  std::string displayText_;
  std::atomic<int32_t> mute_{0};
};

// The settings of the SIP stack's sockets: environment variables VX_CANTIVO_SIP_ADDR (dotted,
// default any), VX_CANTIVO_SIP_PORT (5060) and VX_CANTIVO_SIP_PORT2 (10060); the port of the
// registrar the keep-alive registers at, VX_CANTIVO_REGISTRAR_PORT (10060), and how long its
// unanswered REGISTER waits before each resend, VX_CANTIVO_REGISTER_RESEND_MS (1000).
SipServerSettings CantivoSipSettings();

class CSIPCallMgr : public CCallMgr, private ILineHost {
 public:
  CSIPCallMgr(const SipServerSettings& settings, std::unique_ptr<cantivo::ICallPlayers> players = nullptr);
  // Release, then the SIP stack (its threads stop and its calls go), then the players.
  ~CSIPCallMgr() override;

  int32_t Init() override;
  int32_t Release() override;
  int32_t Drop(int32_t callId) override;
  int32_t MakeCall(const char* number) override;
  int32_t Answer(int32_t callId) override;
  int32_t SendDigits(const char* digits, int32_t count) override;
  int32_t SetEcho(int32_t enable, int32_t threshold) override;
  int32_t SetDisplayName(const char* text) override;
  int32_t GetEcho(int32_t* enable, int32_t* threshold);

  // Makes the line (Init does, and starts its thread; tests drive it by hand).
  CSipLine* MakeLine(bool start);
  CSipCallManager& SipManager() { return sipMan_; }
  // The address the SIP stack is bound to (network order, 0 for any) and its first port.
  uint32_t BindAddress() const { return bindAddr_; }
  uint16_t SipPort() override { return sipMan_.LocalPortOf(0); }
  CSipLine* Line() { return line_.get(); }
  int32_t LineState();
  // The softphone's call factory (the SIP stack's CreateCall).
  CSipCall* CreateCall(CCallParam* param);

  // How long Release gives the line to end its call (ms).
  static constexpr uint32_t kReleaseWaitMs = 1000;

 private:
  class SipManagerImpl : public CSipCallManager {
   public:
    SipManagerImpl(const SipServerSettings& settings, CSIPCallMgr* owner)
        : CSipCallManager(settings), owner_(owner) {}
    ~SipManagerImpl() override { Shutdown(); }
    CSipCall* CreateCall(CCallParam* param) override { return owner_->CreateCall(param); }

   private:
    CSIPCallMgr* owner_;
  };

  // ILineHost
  int32_t AllocateLineCall(CSipCall** out) override;
  void OnCallEvent(const int32_t payload[12]) override { HandleEvent(payload); }
  void StopTones() override { StopPlayers(); }
  bool RotatesRtpPorts() override;
  uint32_t BoundAddress() override { return bindAddr_; }

  // Declared before the SIP stack: the calls that the stack frees last still reach it.
  CLineLink link_;
  SipManagerImpl sipMan_;
  const uint32_t bindAddr_;
  // Made by Init, gone after Release. Host requests reach the manager only between the two.
  std::unique_ptr<CSipLine> line_;
  std::atomic<int32_t> echoEnable_{1};
  std::atomic<int32_t> echoThreshold_{0};
  bool released_ = false;
};

// Opens the SIP stack log, makes a manager and starts it: the manager, or null when its start
// failed.
std::unique_ptr<CSIPCallMgr> CreateVoIPManager();

namespace cantivo {

// The core's one VoIP manager, as the exports and the core's threads reach it. A ManagerRef holds
// the manager for its lifetime; TakeManager waits until no ManagerRef holds it any more.
class ManagerRef {
 public:
  ManagerRef();
  ~ManagerRef();
  ManagerRef(const ManagerRef&) = delete;
  ManagerRef& operator=(const ManagerRef&) = delete;
  CSIPCallMgr* get() const { return mgr_; }
  CSIPCallMgr* operator->() const { return mgr_; }
  explicit operator bool() const { return mgr_ != nullptr; }

 private:
  CSIPCallMgr* mgr_;
};

bool HasManager();
// Installs `mgr` as the core's manager (there was none).
void InstallManager(std::unique_ptr<CSIPCallMgr> mgr);
// Takes the manager out: from here ManagerRef finds none. Returns once no ManagerRef holds it.
std::unique_ptr<CSIPCallMgr> TakeManager();

}  // namespace cantivo
