// The session's port-control, configuration, monitoring, workgroup and voice-mail-list commands
// against the simulated PBX: what goes on the wire, how answers map to results, series, skipped
// answers and port-control commands running at once with their answers out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "config/config_kinds.h"
#include "link_switches.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/win/clock.h"
#include "session/command_replies.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"
#include "voicemail/vm_distribute_list.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimParam;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;
using Answer = SimPbx::SimAnswer;

// Turns the unsigned code literals below into HRESULT values, so they compare directly with what
// the session's methods return.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }
// The result these tests expect when a command waits its whole response time and no answer
// arrives, as with the silenced codes in the skipped-answer and distribution-list tests.
constexpr HRESULT kNoResponse = Hr(0x8004A002);
// The result these tests expect when an answer does arrive but its parameters have the wrong
// shape, count or size.
constexpr HRESULT kBad = Hr(0x8004A003);

// Packs each word as four little-endian bytes, one word after another; for example Le({4, 31})
// gives 04 00 00 00 1F 00 00 00.
std::vector<uint8_t> Le(std::initializer_list<int32_t> words) {
  std::vector<uint8_t> v;
  for (int32_t w : words)
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
  return v;
}

// A configuration block {4, length, record}.
std::vector<uint8_t> Block(const std::vector<uint8_t>& record) {
  // The two header words come first, then the record itself; for a 1144-byte record the block is 8
  // + 1144 = 1152 bytes long.
  std::vector<uint8_t> b = Le({4, static_cast<int32_t>(record.size())});
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

// "i5" for an int32, "t..." for a text, "b<size>" for other bytes, "k<size>" for a block.
std::string Shape(const SimRecord& r) {
  // Builds a short signature of a record's parameters, separated by spaces, which the tests
  // compare with expected strings such as "i5 t12# i77".
  std::string out;
  for (const SimParam& p : r.params) {
    if (!out.empty()) out += ' ';
    // A type-2 parameter is shown as text only if it ends in a NUL, is longer than that NUL alone
    // and does not start with one; an empty string, or one null byte, prints as "b1" instead, as
    // the null arguments in the relocation test do.
    const bool text = p.type == 2 && p.data.size() > 1 && p.data.back() == 0 && p.data[0] != 0;
    if (p.type == 1) {
      // Integers are shown with their value, so a handle of 77 prints as "i77".
      out += "i" + std::to_string(p.AsInt());
    } else if (text) {
      out += "t" + p.AsText();
    } else {
      // Type-5 parameters print as "k" and other byte parameters as "b", each followed by the byte
      // count; a four-byte parameter that is not text prints as "b4".
      out += (p.type == 5 ? "k" : "b") + std::to_string(p.data.size());
    }
  }
  return out;
}

// A counted object the configuration readers hand out.
class Thing final : public IDispatch {
 public:
  // Counts the Thing objects still alive, so a test can check that the session released every
  // object a reader made, even on a failed read.
  static std::atomic<int> live;
  Thing() { ++live; }
  ~Thing() { --live; }
  // Answers only for IUnknown and IDispatch, handing out this object with one more reference.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // When the count reaches zero the object deletes itself, which also lowers live.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // How many reader rounds have added into this same object; the speed-dial test expects one per
  // answer in the series.
  int rounds = 0;

 private:
  // The creator holds the first reference, so a reader that hands out a new Thing gives the caller
  // exactly one reference to release.
  std::atomic<ULONG> refs_{1};
};
std::atomic<int> Thing::live{0};

// The configuration kinds' readers, writers and makers are process-wide: these tests run the
// session with none installed (as before the configuration objects are loaded) and put back what
// was there, so the binary's tests pass in any order and in one process.
class BareConfigSeams {
 public:
  // Saves all four hooks of every kind number first, then clears them, so the session sees no
  // reader, writer or maker for any kind.
  BareConfigSeams() {
    for (int32_t t = 0; t < kKinds; ++t) {
      // saved_ is filled in kind order, so index t holds kind t's hooks when the destructor puts
      // them back.
      saved_.push_back({SysConfigParser(t), ExtConfigParser(t), ExtConfigSerialiser(t), ExtConfigMaker(t)});
      // An empty Seams installs empty hooks for all four of this kind's slots.
      Set(t, {});
    }
  }
  ~BareConfigSeams() {
    // Puts back each kind's saved hooks, including any a test replaced in the meantime.
    for (int32_t t = 0; t < kKinds; ++t) Set(t, saved_[static_cast<size_t>(t)]);
  }

 private:
  static constexpr int32_t kKinds = 300;  // every system and extension kind number (256 among them)
  // The four process-wide hooks of one kind number, kept together so they can be saved and
  // restored as a unit.
  struct Seams {
    ConfigParser sys, ext;
    ConfigSerialiser serialiser;
    ConfigMaker maker;
  };
  static void Set(int32_t t, const Seams& s) {
    SetSysConfigParser(t, s.sys);
    SetExtConfigParser(t, s.ext);
    SetExtConfigSerialiser(t, s.serialiser);
    SetExtConfigMaker(t, s.maker);
  }
  // One entry per kind number from 0 to kKinds - 1.
  std::vector<Seams> saved_;
};

class Families : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are cleared first, before COM, the server or any session exists, and TearDown puts
    // them back last.
    bare_.emplace();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Caps how long a command waits for its answer; the kNoResponse cases each take this long.
    timing_.responseWaitMs = 1500;
    // A heartbeat interval far longer than any test, so no heartbeat runs while a test is going.
    timing_.heartbeatMs = 600000;
    // No pause after connecting, so logging on does not slow every test.
    timing_.connectSettleMs = 0;
    // The session reads the timing through this pointer; TearDown passes nullptr before timing_ is
    // destroyed, and a test that changes timing_ calls this again.
    SetSessionTiming(&timing_);
    // Start returns nonzero when the server is listening; Port() then gives the port that LogOn
    // connects to.
    ASSERT_NE(server_.Start(), 0);
    // Three extension lines whose pads equal their numbers; the session logs on as 100, so pad 100
    // is the session's own pad in the checks below.
    for (const auto& [pad, number] : {std::pair{100, "100"}, {101, "101"}, {102, "102"}}) {
      SimLine l;
      l.pad = pad;
      l.number = number;
      pbx_.AddLine(l);
    }
  }
  void TearDown() override {
    // The skip switch is process-wide, so it is turned off before the next test runs.
    SetSkipResponseSwitch(false);
    // The session is disposed before the references are dropped and before the server stops, so
    // its threads end while the link still exists.
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    SetSessionTiming(nullptr);
    CoUninitialize();
    // The configuration hooks are restored last, after COM is shut down.
    bare_.reset();
  }
  // Logs on extension 100 to a server with these system options.
  void LogOn(int32_t options = 0) {
    // The first argument becomes the system ID (get_SystemID later returns 7 after SetSystem(7,
    // 2)), and options sets how the session answers RtmSingleResponse.
    pbx_.SetSystem(1, options);
    // Creates the access object, points it at the local simulator's port and logs on as extension
    // 100 with an empty second argument.
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session_.GetAddressOf()), S_OK);
    // A raw pointer to the concrete session, used to call the Cmd_ methods; it is valid only while
    // session_ holds the object.
    s_ = static_cast<CASession*>(session_.Get());
    ASSERT_TRUE(server_.WaitForCommand(1024, 3000));  // the logon's last command
  }
  // The next command of this code not yet looked at.
  SimRecord Next(int32_t code) {
    // On timeout the failure is reported with the code and an empty record is returned, so a later
    // params.at() on it throws and gtest counts that as a failure too.
    SimRecord r;
    EXPECT_TRUE(server_.WaitForCommand(code, 3000, &r)) << code;
    return r;
  }
  size_t Sent(int32_t code) {
    // Counts every recorded command with this code, including ones Next has already taken, so it
    // also counts the logon's requests.
    size_t n = 0;
    for (const SimRecord& r : server_.Commands()) n += r.code == code;
    return n;
  }
  // Answers the link has received that no command has read yet; 0 shows that every answer was
  // consumed, so none can be paired with a later command.
  int32_t Queued() { return s_->Link()->link->QueuedResponses(); }

  // Held in an optional so that SetUp constructs it and TearDown destroys it at chosen points,
  // rather than when the fixture object is built.
  std::optional<BareConfigSeams> bare_;
  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer server_;
  // The simulated PBX answers through server_, so it is declared and constructed after server_.
  SimPbx pbx_{server_};
  ComPtr<platform::com::ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  CASession* s_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Advanced port control

