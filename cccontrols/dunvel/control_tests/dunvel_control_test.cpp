// The link control through its dispatch interface in the test container, over an engine whose
// session runs against the in-test server on the container's virtual clock.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DunvelImpl.h"
#include "link_server_testlib.h"
#include "platform/com/activation.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "temp_registry.h"
#include "untBase64.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;
namespace fs = std::filesystem;
using linktest::Pairs;

std::string Ansi(const std::string& utf8) { return platform::win::Utf8ToAnsi(utf8); }

// Renders a dispatch result or event argument as text for comparison. Strings come out as UTF-8
// and integers in decimal. VT_BOOL prints its raw short, so VARIANT_TRUE prints as -1. Any other
// variant type gives "?".
std::string Text(const com::Variant& v) {
  const VARIANT& r = v.Get();
  if (r.vt == VT_BSTR) return com::BstrToUtf8(r.bstrVal);
  if (r.vt == VT_I4) return std::to_string(r.lVal);
  if (r.vt == VT_I2) return std::to_string(r.iVal);
  if (r.vt == VT_BOOL) return std::to_string(r.boolVal);
  return "?";
}

// Builds name(arg,arg,...) with each argument passed through Text. For example, ExtEvent_OnLogin
// with the BSTR "8001" becomes "ExtEvent_OnLogin(8001)", and an event without arguments gives
// "Name()".
std::string Describe(const ui::FiredEvent& e) {
  std::string out = e.name + "(";
  for (size_t i = 0; i < e.args.size(); ++i) out += (i > 0 ? "," : "") + Text(e.args[i]);
  return out + ")";
}

// The fields of an assign reply for an extension (with the password echo the server sends).
Pairs ExtReply(const std::string& code, const std::string& name) {
  // An empty Result is the form these tests use for a successful reply. ExtType "1" is the value
  // the next test reads back through Ext_GetExtType.
  return {{"Result", ""},     {"ExtCode", code},   {"ExtName", name},         {"ExtType", "1"},
          {"CallState", "0"}, {"CallDirect", "0"}, {"DoNotDisturb", "0"},     {"LastCallResult", "0"},
          {"CallIndex", "0"}, {"OtherRole", "0"},  {"TransferRole", "0"},     {"ExtPassWD", "secret"}};
}

// Extension "a" appears twice, with priorities 2 and 9, and ExtCount is 3. Queue_GetExtInfo_Pri is
// expected to return the first entry's 2. One pushed extension later makes Queue_GetExtCount 4.
Pairs QueueReply() {
  return {{"Result", ""},
          {"QueueCode", "Q1"},
          {"QueueName", Ansi("销售")},
          {"ExtCount", "3"},
          {"ExtList[0].ExtCode", "a"},
          {"ExtList[0].Pri", "2"},
          {"ExtList[1].ExtCode", "b"},
          {"ExtList[1].Pri", "4"},
          {"ExtList[2].ExtCode", "a"},
          {"ExtList[2].Pri", "9"},
          {"UserCount", "0"}};
}

// Sets up a test container on a virtual clock and an engine factory that gives every new control a
// session on the fake server's stream. It also registers the class so that Create runs the lambda
// below.
class DunvelTest : public ::testing::Test {
 protected:
  DunvelTest() : c(Options()) {
    // The factory captures this and reads server only when an engine is made. The destructor
    // clears it again, so no later test calls a lambda bound to a destroyed fixture.
    dunvel::TDunvel::SetEngineFactoryForTests(
        [this] { return std::make_unique<dunvel::TApp>(server.MakeStream(), false); });
    // Besides handing out the requested interface, the creator keeps a non-owning pointer in
    // control. Tests use it to reach Engine() and Form(), which the dispatch interface does not
    // expose.
    c.RegisterClass(dunvel::kDunvelProgId, CLSID_Dunvel, [this](REFIID iid, void** out) {
      com::ComPtr<com::ComObject<dunvel::TDunvel>> made;
      const HRESULT hr = com::CreateObject(&made);
      if (FAILED(hr)) return hr;
      control = made.Get();
      return made->QueryInterface(iid, out);
    });
  }
  // Clears the factory installed by the constructor. Without this, a later test would call a
  // lambda capturing this destroyed fixture.
  ~DunvelTest() override { dunvel::TDunvel::SetEngineFactoryForTests(nullptr); }

