// The methods of IDunvel: each hands its arguments to the engine operation of the same name.
#include "DunvelImpl.h"

namespace dunvel {

// Str sets *rt to null before anything else, so a failed connect leaves the script a null BSTR.
// Host is converted inside the lambda, so the conversion also runs inside Run's try block and
// after its release check. Engine events raised while the connect is under way reach the sinks
// while depth_ is above zero. If that makes the container drop its last sink, the engine is not
// destroyed under this call; Leave carries out the release once Run returns.
HRESULT TDunvel::Link_ConnectServer(BSTR Host, LONG Port, LONG SynchronizationTime, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Link_ConnectServer(Ansi(Host), Port, SynchronizationTime); });
}

// With no result pointer this goes straight to Run. The only outcomes are S_OK, the Released()
// code once the engine is gone, or Failed with the text of a std::exception the engine threw.
HRESULT TDunvel::Link_DisConnectServer() {
  return Run([&](dunvel::TApp& app) { app.Link_DisConnectServer(); });
}

// Int differs from Str on failure: it never writes *rt unless Run succeeded. For example, after
// the release this returns E_UNEXPECTED and the caller's variable keeps whatever it held before,
// so the HRESULT, not the number, tells success.
HRESULT TDunvel::Link_GetState(LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Link_GetState(); });
}

// The lambda captures CookieName and rt's holder by reference. That is sound because Run calls it
// before returning and keeps no copy of it.
HRESULT TDunvel::Link_ReadClientCookie(BSTR CookieName, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Link_ReadClientCookie(Ansi(CookieName)); });
}

// Both names are converted inside the lambda, in an order C++ leaves unspecified. Neither
// conversion happens once the engine is released, because Run checks app_ and released_ before
// calling op.
HRESULT TDunvel::Link_WriteClientCookie(BSTR CookieName, BSTR Value) {
  return Run([&](dunvel::TApp& app) { app.Link_WriteClientCookie(Ansi(CookieName), Ansi(Value)); });
}

HRESULT TDunvel::Link_ReadServerCookie(BSTR CookieName, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Link_ReadServerCookie(Ansi(CookieName)); });
}

HRESULT TDunvel::Link_WriteServerCookie(BSTR CookieName, BSTR Value) {
  return Run([&](dunvel::TApp& app) { app.Link_WriteServerCookie(Ansi(CookieName), Ansi(Value)); });
}

// Both file names reach the engine exactly as Ansi converts them; this wrapper adds no path
// handling of its own. The int32_t the engine returns is copied into *rt only when Run reports
// S_OK.
HRESULT TDunvel::Link_StartUploadFile(BSTR LocalFile, BSTR ServerFile, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Link_StartUploadFile(Ansi(LocalFile), Ansi(ServerFile)); });
}

// The call has no arguments, so nothing is converted on the way in. The only work beyond the
// engine call is storing its int32_t result in *rt on success.
HRESULT TDunvel::Link_UploadFileRest(LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Link_UploadFileRest(); });
}

// Same shape as Link_StartUploadFile: two names converted, an integer result through Int, and *rt
// left untouched if the engine throws.
HRESULT TDunvel::Link_StartDownloadFile(BSTR LocalFile, BSTR ServerFile, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Link_StartDownloadFile(Ansi(LocalFile), Ansi(ServerFile)); });
}

HRESULT TDunvel::Link_DownloadFileRest(LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Link_DownloadFileRest(); });
}

// The engine's std::string is converted once by BstrFromAnsi after Run succeeds. On failure no
// BSTR is allocated and *rt stays null.
HRESULT TDunvel::Link_GetClientIP(BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Link_GetClientIP(); });
}

// Every GetCodeList and GetChannelNoList method returns a single std::string from the engine. Str
// turns it into one BSTR only after the call has succeeded.
HRESULT TDunvel::Ext_GetCodeList(BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCodeList(Ansi(Separator)); });
}

// ExtPassword becomes a temporary std::string that lives only until the end of the full expression
// containing the engine call.
HRESULT TDunvel::Ext_Assign(BSTR ExtCode, BSTR ExtPassword, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_Assign(Ansi(ExtCode), Ansi(ExtPassword)); });
}

