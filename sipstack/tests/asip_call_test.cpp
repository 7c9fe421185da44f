/*
 * Tests the vendor layer of CASipCall: the tone, repeat-count, monitor-endpoint and codec-list
 * helpers, the vendor headers it adds to INFO, INVITE, answer, modify and REGISTER requests, and
 * how FilterLineEvt turns received vendor INFOs, call-present, connect, modify and redirect events
 * into what the owner sees. RecordingCall overrides the Base* send hooks, so each outgoing
 * operation is captured with its header block and returns a chosen result. SendHost keeps the text
 * that goes out when a plain call forms its own response. The VendorCall fixture creates the
 * keyword table, installs the host and clears the collected log before each test, and removes the
 * host and the trace switch afterwards. Received header lists are built one line at a time,
 * without CRLF, the way the parser leaves them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AParamTbl.h"
#include "ASipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipScan.h"

namespace {

// inet_addr gives the address in network order, the same form the call's address fields and the
// parsers use.
uint32_t Ip(const char* text) { return inet_addr(text); }

// "(no list)" tells a parameter without a header list apart from one whose list is empty.
std::string HeaderText(const SipHeaderList* list) {
  if (list == nullptr) return "(no list)";
  CAString text;
  list->WriteHeaders(text);
  return text.GetBuffer();
}

// Received headers as the parser leaves them in a message's extra-header list.
SipHeaderList* Received(const std::vector<const char*>& lines) {
  // Each entry goes through AddFromText as one header line.
  auto* list = new SipHeaderList();
  for (const char* line : lines) list->AddFromText(line);
  return list;
}

// CollectLog is a free function with no context, so the lines go to a global that SetUp clears
// before each test.
std::vector<std::string> g_log;
int32_t CollectLog(const char* line) {
  g_log.emplace_back(line);
  return 0;
}

// A vendor call whose plain operations are recorded instead of sent.
class RecordingCall : public CASipCall {
 public:
  // "(0,3)" is the prefix the expected trace lines carry. The hook routes this call's log lines
  // into g_log.
  RecordingCall() : CASipCall(nullptr) {
    m_Name = "(0,3)";
    SetLogHook(CollectLog);
  }

  // One captured operation: the header text of the extra parameter, the packet pointer for
  // identity checks, the status given to RespondInfo, and whether an extra parameter or a used
  // DTMF digit came with it.
  struct Op {
    std::string name;
    std::string headers;
    const void* pkt = nullptr;
    int32_t status = 0;
    bool extraGiven = false;
    bool dtmfUsed = false;
  };
  std::vector<Op> ops;
  // Every recorded send hook except RespondInfo returns this value, so tests can check that the
  // public call passes it back unchanged.
  int32_t result = 0;

 protected:
  // Appends one Op and returns `result`. Headers stay empty when no extra parameter is given and
  // read "(no list)" when the parameter has no header list.
  int32_t Record(const char* name, const void* pkt, CSipCallParam* extra) {
    Op op;
    op.name = name;
    op.pkt = pkt;
    op.extraGiven = extra != nullptr;
    op.headers = extra != nullptr ? HeaderText(extra->pHeaders) : "";
    ops.push_back(op);
    return result;
  }
  int32_t BasePlaceCall(sCallPacket* pkt, CSipCallParam* extra) override {
    return Record("PlaceCall", pkt, extra);
  }
  int32_t BaseAnswerCall(CSipCallParam* extra) override { return Record("AnswerCall", nullptr, extra); }
  int32_t BaseModifyCall(CSipCallParam* extra) override { return Record("ModifyCall", nullptr, extra); }
  int32_t BaseRegister(sCallPacket* pkt, CSipCallParam* extra) override {
    return Record("Register", pkt, extra);
  }
  int32_t BaseSendInfo(CSipCallParam* extra, sSipDtmfDigit* dtmf) override {
    const int32_t r = Record("SendInfo", nullptr, extra);
    // True when no digit structure came or it is marked used. A false in the control-message test
    // therefore shows that the INFO was sent with an unused digit structure.
    ops.back().dtmfUsed = dtmf == nullptr || dtmf->bUsed != 0;
    return r;
  }
  // Records the status and always returns 0, so an automatic 200 does not depend on `result`.
  int32_t BaseRespondInfo(int32_t status, CSipCallParam* extra) override {
    Record("RespondInfo", nullptr, extra);
    ops.back().status = status;
    return 0;
  }
};

// A host that keeps what the call sends, for the cases that go through the call's own response
// forming; it also resolves only dotted addresses, so no test looks a name up.
struct SendHost : ISipCallHost {
  // Each text handed to SendForCall, copied with the length it was given.
  std::vector<std::string> sent;
  CACritiSec stackLock;
  // Fixed call id, tag and branch keep formed messages the same from run to run.
  void NewCallId(CAString& out) override { out = "call-1"; }
  void NewTag(CAString& out) override { out = "tag-1"; }
  void NewBranch(CAString& out) override { out = "b1"; }
  uint32_t GetLocalAddrFor(uint32_t) override { return Ip("10.1.2.3"); }
  int32_t SendForCall(CSipCall*, const char* text, int32_t len, const sockaddr_in&) override {
    sent.emplace_back(text, static_cast<size_t>(len));
    return len;
  }
  void CloseCallTransport(CSipCall*) override {}
  void FreeCall(CSipCall*) override {}
  bool GetStdRouteSet() override { return false; }
  CACritiSec& StackLock() override { return stackLock; }
  bool TakePacketLoss() override { return false; }
  // Only dotted literals resolve; any other name gives kSipAddrNone, so no test depends on a name
  // lookup.
  uint32_t ResolveHost(const char* host) override {
    uint32_t a = 0;
    return SipParseIpLiteral(host, &a) ? a : kSipAddrNone;
  }
};

class VendorCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the keyword table the header words are read from. Sets the host before any call
    // forms a message, and clears the log so each test sees only its own lines.
    SipKeywordsCreate();
    SetSipCallHost(&host_);
    g_log.clear();
  }
  void TearDown() override {
    // The host and the trace switch are process-wide, so both are reset before the next test.
    SetSipCallHost(nullptr);
    SetSipTraceFlag(0);
  }
  SendHost host_;
};

TEST(VendorTones, TableBothWaysAndOutsideIt) {
  const char* names[] = {
      "NULL",           "RINGBACK", "BUSY", "RECORD",  "EXT_DIALTONE", "INT_DIALTONE", "BROKEN_DIALTONE",
      "CONF_DIALTONE",  "HOWLER",   "TEST", "REORDER", "ERROR",        "CALL_WAITING", "BROKEN_RINGBACK",
      "BC_MSG_WAITING", "ER_4"};
  for (int32_t id = 0; id < 16; ++id) {
    EXPECT_STREQ(SipToneName(id), names[id]);
    EXPECT_EQ(SipToneIdOf(names[id]), id);
  }
  for (int32_t id : {-1, 16, INT_MAX, INT_MIN}) EXPECT_STREQ(SipToneName(id), "???") << id;
  for (const char* name : {"busy", "BUSY ", "???", "", "RINGBACKX"}) EXPECT_EQ(SipToneIdOf(name), 0) << name;
  EXPECT_EQ(SipToneIdOf(nullptr), 0);
}

// "Forever" and null mean -1, while lower-case "forever" and the empty text give 0. Leading blanks
// are skipped, reading stops at the first non-digit, values beyond int32 saturate to INT_MAX or
// INT_MIN, and leading zeros do not count toward overflow.
TEST(VendorTones, RepeatCountsSaturate) {
  const struct {
    const char* text;
    int32_t count;
  } cases[] = {
      {"Forever", -1},
      {nullptr, -1},
      {"3", 3},
      {"  12", 12},
      {"5x", 5},
      {"forever", 0},
      {"", 0},
      {"-2", -2},
      {"2147483647", INT_MAX},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"000000000000000000007", 7},
  };
  for (const auto& k : cases) EXPECT_EQ(SipRepCountOf(k.text), k.count) << (k.text ? k.text : "(null)");
}

// Resolver handed to SipParseMonitorEndpoint; "pbx.invalid" fails here without a lookup.
uint32_t DottedOnly(const char* host) {
  uint32_t a = 0;
  return SipParseIpLiteral(host, &a) ? a : kSipAddrNone;
}

TEST(VendorMonitor, EndpointTable) {
  // A host of 300 characters must be rejected, giving the all-zero endpoint.
  const std::string longHost = std::string(300, '1') + " 5004";
  const struct {
    const char* text;
    const char* addr;  // null: the endpoint is all zero
    uint16_t port;
  } cases[] = {
      {"192.168.1.20 5004", "192.168.1.20", 5004},
      {"  192.168.1.20   5004", "192.168.1.20", 5004},
      {"192.168.1.20\t5004", "192.168.1.20", 5004},
      {"192.168.1.20 5004x", "192.168.1.20", 5004},
      {"10.0.0.7 65535", "10.0.0.7", 65535},
      {"192.168.1.20", nullptr, 0},
      {"192.168.1.20 ", nullptr, 0},
      {"", nullptr, 0},
      {nullptr, nullptr, 0},
      {" 5004", nullptr, 0},
      {"192.168.1.20 0", nullptr, 0},
      {"192.168.1.20 65536", nullptr, 0},
      {"192.168.1.20 -1", nullptr, 0},
      {"192.168.1.20 99999999999", nullptr, 0},
      {"192.168.1.20 port", nullptr, 0},
      {"pbx.invalid 5004", nullptr, 0},
      {"0.0.0.0 5004", nullptr, 0},
      {longHost.c_str(), nullptr, 0},
  };
  for (const auto& k : cases) {
    // Starting from 1 makes a failed parse show that it writes zero to both outputs.
    uint32_t addr = 1;
    uint16_t port = 1;
    SipParseMonitorEndpoint(k.text, DottedOnly, &addr, &port);
    const char* label = k.text != nullptr ? k.text : "(null)";
    EXPECT_EQ(addr, k.addr != nullptr ? Ip(k.addr) : 0u) << label;
    EXPECT_EQ(port, htons(k.port)) << label;
  }
}

TEST(VendorCodecs, WrittenListHoldsOnlyWholeIds) {
  char out[256];
  const int32_t few[] = {0, 8, 18, -1};
  SipFormatCodecList(few, 4, out, sizeof out);
  // Each id is followed by one space, including the last one.
  EXPECT_STREQ(out, "0 8 18 -1 ");
  SipFormatCodecList(few, 0, out, sizeof out);
  EXPECT_STREQ(out, "");

  // Far more ids than fit one header value: the value stops after the last whole id.
  std::vector<int32_t> many(40, INT_MIN);
  // many[i] is INT_MIN + i, -2147483648 up to -2147483609: each takes 11 characters plus its
  // space, so 40 of them need 480 characters, more than `out` holds.
  for (size_t i = 0; i < many.size(); ++i) many[i] += static_cast<int32_t>(i);
  SipFormatCodecList(many.data(), many.size(), out, sizeof out);
  const std::string text = out;
  ASSERT_LE(text.size(), SipHeaderList::kMaxValue);
  ASSERT_FALSE(text.empty());
  // A trailing space, together with the count check below, shows the text stops after a whole id
  // and never inside one.
  EXPECT_EQ(text.back(), ' ');
  std::vector<int32_t> back;
  ASSERT_EQ(SipParseIntList(out, back), 0);
  ASSERT_EQ(back.size(), text.size() / 12);  // "-2147483648 " is 12 characters
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], many[i]);
}

// Golden header blocks of the control messages; each is one INFO without body, and its result
// is the INFO's.
TEST_F(VendorCall, ControlMessageHeaders) {
  // On writes both endpoints as a dotted address, a blank and the port in host order. Off writes
  // only its AVal line.
  sAMonitorCmd on{};
  on.cmd = sAMonitorCmd::kOn;
  on.targetAddr = Ip("192.168.1.20");
  on.targetPort = htons(5004);
  on.otherAddr = Ip("10.0.0.7");
  on.otherPort = htons(40000);
  sAMonitorCmd off{};
  off.cmd = sAMonitorCmd::kOff;
  off.targetAddr = Ip("192.168.1.20");  // not written for off

  const struct {
    const char* label;
    // Each row's lambda takes whichever of the two commands it needs, so one table covers calls
    // with and without a command.
    int32_t (*send)(CASipCall&, const sAMonitorCmd&, const sAMonitorCmd&);
    const char* headers;
  } cases[] = {
      {"light on",
       [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.AMsgWaitLight(true); },
       "QelmMsg: MSG_WAIT_LIGHT\r\nAVal: On\r\n"},
      {"light off",
       [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.AMsgWaitLight(false); },
       "QelmMsg: MSG_WAIT_LIGHT\r\nAVal: Off\r\n"},
      {"tone forever",
       [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.APlayTone(1, -1); },
       "QelmMsg: PLAY_TONE\r\nAVal: RINGBACK\r\nARepCount: Forever\r\n"},
      {"tone 3 times",
       [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.APlayTone(1, 3); },
       "QelmMsg: PLAY_TONE\r\nAVal: RINGBACK\r\nARepCount: 3\r\n"},
      {"tone outside the table",
       [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.APlayTone(16, INT_MIN); },
       "QelmMsg: PLAY_TONE\r\nAVal: ???\r\nARepCount: -2147483648\r\n"},
      {"stop tone", [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.AStopTone(15); },
       "QelmMsg: STOP_TONE\r\nAVal: ER_4\r\n"},
      {"monitor on", [](CASipCall& c, const sAMonitorCmd& o, const sAMonitorCmd&) { return c.AMonitor(&o); },
       "QelmMsg: MONITOR\r\nAVal: SilenceMonOn\r\nTargetIP: 192.168.1.20 5004\r\nOtherIP: 10.0.0.7 "
       "40000\r\n"},
      {"monitor off", [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd& f) { return c.AMonitor(&f); },
       "QelmMsg: MONITOR\r\nAVal: SilenceMonOff\r\n"},
      {"keep-alive", [](CASipCall& c, const sAMonitorCmd&, const sAMonitorCmd&) { return c.ACheckAlive(); },
       "QelmMsg: KeepAlive\r\n"},
  };
  for (const auto& k : cases) {
    RecordingCall call;
    call.SetSupportedCodecList({0, 8});  // never on an INFO
    // A non-zero result from the send hook must come back as the control call's own result.
    call.result = -4;
    EXPECT_EQ(k.send(call, on, off), -4) << k.label;
    ASSERT_EQ(call.ops.size(), 1u) << k.label;
    EXPECT_EQ(call.ops[0].name, "SendInfo");
    EXPECT_FALSE(call.ops[0].dtmfUsed) << k.label;
    EXPECT_EQ(call.ops[0].headers, k.headers) << k.label;
  }
}

// The codes 2, -1 and INT_MAX are refused with -5 before anything is sent, and exactly one error
// line is logged even with the trace switch off.
TEST_F(VendorCall, MonitorRefusesOtherCommands) {
  for (int32_t code : {2, -1, INT_MAX}) {
    RecordingCall call;
    sAMonitorCmd cmd{};
    cmd.cmd = code;
    g_log.clear();
    EXPECT_EQ(call.AMonitor(&cmd), -5) << code;
    EXPECT_TRUE(call.ops.empty());
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "Err!! AMonitor invliad cmd code!");
  }
  RecordingCall call;
  // A null command is refused the same way.
  EXPECT_EQ(call.AMonitor(nullptr), -5);
  EXPECT_TRUE(call.ops.empty());
}

TEST_F(VendorCall, TraceLinesOnlyWithTheSwitch) {
  RecordingCall call;
  call.APlayTone(2, -1);
  // With the trace switch off, the call logs nothing for a tone.
  EXPECT_TRUE(g_log.empty());
  SetSipTraceFlag(1);
  call.AMsgWaitLight(true);
  call.APlayTone(2, -1);
  call.AStopTone(99);
  call.ACheckAlive();
  sAMonitorCmd cmd{};
  cmd.cmd = 7;
  // Code 7 is refused: the trace line comes first, then the error line, which has neither prefix
  // nor line end.
  call.AMonitor(&cmd);
  const std::vector<std::string> expected = {
      "(0,3) AMsgWaitLight called (On)\n",
      "(0,3) APlayTone called (ToneId=BUSY,RepCount=-1)\n",
      "(0,3) AStopTone called (ToneId=?\?\?)\n",
      "(0,3) ACheckAlive called\n",
      "(0,3) AMonitor called\n",
      "Err!! AMonitor invliad cmd code!",
  };
  EXPECT_EQ(g_log, expected);
}

// What AMonitor writes reads back, through the filter, as the same command.
TEST_F(VendorCall, MonitorRoundTripCarriesTheSource) {
  RecordingCall sender;
  sAMonitorCmd cmd{};
  cmd.cmd = sAMonitorCmd::kOn;
  cmd.targetAddr = Ip("172.16.5.9");
  cmd.targetPort = htons(30000);
  cmd.otherAddr = Ip("10.0.0.7");
  cmd.otherPort = htons(1);
  sender.AMonitor(&cmd);
  ASSERT_EQ(sender.ops.size(), 1u);

  RecordingCall receiver;
  auto* info = new CLineEvt(EV_INFO);
  info->pHeaders = new SipHeaderList();
  // Back into lines as the parser would hand them over.
  std::string text = sender.ops[0].headers;
  // Each header line ends in CRLF, so every find succeeds and `at` lands exactly on text.size()
  // after the last line.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    info->pHeaders->AddFromText(text.substr(at, end - at).c_str());
    at = end + 2;
  }
  // The INFO's source in network order. The filter copies it into the next monitor event it
  // builds.
  receiver.SetInfoSource(Ip("10.0.0.1"), htons(5060));
  std::unique_ptr<CLineEvt> out(receiver.FilterLineEvt(info));
  auto* monitor = dynamic_cast<CALineMonitorEvt*>(out.get());
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->code, EV_AMSG_MONITOR);
  EXPECT_EQ(monitor->monitor.cmd, cmd.cmd);
  EXPECT_EQ(monitor->monitor.targetAddr, cmd.targetAddr);
  EXPECT_EQ(monitor->monitor.targetPort, cmd.targetPort);
  EXPECT_EQ(monitor->monitor.otherAddr, cmd.otherAddr);
  EXPECT_EQ(monitor->monitor.otherPort, cmd.otherPort);
  EXPECT_EQ(monitor->srcAddr, Ip("10.0.0.1"));
  EXPECT_EQ(monitor->srcPort, htons(5060));

  // The source is taken once: a later monitoring INFO without one says "not known".
  auto* again = new CLineEvt(EV_INFO);
  again->pHeaders = Received({"QelmMsg: MONITOR", "AVal: SilenceMonOff"});
  out.reset(receiver.FilterLineEvt(again));
  monitor = dynamic_cast<CALineMonitorEvt*>(out.get());
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->monitor.cmd, sAMonitorCmd::kOff);
  EXPECT_EQ(monitor->srcAddr, 0u);
  EXPECT_EQ(monitor->srcPort, 0u);
}

// Each received vendor INFO: which event comes out, with which fields, and whether the call
// answered 200 itself.
TEST_F(VendorCall, FilterInfoTable) {
  struct Row {
    std::vector<const char*> headers;  // empty: the INFO has no header list
    int32_t code;
    bool answered;
    int32_t a = 0, b = 0;  // bOn / toneId, repCount / toneId / cmd
  };
  // Values such as On, Off and tone names match case-sensitively. PLAY_TONE and STOP_TONE without
  // AVal leave the INFO untouched, while an unknown tone name gives tone 0. ARepCount may precede
  // QelmMsg and defaults to -1. MONITOR without AVal, or with anything but the exact SilenceMonOn,
  // yields cmd 1. KeepAlive is answered yet passed on as the INFO, and any other or mis-cased
  // message or header name is neither converted nor answered.
  const Row rows[] = {
      {{"QelmMsg: MSG_WAIT_LIGHT", "AVal: On"}, EV_AMSG_WAIT_LIGHT, true, 1},
      {{"QelmMsg: MSG_WAIT_LIGHT", "AVal: on"}, EV_AMSG_WAIT_LIGHT, true, 0},
      {{"QelmMsg: MSG_WAIT_LIGHT", "AVal: Off"}, EV_AMSG_WAIT_LIGHT, true, 0},
      {{"QelmMsg: MSG_WAIT_LIGHT"}, EV_INFO, false},
      {{"QelmMsg: PLAY_TONE", "AVal: BUSY"}, EV_AMSG_PLAY_TONE, true, 2, -1},
      {{"ARepCount: 3", "QelmMsg: PLAY_TONE", "AVal: HOWLER"}, EV_AMSG_PLAY_TONE, true, 8, 3},
      {{"QelmMsg: PLAY_TONE", "AVal: NOPE", "ARepCount: Forever"}, EV_AMSG_PLAY_TONE, true, 0, -1},
      {{"QelmMsg: PLAY_TONE", "AVal: BUSY", "ARepCount: 99999999999"}, EV_AMSG_PLAY_TONE, true, 2, INT_MAX},
      {{"QelmMsg: PLAY_TONE", "ARepCount: 3"}, EV_INFO, false},
      {{"QelmMsg: STOP_TONE", "AVal: REORDER"}, EV_AMSG_STOP_TONE, true, 10},
      {{"QelmMsg: STOP_TONE"}, EV_INFO, false},
      {{"QelmMsg: MONITOR", "AVal: SilenceMonOff"}, EV_AMSG_MONITOR, true, 1},
      {{"QelmMsg: MONITOR"}, EV_AMSG_MONITOR, true, 1},
      {{"QelmMsg: MONITOR", "AVal: silencemonon", "TargetIP: 10.0.0.5 5004"}, EV_AMSG_MONITOR, true, 1},
      {{"QelmMsg: MONITOR", "AVal: SilenceMonOn"}, EV_AMSG_MONITOR, true, 0},
      {{"QelmMsg: KeepAlive"}, EV_INFO, true},
      {{"QelmMsg: KEEPALIVE"}, EV_INFO, false},
      {{"QelmMsg: play_tone", "AVal: BUSY"}, EV_INFO, false},
      {{"QelmMsg: REBOOT", "AVal: On"}, EV_INFO, false},
      {{"Qelmmsg: PLAY_TONE", "AVal: BUSY"}, EV_INFO, false},
      {{"X-Other: 1"}, EV_INFO, false},
      {{}, EV_INFO, false},
  };
  for (const Row& r : rows) {
    const std::string label = r.headers.empty() ? "(no headers)" : r.headers[0];
    RecordingCall call;
    auto* info = new CLineEvt(EV_INFO);
    // pCall, text and headers are filled so the checks below can see that a converted event
    // carries none of them.
    info->pCall = &call;
    info->text = "info text";
    if (!r.headers.empty()) info->pHeaders = Received(r.headers);
    std::unique_ptr<CLineEvt> out(call.FilterLineEvt(info));
    ASSERT_NE(out, nullptr) << label;
    EXPECT_EQ(out->code, r.code) << label;
    ASSERT_EQ(call.ops.size(), r.answered ? 1u : 0u) << label;
    // Each answered row gets exactly one 200 through RespondInfo, without an extra parameter.
    if (r.answered) {
      EXPECT_EQ(call.ops[0].name, "RespondInfo");
      EXPECT_EQ(call.ops[0].status, 200);
      EXPECT_FALSE(call.ops[0].extraGiven);
    }
    if (r.code == EV_INFO) {
      EXPECT_EQ(out.get(), info) << label;  // delivered as it came
      continue;
    }
    EXPECT_EQ(out->pCall, nullptr) << label;
    EXPECT_TRUE(out->text.IsEmpty()) << label;
    EXPECT_EQ(out->pHeaders, nullptr) << label;
    if (auto* light = dynamic_cast<CALineMsgWaitLightEvt*>(out.get())) {
      EXPECT_EQ(light->bOn, r.a != 0) << label;
    }
    if (auto* tone = dynamic_cast<CALinePlayToneEvt*>(out.get())) {
      EXPECT_EQ(tone->toneId, r.a) << label;
      EXPECT_EQ(tone->repCount, r.b) << label;
    }
    if (auto* stop = dynamic_cast<CALineStopToneEvt*>(out.get())) {
      EXPECT_EQ(stop->toneId, r.a) << label;
    }
    if (auto* monitor = dynamic_cast<CALineMonitorEvt*>(out.get())) {
      EXPECT_EQ(monitor->monitor.cmd, r.a) << label;
      // On without endpoints: nothing that could be used.
      EXPECT_EQ(monitor->monitor.targetAddr | monitor->monitor.otherAddr, 0u) << label;
      EXPECT_EQ(monitor->monitor.targetPort | monitor->monitor.otherPort, 0) << label;
    }
  }
}

// The 200 to a keep-alive INFO goes out through the call's response forming.
TEST_F(VendorCall, KeepAliveAnsweredOnTheWire) {
  // A plain vendor call whose sends reach host_. The fields below are what its response forming
  // reads.
  CASipCall call(nullptr);
  call.m_Call_ID = "in-1";
  call.m_LocalTag = "lt";
  call.m_RemoteTag = "rt";
  call.m_LocalSipUrl = "sip:pbx@10.1.2.3";
  call.m_RemoteSipUrl = "sip:100@10.0.0.9";
  call.m_RemoteAddr = Ip("10.0.0.9");
  call.m_ViaList.Append("SIP/2.0/UDP 10.0.0.9:5062;branch=z9hG4bKp1;rport");
  call.ParseTopVia();
  // The 200 copies this remote CSeq number, 4, with the method of the request it answers.
  call.AcceptRemoteCSeq(4);
  auto* info = new CLineEvt(EV_INFO);
  info->pHeaders = Received({"QelmMsg: KeepAlive"});
  std::unique_ptr<CLineEvt> out(call.FilterLineEvt(info));
  EXPECT_EQ(out.get(), info);
  ASSERT_EQ(host_.sent.size(), 1u);
  const std::string& r = host_.sent[0];
  EXPECT_EQ(r.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("CSeq: 4 INFO\r\n"), std::string::npos) << r;

  // RespondInfo of the vendor class answers any method and carries the own codec list.
  call.SetSupportedCodecList({0, 8, 18});
  // Given a REGISTER event, RespondInfo writes "CSeq: 4 REGISTER" from the same accepted number
  // and adds ASupportedCodec, each id followed by a space.
  ASSERT_EQ(call.RespondInfo(200, SIP_EVT_REGISTER, nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 2u);
  EXPECT_NE(host_.sent[1].find("CSeq: 4 REGISTER\r\n"), std::string::npos) << host_.sent[1];
  EXPECT_NE(host_.sent[1].find("\r\nASupportedCodec: 0 8 18 \r\n"), std::string::npos) << host_.sent[1];
  CSipCallParam extra;  // a parameter without a list gets one
  ASSERT_EQ(call.RespondInfo(486, SIP_EVT_INFO, &extra), 0);
  ASSERT_NE(extra.pHeaders, nullptr);
  EXPECT_EQ(HeaderText(extra.pHeaders), "ASupportedCodec: 0 8 18 \r\n");
  EXPECT_EQ(host_.sent[2].rfind("SIP/2.0 486 ", 0), 0u) << host_.sent[2];
}

// The INVITE's vendor headers, in their order, after what the caller already added.
TEST_F(VendorCall, PlaceCallHeaders) {
  struct Row {
    const char* label;
    bool table;
    char interCom;
    bool hotLink, cads;
    int32_t sessId;
    bool codecs;
    bool extra;
    const char* headers;
  };
  // The order is AInterCom, AHotLinkId, ARingCad1, ARingCad2, XQelmSessId, ASupportedCodec.
  // AInterCom appears as Yes for any non-zero byte and is left out for 0. A session id of 0 is
  // left out while negative ones are written, and without a parameter table only the session and
  // codec lines remain.
  const Row rows[] = {
      {"all", true, 1, true, true, 42, true, true,
       "X-Pre: 1\r\nAInterCom: Yes\r\nAHotLinkId: 7\r\nARingCad1: 65537\r\nARingCad2: -1\r\n"
       "XQelmSessId: 42\r\nASupportedCodec: 0 8 18 \r\n"},
      {"null extra", true, 1, true, true, -3, true, false,
       "AInterCom: Yes\r\nAHotLinkId: 7\r\nARingCad1: 65537\r\nARingCad2: -1\r\nXQelmSessId: -3\r\n"
       "ASupportedCodec: 0 8 18 \r\n"},
      {"intercom off, no session", true, 0, true, false, 0, false, false, "AHotLinkId: 7\r\n"},
      {"intercom value 2", true, 2, false, false, 0, false, false, "AInterCom: Yes\r\n"},
      {"no table", false, 0, false, false, 9, true, false, "XQelmSessId: 9\r\nASupportedCodec: 0 8 18 \r\n"},
      {"nothing", false, 0, false, false, 0, false, false, ""},
  };
  for (const Row& r : rows) {
    RecordingCall call;
    if (r.codecs) call.SetSupportedCodecList({0, 8, 18});
    sCallPacket pkt;
    pkt.SessId = r.sessId;
    // Only table rows fill the packet's parameter table; the other packets never touch it.
    if (r.table) {
      CAParamTbl* tbl = pkt.GetParamTbl();
      tbl->SetByte(kAParamInterCom, r.interCom);
      if (r.hotLink) tbl->SetInt(kAParamHotLinkId, 7);
      if (r.cads) {
        tbl->SetInt(kAParamRingCad1, 65537);
        tbl->SetInt(kAParamRingCad2, -1);
      }
    }
    CSipCallParam extra;
    if (r.extra) {
      extra.pHeaders = new SipHeaderList();
      extra.pHeaders->Add("X-Pre", "1");
    }
    call.result = 0;
    EXPECT_EQ(call.PlaceCall(&pkt, r.extra ? &extra : nullptr), 0) << r.label;
    ASSERT_EQ(call.ops.size(), 1u);
    EXPECT_EQ(call.ops[0].name, "PlaceCall");
    EXPECT_EQ(call.ops[0].pkt, &pkt);
    EXPECT_TRUE(call.ops[0].extraGiven) << r.label;  // a local parameter stands in for null
    EXPECT_EQ(call.ops[0].headers, r.headers) << r.label;
    if (r.extra) {
      // A parameter the caller passes receives the headers in its own list, so they are still
      // there after the call returns.
      EXPECT_EQ(HeaderText(extra.pHeaders), r.headers) << r.label;
    }
    // PlaceCall keeps the packet's session id; a later redirect event carries it.
    EXPECT_EQ(call.GetSessId(), r.sessId);
  }
}

TEST_F(VendorCall, AnswerModifyAndRegisterHeaders) {
  RecordingCall call;
  call.result = -2;
  EXPECT_EQ(call.AnswerCall(nullptr), -2);
  EXPECT_EQ(call.ModifyCall(nullptr), -2);
  // From here on, AnswerCall and ModifyCall add ASupportedCodec with the list that was set.
  call.SetSupportedCodecList({4});
  EXPECT_EQ(call.AnswerCall(nullptr), -2);
  EXPECT_EQ(call.ModifyCall(nullptr), -2);
  ASSERT_EQ(call.ops.size(), 4u);
  EXPECT_EQ(call.ops[0].headers, "");  // the owner never set a list: no ASupportedCodec
  EXPECT_EQ(call.ops[1].headers, "");
  EXPECT_EQ(call.ops[2].name, "AnswerCall");
  EXPECT_EQ(call.ops[2].headers, "ASupportedCodec: 4 \r\n");
  EXPECT_EQ(call.ops[3].name, "ModifyCall");
  EXPECT_EQ(call.ops[3].headers, "ASupportedCodec: 4 \r\n");

  call.ops.clear();
  // A null register packet is refused with -5, and BaseRegister is never reached.
  EXPECT_EQ(call.Register(static_cast<sASipRegisterCallPacket*>(nullptr), nullptr), -5);
  EXPECT_TRUE(call.ops.empty());
  const struct {
    uint8_t info, keepAlive;
    const char* headers;
  } cases[] = {
      {0, 0, ""},
      {1, 0, "ASupportInfoCall: Yes\r\n"},
      {0, 1, "ASupportKeepALive: Yes\r\n"},
      {1, 1, "ASupportInfoCall: Yes\r\nASupportKeepALive: Yes\r\n"},
  };
  // Each flag adds its own line when non-zero, the info line before the keep-alive line.
  for (const auto& k : cases) {
    call.ops.clear();
    sASipRegisterCallPacket pkt;
    pkt.bSupportInfoCall = k.info;
    pkt.bSupportKeepAlive = k.keepAlive;
    EXPECT_EQ(call.Register(&pkt, nullptr), -2);
    ASSERT_EQ(call.ops.size(), 1u);
    EXPECT_EQ(call.ops[0].pkt, &pkt);
    EXPECT_EQ(call.ops[0].headers, k.headers);
  }
}

TEST_F(VendorCall, CallPresentTakesTheSetUpValues) {
  struct Row {
    const char* label;
    std::vector<const char*> headers;
    bool interCom;
    int32_t hotLinkId;
    uint16_t cad1[2], cad2[2];
    std::vector<int32_t> peer;  // empty: none stored
  };
  // A 40-digit token cannot be a codec number, so it is skipped and 1 and 9 around it are kept.
  const std::string longToken = "ASupportedCodec: 1 " + std::string(40, '7') + " 9";
  // Cadences split into two 16-bit halves, low half first: 65537 = 0x10001 gives {1,1} and 131075
  // = 0x20003 gives {3,2}. 4294967295 saturates to INT_MAX = 0x7FFFFFFF, giving {0xFFFF,0x7FFF},
  // and -1 gives {0xFFFF,0xFFFF}. AInterCom counts only as exactly Yes, and AHotLinkId stops at
  // the first non-digit.
  const Row rows[] = {
      {"all",
       {"AInterCom: Yes", "AHotLinkId: 12", "ARingCad1: 65537", "ARingCad2: 131075",
        "ASupportedCodec: 0 8 18 "},
       true,
       12,
       {1, 1},
       {3, 2},
       {0, 8, 18}},
      {"saturated",
       {"AHotLinkId: 99999999999", "ARingCad1: 4294967295", "ARingCad2: -1"},
       false,
       INT_MAX,
       {0xFFFF, 0x7FFF},
       {0xFFFF, 0xFFFF},
       {}},
      {"lower-case yes", {"AInterCom: yes", "AHotLinkId: 7x"}, false, 7, {0, 0}, {0, 0}, {}},
      {"an unreadable codec among others", {longToken.c_str()}, false, 0, {0, 0}, {0, 0}, {1, 9}},
      {"empty codecs", {"ASupportedCodec: "}, false, 0, {0, 0}, {0, 0}, {}},
      {"no headers", {}, false, 0, {0, 0}, {0, 0}, {}},
  };
  for (const Row& r : rows) {
    RecordingCall call;
    // Every field of the plain call-present event must reach the vendor event unchanged, the
    // header list included.
    auto* in = new CLineCallPresentEvt();
    in->pCall = &call;
    in->text = "present";
    in->SessionID = "s-1";
    in->KELDCallType = "k";
    in->remoteAddrText = "10.0.0.9";
    in->transport = 1;
    if (!r.headers.empty()) in->pHeaders = Received(r.headers);
    std::unique_ptr<CLineEvt> out(call.FilterLineEvt(in));
    auto* present = dynamic_cast<CALineCallPresentEvt*>(out.get());
    ASSERT_NE(present, nullptr) << r.label;
    EXPECT_EQ(present->code, EV_CALL_PRESENT);
    EXPECT_EQ(present->pCall, &call);
    EXPECT_STREQ(present->text.GetBuffer(), "present");
    EXPECT_STREQ(present->SessionID.GetBuffer(), "s-1");
    EXPECT_STREQ(present->KELDCallType.GetBuffer(), "k");
    EXPECT_STREQ(present->remoteAddrText.GetBuffer(), "10.0.0.9");
    EXPECT_EQ(present->transport, 1);
    EXPECT_EQ(present->pHeaders != nullptr, !r.headers.empty()) << r.label;
    EXPECT_EQ(present->bInterCom, r.interCom) << r.label;
    EXPECT_EQ(present->hotLinkId, r.hotLinkId) << r.label;
    EXPECT_EQ(present->ringCad1[0], r.cad1[0]) << r.label;
    EXPECT_EQ(present->ringCad1[1], r.cad1[1]) << r.label;
    EXPECT_EQ(present->ringCad2[0], r.cad2[0]) << r.label;
    EXPECT_EQ(present->ringCad2[1], r.cad2[1]) << r.label;
    std::vector<int32_t> peer;
    // An empty ASupportedCodec stores an empty list, so GetPeerCodecList returns 0 with nothing in
    // it, unlike the -1 it returns when no header came.
    const bool emptyList = std::string(r.label) == "empty codecs";
    EXPECT_EQ(call.GetPeerCodecList(peer), r.peer.empty() && !emptyList ? -1 : 0) << r.label;
    EXPECT_EQ(peer, r.peer) << r.label;
  }
}

TEST_F(VendorCall, PeerCodecsFromAnswersAndTheSessionOnRedirect) {
  RecordingCall call;
  std::vector<int32_t> ids;
  // Both lists report -1 until something is stored.
  EXPECT_EQ(call.GetPeerCodecList(ids), -1);
  EXPECT_EQ(call.GetSupportedCodecList(ids), -1);

  auto* connect = new CLineConnectEvt();
  connect->pHeaders = Received({"ASupportedCodec: 18 4 "});
  // The connect event is passed on as it came, after its ASupportedCodec replaces the peer list.
  std::unique_ptr<CLineEvt> out(call.FilterLineEvt(connect));
  EXPECT_EQ(out.get(), connect);
  ASSERT_EQ(call.GetPeerCodecList(ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{18, 4}));

  // A token too long to be a codec number is skipped; the others of the list still count.
  auto* modified = new CLineCallModifiedEvt();
  modified->pHeaders = Received({("ASupportedCodec: 8 " + std::string(40, '9') + " 2").c_str()});
  out.reset(call.FilterLineEvt(modified));
  EXPECT_EQ(out.get(), modified);
  ASSERT_EQ(call.GetPeerCodecList(ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{8, 2}));
  modified = new CLineCallModifiedEvt();
  modified->pHeaders = Received({"ASupportedCodec: 0"});
  out.reset(call.FilterLineEvt(modified));
  ASSERT_EQ(call.GetPeerCodecList(ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));

  // Other events pass untouched, ASupportedCodec or not.
  auto* alerting = new CLineEvt(EV_ALERTING);
  alerting->pHeaders = Received({"ASupportedCodec: 5 "});
  out.reset(call.FilterLineEvt(alerting));
  EXPECT_EQ(out.get(), alerting);
  call.GetPeerCodecList(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));

  sCallPacket pkt;
  pkt.SessId = 77;
  call.PlaceCall(&pkt, nullptr);
  // The redirect event gets the session id of the last placed call, 77, written into its contact.
  auto* redirected = new CLineRespRedirectedEvt();
  out.reset(call.FilterLineEvt(redirected));
  EXPECT_EQ(out.get(), redirected);
  EXPECT_EQ(redirected->contact.SessId, 77);
  // A null event gives null back.
  EXPECT_EQ(call.FilterLineEvt(nullptr), nullptr);
}

// The message thread stores the peer's list and the session number is read there while the
// owner's thread sets its own list, answers and places calls.
TEST_F(VendorCall, CodecListsAcrossThreads) {
  RecordingCall call;
  // Message thread: each round stores a peer list from a connect event and reads the session id
  // into a redirect event.
  std::thread messages([&call] {
    for (int i = 0; i < 200; ++i) {
      auto* connect = new CLineConnectEvt();
      connect->pHeaders = Received({i % 2 == 0 ? "ASupportedCodec: 0 8 " : "ASupportedCodec: 18 "});
      delete call.FilterLineEvt(connect);
      delete call.FilterLineEvt(new CLineRespRedirectedEvt());
    }
  });
  sCallPacket pkt;
  pkt.SessId = 5;
  // Owner thread: replaces its own list, reads the peer list and every 50th round places a call,
  // which writes the session id.
  for (int i = 0; i < 200; ++i) {
    call.SetSupportedCodecList({i, i + 1});
    std::vector<int32_t> peer;
    // A stored list is never seen part-way through, so a successful read is never empty.
    if (call.GetPeerCodecList(peer) == 0) {
      EXPECT_FALSE(peer.empty());
    }
    if (i % 50 == 0) call.PlaceCall(&pkt, nullptr);
  }
  messages.join();
  std::vector<int32_t> peer;
  // The last round, i = 199, is odd, so the final stored list is {18}.
  ASSERT_EQ(call.GetPeerCodecList(peer), 0);
  EXPECT_EQ(peer, (std::vector<int32_t>{18}));
}

}  // namespace
