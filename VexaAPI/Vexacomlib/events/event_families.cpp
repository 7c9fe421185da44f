#include "events/event_families.h"

#include <atomic>
#include <cstring>

#include "access.h"
#include "call_info.h"
#include "event_records.h"
#include "link_codes.h"
#include "link_status.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

std::atomic<int32_t> connectedApcCalls{0};

constexpr int32_t kDdrBlock = 3490;
constexpr int32_t kDdrRecordOffset = 24;
constexpr int32_t kDdrRecord = 3466;
constexpr size_t kDdrMenuName = 31;

// Reads the next parameter and checks it; the handler's "enum param error" on a failure.
class Reader {
 public:
  Reader(CLinkParamList& params, const char* handler, int level = TRACE_FAIL)
      : params_(params), handler_(handler), level_(level) {}

  bool Next(EventParam* p) {
    if (failed_) return false;
    const int status = NextEventParam(params_, p);
    if (status != LINK_OK) return Fail(status);
    return true;
  }
  bool Int(int32_t* value) {
    EventParam p;
    if (!Next(&p)) return false;
    if (!p.IsInt()) return Fail(LINK_OK);
    *value = p.Int();
    return true;
  }
  bool Text(std::string* text, size_t max = 0xFFFF) {
    EventParam p;
    if (!Next(&p)) return false;
    if (!p.IsText()) return Fail(LINK_OK);
    *text = p.Text(max);
    return true;
  }
  // A block of at least `size` bytes (its type is not checked).
  bool Block(int32_t size, EventParam* p) {
    if (!Next(p)) return false;
    if (p->size < size || p->data == nullptr) return Fail(LINK_OK);
    return true;
  }
  bool Fail(int status) {
    failed_ = true;
    VXTRACE(level_, kComTraceModule, "CASession::%s enum param error: nRet = %d", handler_, status);
    return false;
  }

 private:
  CLinkParamList& params_;
  const char* handler_;
  int level_;
  bool failed_ = false;
};

int32_t Generation(CASession& s) { return s.ServerVersion() ? s.ServerVersion()->generation : 0; }

// Servers that send no queue events.
bool OldQueueServer(CASession& s) {
  switch (Generation(s)) {
    case 0: case 0x2000: case 0x2020: case 0x2500: case 0x2520:
      return true;
    default:
      return false;
  }
}

std::string Field(const uint8_t* data, int32_t offset, size_t size) {
  const char* text = reinterpret_cast<const char*>(data + offset);
  return std::string(text, strnlen(text, size));
}

void Process_DIGIT(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_DIGIT()");
  std::string digits;
  if (params.Count() == 1) {
    if (r.Text(&digits)) s.Notify_DIGIT(location, digits.empty() ? '\0' : digits[0]);
    return;
  }
  if (params.Count() != 3) return;
  int32_t trunkPad = 0, flag = 0;
  if (!r.Text(&digits) || !r.Int(&trunkPad) || !r.Int(&flag)) return;
  if (flag == 0) s.Notify_TrunkDigit(trunkPad, digits);
}

void Process_MWI(CASession& s, int32_t location, CLinkParamList& params) {
  if (params.Count() > 2) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Too many parameters on CASession::Process_MWI()");
    return;
  }
  Reader r(params, "Process_MWI()");
  int32_t value = 0;
  if (!r.Int(&value)) return;
  if (params.Count() == 1) {
    s.Notify_MWI(value);
    return;
  }
  EventParam record;
  if (!r.Next(&record)) return;
  if (record.size != 76 || record.data == nullptr) {
    r.Fail(LINK_OK);
    return;
  }
  s.Notify_MWIEX(location, value, record.data);
}

void Process_INOUTQUEUE(CASession& s, CLinkParamList& params, bool in) {
  if (OldQueueServer(s)) return;
  Reader r(params, in ? "Process_INQUEUE()" : "Process_OUTQUEUE()");
  QueueFields f;
  f.type = in ? 0 : 1;
  if (!r.Int(&f.sessionId) || !r.Int(&f.wgPad) || !r.Text(&f.wgNumber, 16) || !r.Int(&f.callPad) ||
      !r.Text(&f.callerId, 40) || !r.Text(&f.callerName, 65) || !r.Int(&f.priority))
    return;
  f.hasPriority = true;
  s.Notify_Q_DIGIT_EVENT(f);
}