// Deassign returns nothing, so a failure shows only in the HRESULT and the error info set by
// Failed.
HRESULT TDunvel::Ext_Deassign(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_Deassign(Ansi(ExtCode)); });
}

// Numeric getters keyed by ExtCode all follow this shape. ExtCode is converted inside Run, the
// result goes through Int, and *rt changes only on success.
HRESULT TDunvel::Ext_GetExtType(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetExtType(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallState(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallState(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetLoginMode(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetLoginMode(Ansi(ExtCode)); });
}

// Value is passed through as the LONG the script gave. No range check or boolean mapping is
// applied here.
HRESULT TDunvel::Ext_SetLogoutOnLinkDisconnected(BSTR ExtCode, LONG Value) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetLogoutOnLinkDisconnected(Ansi(ExtCode), Value); });
}

// The name getter and setter pair up through the same ExtCode conversion. The getter's result is
// converted back with BstrFromAnsi, so text that survived the ANSI round trip is what the script
// reads.
HRESULT TDunvel::Ext_GetExtName(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetExtName(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_SetExtName(BSTR ExtCode, BSTR Value) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetExtName(Ansi(ExtCode), Ansi(Value)); });
}

HRESULT TDunvel::Ext_GetExtWorkNo(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetExtWorkNo(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_SetExtWorkNo(BSTR ExtCode, BSTR Value) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetExtWorkNo(Ansi(ExtCode), Ansi(Value)); });
}

HRESULT TDunvel::Ext_GetExtCaller(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetExtCaller(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_SetExtCaller(BSTR ExtCode, BSTR Value) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetExtCaller(Ansi(ExtCode), Ansi(Value)); });
}

// The do-not-disturb state travels as a LONG in both directions: Int on the way out, and the raw
// Value in Ext_SetExtDoNotDisturb.
HRESULT TDunvel::Ext_GetExtDoNotDisturb(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetExtDoNotDisturb(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_SetExtDoNotDisturb(BSTR ExtCode, LONG Value) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetExtDoNotDisturb(Ansi(ExtCode), Value); });
}

