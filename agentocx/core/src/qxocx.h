// The agent core control QXOCX: one TCP link to the ACD server with its line protocol, the agent's
// identity and state, call, list, IVR and conference operations that wait for the server in
// nested message-loop passes, the reader that acts on one server line per 10 ms tick and raises
// the control's events, and the reports to a recording service with the call identifier.
//
// Everything runs on the thread of the container's message loop: method calls, timer ticks and
// socket notifications. Operations that wait run passes of that loop, so the container's event
// handlers (and further calls into the control) run in the middle of them; `operPending_` admits
// one waiting operation at a time and `dispatchReady_` keeps the line reader from running nested.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "QXOCXPRJ.h"
#include "acd_protocol.h"
#include "event_sink.h"
#include "local_time.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/ui/control_site.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/socket_control.h"

namespace qxocx {

// Event ids of __QXOCX.
namespace event {
constexpr DISPID kLineStateChanged = 1;
constexpr DISPID kCallerStateChanged = 2;
constexpr DISPID kCalledStateChanged = 3;
constexpr DISPID kDtmfChanged = 4;
constexpr DISPID kQueuerNumberChanged = 5;
constexpr DISPID kAgentStateChanged = 6;
constexpr DISPID kIvrNodesChanged = 7;  // IVRAllowReturnNodeInfoChanged
constexpr DISPID kIvr2AgentDataArrival = 8;
constexpr DISPID kParkCallSuccessed = 9;
constexpr DISPID kParkCallFailed = 10;
constexpr DISPID kUnParkCallSuccessed = 11;
constexpr DISPID kUnParkCallFailed = 12;
constexpr DISPID kReturnIvrSuccessed = 13;
constexpr DISPID kReturnIvrFailed = 14;
constexpr DISPID kMultimediaMsgArrival = 15;
constexpr DISPID kConfMemberAddSuccessed = 16;
constexpr DISPID kConfMemberAddFailed = 17;
constexpr DISPID kConfMemberLineStateChanged = 18;
constexpr DISPID kRecordSuccessed = 19;
constexpr DISPID kIsGate = 20;
constexpr DISPID kSoftPhoneUnregisted = 21;
constexpr DISPID kSoftPhoneRegisted = 22;
constexpr DISPID kPhoneLockTimeout = 23;
}  // namespace event

// Where the standalone recording client listens: 127.0.0.1, port 9999 unless the environment
// variable VX_QXOCX_REC_CLIENT_PORT names another.
constexpr char kRecordingClientHost[] = "127.0.0.1";
constexpr uint16_t kRecordingClientPort = 9999;
constexpr int32_t kIntegratedRecorderPort = 4321;

class CQxocx : public platform::com::ObjectRoot<platform::com::DispatchImpl<_QXOCX>, IWindowedControl,
                                                platform::com::ConnectionPointContainer> {
 public:
  CQxocx();
  ~CQxocx();
  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out);

  // ---- _QXOCX: data members ----
  HRESULT get_ACDServer(BSTR* value) override;
  HRESULT put_ACDServer(BSTR value) override;
  HRESULT get_ACDServerPort(SHORT* value) override;
  HRESULT put_ACDServerPort(SHORT value) override;
  HRESULT get_Extension(BSTR* value) override;
  HRESULT put_Extension(BSTR value) override;
  HRESULT get_lineState(SHORT* value) override;
  HRESULT put_lineState(SHORT value) override;
  HRESULT get_CallerID(BSTR* value) override;
  HRESULT put_CallerID(BSTR value) override;
  HRESULT get_CalledID(BSTR* value) override;
  HRESULT put_CalledID(BSTR value) override;
  HRESULT get_AppID(BSTR* value) override;
  HRESULT put_AppID(BSTR value) override;
  HRESULT get_MultimediaMsgContent(BSTR* value) override;
  HRESULT put_MultimediaMsgContent(BSTR value) override;
  HRESULT get_OperTimeout(SHORT* value) override;
  HRESULT put_OperTimeout(SHORT value) override;
  HRESULT get_RetUnParkCallFailed(SHORT* value) override;
  HRESULT put_RetUnParkCallFailed(SHORT value) override;
  HRESULT get_LastErrorCode(BSTR* value) override;
  HRESULT put_LastErrorCode(BSTR value) override;
  HRESULT get_Local_SipPort(LONG* value) override;
  HRESULT put_Local_SipPort(LONG value) override;
  HRESULT get_Local_RtpPort(LONG* value) override;
  HRESULT put_Local_RtpPort(LONG value) override;
  HRESULT get_IsGate(VARIANT_BOOL* value) override;
  HRESULT put_IsGate(VARIANT_BOOL value) override;

