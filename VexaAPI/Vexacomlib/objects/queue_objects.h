// The queue manager (QueueManager) that acts on calls waiting in a workgroup queue, the queue
// event (QueueEvent), the remote-extension list (RemoteExt) and the extra call information
// (AExtraCallInfo).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "call_info.h"
#include "config/sys_config.h"
#include "events/event_seams.h"
#include "remote_ext.h"

namespace vexacom {

#pragma pack(push, 1)
// The records of the queue command, by operation: stop (1), play (2), transfer (4), lock and
// unlock (8).
struct QueueStopRecord {  // also lock and unlock
  int32_t session;
  int32_t zero1;
  int32_t wgPad;
  int32_t functionCode;
  int32_t level;  // lock and unlock: the interrupt level
  int32_t lock;   // lock and unlock: 1 to lock, 0 to unlock
};
struct QueuePlayRecord {
  int32_t zero1;
  int32_t wgPad;
  int32_t session;
  int32_t functionCode;
  int32_t zero2[2];
  int32_t method;
  int32_t type;
  char cutoff[32];
  char folder[128];
  char file[400];
};
struct QueueTransferRecord {
  int32_t session;
  int32_t zero1;
  int32_t wgPad;
  int32_t functionCode;
  int32_t zero2[2];
  int32_t type;
  int32_t destinationNumber;
  int32_t zero3[2];
  char destination[32];
  char cutoff[32];
  char folder[128];
  char file[400];
};
#pragma pack(pop)
static_assert(sizeof(QueueStopRecord) == 24);
static_assert(sizeof(QueuePlayRecord) == 592);
static_assert(sizeof(QueueTransferRecord) == 632);

class CQueueManager : public ConfigObject<IQueueManager, false> {
 public:
  static constexpr int32_t kStop = 1, kPlay = 2, kTransfer = 4, kLock = 8;
  CQueueManager() : ConfigObject("QueueManager") {}
  void SetSession(CASession* session) { session_.Attach(session); }
  HRESULT Play(A_PLAY_METHOD nMethod, A_PLAY_TYPE nType, LONG nSession, LONG nWGPad, BSTR bstrCutoff, BSTR bstrFileDir,
               BSTR bstrFile, LONG nfCode) override;
  HRESULT Stop(LONG nSession, LONG nWGPad, LONG nfCode) override;
  HRESULT SetPriority(LONG nSession, LONG nWGPad, A_CALL_PRIORITY nNewPriority) override;
  HRESULT Transfer(LONG nSession, LONG nWGPad, A_TRANSFER_TYPE nType, BSTR bstrDest, BSTR bstrCutoff, BSTR bstrFileDir,
                   BSTR bstrFile, LONG nfCode) override;
  HRESULT LockQCall(LONG nSession, LONG nWGPad, LONG nfCode, A_INTERRUPT_LEVEL nLevel) override;
  HRESULT UnlockQCall(LONG nSession, LONG nWGPad, LONG nfCode, A_INTERRUPT_LEVEL nLevel) override;

 private:
  template <class F>
  HRESULT Run(const char* method, F&& body);
  HRESULT Lock(LONG session, LONG wgPad, LONG functionCode, LONG level, bool lock, const char* method);
  SessionHold session_;
};

class CQueueEvent : public ConfigObject<IQueueEvent, false> {
 public:
  CQueueEvent() : ConfigObject("QueueEvent") {}
  void Set(const QueueFields& f) { f_ = f; }
  HRESULT get_Type(A_QUEUE_EVENT_TYPE* pVal) override;
  HRESULT get_SessionID(LONG* pVal) override;
  HRESULT get_CallPad(LONG* pVal) override;
  HRESULT get_WGPad(LONG* pVal) override;
  HRESULT get_callerID(BSTR* pVal) override;
  HRESULT get_WGNumber(BSTR* pVal) override;
  HRESULT get_Digit(BSTR* pVal) override;
  HRESULT get_index(LONG* pVal) override;
  HRESULT get_Time(VARIANT* pVal) override;
  HRESULT get_callerName(BSTR* pVal) override;
  HRESULT get_Priority(A_CALL_PRIORITY* pVal) override;
  HRESULT get_SKLR(LONG* pVal) override;

 private:
  QueueFields f_;
};

class CRemoteExt : public ConfigObject<IRemoteExt, false> {
 public:
  CRemoteExt() : ConfigObject("RemoteExt") {}
  void Set(const std::vector<RemoteExtRecord>& records) { records_ = records; }
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_ExtNum(LONG nIndex, BSTR* pVal) override;
  HRESULT get_FirstName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_LastName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_Type(LONG nIndex, A_LINE_TYPE* pVal) override;
  HRESULT get_DND(LONG nIndex, VARIANT_BOOL* pVal) override;
  HRESULT get_Forwarding(LONG nIndex, VARIANT_BOOL* pVal) override;
  HRESULT get_Tenant(LONG nIndex, LONG* pVal) override;
  HRESULT get_DialByName(LONG nIndex, VARIANT_BOOL* pVal) override;
  HRESULT get_DepartmentName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_SiteName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_ActivityID(LONG nIndex, LONG* pVal) override;
  HRESULT get_ActivityName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_State(LONG nIndex, A_LINE_STATE* pVal) override;

 private:
  // The entry at `index` for a non-null `out`; null (with *hr set) otherwise.
  template <class T>
  const RemoteExtRecord* At(LONG index, T* out, HRESULT* hr) const;
  std::vector<RemoteExtRecord> records_;
};

class CAExtraCallInfo : public ConfigObject<IAExtraCallInfo, true> {
 public:
  CAExtraCallInfo() : ConfigObject("AExtraCallInfo") {}
  void Set(const ExtraCallInfoRecord& r) { r_ = r; }
  HRESULT get_hSession(LONG* pVal) override;
  HRESULT get_hLastWorkgroup(LONG* pVal) override;
  HRESULT get_SrcURL(BSTR* pVal) override;
  HRESULT get_SrcURLHistory(BSTR* pVal) override;
  HRESULT get_FormData(BSTR* pVal) override;
  HRESULT get_IVRData(BSTR* pVal) override;
  HRESULT get_UserData(BSTR* pVal) override;
  HRESULT get_AAHistoryData(BSTR* pVal) override;

 private:
  ExtraCallInfoRecord r_ = {};
};

// Installs the service creator of A_SERVICE_QUEUE and the makers of the queue event, the
// remote-extension list and the extra call information. Runs once.
void InstallQueueObjects();

}  // namespace vexacom