  static ui::TestContainer::Options Options() {
    ui::TestContainer::Options o;
    o.autoAdvance = true;
    return o;
  }
  // ASSERT_EQ returns only from Make itself. If creation fails, the calling test keeps running
  // with ctl empty.
  void Make() { ASSERT_EQ(c.Create(dunvel::kDunvelProgId, &ctl), S_OK); }
  // Calls a method by name and gives its result as UTF-8 text.
  std::string Call(std::string_view name, const std::vector<com::Variant>& args = {}, HRESULT expect = S_OK) {
    com::Variant rt;
    // The expect argument lets a test demand a failure, such as DISP_E_EXCEPTION for a refused
    // file name. The streamed text names the method and the container's last error.
    EXPECT_EQ(c.Invoke(ctl.Get(), name, args, &rt), expect) << name << " " << c.LastError();
    return Text(rt);
  }
  // Builds a string variant from UTF-8. Integer arguments such as the port 10001 are passed as
  // plain ints in the argument lists.
  static com::Variant S(const std::string& utf8) { return com::Variant::FromUtf8(utf8); }
  // An empty string result means the connect succeeded, as for the other control methods in these
  // tests.
  void Connect() { ASSERT_EQ(Call("Link_ConnectServer", {S("127.0.0.1"), 10001, 0}), ""); }
  // Returns every fired event as a Describe string and clears the list. Each step of a test
  // therefore sees only the events it caused.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> out;
    for (const ui::FiredEvent& e : c.Events()) out.push_back(Describe(e));
    c.ClearEvents();
    return out;
  }

  // Members are built in this order and destroyed in reverse. The container c, with any control it
  // still holds, therefore goes away before server and registry.
  vxtest::TempRegistry registry;
  linktest::FakeServer server;
  ui::TestContainer c;
  com::ComPtr<IDispatch> ctl;
  dunvel::TDunvel* control = nullptr;
};

// A method's dispatch id paired with its name, as listed in the type library.
struct Member {
  DISPID id;
  const char* name;
};

