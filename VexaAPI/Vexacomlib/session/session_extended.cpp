// The session's commands for the server's later features: the queue manager, relocation, caller
// names, multimedia contacts, the storage service, the APC call on a trunk, outbound-call routing,
// the extension's ports, call pick-up and workgroup settings.
#include <cstring>
#include <vector>

#include "ext_replies.h"
#include "link_codes.h"
#include "link_status.h"
#include "objects/port_objects.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"

namespace vexacom {
namespace {


// Traces the command name with the failing status and always returns E_INVALIDARG.
HRESULT InvalidParameter(const char* name, int status) {
  VXTRACE(TRACE_FAIL, kComTraceModule, "Invalid parameter on CASession::%s: nRet = %d", name, status);
  return E_INVALIDARG;
}

// Adds each parameter in turn; the first failure's status, else LINK_OK.
class Builder {
 public:
  // Every later Add still runs after a failure, but Status keeps the first failing status.
  explicit Builder(CLinkParamList& list) : list_(list) {}
  Builder& Int(int32_t id, int32_t v) { return Keep(list_.AddInt(id, v)); }
  Builder& Str(int32_t id, const char* text) { return Keep(list_.AddString(id, Safe(text))); }
  // Blocks are added with parameter type 5.
  Builder& Block(int32_t id, int32_t size, const void* data) { return Keep(list_.Add(id, 5, size, data)); }
  int Status() const { return status_; }