void Process_QUEUE(CASession& s, CLinkParamList& params) {
  if (OldQueueServer(s)) return;
  Reader r(params, "Process_QUEUE()");
  int32_t kind = 0;
  EventParam block;
  if (!r.Int(&kind) || !r.Next(&block)) return;
  // The record's common fields must lie in the block; kinds 8 and 32 read a word behind them.
  const bool word = kind == 8 || kind == 32;
  if (block.type != 5 || block.BlockSize() < (word ? queuerec::kSize : queuerec::kExtra)) {
    r.Fail(LINK_OK);
    return;
  }
  const uint8_t* d = block.BlockData();
  QueueFields f;
  f.sessionId = callinfo::ReadInt(d, queuerec::kSessionId);
  f.wgPad = callinfo::ReadInt(d, queuerec::kWgPad);
  f.wgNumber = Field(d, queuerec::kWgNumber, 17);
  f.callPad = callinfo::ReadInt(d, queuerec::kCallPad);
  f.callerId = Field(d, queuerec::kCallerId, 41);
  f.callerName = Field(d, queuerec::kCallerName, 66);
  switch (kind) {
    case 1:
      f.type = 3;
      f.digit = Field(d, queuerec::kExtra, static_cast<size_t>(block.BlockSize() - queuerec::kExtra));
      break;
    case 2: f.type = 4; break;
    case 4: f.type = 2; break;
    case 8:
      f.type = 5;
      f.priority = callinfo::ReadInt(d, queuerec::kExtra);
      f.hasPriority = true;
      break;
    case 32:
      f.type = 6;
      f.sklr = callinfo::ReadInt(d, queuerec::kExtra);
      f.hasSklr = true;
      break;
    default:
      // The object keeps its initial values.
      f = QueueFields{};
      break;
  }
  s.Notify_Q_DIGIT_EVENT(f);
}

// Bit 0 (the value 0) and the bits 1 to 64 are the types 0 to 7 of both change kinds.
int32_t CommonChangeType(int32_t bit) {
  if (bit == 0) return 0;
  for (int32_t k = 0; k < 7; ++k)
    if (bit == (1 << k)) return k + 1;
  return -1;
}

int32_t ExtConfigType(int32_t bit) {
  if (const int32_t common = CommonChangeType(bit); common >= 0) return common;
  switch (bit) {
    case 2048: return 8;
    case 4096: return 9;
    case 8192: return 10;
    case 0x4000: return 11;
    case 0x8000: return 12;
    case 0x100000: return 18;
    case 0x10000000: return 13;
    case 0x20000000: return 14;
    default: return -1;
  }
}

int32_t SysConfigType(int32_t bit) {
  if (const int32_t common = CommonChangeType(bit); common >= 0) return common;
  switch (bit) {
    case 128: return 8;
    case 256: return 9;
    case 512: return 20;
    case 1024: return 11;
    case 2048: return 12;
    case 4096: return 13;
    case 8192: return 14;
    case 0x4000: return 19;
    case 0x10000: return 16;
    case 0x20000: return 18;
    case 0x40000: return 17;
    default: return -1;
  }
}

// The optional data flag and the text of the type-5 block behind it.
void ReadChangeData(CLinkParamList& params, ConfigChangeFields* f, std::string* text, bool* hasText) {
  EventParam p;
  if (NextEventParam(params, &p) != LINK_OK || !p.IsInt()) return;
  f->dataFlag = p.Int();
  if (f->dataFlag == 0) return;
  if (NextEventParam(params, &p) != LINK_OK || p.type != 5) return;
  const uint8_t* d = p.BlockData();
  *text = d ? Field(d, 0, static_cast<size_t>(p.BlockSize())) : std::string();
  *hasText = true;
}

