// TDunvel: the link control's scripting face. Every method of IDunvel hands its arguments to the
// link engine operation of the same name (texts converted between BSTR and the ANSI code page)
// and returns its result in `rt`; every engine notification becomes an event of IDunvelEvents.
// The control has no window at run time; its form is a hidden 32 x 32 window.
//
// A page can script the control, so its file transfers stay inside one folder (TransferFolder):
// local names are relative names there, anything else fails the call.
//
// The engine lives from creation until the container lets go of its last event sink; from then
// on every method fails with E_UNEXPECTED and a description. An engine error (ELinkError, or any
// other exception) ends the method with E_FAIL and the error's message as the description; a
// string `rt` then stays empty.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Dunvel2008.h"
#include "U_App.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "untActiveForm.h"

namespace dunvel {

// OLE miscellaneous status of the class: invisible at run time.
constexpr uint32_t kDunvelOleMisc = 0x400;
constexpr const char* kDunvelProgId = "Dunvel2008.Dunvel";

class TDunvel : public platform::com::ObjectRoot<platform::com::DispatchImpl<IDunvel>,
                                                 platform::com::SupportErrorInfo<IDunvel>,
                                                 platform::com::ConnectionPointContainer> {
 public:
  // Hands the engine to the test before it is used (an in-memory session, a short reply wait).
  using EngineFactory = std::function<std::unique_ptr<TApp>()>;
  static void SetEngineFactoryForTests(EngineFactory factory);

  // The folder file transfers are confined to: $VX_DUNVEL_TRANSFER_DIR, else "Dunvel2008" in the
  // user's application-data folder below the data root.
  static std::string TransferFolder();

  TDunvel();
  ~TDunvel();
  HRESULT FinalConstruct();
  void FinalRelease();

  // The engine, or null once released (tests).
  TApp* Engine() { return app_.get(); }
  cccontrols::TActiveForm* Form() { return form_.get(); }

  HRESULT get_Visible(VARIANT_BOOL* pVal) override;
  HRESULT put_Visible(VARIANT_BOOL Value) override;
  HRESULT get_Active(VARIANT_BOOL* pVal) override;

  // IDunvel, in slot order: each forwards to the engine operation of its name.
  HRESULT Link_ConnectServer(BSTR Host, LONG Port, LONG SynchronizationTime, BSTR* rt) override;
  HRESULT Link_DisConnectServer() override;
  HRESULT Link_GetState(LONG* rt) override;
  HRESULT Link_ReadClientCookie(BSTR CookieName, BSTR* rt) override;
  HRESULT Link_WriteClientCookie(BSTR CookieName, BSTR Value) override;
  HRESULT Link_ReadServerCookie(BSTR CookieName, BSTR* rt) override;
  HRESULT Link_WriteServerCookie(BSTR CookieName, BSTR Value) override;
  HRESULT Link_StartUploadFile(BSTR LocalFile, BSTR ServerFile, LONG* rt) override;
  HRESULT Link_UploadFileRest(LONG* rt) override;
  HRESULT Link_StartDownloadFile(BSTR LocalFile, BSTR ServerFile, LONG* rt) override;
  HRESULT Link_DownloadFileRest(LONG* rt) override;
  HRESULT Link_GetClientIP(BSTR* rt) override;
  HRESULT Ext_GetCodeList(BSTR Separator, BSTR* rt) override;
  HRESULT Ext_Assign(BSTR ExtCode, BSTR ExtPassword, BSTR* rt) override;
  HRESULT Ext_Deassign(BSTR ExtCode) override;
  HRESULT Ext_GetExtType(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_GetCallState(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_GetLoginMode(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_SetLogoutOnLinkDisconnected(BSTR ExtCode, LONG Value) override;
  HRESULT Ext_GetExtName(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_SetExtName(BSTR ExtCode, BSTR Value) override;
  HRESULT Ext_GetExtWorkNo(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_SetExtWorkNo(BSTR ExtCode, BSTR Value) override;
  HRESULT Ext_GetExtCaller(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_SetExtCaller(BSTR ExtCode, BSTR Value) override;
  HRESULT Ext_GetExtDoNotDisturb(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_SetExtDoNotDisturb(BSTR ExtCode, LONG Value) override;
  HRESULT Ext_GetCallInfo_CallSessionID(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_CallIndex(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_GetCallInfo_CallDirect(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_GetCallInfo_ANI(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_DNIS(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_OtherANI(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_OtherDNIS(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_OtherChannelData(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_SetCallInfo_OtherChannelData(BSTR ExtCode, BSTR OtherChannelData) override;
  HRESULT Ext_GetCallInfo_CallTime(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_ConnectTime(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_RecordFile(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_OtherCode(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_OtherRole(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_GetCallInfo_TransferCode(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_TransferRole(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_GetCallInfo_CallData(BSTR ExtCode, BSTR* rt) override;
  HRESULT Ext_GetCallInfo_LastCallResult(BSTR ExtCode, LONG* rt) override;
  HRESULT Ext_LoginToInnerChannel(BSTR ExtCode, LONG ChannelNo, BSTR* rt) override;
  HRESULT Ext_LoginToOutLineCode(BSTR ExtCode, BSTR OutLineCode, BSTR* rt) override;
  HRESULT Ext_Logout(BSTR ExtCode) override;
  HRESULT Ext_AnswerCall(BSTR ExtCode) override;
  HRESULT Ext_DropCall(BSTR ExtCode) override;
  HRESULT Ext_MakeCall(BSTR ExtCode, BSTR DestCode) override;
  HRESULT Ext_Monitor(BSTR ExtCode, BSTR DestCode) override;
  HRESULT Ext_ForceInsert(BSTR ExtCode, BSTR DestCode) override;
  HRESULT Ext_ForceDropCall(BSTR ExtCode, BSTR DestCode) override;
  HRESULT Ext_PickUp(BSTR ExtCode, BSTR DestCode) override;
  HRESULT Ext_TransferCall(BSTR ExtCode, BSTR DestCode, BSTR CallData, BSTR Options) override;
  HRESULT Ext_CancelTransfer(BSTR ExtCode) override;
  HRESULT Ext_ThreeParty(BSTR ExtCode) override;
  HRESULT Ext_SendMessage(BSTR ExtCode, BSTR DestCode, BSTR Message) override;
  HRESULT Ext_PlayVoice(BSTR ExtCode, BSTR VoiceContext) override;
  HRESULT Ext_StopPlayVoice(BSTR ExtCode) override;
  HRESULT Ext_RegQueue(BSTR ExtCode, BSTR QueueList) override;
  HRESULT Ext_UnRegQueue(BSTR ExtCode, BSTR QueueList) override;
  HRESULT Ext_CheckInQueue(BSTR ExtCode) override;
  HRESULT Ext_CheckOutQueue(BSTR ExtCode) override;
  HRESULT Ext_SetRelive(BSTR ExtCode, BSTR IVRCode, BSTR CallData) override;
  HRESULT Queue_GetCodeList(BSTR Separator, BSTR* rt) override;
  HRESULT Queue_Assign(BSTR QueueCode, BSTR* rt) override;
  HRESULT Queue_Deassign(BSTR QueueCode) override;
  HRESULT Queue_GetQueueName(BSTR QueueCode, BSTR* rt) override;
  HRESULT Queue_GetExtCount(BSTR QueueCode, LONG* rt) override;
  HRESULT Queue_GetExtCodeList(BSTR QueueCode, BSTR Separator, BSTR* rt) override;
  HRESULT Queue_GetExtInfo_Pri(BSTR QueueCode, BSTR ExtCode, LONG* rt) override;
  HRESULT Queue_GetUserCount(BSTR QueueCode, LONG* rt) override;
  HRESULT Queue_GetUserIDList(BSTR QueueCode, BSTR Separator, BSTR* rt) override;
  HRESULT Queue_GetUserInfo_Code(BSTR QueueCode, BSTR UserID, BSTR* rt) override;
  HRESULT Queue_GetUserInfo_Role(BSTR QueueCode, BSTR UserID, LONG* rt) override;
  HRESULT Queue_GetUserInfo_EnterTime(BSTR QueueCode, BSTR UserID, BSTR* rt) override;
  HRESULT MeetingRoom_GetCodeList(BSTR Separator, BSTR* rt) override;
  HRESULT MeetingRoom_Assign(BSTR MeetingRoomCode, BSTR MeetingRoomPassword, BSTR* rt) override;
  HRESULT MeetingRoom_Deassign(BSTR MeetingRoomCode) override;
  HRESULT MeetingRoom_GetMeetingRoomName(BSTR MeetingRoomCode, BSTR* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomMode(BSTR MeetingRoomCode, LONG* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomMemberIDList(BSTR MeetingRoomCode, BSTR Separator, BSTR* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomInfo_MemberCode(BSTR MeetingRoomCode, BSTR MemberID, BSTR* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomInfo_MemberType(BSTR MeetingRoomCode, BSTR MemberID, LONG* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomInfo_MemberRole(BSTR MeetingRoomCode, BSTR MemberID, LONG* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomInfo_EnterTime(BSTR MeetingRoomCode, BSTR MemberID, BSTR* rt) override;
  HRESULT MeetingRoom_GetMeetingRoomInfo_ChannelData(BSTR MeetingRoomCode, BSTR MemberID, BSTR* rt) override;
  HRESULT MeetingRoom_MakeCall(BSTR MeetingRoomCode, BSTR DestCode, LONG secTimeOut) override;
  HRESULT MeetingRoom_ClearMember(BSTR MeetingRoomCode) override;
  HRESULT MeetingRoom_DeleteMember(BSTR MeetingRoomCode, BSTR MemberID) override;
  HRESULT MeetingRoom_LetSpeak(BSTR MeetingRoomCode, BSTR MemberID) override;
  HRESULT MeetingRoom_StopSpeak(BSTR MeetingRoomCode, BSTR MemberID) override;
  HRESULT MeetingRoom_MoveMember(BSTR MeetingRoomCode, BSTR MemberID, BSTR NewMeetingRoomCode) override;
  HRESULT Trunk_GetChannelNoList(BSTR Separator, BSTR* rt) override;
  HRESULT Trunk_Assign(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_Deassign(LONG ChannelNo) override;
  HRESULT Trunk_GetChannelState(LONG ChannelNo, LONG* rt) override;
  HRESULT Trunk_GetChannelCode(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetChannelRole(LONG ChannelNo, LONG* rt) override;
  HRESULT Trunk_GetCallSessionID(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetCallDirect(LONG ChannelNo, LONG* rt) override;
  HRESULT Trunk_GetANI(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetDNIS(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetCallTime(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetConnectTime(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetOtherCode(LONG ChannelNo, BSTR* rt) override;
  HRESULT Trunk_GetOtherRole(LONG ChannelNo, LONG* rt) override;
  HRESULT IVR_GetChannelNoList(BSTR Separator, BSTR* rt) override;
  HRESULT IVR_Assign(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_Deassign(LONG ChannelNo) override;
  HRESULT IVR_GetCallState(LONG ChannelNo, LONG* rt) override;
  HRESULT IVR_GetCallInfo_CallSessionID(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_CallIndex(LONG ChannelNo, LONG* rt) override;
  HRESULT IVR_GetCallInfo_CallDirect(LONG ChannelNo, LONG* rt) override;
  HRESULT IVR_GetCallInfo_OtherANI(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_OtherDNIS(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_CallTime(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_ConnectTime(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_OtherCode(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_OtherRole(LONG ChannelNo, LONG* rt) override;
  HRESULT IVR_GetCallInfo_TransferCode(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_TransferRole(LONG ChannelNo, LONG* rt) override;
  HRESULT IVR_GetCallInfo_CallData(LONG ChannelNo, BSTR* rt) override;
  HRESULT IVR_GetCallInfo_IVRCode(LONG ChannelNo, BSTR* rt) override;

 private:
  void Initialize();
  void EventSinkChanged();
  void RaiseEngineEvent(TLinkEvent event, const TEventArgs& args);
  HRESULT Released() const;
  HRESULT Failed(const std::string& message) const;
  static int32_t QueuePri(TApp& app, const std::string& queueCode, const std::string& extCode);
  static std::string Ansi(BSTR text) { return platform::com::BstrToAnsi(text); }

  // Runs one engine operation: nothing after the release, errors become failing calls.
  template <class F>
  HRESULT Run(F&& op) {
    if (!app_ || released_) return Released();
    ++depth_;
    HRESULT hr = S_OK;
    try {
      op(*app_);
    } catch (const std::exception& e) {
      hr = Failed(e.what());
    }
    Leave();
    return hr;
  }
  template <class F>
  HRESULT Str(BSTR* rt, F&& op) {
    if (rt == nullptr) return E_POINTER;
    *rt = nullptr;
    std::string value;
    const HRESULT hr = Run([&](TApp& app) { value = op(app); });
    if (SUCCEEDED(hr)) *rt = platform::com::BstrFromAnsi(value);
    return hr;
  }
  template <class F>
  HRESULT Int(LONG* rt, F&& op) {
    if (rt == nullptr) return E_POINTER;
    int32_t value = 0;
    const HRESULT hr = Run([&](TApp& app) { value = op(app); });
    if (SUCCEEDED(hr)) *rt = value;
    return hr;
  }
  // Ends an engine call; a release asked for meanwhile happens once no call is on the stack.
  void Leave();
  void ReleaseEngine();

  platform::com::ConnectionPoint events_{this, IID_IDunvelEvents};
  std::unique_ptr<cccontrols::TActiveForm> form_;
  std::unique_ptr<TApp> app_;
  bool hadSink_ = false;
  bool released_ = false;
  int depth_ = 0;
};

}  // namespace dunvel
