// TApp: the client engine of the link control. It opens the framed session to the call-centre
// server, exchanges "Link." requests and their "Return" replies, keeps its copy of the server's
// model (U_AppModel.h) in step with the server's event messages, raises the 23 events, keeps
// cookies, and moves files both ways.
//
// Everything runs on the thread that made the engine, which must run a platform::ui message loop:
// the hidden window that event messages are posted to, the 100 ms timer that takes them from the
// session, and every operation. Requests block that thread while they wait for their reply and
// dispatch nothing meanwhile; events that arrive during a wait update the model at once and are
// raised once the loop runs again. The session client's worker is the only other thread.
//
// Texts (arguments, results and event arguments) are byte strings in the ANSI code page. An
// unexpected error (a number in a server message that is not decimal, a cookie of another type
// than text) raises ELinkError out of the operation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "U_AppModel.h"
#include "platform/ui/types.h"
#include "platform/win/registry.h"
#include "untZrForm.h"
#include "untZrHost.h"
#include "untZrSocketClient.h"

namespace platform::ui {
class MessageLoop;
}

namespace dunvel {

class TAppWindow;

class TApp {
 public:
  // The posted message that carries a received event to the hidden window (WM_USER + 100).
  static constexpr uint32_t kEventMessage = 1124;
  static constexpr uint32_t kTimerMs = 100;
  static constexpr uint32_t kReplyWaitMs = 30000;
  static constexpr int32_t kUploadChunk = 102400;

  // Made on the calling thread's message loop (std::logic_error without one). `stream` and
  // `startWorker` go to the session client (tests pass an in-memory stream and drive it).
  explicit TApp(std::unique_ptr<IByteStream> stream = nullptr, bool startWorker = true);
  // Closes a session that is still up; raises no event.
  ~TApp();
  TApp(const TApp&) = delete;
  TApp& operator=(const TApp&) = delete;

  // ---- Owner's settings ------------------------------------------------------------------------
  void SetHandler(TLinkEvent event, TLinkHandler handler);
  // The wait for the connect reply and for each request's reply (30 s).
  void SetReplyWaitMs(uint32_t ms) { replyWaitMs_ = ms; }
  // Not owned. Without one (the default) a server's update is refused.
  void SetUpdateInstaller(IUpdateInstaller* installer) { installer_ = installer; }
  // Not owned. Without one (the default) the clock is never set.
  void SetClockSetter(ISystemClockSetter* setter) { clockSetter_ = setter; }
  // strptime format of the server's "CurrentTime".
  void SetServerTimeFormat(std::string format) { timeFormat_ = std::move(format); }
  // When set (a UTF-8 folder, made when a download needs it), local file names of transfers are
  // relative names inside it: an absolute or drive path, a ".." or a link on the way raises
  // ELinkError, and no link is ever followed. Empty (the default): any local path.
  void SetTransferFolder(std::string folder) { transferFolder_ = std::move(folder); }
  // Where the client cookies live (the current user's "Software\Brondel\Dunvel\Cookies").
  void SetCookieKey(HKEY root, std::string subKey);

  const TLinkModel& Model() const { return model_; }
  TZrClientSocket& Socket() { return *socket_; }
  bool Connected() const { return connected_; }
  // Event messages posted to the hidden window and not yet dispatched.
  size_t PendingEvents() const { return posted_.size(); }

  // ---- Connection ------------------------------------------------------------------------------
  // Empty on success, otherwise a text for the user.
  std::string Link_ConnectServer(const std::string& Host, int32_t Port, int32_t SynchronizationTime);
  void Link_DisConnectServer();
  int32_t Link_GetState();
  std::string Link_GetClientIP();

  // ---- Event path ------------------------------------------------------------------------------
  // The 100 ms tick: at most one received message, or the disconnection of an ended session.
  void OnTimer();
  // Posts a copy of the message to the hidden window, then applies it to the model.
  void ProcessEvent(const std::string& text);
  // The hidden window's procedure; kEventMessage raises the event of one posted message.
  platform::ui::LRESULT OnWindowMessage(uint32_t message, platform::ui::WPARAM wParam, platform::ui::LPARAM lParam);

