// Voice mail in the toolbar: the numbered copy of the manager's list and its text, the manager
// shared with the firing threads, the save under way, and the checks of file paths a container
// passes.
//
// The firing thread that reports a voice-mail update builds a fresh list from the manager and
// hands it over in the queued record; the window thread swaps it in when it drains the queue, so
// the list the dispatch methods index is only ever touched by the window thread.
//
// A save runs on after SaveVMAs has returned: the manager writes the file in the page folder and
// reports the save's end to the sink, which settles it (a file that did not become whole is
// removed; a whole one has its message marked saved by the window thread).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlFiles.h"
#include "VexaComLib.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"

namespace agentcontrol {

namespace com = platform::com;

using VMList = std::vector<com::ComPtr<IVMInfo>>;

// The toolbar's own results of the voice-mail members.
constexpr int32_t kVMNoManager = -1;
constexpr int32_t kVMBadIndex = 1;
constexpr int32_t kVMEmptyEntry = 2;
// A save while another is under way (the manager's own result for it).
constexpr HRESULT kVMSaveBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

inline constexpr char kConverterCreateFailed[] = "无法创建 Helper 对象！";

// The voice-mail manager while the session has one; read by the firing threads.
class VMManagerSlot {
 public:
  void Set(com::ComPtr<IVMManager> manager);
  com::ComPtr<IVMManager> Get() const;

 private:
  mutable std::mutex mu_;
  com::ComPtr<IVMManager> manager_;
};

// A save under way: the page's name for the file, the path the manager writes, the file made for
// it and the message.
struct VMSave {
  std::string name;
  std::string path;
  std::unique_ptr<PageFile> file;
  com::ComPtr<IVMInfo> entry;
};

// The one save under way, shared with the firing threads, which only take it out.
class VMSaveSlot {
 public:
  bool Busy() const;
  void Start(std::unique_ptr<VMSave> save);
  // The save under way, taken out; with `path`, only the save that writes that path.
  std::unique_ptr<VMSave> Take(const std::string* path = nullptr);

 private:
  mutable std::mutex mu_;
  std::unique_ptr<VMSave> save_;
};

struct CivilTime {
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// A date value (days since 1899-12-30, the time of day as the fraction) rounded to the second;
// false for values outside the years 100 to 9999.
bool OleDateToCivil(double date, CivilTime* out);
// The manager's time text "MM/DD/YY HH:MM:SS" (a four-digit year and a missing second are taken
// too); false, with all fields 0, for anything else.
bool ParseVMTimeText(const std::string& text, CivilTime* out);
char VMTypeLetter(int32_t type);
// One line per entry: index, caller, type letter, time, duration, external, attachments, each
// followed by a tab, the line ended by a newline.
std::string VMListText(const VMList& list);
// The manager's messages in the order it enumerates them (empty when it cannot).
VMList EnumerateVM(IVMManager* manager);

// A text property of an SDK object in ANSI; empty when the getter fails.
template <class I>
std::string ReadAnsi(I* object, HRESULT (I::*get)(BSTR*)) {
  BSTR text = nullptr;
  std::string out;
  if (SUCCEEDED((object->*get)(&text))) out = com::BstrToAnsi(text);
  SysFreeString(text);
  return out;
}

// `text` without its blanks.
std::string RemoveBlanks(const std::string& text);
// A path a container may hand the server for a recording: absolute, without a ".." component
// and without NUL. (Files the control itself reads or writes lie in its data folder: ControlFiles.h.)
bool AcceptablePath(const std::string& path);

}  // namespace agentcontrol