  // ---- _QXOCX: methods and property procedures ----
  HRESULT GetIVR2AgentData(BSTR* result) override;
  HRESULT GetIVRCfgName(SHORT nMemPos, BSTR* result) override;
  HRESULT GetIVRNodeCaption(SHORT nMemPos, BSTR* result) override;
  HRESULT GetIVRNodeId(SHORT nMemPos, SHORT* result) override;
  HRESULT StartGetDtmf(SHORT* result) override;
  HRESULT StopGetDtmf(SHORT* result) override;
  HRESULT GetDtmf(BSTR* result) override;
  HRESULT Reset(SHORT* result) override;
  HRESULT Connect(SHORT* result) override;
  HRESULT AgentLogout(VARIANT* result) override;
  HRESULT SetAgentState(SHORT state, SHORT* result) override;
  HRESULT SendFax(BSTR telnum, BSTR filename, SHORT* result) override;
  HRESULT Hold(SHORT* result) override;
  HRESULT UnHold(SHORT* result) override;
  HRESULT Dial(BSTR phone, SHORT* result) override;
  HRESULT GetGroupList(BSTR* result) override;
  HRESULT GetAgentList(SHORT grp, BSTR* result) override;
  HRESULT Answer(SHORT* result) override;
  HRESULT Drop() override;
  HRESULT Transfer(BSTR phone, SHORT* result) override;
  HRESULT TransferEnd() override;
  HRESULT Conference(BSTR phone, SHORT* result) override;
  HRESULT ConferenceEnd() override;
  HRESULT put_AgentName(VARIANT value) override;
  HRESULT SetAgentName(BSTR vNewValue) override;
  HRESULT get_AgentName(VARIANT* value) override;
  HRESULT put_AgentLevel(VARIANT value) override;
  HRESULT get_AgentLevel(VARIANT* value) override;
  HRESULT get_AgentGroup(VARIANT* value) override;
  HRESULT put_AgentGroup(VARIANT value) override;
  HRESULT get_AutoDialServiceMode(VARIANT* value) override;
  HRESULT put_AutoDialServiceMode(VARIANT value) override;
  HRESULT get_AgentState(VARIANT* value) override;
  HRESULT put_AgentState(VARIANT value) override;
  HRESULT GetAppID(BSTR* result) override;
  HRESULT SetAppID(BSTR* StrID, SHORT* result) override;
  HRESULT SetTaskType(BSTR StrType, SHORT* result) override;
  HRESULT GetQueuerNumber(SHORT* result) override;
  HRESULT GetServerErrorStatus(SHORT* result) override;
  HRESULT ParkCall(SHORT* result) override;
  HRESULT UnParkCall(SHORT nIVRExt, SHORT* result) override;
  HRESULT ReturnToIVR(BSTR CfgFile, SHORT nNode, BSTR sData, SHORT* result) override;
  HRESULT SendSMS(BSTR Mobile, BSTR Content, SHORT* result) override;
  HRESULT AddConfMember(BSTR sTelephone, SHORT* result) override;
  HRESULT GetLastErrorInfo(BSTR* result) override;
  HRESULT RemoveConfMember(BSTR sTelephone, SHORT* result) override;
  HRESULT LinkOriginMember(SHORT* result) override;
  HRESULT SetRecAgentMode(BSTR rec_server_ip, SHORT can_rec, VARIANT* result) override;
  HRESULT SetRecAgentModeEx(BSTR rec_server_ip, SHORT can_rec, LONG rec_server_port,
                            VARIANT* result) override;
  HRESULT OpenDebug(SHORT* result) override;
  HRESULT CloseDebug(SHORT* result) override;
  HRESULT ConferenceEndEx(SHORT* result) override;