  // ---- Cookies and files -----------------------------------------------------------------------
  std::string Link_ReadClientCookie(const std::string& CookieName);
  void Link_WriteClientCookie(const std::string& CookieName, const std::string& Value);
  std::string Link_ReadServerCookie(const std::string& CookieName);
  void Link_WriteServerCookie(const std::string& CookieName, const std::string& Value);
  // Bytes to send, or -1.
  int32_t Link_StartUploadFile(const std::string& LocalFile, const std::string& ServerFile);
  // Bytes left, 0 when done, or -1. Once a request of the upload (its start or a chunk) has had
  // no answer or a refusal, or the page has connected to another server, -1 until the next
  // Link_StartUploadFile, which starts the server's file afresh.
  int32_t Link_UploadFileRest();
  int32_t Link_StartDownloadFile(const std::string& LocalFile, const std::string& ServerFile);
  // Bytes left, 0 when done, or -1. A -1 leaves the download where it was: the next call reads
  // the same chunk again.
  int32_t Link_DownloadFileRest();

  // ---- Extensions ------------------------------------------------------------------------------
  std::string Ext_GetCodeList(const std::string& Separator);
  std::string Ext_Assign(const std::string& ExtCode, const std::string& ExtPassword);
  void Ext_Deassign(const std::string& ExtCode);
  int32_t Ext_GetExtType(const std::string& ExtCode);
  int32_t Ext_GetCallState(const std::string& ExtCode);
  std::string Ext_GetLoginMode(const std::string& ExtCode);
  void Ext_SetLogoutOnLinkDisconnected(const std::string& ExtCode, int32_t Value);
  std::string Ext_GetExtName(const std::string& ExtCode);
  void Ext_SetExtName(const std::string& ExtCode, const std::string& Value);
  std::string Ext_GetExtWorkNo(const std::string& ExtCode);
  void Ext_SetExtWorkNo(const std::string& ExtCode, const std::string& Value);
  std::string Ext_GetExtCaller(const std::string& ExtCode);
  void Ext_SetExtCaller(const std::string& ExtCode, const std::string& Value);
  int32_t Ext_GetExtDoNotDisturb(const std::string& ExtCode);
  void Ext_SetExtDoNotDisturb(const std::string& ExtCode, int32_t Value);
  std::string Ext_GetCallInfo_CallSessionID(const std::string& ExtCode);
  int32_t Ext_GetCallInfo_CallIndex(const std::string& ExtCode);
  int32_t Ext_GetCallInfo_CallDirect(const std::string& ExtCode);
  std::string Ext_GetCallInfo_ANI(const std::string& ExtCode);
  std::string Ext_GetCallInfo_DNIS(const std::string& ExtCode);
  std::string Ext_GetCallInfo_OtherANI(const std::string& ExtCode);
  std::string Ext_GetCallInfo_OtherDNIS(const std::string& ExtCode);
  std::string Ext_GetCallInfo_OtherChannelData(const std::string& ExtCode);
  void Ext_SetCallInfo_OtherChannelData(const std::string& ExtCode, const std::string& OtherChannelData);
  std::string Ext_GetCallInfo_CallTime(const std::string& ExtCode);
  std::string Ext_GetCallInfo_ConnectTime(const std::string& ExtCode);
  std::string Ext_GetCallInfo_RecordFile(const std::string& ExtCode);
  std::string Ext_GetCallInfo_OtherCode(const std::string& ExtCode);
  int32_t Ext_GetCallInfo_OtherRole(const std::string& ExtCode);
  std::string Ext_GetCallInfo_TransferCode(const std::string& ExtCode);
  int32_t Ext_GetCallInfo_TransferRole(const std::string& ExtCode);
  std::string Ext_GetCallInfo_CallData(const std::string& ExtCode);
  int32_t Ext_GetCallInfo_LastCallResult(const std::string& ExtCode);
  std::string Ext_LoginToInnerChannel(const std::string& ExtCode, int32_t ChannelNo);
  std::string Ext_LoginToOutLineCode(const std::string& ExtCode, const std::string& OutLineCode);
  std::string Ext_Logout(const std::string& ExtCode);
  void Ext_AnswerCall(const std::string& ExtCode);
  void Ext_DropCall(const std::string& ExtCode);
  void Ext_MakeCall(const std::string& ExtCode, const std::string& DestCode);
  void Ext_Monitor(const std::string& ExtCode, const std::string& DestCode);
  void Ext_ForceInsert(const std::string& ExtCode, const std::string& DestCode);
  void Ext_ForceDropCall(const std::string& ExtCode, const std::string& DestCode);
  void Ext_PickUp(const std::string& ExtCode, const std::string& DestCode);
  void Ext_TransferCall(const std::string& ExtCode, const std::string& DestCode, const std::string& CallData,
                        const std::string& Options);
  void Ext_CancelTransfer(const std::string& ExtCode);
  void Ext_ThreeParty(const std::string& ExtCode);
  void Ext_SendMessage(const std::string& ExtCode, const std::string& DestCode, const std::string& Message);
  void Ext_PlayVoice(const std::string& ExtCode, const std::string& VoiceContext);
  void Ext_StopPlayVoice(const std::string& ExtCode);
  void Ext_RegQueue(const std::string& ExtCode, const std::string& QueueList);
  void Ext_UnRegQueue(const std::string& ExtCode, const std::string& QueueList);
  void Ext_CheckInQueue(const std::string& ExtCode);
  void Ext_CheckOutQueue(const std::string& ExtCode);
  void Ext_SetRelive(const std::string& ExtCode, const std::string& IVRCode, const std::string& CallData);

