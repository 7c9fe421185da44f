/*
 * Keeps the toolbar's numbered copy of the voice-mail manager's messages and its tab-separated
 * text, turns the manager's time values into calendar fields, checks names a container passes, and
 * runs play, stop, delete, save, forward and audio conversion. The manager sits in a mutex-guarded
 * slot that other threads read. RefreshVMList enumerates the manager and queues a kEventVoiceMail
 * record, and ApplyVoiceMail swaps a carried list into vmList_ on the window thread. SaveVMAs puts
 * its save in a one-entry slot until something takes it out. ApplyVMSaved marks a reported save's
 * message saved, and StopVM removes the file of a save still held.
 */
#include "VoiceMail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AgentLog.h"
#include "AppMessage.h"
#include "AudioConverter.h"
#include "ControlFiles.h"
#include "DlgMain.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/win/codepage.h"
#include "voicemail/voice_convert.h"

namespace agentcontrol {

namespace {

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
void CivilFromDays(int64_t z, int32_t* y, int32_t* m, int32_t* d) {
  // Shifts the count so day 0 is 0000-03-01, which puts the leap day at the end of each counted
  // year. With z = 0 the steps below give era 4, doe 135080, yoe 369, doy 306 and mp 10, which is
  // 1970-01-01.
  z += 719468;
  // 146097 is the number of days in 400 Gregorian years; the subtraction makes the division round
  // down for negative counts.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year within the era, 0 to 399, after taking out the leap days counted every 4, 100 and 400
  // years.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11, so mp 10 and 11 are January and February; the year line
  // adds 1 for them.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int32_t>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

// Returns 0 when the value cannot be converted to a date.
double DateOf(const VARIANT& v) {
  if (v.vt == VT_DATE) return v.date;
  VARIANT d{};
  double out = 0;
  if (SUCCEEDED(VariantChangeType(&d, &v, 0, VT_DATE))) out = d.date;
  VariantClear(&d);
  return out;
}

// Any getter whose call fails leaves its zero default, so that field prints as 0 or empty.
std::string Line(int32_t index, IVMInfo* info) {
  const std::string caller = ReadAnsi(info, &IVMInfo::get_callerID);
  A_VOICEMAIL_TYPE type{};
  info->get_Type(&type);
  VARIANT time{};
  info->get_Time(&time);
  CivilTime t;
  // The SDK gives the time as its text; a date value is taken as well.
  if (time.vt == VT_BSTR) {
    ParseVMTimeText(com::BstrToAnsi(time.bstrVal, 64), &t);
  } else {
    OleDateToCivil(DateOf(time), &t);
  }
  VariantClear(&time);
  LONG duration = 0;
  info->get_Duration(&duration);
  VARIANT_BOOL external = VARIANT_FALSE;
  info->get_External(&external);
  LONG attachments = 0;
  info->get_AttachCount(&attachments);
  char head[32];
  std::snprintf(head, sizeof head, "%d\t", index);
  char tail[128];
  // The duration in seconds is split into hours, minutes and seconds: 3725 prints 01:02:05.
  std::snprintf(tail, sizeof tail, "\t%c\t%4d/%02d/%02d %02d:%02d:%02d\t%02d:%02d:%02d\t%s\t%d\t\n", VMTypeLetter(type),
                t.year, t.month, t.day, t.hour, t.minute, t.second, duration / 3600, duration % 3600 / 60,
                duration % 60, external == VARIANT_TRUE ? "1" : "0", attachments);
  return head + caller + tail;
}

}  // namespace

// ---- the list and its text ------------------------------------------------------------------------

void VMManagerSlot::Set(com::ComPtr<IVMManager> manager) {
  // `old` takes the previous manager inside the lock and releases it only when this method
  // returns, after the mutex is free.
  com::ComPtr<IVMManager> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = std::move(manager_);
    manager_ = std::move(manager);
  }
}

com::ComPtr<IVMManager> VMManagerSlot::Get() const {
  std::lock_guard<std::mutex> g(mu_);
  return manager_;
}

bool VMSaveSlot::Busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return save_ != nullptr;
}

void VMSaveSlot::Start(std::unique_ptr<VMSave> save) {
  std::lock_guard<std::mutex> g(mu_);
  save_ = std::move(save);
}

// With `path`, a save that writes another path stays in the slot. A failed SaveData therefore
// cannot take out a later save, and it gets null when its own save was already taken.
std::unique_ptr<VMSave> VMSaveSlot::Take(const std::string* path) {
  std::lock_guard<std::mutex> g(mu_);
  if (!save_ || (path != nullptr && save_->path != *path)) return nullptr;
  return std::move(save_);
}