TEST_F(Families, PortControlRequestsGoOutFromTheOwnPad) {
  LogOn();
  // Room for the longest text the session copies out, plus its terminator.
  char data[CASession::kApcDataChars + 1];
  int32_t handle = 0;
  // Each row holds the command code, the call and the expected parameter shape. As expected here:
  // a null and an empty text each go out as "b4"; a null or empty selector goes out as "tALL";
  // PLAY_VOICE2's -8 goes out as 0; SET_DATA with null text leaves out the text; and
  // CALLREJECT_SET sends neither the handle nor the pad.
  const struct {
    int32_t code;
    std::function<HRESULT()> run;
    const char* shape;
  } rows[] = {
      {1050, [&] { return s_->Cmd_APC_MAKE_CALL("200", nullptr, 1, "", &handle); }, "t200 b4 i1 b4"},
      {1049, [&] { return s_->Cmd_APC_RING_EXT(2, "201", nullptr); }, "i2 t201"},
      {1051, [&] { return s_->Cmd_APC_DROP_CALL(77, 5); }, "i5 i77"},
      {1052, [&] { return s_->Cmd_APC_TRANSFER_CALL(77, 5, 4, 9, "0123", 30, 0); }, "i5 i4 i9 t0123 i30 i77 i0"},
      {1053, [&] { return s_->Cmd_APC_PLAY_VOICE(77, 5, nullptr, "hello.wav", 3); }, "i5 tALL thello.wav i3 i77"},
      {1145, [&] { return s_->CMD_APC_PLAY_VOICE2(77, 5, "#", "a.wav", 3, -8); }, "i5 t# ta.wav i3 i77 i0"},
      {1063, [&] { return s_->Cmd_APC_PLAY_FILES(77, 5, 3, "", "/v", "a b"); }, "i5 i3 tALL t/v ta b i77"},
      {1054, [&] { return s_->Cmd_APC_STOP_PLAY_VOICE(77, 5, 0); }, "i5 i0 i77"},
      {1055, [&] { return s_->Cmd_APC_RECORD_VOICE(77, 5, "*", "r.wav", 4, 2); }, "i5 t* tr.wav i4 i2 i77"},
      {1056, [&] { return s_->Cmd_APC_STOP_RECORD_VOICE(77, 5, 1); }, "i5 i1 i77"},
      {1057, [&] { return s_->Cmd_APC_PLAY_DTMF(77, 5, "12#"); }, "i5 t12# i77"},
      {1058, [&] { return s_->Cmd_APC_SWITCH_MUSIC(77, 5, 1); }, "i5 i1 i77"},
      {1059, [&] { return s_->Cmd_APC_GET_DATA(77, 5, 6, data); }, "i5 i6 i77"},
      {1060, [&] { return s_->Cmd_APC_SET_DATA(77, 5, 6, "x=1"); }, "i5 i6 tx=1 i77"},
      {1060, [&] { return s_->Cmd_APC_SET_DATA(77, 5, 6, nullptr); }, "i5 i6 i77"},
      {1061, [&] { return s_->Cmd_APC_CONNECT_CALL(77, 5, 6); }, "i5 i6 i77"},
      {1062, [&] { return s_->CMD_APC_SNATCH_LINE(101, &handle); }, "i101"},
      {1064, [&] { return s_->CMD_APC_CALLREJECT_SET(77, 5, 20, 1); }, "i1 i20"},
      {1065, [&] { return s_->CMD_APC_ANSWER_CALL(5); }, "i5"},
      {1066, [&] { return s_->CMD_APC_REJECT_CALL(5, 3); }, "i5 i3"},
      {1067, [&] { return s_->CMD_APC_PASS_CALL(5); }, "i5"},
      {1136, [&] { return s_->Cmd_APC_SEND_FAX(77, 5, "f.tif", "L", "R", 9); }, "i5 i77 i9 tf.tif tL tR"},
      {1137, [&] { return s_->Cmd_APC_RECEIVE_FAX(77, 5, "g.tif", 9); }, "i5 i77 i9 tg.tif"},
      {1138, [&] { return s_->Cmd_APC_CANCEL_FAX(77, 5, 2); }, "i5 i77 i2"},
  };
  // Each command must succeed and come from location 100, the own pad, even though the rows pass
  // pad 5 to the call.
  for (const auto& row : rows) {
    EXPECT_EQ(row.run(), S_OK) << row.code;
    const SimRecord r = Next(row.code);
    EXPECT_EQ(r.location, 100) << row.code;
    EXPECT_EQ(Shape(r), row.shape) << row.code;
  }
  // handle is shared by the MAKE_CALL and SNATCH_LINE rows, and the later snatch overwrites the
  // make call's value, so only the snatch result is checked.
  EXPECT_EQ(handle, 1101) << "the snatched line's other pad";
  // GET_DATA filled data with the simulator's default port-control text.
  EXPECT_STREQ(data, "apc data");
}

TEST_F(Families, PortControlAnswersAndTheirResults) {
  LogOn();
  int32_t handle = -1;
  // With all arguments given, the call returns the simulator's first handle, 500, and both texts
  // go out.
  EXPECT_EQ(s_->Cmd_APC_MAKE_CALL("200", "acc", 0, "300", &handle), S_OK);
  EXPECT_EQ(handle, 500);
  EXPECT_EQ(Shape(Next(1050)), "t200 tacc i0 t300");

  pbx_.QueueAnswers(1050, {Answer{}});  // result 0 without the handle
  handle = -1;
  // An answer with result 0 but no handle is refused, and handle keeps -1, so the output is
  // written only from a complete answer.
  EXPECT_EQ(s_->Cmd_APC_MAKE_CALL("200", nullptr, 0, nullptr, &handle), kBad);
  EXPECT_EQ(handle, -1);
  pbx_.QueueAnswers(1050, {Answer{3037}});
  // A nonzero result maps to 0x8004A100 plus the result, here 0x8004A100 + 3037, and handle is
  // again left alone.
  EXPECT_EQ(s_->Cmd_APC_MAKE_CALL("200", nullptr, 0, nullptr, &handle), Hr(0x8004A100 + 3037));
  EXPECT_EQ(handle, -1);
  // A text where the snatched handle should be is refused in the same way as a missing handle.
  pbx_.QueueAnswers(1062, {Answer{0, {SimParam::Text(1, "x")}}});
  EXPECT_EQ(s_->CMD_APC_SNATCH_LINE(101, &handle), kBad);

  const struct {
    int32_t result;
    HRESULT want;
  } drops[] = {{3007, S_OK}, {3005, Hr(0x8004ACBD)}, {0, S_OK}};
  for (const auto& d : drops) {
    pbx_.QueueAnswers(1051, {Answer{d.result}});
    EXPECT_EQ(s_->Cmd_APC_DROP_CALL(1, 5), d.want) << d.result;
  }

  // A long text fills the caller's buffer and stops there.
  char buffer[CASession::kApcDataChars + 2];
  // Filling the buffer with '#' shows which bytes the session wrote.
  std::memset(buffer, '#', sizeof buffer);
  pbx_.SetApcData(std::string(2000, 'z'));
  EXPECT_EQ(s_->Cmd_APC_GET_DATA(1, 5, 0, buffer), S_OK);
  // Exactly kApcDataChars characters are copied, followed by a terminator at index kApcDataChars.
  EXPECT_EQ(std::string(buffer), std::string(CASession::kApcDataChars, 'z'));
  // The last byte is still '#', so nothing is written past the terminator.
  EXPECT_EQ(buffer[CASession::kApcDataChars + 1], '#');
  // An answer whose first parameter is an integer 0 rather than text is refused.
  pbx_.QueueAnswers(1059, {Answer{0, {SimParam::Int(1, 0), SimParam::Text(2, "no"), SimParam::Text(3, "t")}}});
  EXPECT_EQ(s_->Cmd_APC_GET_DATA(1, 5, 0, buffer), kBad);

  // File names that do not fit one packet are refused before anything is sent.
  const std::string huge(40000, 'f');
  // Two 40000-character names are refused with their own code, before any 1063 is sent.
  EXPECT_EQ(s_->Cmd_APC_PLAY_FILES(1, 5, 1, nullptr, huge.c_str(), huge.c_str()), Hr(0x8004ACBB));
  EXPECT_EQ(s_->CMD_APC_PASS_CALL(5), S_OK);  // the next command, answered after anything sent before
  Next(1067);
  // No PLAY_FILES command reached the server, and no answer is left queued from the refused call.
  EXPECT_EQ(Sent(1063), 0u);
  EXPECT_EQ(Queued(), 0);
}

