// CASession, the object behind ASession / IASession: one logon of one extension over one link to
// the PBX server. It owns the link and its socket, runs the event thread, serialises its commands
// with the session mutex and fires its notifications to the sinks of three connection points.
//
// The members of IASession whose features are not here yet answer E_NOTIMPL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "call_info.h"
#include "casocket.h"
#include "com_object.h"
#include "event_records.h"
#include "events/event_seams.h"
#include "events/notification.h"
#include "line_table.h"
#include "link_packet.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/win/event.h"
#include "platform/win/mutex.h"
#include "remote_ext.h"
#include "rtm/rtm_data_events.h"
#include "session/async_processor.h"
#include "session/session_anchor.h"
#include "session/session_records.h"
#include "session/session_rtm.h"
#include "session/session_settings.h"
#include "vexa_link.h"

namespace vexacom {

class CAAccess;
class CAEvtProcessor;
class CEnumPort;
struct RoutingRequestMap;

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
  HRESULT Cmd_GET_SYSCONFIG(int32_t type, IDispatch** out);
  HRESULT Cmd_GET_REMOTEEXT(const char* extension);
  // The call-information query of a line (both pads the same when asked through IASession).
  HRESULT QueryCallInfo(int32_t linePad, int32_t askedPad);

  // ---- commands of the session operations ----
  HRESULT CMD_APC_CONNECT_BRIDGE(bool host, int32_t pad, int32_t bridge, int32_t connectionType);
  HRESULT CMD_APC_DISCONNECT_BRIDGE(int32_t callSession, int32_t pad, int32_t bridge);
  HRESULT CMD_APC_PLAY_TONE(int32_t callSession, int32_t pad, int32_t toneType, int32_t count);
  HRESULT Cmd_Get_LineVMInfo(int32_t pad);
  HRESULT Cmd_Set_AccountCode(const char* accountCode);
  HRESULT CMD_MWI_UPDATE(const char* text);

  // ---- extended commands (session_extended.cpp) ----
  HRESULT Cmd_QUEUE(int32_t operation, const void* record, int32_t length);
  HRESULT Cmd_SET_Q_CALL_PRIORITY(int32_t session, int32_t workgroupPad, int32_t priority);
  HRESULT Cmd_MGR_RELOCATE_EXT(bool remove, const char* extension, const char* port);
  HRESULT Cmd_MGR_RELOCATE_IPEXT(const char* oldExtension, const char* newExtension, const char* oldPassword,
                                 const char* newPassword, const char* address);
  HRESULT Cmd_UPDATE_CALLINFO(int32_t callPad, const char* name);
  struct MmcDispatch {
    const char* callerId = nullptr;
    const char* callerName = nullptr;
    const char* userData = nullptr;
    const char* urlHistory = nullptr;
    const char* formData = nullptr;
    const char* destination = nullptr;
    const char* ivrData = nullptr;
    int32_t time = 0;
    int32_t priority = 0;
    int32_t mmcType = 0;
  };
  HRESULT Cmd_MMC(const MmcDispatch& request, int32_t* session);
  HRESULT Cmd_MMC(int32_t agentPad, bool success);
  HRESULT Cmd_MMC_RemoveCall(int32_t session, int32_t workgroupPad);
  HRESULT Cmd_STORAGE(const char* request, std::string* value);
  HRESULT Cmd_APC_MAKECALL(const char* destination, const char* accountCode, int32_t toneDetection,
                           const char* callerNumber, int32_t trunkPad);
  HRESULT Cmd_GET_EXTCONFIG_OCR(int32_t kind, const char* number, std::string* out);
  HRESULT Cmd_GET_LINEPORT(VARIANT* out);
  void Process_GET_LINEPPORT(int32_t location, CLinkParamList& params, CEnumPort& ports);
  HRESULT Cmd_CALLPICKUP(int32_t type, int32_t session, const char* workgroup);
  HRESULT CMD_GET_WG_CONFIG(int32_t workgroupPad, int32_t kind);