// Pins the library layout: 126 methods and 31 events, each with a fixed DISPID, plus the interface
// and class GUIDs. It also checks that name lookup on a live control gives the same ids.
TEST_F(DunvelTest, DispatchIdsOfEveryMethodAndEvent) {
  // Row order is the interface's slot order, not DISPID order. For example, 0xcb to 0xce and 0xca
  // follow 0xdf, and Ext_ForceDropCall at 0xcf sits between 0x108 and 0x109.
  static const Member kMethods[] = {
    {0xd9, "Link_ConnectServer"},
    {0xda, "Link_DisConnectServer"},
    {0xdb, "Link_GetState"},
    {0xdc, "Link_ReadClientCookie"},
    {0xdd, "Link_WriteClientCookie"},
    {0xde, "Link_ReadServerCookie"},
    {0xdf, "Link_WriteServerCookie"},
    {0xcb, "Link_StartUploadFile"},
    {0xcc, "Link_UploadFileRest"},
    {0xcd, "Link_StartDownloadFile"},
    {0xce, "Link_DownloadFileRest"},
    {0xca, "Link_GetClientIP"},
    {0xe0, "Ext_GetCodeList"},
    {0xe1, "Ext_Assign"},
    {0xe2, "Ext_Deassign"},
    {0xe3, "Ext_GetExtType"},
    {0xe4, "Ext_GetCallState"},
    {0xe5, "Ext_GetLoginMode"},
    {0xe6, "Ext_SetLogoutOnLinkDisconnected"},
    {0xe7, "Ext_GetExtName"},
    {0xe8, "Ext_SetExtName"},
    {0xe9, "Ext_GetExtWorkNo"},
    {0xea, "Ext_SetExtWorkNo"},
    {0xeb, "Ext_GetExtCaller"},
    {0xec, "Ext_SetExtCaller"},
    {0xed, "Ext_GetExtDoNotDisturb"},
    {0xee, "Ext_SetExtDoNotDisturb"},
    {0xef, "Ext_GetCallInfo_CallSessionID"},
    {0xf0, "Ext_GetCallInfo_CallIndex"},
    {0xf1, "Ext_GetCallInfo_CallDirect"},
    {0xf2, "Ext_GetCallInfo_ANI"},
    {0xf3, "Ext_GetCallInfo_DNIS"},
    {0xf4, "Ext_GetCallInfo_OtherANI"},
    {0xf5, "Ext_GetCallInfo_OtherDNIS"},
    {0xf6, "Ext_GetCallInfo_OtherChannelData"},
    {0xf7, "Ext_SetCallInfo_OtherChannelData"},
    {0xf8, "Ext_GetCallInfo_CallTime"},
    {0xf9, "Ext_GetCallInfo_ConnectTime"},
    {0xfa, "Ext_GetCallInfo_RecordFile"},
    {0xfb, "Ext_GetCallInfo_OtherCode"},
    {0xfc, "Ext_GetCallInfo_OtherRole"},
    {0xfd, "Ext_GetCallInfo_TransferCode"},
    {0xfe, "Ext_GetCallInfo_TransferRole"},
    {0xff, "Ext_GetCallInfo_CallData"},
    {0x100, "Ext_GetCallInfo_LastCallResult"},
    {0x101, "Ext_LoginToInnerChannel"},
    {0x102, "Ext_LoginToOutLineCode"},
    {0x103, "Ext_Logout"},
    {0x104, "Ext_AnswerCall"},
    {0x105, "Ext_DropCall"},
    {0x106, "Ext_MakeCall"},
    {0x107, "Ext_Monitor"},
    {0x108, "Ext_ForceInsert"},
    {0xcf, "Ext_ForceDropCall"},
    {0x109, "Ext_PickUp"},
    {0x10a, "Ext_TransferCall"},
    {0x10b, "Ext_CancelTransfer"},
    {0x10c, "Ext_ThreeParty"},
    {0x10d, "Ext_SendMessage"},
    {0x10e, "Ext_PlayVoice"},
    {0x10f, "Ext_StopPlayVoice"},
    {0x110, "Ext_RegQueue"},
    {0x111, "Ext_UnRegQueue"},
    {0x112, "Ext_CheckInQueue"},
    {0x113, "Ext_CheckOutQueue"},
    {0x114, "Ext_SetRelive"},
    {0x115, "Queue_GetCodeList"},
    {0x116, "Queue_Assign"},
    {0x117, "Queue_Deassign"},
    {0x118, "Queue_GetQueueName"},
    {0x119, "Queue_GetExtCount"},
    {0x11a, "Queue_GetExtCodeList"},
    {0x11b, "Queue_GetExtInfo_Pri"},
    {0x11c, "Queue_GetUserCount"},
    {0x11d, "Queue_GetUserIDList"},
    {0x11e, "Queue_GetUserInfo_Code"},
    {0x11f, "Queue_GetUserInfo_Role"},
    {0x120, "Queue_GetUserInfo_EnterTime"},
    {0x121, "MeetingRoom_GetCodeList"},
    {0x122, "MeetingRoom_Assign"},
    {0x123, "MeetingRoom_Deassign"},
    {0x124, "MeetingRoom_GetMeetingRoomName"},
    {0x125, "MeetingRoom_GetMeetingRoomMode"},
    {0x126, "MeetingRoom_GetMeetingRoomMemberIDList"},
    {0x127, "MeetingRoom_GetMeetingRoomInfo_MemberCode"},
    {0x128, "MeetingRoom_GetMeetingRoomInfo_MemberType"},
    {0x129, "MeetingRoom_GetMeetingRoomInfo_MemberRole"},
    {0x12a, "MeetingRoom_GetMeetingRoomInfo_EnterTime"},
    {0x12b, "MeetingRoom_GetMeetingRoomInfo_ChannelData"},
    {0x12c, "MeetingRoom_MakeCall"},
    {0x12d, "MeetingRoom_ClearMember"},
    {0x12e, "MeetingRoom_DeleteMember"},
    {0x12f, "MeetingRoom_LetSpeak"},
    {0x130, "MeetingRoom_StopSpeak"},
    {0x131, "MeetingRoom_MoveMember"},
    {0x132, "Trunk_GetChannelNoList"},
    {0x133, "Trunk_Assign"},
    {0x134, "Trunk_Deassign"},
    {0x135, "Trunk_GetChannelState"},
    {0x136, "Trunk_GetChannelCode"},
    {0x137, "Trunk_GetChannelRole"},
    {0x138, "Trunk_GetCallSessionID"},
    {0x139, "Trunk_GetCallDirect"},
    {0x13a, "Trunk_GetANI"},
    {0x13b, "Trunk_GetDNIS"},
    {0x13c, "Trunk_GetCallTime"},
    {0x13d, "Trunk_GetConnectTime"},
    {0x13e, "Trunk_GetOtherCode"},
    {0x13f, "Trunk_GetOtherRole"},
    {0x140, "IVR_GetChannelNoList"},
    {0x141, "IVR_Assign"},
    {0x142, "IVR_Deassign"},
    {0x143, "IVR_GetCallState"},
    {0x144, "IVR_GetCallInfo_CallSessionID"},
    {0x145, "IVR_GetCallInfo_CallIndex"},
    {0x146, "IVR_GetCallInfo_CallDirect"},
    {0x147, "IVR_GetCallInfo_OtherANI"},
    {0x148, "IVR_GetCallInfo_OtherDNIS"},
    {0x149, "IVR_GetCallInfo_CallTime"},
    {0x14a, "IVR_GetCallInfo_ConnectTime"},
    {0x14b, "IVR_GetCallInfo_OtherCode"},
    {0x14c, "IVR_GetCallInfo_OtherRole"},
    {0x14d, "IVR_GetCallInfo_TransferCode"},
    {0x14e, "IVR_GetCallInfo_TransferRole"},
    {0x14f, "IVR_GetCallInfo_CallData"},
    {0x150, "IVR_GetCallInfo_IVRCode"},
  };
  // args is the number of parameters each event must declare.
  struct Event {
    DISPID id;
    const char* name;
    size_t args;
  };
  // Event DISPIDs belong to the event interface alone, so 0xd9 here does not clash with 0xd9 for
  // Link_ConnectServer.
  static const Event kEvents[] = {
    {0xc9, "OnActivate", 0},
    {0xca, "OnClick", 0},
    {0xcb, "OnCreate", 0},
    {0xcc, "OnDblClick", 0},
    {0xcd, "OnDestroy", 0},
    {0xce, "OnDeactivate", 0},
    {0xcf, "OnKeyPress", 1},
    {0xd0, "OnPaint", 0},
    {0xd1, "LinkEvent_OnDisconnected", 0},
    {0xd2, "ExtEvent_OnLogin", 1},
    {0xd3, "ExtEvent_OnLogout", 1},
    {0xd4, "ExtEvent_OnCallStateChange", 2},
    {0xd5, "ExtEvent_OnCallIn", 6},
    {0xd6, "ExtEvent_OnConnected", 6},
    {0xd7, "ExtEvent_OnConsultation", 6},
    {0xd8, "ExtEvent_OnDisconnected", 1},
    {0xd9, "ExtEvent_OnCallFinished", 2},
    {0xda, "ExtEvent_OnReceiveMessage", 3},
    {0xdb, "ExtEvent_OnDoNotDisturbChange", 2},
    {0xdc, "ExtEvent_OnPlayVoiceEnd", 1},
    {0xdd, "QueueEvent_OnAddUser", 4},
    {0xde, "QueueEvent_OnSubUser", 2},
    {0xdf, "QueueEvent_OnAddExt", 3},
    {0xe0, "QueueEvent_OnSubExt", 2},
    {0xe1, "MeetingRoomEvent_OnAddMember", 4},
    {0xe2, "MeetingRoomEvent_OnDeleteMember", 2},
    {0xe3, "MeetingRoomEvent_OnMemberTypeChange", 3},
    {0xe4, "MeetingRoomEvent_OnAddRoom", 1},
    {0xe5, "MeetingRoomEvent_OnDeleteRoom", 1},
    {0xe6, "TrunkEvent_OnCallStateChange", 2},
    {0xe7, "IVREvent_OnCallStateChange", 2},
  };
  // Checks the tables themselves, so a dropped or duplicated row fails here instead of slipping
  // through the loops below.
  ASSERT_EQ(std::size(kMethods), 126u);
  ASSERT_EQ(std::size(kEvents), 31u);
  // Looks both interfaces up by name in the library description. Finding neither stops the test
  // before any member is read.
  const auto lib = Dunvel2008Description();
  const platform::com::InterfaceDesc* face = nullptr;
  const platform::com::InterfaceDesc* events = nullptr;
  for (const auto& i : lib->interfaces) {
    if (i.name == "IDunvel") face = &i;
    if (i.name == "IDunvelEvents") events = &i;
  }
  ASSERT_NE(face, nullptr);
  ASSERT_NE(events, nullptr);
  // Each identifier is compared with its literal GUID text.
  EXPECT_EQ(face->iid, com::MakeGuid("{648C6F52-4D5F-4992-8DEE-3F62DCE3646F}"));
  EXPECT_EQ(events->iid, com::MakeGuid("{AA23F569-4A43-4F7F-B9A7-35B037D6221B}"));
  EXPECT_EQ(LIBID_Dunvel2008, com::MakeGuid("{322B95E5-784F-4B96-8D54-11A29E6A499E}"));
  EXPECT_EQ(CLSID_Dunvel, com::MakeGuid("{4CFBD1C3-7492-4F9D-92BF-4001D006387E}"));

  // Slot order: the two form properties (get, put, get), then the methods in table order.
  ASSERT_EQ(face->members.size(), 3 + std::size(kMethods));
  // The first two slots share one DISPID as a property's get and put. The third is Active at 0xd1,
  // read only.
  EXPECT_EQ(face->members[0].dispid, 0xc9);
  EXPECT_EQ(face->members[1].dispid, 0xc9);
  EXPECT_EQ(face->members[2].name, "Active");
  EXPECT_EQ(face->members[2].dispid, 0xd1);
  // From slot 3 on, each member must match its kMethods row by both name and DISPID.
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    EXPECT_EQ(face->members[3 + i].name, kMethods[i].name);
    EXPECT_EQ(face->members[3 + i].dispid, kMethods[i].id) << kMethods[i].name;
  }
  ASSERT_EQ(events->members.size(), std::size(kEvents));
  // Each event must also keep the table's parameter count, so ExtEvent_OnCallIn stays at six
  // arguments.
  for (size_t i = 0; i < std::size(kEvents); ++i) {
    EXPECT_EQ(events->members[i].name, kEvents[i].name);
    EXPECT_EQ(events->members[i].dispid, kEvents[i].id) << kEvents[i].name;
    EXPECT_EQ(events->members[i].params.size(), kEvents[i].args) << kEvents[i].name;
  }
  // Late binding reaches every method by name.
  Make();
  // IdOf resolves names on the live object, so this shows runtime dispatch agrees with the static
  // description.
  for (const Member& m : kMethods) EXPECT_EQ(c.IdOf(ctl.Get(), m.name), m.id) << m.name;
}