TEST_F(Families, SkippedAnswersReturnRightAfterTheSend) {
  // A shorter wait, so the six rows that expect kNoResponse each end after 400 ms; it is applied
  // again before logging on.
  timing_.responseWaitMs = 400;
  SetSessionTiming(&timing_);
  LogOn();
  // With the switch on, the first nine commands below return S_OK right after the send, although
  // the simulator never answers them.
  SetSkipResponseSwitch(true);
  for (int32_t code : {1049, 1050, 1051, 1052, 1053, 1054, 1055, 1056, 1057, 1060, 1063, 1145, 1136, 1137, 1138})
    pbx_.SetSilent(code, true);
  const struct {
    const char* name;
    std::function<HRESULT()> run;
    HRESULT want;
  } rows[] = {
      {"drop", [&] { return s_->Cmd_APC_DROP_CALL(1, 5); }, S_OK},
      {"transfer", [&] { return s_->Cmd_APC_TRANSFER_CALL(1, 5, 1, 2, nullptr, 0, 0); }, S_OK},
      {"play", [&] { return s_->Cmd_APC_PLAY_VOICE(1, 5, nullptr, "f", 1); }, S_OK},
      {"stop play", [&] { return s_->Cmd_APC_STOP_PLAY_VOICE(1, 5, 0); }, S_OK},
      {"record", [&] { return s_->Cmd_APC_RECORD_VOICE(1, 5, nullptr, "f", 1, 0); }, S_OK},
      {"stop record", [&] { return s_->Cmd_APC_STOP_RECORD_VOICE(1, 5, 0); }, S_OK},
      {"dtmf", [&] { return s_->Cmd_APC_PLAY_DTMF(1, 5, "1"); }, S_OK},
      {"set data", [&] { return s_->Cmd_APC_SET_DATA(1, 5, 0, "x"); }, S_OK},
      {"play files", [&] { return s_->Cmd_APC_PLAY_FILES(1, 5, 1, nullptr, "/p", "f"); }, S_OK},
      {"make call", [&] { return s_->Cmd_APC_MAKE_CALL("1", nullptr, 0, nullptr, nullptr); }, kNoResponse},
      {"ring", [&] { return s_->Cmd_APC_RING_EXT(0, "1", nullptr); }, kNoResponse},
      {"play2", [&] { return s_->CMD_APC_PLAY_VOICE2(1, 5, nullptr, "f", 1, 0); }, kNoResponse},
      {"send fax", [&] { return s_->Cmd_APC_SEND_FAX(1, 5, "f", "", "", 0); }, kNoResponse},
      {"receive fax", [&] { return s_->Cmd_APC_RECEIVE_FAX(1, 5, "f", 0); }, kNoResponse},
      {"cancel fax", [&] { return s_->Cmd_APC_CANCEL_FAX(1, 5, 0); }, kNoResponse},
  };
  // The last six rows still wait for their answers, so with the simulator silent they return
  // kNoResponse.
  for (const auto& row : rows) EXPECT_EQ(row.run(), row.want) << row.name;
}

TEST_F(Families, StopPlayingEverythingPausesBeforeReturning) {
  LogOn();
  // A virtual clock whose sleeps move its time forward, so the pause can be measured without real
  // waiting.
  platform::win::VirtualClock clock(1000000, true);  // sleeps move the clock
  platform::win::ScopedClock use(&clock);
  // Type 1 should pause for at least 200 ms on the virtual clock before returning; type 0 should
  // return in less.
  for (const auto& [type, pause] : {std::pair{1, true}, {0, false}}) {
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(s_->Cmd_APC_STOP_PLAY_VOICE(1, 5, type), S_OK);
    if (pause) {
      EXPECT_GE(clock.NowMs() - start, 200u);
    } else {
      EXPECT_LT(clock.NowMs() - start, 200u);
    }
  }
  // The session's threads may be waiting on this clock: they end before it goes.
  EXPECT_EQ(session_->Dispose(), S_OK);
}

TEST_F(Families, PortControlCommandsRunAtOnceWithAnswersOutOfOrder) {
  LogOn();
  // Four threads each send a MAKE_CALL; the simulator holds the answers until all four commands
  // are in.
  constexpr int kThreads = 4;
  // No answer goes out before all four commands are in; then the newest is answered first.
  pbx_.HoldAnswers(1050, kThreads);
  // Each thread writes only its own slot; -1 and E_FAIL mark a slot that was never filled.
  std::vector<int32_t> handles(kThreads, -1);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The destinations "d0" to "d3" let each recorded command be traced back to the thread that
      // sent it.
      const std::string to = "d" + std::to_string(i);
      results[i] = s_->Cmd_APC_MAKE_CALL(to.c_str(), nullptr, 0, nullptr, &handles[i]);
    });
  // Joining every thread makes all results and handles visible here before they are checked.
  for (std::thread& t : threads) t.join();
  // The server handed out handles 500, 501, ... in the order the commands came in.
  std::vector<SimRecord> order;
  for (const SimRecord& r : server_.Commands())
    if (r.code == 1050) order.push_back(r);
  ASSERT_EQ(order.size(), static_cast<size_t>(kThreads));
  for (size_t k = 0; k < order.size(); ++k) {
    // The second character of the destination is the thread index; for example "d2" gives 2.
    const int i = order[k].params.at(0).AsText()[1] - '0';
    EXPECT_EQ(results[i], S_OK) << i;
    // The k-th command received gets handle 500 + k. Because the newest is answered first, pairing
    // answers with waiters by arrival order would give thread order[0] handle 503, and this check
    // would fail.
    EXPECT_EQ(handles[i], 500 + static_cast<int32_t>(k)) << "thread " << i << " got another thread's answer";
  }
  EXPECT_EQ(Queued(), 0);
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST_F(Families, SystemInformationAndRefusals) {
  // Options 3 makes RtmSingleResponse return 1; after the system record is changed to options 2
  // and read again with kind 256, it returns 0.
  LogOn(3);
  EXPECT_EQ(s_->RtmSingleResponse(), 1);
  pbx_.SetSystem(7, 2);
  // Kind 256 accepts a null output, while kind 0 with a null output gives E_POINTER.
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(256, nullptr), S_OK);
  EXPECT_EQ(s_->RtmSingleResponse(), 0);
  LONG id = 0;
  EXPECT_EQ(access_->get_SystemID(&id), S_OK);
  EXPECT_EQ(id, 7);
  // The first 1027 is the logon's request for kind 256, and the second is the read just made.
  Next(1027);
  Next(1027);  // recorded once answered
  // The refusals below must return without sending anything, as the check after them shows.
  const size_t before = server_.Commands().size();
  IDispatch* out = nullptr;
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(0, nullptr), E_POINTER);
  // Kinds 8, 9, 12 and 99 are refused for system reads, as is kind 12 for extension reads.
  for (int32_t type : {8, 9, 12, 99}) EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(type, &out), E_FAIL) << type;
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(12, &out, 0), E_FAIL);
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(1, nullptr, 0), E_POINTER);
  EXPECT_EQ(server_.Commands().size(), before);
  // A record shorter than its kind's is refused.
  pbx_.SetSysConfig(2, {std::vector<uint8_t>(16)});
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(1, &out), kBad);
  // An 80-byte record is enough for kind 0: the read succeeds, but with no reader installed
  // nothing is made.
  pbx_.SetSysConfig(1, {std::vector<uint8_t>(80)});
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(0, &out), S_OK);
  EXPECT_EQ(out, nullptr) << "no object without the kind's reader";
}

TEST_F(Families, SpeedDialsInThreeRoundsShareOneObject) {
  LogOn();
  // The reader fails with 1 unless the next parameter is a type-5 block; it makes a Thing on the
  // first round and adds to that same object on every later round.
  SetSysConfigParser(4, [](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
    Param block;
    if (NextParam(params, &block) != LINK_OK || block.type != 5) return 1;
    if (*out == nullptr) *out = new Thing;
    ++static_cast<Thing*>(*out)->rounds;
    return 0;
  });
  // One 1144-byte record for each of masks 16, 32 and 64, so the kind-4 read is answered in three
  // rounds.
  pbx_.SetSysConfig(16, {std::vector<uint8_t>(1144)});
  pbx_.SetSysConfig(32, {std::vector<uint8_t>(1144)});
  pbx_.SetSysConfig(64, {std::vector<uint8_t>(1144)});
  IDispatch* out = nullptr;
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(4, &out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<Thing*>(out)->rounds, 3);
  // Releases the single reference the session handed out, which brings Thing::live back to 0.
  out->Release();
  EXPECT_EQ(Next(1027).params.at(0).AsInt(), 256) << "the logon's";
  // The three rounds ask for masks 16, 32 and 64, in that order.
  for (int32_t mask : {16, 32, 64}) EXPECT_EQ(Next(1027).params.at(0).AsInt(), mask);

  // The second round echoes the first round's mask: the object made so far goes.
  pbx_.QueueAnswers(1027, {Answer{0, {SimParam::Int(1, 16), SimParam::Block(2, 5, Block(std::vector<uint8_t>(1144)))}}});
  pbx_.QueueAnswers(1027, {Answer{0, {SimParam::Int(1, 16), SimParam::Block(2, 5, Block(std::vector<uint8_t>(1144)))}}});
  out = nullptr;
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(4, &out), kBad);
  EXPECT_EQ(out, nullptr);
  // The Thing made in the first round was released when the read failed, so none are alive.
  EXPECT_EQ(Thing::live.load(), 0);
  // Clears the kind-4 reader the test installed.
  SetSysConfigParser(4, nullptr);
}