  // ---- session helpers ----
  int32_t FindLinePadByNumber(const char* number);
  // The APC call map's helpers; each gives -1 for an unknown call handle or a missing argument.
  // A copy of the call's record (0).
  int32_t GetAPCCallInfoFromHandle(int32_t handle, ApcCallRecord* out);
  // Clears the digits held and stores the collection switch (0).
  int32_t EnableAPCCollectDigit(int32_t handle, int32_t enable);
  // Appends a digit while collection is on (0).
  int32_t APCCollectDigit(int32_t handle, char digit);
  // The digits held, as a terminated text cut to `size` - 1 bytes, then cleared; the number of
  // digits.
  int32_t GetAPCCollectDigit(int32_t handle, char* out, size_t size);
  // The pad of the first line with a non-zero pad whose number is exactly this text and whose type
  // is one of `types` (empty: any type); 0 when none.
  int32_t FindLinePadExact(const char* number, std::initializer_list<int32_t> types = {});
  int32_t GetLineState(int32_t pad);
  int32_t WaitLineState(int32_t count, const int32_t* states, int32_t pad, uint32_t ms);
  bool IsSetRTM(int32_t pad);
  bool IsRemoteExt(const char* number);
  void RemoteDeletedRemoteExt(const char* number);
  void UpdateLineDepartmentName(int32_t pad, const char* text, size_t size);
  int32_t Parse_SYSCONFIG_TYPE_VMSERVER(CLinkParamList& params);
  // A remote extension's new state {text extension, int state} or activity {text extension, int
  // id, text name} into its record, then the client's notice of the change. False for a parameter
  // of another type (nothing changes, no notice) or an unknown number (notice only).
  bool Process_REMOTEEXT_STCHG(CLinkParamList& params);
  bool Process_REMOTEEXT_ACTCHG(CLinkParamList& params);
  uint32_t VoiceMailServer() const { return voiceMailServer_.load(); }

  // ---- voice mail ----
  HRESULT Notify_VM_SERVICESTATE_EVENT(int32_t state);
  HRESULT Notify_VMUPDATE(int32_t count);
  HRESULT Notify_VM_CMD_RESULT_EVENT(int32_t command, int32_t state, const std::string& fileName,
                                     const std::string& extension, int32_t value);
  // The voice-mail manager connected for `extension` (the own number when null), in *out.
  HRESULT CreateVMManager(const char* extension, IDispatch** out);

  // ---- asynchronous responses ----
  HRESULT Notify_AsyncCommandResponse_Result(const AsyncResult& result);
  CAsyncCmdResponseProcessor* AsyncProcessor() const { return asyncProcessor_.get(); }