// Checks that method calls reach the fake server with their text converted to ANSI bytes. It also
// checks which pushed server messages become events and which only update the model.
TEST_F(DunvelTest, MethodsReachTheEngineAndServerMessagesBecomeEvents) {
  Make();
  Connect();
  EXPECT_EQ(Call("Link_GetState"), "1");
  // The reply carries the name as ANSI bytes. Ext_GetExtName must give back the same text as
  // UTF-8.
  server.On("Link.Ext_Assign", [](const TZrForm&) { return std::optional<Pairs>(ExtReply("8001", Ansi("张三"))); });
  EXPECT_EQ(Call("Ext_Assign", {S("8001"), S("pw")}), "");
  EXPECT_EQ(Call("Ext_GetExtName", {S("8001")}), "张三");  // GBK inside, UTF-16 at the surface
  EXPECT_EQ(Call("Ext_GetExtType", {S("8001")}), "1");
  server.On("Link.Queue_Assign", [](const TZrForm&) { return std::optional<Pairs>(QueueReply()); });
  EXPECT_EQ(Call("Queue_Assign", {S("Q1")}), "");
  EXPECT_EQ(Call("Queue_GetQueueName", {S("Q1")}), "销售");
  // A command: the arguments go out in the control's order, converted to GBK.
  Call("Ext_SendMessage", {S("8001"), S("8002"), S("你好")});
  c.Pump();
  // The pairs arrive in the control's argument order, each under its own field name, after the
  // message name.
  const auto sent = server.Requests().back().Pairs();
  EXPECT_EQ(sent, (Pairs{{"MessageName", "Link.Ext_SendMessage"}, {"ExtCode", "8001"}, {"DestCode", "8002"},
                         {"Message", Ansi("你好")}}));
  // Drops events raised so far, so each table row below sees only what its own push caused.
  TakeEvents();

  struct Row {
    const char* name;
    Pairs fields;
    const char* event;  // "" for none
  };
  // Shared by the CallIn and Consultation rows. Their six event arguments follow this field order,
  // e.g. 8001,139,2,8002,1.
  const Pairs callIn = {{"ExtCode", "8001"},      {"OtherCode", "139"}, {"OtherRole", "2"},
                        {"TransferCode", "8002"}, {"TransferRole", "1"}, {"CallData", Ansi("数据")}};
  // Rows whose event is "" expect none. The name change only updates the model, and a login for
  // 8009 (never assigned) is dropped. The room member add raises nothing although the room add
  // does. The state change passes only ExtCode and CallState of its six fields.
  const Row rows[] = {
      {"Link.Ext_OnLogin", {{"ExtCode", "8001"}}, "ExtEvent_OnLogin(8001)"},
      {"Link.Ext_OnCallIn", callIn, "ExtEvent_OnCallIn(8001,139,2,8002,1,数据)"},
      {"Link.Ext_OnConsultation", callIn, "ExtEvent_OnConsultation(8001,139,2,8002,1,数据)"},
      {"Link.Ext_OnCallStateChange",
       {{"ExtCode", "8001"}, {"CallState", "5"}, {"CallDirect", "1"}, {"CallIndex", "9"}, {"OtherRole", "2"},
        {"TransferRole", "0"}},
       "ExtEvent_OnCallStateChange(8001,5)"},
      {"Link.Ext_OnReceiveMessage", {{"ExtCode", "8001"}, {"OtherCode", "8002"}, {"Message", Ansi("你好")}},
       "ExtEvent_OnReceiveMessage(8001,8002,你好)"},
      {"Link.Ext_OnDisConnected", {{"ExtCode", "8001"}}, "ExtEvent_OnDisconnected(8001)"},
      {"Link.Ext_OnExtNameChange", {{"ExtCode", "8001"}, {"ExtName", Ansi("李四")}}, ""},
      {"Link.Ext_OnLogin", {{"ExtCode", "8009"}}, ""},  // not assigned
      {"Link.Queue_OnAddExt", {{"QueueCode", "Q1"}, {"ExtCode", "c"}, {"Pri", "7"}}, "QueueEvent_OnAddExt(Q1,c,7)"},
      {"Link.MeetingRoom_OnAddRoom", {{"MeetingRoomCode", "R9"}}, "MeetingRoomEvent_OnAddRoom(R9)"},
      {"Link.MeetingRoom_OnAddMember",
       {{"MeetingRoomCode", "R9"}, {"MemberID", "m"}, {"MemberCode", "1"}, {"MemberType", "1"}}, ""},
  };
  // Each row pushes a message and advances the virtual clock 300 ms so the control handles it.
  // Exactly the expected event, or none, must then appear.
  for (const Row& r : rows) {
    ASSERT_TRUE(server.PushEvent(r.name, r.fields));
    c.Advance(300);
    const std::vector<std::string> got = TakeEvents();
    EXPECT_EQ(got, std::string(r.event).empty() ? std::vector<std::string>{} : std::vector<std::string>{r.event})
        << r.name;
  }
  // The name change that raised no event still replaced the stored name.
  EXPECT_EQ(Call("Ext_GetExtName", {S("8001")}), "李四");
  // Every event was fired on the UI thread, although each message came in over the server session.
  for (const ui::FiredEvent& e : c.Events()) EXPECT_TRUE(e.onUiThread);

  // An explicit disconnection raises LinkEvent_OnDisconnected.
  Call("Link_DisConnectServer");
  // The events are taken right after the call, with no Pump or Advance. The disconnection event is
  // therefore raised before Link_DisConnectServer returns.
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"LinkEvent_OnDisconnected()"});
  EXPECT_EQ(Call("Link_GetState"), "0");
}