TEST_F(Families, AAMenuNamesBySeries) {
  LogOn();
  // The leading word is an entry count: with count 1, this record has 36 bytes after its two words
  // and is accepted.
  std::vector<uint8_t> first = Le({1, 0});
  first.resize(8 + 36);
  // Two records for mask 4 make the simulator answer twice, and the read takes both answers.
  pbx_.SetSysConfig(4, {first, Le({0, 1})});
  IDispatch* out = nullptr;
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(2, &out), S_OK);
  EXPECT_EQ(Queued(), 0) << "both responses were read";

  // A count beyond the block fails without reading past it.
  pbx_.SetSysConfig(4, {Le({2, 1})});
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(2, &out), kBad);

  // A server of generation 0 has no menu names: the answer is consumed, nothing made.
  s_->ServerVersion()->generation = 0;
  // With generation 0, the request is still sent and its answer read, but no object is made.
  EXPECT_EQ(s_->Cmd_GET_SYSCONFIG(2, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  // The logon's request plus one for each of the three reads, so generation 0 still asks.
  EXPECT_EQ(Sent(1027), 4u);  // with the logon's request
  EXPECT_EQ(Queued(), 0);
}

TEST_F(Families, MulticastAddressRecord) {
  LogOn();
  uint8_t record[kMulticastRecordSize];
  std::vector<uint8_t> configured(kMulticastRecordSize, 0);
  // A record with a nonzero first byte and an address text at offset 12 is accepted.
  configured[0] = 0x10;
  std::memcpy(configured.data() + 12, "239.1.1.1", 9);
  const struct {
    std::vector<uint8_t> record;
    HRESULT want;
  } rows[] = {
      {configured, S_OK},
      {std::vector<uint8_t>(kMulticastRecordSize, 0), E_FAIL},
      {std::vector<uint8_t>(kMulticastRecordSize - 1, 1), Hr(0xFFFFFFFF)},
  };
  for (const auto& row : rows) {
    pbx_.SetSysConfig(4096, {row.record});
    // 0xEE in every byte shows whether the session wrote into record.
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(s_->GetSysMultiCastAddress(record), row.want);
    if (row.record.size() == kMulticastRecordSize) {
      EXPECT_EQ(std::memcmp(record, row.record.data(), sizeof record), 0);
    } else {
      EXPECT_EQ(record[0], 0xEE) << "a short record is not copied";
    }
  }
  EXPECT_EQ(Next(1027).params.at(0).AsInt(), 256);
  // The logon's kind-256 request is followed by the first of the three mask-4096 requests.
  EXPECT_EQ(Next(1027).params.at(0).AsInt(), 4096);
}

TEST_F(Families, ExtensionSettingsReadAndWritten) {
  LogOn();
  IDispatch* out = nullptr;
  // Kind 14 with pad 0 asks for mask 32768 at the own location 100, with a second parameter of 1.
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(14, &out, 0), S_OK);
  SimRecord r = Next(1022);
  EXPECT_EQ(r.location, 100);
  EXPECT_EQ(Shape(r), "i32768 i1");
  // A nonzero pad argument sends the request to that extension's location instead.
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(1, &out, 102), S_OK);
  EXPECT_EQ(Next(1022).location, 102);
  // A 30-byte record for mask 2, which the kind-1 read is expected to ask for.
  pbx_.SetExtConfig(2, {std::vector<uint8_t>(30)});
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(1, &out, 0), kBad) << "a busy-handling record holds 31 bytes";
  // An answer whose first integer, 4, is not the mask that was requested is refused.
  pbx_.QueueAnswers(1022, {Answer{0, {SimParam::Int(1, 4)}}});
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(1, &out, 0), kBad) << "the echo is not the mask";
  // Takes the records of the two failed reads, so that the next Next(1022) sees the personal-list
  // request.
  Next(1022);
  Next(1022);

  // The personal list: a series to location 0; a first answer that ends it gives an empty list.
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(8, &out, 0), E_OUTOFMEMORY) << "no list can be made yet";
  // The personal list is asked for at location 0, not at the own pad.
  EXPECT_EQ(Next(1022).location, 0);
  // A maker that hands out a new Thing, so the series can produce an object.
  SetExtConfigMaker(8, [](CASession&, IDispatch** o) {
    *o = new Thing;
    return S_OK;
  });
  // Two 8-byte records for mask 256 make the simulator answer the series twice.
  pbx_.SetExtConfig(256, {std::vector<uint8_t>(8), std::vector<uint8_t>(8)});
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(8, &out, 0), S_OK);
  ASSERT_NE(out, nullptr);
  out->Release();
  EXPECT_EQ(Queued(), 0) << "the whole series was read";
  SetExtConfigMaker(8, nullptr);
  // Generation 2000 refuses the personal list outright.
  s_->ServerVersion()->generation = kGeneration2000;
  EXPECT_EQ(s_->Cmd_GET_EXTCONFIG(8, &out, 0), E_NOTIMPL);
}