  // Makers of the objects the operations hand out whose classes live elsewhere; each class
  // installs its own.
  using LineObjectMaker = HRESULT (*)(CASession& session, int32_t pad, IALine** out);
  using RemoteExtObjectMaker = HRESULT (*)(const std::vector<RemoteExtRecord>& records, IDispatch** out);
  static void SetLineObjectMaker(LineObjectMaker maker);
  static void SetRemoteExtObjectMaker(RemoteExtObjectMaker maker);
  // ---- advanced port control (no session mutex; several may run at once) ----
  HRESULT Cmd_APC_MAKE_CALL(const char* destination, const char* accountCode, int32_t toneDetection,
                            const char* callerNumber, int32_t* handle);
  HRESULT Cmd_APC_RING_EXT(int32_t ringType, const char* destination, int32_t* handle);
  HRESULT Cmd_APC_DROP_CALL(int32_t sessionId, int32_t handle);
  HRESULT Cmd_APC_TRANSFER_CALL(int32_t sessionId, int32_t handle, int32_t transferType, int32_t target,
                                const char* destination, int32_t timeout, int32_t priority);
  HRESULT Cmd_APC_PLAY_VOICE(int32_t sessionId, int32_t handle, const char* cutoff, const char* file,
                             int32_t sequenceNumber);
  HRESULT CMD_APC_PLAY_VOICE2(int32_t sessionId, int32_t handle, const char* cutoff, const char* file,
                              int32_t sequenceNumber, int32_t offset);
  HRESULT Cmd_APC_PLAY_FILES(int32_t sessionId, int32_t handle, int32_t sequenceNumber, const char* cutoff,
                             const char* path, const char* file);
  HRESULT Cmd_APC_STOP_PLAY_VOICE(int32_t sessionId, int32_t handle, int32_t stopType);
  HRESULT Cmd_APC_RECORD_VOICE(int32_t sessionId, int32_t handle, const char* cutoff, const char* file,
                               int32_t sequenceNumber, int32_t recordMode);
  HRESULT Cmd_APC_STOP_RECORD_VOICE(int32_t sessionId, int32_t handle, int32_t stopType);
  HRESULT Cmd_APC_PLAY_DTMF(int32_t sessionId, int32_t handle, const char* digits);
  HRESULT Cmd_APC_SWITCH_MUSIC(int32_t sessionId, int32_t handle, int32_t mode);
  // `buffer` holds kApcDataChars characters and a terminator.
  static constexpr size_t kApcDataChars = 1024;
  HRESULT Cmd_APC_GET_DATA(int32_t sessionId, int32_t handle, int32_t dataKind, char* buffer);
  HRESULT Cmd_APC_SET_DATA(int32_t sessionId, int32_t handle, int32_t dataKind, const char* text);
  HRESULT Cmd_APC_CONNECT_CALL(int32_t sessionId, int32_t callerHandle, int32_t calleeHandle);
  HRESULT CMD_APC_SNATCH_LINE(int32_t linePad, int32_t* otherPad);
  HRESULT CMD_APC_CALLREJECT_SET(int32_t sessionId, int32_t handle, int32_t holdOnTime, int32_t enable);
  HRESULT CMD_APC_ANSWER_CALL(int32_t handle);
  HRESULT CMD_APC_REJECT_CALL(int32_t handle, int32_t cause);
  HRESULT CMD_APC_PASS_CALL(int32_t handle);
  HRESULT Cmd_APC_SEND_FAX(int32_t sessionId, int32_t handle, const char* file, const char* localId,
                           const char* remoteId, int32_t faxTag);
  HRESULT Cmd_APC_RECEIVE_FAX(int32_t sessionId, int32_t handle, const char* file, int32_t faxTag);
  HRESULT Cmd_APC_CANCEL_FAX(int32_t sessionId, int32_t handle, int32_t reason);

  // ---- configuration (the kinds' parsers and serialisers: config_kinds.h) ----
  // `record` holds 200 bytes.
  HRESULT GetSysMultiCastAddress(uint8_t* record);
  HRESULT Cmd_GET_EXTCONFIG(int32_t type, IDispatch** out, int32_t location);
  // Type -1 takes the activity value in place of the object.
  HRESULT Cmd_SET_EXTCONFIG(int32_t type, IDispatch* object, int32_t location, int32_t activity = 0);