TEST_F(DunvelTest, AnEngineErrorFailsTheCallWithAnEmptyResult) {
  Make();
  Connect();
  server.On("Link.Ext_Assign", [](const TZrForm&) {
    // An ExtType of "two" is not a number. This reply is what makes the engine fail the assign.
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ExtCode", "8003"}, {"ExtType", "two"}});
  });
  com::Variant rt = com::Variant::FromUtf8("left over");
  // Through late binding, the engine's failure surfaces as DISP_E_EXCEPTION with non-empty error
  // text.
  EXPECT_EQ(c.Invoke(ctl.Get(), "Ext_Assign", {S("8003"), S("x")}, &rt), DISP_E_EXCEPTION);
  EXPECT_FALSE(c.LastError().empty());
  // Through the interface itself: the failure HRESULT, the description, and rt emptied first.
  com::ComPtr<IDunvel> face;
  ASSERT_EQ(ctl->QueryInterface(IID_IDunvel, face.PutVoid()), S_OK);
  com::Bstr stale = com::Bstr::FromUtf8("stale");
  // out starts as a pointer still owned by stale. After the failed call it must be null, so the
  // caller never takes the old text for a result.
  BSTR out = stale.Get();
  com::Bstr code = com::Bstr::FromUtf8("8003");
  com::Bstr pw = com::Bstr::FromUtf8("x");
  // A direct vtable call reports the same failure as E_FAIL. It also leaves an error object on the
  // thread.
  EXPECT_EQ(face->Ext_Assign(code.Get(), pw.Get(), &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  IErrorInfo* info = nullptr;
  // Takes that thread error object and requires a non-empty description. The BSTR and the
  // interface are released here.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR description = nullptr;
  info->GetDescription(&description);
  EXPECT_FALSE(com::BstrToUtf8(description).empty());
  SysFreeString(description);
  info->Release();
  // The engine goes on working.
  EXPECT_EQ(Call("Link_GetState"), "1");
}

// A page's transfers stay inside the transfer folder: its setting, else "Dunvel2008" in the
// user's application-data folder below the data root. Other local names fail the call.
TEST_F(DunvelTest, FileTransfersStayInTheTransferFolder) {
  // Uses a per-process root, cleared first so leftovers from an earlier run cannot change the
  // results.
  const fs::path root = fs::temp_directory_path() / ("dunvelctl." + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "elsewhere");
  ::setenv("VX_DATA_ROOT", root.c_str(), 1);
  ::unsetenv("VX_DUNVEL_TRANSFER_DIR");
  // With VX_DATA_ROOT set and no transfer setting, the expected folder lies under the root.
  const fs::path folder = root / "users" / "appdata" / "roaming" / "dunvel2008";
  // Adding "" to folder appends a trailing separator. TransferFolder's result must therefore end
  // with one once normalised.
  EXPECT_EQ(fs::path(dunvel::TDunvel::TransferFolder()).lexically_normal(), folder / "");
  // The fake server's files, keyed by server name. srv.txt holds 15 bytes.
  std::map<std::string, std::string> stored{{"srv.txt", "from the server"}};
  // Appends each decoded chunk, so a multi-chunk upload is stored in order.
  server.On("Link.Link_WriteFile", [&stored](const TZrForm& r) {
    stored[r.GetValue("FileName")] += ZrBase64Decode(r.GetValue("FileData"));
    return std::optional<Pairs>(Pairs{{"Result", ""}});
  });
  // A FilePosition of "-1" asks only for the size. Any other read returns the whole file with
  // RestDataSize 0. operator[] creates an empty entry for an unknown name.
  server.On("Link.Link_ReadFile", [&stored](const TZrForm& r) {
    const std::string& data = stored[r.GetValue("FileName")];
    if (r.GetValue("FilePosition") == "-1")
      return std::optional<Pairs>(Pairs{{"Result", ""}, {"RestDataSize", std::to_string(data.size())}});
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"FileData", ZrBase64Encode(data)}, {"RestDataSize", "0"}});
  });
  Make();
  Connect();
  // "15" is the length of "from the server". One rest call finishes the download, returning 0, and
  // the file lands at folder/in/d.txt.
  EXPECT_EQ(Call("Link_StartDownloadFile", {S("in/d.txt"), S("srv.txt")}), "15");
  EXPECT_EQ(Call("Link_DownloadFileRest"), "0");
  std::ifstream in(folder / "in" / "d.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from the server");
  // The same local file named with a backslash must resolve inside the folder too.
  EXPECT_EQ(Call("Link_StartUploadFile", {S("in\\d.txt"), S("back.txt")}), "15");
  EXPECT_EQ(Call("Link_UploadFileRest"), "0");
  EXPECT_EQ(stored["back.txt"], "from the server");

  // Puts a file outside the folder and a symlink inside it pointing out. The four names below
  // reach that file by an absolute path, a climb, a drive path and the link.
  std::ofstream(root / "elsewhere" / "secret") << "secret";
  fs::create_symlink(root / "elsewhere", folder / "link");
  // Refused names must send nothing, so the request count taken here must not change.
  const size_t sent = server.Requests().size();
  for (const std::string& name : {(root / "elsewhere" / "secret").string(), std::string("../../elsewhere/secret"),
                                 std::string("c:\\elsewhere\\secret"), std::string("link/secret")}) {
    SCOPED_TRACE(name);
    // A refused upload must fail with an error text containing "refused". A refused download only
    // has to fail.
    Call("Link_StartUploadFile", {S(name), S("stolen.txt")}, DISP_E_EXCEPTION);
    EXPECT_NE(c.LastError().find("refused"), std::string::npos) << c.LastError();
    Call("Link_StartDownloadFile", {S(name), S("srv.txt")}, DISP_E_EXCEPTION);
  }
  // No request went out, no stolen.txt exists, and the outside file still holds its text.
  EXPECT_EQ(server.Requests().size(), sent);
  EXPECT_EQ(stored.count("stolen.txt"), 0u);
  std::ifstream secret(root / "elsewhere" / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");

  // The setting names another folder.
  ::setenv("VX_DUNVEL_TRANSFER_DIR", (root / "elsewhere").c_str(), 1);
  // With the setting given, TransferFolder returns it exactly, with no separator added.
  EXPECT_EQ(dunvel::TDunvel::TransferFolder(), (root / "elsewhere").string());
  ::unsetenv("VX_DUNVEL_TRANSFER_DIR");
  ::unsetenv("VX_DATA_ROOT");
  fs::remove_all(root);
}