// The CallInfo getters each read one field for ExtCode. String fields go through Str, so they come
// back null on failure. Numeric ones go through Int, so they leave *rt as it was.
HRESULT TDunvel::Ext_GetCallInfo_CallSessionID(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_CallSessionID(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_CallIndex(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_CallIndex(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_CallDirect(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_CallDirect(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_ANI(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_ANI(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_DNIS(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_DNIS(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_OtherANI(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_OtherANI(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_OtherDNIS(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_OtherDNIS(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_OtherChannelData(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_OtherChannelData(Ansi(ExtCode)); });
}

// This is the one CallInfo setter. Both texts are converted inside Run, so after the release the
// call fails before either conversion.
HRESULT TDunvel::Ext_SetCallInfo_OtherChannelData(BSTR ExtCode, BSTR OtherChannelData) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetCallInfo_OtherChannelData(Ansi(ExtCode), Ansi(OtherChannelData)); });
}

HRESULT TDunvel::Ext_GetCallInfo_CallTime(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_CallTime(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_ConnectTime(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_ConnectTime(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_RecordFile(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_RecordFile(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_OtherCode(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_OtherCode(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_OtherRole(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_OtherRole(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_TransferCode(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_TransferCode(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_TransferRole(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_TransferRole(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_CallData(BSTR ExtCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_CallData(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_GetCallInfo_LastCallResult(BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Ext_GetCallInfo_LastCallResult(Ansi(ExtCode)); });
}

// ChannelNo is passed as given while ExtCode is converted. The login result comes back as text
// through Str, so an engine error yields E_FAIL with *rt null.
HRESULT TDunvel::Ext_LoginToInnerChannel(BSTR ExtCode, LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_LoginToInnerChannel(Ansi(ExtCode), ChannelNo); });
}

HRESULT TDunvel::Ext_LoginToOutLineCode(BSTR ExtCode, BSTR OutLineCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Ext_LoginToOutLineCode(Ansi(ExtCode), Ansi(OutLineCode)); });
}

// Call-control methods from here to Ext_SetRelive return no value. Each converts its codes inside
// the lambda and reports only through the HRESULT.
HRESULT TDunvel::Ext_Logout(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_Logout(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_AnswerCall(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_AnswerCall(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_DropCall(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_DropCall(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_MakeCall(BSTR ExtCode, BSTR DestCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_MakeCall(Ansi(ExtCode), Ansi(DestCode)); });
}

HRESULT TDunvel::Ext_Monitor(BSTR ExtCode, BSTR DestCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_Monitor(Ansi(ExtCode), Ansi(DestCode)); });
}

HRESULT TDunvel::Ext_ForceInsert(BSTR ExtCode, BSTR DestCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_ForceInsert(Ansi(ExtCode), Ansi(DestCode)); });
}

HRESULT TDunvel::Ext_ForceDropCall(BSTR ExtCode, BSTR DestCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_ForceDropCall(Ansi(ExtCode), Ansi(DestCode)); });
}

HRESULT TDunvel::Ext_PickUp(BSTR ExtCode, BSTR DestCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_PickUp(Ansi(ExtCode), Ansi(DestCode)); });
}

// Four arguments are converted before the engine call, all inside the try. A std::exception from
// any of them or from the engine ends the call as E_FAIL with that exception's message.
HRESULT TDunvel::Ext_TransferCall(BSTR ExtCode, BSTR DestCode, BSTR CallData, BSTR Options) {
  return Run([&](dunvel::TApp& app) { app.Ext_TransferCall(Ansi(ExtCode), Ansi(DestCode), Ansi(CallData), Ansi(Options)); });
}

HRESULT TDunvel::Ext_CancelTransfer(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_CancelTransfer(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_ThreeParty(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_ThreeParty(Ansi(ExtCode)); });
}

// Message is converted like the codes. Text the ANSI code page cannot hold is whatever BstrToAnsi
// makes of it by the time the engine sees it.
HRESULT TDunvel::Ext_SendMessage(BSTR ExtCode, BSTR DestCode, BSTR Message) {
  return Run([&](dunvel::TApp& app) { app.Ext_SendMessage(Ansi(ExtCode), Ansi(DestCode), Ansi(Message)); });
}

HRESULT TDunvel::Ext_PlayVoice(BSTR ExtCode, BSTR VoiceContext) {
  return Run([&](dunvel::TApp& app) { app.Ext_PlayVoice(Ansi(ExtCode), Ansi(VoiceContext)); });
}

HRESULT TDunvel::Ext_StopPlayVoice(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_StopPlayVoice(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_RegQueue(BSTR ExtCode, BSTR QueueList) {
  return Run([&](dunvel::TApp& app) { app.Ext_RegQueue(Ansi(ExtCode), Ansi(QueueList)); });
}

HRESULT TDunvel::Ext_UnRegQueue(BSTR ExtCode, BSTR QueueList) {
  return Run([&](dunvel::TApp& app) { app.Ext_UnRegQueue(Ansi(ExtCode), Ansi(QueueList)); });
}

HRESULT TDunvel::Ext_CheckInQueue(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_CheckInQueue(Ansi(ExtCode)); });
}

HRESULT TDunvel::Ext_CheckOutQueue(BSTR ExtCode) {
  return Run([&](dunvel::TApp& app) { app.Ext_CheckOutQueue(Ansi(ExtCode)); });
}

// Three texts are converted, then a single engine call is made. Nothing is returned, so only the
// HRESULT shows the outcome.
HRESULT TDunvel::Ext_SetRelive(BSTR ExtCode, BSTR IVRCode, BSTR CallData) {
  return Run([&](dunvel::TApp& app) { app.Ext_SetRelive(Ansi(ExtCode), Ansi(IVRCode), Ansi(CallData)); });
}

// The queue methods address queues by converted QueueCode and users by converted UserID. Lists
// come back as single strings via Str.
HRESULT TDunvel::Queue_GetCodeList(BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_GetCodeList(Ansi(Separator)); });
}

HRESULT TDunvel::Queue_Assign(BSTR QueueCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_Assign(Ansi(QueueCode)); });
}

HRESULT TDunvel::Queue_Deassign(BSTR QueueCode) {
  return Run([&](dunvel::TApp& app) { app.Queue_Deassign(Ansi(QueueCode)); });
}

HRESULT TDunvel::Queue_GetQueueName(BSTR QueueCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_GetQueueName(Ansi(QueueCode)); });
}

HRESULT TDunvel::Queue_GetExtCount(BSTR QueueCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Queue_GetExtCount(Ansi(QueueCode)); });
}

HRESULT TDunvel::Queue_GetExtCodeList(BSTR QueueCode, BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_GetExtCodeList(Ansi(QueueCode), Ansi(Separator)); });
}

// This is the only method that does not call an engine operation of its own name. It passes the
// engine and both converted codes to the static helper QueuePri. It still runs inside Run, so
// exceptions from QueuePri become E_FAIL like any other, and its int32_t result goes through Int.
HRESULT TDunvel::Queue_GetExtInfo_Pri(BSTR QueueCode, BSTR ExtCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return QueuePri(app, Ansi(QueueCode), Ansi(ExtCode)); });
}

HRESULT TDunvel::Queue_GetUserCount(BSTR QueueCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Queue_GetUserCount(Ansi(QueueCode)); });
}

HRESULT TDunvel::Queue_GetUserIDList(BSTR QueueCode, BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_GetUserIDList(Ansi(QueueCode), Ansi(Separator)); });
}