  // ---- monitoring, workgroups, agents and voice-mail lists (records: session_records.h) ----
  HRESULT Cmd_REALTIMEMONITOR(int32_t count, const RtmEntry9* entries, VARIANT_BOOL moreInformation);
  HRESULT Cmd_REALTIMEMONITOR(int32_t count, const RtmEntry10* entries, VARIANT_BOOL moreInformation);
  HRESULT Cmd_SET_MONITORENTRY(int32_t count, const MonitorEntrySent* entries);
  HRESULT Cmd_GET_MONITORENTRY(IMonitorEntryList* list);
  HRESULT Cmd_CALLMONITORING(int32_t type, int32_t workgroupPad, int32_t agentPad);
  HRESULT Cmd_CALLMONITORINGEX(int32_t type, int32_t workgroupPad, int32_t agentPad, int32_t monitorPad);
  HRESULT Cmd_VOICE_RECORD(int32_t type, int32_t workgroupPad, int32_t agentPad, int32_t recordPad);
  HRESULT Cmd_LOGONWG(const char* workgroup, int32_t workgroupPad);
  HRESULT Cmd_LOGOUTWG(const char* workgroup, int32_t workgroupPad, int32_t reasonCode);
  HRESULT Cmd_FORCELOGOUTWG(int32_t workgroupPad, int32_t agentPad, int32_t direction);
  HRESULT Cmd_GET_WORKGROUPINFO(int32_t workgroupPad, const WorkgroupInfoSink& sink);
  HRESULT Cmd_GET_ALLWORKGROUPINFO(std::vector<WGMemberRecord>* members);
  HRESULT Cmd_GET_AGENTSTATE(int32_t workgroupPad, const AgentStateSink& sink);
  HRESULT Cmd_SET_AGENTSTATE(int32_t workgroupPad, VARIANT_BOOL ready);
  HRESULT Cmd_DO_ACTIVITY_ACTION(int32_t method, int32_t index);
  // S_OK with `*table` empty when the response carries no record.
  HRESULT CMD_GET_REASONCODE(std::vector<uint8_t>* table);
  HRESULT CMD_GET_VMDLISTID(IDistributionLists* lists);
  // `*found` tells whether the server answered with an entry.
  HRESULT Cmd_GET_VMDLISTENTRY(int32_t listType, const char* listNumber, const char* listName,
                               DistributionListEntry* entry, bool* found);
  HRESULT Cmd_SET_VMDLIST(int32_t listType, const char* listNumber, const DistributionListEntry* entry);
  HRESULT CMD_SEND_VM(int32_t flags, const char* messagePath, int32_t addNote, const DistributionListEntry* entry,
                      int32_t senderPad);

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
  HRESULT Notify_NEEDACC_EVENT(int32_t pad, bool needed);
  // A real-time-monitor notification of this event type (its EventFilter1 bit); the directory
  // and cumulative records (`subscribedOnly`) only while the line of their first word is
  // subscribed.
  HRESULT Notify_RTM(int32_t eventType, const uint8_t* record, int32_t n, bool subscribedOnly);
  // An EV_CODE_RTM_DATA event: the older or the newer record family by the server's version.
  void Process_RTM_DATA(int32_t location, CLinkParamList& params);
  HRESULT Notify_RMEXT_STCHG_EVENT(const std::string& extension, int32_t state);
  HRESULT Notify_RMEXT_ACTCHG_EVENT(const std::string& extension, int32_t activityId, const std::string& name);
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
  // Disposed or being disposed, or held only by its own threads finishing their work (a client's
  // last reference has gone): such a session calls no sink.
  bool Abandoned() const { return disposing_.load() || refs_.load() <= threadRefs_.load(); }
  CLineTable* LineTable() const { return lineTable_; }
  CServerVersion* ServerVersion() const { return serverVersion_; }
  CAAccess* Access() const { return accessPtr_; }
  std::shared_ptr<SessionLink> Link() const;
  RemoteExtMap* RemoteExts() { return remoteExts_.get(); }
  ApcCallMap& ApcCalls() { return apcCalls_; }
  int32_t LiveDdrObjects() const { return ddrObjects_.load(); }
  // A routing service object the session made is gone.
  void ReleaseDdrObject() { ddrObjects_.fetch_sub(1); }
  // The routing-request map (call session id -> tag) the session's requests share.
  std::shared_ptr<RoutingRequestMap> RoutingRequests() const { return routingRequests_; }
  const SessionTiming& Timing() const { return timing_; }
  // The pending line-information sequence id of the event thread (-1 none).
  std::atomic<int32_t>& PendingLineInfo() { return pendingLineInfo_; }
  bool HasEventThread() const;
  // The weak reference that objects outliving the session hold; detached by Dispose.
  std::shared_ptr<SessionAnchor> Anchor() const { return anchor_; }
  // The real-time-monitor side of the session (its subscription manager), made at logon and
  // deleted by Dispose; null outside that time.
  struct RtmSide {
    std::shared_ptr<SessionLink> link;  // kept while the manager's thread may use it
    std::unique_ptr<CSessionRtm> rtm;
    ~RtmSide() { rtm.reset(); }
  };
  std::shared_ptr<RtmSide> Rtm() const;
  // The softphone of an IP-extension logon; null for other sessions.
  ISoftphoneWrapper* Softphone() const { return softphone_; }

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
  // Session operations (session_operations.cpp).
  HRESULT get_Socket(LONG* pVal) override;
  HRESULT get_MyLineNum(BSTR* pVal) override;
  HRESULT get_MyLine(IALine** ppLine) override;
  HRESULT get_Lines(VARIANT LineType, VARIANT* pVal) override;
  HRESULT EnumLine(VARIANT LineType, IEnumLine** ppEnum) override;
  HRESULT FindLine(BSTR LineNum, IALine** ppLine) override;
  HRESULT FindLineFromPad(LONG hPad, IALine** ppLine) override;
  HRESULT GetLineInfo(BSTR LineNum) override;
  HRESULT GetLineInfoFromPad(LONG hPad) override;
  HRESULT ResetLine(LONG hPad) override;
  HRESULT GetExtraCallInfo(LONG hCallPad, IAExtraCallInfo** ppInfo) override;
  HRESULT GetLineExtraCallInfo(LONG hLinePad, LONG hCallPad, IAExtraCallInfo** ppInfo) override;
  HRESULT GetSessionExtraCallInfo(LONG hLinePad, LONG hSession) override;
  HRESULT GetLineVMInfo(LONG hPad) override;
  HRESULT get_TimeStamp(LONG* pVal) override;
  HRESULT GetMyMeetMeCallInfo() override;
  HRESULT SetCallerName(LONG hCallPad, BSTR Name) override;
  HRESULT IsRtmTcpMode(VARIANT_BOOL* pVal) override;
  HRESULT SetRtmUdpRecvTimeOut(LONG Seconds) override;
  HRESULT GetWorkgroupConfig(LONG hWGPad, A_WG_CONFIG_TYPE Type, VARIANT* pVal) override;
  HRESULT RelocateExt(VARIANT_BOOL Remove, BSTR ExtNum, VARIANT Port) override;
  HRESULT get_ExtPort(VARIANT* pVal) override;
  HRESULT EnumExtPort(IEnumPortInfo** ppEnum) override;
  HRESULT MMCDispatch(BSTR CallerID, BSTR CallerName, BSTR DestNumber, BSTR URLHistory, BSTR FormData, BSTR IVRData, BSTR UserData, LONG Time, LONG Priority, A_MMC_TYPE Type, LONG* pSession) override;
  HRESULT MMCSetAgentIdle(LONG hPad, VARIANT_BOOL Success) override;
  HRESULT MMCRemoveCall(LONG hSession, LONG hWGPad) override;
  HRESULT StorageConfig(A_CONFIG_ACTION_TYPE Action, A_CONFIG_DATA_TYPE Type, BSTR Param, BSTR* pValue) override;
  HRESULT GetRemoteExt(BSTR ExtNum, IDispatch** ppRemoteExt) override;
  HRESULT Upgrade(A_LOGON_TYPE Type, BSTR Workgroup, BSTR Password) override;
  HRESULT Degrade(A_LOGON_TYPE Type, BSTR Workgroup) override;