bool OleDateToCivil(double date, CivilTime* out) {
  *out = CivilTime{};
  // 100-01-01 and 9999-12-31 as date values.
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  double whole = 0;
  // The fraction is taken without its sign, so the time of day runs forward for negative values
  // too: -1.25 is 1899-12-29 at 06:00.
  const double fraction = std::fabs(std::modf(date, &whole));
  int64_t days = static_cast<int64_t>(whole);
  // 1.75 gives 64800 seconds, which is 18:00:00 on 1899-12-31.
  int64_t seconds = std::llround(fraction * 86400.0);
  // A fraction that rounds up to 86400 seconds becomes midnight of the following day.
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  // 25569 days lead from 1899-12-30 to 1970-01-01, the origin CivilFromDays counts from.
  CivilFromDays(days - 25569, &out->year, &out->month, &out->day);
  out->hour = static_cast<int32_t>(seconds / 3600);
  out->minute = static_cast<int32_t>(seconds % 3600 / 60);
  out->second = static_cast<int32_t>(seconds % 60);
  return true;
}

// Each field is up to four digits, and each field but the last is followed by the separator for
// its place. "03/07/24 14:05" gives 2024-03-07 14:05:00, and a trailing blank is refused.
bool ParseVMTimeText(const std::string& text, CivilTime* out) {
  *out = CivilTime{};
  int32_t v[6] = {};
  size_t at = 0;
  int fields = 0;
  const char separators[] = "// ::";
  for (; fields < 6; ++fields) {
    size_t digits = 0;
    int32_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      n = n * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0) return false;
    v[fields] = n;
    // When the text ends here, the loop stops and `fields` is the index of the last field read.
    if (at == text.size()) break;
    // A sixth field must end the text, and a character other than the expected separator refuses
    // it.
    if (fields == 5 || text[at] != separators[fields]) return false;
    ++at;
  }
  // A `fields` value below 4 means the text ended before the minute.
  if (at != text.size() || fields < 4) return false;
  CivilTime t;
  t.month = v[0];
  t.day = v[1];
  // Two-digit years: 00 to 29 are this century's, 30 to 99 the last one's.
  t.year = v[2] >= 100 ? v[2] : v[2] + (v[2] < 30 ? 2000 : 1900);
  t.hour = v[3];
  t.minute = v[4];
  t.second = v[5];
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  *out = t;
  return true;
}

// Type codes without a case, 6 among them, print 'o'.
char VMTypeLetter(int32_t type) {
  switch (type) {
    case 1: return 'u';
    case 2: return 'n';
    case 3: return 's';
    case 4: return 'p';
    case 5: return 'r';
    case 7: return 'e';
    case 8: return 'h';
    case 9: return 'm';
    default: return 'o';
  }
}

// An empty entry produces no line but keeps its place, so each index in the text matches a
// position in the list.
std::string VMListText(const VMList& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]) text += Line(static_cast<int32_t>(i), list[i].Get());
  }
  return text;
}

// Fetches one message at a time until Next returns anything other than S_OK or gives no object.
// Both the end of the list and a failure keep what was read so far.
VMList EnumerateVM(IVMManager* manager) {
  VMList list;
  com::ComPtr<IEnumVM> items;
  if (manager == nullptr || FAILED(manager->EnumVM(items.GetAddressOf())) || !items) return list;
  items->Reset();
  for (;;) {
    IVMInfo* info = nullptr;
    ULONG fetched = 0;
    if (items->Next(1, &info, &fetched) != S_OK || info == nullptr) {
      // An object handed back with a result other than S_OK is still released.
      if (info != nullptr) info->Release();
      break;
    }
    com::ComPtr<IVMInfo> entry;
    *entry.GetAddressOf() = info;  // the enumerator's reference goes to the list
    list.push_back(std::move(entry));
  }
  return list;
}

// ---- paths ------------------------------------------------------------------------------------------

std::string RemoveBlanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// Every component between slashes is checked, including one after a trailing slash: "/a/../b" and
// "/a/.." are refused, "/a/..b" is kept.
bool AcceptablePath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // `<=` lets the last component, which ends at the path's end, be compared; `start` then passes
  // the size and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// ---- the dialog's members ---------------------------------------------------------------------------

