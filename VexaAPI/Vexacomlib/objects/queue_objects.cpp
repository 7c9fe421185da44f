/*
 * QueueManager turns each queue operation into a packed record of fixed size and sends it with its
 * operation code through the session's Cmd_QUEUE; priority changes use their own session command.
 * Each operation runs inside Run, which returns E_FAIL when no session is held or when anything
 * throws. QueueEvent, RemoteExt and AExtraCallInfo are read-only views of data copied in by Set.
 * InstallQueueObjects registers the service creator and the three object makers a single time per
 * process.
 */
#include "objects/queue_objects.h"

#include <cstring>
#include <mutex>

#include "config/config_text.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/win/int_text.h"
#include "session/async_processor.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;

}  // namespace

// ---- QueueManager
template <class F>
HRESULT CQueueManager::Run(const char* method, F&& body) {
  try {
    // Without a held session nothing is sent and the caller gets E_FAIL.
    CASession* session = session_.Get();
    if (session == nullptr) return E_FAIL;
    return body(*session);
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CQueueManager::%s()", method);
    return E_FAIL;
  }
}

HRESULT CQueueManager::Play(A_PLAY_METHOD nMethod, A_PLAY_TYPE nType, LONG nSession, LONG nWGPad, BSTR bstrCutoff,
                            BSTR bstrFileDir, BSTR bstrFile, LONG nfCode) {
  return Run("Play", [&](CASession& s) {
    QueuePlayRecord r;
    // Zeroing the whole 592-byte record leaves the zero fields at 0 and clears the text fields
    // before PutField fills them.
    std::memset(&r, 0, sizeof r);
    r.wgPad = nWGPad;
    r.session = nSession;
    r.functionCode = nfCode;
    r.method = nMethod;
    r.type = nType;
    PutField(r.cutoff, bstrCutoff);
    PutField(r.folder, bstrFileDir);
    PutField(r.file, bstrFile);
    return s.Cmd_QUEUE(kPlay, &r, sizeof r);
  });
}

HRESULT CQueueManager::Stop(LONG nSession, LONG nWGPad, LONG nfCode) {
  return Run("Stop", [&](CASession& s) {
    // Field order follows QueueStopRecord: session, 0, wgPad, functionCode, then level 0 and lock
    // 0, which are used only by lock and unlock.
    QueueStopRecord r{nSession, 0, nWGPad, nfCode, 0, 0};
    return s.Cmd_QUEUE(kStop, &r, sizeof r);
  });
}

HRESULT CQueueManager::SetPriority(LONG nSession, LONG nWGPad, A_CALL_PRIORITY nNewPriority) {
  return Run("SetPriority", [&](CASession& s) { return s.Cmd_SET_Q_CALL_PRIORITY(nSession, nWGPad, nNewPriority); });
}

HRESULT CQueueManager::Transfer(LONG nSession, LONG nWGPad, A_TRANSFER_TYPE nType, BSTR bstrDest, BSTR bstrCutoff,
                                BSTR bstrFileDir, BSTR bstrFile, LONG nfCode) {
  return Run("Transfer", [&](CASession& s) {
    QueueTransferRecord r;
    std::memset(&r, 0, sizeof r);
    r.session = nSession;
    r.wgPad = nWGPad;
    r.functionCode = nfCode;
    r.type = nType;
    PutField(r.destination, bstrDest);
    // The numeric destination is parsed from the copied destination text; an empty destination
    // gives 0 and skips the parse.
    r.destinationNumber = r.destination[0] != 0 ? platform::win::ParseInt32Saturating(r.destination) : 0;
    PutField(r.cutoff, bstrCutoff);
    PutField(r.folder, bstrFileDir);
    PutField(r.file, bstrFile);
    return s.Cmd_QUEUE(kTransfer, &r, sizeof r);
  });
}

HRESULT CQueueManager::Lock(LONG session, LONG wgPad, LONG functionCode, LONG level, bool lock, const char* method) {
  return Run(method, [&](CASession& s) {
    // Lock and unlock share the 24-byte stop layout and the code kLock (8); only the last field
    // differs (1 to lock, 0 to unlock), and `method` names the public call in the trace.
    QueueStopRecord r{session, 0, wgPad, functionCode, level, lock ? 1 : 0};
    return s.Cmd_QUEUE(kLock, &r, sizeof r);
  });
}
HRESULT CQueueManager::LockQCall(LONG nSession, LONG nWGPad, LONG nfCode, A_INTERRUPT_LEVEL nLevel) {
  return Lock(nSession, nWGPad, nfCode, nLevel, true, "LockQCall");
}
HRESULT CQueueManager::UnlockQCall(LONG nSession, LONG nWGPad, LONG nfCode, A_INTERRUPT_LEVEL nLevel) {
  return Lock(nSession, nWGPad, nfCode, nLevel, false, "UnlockQCall");
}

