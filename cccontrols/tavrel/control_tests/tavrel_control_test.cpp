// The monitor control in the test container on a virtual clock, its session against the in-test
// server answering the login from the server stand-in's monitor centre (Chinese texts in GBK).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TavrelImpl.h"
#include "cc_wire.h"
#include "link_server_testlib.h"
#include "monitor_centre.h"
#include "platform/ui/png.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "platform/win/ini.h"
#include "temp_registry.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;
namespace fs = std::filesystem;
using linktest::Pairs;

// Wire texts are GBK and the control converts them to UTF-8 for its views, so texts the in-test
// server sends are converted from UTF-8 first and the expected dumps can stay in UTF-8.
std::string Gbk(const std::string& utf8) { return platform::win::Utf8ToAnsi(utf8); }

// A list as "caption:cell/cell#picture;...".
std::string Dump(ui::ListView* list) {
  // One row becomes caption, ':', the cells of columns 1 and up joined by '/', then '#' and the
  // picture index; rows are joined by ';'. Empty cells leave slashes side by side, so trunk row 1
  // with only state, role and state filled reads "1:空闲/外线////空闲#1".
  std::string out;
  for (int32_t r = 0; r < list->ItemCount(); ++r) {
    if (r > 0) out += ";";
    out += list->GetItemText(r, 0) + ":";
    for (int32_t c = 1; c < list->ColumnCount(); ++c) out += (c > 1 ? "/" : "") + list->GetItemText(r, c);
    out += "#" + std::to_string(list->GetItemImage(r));
  }
  return out;
}

// Returns the first row whose caption matches, or -1 when there is none.
int32_t Row(ui::ListView* list, const std::string& caption) {
  for (int32_t r = 0; r < list->ItemCount(); ++r)
    if (list->GetItemText(r, 0) == caption) return r;
  return -1;
}

// Each test gets its own settings folder named by process id, the centre's demo model, an in-test
// server that answers logins from that model, and a class registration that hands every created
// control the test's settings file.
class TavrelTest : public ::testing::Test {
 protected:
  TavrelTest() : c(Options()) {
    dir = fs::temp_directory_path() / ("tavrel." + std::to_string(::getpid()));
    fs::create_directories(dir);
    ini = (dir / "Veldrin2008.ini").string();
    centre.PutDemoModel();
    // Every login request is answered from the monitor centre, so the snapshot the control shows
    // is the centre's demo model.
    server.On("MonitorConnectServer", [this](const TZrForm& req) { return std::optional<Pairs>(Answer(req)); });
    // Each session the control opens runs over a fresh stream of the in-test server, as the
    // header's test factory describes, instead of a real connection.
    tavrel::TTavrel::SetSessionFactoryForTests([this] { return std::make_unique<TZrClientSocket>(server.MakeStream(), false); });
    // `control` is overwritten at each creation, so after a second Make it points at the newest
    // control. SetIniFile runs before the object reaches the container, so its settings are read
    // from and written to the test folder, not the default file.
    c.RegisterClass(tavrel::kTavrelProgId, CLSID_Tavrel, [this](REFIID iid, void** out) {
      com::ComPtr<com::ComObject<tavrel::TTavrel>> made;
      const HRESULT hr = com::CreateObject(&made);
      if (FAILED(hr)) return hr;
      control = made.Get();
      control->SetIniFile(ini);
      return made->QueryInterface(iid, out);
    });
  }
  ~TavrelTest() override {
    // Clears the factory before the fixture goes, since the lambda captures `this` and must not
    // outlive it.
    tavrel::TTavrel::SetSessionFactoryForTests(nullptr);
    fs::remove_all(dir);
  }
  static ui::TestContainer::Options Options() {
    ui::TestContainer::Options o;
    o.autoAdvance = true;
    return o;
  }
  // The monitor centre's answer, as the in-test server's reply fields.
  Pairs Answer(const TZrForm& req) {
    // Copies the request into a server message, lets the centre fill the reply, and returns the
    // reply's fields without MessageName.
    ccserver::Message request, reply;
    for (const auto& [n, v] : req.Pairs()) request.SetValue(n, v);
    centre.Login(request, reply);
    Pairs out;
    for (const auto& p : reply.Pairs())
      if (p.first != "MessageName") out.push_back(p);
    return out;
  }
  void Make() {
    // 689 by 503 gives the width split the settings test checks; Pump runs the reset that MakeForm
    // posts.
    ASSERT_EQ(c.Create(tavrel::kTavrelProgId, &ctl, ui::Rect::FromSize(0, 0, 689, 503)), S_OK);
    c.Pump();
  }
  // Returns the text ConnectServer hands back, or "" when `rt` is not a string; a mismatch with
  // `expect` prints the container's last error. Pump afterwards runs whatever the login posted to
  // the form.
  std::string Login(const std::string& ext, HRESULT expect = S_OK) {
    com::Variant rt;
    EXPECT_EQ(c.Invoke(ctl.Get(), "ConnectServer",
                       {com::Variant::FromUtf8("127.0.0.1"), 10001, com::Variant::FromUtf8(ext), com::Variant::FromUtf8("pw")},
                       &rt),
              expect)
        << c.LastError();
    c.Pump();
    return rt.Get().vt == VT_BSTR ? com::BstrToUtf8(rt.Get().bstrVal) : "";
  }
  int32_t NetConnected() {
    com::Variant v;
    EXPECT_EQ(c.Get(ctl.Get(), "NetConnected", &v), S_OK);
    return v.Get().lVal;
  }
  // The 300 ms on the virtual clock spans three periods of the control's 100 ms timer, time for
  // the event to reach the views before the test reads them.
  void Push(const std::string& name, const Pairs& fields) {
    ASSERT_TRUE(server.PushEvent(name, fields));
    c.Advance(300);
  }
  // True if any request the server received has this MessageName and this value in `field`.
  bool Sent(const std::string& name, const std::string& field, const std::string& value) {
    for (const TZrForm& f : server.Requests())
      if (f.GetValue("MessageName") == name && f.GetValue(field) == value) return true;
    return false;
  }