void Process_CONFIG_CHG(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_CONFIG_CHG()", TRACE_GENERAL);
  int32_t bit = 0;
  ConfigChangeFields f;
  if (!r.Int(&bit)) return;
  f.type = ExtConfigType(bit);
  if (f.type < 0) return;
  EventParam value;
  if (!r.Next(&value)) return;
  if (!value.IsInt()) {
    r.Fail(LINK_OK);
    return;
  }
  f.value = value.Int();
  std::string text;
  bool hasText = false;
  ReadChangeData(params, &f, &text, &hasText);
  if (bit == 0x100000 && hasText) s.UpdateLineDepartmentName(location, text.data(), text.size());
  if (bit == 0x4000) s.Cmd_GET_LINEINFO(0, 1);
  VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::Process_CONFIG_CHG(): hLocation = %d; nSize = %d", location,
          value.size);
  f.pad = location;
  s.Notify_ExtConfigEvent(f);
}

void Process_CONFIG_CHG2(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_CONFIG_CHG2()", TRACE_GENERAL);
  int32_t kind = 0;
  if (!r.Int(&kind) || (kind != 1 && kind != 2)) return;
  EventParam value;
  if (!r.Next(&value)) return;
  if (!value.IsInt()) {
    r.Fail(LINK_OK);
    return;
  }
  VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::Process_CONFIG_CHG2(): hLocation = %d; nSize = %d", location,
          value.size);
  ConfigChangeFields f;
  f.type = kind == 1 ? 15 : 16;
  f.value = value.Int();
  f.pad = location;
  s.Notify_ExtConfigEvent(f);
}

void Process_SYSCONFIG_CHG(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_SYSCONFIG_CHG()", TRACE_GENERAL);
  int32_t bit = 0;
  if (!r.Int(&bit)) return;
  ConfigChangeFields f;
  f.type = SysConfigType(bit);
  if (f.type < 0) return;
  if (bit == 16) {
    if (CLineTable* table = s.LineTable()) {
      LineTableLock lock(*table);
      table->Remove(location);
    }
  } else if (bit == 32) {
    s.Cmd_GET_LINEINFO(location, 1);
  }
  EventParam value;
  if (NextEventParam(params, &value) == LINK_OK && value.IsInt()) f.value = value.Int();
  std::string number;
  bool hasNumber = false;
  ReadChangeData(params, &f, &number, &hasNumber);
  if ((bit == 0x10000 || bit == 0x40000) && hasNumber) s.Cmd_GET_REMOTEEXT(number.c_str());
  if (bit == 0x20000) s.RemoteDeletedRemoteExt(hasNumber ? number.c_str() : nullptr);
  VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::Process_SYSCONFIG_CHG(): hLocation = %d; nSize = %d", location,
          value.size);
  f.pad = location;
  f.number = number;
  s.Notify_SysConfigEvent(f);
}

void Process_DDR_REQUEST(CASession& s, CLinkParamList& params) {
  const int32_t generation = Generation(s);
  if (generation == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
    return;
  }
  if (s.LiveDdrObjects() <= 0) return;
  const bool v41 = generation != 0x2000;
  Reader r(params, v41 ? "Process_DDR_REQUEST_V41()" : "Process_DDR_REQUEST()");
  EventParam block;
  if (!r.Next(&block)) return;
  if (block.type != 4 || block.size < kDdrBlock || block.data == nullptr) {
    r.Fail(LINK_OK);
    return;
  }
  DdrFields f;
  f.v41 = v41;
  f.sequenceId = callinfo::ReadInt(block.data, 8);
  f.location = callinfo::ReadInt(block.data, 12);
  f.record.assign(block.data + kDdrRecordOffset, block.data + kDdrRecordOffset + kDdrRecord);
  if (v41) {
    // The extra text is the request's menu name: bounded by its field.
    if (!r.Text(&f.extra, kDdrMenuName)) return;
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Receive DDR_REQUEST:Location %d, SequenceId%d", f.location,
            f.sequenceId);
  } else {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Receive DDR_REQUEST:Location %d, SequenceId%%d", f.location);
  }
  s.Notify_DDR(f);
}

void Process_OC_EXPROC(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_OC_EXPROC()");
  EventParam block;
  if (r.Block(static_cast<int32_t>(sizeof(OcExProcRecord)), &block)) s.Notify_OC_EXPROC(location, block.data);
}