TEST_F(Families, ExtensionSettingsWrittenWithPrivilegeAndShortcut) {
  LogOn();
  // The serialiser adds a 31-byte record of sevens as parameter 2.
  SetExtConfigSerialiser(1, [](CASession&, CLinkParamList& params, IDispatch*) {
    const std::vector<uint8_t> record(31, 7);
    return static_cast<HRESULT>(AddConfigBlock(params, 2, record.data(), 31));
  });
  Thing* thing = new Thing;
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(1, thing, 0), S_OK);
  SimRecord r = Next(1023);
  EXPECT_EQ(r.location, 100);
  ASSERT_EQ(r.params.size(), 2u);
  // 39 bytes: the 8-byte block header {4, 31} plus the 31-byte record; AsInt reads the header's
  // first word, 4.
  EXPECT_EQ(r.params[1].data.size(), 39u);
  EXPECT_EQ(r.params[1].AsInt(), 4);
  const size_t before = server_.Commands().size();
  // Writing another extension's settings gives this code, and nothing is sent.
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(1, thing, 17), Hr(0x8004ACF0)) << "another extension needs an administrator";
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(1, nullptr, 0), E_POINTER);
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(8, thing, 0), E_NOTIMPL);
  // Kind 8 is not implemented for writing, and kind 11 is refused; none of these four calls send
  // anything.
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(11, thing, 0), E_FAIL);
  EXPECT_EQ(server_.Commands().size(), before);

  // The activity: its value travels in place of an object.
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(-1, nullptr, 0, 0), S_OK);
  r = Next(1023);
  EXPECT_EQ(r.params.at(0).AsInt(), 2048);
  // The value goes out as a block: tag 4, length 4, then the value 0 as one word.
  EXPECT_EQ(r.params.at(1).data, Le({4, 4, 0}));

  // With the command-async option the answer goes the other way: S_OK right after the send.
  pbx_.SetSilent(1023, true);
  EXPECT_EQ(session_->put_EnableCommandAsync(VARIANT_TRUE), S_OK);
  // The simulator does not answer 1023 now, yet with command-async on the call returns S_OK
  // straight after sending value 3.
  EXPECT_EQ(s_->Cmd_SET_EXTCONFIG(-1, nullptr, 0, 3), S_OK);
  // Drops the reference that the Thing's constructor gave this test.
  thing->Release();
  SetExtConfigSerialiser(1, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Real-time monitor

std::vector<RtmEntry9> Older(std::initializer_list<uint8_t> operations) {
  std::vector<RtmEntry9> v;
  // Entry numbers count up from 200 (v.size() is read before the push), each with the given
  // operation and 5 as the third field.
  for (uint8_t op : operations) v.push_back(RtmEntry9{static_cast<int32_t>(200 + v.size()), op, 5});
  return v;
}
std::vector<RtmEntry10> Newer(std::initializer_list<uint8_t> operations) {
  std::vector<RtmEntry10> v;
  // The same entries as Older, in the newer entry form with a trailing 0.
  for (uint8_t op : operations) v.push_back(RtmEntry10{static_cast<int32_t>(200 + v.size()), op, 5, 0});
  return v;
}

TEST_F(Families, RealTimeMonitorOlderFormWaitsForStartsOnly) {
  LogOn();
  auto e = Older({0, 1, 0});
  // Operations 0, 1, 0 go out in one command: a count of 3 and 27 bytes, so nine bytes per entry
  // on the wire.
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(3, e.data(), VARIANT_FALSE), S_OK);
  SimRecord r = Next(1015);
  EXPECT_EQ(r.params.at(0).AsInt(), 3);
  EXPECT_EQ(r.params.at(1).data.size(), 27u);
  // Every answer the command awaited was read.
  EXPECT_EQ(Queued(), 0);

  pbx_.SetSilent(1015, true);
  e = Older({1, 1});
  // With no operation 0 among the entries, no answer is awaited, so the silent simulator does not
  // make this call wait.
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(2, e.data(), VARIANT_FALSE), S_OK) << "no start, nothing awaited";
  Next(1015);  // in before the server answers again
  pbx_.SetSilent(1015, false);

  e = Older({0, 0, 0});
  // Three operation-0 entries, answered with 0, 3005 and 3009; the call returns the first failure
  // mapped as 0x8004A100 + 3005.
  pbx_.QueueAnswers(1015, {Answer{}, Answer{3005}, Answer{3009}});
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(3, e.data(), VARIANT_FALSE), Hr(0x8004ACBD)) << "the first failure";
  // Only two answers for three entries: the call keeps waiting after the 3005 failure and ends
  // with kNoResponse.
  pbx_.QueueAnswers(1015, {Answer{}, Answer{3005}});
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(3, e.data(), VARIANT_FALSE), kNoResponse);

  e = Older({1});
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(1, e.data(), VARIANT_TRUE), S_OK);
  // A count of 0 or a null entry array is refused.
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(0, e.data(), VARIANT_FALSE), E_INVALIDARG);
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(1, static_cast<const RtmEntry9*>(nullptr), VARIANT_FALSE), E_INVALIDARG);
  // Skips the records of the two failing calls above, so the next one taken is the VARIANT_TRUE
  // call's.
  for (int i = 0; i < 2; ++i) Next(1015);
  EXPECT_EQ(Next(1015).sequenceId, 100) << "more information goes with sequence id 100";
}

TEST_F(Families, RealTimeMonitorCommandFormReadsOnePerEntryOrOnce) {
  // Options 1 makes the session read a single answer for the three entries; options 0 makes it
  // read one answer per entry.
  for (const auto& [options, reads] : {std::pair{1, 1}, {0, 3}}) {
    SCOPED_TRACE(options);
    // Each pass logs on afresh, so each options value gets its own session.
    if (session_) {
      session_->Dispose();
      session_.Reset();
    }
    LogOn(options);
    pbx_.QueueAnswers(1015, {Answer{}, Answer{}, Answer{}});
    auto e = Newer({8, 8, 8});
    EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(3, e.data(), VARIANT_FALSE), S_OK);
    // Unread answers stay queued: 2 after the single-read pass and 0 after the three-read pass.
    EXPECT_EQ(Queued(), 3 - reads);
  }
  pbx_.QueueAnswers(1015, {Answer{3007}, Answer{}, Answer{}});
  auto e = Newer({0, 0, 0});
  // Result 3007 on the first answer maps to 0x8004A100 + 3007.
  EXPECT_EQ(s_->Cmd_REALTIMEMONITOR(3, e.data(), VARIANT_FALSE), Hr(0x8004ACBF));
  EXPECT_EQ(Queued(), 2) << "nothing read after invalid data";
}

// ---------------------------------------------------------------------------------------------
// Monitored extensions, workgroups and agents

class EntryList final : public IMonitorEntryList {
 public:
  // Records each call as a string and returns the new row's index, which SetExtNum and SetLinePad
  // then use.
  int32_t AddEntry(int32_t pad, bool enable) override {
    rows.push_back("pad " + std::to_string(pad) + (enable ? " on" : " off"));
    return static_cast<int32_t>(rows.size()) - 1;
  }
  void SetExtNum(int32_t index, const std::string& number) override { rows[index] += " " + number; }
  int32_t AddRemoteExtEntry(const std::string& number, bool enable) override {
    rows.push_back("remote " + number + (enable ? " on" : " off"));
    return static_cast<int32_t>(rows.size()) - 1;
  }
  void SetLinePad(int32_t index, int32_t pad) override { rows[index] += " pad " + std::to_string(pad); }
  int32_t Count() override { return static_cast<int32_t>(rows.size()); }
  std::vector<std::string> rows;
};

std::vector<uint8_t> Entries(std::initializer_list<std::pair<int8_t, const char*>> entries, size_t extra = 0) {
  std::vector<uint8_t> v;
  for (const auto& [enable, number] : entries) {
    MonitorEntryReceived e{};
    e.enable = enable;
    // Copies at most the field's size, so a number as long as the field is stored without a
    // terminator.
    std::memcpy(e.number, number, std::min(std::strlen(number), sizeof e.number));
    const auto* b = reinterpret_cast<const uint8_t*>(&e);
    v.insert(v.end(), b, b + sizeof e);
  }
  // extra adds zero bytes after the entries, to test a block longer than its count needs.
  v.resize(v.size() + extra);
  return v;
}

TEST_F(Families, MonitoredExtensionsBySeries) {
  // The remote extension is known before logging on, so the session can match 900 while it reads
  // entries.
  pbx_.AddRemoteExt("900", "Remote");
  LogOn();
  // Three answers in a series, ended by result 3024. The expected rows show that 555, which no
  // line has, gives no row, that 900 becomes a remote entry, and that 102 gives one row although
  // two answers carry it.
  pbx_.QueueAnswers(1032, {Answer{0, {SimParam::Int(1, 2), SimParam::Block(2, 2, Entries({{1, "101"}, {0, "555"}}))}},
                           Answer{0, {SimParam::Int(1, 1), SimParam::Block(2, 2, Entries({{1, "102"}}, 1))}},
                           Answer{0, {SimParam::Int(1, 3),
                                      SimParam::Block(2, 2, Entries({{-1, "102"}, {2, "900"}, {1, "100"}}))}},
                           Answer{3024}});
  EntryList list;
  EXPECT_EQ(s_->Cmd_GET_MONITORENTRY(&list), S_OK);
  EXPECT_EQ(list.rows, (std::vector<std::string>{"pad 101 on 101", "pad 102 off 102", "remote 900 on pad 0",
                                                 "pad 100 on 100"}));
  // A count beyond the array fails.
  pbx_.QueueAnswers(1032, {Answer{0, {SimParam::Int(1, 2), SimParam::Block(2, 2, Entries({{1, "101"}}))}}});
  EXPECT_EQ(s_->Cmd_GET_MONITORENTRY(&list), kBad);
  // A generation-0x2000 server answers once.
  s_->ServerVersion()->generation = kGeneration2000;
  EntryList once;
  pbx_.QueueAnswers(1032, {Answer{0, {SimParam::Int(1, 1), SimParam::Block(2, 2, Entries({{1, "101"}}))}}});
  EXPECT_EQ(s_->Cmd_GET_MONITORENTRY(&once), S_OK);
  EXPECT_EQ(once.rows.size(), 1u);

  const std::vector<MonitorEntrySent> sent(2, MonitorEntrySent{1, 1, 101, "101"});
  EXPECT_EQ(s_->Cmd_SET_MONITORENTRY(2, sent.data()), S_OK);
  SimRecord r = Next(1033);
  EXPECT_EQ(r.params.at(0).AsInt(), 2);
  // Two entries go out in 44 bytes, 22 per entry.
  EXPECT_EQ(r.params.at(1).data.size(), 44u);
  EXPECT_EQ(s_->Cmd_SET_MONITORENTRY(2, nullptr), E_POINTER);
}

