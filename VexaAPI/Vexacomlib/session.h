// CASession, the object behind ASession / IASession: one logon of one extension over one link to
// the PBX server. It owns the link and its socket, runs the event thread, serialises its commands
// with the session mutex and fires its notifications to the sinks of three connection points.
//
// The members of IASession that the session's own road does not use are filled in with the Parts
// that specify them; until then they answer E_NOTIMPL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "call_info.h"
#include "casocket.h"
#include "com_object.h"
#include "event_records.h"
#include "event_seams.h"
#include "line_table.h"
#include "link_packet.h"
#include "notification.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/win/event.h"
#include "platform/win/mutex.h"
#include "remote_ext.h"
#include "session_settings.h"
#include "vexa_link.h"

namespace vexacom {

class CAAccess;
class CAEvtProcessor;

// The link of a session and the socket it runs on; the socket is closed when both go.
struct SessionLink {
  std::unique_ptr<CASocket> socket;
  std::unique_ptr<CVexaLink> link;
  ~SessionLink();
};

// The sessions an access object has logged on; each session enters and leaves it itself.
struct SessionList {
  std::mutex lock;
  std::vector<CASession*> sessions;
};

// The next sequence id of the process (the first is 1); shared by every session and link.
int32_t NextSequenceId();

// The HRESULT of a server result r: 0x8004A100 + r.
constexpr HRESULT ResultHResult(int32_t r) { return static_cast<HRESULT>(0x8004A100u + static_cast<uint32_t>(r)); }

class CASession : public platform::com::ObjectRoot<platform::com::DispatchImpl<IASession>,
                                                   platform::com::SupportErrorInfo<IASession>,
                                                   IConnectionPointContainer> {
 public:
  static constexpr int32_t kDefaultEventFilter1 = 0x18038;
  static constexpr int32_t kVoiceMailPort = 10028;
  static constexpr int32_t kMinCallControlRelease = 1296;

  CASession();
  ~CASession();
  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // ---- logon road (called by the access object) ----
  // Takes over `link`. Returns the logon's result; a failed logon leaves the session to be
  // released by its creator.
  HRESULT Logon(const char* extension, const char* password, int32_t logonType, SessionList* sessions,
                CLineTable* lineTable, std::shared_ptr<SessionLink> link, CAAccess* access);
  // The redirect query after a logon answered RESP_RC_NEED_REDIRECT.
  HRESULT Cmd_GET_REDIRECTINFO(const char* extension, std::string* server, int32_t* port, int32_t* flag);

  // ---- command layer ----
  HRESULT SendCommand(int32_t code, CLinkParamList& params);
  HRESULT Cmd_LOGON(int32_t logonType, const char* extension, const char* password, const char* workgroup,
                    const char* workgroupPassword, int32_t* pad);
  HRESULT Cmd_LOGOFF();
  HRESULT Cmd_GET_LINEINFO(int32_t pad, int32_t waitFlag);
  HRESULT Cmd_RESET(int32_t pad);
  HRESULT Cmd_GETSERVERVERSION(CAAccess* access);
  HRESULT Cmd_GET_SERVERTIMESTAMP(int32_t* timestamp);
  HRESULT Cmd_MAKECALL(const char* number, int32_t callType, const char* subAddress, int32_t p3);
  HRESULT Cmd_MAKECALLEX(const char* number, int32_t callType, const char* subAddress, const char* accountCode,
                         int32_t p4, int32_t diallingPlan, int32_t trunkAccessCode);
  HRESULT Cmd_ANSWER(int32_t pad);
  HRESULT Cmd_DROPCALL(int32_t pad);
  HRESULT Cmd_HOLD(int32_t pad, int32_t unhold);
  HRESULT Cmd_REDIRECT(int32_t callPad, const char* destination, int32_t callType, const char* subDestination);
  HRESULT Cmd_RING(int32_t ringType, int32_t count);
  HRESULT Cmd_SIM_ONHOOK(int32_t value);
  HRESULT Cmd_SIM_CHARS(const char* characters, int32_t pad);
  HRESULT CMD_EXTCALL_UPDATE();
  HRESULT Cmd_SET_USERDATA(int32_t callPad, const char* text);
  HRESULT CMD_CLEAR_USERDATA(int32_t callPad);
  HRESULT Cmd_PLAY(int32_t method, int32_t mediaType, const char* cutoff, const char* data, int32_t startOffset,
                   int32_t* stopOffset);
  HRESULT Cmd_RECORD(int32_t method, int32_t mediaType, const char* cutoff, const char* data);
  HRESULT Cmd_PUSH_URL(int32_t pad, const char* url);
  HRESULT Cmd_GET_CALLINFO(int32_t callPad, CallRecord* record);
  HRESULT Cmd_GET_EXTRACALLINFO(int32_t sessionHandle, ExtraCallInfoRecord* record);
  // `action` holds 516 bytes.
  HRESULT Cmd_DDR_RESPONSE(int32_t location, int32_t sequenceId, const uint8_t* action, int32_t extraValue);
  HRESULT Cmd_START_CALLRECORD(int32_t p0, int32_t pad, int32_t size, const void* request);
  HRESULT Cmd_STOP_CALLRECORD(int32_t pad);
  HRESULT Cmd_PAUSE_CALLRECORD(int32_t pad);
  // The system-information request of the logon (type 256); other types come with the
  // configuration objects and give E_FAIL until then.
  HRESULT Cmd_GET_SYSCONFIG(int32_t type, IDispatch** out);
  HRESULT Cmd_GET_REMOTEEXT(const char* extension);
  // The call-information query of a line (both pads the same when asked through IASession).
  HRESULT QueryCallInfo(int32_t linePad, int32_t askedPad);

  // ---- event processing ----
  // Applies one line-information response.
  void Process_GET_LINEINFO(int32_t location, CLinkParamList& params);
  // Enters one line-information record (`size` 105 or 154 bytes) into the line table.
  void UpdateLine(const uint8_t* record, int32_t size);
  // The server version answer into the access object's record.
  void Process_GET_SERVERVERSION(CLinkParamList& params, CAAccess* access);
  // A GET_WORKGROUPINFO response: the members' collection into `out` (empty for no members).
  HRESULT Process_GET_WGMEMBERINFO(int32_t workgroupPad, CLinkParamList& params, VARIANT* out);
  // A GET_AGENTSTATE response: an AAgentState object through `out`.
  HRESULT Process_GET_AGENTSTATE(CLinkParamList& params, IDispatch** out);
  int32_t RetryConnRecover();
  void StartTCPRTM();
  bool IsServerOnLocalSubnet(uint32_t address);
  HRESULT SIPKARegister(const char* extension, int32_t length, uint32_t serverAddress, int32_t interval,
                        int32_t flag);

  // ---- notification ----
  HRESULT FireEvent(int32_t type, const VARIANT& value);
  HRESULT FireHeartbeat();
  HRESULT Notify_LINE(int32_t linePad, int32_t previous, int32_t current);
  HRESULT Notify_CALL(int32_t linePad, int32_t callPad, int32_t previous, int32_t current);
  HRESULT Notify_CommunicationFail(int32_t value);
  // The notifications of the other event families (their filters and objects in
  // notify_events.cpp).
  HRESULT Notify_PARK(int32_t location, const ParkRecord* record);
  HRESULT Notify_RECORD_EVENT(int32_t location, const uint8_t* block);
  HRESULT Notify_CONF_MUTE_EVENT(int32_t callPad, int32_t mute);
  HRESULT Notify_CONF_HOSTCHANGE_EVENT(int32_t pad);
  HRESULT Notify_CONNECTOK_EVENT(int32_t location);
  HRESULT Notify_ForwardRingCall(int32_t linePad, int32_t callPad, const std::string& callerId,
                                 const std::string& callerName);
  HRESULT Notify_DIGIT(int32_t linePad, char digit);
  HRESULT Notify_TrunkDigit(int32_t trunkPad, const std::string& digits);
  HRESULT Notify_MWI(int32_t value);
  HRESULT Notify_MWIEX(int32_t pad, int32_t value, const uint8_t* record);
  HRESULT Notify_PUSHULR(int32_t pad, const std::string& url);
  HRESULT Notify_OC_EXPROC(int32_t location, const uint8_t* record);
  HRESULT Notify_TONEDETECT_EVENT(const ToneRecord* record);
  HRESULT Notify_Q_DIGIT_EVENT(const QueueFields& fields);
  HRESULT Notify_Trunk_Ring(int32_t callHandle, const uint8_t* callInfo);
  HRESULT Notify_Redundancy(int32_t state);
  HRESULT Notify_CONFIG_SERVICE_EVENT(const std::string& text);
  HRESULT Notify_MMC_EVENT(const MmcData* data);
  HRESULT Notify_SysConfigEvent(const ConfigChangeFields& fields);
  HRESULT Notify_ExtConfigEvent(const ConfigChangeFields& fields);
  HRESULT Notify_AgentLogonState(int32_t agent, int32_t workgroup, int32_t state);
  HRESULT Notify_DDR(const DdrFields& fields);
  HRESULT Notify_APC_STATE_EVENT(int32_t state, int32_t callHandle);
  HRESULT Notify_APC_DIGIT_EVENT(const ApcDigitFields& fields);
  HRESULT Notify_APC_CMDRESULT_EVENT(const ApcCmdResultFields& fields);
  HRESULT Notify_APC_FAX_EVENT(const FaxFields& fields);
  // Called by the event thread when Advise or Unadvise asked it to switch apartments.
  void EventThreadLeavesApartment() { dispatchPoint_.ReleaseProxies(); }
  // Asks the event thread to enter (or leave) its extra apartment and waits for it.
  HRESULT SwitchEventApartment(bool enter);

  // ---- state ----
  int32_t OwnPad() const { return ownPad_.load(); }
  int32_t LogonType() const { return logonType_.load(); }
  int32_t EventFilter1() const { return eventFilter1_.load(); }
  int32_t EventFilter2() const { return eventFilter2_.load(); }
  int32_t ClientHandle() const { return clientHandle_; }
  int32_t KeepAliveFlag() const { return keepAlive_.load(); }
  int32_t RtmSingleResponse() const { return rtmSingleResponse_.load(); }
  bool RtmOverTcp() const { return rtmOverTcp_.load() != 0; }
  bool IsDisposed() const { return disposed_.load(); }
  CLineTable* LineTable() const { return lineTable_; }
  CServerVersion* ServerVersion() const { return serverVersion_; }
  CAAccess* Access() const { return accessPtr_; }
  std::shared_ptr<SessionLink> Link() const;
  RemoteExtMap* RemoteExts() { return remoteExts_.get(); }
  ApcCallMap& ApcCalls() { return apcCalls_; }
  int32_t LiveDdrObjects() const { return ddrObjects_.load(); }
  const SessionTiming& Timing() const { return timing_; }
  // The pending line-information sequence id of the event thread (-1 none).
  std::atomic<int32_t>& PendingLineInfo() { return pendingLineInfo_; }
  bool HasEventThread() const;

  // ---- IASession ----
  HRESULT Dispose() override;
  HRESULT GetServiceObj(A_SERVICE_TYPE ServiceType, IDispatch** ppServiceObj) override;
  HRESULT get_EventFilter1(LONG* pVal) override;
  HRESULT put_EventFilter1(LONG newVal) override;
  HRESULT get_EventFilter2(LONG* pVal) override;
  HRESULT put_EventFilter2(LONG newVal) override;
  HRESULT GetCallInfo(LONG hPad) override;
  HRESULT get_EnableCommandAsync(VARIANT_BOOL* pVal) override;
  HRESULT put_EnableCommandAsync(VARIANT_BOOL newVal) override;

  HRESULT get_Socket(LONG*) override { return E_NOTIMPL; }
  HRESULT get_MyLineNum(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_MyLine(IALine**) override { return E_NOTIMPL; }
  HRESULT get_Lines(VARIANT, VARIANT*) override { return E_NOTIMPL; }
  HRESULT EnumLine(VARIANT, IEnumLine**) override { return E_NOTIMPL; }
  HRESULT FindLine(BSTR, IALine**) override { return E_NOTIMPL; }
  HRESULT FindLineFromPad(LONG, IALine**) override { return E_NOTIMPL; }
  HRESULT GetLineInfo(BSTR) override { return E_NOTIMPL; }
  HRESULT GetLineInfoFromPad(LONG) override { return E_NOTIMPL; }
  HRESULT ResetLine(LONG) override { return E_NOTIMPL; }
  HRESULT GetExtraCallInfo(LONG, IAExtraCallInfo**) override { return E_NOTIMPL; }
  HRESULT GetLineExtraCallInfo(LONG, LONG, IAExtraCallInfo**) override { return E_NOTIMPL; }
  HRESULT GetSessionExtraCallInfo(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT GetLineVMInfo(LONG) override { return E_NOTIMPL; }
  HRESULT get_TimeStamp(LONG*) override { return E_NOTIMPL; }
  HRESULT GetMyMeetMeCallInfo() override { return E_NOTIMPL; }
  HRESULT SetCallerName(LONG, BSTR) override { return E_NOTIMPL; }
  HRESULT get_MonitorEntries(IAMonitorEntries**) override { return E_NOTIMPL; }
  HRESULT put_MonitorEntries(IAMonitorEntries*) override { return E_NOTIMPL; }
  HRESULT SetRTMEntry(IARTMEntries*) override { return E_NOTIMPL; }
  HRESULT SetRTMEntryEx(IARTMEntries*, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT SetTcpRTMEntry(IARTMEntries*, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT IsRtmTcpMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT SetRtmUdpRecvTimeOut(LONG) override { return E_NOTIMPL; }
  HRESULT LogonWG(BSTR) override { return E_NOTIMPL; }
  HRESULT LogoutWG(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT ForceLogoutWG(BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT ForceLogonWG(BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT GetAgentState(BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT SetAgentState(BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_WGMember(BSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT EnumWGMember(BSTR, IEnumWGMember**) override { return E_NOTIMPL; }
  HRESULT GetWorkgroupConfig(LONG, A_WG_CONFIG_TYPE, VARIANT*) override { return E_NOTIMPL; }
  HRESULT CallMonitoring(A_CALLMONITORING_TYPE, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT CallMonitoringEx(A_CALLMONITORING_TYPE, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT RecordVoice(A_RECORDVOICE_TYPE, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT ExtActivityGreeting(A_ACTIVITY_METHOD, LONG) override { return E_NOTIMPL; }
  HRESULT RelocateExt(VARIANT_BOOL, BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT get_ExtPort(VARIANT*) override { return E_NOTIMPL; }
  HRESULT EnumExtPort(IEnumPortInfo**) override { return E_NOTIMPL; }
  HRESULT MMCDispatch(BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, LONG, LONG, A_MMC_TYPE, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT MMCSetAgentIdle(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT MMCRemoveCall(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT StorageConfig(A_CONFIG_ACTION_TYPE, A_CONFIG_DATA_TYPE, BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT EnableCantivoTrace(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT GetRemoteExt(BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT RelocateIPExt(BSTR, BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT CreateVMManagerEx(BSTR, BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT Upgrade(A_LOGON_TYPE, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT Degrade(A_LOGON_TYPE, BSTR) override { return E_NOTIMPL; }

  // ---- IConnectionPointContainer ----
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

  // Which creator serves a service type once its object exists; tests and later objects set them.
  using ServiceCreator = HRESULT (*)(CASession& session, IDispatch** out);
  static void SetServiceCreator(int32_t serviceType, ServiceCreator creator);

 private:
  friend class CAEvtProcessor;
  enum class ResultRule {
    kStrict,   // a non-zero result fails with 0x8004A100 + r
    kAny,      // any result is a success
    kLogon,    // RESP_RC_LOGIN_OK_UNSECURE_PWD counts as 0
    kPause,    // results 1..3000 give 0x8004A000 + r
    kTraced,   // a non-zero result is traced and otherwise ignored
  };
  struct Command {
    const char* name;  // the log name, "Cmd_ANSWER"
    int32_t code;
    int32_t location;
    bool longWait = false;   // 5 ms more than the response wait
    bool shortcut = false;   // S_OK right after the send when the answer goes the asynchronous way
    bool noWait = false;     // S_OK right after the send
    ResultRule rule = ResultRule::kStrict;
    int32_t pollMs = 50;
    const char* sendName = nullptr;  // the name in the send-failure line when it differs
    bool fixedSequence = false;      // send with `sequenceId` instead of the next of the process
    int32_t sequenceId = 0;
    bool wardlexShortcut = false;  // S_OK right after the send while A_OPT_FOR_WARDLEX is set
  };
  // The standard round trip. `onResponse` reads the accepted response (params rewound) and traces
  // the success line; its failure is returned as it is.
  HRESULT RoundTrip(const Command& c, CLinkParamList& params,
                    const std::function<HRESULT(int32_t location, int32_t result)>& onResponse);
  HRESULT Report(int textId, HRESULT hr);
  // Traces "<name> enum param error" and reports an unusable response.
  HRESULT ParamError(const char* name, int status);
  HRESULT ReportResult(int32_t result, HRESULT hr);
  // Holds the session mutex (when there is one) for a scope.
  class MutexHold;

  HRESULT LogonIpExtension(const char* extension);
  void DropSoftphone();
  void StopEventThread();
  void LeaveSessionList();
  // One recovery probe: 1002 when the server answered before `deadlineMs` or the quit event.
  int32_t ProbeOnce(platform::win::Event& quit, uint64_t deadlineMs);

  Conventions conventions_{"ASession"};
  std::atomic<bool> disposing_{false};
  std::atomic<bool> disposed_{false};
  std::atomic<bool> commandAsync_{false};
  SessionList* sessions_ = nullptr;
  CLineTable* lineTable_ = nullptr;
  mutable std::mutex stateMu_;  // guards link_ and evtProcessor_
  std::shared_ptr<SessionLink> link_;
  platform::com::ComPtr<IUnknown> accessRef_;
  CAAccess* accessPtr_ = nullptr;
  std::shared_ptr<CAEvtProcessor> evtProcessor_;
  std::atomic<int32_t> ownPad_{0};
  std::atomic<int32_t> logonType_{0};
  std::atomic<int32_t> keepAlive_{0};
  std::atomic<int32_t> eventFilter1_{kDefaultEventFilter1};
  std::atomic<int32_t> eventFilter2_{0};
  std::atomic<int32_t> rtmOverTcp_{0};
  std::atomic<int32_t> rtmTcpMode_{0};
  std::atomic<int32_t> rtmSingleResponse_{0};
  std::atomic<int32_t> pendingLineInfo_{-1};
  std::atomic<int32_t> ddrObjects_{0};
  std::atomic<uint32_t> voiceMailServer_{0};
  char ownNumber_[32] = {};
  char serverAddress_[128] = {};
  CServerVersion* serverVersion_ = nullptr;
  std::unique_ptr<platform::win::Mutex> mutex_;
  std::unique_ptr<RemoteExtMap> remoteExts_;
  ApcCallMap apcCalls_;
  ISoftphoneWrapper* softphone_ = nullptr;
  bool softphoneStarted_ = false;
  int32_t clientHandle_ = 0;
  SessionTiming timing_;
  SessionPlatform platform_;

  CDispatchEventPoint dispatchPoint_;
  platform::com::ConnectionPoint point2_;
  platform::com::ConnectionPoint point2Ex_;
};

}  // namespace vexacom