void Process_APC_CALLPRESENT(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_APC_CALLPRESENT()");
  EventParam block;
  if (!r.Block(512, &block)) return;
  const int32_t handle = callinfo::ReadInt(block.data, 0);
  const uint8_t* b = block.data + 8;
  ApcCallRecord rec;
  rec.CallHandle = handle;
  rec.OwnerPad = s.OwnPad();
  rec.SessionId = callinfo::ReadInt(b, callinfo::kSessionId);
  CopyBoundedText(rec.CallNumber, sizeof rec.CallNumber, b + callinfo::kPartyANumber, 40);
  CopyBoundedText(rec.AniNumber, sizeof rec.AniNumber, b + callinfo::kAniNumber, 41);
  CopyBoundedText(rec.DnisNumber, sizeof rec.DnisNumber, b + callinfo::kDnisNumber, 41);
  CopyBoundedText(rec.DnisName, sizeof rec.DnisName, b + callinfo::kDnisName, 65);
  CopyBoundedText(rec.AniName, sizeof rec.AniName, b + callinfo::kAniName, 65);
  s.ApcCalls().Insert(rec);
  s.Notify_APC_STATE_EVENT(0, handle);
  const int32_t count = connectedApcCalls.fetch_add(1) + 1;
  VXTRACE(TRACE_GENERAL, kComTraceModule, "APC (%d) << A_APC_STATE_CALLPRESENT (%d): Current connected calls (%d)",
          location, handle, count);
}

void Process_APC_RINGBACK(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_APC_RINGBACK()");
  EventParam block;
  if (!r.Block(callinfo::kTaggedSize, &block)) return;
  const int32_t handle = callinfo::ReadInt(block.data, 0);
  const uint8_t* b = block.data + 4;
  const int32_t sessionId = callinfo::ReadInt(b, callinfo::kSessionId);
  if (sessionId == -1) {
    s.Notify_APC_STATE_EVENT(5, handle);
    return;
  }
  ApcCallRecord rec;
  rec.CallHandle = handle;
  rec.OwnerPad = s.OwnPad();
  rec.SessionId = sessionId;
  CopyBoundedText(rec.CallNumber, sizeof rec.CallNumber, b + callinfo::kPartyBNumber, 40);
  s.ApcCalls().Insert(rec);
  s.Notify_APC_STATE_EVENT(1, handle);
}

// APC_CALLDROP and FAREND_RBK carry the handle as an int32 or as a block of at least 4 bytes.
bool ReadHandle(Reader& r, int32_t* handle) {
  EventParam p;
  if (!r.Block(4, &p)) return false;
  *handle = callinfo::ReadInt(p.data, 0);
  return true;
}

void Process_APC_DROP(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_APC_DROP()");
  int32_t handle = 0;
  if (!ReadHandle(r, &handle)) return;
  s.ApcCalls().Erase(handle);
  s.Notify_APC_STATE_EVENT(3, handle);
  const int32_t count = connectedApcCalls.fetch_sub(1) - 1;
  VXTRACE(TRACE_GENERAL, kComTraceModule, "APC (%d) << A_APC_STATE_DROP (%d). Current connected calls (%d)", location,
          handle, count);
}

void Process_APC_FARENDRINGBACK(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_APC_FARENDRINGBACK()");
  int32_t handle = 0;
  if (ReadHandle(r, &handle)) s.Notify_APC_STATE_EVENT(6, handle);
}

void Process_APC_DIGIT(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_APC_DIGIT()");
  EventParam block;
  if (!r.Block(5, &block)) return;
  ApcDigitFields f;
  f.callHandle = callinfo::ReadInt(block.data, 0);
  f.digit = static_cast<char>(block.data[4]);
  s.ApcCalls().CollectDigit(f.callHandle, f.digit);
  s.Notify_APC_DIGIT_EVENT(f);
}