void CDlgMain::AcquireVMManager() {
  // Cleared first, so a session without the service or a failed query leaves no manager from
  // before.
  vmManager_.Set({});
  com::ComPtr<IDispatch> service;
  com::ComPtr<IVMManager> manager;
  if (session_ && SUCCEEDED(session_->GetServiceObj(A_SERVICE_VMMANAGER, service.GetAddressOf())) && service &&
      SUCCEEDED(service->QueryInterface(IID_IVMManager, manager.PutVoid())) && manager) {
    vmManager_.Set(manager);
  }
}

void CDlgMain::StopVM() {
  WriteLogLine("StopVM() S");
  // A save that ended whole still has its message marked saved before the manager goes.
  for (const std::unique_ptr<EventData>& saved : queue_.Take(kEventVMResult)) ApplyVMSaved(*saved);
  vmManager_.Set({});
  // With the list gone, every index is invalid until the next refresh.
  vmList_.clear();
  // A save whose end was not reported did not become whole.
  if (std::unique_ptr<VMSave> save = saves_.Take()) save->file->RemoveIfCreated();
  WriteLogLine("StopVM() E");
}

void CDlgMain::RefreshVMList() {
  // Cleared first, so with no manager the list is empty rather than stale.
  vmList_.clear();
  com::ComPtr<IVMManager> manager = vmManager_.Get();
  if (!manager) return;
  vmList_ = EnumerateVM(manager.Get());
  // The count and text reach the window thread through the queue, and ApplyVoiceMail fires them
  // there.
  auto event = std::make_unique<EventData>();
  event->type = kEventVoiceMail;
  event->value1 = static_cast<int32_t>(vmList_.size());
  event->text = VMListText(vmList_);
  queue_.Push(std::move(event));
}

void CDlgMain::ApplyVoiceMail(EventData& e) {
  // Only a record marked as carrying a list replaces vmList_, and that list is moved out of the
  // record.
  if (e.vmListRead) vmList_ = std::move(e.vmList);
  // The text is converted from ANSI to UTF-16 before firing.
  Fire(event::kOnVMEvent, {com::Variant(e.value1), com::Variant(platform::win::AnsiToUtf16(e.text))});
}

// Without a manager the text is empty and no event is queued. Otherwise the rebuild also queues a
// voice-mail event.
std::string CDlgMain::GetAllVM() {
  if (!vmManager_.Get()) return {};
  RefreshVMList();
  return VMListText(vmList_);
}

bool CDlgMain::VMIndexValid(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < vmList_.size();
}

// Checks run in a fixed order: no manager, an index outside the list, then an empty entry. Each
// returns its own toolbar code before the manager is called.
int32_t CDlgMain::PlayVM(int32_t index) {
  com::ComPtr<IVMManager> manager = vmManager_.Get();
  if (!manager) return kVMNoManager;
  if (!VMIndexValid(index)) return kVMBadIndex;
  com::ComPtr<IVMInfo> entry = vmList_[static_cast<size_t>(index)];
  if (!entry) return kVMEmptyEntry;
  return manager->Play(entry.Get());
}

int32_t CDlgMain::StopPlayVM() {
  com::ComPtr<IVMManager> manager = vmManager_.Get();
  return manager ? manager->Stop() : kVMNoManager;
}

int32_t CDlgMain::DeleteVM(int32_t index) {
  com::ComPtr<IVMManager> manager = vmManager_.Get();
  if (!manager) return kVMNoManager;
  if (!VMIndexValid(index)) return kVMBadIndex;
  com::ComPtr<IVMInfo> entry = vmList_[static_cast<size_t>(index)];
  // An empty entry is still removed from the list and reported as S_OK.
  const HRESULT result = entry ? manager->Delete(entry.Get()) : S_OK;
  // Erased whatever the manager answered, so later entries move down one: deleting index 2 makes
  // the former index 3 index 2.
  vmList_.erase(vmList_.begin() + index);
  return result;
}