  // Monitoring subscriptions (session_rtm_members.cpp).
  HRESULT get_MonitorEntries(IAMonitorEntries** ppEntries) override;
  HRESULT put_MonitorEntries(IAMonitorEntries* pEntries) override;
  HRESULT SetRTMEntry(IARTMEntries* pEntries) override;
  HRESULT SetRTMEntryEx(IARTMEntries* pEntries, VARIANT_BOOL bMoreInfo) override;
  HRESULT SetTcpRTMEntry(IARTMEntries* pEntries, VARIANT_BOOL bMoreInfo) override;
  HRESULT LogonWG(BSTR) override;
  HRESULT LogoutWG(BSTR, LONG) override;
  HRESULT ForceLogoutWG(BSTR, BSTR) override;
  HRESULT ForceLogonWG(BSTR, BSTR) override;
  HRESULT GetAgentState(BSTR, IDispatch**) override;
  HRESULT SetAgentState(BSTR, VARIANT_BOOL) override;
  HRESULT get_WGMember(BSTR Workgroup, VARIANT* pVal) override;
  HRESULT EnumWGMember(BSTR Workgroup, IEnumWGMember** ppEnum) override;
  HRESULT CallMonitoring(A_CALLMONITORING_TYPE, BSTR, BSTR) override;
  HRESULT CallMonitoringEx(A_CALLMONITORING_TYPE, BSTR, BSTR, BSTR) override;
  HRESULT RecordVoice(A_RECORDVOICE_TYPE, BSTR, BSTR, BSTR) override;
  HRESULT ExtActivityGreeting(A_ACTIVITY_METHOD, LONG) override;
  HRESULT EnableCantivoTrace(VARIANT_BOOL enable) override;
  HRESULT RelocateIPExt(BSTR, BSTR, BSTR, BSTR, BSTR) override;
  HRESULT CreateVMManagerEx(BSTR bstrExtension, BSTR bstrPassword, IDispatch** ppVMManager) override;