  // ---- Queues ----------------------------------------------------------------------------------
  std::string Queue_GetCodeList(const std::string& Separator);
  std::string Queue_Assign(const std::string& QueueCode);
  void Queue_Deassign(const std::string& QueueCode);
  std::string Queue_GetQueueName(const std::string& QueueCode);
  int32_t Queue_GetExtCount(const std::string& QueueCode);
  std::string Queue_GetExtCodeList(const std::string& QueueCode, const std::string& Separator);
  int32_t Queue_GetUserCount(const std::string& QueueCode);
  std::string Queue_GetUserIDList(const std::string& QueueCode, const std::string& Separator);
  std::string Queue_GetUserInfo_Code(const std::string& QueueCode, const std::string& UserID);
  int32_t Queue_GetUserInfo_Role(const std::string& QueueCode, const std::string& UserID);
  std::string Queue_GetUserInfo_EnterTime(const std::string& QueueCode, const std::string& UserID);

  // ---- Meeting rooms ---------------------------------------------------------------------------
  std::string MeetingRoom_GetCodeList(const std::string& Separator);
  std::string MeetingRoom_Assign(const std::string& MeetingRoomCode, const std::string& MeetingRoomPassword);
  void MeetingRoom_Deassign(const std::string& MeetingRoomCode);
  std::string MeetingRoom_GetMeetingRoomName(const std::string& MeetingRoomCode);
  int32_t MeetingRoom_GetMeetingRoomMode(const std::string& MeetingRoomCode);
  std::string MeetingRoom_GetMeetingRoomMemberIDList(const std::string& MeetingRoomCode, const std::string& Separator);
  std::string MeetingRoom_GetMeetingRoomInfo_MemberCode(const std::string& MeetingRoomCode, const std::string& MemberID);
  int32_t MeetingRoom_GetMeetingRoomInfo_MemberType(const std::string& MeetingRoomCode, const std::string& MemberID);
  int32_t MeetingRoom_GetMeetingRoomInfo_MemberRole(const std::string& MeetingRoomCode, const std::string& MemberID);
  std::string MeetingRoom_GetMeetingRoomInfo_EnterTime(const std::string& MeetingRoomCode, const std::string& MemberID);
  std::string MeetingRoom_GetMeetingRoomInfo_ChannelData(const std::string& MeetingRoomCode,
                                                         const std::string& MemberID);
  void MeetingRoom_MakeCall(const std::string& MeetingRoomCode, const std::string& DestCode, int32_t secTimeOut);
  void MeetingRoom_ClearMember(const std::string& MeetingRoomCode);
  void MeetingRoom_DeleteMember(const std::string& MeetingRoomCode, const std::string& MemberID);
  void MeetingRoom_LetSpeak(const std::string& MeetingRoomCode, const std::string& MemberID);
  void MeetingRoom_StopSpeak(const std::string& MeetingRoomCode, const std::string& MemberID);
  void MeetingRoom_MoveMember(const std::string& MeetingRoomCode, const std::string& MemberID,
                              const std::string& NewMeetingRoomCode);

  // ---- Trunk channels --------------------------------------------------------------------------
  std::string Trunk_GetChannelNoList(const std::string& Separator);
  std::string Trunk_Assign(int32_t ChannelNo);
  void Trunk_Deassign(int32_t ChannelNo);
  int32_t Trunk_GetChannelState(int32_t ChannelNo);
  std::string Trunk_GetChannelCode(int32_t ChannelNo);
  int32_t Trunk_GetChannelRole(int32_t ChannelNo);
  std::string Trunk_GetCallSessionID(int32_t ChannelNo);
  int32_t Trunk_GetCallDirect(int32_t ChannelNo);
  std::string Trunk_GetANI(int32_t ChannelNo);
  std::string Trunk_GetDNIS(int32_t ChannelNo);
  std::string Trunk_GetCallTime(int32_t ChannelNo);
  std::string Trunk_GetConnectTime(int32_t ChannelNo);
  std::string Trunk_GetOtherCode(int32_t ChannelNo);
  int32_t Trunk_GetOtherRole(int32_t ChannelNo);