// The user-info getters take the pair QueueCode and UserID. Both are converted on every call, with
// no caching between calls.
HRESULT TDunvel::Queue_GetUserInfo_Code(BSTR QueueCode, BSTR UserID, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_GetUserInfo_Code(Ansi(QueueCode), Ansi(UserID)); });
}

HRESULT TDunvel::Queue_GetUserInfo_Role(BSTR QueueCode, BSTR UserID, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Queue_GetUserInfo_Role(Ansi(QueueCode), Ansi(UserID)); });
}

HRESULT TDunvel::Queue_GetUserInfo_EnterTime(BSTR QueueCode, BSTR UserID, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Queue_GetUserInfo_EnterTime(Ansi(QueueCode), Ansi(UserID)); });
}

// Meeting-room methods mirror the queue group. Codes and member IDs are converted texts, and list
// getters return one string.
HRESULT TDunvel::MeetingRoom_GetCodeList(BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetCodeList(Ansi(Separator)); });
}

// MeetingRoomPassword, like ExtPassword, exists as ANSI text only in a temporary for the length of
// the engine call.
HRESULT TDunvel::MeetingRoom_Assign(BSTR MeetingRoomCode, BSTR MeetingRoomPassword, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_Assign(Ansi(MeetingRoomCode), Ansi(MeetingRoomPassword)); });
}