 private:
  Builder& Keep(int status) {
    if (status_ == LINK_OK) status_ = status;
    return *this;
  }
  CLinkParamList& list_;
  int status_ = LINK_OK;
};

// Copies a text into a zero-filled field, cut to the field less one byte.
void PutField(uint8_t* block, size_t offset, size_t size, const char* text) {
  if (text == nullptr) return;
  // Copying at most size - 1 bytes keeps the field's last byte zero. Example: a 50-character text
  // in a 41-byte field copies 40 bytes, and byte 40 stays 0.
  std::memcpy(block + offset, text, strnlen(text, size - 1));
}

// Writes the int32 in host byte order. memcpy means the offset needs no alignment.
void PutWord(uint8_t* block, size_t offset, int32_t v) { std::memcpy(block + offset, &v, 4); }

}  // namespace

// The block is {0, length, record}: its first word stays 0. Example: length 12 gives a 20-byte
// block. A negative length, or a null record with a positive length, is rejected before any
// allocation.
HRESULT CASession::Cmd_QUEUE(int32_t operation, const void* record, int32_t length) {
  if (length < 0 || (record == nullptr && length > 0)) return InvalidParameter(GetCmdCodeName(1122), LINK_ERR_ARGUMENT);
  std::vector<uint8_t> block;
  try {
    block.assign(static_cast<size_t>(length) + 8, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  PutWord(block.data(), 4, length);
  if (length > 0) std::memcpy(block.data() + 8, record, static_cast<size_t>(length));
  CLinkParamList params;
  const int status = Builder(params).Int(0, operation).Block(1, static_cast<int32_t>(block.size()), block.data()).Status();
  if (status != LINK_OK) return InvalidParameter(GetCmdCodeName(1122), status);
  return SendCommand(1122, params);
}

// Parameter 1 is always sent as 0.
HRESULT CASession::Cmd_SET_Q_CALL_PRIORITY(int32_t session, int32_t workgroupPad, int32_t priority) {
  CLinkParamList params;
  const int status = Builder(params).Int(0, session).Int(1, 0).Int(2, workgroupPad).Int(3, priority).Status();
  if (status != LINK_OK) return InvalidParameter("CMD_SET_Q_CALL_PRIORITY", status);
  return SendCommand(1121, params);
}

HRESULT CASession::Cmd_MGR_RELOCATE_EXT(bool remove, const char* extension, const char* port) {
  CLinkParamList params;
  const int status = Builder(params).Int(0, remove ? 1 : 0).Str(1, extension).Str(2, port).Status();
  if (status != LINK_OK) return InvalidParameter("CMD_MGR_RELOCATE_EXT", status);
  return SendCommand(1124, params);
}

HRESULT CASession::Cmd_MGR_RELOCATE_IPEXT(const char* oldExtension, const char* newExtension, const char* oldPassword,
                                          const char* newPassword, const char* address) {
  CLinkParamList params;
  const int status = Builder(params)
                         .Str(0, oldExtension)
                         .Str(1, newExtension)
                         .Str(2, oldPassword)
                         .Str(3, newPassword)
                         .Str(4, address)
                         .Status();
  if (status != LINK_OK) return InvalidParameter("CMD_MGR_RELOCATE_IPEXT", status);
  return SendCommand(1153, params);
}

// Parameter 1 is always sent as 1.
HRESULT CASession::Cmd_UPDATE_CALLINFO(int32_t callPad, const char* name) {
  CLinkParamList params;
  const int status = Builder(params).Int(0, callPad).Int(1, 1).Str(2, name).Status();
  if (status != LINK_OK) return InvalidParameter(GetCmdCodeName(1151), status);
  return SendCommand(1151, params);
}

// The record is 3360 bytes: seven zero-terminated text fields at bytes 0 to 3347, then time,
// priority and type words at 3348, 3352 and 3356. It is sent as operation 1.
HRESULT CASession::Cmd_MMC(const MmcDispatch& r, int32_t* session) {
  uint8_t block[3360] = {};
  PutField(block, 0, 41, r.callerId);
  PutField(block, 41, 66, r.callerName);
  PutField(block, 107, 41, r.destination);
  PutField(block, 148, 1024, r.formData);
  PutField(block, 1172, 1024, r.ivrData);
  PutField(block, 2196, 1024, r.urlHistory);
  PutField(block, 3220, 128, r.userData);
  PutWord(block, 3348, r.time);
  PutWord(block, 3352, r.priority);
  PutWord(block, 3356, r.mmcType);
  CLinkParamList params;
  const int status = Builder(params).Int(0, 1).Block(1, sizeof block, block).Status();
  if (status != LINK_OK) return InvalidParameter("Cmd_MMC call present", status);
  const HRESULT hr = SendCommand(1126, params);
  if (hr < 0) return hr;
  Param p1, p2;
  int s = NextParam(params, &p1);
  // The second parameter is read only after the first proves to be an int. The check below needs
  // both to be ints, and the second is the session returned through *session.
  if (s == LINK_OK && p1.IsInt()) s = NextParam(params, &p2);
  if (s != LINK_OK || !p1.IsInt() || !p2.IsInt()) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_MMC enum param error: nRet = %d", s);
    return kParseError;
  }
  if (session) *session = p2.Int();
  return hr;
}

// Operation 2 sends a 5-byte record: the agent pad word, then one byte set to 1 or 0 for success.
HRESULT CASession::Cmd_MMC(int32_t agentPad, bool success) {
  uint8_t block[5] = {};
  PutWord(block, 0, agentPad);
  block[4] = success ? 1 : 0;
  CLinkParamList params;
  const int status = Builder(params).Int(0, 2).Block(1, sizeof block, block).Status();
  if (status != LINK_OK) return InvalidParameter("CMD_MMC AGENT_BACK_IDLE", status);
  return SendCommand(1126, params);
}

// Operation 3 sends an 8-byte record: the session word, then the workgroup pad word.
HRESULT CASession::Cmd_MMC_RemoveCall(int32_t session, int32_t workgroupPad) {
  uint8_t block[8] = {};
  PutWord(block, 0, session);
  PutWord(block, 4, workgroupPad);
  CLinkParamList params;
  const int status = Builder(params).Int(0, 3).Block(1, sizeof block, block).Status();
  if (status != LINK_OK) return InvalidParameter("CMD_MMC, remove call", status);
  return SendCommand(1126, params);
}

// The response must begin with a text parameter (type 2). Its parsed value is copied out even when
// the reply is refused. E_FAIL replaces SendCommand's result only when the reply has data and is
// refused.
HRESULT CASession::Cmd_STORAGE(const char* request, std::string* value) {
  CLinkParamList params;
  const int status = Builder(params).Str(0, request).Status();
  if (status != LINK_OK) return InvalidParameter("Cmd_STORAGE", status);
  HRESULT hr = SendCommand(1086, params);
  if (hr < 0) return hr;
  Param p1;
  const int s = NextParam(params, &p1);
  if (s != LINK_OK || p1.type != 2) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_STORAGE enum param error: nRet = %d", s);
    return kParseError;
  }
  const StorageReply reply = ParseStorageReply(p1.Text());
  if (value) *value = reply.value;
  if (reply.hasData && reply.refused) hr = E_FAIL;
  return hr;
}

HRESULT CASession::Cmd_APC_MAKECALL(const char* destination, const char* accountCode, int32_t toneDetection,
                                    const char* callerNumber, int32_t trunkPad) {
  try {
    CLinkParamList params;
    Builder b(params);
    b.Str(0, destination);
    int status = b.Status();
    // The account code goes through AddTextOrEmpty rather than the builder. The chain then resumes
    // only if every earlier add succeeded.
    if (status == LINK_OK) status = AddTextOrEmpty(params, 1, accountCode);
    if (status == LINK_OK) status = b.Int(2, toneDetection).Str(3, callerNumber).Int(4, trunkPad).Status();
    if (status != LINK_OK) return InvalidParameter("Cmd_APC_MAKECALL", status);
    const HRESULT hr = SendCommand(1050, params);
    if (hr < 0) return hr;
    Param p1;
    const int s = NextParam(params, &p1);
    // The response's first parameter must be an int, though its value is not used.
    if (s != LINK_OK || !p1.IsInt()) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_APC_MAKE_CALL() get response failed. nRet = %d", s);
      return Report(121, kBadResponse);
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Make an APC call to %s on trk pad %d successful", Safe(destination),
            trunkPad);
    return hr;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_APC_MAKECALL()");
    return E_FAIL;
  }
}