// Creates the object directly rather than through the container, so no event sink is attached.
// Server messages must still update the model.
TEST_F(DunvelTest, WithoutASinkTheModelStillFollowsTheServer) {
  com::ComPtr<com::ComObject<dunvel::TDunvel>> made;
  ASSERT_EQ(com::CreateObject(&made), S_OK);
  IDunvel* face = made.Get();
  com::Bstr host = com::Bstr::FromUtf8("127.0.0.1");
  BSTR rt = nullptr;
  // The caller owns the returned BSTR and frees it after reading.
  ASSERT_EQ(face->Link_ConnectServer(host.Get(), 10001, 0, &rt), S_OK);
  EXPECT_EQ(com::BstrToUtf8(rt), "");
  SysFreeString(rt);
  server.On("Link.Queue_Assign", [](const TZrForm&) { return std::optional<Pairs>(QueueReply()); });
  com::Bstr q1 = com::Bstr::FromUtf8("Q1");
  ASSERT_EQ(face->Queue_Assign(q1.Get(), &rt), S_OK);
  SysFreeString(rt);
  // After this add, queue Q1 holds the entries a, b, a and c.
  ASSERT_TRUE(server.PushEvent("Link.Queue_OnAddExt", {{"QueueCode", "Q1"}, {"ExtCode", "c"}, {"Pri", "7"}}));
  c.Advance(300);

  // Queue_GetExtInfo_Pri: the first entry for the extension; 0 for a queue not held or an
  // extension not in it.
  struct Case {
    const char* queue;
    const char* ext;
    LONG pri;
  };
  // "a" must give 2 from its first entry, not 9. "c" gives 7 from the push. "z" (not in Q1) and Q9
  // (not assigned) give 0. Starting pri at -5 shows each value was written.
  for (const Case& k : {Case{"Q1", "a", 2}, Case{"Q1", "b", 4}, Case{"Q1", "c", 7}, Case{"Q1", "z", 0},
                        Case{"Q9", "a", 0}}) {
    com::Bstr q = com::Bstr::FromUtf8(k.queue), e = com::Bstr::FromUtf8(k.ext);
    LONG pri = -5;
    ASSERT_EQ(face->Queue_GetExtInfo_Pri(q.Get(), e.Get(), &pri), S_OK);
    EXPECT_EQ(pri, k.pri) << k.queue << " " << k.ext;
  }
  LONG count = 0;
  ASSERT_EQ(face->Queue_GetExtCount(q1.Get(), &count), S_OK);
  // Three entries from the assign reply plus the one added.
  EXPECT_EQ(count, 4);
  // With no sink, nothing reached the container although the add was handled.
  EXPECT_TRUE(c.Events().empty());
}

