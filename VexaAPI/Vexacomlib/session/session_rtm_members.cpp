// The session's monitoring subscriptions: the monitored-extension list (MonitorEntries) and the
// real-time-monitor subscriptions (SetRTMEntry and its forms).
#include <cstring>
#include <vector>

#include "platform/com/bstr.h"
#include "rtm/rtm_entries.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {

using platform::com::ComObject;
using platform::com::ComPtr;

// Builds a new monitor-entry list, fills it through Cmd_GET_MONITORENTRY and returns it through
// QueryInterface. *ppEntries is cleared first, so every failure leaves the caller with null.
HRESULT CASession::get_MonitorEntries(IAMonitorEntries** ppEntries) {
  return Guarded("CASession", "get_MonitorEntries", [&]() -> HRESULT {
    if (ppEntries == nullptr) return E_POINTER;
    *ppEntries = nullptr;
    ComPtr<ComObject<CAMonitorEntries>> list;
    HRESULT hr = platform::com::CreateObject(&list);
    if (FAILED(hr)) return hr;
    hr = Cmd_GET_MONITORENTRY(list.Get());
    if (FAILED(hr)) return hr;
    return list->QueryInterface(IAMonitorEntries::kIID, reinterpret_cast<void**>(ppEntries));
  });
}

// Turns the client's list into the records to send. With a count of 0 or less it returns
// get_Count's own result and sends nothing.
HRESULT CASession::put_MonitorEntries(IAMonitorEntries* pEntries) {
  return Guarded("CASession", "put_MonitorEntries", [&]() -> HRESULT {
    if (pEntries == nullptr) return E_POINTER;
    LONG count = 0;
    HRESULT hr = pEntries->get_Count(&count);
    if (FAILED(hr) || count <= 0) return hr;
    std::vector<MonitorEntrySent> sent;
    for (LONG i = 0; i < count; ++i) {
      LONG pad = 0;
      VARIANT_BOOL enable = VARIANT_FALSE;
      BSTR text = nullptr;
      // An entry the client removed meanwhile is left out.
      if (FAILED(pEntries->get_LinePad(i, &pad)) || FAILED(pEntries->get_Enable(i, &enable))) continue;
      if (FAILED(pEntries->get_ExtNum(i, &text))) continue;
      const platform::com::Bstr number = platform::com::Bstr::Adopt(text);
      MonitorEntrySent e{};
      e.enable = enable == VARIANT_TRUE ? 1 : 0;
      // The number is cut to the buffer's size minus one, leaving room for its terminator.
      CopyBoundedText(e.number, number.Ansi(sizeof e.number - 1));
      // Pad 0 stands for a remote extension known only by number: it is kept only when IsRemoteExt
      // accepts it, and its pad stays 0. Any other pad must name a line in the table: a trunk
      // gives kind 0, a workgroup 1, any other type 2.
      if (pad == 0) {
        if (!IsRemoteExt(e.number)) continue;
        e.kind = 3;
      } else {
        if (lineTable_ == nullptr) continue;
        // The lock is held only while the line is looked up and its type read, and it is released
        // at the end of this iteration.
        LineTableLock lock(*lineTable_);
        const CLineRecord* line = lineTable_->GetByPad(pad);
        if (line == nullptr) continue;
        e.kind = line->Type == A_LINE_TRUNK ? 0 : line->Type == A_LINE_WORKGROUP ? 1 : 2;
        e.pad = pad;
      }
      sent.push_back(e);
    }
    // When every entry was skipped no command goes out; the trace records a count of 0 and the
    // call still succeeds.
    if (sent.empty()) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "CASession::put_MonitorEntries(): EntryCount = %d", 0);
      return S_OK;
    }
    return Cmd_SET_MONITORENTRY(static_cast<int32_t>(sent.size()), sent.data());
  });
}

// Reads every entry, skipping any that fails to read. Older servers get the entries straight
// through the real-time-monitor command, even when none are left (a null array). Newer servers get
// one request handed to the manager with tcpFlag and moreInformation. This method is not guarded
// itself; the three public forms wrap it.
HRESULT CASession::SubmitRtmEntries(IARTMEntries* entries, VARIANT_BOOL moreInformation, int32_t tcpFlag) {
  if (entries == nullptr) return E_POINTER;
  LONG count = 0;
  HRESULT hr = entries->get_Count(&count);
  if (FAILED(hr)) return hr;
  std::vector<RtmSubscriptionEntry> read;
  for (LONG i = 0; i < count; ++i) {
    LONG pad = 0, period = 0;
    A_RTM_OPERATION operation = A_RTM_START;
    if (FAILED(entries->GetEntry(i, &pad, &operation, &period))) continue;
    read.push_back(RtmSubscriptionEntry{pad, static_cast<int32_t>(operation), period});
  }
  if (IsOlderRtmServer(serverVersion_)) {
    std::vector<RtmEntry9> older;
    older.reserve(read.size());
    for (const RtmSubscriptionEntry& e : read)
      older.push_back(RtmEntry9{e.nPad, static_cast<uint8_t>(e.nOperation), e.nPeriod});
    return Cmd_REALTIMEMONITOR(static_cast<int32_t>(older.size()), older.empty() ? nullptr : older.data(),
                               moreInformation);
  }
  // The shared_ptr keeps the RTM side alive for the whole hand-over, even if the session drops it
  // meanwhile.
  const std::shared_ptr<RtmSide> side = Rtm();
  if (!side || !side->rtm) return E_FAIL;
  auto request = std::make_unique<RtmSubscriptionRequest>();
  request->tcpFlag = tcpFlag;
  request->entries = std::move(read);
  request->moreInformation = moreInformation;
  return side->rtm->Manager().SetEntry(std::move(request));
}

HRESULT CASession::SetRTMEntry(IARTMEntries* pEntries) {
  // Takes the session's current over-TCP word, read once at call time, without extra information.
  return Guarded("CASession", "SetRTMEntry", [&] { return SubmitRtmEntries(pEntries, VARIANT_FALSE, rtmOverTcp_.load()); });
}

HRESULT CASession::SetRTMEntryEx(IARTMEntries* pEntries, VARIANT_BOOL bMoreInfo) {
  return Guarded("CASession", "SetRTMEntryEx", [&] { return SubmitRtmEntries(pEntries, bMoreInfo, rtmOverTcp_.load()); });
}

HRESULT CASession::SetTcpRTMEntry(IARTMEntries* pEntries, VARIANT_BOOL bMoreInfo) {
  // Forces tcpFlag 1, whatever the session's over-TCP word holds.
  return Guarded("CASession", "SetTcpRTMEntry", [&] { return SubmitRtmEntries(pEntries, bMoreInfo, 1); });
}

}  // namespace vexacom