void Process_APC_Fax(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_APC_Fax()");
  EventParam block;
  if (!r.Block(16, &block)) return;
  s.Notify_APC_FAX_EVENT(FaxFields{callinfo::ReadInt(block.data, 0), callinfo::ReadInt(block.data, 4),
                                   callinfo::ReadInt(block.data, 8), callinfo::ReadInt(block.data, 12)});
}

void Process_APC_CMDRESULT(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_APC_CMDRESULT()");
  EventParam block;
  if (!r.Block(16, &block)) return;
  ApcCmdResultFields f{callinfo::ReadInt(block.data, 0), callinfo::ReadInt(block.data, 4),
                       callinfo::ReadInt(block.data, 8), callinfo::ReadInt(block.data, 12), 0};
  // The extended return value of CMD_APC_PLAY_VOICE2, when the block carries it.
  if (f.command == 1145 && block.size >= 20) f.returnValueEx = callinfo::ReadInt(block.data, 16);
  s.Notify_APC_CMDRESULT_EVENT(f);
  VXTRACE(TRACE_GENERAL, kComTraceModule, "APC command:%s Result:%d on pad:%d", GetCmdCodeName(f.command), f.result,
          f.callHandle);
}

void Process_ToneDetect(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_ToneDetect()");
  ToneRecord t;
  if (r.Int(&t.pad) && r.Int(&t.tone) && r.Int(&t.direction)) s.Notify_TONEDETECT_EVENT(&t);
}

void Process_MMC_EVENT(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_MMC_EVENT()");
  MmcData m;
  EventParam block;
  if (!r.Int(&m.kind) || !r.Next(&block)) return;
  if (m.kind != 1 && m.kind != 2 && m.kind != 4) return;
  const int32_t need = m.kind == 1 ? kMmcDispatchSize : kMmcRemoveSize;
  if (block.type != 5 || block.BlockSize() < need) {
    r.Fail(LINK_OK);
    return;
  }
  const uint8_t* d = block.BlockData();
  m.sessionId = callinfo::ReadInt(d, 0);
  if (m.kind == 1) {
    m.agentPad = callinfo::ReadInt(d, 4);
    m.mmcType = callinfo::ReadInt(d, 8);
  } else {
    m.callerId = Field(d, 4, 41);
    m.destNumber = Field(d, 45, 32);
    m.mmcType = callinfo::ReadInt(d, 77);
  }
  s.Notify_MMC_EVENT(&m);
}

void Process_TRUNK_RING(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_TRUNK_RING()");
  EventParam block;
  if (r.Block(callinfo::kTaggedSize, &block)) s.Notify_Trunk_Ring(callinfo::ReadInt(block.data, 0), block.data + 4);
}

void Process_REDUND(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_REDUND()");
  int32_t a = 0, b = 0;
  if (!r.Int(&a) || !r.Int(&b)) return;
  if (CAAccess* access = s.Access()) access->SetRedundancy(a);
  s.Notify_Redundancy(a);
}

void Process_CONFIG_SERVICE(CASession& s, CLinkParamList& params) {
  Reader r(params, "Process_CONFIG_SERVICE()");
  std::string text;
  if (r.Text(&text)) s.Notify_CONFIG_SERVICE_EVENT(text);
}

// Exactly one block parameter; its first byte says whether the line needs an account code.
void Process_AccountCode(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_AccountCode");
  EventParam block, extra;
  if (!r.Next(&block)) return;
  if (block.type != 4 || NextEventParam(params, &extra) == LINK_OK) {
    r.Fail(LINK_OK);
    return;
  }
  if (block.size <= 0 || block.data == nullptr) return;
  s.Notify_NEEDACC_EVENT(location, block.data[0] != 0);
}

void Process_AGENT_STATE_CHG(CASession& s, int32_t location, CLinkParamList& params) {
  Reader r(params, "Process_AGENT_STATE_CHG()", TRACE_GENERAL);
  int32_t a = 0;
  EventParam b;
  if (!r.Int(&a) || !r.Next(&b)) return;
  if (!b.IsInt()) {
    r.Fail(LINK_OK);
    return;
  }
  VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::Process_AGENT_STATE_CHG(): hLocation = %d; nSize = %d",
          location, b.size);
  s.Notify_AgentLogonState(location, b.Int(), a);
}