TEST_F(Families, AllWorkgroupMembersAndTheSemaphoreAfterTheSeries) {
  LogOn();
  std::vector<WGMemberRecord> members;
  // With no answer parameters, the series yields no members; the request goes to location 0.
  EXPECT_EQ(s_->Cmd_GET_ALLWORKGROUPINFO(&members), S_OK);
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(Next(1028).location, 0);

  // Fourteen bytes hold two members of seven bytes each.
  const std::vector<uint8_t> two = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // The third value of each answer is its location, and each member's workgroupPad is taken from
  // it.
  pbx_.QueueAnswers(1028, {Answer{0, {SimParam::Int(1, 2), SimParam::Block(2, 2, two)}, 300},
                           Answer{0, {SimParam::Int(1, 3), SimParam::Block(2, 2, two)}, 301},  // too short: nothing
                           Answer{0, {SimParam::Int(1, 1), SimParam::Block(2, 2, two)}, 302}, Answer{3024}});
  EXPECT_EQ(s_->Cmd_GET_ALLWORKGROUPINFO(&members), S_OK);
  ASSERT_EQ(members.size(), 3u);
  // The second member starts at byte 7 of the block, which holds 8.
  EXPECT_EQ(members[1].bytes[0], 8);
  EXPECT_EQ(members[1].workgroupPad, 300);
  EXPECT_EQ(members[2].workgroupPad, 302);
  // Every answer's signal was taken; a leftover signal would wake the next command before its own
  // answer came.
  EXPECT_EQ(s_->Link()->link->ResponseSemaphore().Count(), 0) << "no signal left for the next command";

  int32_t seen = -1;
  // The default answer carries no parameters, so the callback is not run.
  EXPECT_EQ(s_->Cmd_GET_WORKGROUPINFO(300, [&](int32_t location, CLinkParamList&) { seen = location; }), S_OK);
  EXPECT_EQ(seen, -1) << "an answer without parameters is not read";
  pbx_.QueueAnswers(1028, {Answer{0, {SimParam::Int(1, 0)}}});
  // An answer with parameters is passed to the callback together with the request's location.
  EXPECT_EQ(s_->Cmd_GET_WORKGROUPINFO(300, [&](int32_t location, CLinkParamList&) { seen = location; }), S_OK);
  EXPECT_EQ(seen, 300);
}

TEST_F(Families, WorkgroupAndAgentRequests) {
  LogOn();
  int32_t agentParams = -1;
  const struct {
    int32_t code;
    std::function<HRESULT()> run;
    const char* shape;
  } rows[] = {
      {1014, [&] { return s_->Cmd_CALLMONITORING(2, 300, 101); }, "i2 i300 i101"},
      {1014, [&] { return s_->Cmd_CALLMONITORINGEX(2, 300, 101, 102); }, "i2 i300 i101 i102"},
      {1075, [&] { return s_->Cmd_VOICE_RECORD(1, 300, 101, 102); }, "i1 i300 i101 i102"},
      {1018, [&] { return s_->Cmd_LOGONWG("sales", 300); }, "i300 i0 i1"},
      {1018, [&] { return s_->Cmd_LOGOUTWG("sales", 300, 4); }, "i300 i1 i4"},
      {1070, [&] { return s_->Cmd_FORCELOGOUTWG(300, 101, 1); }, "i300 i101 i1"},
      {1031, [&] { return s_->Cmd_SET_AGENTSTATE(300, VARIANT_TRUE); }, "i0 i300"},
      {1031, [&] { return s_->Cmd_SET_AGENTSTATE(300, 0); }, "i1 i300"},
      {1031, [&] { return s_->Cmd_SET_AGENTSTATE(300, 1); }, "i0 i300"},
      {1131, [&] { return s_->Cmd_DO_ACTIVITY_ACTION(1, 3); }, "i1 i3"},
      {1030, [&] { return s_->Cmd_GET_AGENTSTATE(300, [&](CLinkParamList& p) { agentParams = p.Count(); }); }, "i300"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.run(), S_OK) << row.code;
    EXPECT_EQ(Shape(Next(row.code)), row.shape) << row.code;
  }
  EXPECT_EQ(agentParams, -1);
  // 3127 maps to 0x8004A100 + 3127.
  pbx_.QueueAnswers(1131, {Answer{3127}});
  EXPECT_EQ(s_->Cmd_DO_ACTIVITY_ACTION(1, 3), Hr(0x8004AD37));
  pbx_.QueueAnswers(1018, {Answer{3005}});
  EXPECT_EQ(s_->Cmd_LOGONWG("sales", 300), Hr(0x8004ACBD));

  std::vector<uint8_t> table;
  // An answer without parameters gives an empty table and S_OK.
  EXPECT_EQ(s_->CMD_GET_REASONCODE(&table), S_OK);
  EXPECT_TRUE(table.empty());
  std::vector<uint8_t> codes(kReasonCodeTableSize + 4, 3);
  pbx_.QueueAnswers(1037, {Answer{0, {SimParam::Block(1, 2, codes)}}});
  // A block 4 bytes longer than the table is cut to kReasonCodeTableSize.
  EXPECT_EQ(s_->CMD_GET_REASONCODE(&table), S_OK);
  EXPECT_EQ(table.size(), static_cast<size_t>(kReasonCodeTableSize));
  codes.resize(kReasonCodeTableSize - 1);
  pbx_.QueueAnswers(1037, {Answer{0, {SimParam::Block(1, 2, codes)}}});
  // A block one byte short of the table is refused.
  EXPECT_EQ(s_->CMD_GET_REASONCODE(&table), kBad);
}

// ---------------------------------------------------------------------------------------------
// Voice-mail distribution lists

class Lists final : public IDistributionLists {
 public:
  // Keeps only each entry's first byte, enough to check order and count.
  void Append(const uint8_t* entry) override { first.push_back(entry[0]); }
  std::vector<uint8_t> first;
};

