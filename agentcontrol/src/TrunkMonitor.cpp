/*
 * Keeps the table of the PBX's trunk lines and reports their states through the toolbar's trunk
 * event. LoadTrunks fills the table once from the session's trunk lines; SetupTrunkMonitor then
 * registers every trunk pad for monitoring and, with trunk monitoring on, fires one event per
 * trunk. ApplyTrunkEvent updates a record from a drained line event and fires again.
 */
#include "TrunkMonitor.h"

#include "AppMessage.h"
#include "DlgMain.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace {

com::Variant BstrArg(const std::string& ansi) { return com::Variant(platform::win::AnsiToUtf16(ansi)); }

}  // namespace

std::string TrunkPortText(const std::string& physicalPort) {
  std::string port = physicalPort;
  // An empty port becomes ":".
  port.insert(std::min<size_t>(2, port.size()), ":");
  return port;
}

bool TrunkTable::Contains(int32_t pad) const {
  std::lock_guard<std::mutex> g(mu_);
  return records_.count(pad) != 0;
}

bool TrunkTable::Empty() const { return records_.empty(); }

void TrunkTable::Insert(TrunkRecord record) {
  std::lock_guard<std::mutex> g(mu_);
  records_.emplace(record.pad, std::move(record));
}

// Reads without the lock, relying on the window thread being the only writer.
TrunkRecord* TrunkTable::Find(int32_t pad) {
  auto it = records_.find(pad);
  return it == records_.end() ? nullptr : &it->second;
}

void TrunkTable::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

// ---- the dialog's members ---------------------------------------------------------------------------

void CDlgMain::LoadTrunks() {
  // A filled table is not reloaded, and with no session it stays empty.
  if (!session_ || !trunks_.Empty()) return;
  com::ComPtr<IEnumLine> lines;
  if (FAILED(session_->EnumLine(com::Variant(int32_t{A_LINE_TRUNK}).Get(), lines.GetAddressOf())) || !lines) {
    AppMessageBox(kTrunkListFailed, platform::ui::MB_ICONEXCLAMATION);
    return;
  }
  for (;;) {
    com::ComPtr<IALine> line;
    ULONG fetched = 0;
    // The loop stops at the first failure or empty fetch, keeping the trunks read so far.
    if (FAILED(lines->Next(1, line.GetAddressOf(), &fetched)) || fetched != 1 || !line) break;
    TrunkRecord r;
    LONG pad = 0;
    line->get_Pad(&pad);
    r.pad = pad;
    A_LINE_STATE state{};
    // A failed state read keeps state 0.
    if (SUCCEEDED(line->get_State(&state))) r.state = state;
    r.port = TrunkPortText(ReadAnsi(line.Get(), &IALine::get_PhysicalPort));
    r.number = ReadAnsi(line.Get(), &IALine::get_Number);
    trunks_.Insert(std::move(r));
  }
}

void CDlgMain::SetupTrunkMonitor() {
  if (!session_) return;
  com::ComPtr<IAMonitorEntries> entries;
  if (FAILED(CoCreateInstance(CLSID_AMonitorEntries, nullptr, CLSCTX_INPROC_SERVER, IID_IAMonitorEntries,
                              entries.PutVoid())) ||
      !entries) {
    return;
  }
  LoadTrunks();
  if (trunks_.Empty()) return;
  // Every trunk gets an entry even with monitoring off; the setting only sets each entry's enable
  // flag and decides whether the initial events fire.
  const VARIANT_BOOL enable = settings_.monitorTrunk ? VARIANT_TRUE : VARIANT_FALSE;
  // One entry per trunk: the PBX reports line events only of the pads it is asked to monitor.
  for (const auto& [pad, record] : trunks_.Records()) {
    LONG index = 0;
    // One failed entry abandons the setup before the entries reach the session.
    if (FAILED(entries->AddEntry(pad, enable, &index))) {
      AppMessageBox(kTrunkMonitorFailed, platform::ui::MB_ICONEXCLAMATION);
      return;
    }
  }
  if (FAILED(session_->put_MonitorEntries(entries.Get()))) {
    AppMessageBox(kTrunkMonitorFailed, platform::ui::MB_ICONEXCLAMATION);
  }
  entries.Reset();
  if (!settings_.monitorTrunk) return;
  for (const auto& [pad, r] : trunks_.Records()) {
    // The initial events pass -1 where ApplyTrunkEvent passes the event's value3.
    Fire(event::kTrunkEvent, {BstrArg(r.port), BstrArg(r.number), com::Variant(r.state), com::Variant(int32_t{-1}),
                              BstrArg(r.caller), BstrArg(r.callee)});
  }
}

void CDlgMain::ApplyTrunkEvent(const EventData& e) {
  // value1 carries the pad; events of pads not in the table are ignored.
  TrunkRecord* r = trunks_.Find(e.value1);
  if (r == nullptr) return;
  // Caller and callee change only when the firing thread read them; otherwise the previous ones
  // are fired again.
  if (e.trunkRead) {
    r->caller = e.trunkCaller;
    r->callee = e.trunkCallee;
  }
  r->state = e.value2;
  Fire(event::kTrunkEvent, {BstrArg(r->port), BstrArg(r->number), com::Variant(e.value2), com::Variant(e.value3),
                            BstrArg(r->caller), BstrArg(r->callee)});
}

}  // namespace agentcontrol