// Runs one handler inside its own catch-all.
template <class F>
void Guard(const char* handler, F&& body) {
  try {
    body();
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::%s()", handler);
  }
}

}  // namespace

int32_t ConnectedApcCalls() { return connectedApcCalls.load(); }

bool ProcessFamilyEvent(CASession& s, int32_t location, int32_t code, CLinkParamList& params) {
  switch (code) {
    case 5004: Guard("Process_DIGIT", [&] { Process_DIGIT(s, location, params); }); return true;
    case 5005: Guard("Process_MWI", [&] { Process_MWI(s, location, params); }); return true;
    case 5010: Guard("Process_INQUEUE", [&] { Process_INOUTQUEUE(s, params, true); }); return true;
    case 5011: Guard("Process_OUTQUEUE", [&] { Process_INOUTQUEUE(s, params, false); }); return true;
    case 5014:
      Guard("Process_PUSHED_URL", [&] {
        Reader r(params, "Process_PUSHED_URL()");
        std::string url;
        if (r.Text(&url)) s.Notify_PUSHULR(location, url);
      });
      return true;
    case 5015: Guard("Process_AGENT_STATE_CHG", [&] { Process_AGENT_STATE_CHG(s, location, params); }); return true;
    case 5017: Guard("Process_CONFIG_CHG", [&] { Process_CONFIG_CHG(s, location, params); }); return true;
    case 5018: Guard("Process_SYSCONFIG_CHG", [&] { Process_SYSCONFIG_CHG(s, location, params); }); return true;
    case 5019: Guard("Process_DDR_REQUEST", [&] { Process_DDR_REQUEST(s, params); }); return true;
    case 5020: Guard("Process_OC_EXPROC", [&] { Process_OC_EXPROC(s, location, params); }); return true;
    case 5021: Guard("Process_APC_CALLPRESENT", [&] { Process_APC_CALLPRESENT(s, location, params); }); return true;
    case 5022: Guard("Process_APC_DIGIT", [&] { Process_APC_DIGIT(s, params); }); return true;
    case 5023: Guard("Process_APC_CMDRESULT", [&] { Process_APC_CMDRESULT(s, params); }); return true;
    case 5024: Guard("Process_APC_RINGBACK", [&] { Process_APC_RINGBACK(s, params); }); return true;
    case 5025: Guard("Process_APC_DROP", [&] { Process_APC_DROP(s, location, params); }); return true;
    case 5026: Guard("Process_APC_Fax", [&] { Process_APC_Fax(s, params); }); return true;
    case 5027: Guard("Process_APC_FARENDRINGBACK", [&] { Process_APC_FARENDRINGBACK(s, params); }); return true;
    case 5030: Guard("Process_CONFIG_CHG2", [&] { Process_CONFIG_CHG2(s, location, params); }); return true;
    case 5032: Guard("Process_ToneDetect", [&] { Process_ToneDetect(s, params); }); return true;
    case 5049: Guard("Process_QUEUE", [&] { Process_QUEUE(s, params); }); return true;
    case 5051: Guard("Process_TRUNK_RING", [&] { Process_TRUNK_RING(s, params); }); return true;
    case 5052: Guard("Process_MMC_EVENT", [&] { Process_MMC_EVENT(s, params); }); return true;
    case 5055: Guard("Process_REDUND", [&] { Process_REDUND(s, params); }); return true;
    case 5056: Guard("Process_CONFIG_SERVICE", [&] { Process_CONFIG_SERVICE(s, params); }); return true;
    case 5016: Guard("Process_RTM_DATA", [&] { s.Process_RTM_DATA(location, params); }); return true;
    case 5041: Guard("Process_AccountCode", [&] { Process_AccountCode(s, location, params); }); return true;
    case 5061: Guard("Process_REMOTEEXT_STCHG", [&] { s.Process_REMOTEEXT_STCHG(params); }); return true;
    case 5062: Guard("Process_REMOTEEXT_ACTCHG", [&] { s.Process_REMOTEEXT_ACTCHG(params); }); return true;
    default:
      return false;
  }
}

}  // namespace vexacom
