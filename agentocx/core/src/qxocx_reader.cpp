// The reader of the server's lines: one line per tick of Timer1, the action for every server code,
// the line-state steps, the IVR node table, and the events they raise.
#include <map>

#include "debug_log.h"
#include "platform/win/debug_output.h"
#include "qxocx.h"

namespace qxocx {

namespace com = platform::com;
using acd::NumberText;

namespace {

// Runs `done` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

com::Variant Short(int16_t value) { return com::Variant(value); }
com::Variant Text(const std::u16string& value) { return com::Variant(std::u16string_view(value)); }

}  // namespace

void CQxocx::OnReaderTick() {
  if (!dtmfDigits_.empty()) Fire(event::kDtmfChanged);
  ProcessAcdBuffer();
}

void CQxocx::ProcessAcdBuffer() {
  // A line is being acted on further up the call chain.
  if (!dispatchReady_) return;
  const std::optional<std::u16string> text = receiveBuffer_.Take();
  NoteDroppedLines();
  if (!text) return;
  const acd::ServerLine line = acd::SplitServerLine(*text);
  dispatchReady_ = false;
  // A line read from the buffer tells nothing of the server now: it may have waited there for
  // seconds. The mark of a silent or lost server stays until data arrives (OnLinkData).
  // Whatever happens while acting on the line, the reader is ready for the next one afterwards.
  ScopeExit ready([this, keepAlive = line.code == acd::kKeepAlive] {
    if (!keepAlive) operPending_ = false;
    dispatchReady_ = true;
  });
  try {
    ActOn(line);
  } catch (const SocketFailure&) {
    // A line or report that could not be sent: the line counts as acted on.
  }
}

void CQxocx::ActOn(const acd::ServerLine& line) {
  const std::u16string& code = line.code;
  const std::u16string& payload = line.payload;
  if (code == u"0000") {
    LineStateSteps(payload);
  } else if (code == u"0001") {
    Log(u"收到主叫号码:" + payload);
    callerId_ = payload;
    Fire(event::kCallerStateChanged);
  } else if (code == u"0002") {
    if (const auto status = acd::ParseAgentStatus(payload)) {
      agentNumber_ = status->agent;
      agentGroup_ = status->group;
      agentStatus_ = status->state;
      Fire(event::kAgentStateChanged);
    }
  } else if (code == u"0003") {
    Log(u"收到被叫号码:" + payload);
    calledId_ = payload;
    Fire(event::kCalledStateChanged);
  } else if (code == u"0004") {
    if (const auto r = acd::AnswerResult(payload)) callResult_ = *r;
  } else if (code == u"0005" || code == u"0006") {
    if (const auto r = acd::TransferResult(payload)) callResult_ = *r;
  } else if (code == u"0007") {
    // Digits wait until the container takes them; a server that sends more than that is cut off.
    const size_t room = kMaxDtmfDigits - std::min(kMaxDtmfDigits, dtmfDigits_.size());
    if (payload.size() > room)
      platform::win::WriteDebugOutput("QXOCXPRJ: DTMF digits beyond " + std::to_string(kMaxDtmfDigits) +
                                      " waiting, " + std::to_string(payload.size() - room) + " dropped\n");
    dtmfDigits_.append(payload, 0, std::min(room, payload.size()));
  } else if (code == u"0008") {
    callResult_ = acd::HangUpResult(payload);
  } else if (code == u"0011" || code == u"0012") {
    listText_ = payload;
    listResult_ = 0;
  } else if (code == u"0013") {
    if (const auto n = acd::LeadingNumber(payload)) {
      queueCount_ = *n;
      Fire(event::kQueuerNumberChanged);
      Pass();
    }
  } else if (code == u"0050") {
    Fire(event::kPhoneLockTimeout);
  } else if (code == u"2010") {
    RequestIvrNodes(agentGroup_);
  } else if (code == u"2011") {
    ClearIvrNodes();
  } else if (code == u"2012") {
    Fire(event::kIvrNodesChanged, {Short(static_cast<int16_t>(ivrNodeCount_))});
  } else if (code == u"2013") {
    AddIvrNode(payload);
  } else if (code == u"2014") {
    ivr2AgentData_ = payload;
    Fire(event::kIvr2AgentDataArrival);
  } else if (code == u"2020" || code == u"2021" || code == u"2022") {
    const std::optional<int16_t> n = acd::LeadingNumber(acd::Trim(payload));
    if (!n) return;
    if (code == u"2020") {
      if (*n >= 100) Fire(event::kParkCallSuccessed, {Short(*n)});
      if (*n == 0) Fire(event::kParkCallFailed);
    } else if (code == u"2021") {
      if (*n == 1) {
        Fire(event::kUnParkCallSuccessed);
      } else {
        retUnParkCallFailed_ = *n;
        Fire(event::kUnParkCallFailed);
      }
    } else {
      if (*n >= 100) Fire(event::kReturnIvrSuccessed, {Short(*n)});
      if (*n == 0) Fire(event::kReturnIvrFailed);
    }
  } else if (code.size() == 4 && code.starts_with(u"301") && code[3] >= u'0' && code[3] <= u'3') {
    if (payload.find(u';') != std::u16string::npos) {
      multimediaMsgContent_ = payload;
      Fire(event::kMultimediaMsgArrival, {Short(static_cast<int16_t>(code[3] - u'0'))});
    }
  } else if (code == u"3001") {
    if (const auto r = acd::ParseConfResult(payload)) {
      if (r->code == 0) {
        Fire(event::kConfMemberAddSuccessed, {Text(r->telephone)});
      } else {
        static const std::map<int16_t, std::u16string_view> kTexts = {
            {1, u"会议资源不足"}, {2, u"会议尚未组建"}, {3, u"电话号码不正确"}};
        if (r->code < 0) {
          lastErrorCode_ = u"组建会议时失败";
        } else if (auto t = kTexts.find(r->code); t != kTexts.end()) {
          lastErrorCode_ = t->second;
        }
        Fire(event::kConfMemberAddFailed, {Text(r->telephone)});
      }
    }
  } else if (code == u"3002") {
    if (const auto s = acd::ParseConfLineState(payload))
      Fire(event::kConfMemberLineStateChanged, {Text(s->telephone), Text(s->status)});
  } else if (PhoneServerLine(code, payload)) {
  } else if (code == u"5004") {
    isGate_ = true;
    Fire(event::kIsGate);
  }
  // Any other code (the keep-alive among them) does nothing here.
}

void CQxocx::LineStateSteps(const std::u16string& payload) {
  const std::optional<int16_t> state = acd::LeadingNumber(payload);
  if (!state) return;
  lineState_ = *state;
  std::u16string what = NumberText(*state);
  if (*state == 2) what = u"挂机";
  if (*state == 4 || *state == 6) what = u"接通";
  Log(u"收到线路状态变化，" + what);
  UpdateAppId(*state);
  try {
    ReportLineState(*state);
  } catch (const SocketFailure&) {
  }
  if ((*state == 5 || *state == 8) && Connected()) {
    try {
      Send(acd::ClientLine(acd::fixed::kBusy));
    } catch (const SocketFailure&) {
    }
  }
  Fire(event::kLineStateChanged);
}

// ---- the IVR node table ------------------------------------------------------------------------

void CQxocx::ClearIvrNodes() {
  for (auto& s : ivrCfgNames_) s.clear();
  for (auto& s : ivrNodeCaptions_) s.clear();
  ivrNodeIds_.fill(0);
  ivrNodeCount_ = 0;
}

void CQxocx::AddIvrNode(std::u16string_view entry) {
  const std::optional<acd::IvrNode> node = acd::ParseIvrNode(entry);
  if (!node || ivrNodeCount_ >= kIvrSlots) return;
  ivrCfgNames_[ivrNodeCount_] = node->file;
  ivrNodeCaptions_[ivrNodeCount_] = node->caption;
  ivrNodeIds_[ivrNodeCount_] = node->id;
  ++ivrNodeCount_;
}

void CQxocx::RequestIvrNodes(int16_t group) {
  Log(u"请求得到返回IVR节点信息(组号:" + NumberText(group) + u")");
  if (operPending_ || !Connected()) return;
  try {
    Send(acd::IvrNodesLine(group));
    MarkPending();
    Pass();
  } catch (const SocketFailure&) {
  }
}

}  // namespace qxocx