HRESULT CASession::Cmd_GET_EXTCONFIG_OCR(int32_t kind, const char* number, std::string* out) {
  // Kind 12 is sent with mask 0x4000 and kind 13 with 0x8000, and the number as parameter 1. Any
  // other kind returns E_FAIL without sending.
  constexpr int32_t kOcr = 12, kOcrTrunk = 13;
  if (kind != kOcr && kind != kOcrTrunk) return E_FAIL;
  try {
    MutexHold hold(mutex_.get());
    CLinkParamList params;
    const int status = Builder(params).Int(0, kind == kOcr ? 0x4000 : 0x8000).Str(1, number).Status();
    if (status != LINK_OK) return InvalidParameter("Cmd_GET_EXTCONFIG_OCR", status);
    const HRESULT hr = SendCommand(1022, params);
    if (hr < 0) return hr;
    Param p1, p2;
    int s = NextParam(params, &p1);
    if (s == LINK_OK && p1.IsInt()) s = NextParam(params, &p2);
    const uint8_t* body = nullptr;
    int32_t length = 0;
    // The response must be an int followed by a type-5 block whose body BlockBody can extract.
    if (s != LINK_OK || !p1.IsInt() || p2.type != 5 || !BlockBody(p2.data, p2.size, &body, &length)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_EXTCONFIG_OCR enum param error: nRet = %d", s);
      return kParseError;
    }
    // The answer text is bounded by its block; a missing terminator ends it at the block's end.
    if (out) *out = BlockText(body, length);
    return hr;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_EXTCONFIG_OCR");
    return E_FAIL;
  }
}

// Sends an empty request, then collects port entries from every response into one list. Collection
// ends at kListEnd or an empty response. It also ends at a timeout or read failure, but only after
// at least one response has been taken. Before that, those failures are errors.
HRESULT CASession::Cmd_GET_LINEPORT(VARIANT* out) {
  if (out == nullptr) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Invalidate variant parameter in CASession::Cmd_GET_LINEPORT()");
    return E_INVALIDARG;
  }
  try {
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    const std::shared_ptr<SessionLink> l = Link();
    CLinkParamList params;
    int status = l && l->link ? l->link->Send(seq, ownPad_.load(), 1125, &params) : LINK_ERR_NO_SOCKET;
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEPORT failed to send command, nRet = %d", status);
      return Report(118, kSendFailed);
    }
    // The caller's VARIANT is cleared only after the request went out.
    VariantClear(out);
    platform::com::ComPtr<platform::com::ComObject<CEnumPort>> ports;
    if (FAILED(platform::com::CreateObject(&ports))) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "insufficient memory in CASession::Cmd_GET_LINEPORT()");
      return E_OUTOFMEMORY;
    }
    bool taken = false;
    for (;;) {
      // Each response gets the full wait time afresh.
      if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs) != WAIT_OBJECT_0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEPORT() wait response timeout");
        if (taken) break;
        return Report(120, kNoResponse);
      }
      params.Clear();
      int32_t location = 0, result = 0;
      status = l->link->GetResponse(seq, 1125, &location, &result, &params, 50);
      if (status != LINK_OK) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEPORT() get response failed. nRet = %d", status);
        if (taken) break;
        return Report(121, kBadResponse);
      }
      // kListEnd is checked before the failure test, so it ends the list rather than being
      // reported.
      if (result == kListEnd) break;
      if (result != 0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_LINEPORT() get response %s", GetRespCodeName(result));
        return ReportResult(result, ResultHResult(result));
      }
      taken = true;
      if (params.Count() == 0) break;
      // The location argument is not used by Process_GET_LINEPPORT.
      Process_GET_LINEPPORT(location, params, *ports.Get());
    }
    // The list's own interface is not dispatchable; the list answers IDispatch beside it, which
    // is what the VARIANT holds.
    IEnumPort* list = nullptr;
    const HRESULT hr = ports->QueryInterface(IID_IEnumPort, reinterpret_cast<void**>(&list));
    if (SUCCEEDED(hr)) {
      IDispatch* late = nullptr;
      ports->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&late));
      list->Release();
      out->vt = VT_DISPATCH;
      out->pdispVal = late;
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Cmd_GET_LINEPORT  successful");
    }
    return hr;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_LINEPORT()");
    return E_FAIL;
  }
}