  fs::path dir;
  std::string ini;
  vxtest::TempRegistry registry;
  ccserver::MonitorCentre centre;
  linktest::FakeServer server;
  ui::TestContainer c;
  com::ComPtr<IDispatch> ctl;
  tavrel::TTavrel* control = nullptr;
};

TEST_F(TavrelTest, LoginSnapshotBecomesRowsTabsAndRecords) {
  struct Case {
    const char* ext;
    const char* watchedRow;  // channel 13, watched by 8003
  };
  // Channel 13 is extension 8003 watching 8002: the 8001 login sees it as 监听, while 8002, the
  // watched extension, sees 空闲, as the next test checks for a pushed change too.
  for (const Case& k : {Case{"8001", "13:监听/分机/8003/王五/8002/监听#1"}, Case{"8002", "13:空闲/分机/8003/王五/8002/空闲#1"}}) {
    SCOPED_TRACE(k.ext);
    Make();
    EXPECT_EQ(NetConnected(), 0);
    EXPECT_EQ(Login(k.ext), "");
    EXPECT_EQ(NetConnected(), 1);
    // The login is the last request: exactly these four fields, with the control adding Version
    // "2.0".
    const TZrForm login = server.Requests().back();
    EXPECT_EQ(login.Pairs(), (Pairs{{"MessageName", "MonitorConnectServer"}, {"ExtCode", k.ext}, {"ExtPassWD", "pw"},
                                    {"Version", "2.0"}}));
    EXPECT_EQ(Dump(control->List_Trunk()), "1:空闲/外线////空闲#1;2:通话/外线/13900000001//8002/通话#2");
    EXPECT_EQ(control->List_Slic()->ItemCount(), 3);
    // Only the last row, channel 13, is compared.
    EXPECT_EQ(Dump(control->List_Slic()).substr(Dump(control->List_Slic()).rfind(';') + 1), k.watchedRow);
    ASSERT_EQ(control->Extensions().size(), 3u);
    EXPECT_EQ(control->Extensions()[1].ExtName, "李四");
    EXPECT_EQ(control->Extensions()[1].ExtState, 5);
    // One queue in the snapshot yields one tab captioned as code and name, shows the queue panel
    // and selects queue 0, where before any login CurrentQueue is -1.
    ASSERT_EQ(control->Tab_Queue()->ItemCount(), 1);
    EXPECT_EQ(control->Tab_Queue()->GetItem(0)->text, "队列100[销售]");
    EXPECT_TRUE(control->Panel_Queue()->IsVisible());
    EXPECT_EQ(control->CurrentQueue(), 0);
    EXPECT_EQ(Dump(control->List_QueueIn()), "2:13900000001#2");
    EXPECT_EQ(Dump(control->List_QueueSlic()), "8001:张三/空闲#1;8002:李四/通话#2");
    // Releasing and resetting lets the next case's Make build a fresh control.
    c.Release(ctl.Get());
    ctl.Reset();
  }
}

