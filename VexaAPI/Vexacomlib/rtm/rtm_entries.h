// The two lists a client fills to choose what the server reports in real time: AMonitorEntries,
// the extensions whose line and call events the session receives, and ARTMEntries, the
// real-time-monitor subscriptions. Each list has its own lock, taken by every member, so a client
// thread may fill a list while the session reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "session/session_records.h"

namespace vexacom {

#pragma pack(push, 1)
// A monitored extension: a local line by pad, or a remote extension by number (pad 0).
struct MonitorListEntry {
  int32_t reserved;
  int32_t enable;  // 0 or 1
  int32_t pad;
  char number[16];
};
static_assert(sizeof(MonitorListEntry) == 28);
#pragma pack(pop)

class CAMonitorEntries : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAMonitorEntries>,
                                                          platform::com::SupportErrorInfo<IAMonitorEntries>>,
                         public IMonitorEntryList {
 public:
  static constexpr size_t kNumberChars = 15;

  CAMonitorEntries() : conventions_("AMonitorEntries") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // A copy of the entries, taken under the list's lock.
  std::vector<MonitorListEntry> Snapshot();

  // ---- IAMonitorEntries ----
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_LinePad(LONG index, LONG* pVal) override;
  HRESULT put_LinePad(LONG index, LONG newVal) override;
  HRESULT get_Enable(LONG index, VARIANT_BOOL* pVal) override;
  HRESULT put_Enable(LONG index, VARIANT_BOOL newVal) override;
  HRESULT get_ExtNum(LONG index, BSTR* pVal) override;
  HRESULT put_ExtNum(LONG index, BSTR newVal) override;
  HRESULT AddEntry(LONG hLinePad, VARIANT_BOOL bEnable, LONG* pIndex) override;
  HRESULT AddRemoteExtEntry(BSTR bstrExtNum, VARIANT_BOOL bEnable, LONG* pIndex) override;
  HRESULT GetEntry(LONG index, LONG* hLinePad, VARIANT_BOOL* bEnable) override;
  HRESULT RemoveEntry(LONG index) override;
  HRESULT Clear() override;

  // ---- IMonitorEntryList (the session's monitored-extension query fills the list) ----
  int32_t AddEntry(int32_t pad, bool enable) override;
  void SetExtNum(int32_t index, const std::string& number) override;
  int32_t AddRemoteExtEntry(const std::string& number, bool enable) override;
  void SetLinePad(int32_t index, int32_t pad) override;
  int32_t Count() override;

 private:
  // The entry at `index` under the held lock; null when the index is outside the list.
  MonitorListEntry* At(LONG index);
  int32_t AddLocked(int32_t pad, bool enable);
  int32_t AddRemoteLocked(const std::string& number, bool enable);

  Conventions conventions_;
  std::mutex lock_;
  std::vector<MonitorListEntry> entries_;
};

#pragma pack(push, 1)
// A real-time-monitor subscription as the client adds it.
struct RtmListEntry {
  int32_t memberPad;
  int32_t operation;  // A_RTM_OPERATION
  int32_t period;
};
static_assert(sizeof(RtmListEntry) == 12);
#pragma pack(pop)

class CARTMEntries : public platform::com::ObjectRoot<platform::com::DispatchImpl<IARTMEntries>,
                                                      platform::com::SupportErrorInfo<IARTMEntries>> {
 public:
  CARTMEntries() : conventions_("ARTMEntries") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  HRESULT get_Count(LONG* pVal) override;
  HRESULT AddEntry(LONG hMemberPad, A_RTM_OPERATION iOperation, LONG lDataPeriod, LONG* pIndex) override;
  HRESULT GetEntry(LONG index, LONG* hMemberPad, A_RTM_OPERATION* iOperation, LONG* lDataPeriod) override;
  HRESULT RemoveEntry(LONG index) override;
  HRESULT Clear() override;

 private:
  Conventions conventions_;
  std::mutex lock_;
  std::vector<RtmListEntry> entries_;
};

}  // namespace vexacom