  // ---- IVR channels ----------------------------------------------------------------------------
  std::string IVR_GetChannelNoList(const std::string& Separator);
  std::string IVR_Assign(int32_t ChannelNo);
  void IVR_Deassign(int32_t ChannelNo);
  int32_t IVR_GetCallState(int32_t ChannelNo);
  std::string IVR_GetCallInfo_CallSessionID(int32_t ChannelNo);
  int32_t IVR_GetCallInfo_CallIndex(int32_t ChannelNo);
  int32_t IVR_GetCallInfo_CallDirect(int32_t ChannelNo);
  std::string IVR_GetCallInfo_OtherANI(int32_t ChannelNo);
  std::string IVR_GetCallInfo_OtherDNIS(int32_t ChannelNo);
  std::string IVR_GetCallInfo_CallTime(int32_t ChannelNo);
  std::string IVR_GetCallInfo_ConnectTime(int32_t ChannelNo);
  std::string IVR_GetCallInfo_OtherCode(int32_t ChannelNo);
  int32_t IVR_GetCallInfo_OtherRole(int32_t ChannelNo);
  std::string IVR_GetCallInfo_TransferCode(int32_t ChannelNo);
  int32_t IVR_GetCallInfo_TransferRole(int32_t ChannelNo);
  std::string IVR_GetCallInfo_CallData(int32_t ChannelNo);
  std::string IVR_GetCallInfo_IVRCode(int32_t ChannelNo);

 private:
  using Fields = std::vector<std::pair<const char*, std::string>>;

  // Fills the shared form with "Link." + op and the fields, and sends it.
  void SendRequest(const std::string& op, const Fields& fields);
  // A command: sends when connected, waits for nothing.
  void Command(const std::string& op, const Fields& fields);
  // A request: false when not connected or when no reply came (the link is then closed). On true
  // the shared form holds the reply.
  bool Request(const std::string& op, const Fields& fields);
  // The assign of one kind: the "already bound" check, the request, the record from its reply.
  std::string Assign(const std::string& op, const Fields& fields, bool bound, const char* boundText,
                     void (TLinkModel::*add)(const TZrForm&));
  void Fire(TLinkEvent event, const TEventArgs& args);
  void StartTimer();
  void StopTimer();
  // The local file named by the caller: its native path, or with a transfer folder its relative
  // path inside it ('/' between the parts). "" when it cannot name a file; ELinkError when the
  // transfer folder refuses it.
  std::string LocalName(const std::string& localFile) const;
  // Opens a local file named by LocalName with `flags`, never through a link inside the transfer
  // folder (ELinkError), only a regular file; with `makeFolders` the missing folders on the way
  // are made. -1 when it cannot be opened.
  int OpenLocal(const std::string& name, int flags, bool makeFolders) const;

  platform::ui::MessageLoop* loop_ = nullptr;
  std::unique_ptr<TAppWindow> window_;
  TZrForm form_;
  std::unique_ptr<TZrClientSocket> socket_;
  TLinkModel model_;
  bool connected_ = false;
  // The server of the last Link_ConnectServer, as the page named it.
  std::string host_;
  int32_t port_ = 0;
  std::string clientIP_;
  uint32_t timerId_ = 0;
  std::array<TLinkHandler, kLinkEventCount> handlers_;
  // Copies of event messages posted to the window, by the number the message carries.
  std::map<uint64_t, std::string> posted_;
  uint64_t nextPost_ = 1;

  uint32_t replyWaitMs_ = kReplyWaitMs;
  IUpdateInstaller* installer_ = nullptr;
  ISystemClockSetter* clockSetter_ = nullptr;
  std::string timeFormat_ = kZrServerTimeFormat;
  std::string transferFolder_;
  HKEY cookieRoot_ = HKEY_CURRENT_USER;
  std::string cookieKey_ = "Software\\Brondel\\Dunvel\\Cookies";

  // Upload and download.
  std::string upLocal_;
  std::string upServer_;
  // The server the upload was started on.
  std::string upHost_;
  int32_t upPort_ = 0;
  // Bytes left to send, or kUploadBroken.
  static constexpr int32_t kUploadBroken = -1;
  int32_t uploadRest_ = 0;
  std::string downLocal_;
  std::string downServer_;
  int32_t downloadRest_ = 0;
  int32_t downloadPosition_ = 0;
};

}  // namespace dunvel
