// The softphone's one telephone line: a thread running a small state machine over line events,
// requests of the host (off hook, dial, on hook, digits) and events of the SIP stack about the
// line's call. It drives the call through the stack's call operations, builds the local SDP,
// starts and stops the call's media and reports call events to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "AMsgQueue.h"
#include "AThread.h"
#include "CallPacket.h"
#include "LineEvt.h"
#include "MediaSeams.h"

class CSipCall;
class CLineCallModifiedEvt;
class CSipSdp;
class CSipVoIPCall;

// What the line needs of its owner, the VoIP manager.
class ILineHost {
 public:
  // A new call of the softphone for the line's own INVITE: 0 with the call, else non-zero.
  virtual int32_t AllocateLineCall(CSipCall** out) = 0;
  // A code-0 notification to the host (12 payload words).
  virtual void OnCallEvent(const int32_t payload[12]) = 0;
  // Stops the tone and ring players.
  virtual void StopTones() = 0;
  // True while the keep-alive registration runs with its flag set: the RTP port then moves on
  // after each media start.
  virtual bool RotatesRtpPorts() = 0;
  // The address the SIP stack is bound to (network order), 0 for any: the media of the calls
  // are bound there too, so the SDP offers it.
  virtual uint32_t BoundAddress() { return 0; }
  // The port (host order) on which the SIP stack takes requests, 0 when not known.
  virtual uint16_t SipPort() { return 0; }

 protected:
  ~ILineHost() = default;
};

class CSipLine : public CAThread {
 public:
  // Line states (what the logs print).
  enum : int32_t {
    ST_INIT = 0,
    ST_IDLE = 1,
    ST_OFFHOOK = 2,
    ST_SEIZE = 3,
    ST_RINGBACK = 4,
    ST_CONNECT = 5,
    ST_EXIT = 6,
    ST_RINGING = 7,
  };
  static const char* StateName(int32_t state);

  // RTP ports of the local SDP and the media: 30000, moving on by 2 up to 31000 while the
  // keep-alive registration rotates them.
  static constexpr uint16_t kFirstRtpPort = 30000;
  static constexpr uint16_t kLastRtpPort = 31000;
  static uint16_t RtpPortCounter();
  static void SetRtpPortCounter(uint16_t port);
  // Moves the counter on after a media start: 31000 becomes 30000; the value returned is the
  // counter; then, when `rotate`, the counter goes up by 2.
  static uint16_t NextRtpPort(bool rotate);

  // Opens the line log "Cantivo_line.log" in the trace folder. The owner starts the thread.
  CSipLine(int32_t lineNo, ILineHost& host);
  // Ends the thread (it is woken and joined), frees the events still queued, closes the log.
  ~CSipLine() override;
  CSipLine(const CSipLine&) = delete;
  CSipLine& operator=(const CSipLine&) = delete;

  void run() override;
  // One pass of the thread's loop: false once the line is to end.
  bool Step();

  // Queues an event for the line thread, which owns it from here. 0.
  int32_t PostEvent(CLineEvt* evt);
  // The oldest event within `waitMs`: 0 with the event (it becomes the current event), 1 after
  // the time-out.
  int32_t WaitEvent(CLineEvt** out, uint32_t waitMs);

  // Call steps on the current call (line thread only).
  int32_t Proceeding();
  int32_t Alerting();
  int32_t AnswerCall();
  int32_t PlaceCall(sCallPacket* pkt);
  int32_t ReleaseCall();
  int32_t RejectCall(int32_t cause);
  int32_t ModifyCall();
  int32_t StopMedia();
  static void SetCodecList(CSipCall* call);
  // Fills `sdp`: origin user "0", "SIP Call", the local address toward `remoteHost` (null: none
  // known; `boundAddr`, when not 0, instead), the RTP port counter, codecs 4, 0, 18. 0.
  static int32_t BuildLocalSdp(CSipSdp* sdp, const char* remoteHost, uint32_t boundAddr = 0);
  // Makes `sdp` the call's local SDP. A call keeps one session id (new with its first SDP) and
  // one version, raised when `sdp` says something else than the call's last one; with
  // `raisedOnSend` the stack raises it as it sends the re-INVITE.
  static void PutLocalSdp(CSipCall* call, CSipSdp& sdp, bool raisedOnSend);

  int32_t GetState() const { return state_.load(std::memory_order_acquire); }
  int32_t GetLineNo() const { return lineNo_; }
  CSipCall* GetCurrentCall() const { return curCall_; }

  // Names of placed calls, set by the host's display-name setting.
  void SetUserName(const std::string& name);
  void SetDisplayName(const std::string& name);
  std::string GetUserName() const;
  std::string GetDisplayName() const;

  // Writes one line to the line log (the text as it stands).
  void LineLog(const char* text);
  bool IsLogOn() const { return logOn_; }

  // Tests: puts the line in `state` as though its entry actions had run when `entered`.
  void ForceState(int32_t state, bool entered);

 private:
  void OnIdle();
  void OnOffHook();
  void OnSeize();
  void OnRingback();
  void OnConnect();
  void OnExit();
  void OnRinging();
  void OnOutgoingEvent(CLineEvt* evt);
  // The line's event of this pass within `waitMs` (it becomes the current event), null after the
  // time. Events of other calls are logged and dropped on the way (see IsLineEvent).
  CLineEvt* NextEvent(uint32_t waitMs);
  // Whether `evt` is the line's: a request of the host or the manager (it names no call), an
  // event of the line's call, or the offer of a new one (an INVITE or a REGISTER addressed to the
  // line). The events of any other call (the keep-alive registration, a caller turned away) are
  // that call's own.
  bool IsLineEvent(const CLineEvt* evt) const;
  // True once per entry into the current state.
  bool Entering();
  void Dial();
  void OnModified(const CLineCallModifiedEvt* evt);
  // The peer's answer to the session the call offered, in its 200 (the line's own re-INVITE) or in
  // its ACK (the INVITE or re-INVITE came without an offer): the media follow it on the port the
  // offer named; media that already run so go on.
  void TakeAnswer(const CSipSdp& peer);
  // Starts the call's media as its last preparation says, or stops them; the line keeps what its
  // call's media run with.
  void StartAudio(CSipVoIPCall* call);
  void StopAudio(cantivo::IMediaSession* media);
  void RejectOffer(CLineEvt* evt);
  // The offer of a new call leaves the line no audio stream to take: its audio streams are all
  // declined (port 0), or none is one the line can use. A call offered without SDP has none yet.
  bool NothingToTake(CSipCall* call) const;
  void Unknown(int32_t code);
  void Notify(int32_t event, int32_t word2 = 0);
  void LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetState(int32_t state) { state_.store(state, std::memory_order_release); }

  ILineHost& host_;
  FILE* logFile_ = nullptr;
  std::string logPath_;
  bool logOn_ = true;
  std::mutex logMu_;
  CMsgRefQueue<CLineEvt> queue_;
  CLineEvt* curEvt_ = nullptr;
  const int32_t lineNo_;
  std::atomic<int32_t> state_{ST_INIT};
  int32_t prevState_ = ST_INIT;
  std::string digits_;
  CSipCall* curCall_ = nullptr;
  // The current call's media run (since the line started them), as `mediaSetup_` says.
  bool mediaOn_ = false;
  cantivo::MediaSetup mediaSetup_;
  mutable std::mutex namesMu_;
  std::string displayName_ = "Cantivo";
  std::string userName_ = "guest";
  std::atomic<bool> exit_{false};
};