  // ---- IWindowedControl ----
  HRESULT SetSite(IControlSite* site) override;
  HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) override;
  HRESULT DestroyControlWindow() override;
  HRESULT GetControlWindow(HWND* window) override;

  // ---- What tests look at ----
  bool OperPending() const { return operPending_; }
  bool DispatchReady() const { return dispatchReady_; }
  int16_t WaitLimit() const { return waitLimit_; }
  int16_t AgentStatus() const { return agentStatus_; }
  bool RecordingStarted() const { return recordingStarted_; }
  bool PhoneMode() const { return phoneMode_; }
  bool PhoneStarted() const { return phoneStarted_; }
  size_t DtmfWaiting() const { return dtmfDigits_.size(); }

 private:
  // A timer of the control's form: on, off, and a tick on the loop while on.
  class FormTimer {
   public:
    FormTimer(uint32_t periodMs, std::function<void()> tick) : period_(periodMs), tick_(std::move(tick)) {}
    ~FormTimer() { Off(); }
    // Starts the timer unless it runs already (a running timer keeps its phase).
    void On();
    void Off();
    bool Enabled() const { return id_ != 0; }

   private:
    uint32_t period_;
    std::function<void()> tick_;
    uint32_t id_ = 0;
  };

  // A failure of a socket control, passed on to the caller as a failed call.
  struct SocketFailure {
    int32_t number;
  };
  // A number that does not fit 16 bits, from the container's text.
  struct Overflow {};
  // A value that cannot be read as text.
  struct TypeMismatch {};

  class KeepAlive;
  class FaceWindow;

  // Runs a member: holds a reference while it runs (handlers called from its passes may release
  // the control) and turns failures into error information for the caller.
  template <class F>
  HRESULT Member(F&& body);

  // One message-loop pass.
  void Pass();
  void Fire(DISPID id, std::initializer_list<platform::com::Variant> args = {});
  void Log(std::u16string_view text);

  // ---- the ACD link ----
  bool Connected() const;
  // Sends `line` on Winsock1 in the ANSI code page; a socket failure throws SocketFailure.
  void Send(const acd::Lines& line);
  void MarkPending();
  // Pattern A: send when connected, one pass unless `pass` is false; 1 sent, 0 not.
  int16_t SendOnly(const acd::Lines& line, bool pass = true);
  // Pattern A for the members that turn socket failures into 0.
  int16_t SendOnlyQuiet(const acd::Lines& line);
  // Pattern B.
  void SendAndMark(const acd::Lines& line);
  // Pattern C for call operations; `dialled` is the trimmed number of a Dial.
  int16_t CallOperation(const acd::Lines& line, const std::u16string* dialled = nullptr);
  // Pattern C for list requests.
  std::u16string ListRequest(const acd::Lines& line);
  void StartWait();
  bool IsWaitOver();
  void EndWait();
  void OnWaitTick();
  void OnWatchdogTick();
  void OnSilenceTick();
  void OnLinkConnected();
  void OnLinkData();
  // At a new connection: the unfinished line of the old one is dropped (and told).
  void DropPartialLine();
  // Tells the debugger output of server lines the reader dropped since it last told.
  void NoteDroppedLines();
  void OnLinkClosed();
  void OnLinkError(int32_t number);
  int16_t DoSetAgentState(int16_t state);
  void SetAgentNumber(std::u16string text);

  // ---- the line reader and events ----
  void OnReaderTick();
  void ProcessAcdBuffer();
  void ActOn(const acd::ServerLine& line);
  void LineStateSteps(const std::u16string& payload);
  void ClearIvrNodes();
  void AddIvrNode(std::u16string_view entry);
  void RequestIvrNodes(int16_t group);
  // Reads entry `pos` of the node table as the Get members do; nullopt outside it.
  std::optional<size_t> IvrPosition(int16_t pos) const;

  // ---- recording links and the call identifier ----
  void UpdateAppId(int16_t lineState);
  std::u16string NewAppId() const;
  std::u16string AgentCut() const;  // the agent number cut to 15 characters
  void ReportLineState(int16_t lineState);
  void ReportAgentState(int16_t state);
  void OpenRecordingLink();
  void ReportLogout();
  void ReconnectRecorder(platform::ui::SocketControl& socket);
  void CloseRecorder(platform::ui::SocketControl& socket);
  void SendRecorder(platform::ui::SocketControl& socket, const acd::Lines& line);
  // How a report waits for its socket: a round is one pass; kPassBeforeSend runs one more pass
  // between seeing the connection and sending, kPassAfterRound one more after each round that
  // found none.
  enum class Rounds { kPlain, kPassBeforeSend, kPassAfterRound };
  // Up to `rounds` rounds until `socket` is connected, then sends `line`; a report whose socket
  // does not connect in its rounds (or has failed) is dropped.
  void SendWhenConnected(platform::ui::SocketControl& socket, int rounds, const acd::Lines& line,
                         Rounds form);
  void OnRecorderData(bool integrated);
  HRESULT RecordingMode(BSTR ip, SHORT canRec, std::optional<LONG> port, bool log, VARIANT* result);

  // ---- phone mode: the hosted SIP phone qxPhone, reached by dispatch id ----
  void MakePhone();
  void ReleasePhone();
  // Calls member `id` of the phone; its Boolean answer (false when there is no phone or the call
  // fails).
  bool PhoneCall(DISPID id, const std::vector<platform::com::Variant>& args = {});
  // A server line of phone mode ("5000" to "5007" but "5004"); false for other codes.
  bool PhoneServerLine(const std::u16string& code, const std::u16string& payload);
  void StartPhone(const std::u16string& address);
  int16_t PhoneDial(const std::u16string& number, const std::u16string& trimmed);
  void PhoneDrop();
  void OnPhoneEvent(DISPID id, const DISPPARAMS& params);
  // Closes Winsock1 and tells the container that the soft phone is not registered.
  void PhoneUnregistered();

  // ---- the form ----
  platform::ui::MessageLoop* loop_ = nullptr;
  platform::com::ConnectionPoint events_{this, IID___QXOCX};
  platform::ui::SiteRef site_;
  std::unique_ptr<FaceWindow> window_;
  std::unique_ptr<platform::ui::SocketControl> winsock1_;  // the ACD server
  std::unique_ptr<platform::ui::SocketControl> winsock2_;  // the standalone recording client
  std::unique_ptr<platform::ui::SocketControl> winsock3_;  // the integrated recording server
  std::unique_ptr<FormTimer> timer1_;                      // 10 ms: DTMF notice and one line per tick
  std::unique_ptr<FormTimer> checkErrorTimer_;             // 120 ms: server silence
  std::unique_ptr<FormTimer> timerTimeOut_;                // 1000 ms: seconds of a wait
  std::unique_ptr<FormTimer> timerOperTimeOut_;            // 1000 ms: operation watchdog
  bool ended_ = false;

  // ---- public data members ----
  std::u16string acdServer_;
  int16_t acdServerPort_ = acd::kDefaultPort;
  std::u16string extension_;
  int16_t lineState_ = 0;
  std::u16string callerId_;
  std::u16string calledId_;
  std::u16string appId_;
  std::u16string multimediaMsgContent_;
  int16_t operTimeout_ = 10;
  int16_t retUnParkCallFailed_ = 0;
  std::u16string lastErrorCode_;
  int32_t localSipPort_ = 0;
  int32_t localRtpPort_ = 0;
  bool isGate_ = false;

  // ---- private state ----
  acd::LineReader receiveBuffer_;
  size_t droppedLinesNoted_ = 0;
  bool dispatchReady_ = true;
  int16_t serverError_ = 0;
  int16_t silenceTicks_ = 0;
  int16_t waitLimit_ = 5;
  int16_t waitTicks_ = 0;
  bool operPending_ = false;
  int16_t operTicks_ = 0;
  int16_t callResult_ = 0;
  int16_t listResult_ = 0;
  std::u16string listText_;
  std::u16string dtmfDigits_;
  // The most DTMF digits that wait to be taken: a line's worth.
  static constexpr size_t kMaxDtmfDigits = acd::kMaxServerLine;
  std::u16string agentNumber_;
  int16_t agentGroup_ = 0;
  int16_t agentLevel_ = 0;
  int16_t autoDialMode_ = 0;
  int16_t agentStatus_ = -1;
  bool groupGiven_ = false;
  bool numberSent_ = false;
  int16_t queueCount_ = 0;
  LocalDateTime lastParkTime_;
  static constexpr size_t kIvrSlots = 201;
  std::array<std::u16string, kIvrSlots> ivrCfgNames_;
  std::array<std::u16string, kIvrSlots> ivrNodeCaptions_;
  std::array<int16_t, kIvrSlots> ivrNodeIds_{};
  size_t ivrNodeCount_ = 0;
  std::u16string ivr2AgentData_;

  // ---- phone mode ----
  bool phoneMode_ = false;
  bool phoneStarted_ = false;
  std::u16string pbxAddress_;
  int32_t pbxSipPort_ = 0;
  std::u16string phoneProtocol_ = u"1.0";
  bool outsidePhoneRegistered_ = false;
  platform::com::ComPtr<IDispatch> qxPhone_;
  EventConnection phoneEvents_;

  // ---- recording ----
  bool recIntegrated_ = false;
  std::u16string recServerIp_;
  int32_t recServerPort_ = 0;
  bool recordingStarted_ = false;
  // What the recording services have sent of their replies to the last reports.
  acd::RecorderReplies& ReplyOf(const platform::ui::SocketControl& socket);
  acd::RecorderReplies recClientReply_{acd::RecorderReplies::Form::kClient};
  acd::RecorderReplies recServerReply_{acd::RecorderReplies::Form::kServer};
  // The call identifiers of the latest recordings this control asked for: only a reply naming one
  // of them confirms a recording.
  static constexpr size_t kAskedRecordings = 16;
  std::deque<std::u16string> askedRecordings_;
  void NoteAskedRecording(const std::u16string& appId);
  bool AskedRecording(const std::u16string& appId) const;
};

}  // namespace qxocx