  // ---- IConnectionPointContainer ----
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

  // Which creator serves a service type once its object exists; tests and later objects set them.
  using ServiceCreator = HRESULT (*)(CASession& session, IDispatch** out);
  static void SetServiceCreator(int32_t serviceType, ServiceCreator creator);

 private:
  friend class CAEvtProcessor;
  friend class SessionAnchor;
  friend class SessionThreadRef;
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
    bool noMutex = false;          // advanced port control: the session mutex is not taken
    bool apcSkip = false;          // S_OK right after the send while the link drops the code's answers
    int32_t failPad = -1;          // a pad the failure lines name (", on Pad: %d")
    const char* resultName = nullptr;  // the name in the result line when it differs
    uint32_t pauseBeforeFetchMs = 0;   // a pause between the wait and the fetch
  };
  // The standard round trip. `onResponse` reads the accepted response (params rewound) and traces
  // the success line; its failure is returned as it is.
  HRESULT RoundTrip(const Command& c, CLinkParamList& params,
                    const std::function<HRESULT(int32_t location, int32_t result)>& onResponse);
  HRESULT Report(int textId, HRESULT hr);
  // An advanced-port-control command of this session: no mutex, skipped answers, the handle in
  // its failure lines, any result handed to the reader.
  Command ApcCommand(const char* name, int32_t code, int32_t handle) const;
  // The steps of a command that reads a series of responses: the send (with the session mutex
  // already held by the caller), one wait and fetch (no wait when `wait` is false), and the mapping
  // of a non-zero result.
  HRESULT SeriesSend(const Command& c, int32_t seq, CLinkParamList& params, std::shared_ptr<SessionLink>* link);
  HRESULT SeriesFetch(const Command& c, int32_t seq, SessionLink& link, CLinkParamList& params, int32_t* location,
                      int32_t* result, bool wait = true);
  HRESULT SeriesResult(const Command& c, int32_t result);
  int32_t Generation() const;
  // Both forms of the real-time-monitor request: `commandForm` for the 10-byte entries.
  HRESULT RealTimeMonitor(int32_t count, const void* entries, size_t entrySize, const std::vector<uint8_t>& operations,
                          bool commandForm, VARIANT_BOOL moreInformation);
  // The result of an advanced-port-control answer: S_OK for 0, else traced and reported.
  HRESULT ApcResult(const char* name, int32_t result, int32_t handle);
  // A port-control command whose answer carries nothing that is read; `success` (when given) is
  // traced with the handle.
  HRESULT ApcPlain(const char* name, int32_t code, int32_t handle, CLinkParamList& params, const char* success);
  // PLAY_VOICE, and PLAY_VOICE2 when an offset is given.
  HRESULT ApcPlayVoice(const char* name, int32_t code, int32_t sessionId, int32_t handle, const char* cutoff,
                       const char* file, int32_t sequenceNumber, const int32_t* offset);
  // Traces "<name> enum param error" and reports an unusable response.
  HRESULT ParamError(const char* name, int status);
  HRESULT ReportResult(int32_t result, HRESULT hr);
  // Holds the session mutex (when there is one) for a scope.
  class MutexHold;

  HRESULT LogonIpExtension(const char* extension);
  HRESULT MakeLine(int32_t pad, IALine** out);
  // The pads of the lines with a non-zero pad, of `type` unless it is -1.
  std::vector<int32_t> LinePads(int32_t type);
  // The line type a `Lines`/`EnumLine` argument asks for: -1 for all; DISP_E_TYPEMISMATCH.
  static HRESULT LineTypeArgument(const VARIANT& type, int32_t* out);
  // New line objects for the lines a `Lines`/`EnumLine` argument selects (each with a reference
  // for the caller, also when a later one fails).
  HRESULT MakeLines(const VARIANT& type, std::vector<IALine*>* lines);
  void StartAsyncProcessor();
  // Makes the real-time-monitor side over `link` (logon).
  void MakeRtmSide(const std::shared_ptr<SessionLink>& link);
  // The subscriptions of `entries` to the real-time-monitor command (older servers) or to the
  // manager, with `tcpFlag` for the manager's request.
  HRESULT SubmitRtmEntries(IARTMEntries* entries, VARIANT_BOOL moreInformation, int32_t tcpFlag);
  void StopAsyncProcessor();
  // Stops the event thread or the asynchronous-response thread, waiting for it at most `waitMs`.
  static void StopSessionThread(CAThread& thread, uint32_t waitMs);
  void DropSoftphone();
  void StopEventThread();
  void LeaveSessionList();
  // One recovery probe: 1002 when the server answered before `deadlineMs` or the quit event.
  int32_t ProbeOnce(platform::win::Event& quit, uint64_t deadlineMs);

  Conventions conventions_{"ASession"};
  std::atomic<bool> disposing_{false};
  // The references its own threads hold (SessionAnchor::Hold).
  std::atomic<ULONG> threadRefs_{0};
  std::atomic<bool> disposed_{false};
  std::atomic<bool> commandAsync_{false};
  SessionList* sessions_ = nullptr;
  CLineTable* lineTable_ = nullptr;
  mutable std::mutex stateMu_;  // guards link_ and evtProcessor_
  std::shared_ptr<SessionLink> link_;
  platform::com::ComPtr<IUnknown> accessRef_;
  CAAccess* accessPtr_ = nullptr;
  std::shared_ptr<CAEvtProcessor> evtProcessor_;
  std::shared_ptr<CAsyncCmdResponseProcessor> asyncProcessor_;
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
  std::shared_ptr<RoutingRequestMap> routingRequests_;
  std::atomic<uint32_t> voiceMailServer_{0};
  char ownNumber_[32] = {};
  std::string ownPassword_;  // for a later logon of the same extension (Upgrade)
  char serverAddress_[128] = {};
  CServerVersion* serverVersion_ = nullptr;
  std::unique_ptr<platform::win::Mutex> mutex_;
  std::unique_ptr<RemoteExtMap> remoteExts_;
  ApcCallMap apcCalls_;
  // The real-time-monitor records' merge and its notifications, made on the event thread at the
  // first record.
  std::unique_ptr<IRtmEventSink> rtmSink_;
  std::unique_ptr<CRtmDataEvents> rtmEvents_;
  std::shared_ptr<RtmSide> rtmSide_;  // guarded by stateMu_
  std::shared_ptr<SessionAnchor> anchor_ = std::make_shared<SessionAnchor>(this);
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