// After the container lets go of the control, face keeps the object alive. The session must close
// without LinkEvent_OnDisconnected, the engine must be gone, and every call must fail.
TEST_F(DunvelTest, ReleasingTheSinkClosesTheSessionQuietlyAndLaterCallsFail) {
  Make();
  Connect();
  com::ComPtr<IDunvel> face;
  ASSERT_EQ(ctl->QueryInterface(IID_IDunvel, face.PutVoid()), S_OK);
  c.ClearEvents();
  c.Release(ctl.Get());
  ctl.Reset();
  // Pump and Advance give any late disconnection event the chance to appear; none may.
  c.Pump();
  c.Advance(500);
  EXPECT_TRUE(c.EventsNamed("LinkEvent_OnDisconnected").empty());
  bool closed = false;
  // The test counts a client frame of kind 4 as the close reaching the server.
  for (const linktest::Frame& f : server.ClientFrames()) closed = closed || f.Kind == 4;
  EXPECT_TRUE(closed);
  ASSERT_NE(control, nullptr);
  // A null Engine() shows the engine ended with the release.
  EXPECT_EQ(control->Engine(), nullptr);

  // Every kind of call now fails with a description; nothing crashes.
  LONG state = 7;
  EXPECT_EQ(face->Link_GetState(&state), E_UNEXPECTED);
  EXPECT_EQ(state, 7);
  com::Bstr code = com::Bstr::FromUtf8("8001");
  com::Bstr stale = com::Bstr::FromUtf8("x");
  BSTR name = stale.Get();
  EXPECT_EQ(face->Ext_GetExtName(code.Get(), &name), E_UNEXPECTED);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(face->Ext_MakeCall(code.Get(), code.Get()), E_UNEXPECTED);
  EXPECT_EQ(face->Queue_GetExtInfo_Pri(code.Get(), code.Get(), &state), E_UNEXPECTED);
  // The last failed call must leave an error object on the thread.
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  info->Release();
}