int32_t CDlgMain::SaveVMAs(int32_t index, const std::string& name) {
  // Blanks are removed as callers have always had them removed ("/a b/x" names "/ab/x").
  const std::string file = RemoveBlanks(name);
  // An empty name, including one of blanks only, is reported as a bad index.
  if (file.empty() || !VMIndexValid(index)) return kVMBadIndex;
  com::ComPtr<IVMManager> manager = vmManager_.Get();
  if (!manager) return kVMNoManager;
  if (saves_.Busy()) {
    WriteLogLine("SaveVMAs() refused: another save is under way");
    return kVMSaveBusy;
  }
  auto save = std::make_unique<VMSave>();
  save->name = file;
  save->entry = vmList_[static_cast<size_t>(index)];
  save->file = std::make_unique<PageFile>();
  // The file is made here, in the page folder and never through a link, with room for the most
  // the message can take; the manager then writes into it by its path below the resolved folder,
  // opening it without following a link, and never more than that.
  FLOAT size = 0;
  LONG seconds = 0;
  std::string error = "the size of the message is not known";
  // Size and duration give the room passed to OpenDestination. A getter that does not return S_OK
  // refuses the save with the default error text.
  if (!save->entry || save->entry->get_Size(&size) != S_OK || save->entry->get_Duration(&seconds) != S_OK ||
      !save->file->OpenDestination(file, vexacom::SaveRoomBytes(size, seconds), &error)) {
    WriteLogLine("SaveVMAs() refused: " + error);
    return E_ACCESSDENIED;
  }
  save->file->CloseWritten();
  save->path = save->file->Path();
  // Copied before the save moves into the slot, which another thread may empty at once.
  const com::ComPtr<IVMInfo> entry = save->entry;
  const std::string path = save->path;
  // Started before SaveData, so an end reported during the call finds the save in the slot.
  saves_.Start(std::move(save));
  const HRESULT result = manager->SaveData(entry.Get(), com::Bstr::FromAnsi(path).Get());
  if (result != S_OK) {
    // Taken by path: if this save was already settled and another one started, that other save is
    // left alone.
    if (std::unique_ptr<VMSave> failed = saves_.Take(&path)) failed->file->RemoveIfCreated();
  }
  return result;
}

void CDlgMain::ApplyVMSaved(EventData& e) {
  // Marked saved only now that the file is whole.
  if (com::ComPtr<IVMManager> manager = vmManager_.Get()) manager->ChangeTypeToSaved(e.vmEntry.Get());
}

// An empty entry returns kVMNoManager, the same as a missing manager.
int32_t CDlgMain::ForwardVMTo(int32_t index, int32_t addNote, const std::string& extension) {
  const std::string number = RemoveBlanks(extension);
  if (number.empty() || !VMIndexValid(index)) return kVMBadIndex;
  com::ComPtr<IVMManager> manager = vmManager_.Get();
  com::ComPtr<IVMInfo> entry = vmList_[static_cast<size_t>(index)];
  if (!manager || !entry) return kVMNoManager;
  com::ComPtr<IADistributeListEntry> list;
  const HRESULT hr = CoCreateInstance(CLSID_ADistributeListEntry, nullptr, CLSCTX_ALL, IID_IADistributeListEntry,
                                      list.PutVoid());
  // A failed creation returns its own result code.
  if (FAILED(hr) || !list) return hr;
  list->Add(A_DISTRIBUTE_NUMBER_EXTENSION, com::Bstr::FromAnsi(number).Get());
  return manager->Forward(entry.Get(), addNote != 0 ? VARIANT_TRUE : VARIANT_FALSE, list.Get());
}

bool CDlgMain::Convert(bool toWav, const std::string& source, const std::string& destination) {
  // The converter is made on first use and kept. A failed creation shows its message and is tried
  // again on the next call.
  if (!converter_) {
    com::ComPtr<IAudioConverter> made;
    if (FAILED(CreateAudioConverter(made.GetAddressOf())) || !made) {
      AppMessageBox(kConverterCreateFailed, platform::ui::MB_ICONEXCLAMATION);
      return false;
    }
    converter_ = made;
  }
  const com::Bstr dst = com::Bstr::FromAnsi(destination);
  const com::Bstr src = com::Bstr::FromAnsi(source);
  // Both conversions take the destination first and the source second.
  const HRESULT hr = toWav ? converter_->Adpcm2Wav(dst.Get(), src.Get()) : converter_->Wav2Adpcm(dst.Get(), src.Get());
  if (hr != S_OK) {
    // The converter says why (a file outside the page folder, a link, no such file, no room).
    com::ComPtr<IErrorInfo> info;
    BSTR description = nullptr;
    if (GetErrorInfo(0, info.GetAddressOf()) == S_OK && info &&
        SUCCEEDED(info->GetDescription(&description))) {
      WriteLogLine(std::string(toWav ? "Adpcm2Wav" : "Wav2Adpcm") +
                   "() failed: " + com::BstrToAnsi(description));
    }
    SysFreeString(description);
  }
  return hr == S_OK;
}

}  // namespace agentcontrol