HRESULT TDunvel::MeetingRoom_Deassign(BSTR MeetingRoomCode) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_Deassign(Ansi(MeetingRoomCode)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomName(BSTR MeetingRoomCode, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomName(Ansi(MeetingRoomCode)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomMode(BSTR MeetingRoomCode, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomMode(Ansi(MeetingRoomCode)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomMemberIDList(BSTR MeetingRoomCode, BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomMemberIDList(Ansi(MeetingRoomCode), Ansi(Separator)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomInfo_MemberCode(BSTR MeetingRoomCode, BSTR MemberID, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomInfo_MemberCode(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

// MemberType and MemberRole are numeric and go through Int. EnterTime and ChannelData come back as
// text through Str.
HRESULT TDunvel::MeetingRoom_GetMeetingRoomInfo_MemberType(BSTR MeetingRoomCode, BSTR MemberID, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomInfo_MemberType(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomInfo_MemberRole(BSTR MeetingRoomCode, BSTR MemberID, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomInfo_MemberRole(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomInfo_EnterTime(BSTR MeetingRoomCode, BSTR MemberID, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomInfo_EnterTime(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

HRESULT TDunvel::MeetingRoom_GetMeetingRoomInfo_ChannelData(BSTR MeetingRoomCode, BSTR MemberID, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.MeetingRoom_GetMeetingRoomInfo_ChannelData(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

// secTimeOut is passed unchanged as a LONG. The call returns when the engine call returns,
// whatever that timeout covers.
HRESULT TDunvel::MeetingRoom_MakeCall(BSTR MeetingRoomCode, BSTR DestCode, LONG secTimeOut) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_MakeCall(Ansi(MeetingRoomCode), Ansi(DestCode), secTimeOut); });
}

HRESULT TDunvel::MeetingRoom_ClearMember(BSTR MeetingRoomCode) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_ClearMember(Ansi(MeetingRoomCode)); });
}

HRESULT TDunvel::MeetingRoom_DeleteMember(BSTR MeetingRoomCode, BSTR MemberID) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_DeleteMember(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

HRESULT TDunvel::MeetingRoom_LetSpeak(BSTR MeetingRoomCode, BSTR MemberID) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_LetSpeak(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

HRESULT TDunvel::MeetingRoom_StopSpeak(BSTR MeetingRoomCode, BSTR MemberID) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_StopSpeak(Ansi(MeetingRoomCode), Ansi(MemberID)); });
}

// Three texts are converted here: the current room, the member and the target room.
HRESULT TDunvel::MeetingRoom_MoveMember(BSTR MeetingRoomCode, BSTR MemberID, BSTR NewMeetingRoomCode) {
  return Run([&](dunvel::TApp& app) { app.MeetingRoom_MoveMember(Ansi(MeetingRoomCode), Ansi(MemberID), Ansi(NewMeetingRoomCode)); });
}

// Trunk methods address channels by the LONG ChannelNo, passed unchanged. Only Separator is
// converted here.
HRESULT TDunvel::Trunk_GetChannelNoList(BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetChannelNoList(Ansi(Separator)); });
}

// A channel number goes in and text comes out. On failure *rt is null because Str cleared it
// first.
HRESULT TDunvel::Trunk_Assign(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_Assign(ChannelNo); });
}

HRESULT TDunvel::Trunk_Deassign(LONG ChannelNo) {
  return Run([&](dunvel::TApp& app) { app.Trunk_Deassign(ChannelNo); });
}

// Trunk state, role and direction are integers. A failing call leaves the caller's *rt untouched.
HRESULT TDunvel::Trunk_GetChannelState(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Trunk_GetChannelState(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetChannelCode(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetChannelCode(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetChannelRole(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Trunk_GetChannelRole(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetCallSessionID(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetCallSessionID(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetCallDirect(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Trunk_GetCallDirect(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetANI(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetANI(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetDNIS(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetDNIS(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetCallTime(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetCallTime(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetConnectTime(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetConnectTime(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetOtherCode(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.Trunk_GetOtherCode(ChannelNo); });
}

HRESULT TDunvel::Trunk_GetOtherRole(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.Trunk_GetOtherRole(ChannelNo); });
}

// The IVR methods repeat the trunk pattern: a LONG channel number in, and a Str or Int result out.
HRESULT TDunvel::IVR_GetChannelNoList(BSTR Separator, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetChannelNoList(Ansi(Separator)); });
}

HRESULT TDunvel::IVR_Assign(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_Assign(ChannelNo); });
}

HRESULT TDunvel::IVR_Deassign(LONG ChannelNo) {
  return Run([&](dunvel::TApp& app) { app.IVR_Deassign(ChannelNo); });
}

// IVR_GetCallState comes through Int, so after the release it returns E_UNEXPECTED and *rt keeps
// its old value.
HRESULT TDunvel::IVR_GetCallState(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallState(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_CallSessionID(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_CallSessionID(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_CallIndex(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_CallIndex(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_CallDirect(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_CallDirect(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_OtherANI(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_OtherANI(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_OtherDNIS(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_OtherDNIS(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_CallTime(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_CallTime(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_ConnectTime(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_ConnectTime(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_OtherCode(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_OtherCode(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_OtherRole(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_OtherRole(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_TransferCode(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_TransferCode(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_TransferRole(LONG ChannelNo, LONG* rt) {
  return Int(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_TransferRole(ChannelNo); });
}

HRESULT TDunvel::IVR_GetCallInfo_CallData(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_CallData(ChannelNo); });
}

// Like every method in this file, this getter does nothing once the engine is released or while
// app_ is null. Run returns Released() before the lambda runs, so no engine call happens.
HRESULT TDunvel::IVR_GetCallInfo_IVRCode(LONG ChannelNo, BSTR* rt) {
  return Str(rt, [&](dunvel::TApp& app) { return app.IVR_GetCallInfo_IVRCode(ChannelNo); });
}
}  // namespace dunvel