TEST_F(TavrelTest, EventsKeepTheViewsInStep) {
  Make();
  ASSERT_EQ(Login("8001"), "");
  struct Row {
    const char* name;
    Pairs fields;
    char list;  // t trunk, s extensions, i queue calls, q queue extensions
    const char* dump;
  };
  auto list = [&](char which) {
    return which == 't' ? control->List_Trunk()
           : which == 's' ? control->List_Slic()
           : which == 'i' ? control->List_QueueIn()
                          : control->List_QueueSlic();
  };
  // The rows run in order and each expected dump builds on the ones before. Other points: state -1
  // removes 8002's row; a state of "x" or an unknown extension leaves the view as it was; DND with
  // an empty status shows 置忙 and otherwise the status text; adding 8003 uses its record's name,
  // not "x"; 8009, which has no record, shows 未登录 with picture 0; unknown queue 999 is ignored; a
  // new call shows its channel's number, empty for unknown channel 77.
  const Row rows[] = {
      {"Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "3"}}, 'q',
       "8001:张三/振铃#2;8002:李四/通话#2"},
      {"Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "13"}}, 'q',
       "8001:张三/#-1;8002:李四/通话#2"},  // a state the table does not know: no text, no picture
      {"Ext_OnCallStateChange", {{"ExtCode", "8002"}, {"CallState", "-1"}}, 'q', "8001:张三/#-1"},
      {"Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "0"}}, 'q', "8001:张三/空闲#1"},
      {"Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "x"}}, 'q', "8001:张三/空闲#1"},
      {"Ext_OnCallStateChange", {{"ExtCode", "9999"}, {"CallState", "5"}}, 'q', "8001:张三/空闲#1"},
      {"Ext_OnDoNotDisturbChange", {{"ExtCode", "8001"}, {"DoNotDisturb", "1"}, {"DoNotDisturbStatu", ""}},
       'q', "8001:张三/置忙#3"},
      {"Ext_OnDoNotDisturbChange", {{"ExtCode", "8001"}, {"DoNotDisturb", "1"}, {"DoNotDisturbStatu", Gbk("开会")}},
       'q', "8001:张三/开会#3"},
      {"Ext_OnExtNameChange", {{"ExtCode", "8001"}, {"ExtName", Gbk("赵六")}}, 'q', "8001:赵六/开会#3"},
      {"Ext_OnDoNotDisturbChange", {{"ExtCode", "8001"}, {"DoNotDisturb", "0"}, {"DoNotDisturbStatu", ""}},
       's',
       "11:空闲/分机/8001/赵六//空闲#1;12:通话/分机/8002/李四/13900000001/通话#2;13:监听/分机/8003/王五/8002/监听#1"},
      {"Channel_OnChange",
       {{"ChannelNo", "1"}, {"WorkState", Gbk("振铃")}, {"ChannelInfo", Gbk("振铃")}, {"Role", Gbk("外线")},
        {"Tel", "138"}, {"Name", ""}, {"OtherCode", "8001"}, {"ImageIndex", "2"}},
       't', "1:振铃/外线/138//8001/振铃#2;2:通话/外线/13900000001//8002/通话#2"},
      {"Queue_OnAddExt", {{"QueueCode", "100"}, {"ExtCode", "8003"}, {"ExtName", "x"}}, 'q',
       "8001:赵六/空闲#1;8003:王五/监听#1"},
      {"Queue_OnAddExt", {{"QueueCode", "100"}, {"ExtCode", "8009"}, {"ExtName", Gbk("新人")}}, 'q',
       "8001:赵六/空闲#1;8003:王五/监听#1;8009:新人/未登录#0"},
      {"Queue_OnSubExt", {{"QueueCode", "100"}, {"ExtCode", "8001"}}, 'q',
       "8003:王五/监听#1;8009:新人/未登录#0"},
      {"Queue_OnAddExt", {{"QueueCode", "999"}, {"ExtCode", "8001"}, {"ExtName", ""}}, 'q',
       "8003:王五/监听#1;8009:新人/未登录#0"},
      {"Queue_OnAddCallIn", {{"QueueCode", "100"}, {"ChannelNo", "1"}}, 'i', "2:13900000001#2;1:138#2"},
      {"Queue_OnAddCallIn", {{"QueueCode", "100"}, {"ChannelNo", "77"}}, 'i',
       "2:13900000001#2;1:138#2;77:#2"},
      {"Queue_OnSubCallIn", {{"QueueCode", "100"}, {"ChannelNo", "2"}}, 'i', "1:138#2;77:#2"},
      // The next refresh rebuilds the extension rows from the records (8003 in the queue, 8009 without one).
      {"Ext_OnCallStateChange", {{"ExtCode", "8003"}, {"CallState", "1"}}, 'q', "8003:王五/监听#2"},
  };
  // Push also asserts that the server accepted the event.
  for (const Row& r : rows) {
    Push(r.name, r.fields);
    EXPECT_EQ(Dump(list(r.list)), r.dump) << r.name << " " << r.fields.front().second;
  }
  // Adds and removals change the queue's own list: 8001 left, 8003 and 8009 joined, and 8002 stays
  // in the record although its state -1 keeps it out of the view.
  EXPECT_EQ(control->Queues()[0].ExtCode, (std::vector<std::string>{"8002", "8003", "8009"}));

  // A message with a zero byte inside is taken whole.
  Push("Ext_OnExtNameChange", {{"ExtCode", "8002"}, {"ExtName", std::string("a\0b", 3)}});
  // The name keeps all three bytes, so the text is not cut at the zero.
  EXPECT_EQ(control->Extensions()[1].ExtName, std::string("a\0b", 3));
}

TEST_F(TavrelTest, WatchedChannelsShowIdleToOtherLogins) {
  Make();
  ASSERT_EQ(Login("8002"), "");
  const Pairs watched = {{"ChannelNo", "12"}, {"WorkState", Gbk("监听")}, {"ChannelInfo", Gbk("监听")},
                         {"Role", Gbk("分机")}, {"Tel", "8002"}, {"Name", ""}, {"OtherCode", "8003"}, {"ImageIndex", "2"}};
  // Channel 12 of the 8002 login is pushed as watched by 8003; afterwards every extension row
  // reads 空闲 with picture 1.
  Push("Channel_OnChange", watched);
  EXPECT_EQ(Dump(control->List_Slic()),
            "11:空闲/分机/8001/张三//空闲#1;12:空闲/分机/8002/李四/13900000001/空闲#1;13:空闲/分机/8003/王五/8002/空闲#1");
  Pairs trunk = watched;
  // The same fields on trunk channel 2 turn only its last cell and picture to idle; its other
  // cells keep their values.
  trunk[0].second = "2";
  Push("Channel_OnChange", trunk);
  EXPECT_EQ(Dump(control->List_Trunk()), "1:空闲/外线////空闲#1;2:通话/外线/13900000001//8002/空闲#1");
}

TEST_F(TavrelTest, PopupMenuEnablingAndCommands) {
  Make();
  ASSERT_EQ(Login("8001"), "");  // may monitor (ExtType 1)
  auto* slic = control->List_Slic();
  auto* trunk = control->List_Trunk();
  // An empty caption clears every selection; otherwise the named row is selected. The result reads
  // as four letters, P M I H, with '-' for each disabled item.
  auto menu = [&](ui::ListView* list, const std::string& caption) {
    if (caption.empty()) {
      for (int32_t r = 0; r < list->ItemCount(); ++r) list->SetItemSelected(r, false);
    } else {
      list->SetItemSelected(Row(list, caption), true);
    }
    const auto m = control->PopupMenu1Popup(list);
    return std::string(m.PickUp ? "P" : "-") + (m.Monitor ? "M" : "-") + (m.Insert ? "I" : "-") + (m.HangUp ? "H" : "-");
  };
  struct Step {
    const char* ext;  // a state change first ("" none)
    const char* state;
    bool onSlic;
    const char* row;
    const char* expect;
  };
  const Step steps[] = {
      {"", "", true, "", "----"},        // no row
      {"", "", true, "12", "-MIH"},      // 8002 talking: monitor, insert, hang up
      {"8002", "3", true, "12", "P--H"}, // ringing, own idle: pick up
      {"8001", "5", true, "12", "---H"}, // own busy: no pick-up
      {"8001", "2", true, "12", "P--H"}, // own dialling: pick-up again
      {"8002", "12", true, "12", "---H"},  // held: only by the row's picture 2
      {"8001", "0", true, "11", "----"},
      {"", "", false, "2", "---H"},      // a trunk row engaged (picture 2)
      {"", "", false, "1", "----"},
  };
  // Steps share state: each state change stays in force for the steps after it.
  for (const Step& s : steps) {
    if (s.ext[0] != '\0') Push("Ext_OnCallStateChange", {{"ExtCode", s.ext}, {"CallState", s.state}});
    EXPECT_EQ(menu(s.onSlic ? slic : trunk, s.row), s.expect) << s.ext << " " << s.row;
  }

  // Hang-up: an extension row by its number, any other row by its channel.
  slic->SetItemSelected(Row(slic, "12"), true);
  control->Item_HangUpClick(slic);
  control->Item_PickUpClick(slic);
  control->Item_MonitorClick(slic);
  control->Item_InsertClick(slic);
  trunk->SetItemSelected(Row(trunk, "2"), true);
  control->Item_HangUpClick(trunk);
  // A full second on the virtual clock lets the queued commands reach the server before the
  // requests are read.
  c.Advance(1000);
  EXPECT_TRUE(Sent("Ext_DisConnect", "DestCode", "8002"));
  EXPECT_TRUE(Sent("Ext_PickUp", "DestCode", "8002"));
  EXPECT_TRUE(Sent("Ext_Monitor", "DestCode", "8002"));
  EXPECT_TRUE(Sent("Ext_ForceInsert", "DestCode", "8002"));
  EXPECT_TRUE(Sent("Ext_DisConnectChannel", "ChannelNo", "2"));

  // An agent's own login: only its own call can be hung up.
  ASSERT_EQ(Login("8002"), "");
  Push("Ext_OnCallStateChange", {{"ExtCode", "8002"}, {"CallState", "5"}});
  Push("Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "5"}});
  EXPECT_EQ(menu(slic, "12"), "---H");
  EXPECT_EQ(menu(slic, "11"), "----");

  // Logged out: commands are dropped.
  ASSERT_EQ(c.Invoke(ctl.Get(), "DisconnectServer"), S_OK);
  // After DisconnectServer a command click adds no request to the server's list.
  const size_t before = server.Requests().size();
  control->Item_PickUpClick(slic);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(TavrelTest, ViewResetWidthsAndSettingsRoundTrip) {
  Make();
  // 689 wide: the trunk list takes 344, each of its seven columns 344 / 7 - 5.
  EXPECT_EQ(control->List_Trunk()->WindowRect().Width(), 344);
  EXPECT_EQ(control->List_Trunk()->GetColumnWidth(0), 344 / 7 - 5);
  EXPECT_EQ(control->List_Slic()->GetColumnWidth(6), 345 / 7 - 5);
  EXPECT_FALSE(control->Panel_Queue()->IsVisible());
  EXPECT_EQ(control->CurrentQueue(), -1);

  control->List_Trunk()->SetColumnWidth(2, 77);
  control->Panel_Queue()->Move(ui::Rect::FromSize(0, 0, 689, 200));
  control->Splitter1Moved();
  // Per the test's own note, the widths are written when the sink goes, so releasing the control
  // is what puts them in the settings file.
  c.Release(ctl.Get());  // the sink goes: the widths are written
  ctl.Reset();
  EXPECT_EQ(platform::win::IniReadString(ini, "Tavrel2008", "TrunkColumnWidth2", ""), "77");
  EXPECT_EQ(platform::win::IniReadString(ini, "Tavrel2008", "SlicColumnWidth6", ""), std::to_string(345 / 7 - 5));
  EXPECT_EQ(platform::win::IniReadString(ini, "Tavrel2008", "QueueHeight", ""), "200");

  // The new control reads the saved width 77 and queue height 200 back, and the login's queue
  // refresh keeps that height.
  Make();
  EXPECT_EQ(control->List_Trunk()->GetColumnWidth(2), 77);
  EXPECT_EQ(control->Panel_Queue()->WindowRect().Height(), 200);
  ASSERT_EQ(Login("8001"), "");
  EXPECT_EQ(control->Panel_Queue()->WindowRect().Height(), 200);
  EXPECT_EQ(control->List_Slic()->WindowRect().top, 0);
  // The extension list sits at the top of its own parent, and that parent starts below the
  // 200-high queue panel.
  EXPECT_GT(control->List_Slic()->Parent()->WindowRect().top, 200);

  // The monitor as a picture, kept as an artefact of the run.
  const std::string png = (fs::path(TAVREL_ARTEFACTS) / "tavrel-monitor.png").string();
  fs::create_directories(TAVREL_ARTEFACTS);
  ASSERT_TRUE(c.Snapshot(ctl.Get(), png));
  const auto shot = ui::ReadPng(png);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->GetSize(), (ui::Size{689, 503}));

  // A reset empties the views and hides the queue panel.
  ASSERT_EQ(c.Invoke(ctl.Get(), "DisconnectServer"), S_OK);
  c.Pump();
  EXPECT_EQ(control->List_Slic()->ItemCount(), 0);
  EXPECT_EQ(control->List_QueueSlic()->ItemCount(), 0);
  EXPECT_FALSE(control->Panel_Queue()->IsVisible());
  EXPECT_TRUE(control->Queues().empty());
}

TEST_F(TavrelTest, LoginFailuresAndDisconnection) {
  Make();
  // Before any login: views reset, no OnNetDisconnected.
  ASSERT_EQ(c.Invoke(ctl.Get(), "DisconnectServer"), S_OK);
  c.Pump();
  EXPECT_TRUE(c.EventsNamed("OnNetDisconnected").empty());

  // A refused login returns the server's error text and leaves NetConnected at 0.
  EXPECT_EQ(Login("9999"), "分机或密码错误");
  EXPECT_EQ(NetConnected(), 0);
  // With update fields set and no installer given, the login returns the update's message text and
  // does not log in.
  centre.SetUpdate(Gbk("请更新"), "Tavrel2008.so", "QUJD");
  EXPECT_EQ(Login("8001"), "请更新");  // no installer: the update is refused
  centre.SetUpdate("", "", "");
  // With the login answer withheld, the control gives up and returns its connection failure text.
  server.Withhold("MonitorConnectServer");
  EXPECT_EQ(Login("8001"), "服务器连接失败.");
  // After a failed login a session client exists: OnNetDisconnected.
  ASSERT_EQ(c.Invoke(ctl.Get(), "DisconnectServer"), S_OK);
  c.Pump();
  EXPECT_EQ(c.EventsNamed("OnNetDisconnected").size(), 1u);
}

TEST_F(TavrelTest, SecondLoginOverTheOpenSessionAndTheAbortOnABadField) {
  Make();
  ASSERT_EQ(Login("8001"), "");
  // A second login over the open session without queues: the queue lists keep their rows.
  const std::string queueRows = Dump(control->List_QueueSlic());
  // The answer is rewritten to report zero queues: the tab control empties but the queue lists
  // keep their earlier rows, and one server connection shows the session was reused.
  server.On("MonitorConnectServer", [this](const TZrForm& req) {
    Pairs p = Answer(req);
    for (auto& [n, v] : p)
      if (n == "QueueCount") v = "0";
    return std::optional<Pairs>(p);
  });
  ASSERT_EQ(Login("8002"), "");
  EXPECT_EQ(server.Connects(), 1u);
  EXPECT_EQ(NetConnected(), 1);
  EXPECT_EQ(Dump(control->List_QueueSlic()), queueRows);
  EXPECT_EQ(control->Tab_Queue()->ItemCount(), 0);

  // A count that is not decimal: a failing call, the session closed, not logged in.
  server.On("MonitorConnectServer", [this](const TZrForm& req) { return std::optional<Pairs>(Answer(req)); });
  // A channel count of "x" makes the login raise, which the call reports as DISP_E_EXCEPTION with
  // error text; the client's frame of kind 4 is taken as the session's close.
  centre.SetBadChannelCount("x");
  Login("8001", DISP_E_EXCEPTION);
  EXPECT_FALSE(c.LastError().empty());
  EXPECT_EQ(NetConnected(), 0);
  bool closed = false;
  for (const linktest::Frame& f : server.ClientFrames()) closed = closed || f.Kind == 4;
  EXPECT_TRUE(closed);
}

}  // namespace