TEST_F(Families, DistributionLists) {
  LogOn();
  Lists lists;
  // Two list entries of kDistributionListSize bytes each, starting with 'a' and 'b'.
  std::vector<uint8_t> two(2 * kDistributionListSize, 0);
  two[0] = 'a';
  two[kDistributionListSize] = 'b';
  pbx_.QueueAnswers(1034, {Answer{0, {SimParam::Int(1, 2), SimParam::Block(2, 2, two)}}});
  EXPECT_EQ(s_->CMD_GET_VMDLISTID(&lists), S_OK);
  EXPECT_EQ(lists.first, (std::vector<uint8_t>{'a', 'b'}));
  // A count of 3 for a block that holds two entries is refused.
  pbx_.QueueAnswers(1034, {Answer{0, {SimParam::Int(1, 3), SimParam::Block(2, 2, two)}}});
  EXPECT_EQ(s_->CMD_GET_VMDLISTID(&lists), kBad);
  pbx_.SetSilent(1034, true);
  Lists empty;
  // With the simulator silent, the call waits and appends nothing.
  EXPECT_EQ(s_->CMD_GET_VMDLISTID(&empty), kNoResponse);
  EXPECT_TRUE(empty.first.empty());
  // A null list gets its own error code, 0x8004A008.
  EXPECT_EQ(s_->CMD_GET_VMDLISTID(nullptr), Hr(0x8004A008));

  DistributionListEntry entry;
  entry.members = {DistributionMember{1, "101"}, DistributionMember{2, ""}};
  std::memcpy(entry.members[1].number, "0123456789abcdef", 16);  // no terminator: 15 characters go
  // The type 2 goes out as a one-byte parameter, followed by the list number and the member count.
  EXPECT_EQ(s_->Cmd_SET_VMDLIST(2, "7", &entry), S_OK);
  SimRecord r = Next(1036);
  EXPECT_EQ(Shape(r).substr(0, 8), "b1 t7 i2");
  EXPECT_EQ(r.params.at(0).data, std::vector<uint8_t>{2});
  // Two members of 17 bytes each: the second starts at byte 17 with its type, and its number at
  // byte 18.
  ASSERT_EQ(r.params.at(3).data.size(), 34u);
  EXPECT_EQ(r.params[3].data[17], 2);
  // The last byte of the number field becomes a terminator, so 15 of the 16 characters go out.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.params[3].data.data()) + 18), "0123456789abcde");
  EXPECT_EQ(s_->Cmd_SET_VMDLIST(2, "7", nullptr), E_INVALIDARG);

  // With the third argument 1, the first parameter goes out as byte 5; with 0 (the call below) it
  // goes out as byte 1.
  EXPECT_EQ(s_->CMD_SEND_VM(1, "/vm/m1", 1, &entry, 0), S_OK);
  r = Next(1046);
  EXPECT_EQ(r.params.at(0).data, std::vector<uint8_t>{5});
  EXPECT_EQ(r.params.at(1).AsText(), "/vm/m1");
  // The members parameter here is 35 bytes, one more than SET_VMDLIST's 34.
  EXPECT_EQ(r.params.at(3).data.size(), 35u);
  EXPECT_EQ(r.params.at(4).AsInt(), 100) << "the own pad sends by default";
  EXPECT_EQ(s_->CMD_SEND_VM(1, "/vm/m1", 0, &entry, 101), S_OK);
  r = Next(1046);
  EXPECT_EQ(r.params.at(0).data, std::vector<uint8_t>{1});
  EXPECT_EQ(r.params.at(4).AsInt(), 101);
  EXPECT_EQ(s_->CMD_SEND_VM(1, "/vm/m1", 0, nullptr, 0), E_INVALIDARG);

  // Two 17-byte members: the first has number "101" after a zero type, the second type 2 and 16
  // characters without a terminator.
  std::vector<uint8_t> members(2 * 17, 0);
  std::memcpy(members.data() + 1, "101", 3);
  members[17] = 2;
  std::memcpy(members.data() + 18, "0123456789abcdef", 16);
  DistributionListEntry got;
  bool found = false;
  pbx_.QueueAnswers(1035, {Answer{0, {SimParam::Block(1, 2, {2}), SimParam::Text(2, "0123456789abcdefg"),
                                      SimParam::Int(3, 2), SimParam::Block(4, 2, members)}}});
  // Only the type and the list number are sent; the name "team" is kept from the call's argument.
  EXPECT_EQ(s_->Cmd_GET_VMDLISTENTRY(1, "7", "team", &got, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(Shape(Next(1035)), "b1 t7");
  EXPECT_EQ(got.type, 2);
  // The 17-character number in the answer is cut to 15 characters, as is the second member's
  // number.
  EXPECT_EQ(got.number, "0123456789abcde");
  EXPECT_EQ(got.name, "team");
  ASSERT_EQ(got.members.size(), 2u);
  EXPECT_EQ(std::string(got.members[1].number), "0123456789abcde");
  pbx_.QueueAnswers(1035, {Answer{0, {SimParam::Block(1, 2, {2}), SimParam::Text(2, "7"), SimParam::Int(3, 3),
                                      SimParam::Block(4, 2, members)}}});
  // A count of 3 for two members is refused.
  EXPECT_EQ(s_->Cmd_GET_VMDLISTENTRY(1, "7", "team", &got, &found), kBad);
  pbx_.QueueAnswers(1035, {Answer{}});
  // An answer without parameters still succeeds, but found is false.
  EXPECT_EQ(s_->Cmd_GET_VMDLISTENTRY(1, "7", "team", &got, &found), S_OK);
  EXPECT_FALSE(found);
}

TEST_F(Families, DistributionListObjectsAskTheSession) {
  LogOn();
  // Two list headers: the first with type 1, number "7" at offset 1 and name "team" at offset 6;
  // the second with type 2 and number "8".
  std::vector<uint8_t> headers(2 * kDistributionListSize, 0);
  headers[0] = 1;
  std::memcpy(headers.data() + 1, "7", 1);
  std::memcpy(headers.data() + 6, "team", 4);
  headers[kDistributionListSize] = 2;
  std::memcpy(headers.data() + kDistributionListSize + 1, "8", 1);
  pbx_.QueueAnswers(1034, {Answer{0, {SimParam::Int(1, 2), SimParam::Block(2, 2, headers)}}});
  ComPtr<IDispatch> made;
  // Making the list object reads the headers through 1034, which gives two entries.
  ASSERT_EQ(MakeDistributeList(s_, made.GetAddressOf()), S_OK);
  ComPtr<IADistributeList> list;
  ASSERT_EQ(made->QueryInterface(IID_IADistributeList, list.PutVoid()), S_OK);
  LONG count = 0;
  list->get_Count(&count);
  EXPECT_EQ(count, 2);
  std::vector<uint8_t> members(17, 0);
  members[0] = 3;
  std::memcpy(members.data() + 1, "101", 3);
  pbx_.QueueAnswers(1035, {Answer{0, {SimParam::Block(1, 2, {1}), SimParam::Text(2, "7"), SimParam::Int(3, 1),
                                      SimParam::Block(4, 2, members)}}});
  ComPtr<IADistributeListEntry> entry;
  // Fetching entry 0 sends a 1035 request with that header's type and number.
  ASSERT_EQ(list->GetEntry(0, entry.GetAddressOf()), S_OK);
  EXPECT_EQ(Shape(Next(1035)), "b1 t7");
  entry->get_Count(&count);
  EXPECT_EQ(count, 1);
  entry->put_Type(A_DISTRIBUTE_NUMBER_PERSONAL);
  // After put_Type(A_DISTRIBUTE_NUMBER_PERSONAL), the entry is written with a 1036 whose type byte
  // is 2 and whose number is "7".
  EXPECT_EQ(list->SetPersonalEntry(entry.Get()), S_OK);
  const SimRecord r = Next(1036);
  EXPECT_EQ(r.params.at(0).data, std::vector<uint8_t>{2});
  EXPECT_EQ(r.params.at(1).AsText(), "7");
}

TEST_F(Families, VoiceMailManagerWithoutTheClientLibraryIsNotMade) {
  LogOn();
  // The test program's folder holds no Festra.so: the manager cannot connect.
  const size_t asked = Sent(1027);
  ComPtr<IDispatch> manager;
  EXPECT_EQ(session_->CreateVMManagerEx(Bstr(u"101").Get(), Bstr(u"").Get(), manager.GetAddressOf()), E_FAIL);
  EXPECT_EQ(manager.Get(), nullptr);
  EXPECT_EQ(session_->GetServiceObj(A_SERVICE_VMMANAGER, manager.GetAddressOf()), E_FAIL);
  EXPECT_EQ(Sent(1027), asked + 2);  // the voice-mail server's address was asked for each time
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Workgroup, agent and supervision members over the commands

// A softphone core that records its auto-answer switch.
class AutoAnswerPhone final : public ISoftphoneWrapper {
 public:
  HRESULT Initialize() override { return S_OK; }
  void Uninitialize() override {}
  bool Started() override { return false; }
  void Attach(CASession*) override {}
  HRESULT KeepAliveRegister(const char*, int32_t, uint32_t, int32_t, int32_t) override { return S_OK; }
  void SetAutoAnswer(bool on) override {
    armed = on;
    ++switches;
  }
  bool armed = false;
  int switches = 0;
};

class Supervision : public Families {
 protected:
  // Adds a workgroup line "Sales" at pad 300 and a trunk "T1" at pad 400, and gives the session
  // this fixture's phone.
  void SetUp() override {
    Families::SetUp();
    SimLine wg;
    wg.pad = 300;
    wg.type = 3;
    wg.number = "Sales";
    pbx_.AddLine(wg);
    SimLine trunk;
    trunk.pad = 400;
    trunk.type = 2;
    trunk.number = "T1";
    pbx_.AddLine(trunk);
    SessionPlatform platform;
    // The softphone factory returns phone_, a member, so the phone lives as long as the fixture.
    platform.softphone = [this]() -> ISoftphoneWrapper* { return &phone_; };
    SetSessionPlatform(platform);
  }
  void TearDown() override {
    // The base TearDown disposes the session before the platform is reset, so the session no
    // longer holds the phone when it goes.
    Families::TearDown();
    SetSessionPlatform(SessionPlatform{});
  }
  AutoAnswerPhone phone_;
};

TEST_F(Supervision, WorkgroupLogonMatchesTheNumberExactlyWhereFindLineIgnoresCase) {
  LogOn();
  ComPtr<IALine> line;
  EXPECT_NE(session_->FindLine(Bstr(u"sales").Get(), line.GetAddressOf()), Hr(0x8004A008)) << "found ignoring case";
  const size_t before = Sent(1018);
  // LogonWG matches the name exactly: "sales" fails with E_FAIL and nothing is sent, though
  // FindLine found it.
  EXPECT_EQ(session_->LogonWG(Bstr(u"sales").Get()), E_FAIL);
  EXPECT_EQ(session_->LogonWG(Bstr(u"101").Get()), E_FAIL) << "not a workgroup";
  EXPECT_EQ(session_->LogonWG(Bstr(u"").Get()), E_INVALIDARG);
  EXPECT_EQ(Sent(1018), before);
  EXPECT_EQ(session_->LogonWG(Bstr(u"Sales").Get()), S_OK);
  // "Sales" resolves to pad 300, and the command goes out as LOGONWG sends it.
  EXPECT_EQ(Shape(Next(1018)), "i300 i0 i1");
  EXPECT_EQ(session_->LogoutWG(Bstr(u"Sales").Get(), 7), S_OK);
  EXPECT_EQ(Shape(Next(1018)), "i300 i1 i7");
  pbx_.QueueAnswers(1018, {Answer{3005}});
  EXPECT_EQ(session_->LogonWG(Bstr(u"Sales").Get()), Hr(0x8004ACBD));
}

TEST_F(Supervision, ForcedWorkgroupLogonAndAgentState) {
  LogOn();
  s_->ServerVersion()->generation = kGeneration2600;
  EXPECT_EQ(session_->ForceLogonWG(Bstr(u"Sales").Get(), Bstr(u"101").Get()), S_OK);
  // With generation 2600, a forced logon sends the workgroup pad, the agent pad and 1; a forced
  // logout sends 0.
  EXPECT_EQ(Shape(Next(1070)), "i300 i101 i1");
  EXPECT_EQ(session_->ForceLogoutWG(Bstr(u"Sales").Get(), Bstr(u"101").Get()), S_OK);
  EXPECT_EQ(Shape(Next(1070)), "i300 i101 i0");
  // A trunk as the agent, or an extension as the workgroup, is refused before sending.
  EXPECT_EQ(session_->ForceLogonWG(Bstr(u"Sales").Get(), Bstr(u"T1").Get()), E_INVALIDARG) << "agent is a trunk";
  EXPECT_EQ(session_->ForceLogonWG(Bstr(u"101").Get(), Bstr(u"102").Get()), E_INVALIDARG);
  s_->ServerVersion()->generation = kGeneration2000;
  // Generations 2000 and 0 refuse forced logon and logout.
  EXPECT_EQ(session_->ForceLogonWG(Bstr(u"Sales").Get(), Bstr(u"101").Get()), E_NOTIMPL);
  s_->ServerVersion()->generation = 0;
  EXPECT_EQ(session_->ForceLogoutWG(Bstr(u"Sales").Get(), Bstr(u"101").Get()), E_NOTIMPL);

  EXPECT_EQ(session_->SetAgentState(Bstr(u"sales").Get(), VARIANT_FALSE), S_OK) << "any case, like FindLine";
  // VARIANT_FALSE goes out as 1.
  EXPECT_EQ(Shape(Next(1031)), "i1 i300");
  EXPECT_EQ(session_->SetAgentState(Bstr(u"101").Get(), VARIANT_TRUE), E_INVALIDARG);
  EXPECT_EQ(session_->SetAgentState(Bstr(u"999").Get(), VARIANT_TRUE), E_INVALIDARG);
  IDispatch* state = nullptr;
  EXPECT_EQ(session_->GetAgentState(Bstr(u"999").Get(), &state), E_INVALIDARG);
  // A null output, like an unknown name, is refused before any 1030 is sent.
  EXPECT_EQ(session_->GetAgentState(Bstr(u"Sales").Get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(Sent(1030), 0u);
}

TEST_F(Supervision, CallMonitoringByServerGenerationWithTheAutoAnswerArmedOnlyAround) {
  LogOn();
  // The workgroup, the agent and the extension used in every row below.
  const Bstr wg(u"Sales"), agent(u"101"), ext(u"102");
  const struct {
    int32_t generation;
    int which;  // 0 CallMonitoring, 1 CallMonitoringEx, 2 RecordVoice
    int32_t type;
    HRESULT want;
    int32_t code;  // 0: nothing sent
    const char* shape;
    // Expected per row: CallMonitoring sends the own pad 100 as its last parameter; generation
    // 2000 allows type 4 but not 5; CallMonitoringEx at generation 2000 leaves out the extension.
    // Monitoring switches auto-answer twice even when refused; RecordVoice never touches it.
    int switches;
  } rows[] = {
      {kGeneration2600, 0, 5, S_OK, 1014, "i5 i300 i101 i100", 2},
      {kGeneration2000, 0, 4, S_OK, 1014, "i4 i300 i101 i100", 2},
      {kGeneration2000, 0, 5, E_NOTIMPL, 0, "", 2},
      {0, 0, 1, E_NOTIMPL, 0, "", 2},
      {kGeneration2600, 1, 2, S_OK, 1014, "i2 i300 i101 i102", 2},
      {kGeneration2000, 1, 2, S_OK, 1014, "i2 i300 i101", 2},
      {0, 1, 2, E_FAIL, 0, "", 2},
      {kGeneration2600, 2, 1, S_OK, 1075, "i1 i300 i101 i102", 0},
      {kGeneration2000, 2, 1, E_FAIL, 0, "", 0},
      {0, 2, 1, E_FAIL, 0, "", 0},
  };
  for (const auto& row : rows) {
    s_->ServerVersion()->generation = row.generation;
    // Counts only this row's switches.
    phone_.switches = 0;
    const size_t before = server_.Commands().size();
    HRESULT hr = E_UNEXPECTED;
    if (row.which == 0) hr = session_->CallMonitoring(static_cast<A_CALLMONITORING_TYPE>(row.type), wg.Get(), agent.Get());
    if (row.which == 1)
      hr = session_->CallMonitoringEx(static_cast<A_CALLMONITORING_TYPE>(row.type), wg.Get(), agent.Get(), ext.Get());
    if (row.which == 2)
      hr = session_->RecordVoice(static_cast<A_RECORDVOICE_TYPE>(row.type), wg.Get(), agent.Get(), ext.Get());
    const std::string label = std::to_string(row.which) + "/" + std::to_string(row.generation) + "/" +
                              std::to_string(row.type);
    EXPECT_EQ(hr, row.want) << label;
    // Auto-answer is never left on after a monitoring or recording call, whatever the result.
    EXPECT_FALSE(phone_.armed) << label;
    EXPECT_EQ(phone_.switches, row.switches) << label;
    if (row.code != 0) {
      EXPECT_EQ(Shape(Next(row.code)), row.shape) << label;
    } else {
      EXPECT_EQ(server_.Commands().size(), before) << label;
    }
  }
  s_->ServerVersion()->generation = kGeneration2600;
  // Call monitoring also needs the workgroup's exact name, and an empty extension is refused.
  EXPECT_EQ(session_->CallMonitoring(A_CALLMONITORING_TYPE(0), Bstr(u"sales").Get(), agent.Get()), E_INVALIDARG);
  EXPECT_EQ(session_->CallMonitoringEx(A_CALLMONITORING_TYPE(0), wg.Get(), agent.Get(), Bstr(u"").Get()), E_INVALIDARG);
  pbx_.QueueAnswers(1075, {Answer{3005}});
  // Result 3005 maps to 0x8004A100 + 3005.
  EXPECT_EQ(session_->RecordVoice(A_RECORDVOICE_TYPE(1), wg.Get(), agent.Get(), ext.Get()), Hr(0x8004ACBD));
}

TEST_F(Supervision, ActivityGreetingAndIpRelocation) {
  LogOn();
  // A successful greeting leaves auto-answer on, and a failed one turns it off.
  EXPECT_EQ(session_->ExtActivityGreeting(A_ACTIVITY_METHOD(1), 3), S_OK);
  EXPECT_EQ(Shape(Next(1131)), "i1 i3");
  EXPECT_TRUE(phone_.armed) << "left armed for the greeting call";
  pbx_.QueueAnswers(1131, {Answer{3005}});
  EXPECT_EQ(session_->ExtActivityGreeting(A_ACTIVITY_METHOD(1), 3), Hr(0x8004ACBD));
  EXPECT_FALSE(phone_.armed);

  s_->ServerVersion()->generation = kGeneration2600;
  // An empty address is refused.
  EXPECT_EQ(session_->RelocateIPExt(Bstr(u"100").Get(), Bstr(u"105").Get(), nullptr, nullptr, Bstr(u"").Get()),
            E_INVALIDARG);
  EXPECT_EQ(session_->RelocateIPExt(Bstr(u"100").Get(), Bstr(u"105").Get(), nullptr, nullptr,
                                    Bstr(u"10.0.0.5").Get()),
            S_OK);
  // The two null arguments go out as one-byte parameters, which Shape prints as "b1".
  EXPECT_EQ(Shape(Next(1153)), "t100 t105 b1 b1 t10.0.0.5");
  s_->ServerVersion()->generation = kGeneration2000;
  // Generation 2000 refuses relocation.
  EXPECT_EQ(session_->RelocateIPExt(Bstr(u"100").Get(), Bstr(u"105").Get(), nullptr, nullptr,
                                    Bstr(u"10.0.0.5").Get()),
            E_NOTIMPL);
}