// Reads an int count, then an entry block that ParsePortEntries decodes. A malformed response is
// traced and skipped, leaving the list unchanged.
void CASession::Process_GET_LINEPPORT(int32_t, CLinkParamList& params, CEnumPort& ports) {
  constexpr const char* kLine = "CASession::Process_GET_LINEPPORT enum param error: nRet = %d";
  try {
    Param count, entries;
    int status = NextParam(params, &count);
    if (status != LINK_OK || !count.IsInt()) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kLine, status);
      return;
    }
    status = NextParam(params, &entries);
    std::vector<PortEntry> read;
    if (status != LINK_OK || !ParsePortEntries(count.Int(), entries.data, entries.size, &read)) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, kLine, status);
      return;
    }
    const size_t before = ports.Size();
    for (const PortEntry& e : read) {
      platform::com::ComPtr<platform::com::ComObject<CAPort>> port;
      const HRESULT hr = platform::com::CreateObject(&port);
      if (FAILED(hr)) {
        // Truncating to the size before this response keeps each response all-or-nothing in the
        // list.
        ports.Truncate(before);
        VXTRACE(TRACE_FAIL, kComTraceModule, "Create interface IAPort error , return code %d", static_cast<int>(hr));
        return;
      }
      port->Set(e.number, e.used);
      ports.Append(port.Get());
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Process_GET_LINEPPORT()");
  }
}

// A null workgroup is rejected. Otherwise the type, session and workgroup go out as parameters 0
// to 2.
HRESULT CASession::Cmd_CALLPICKUP(int32_t type, int32_t session, const char* workgroup) {
  if (workgroup == nullptr) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Invalid parameter on CASession::%s", "CMD_CALLPICKUP");
    return E_INVALIDARG;
  }
  CLinkParamList params;
  params.AddInt(0, type);
  params.AddInt(1, session);
  params.AddString(2, workgroup);
  Command c{"Cmd_CALLPICKUP", 1077, ownPad_.load()};
  c.shortcut = true;
  return RoundTrip(c, params, [&](int32_t, int32_t) {
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Pickup call from session %d successful", session);
    return S_OK;
  });
}

// Asks for one setting of a workgroup. A timeout or read failure returns kBadResponse directly,
// without Report. The response must hold the setting kind, the workgroup pad, and a block whose
// body is at least 4 bytes.
HRESULT CASession::CMD_GET_WG_CONFIG(int32_t workgroupPad, int32_t kind) {
  constexpr const char* kName = "CMD_GET_WG_CONFIG";
  try {
    CLinkParamList params;
    params.AddInt(0, workgroupPad);
    params.AddInt(1, kind);
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    const std::shared_ptr<SessionLink> l = Link();
    int status = l && l->link ? l->link->Send(seq, ownPad_.load(), 1123, &params) : LINK_ERR_NO_SOCKET;
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_GET_WG_CONFIG failed to send command, nRet = %d", status);
      return Report(118, kSendFailed);
    }
    if (l->link->ResponseSemaphore().Wait(timing_.responseWaitMs) != WAIT_OBJECT_0) {
      VXTRACE(TRACE_WARNING, kComTraceModule, "CASession::%s() wait response timeout", kName);
      return kBadResponse;
    }
    params.Clear();
    int32_t location = 0, result = 0;
    status = l->link->GetResponse(seq, 1123, &location, &result, &params, 50);
    if (status != LINK_OK) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response failed. nRet = %d", kName, status);
      return kBadResponse;
    }
    Param p1, p2, p3;
    status = NextParam(params, &p1);
    if (status == LINK_OK && p1.IsInt()) status = NextParam(params, &p2);
    if (status == LINK_OK && p2.IsInt()) status = NextParam(params, &p3);
    const uint8_t* body = nullptr;
    int32_t length = 0;
    if (status != LINK_OK || !p1.IsInt() || !p2.IsInt() || p3.type != 5 || !BlockBody(p3.data, p3.size, &body, &length) ||
        length < 4) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::CMD_GET_WG_CONFIG enum param error: nRet = %d", status);
      return kParseError;
    }
    // With no line table the call succeeds without storing anything.
    if (lineTable_ == nullptr) return S_OK;
    try {
      // The first word of the block body is stored into the line record of the workgroup pad, in
      // the field chosen by the kind (1, 8 or 64). Other kinds and unknown pads are ignored.
      const int32_t value = Param{0, 1, 4, body}.Int();
      LineTableLock lock(*lineTable_);
      if (CLineRecord* line = lineTable_->GetByPad(p2.Int())) {
        switch (p1.Int()) {
          case 1: line->WGQPriority = value; break;
          case 8: line->WGMMCType = value; break;
          case 64: line->EnableAGAccessWGVM = value; break;
          default: break;
        }
      }
    } catch (...) {
    }
    // A failure while updating the line record is swallowed, so the call still returns S_OK.
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_Get_WorkgroupConfig()");
    return E_FAIL;
  }
}

}  // namespace vexacom