// Queues 1000 logins. In 1000 ms of virtual time the live control handles some but fewer than 20.
// The release must then close promptly and handle none of the rest.
TEST_F(DunvelTest, ReleasingWithABacklogClosesAtOnceAndHandlesNoMore) {
  Make();
  Connect();
  server.On("Link.Ext_Assign", [](const TZrForm&) { return std::optional<Pairs>(ExtReply("8001", "A")); });
  ASSERT_EQ(Call("Ext_Assign", {S("8001"), S("")}), "");
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(server.PushEvent("Link.Ext_OnLogin", {{"ExtCode", "8001"}, {"LoginMode", "1"}}));
  c.Advance(1000);
  const size_t handled = c.EventsNamed("ExtEvent_OnLogin").size();
  EXPECT_GT(handled, 0u);
  EXPECT_LT(handled, 20u);  // the live control keeps its pace
  // Counts client frames of kind 6, taken here as acknowledgements of handled messages.
  auto acks = [&] {
    size_t n = 0;
    for (const linktest::Frame& f : server.ClientFrames()) n += f.Kind == 6 ? 1 : 0;
    return n;
  };
  const size_t acked = acks();
  // Measured on the container's clock, the release must take under 1000 ms despite the backlog.
  const uint64_t start = c.clock()->NowMs();
  c.Release(ctl.Get());
  ctl.Reset();
  EXPECT_LT(c.clock()->NowMs() - start, 1000u);
  c.Pump();
  c.Advance(500);
  // The close reached the server; nothing of the backlog was taken or raised after the release.
  bool closed = false;
  for (const linktest::Frame& f : server.ClientFrames()) closed = closed || f.Kind == 4;
  EXPECT_TRUE(closed);
  // The acknowledgement count and login events stay as before the release.
  EXPECT_EQ(acks(), acked);
  EXPECT_EQ(c.EventsNamed("ExtEvent_OnLogin").size(), handled);
}

// The sink releases the control from inside LinkEvent_OnDisconnected. The engine must end once the
// event returns, and later calls must fail.
TEST_F(DunvelTest, ASinkLetGoInsideAnEventEndsTheEngineAfterTheEvent) {
  Make();
  Connect();
  com::ComPtr<IDunvel> face;
  ASSERT_EQ(ctl->QueryInterface(IID_IDunvel, face.PutVoid()), S_OK);
  // Runs during the event raised by Link_DisConnectServer, giving up the container's hold while
  // the control is still firing.
  c.OnEvent("LinkEvent_OnDisconnected", [&](const ui::FiredEvent&, DISPPARAMS&) {
    c.Release(ctl.Get());
  });
  EXPECT_EQ(face->Link_DisConnectServer(), S_OK);
  c.Pump();
  EXPECT_EQ(c.EventsNamed("LinkEvent_OnDisconnected").size(), 1u);
  EXPECT_EQ(control->Engine(), nullptr);
  LONG state = 0;
  EXPECT_EQ(face->Link_GetState(&state), E_UNEXPECTED);
  ctl.Reset();
}

TEST_F(DunvelTest, FormPropertiesAndFormEvents) {
  Make();
  com::Variant v;
  ASSERT_EQ(c.Get(ctl.Get(), "Visible", &v), S_OK);
  EXPECT_EQ(v.Get().vt, VT_BOOL);
  EXPECT_EQ(v.Get().boolVal, VARIANT_FALSE);  // no window at run time
  ASSERT_EQ(c.Put(ctl.Get(), "Visible", com::Variant::Bool(true)), S_OK);
  ASSERT_EQ(c.Get(ctl.Get(), "Visible", &v), S_OK);
  EXPECT_EQ(v.Get().boolVal, VARIANT_TRUE);  // -1, never 1
  ASSERT_EQ(c.Get(ctl.Get(), "Active", &v), S_OK);
  EXPECT_EQ(v.Get().boolVal, VARIANT_FALSE);
  EXPECT_EQ(control->Form()->WindowRect().Width(), 32);

  // Argument 0 arrives by reference through piVal, so the handler's write reaches the control.
  c.OnEvent("OnKeyPress", [](const ui::FiredEvent&, DISPPARAMS& params) {
    *ui::TestContainer::Argument(params, 0)->piVal = 0x142;  // only the low byte counts
  });
  control->Form()->Click();
  control->Form()->Type("a");
  // Neither the click nor the typed key raises OnActivate. Only the two events below are fired.
  ASSERT_EQ(c.Get(ctl.Get(), "Active", &v), S_OK);
  std::vector<std::string> names;
  for (const ui::FiredEvent& e : c.Events()) names.push_back(Describe(e));
  // 97 is the code of "a", passed before the handler replaces it.
  EXPECT_EQ(names, (std::vector<std::string>{"OnClick()", "OnKeyPress(97)"}));
  EXPECT_EQ(control->Form()->LastKey(), 0x42);
}

}  // namespace