// ---- QueueEvent (a null out pointer is an invalid argument here)
HRESULT CQueueEvent::get_Type(A_QUEUE_EVENT_TYPE* pVal) { return GiveValue(pVal, f_.type, E_INVALIDARG); }
// Every getter of this class fails a null out pointer with E_INVALIDARG, except get_Time, which
// returns E_POINTER.
HRESULT CQueueEvent::get_SessionID(LONG* pVal) { return GiveValue(pVal, f_.sessionId, E_INVALIDARG); }
HRESULT CQueueEvent::get_CallPad(LONG* pVal) { return GiveValue(pVal, f_.callPad, E_INVALIDARG); }
HRESULT CQueueEvent::get_WGPad(LONG* pVal) { return GiveValue(pVal, f_.wgPad, E_INVALIDARG); }
HRESULT CQueueEvent::get_callerID(BSTR* pVal) {
  try {
    if (pVal == nullptr) return E_INVALIDARG;
    *pVal = platform::com::BstrFromAnsi(f_.callerId);
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception on CQueueEvent::get_CallNumber()");
    return E_FAIL;
  }
}
HRESULT CQueueEvent::get_WGNumber(BSTR* pVal) {
  // The length passed includes the terminating null, which is one more than the string's size.
  return GiveField(pVal, f_.wgNumber.c_str(), f_.wgNumber.size() + 1, E_INVALIDARG);
}
HRESULT CQueueEvent::get_Digit(BSTR* pVal) { return GiveField(pVal, f_.digit.c_str(), f_.digit.size() + 1, E_INVALIDARG); }
// The index is always reported as 0.
HRESULT CQueueEvent::get_index(LONG* pVal) { return GiveValue(pVal, 0, E_INVALIDARG); }
HRESULT CQueueEvent::get_Time(VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // The time is never filled: it always reads as an empty variant.
  pVal->vt = VT_EMPTY;
  return S_OK;
}
HRESULT CQueueEvent::get_callerName(BSTR* pVal) {
  return GiveField(pVal, f_.callerName.c_str(), f_.callerName.size() + 1, E_INVALIDARG);
}
HRESULT CQueueEvent::get_Priority(A_CALL_PRIORITY* pVal) { return GiveValue(pVal, f_.priority, E_INVALIDARG); }
HRESULT CQueueEvent::get_SKLR(LONG* pVal) { return GiveValue(pVal, f_.sklr, E_INVALIDARG); }

// ---- RemoteExt
template <class T>
const RemoteExtRecord* CRemoteExt::At(LONG index, T* out, HRESULT* hr) const {
  // The out pointer is checked before the index. A negative index or one at or past the count
  // gives E_INVALIDARG; for example, with 3 records, index 3 fails. The pointer returned points
  // into records_ and stays valid until Set replaces the vector.
  if (out == nullptr) {
    *hr = E_POINTER;
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= records_.size()) {
    *hr = E_INVALIDARG;
    return nullptr;
  }
  return &records_[static_cast<size_t>(index)];
}
// The three macros build one getter per field, each going through At, so they all check the
// pointer and index the same way; text fields are bounded by the size of their array.
#define VX_RMEXT_TEXT(Name, Field)                                  \
  HRESULT CRemoteExt::get_##Name(LONG nIndex, BSTR* pVal) {         \
    HRESULT hr = S_OK;                                              \
    const RemoteExtRecord* e = At(nIndex, pVal, &hr);               \
    return e ? GiveField(pVal, e->Field, sizeof e->Field) : hr;     \
  }
#define VX_RMEXT_VALUE(Name, T, Value)                          \
  HRESULT CRemoteExt::get_##Name(LONG nIndex, T* pVal) {        \
    HRESULT hr = S_OK;                                          \
    const RemoteExtRecord* e = At(nIndex, pVal, &hr);           \
    return e ? GiveValue(pVal, Value) : hr;                     \
  }
#define VX_RMEXT_BOOL(Name, Value)                                   \
  HRESULT CRemoteExt::get_##Name(LONG nIndex, VARIANT_BOOL* pVal) {  \
    HRESULT hr = S_OK;                                               \
    const RemoteExtRecord* e = At(nIndex, pVal, &hr);                \
    return e ? GiveBool(pVal, Value) : hr;                           \
  }
// ExtNum is the only list getter wrapped in Guarded; the others get no exception handling.
HRESULT CRemoteExt::get_ExtNum(LONG nIndex, BSTR* pVal) {
  return Guarded("CRemoteExt", "get_ExtNum", [&]() -> HRESULT {
    HRESULT hr = S_OK;
    const RemoteExtRecord* e = At(nIndex, pVal, &hr);
    return e ? GiveField(pVal, e->ExtNum, sizeof e->ExtNum) : hr;
  });
}
// DND is bit 0 and Forwarding is bit 1 of Flags: Flags 3 reads as both true, and Flags 2 reads as
// Forwarding only.
VX_RMEXT_TEXT(FirstName, FirstName)
VX_RMEXT_TEXT(LastName, LastName)
VX_RMEXT_VALUE(Type, A_LINE_TYPE, e->Type)
VX_RMEXT_BOOL(DND, (e->Flags & 1) != 0)
VX_RMEXT_BOOL(Forwarding, (e->Flags & 2) != 0)
VX_RMEXT_VALUE(Tenant, LONG, e->Tenant)
VX_RMEXT_BOOL(DialByName, e->DialByName != 0)
VX_RMEXT_TEXT(DepartmentName, DepartmentName)
VX_RMEXT_TEXT(SiteName, SiteName)
VX_RMEXT_VALUE(ActivityID, LONG, e->ActivityID)
VX_RMEXT_TEXT(ActivityName, ActivityName)
VX_RMEXT_VALUE(State, A_LINE_STATE, e->State)
#undef VX_RMEXT_TEXT
#undef VX_RMEXT_VALUE
#undef VX_RMEXT_BOOL
HRESULT CRemoteExt::get_Count(LONG* pVal) { return GiveValue(pVal, records_.size()); }

// ---- AExtraCallInfo
HRESULT CAExtraCallInfo::get_hSession(LONG* pVal) { return GiveValue(pVal, r_.hSession); }
HRESULT CAExtraCallInfo::get_hLastWorkgroup(LONG* pVal) { return GiveValue(pVal, r_.hLastWorkgroup); }
HRESULT CAExtraCallInfo::get_SrcURL(BSTR* pVal) { return GiveField(pVal, r_.SrcURL); }
HRESULT CAExtraCallInfo::get_SrcURLHistory(BSTR* pVal) { return GiveField(pVal, r_.SrcURLHistory); }
HRESULT CAExtraCallInfo::get_FormData(BSTR* pVal) { return GiveField(pVal, r_.FormData); }
HRESULT CAExtraCallInfo::get_IVRData(BSTR* pVal) { return GiveField(pVal, r_.IVRData); }
HRESULT CAExtraCallInfo::get_UserData(BSTR* pVal) {
  // UserData is the only getter of this class run under Guarded.
  return Guarded("CAExtraCallInfo", "get_UserData", [&] { return GiveField(pVal, r_.UserData); });
}
HRESULT CAExtraCallInfo::get_AAHistoryData(BSTR* pVal) { return GiveField(pVal, r_.AAHistoryData); }

// ---- makers
void InstallQueueObjects() {
  // Later calls do nothing. The makers are set without checking, so on the first call they replace
  // any that were registered earlier.
  static std::once_flag once;
  std::call_once(once, [] {
    CASession::SetServiceCreator(A_SERVICE_QUEUE, &MakeService<CQueueManager, IQueueManager>);
    EventObjectMaker<QueueFields>::Set([](CASession&, const QueueFields& f, IDispatch** out) {
      return MakeFilled<CQueueEvent, IQueueEvent>(f, out);
    });
    // The maker copies the whole record vector into the new RemoteExt through Set, so the list
    // never changes after it is created.
    CASession::SetRemoteExtObjectMaker([](const std::vector<RemoteExtRecord>& records, IDispatch** out) {
      return MakeFilled<CRemoteExt, IRemoteExt>(records, out);
    });
    SetExtraCallInfoObjectMaker([](const ExtraCallInfoRecord& record, IAExtraCallInfo** out) {
      return MakeFilled<CAExtraCallInfo, IAExtraCallInfo>(record, out);
    });
  });
}

}  // namespace vexacom
