#include "spctl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <openssl/crypto.h>

#include "AException.h"
#include "platform/win/codepage.h"
#include "AThread.h"
#include "ATimer.h"
#include "NetUtil.h"
#include "SipLog.h"
#include "spbgreq.h"
#include "spboard.h"
#include "spcounts.h"
#include "spevent.h"
#include "spgate.h"
#include "spiprange.h"
#include "splog.h"
#include "spnotify.h"
#include "spsettings.h"
#include "spbgthread.h"
#include "spsipcallman.h"
#include "sptables.h"

namespace {

// The control the exports hand out.
std::mutex g_rootMu;
CVexaSPControl* g_root = nullptr;
bool g_processEndSet = false;

// The control the provider's own code reaches, and the gate its users pass.
std::atomic<CVexaSPControl*> g_current{nullptr};
SpGate g_currentGate;

// Each time "SelkarLog" is set (on the log thread): the call dump, the extension-channel table
// dump, the settings, the caller-ID table; the log manager then flushes every log.
void OnLogNotify() {
  if (CSPSipCallMan* man = GetSPSipCallMan()) man->Dump();
  SipExtChanTbl().DumpTbl();
  {
    SpControlRef control;
    if (control) control->RefreshSettings();
  }
  OCIDTbl().Load();
}

// The end of the process: the control goes, then the SIP stack and the timer library stop, so
// that no thread of the provider runs while the process takes down its objects.
void StopAtProcessEnd() {
  ReleaseSPObject();
  SpStopSipStack();
}

uint32_t Low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// ---- SpControlRef ----

SpControlRef::SpControlRef() : entered_(g_currentGate.Enter()) {
  if (entered_) control_ = g_current.load();
}

SpControlRef::~SpControlRef() {
  if (entered_) g_currentGate.Leave();
}

// ---- CVexaSPControl ----

CVexaSPControl::CVexaSPControl() {
  try {
    NetStartup();
    g_current.store(this);
    g_currentGate.Open();
    SetSipTraceFlag(1);
    const SpLogSettings settings = ReadLogSettings();
    maxBackFiles_ = settings.maxBackFiles;
    traceLevel_ = settings.traceLevel;
    SpLogsStart(static_cast<uint32_t>(maxBackFiles_), traceLevel_ > 1, OnLogNotify);
    {
      std::lock_guard<std::mutex> g(hostTextMu_);
      ReadSipHostAddr(sipHostText_, sizeof sipHostText_);
    }
    SetSipLogHook(SpStackLogHook);
    SetSipTcpLogHook(SpErrorLogHook);
    SpLogsFlushAll();
    SpLog("SP::CVexaSPControl called");
    SetExceptionLogPath(kDefaultExceptionLogPath);
    OCIDTbl().Load();
    reserved_ = 0;
    boardCount_ = 0;
    notify_ = nullptr;
    InitATimerLib();
    std::string stackError;
    const bool stackUp = CreateSPSipCallMan(&stackError) != nullptr;
    SpStartBgThread();
    std::memset(errorText_, 0, sizeof errorText_);
    if (!stackUp) {
      // Nothing can be served: no board, and the reason is the control's error text.
      const std::u16string text = platform::win::AnsiToUtf16("SIP stack not started: " + stackError, 255);
      std::memcpy(errorText_, text.data(), std::min<size_t>(text.size(), 255) * sizeof(char16_t));
    } else {
      boards_[0] = new (std::nothrow) CVexaSPBoardControl(0, 0);
      if (boards_[0] != nullptr) {
        boardCount_ = 1;
      } else {
        SpLog("Out of memory: cannot create Board object!");
      }
    }
    notify_ = new CVexaSPNotify(this);
    SpLog("SP: %d board objects created", boardCount_.load());
  } catch (...) {
    SpLog("Exception in SP constructor.");
  }
}

CVexaSPControl::~CVexaSPControl() {
  try {
    // Nothing reaches this control from now on; uses under way end first.
    CVexaSPControl* self = this;
    if (g_current.compare_exchange_strong(self, nullptr)) g_currentGate.Close();
    SpLog("SP::~CVexaSPControl called");
    for (CVexaSPBoardControl*& board : boards_) {
      delete board;
      board = nullptr;
    }
    boardCount_ = 0;
    delete notify_.exchange(nullptr);
    SpLogsStop();
  } catch (...) {
    SpLog("Exception in SP destructor.");
  }
}

HRESULT CVexaSPControl::GetBoardCount(int32_t* count) {
  try {
    SpLog("SP::GetBoardCount called");
    if (count == nullptr) return E_INVALIDARG;
    *count = boardCount_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in SP::GetBoardCount");
    return S_OK;
  }
}

HRESULT CVexaSPControl::OpenBoard(uint32_t index, IVexaSPBoard** board) {
  try {
    SpLog("SP::OpenBoard(%d) called", static_cast<int>(index));
    const int32_t boards = boardCount_;
    if (board == nullptr || boards <= 0 || index >= static_cast<uint32_t>(boards)) return E_INVALIDARG;
    *board = boards_[index];
    return S_OK;
  } catch (...) {
    return S_OK;
  }
}

HRESULT CVexaSPControl::GetEventSource(IVexaSPNotify** source) {
  try {
    SpLog("SP::GetEventSource(pNotify=%x) called", Low32(notify_.load()));
    if (source == nullptr) return E_INVALIDARG;
    *source = notify_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in SP::GetEventSource");
    return S_OK;
  }
}

HRESULT CVexaSPControl::ResetTimeStamp() {
  try {
    SpLog("SP::ResetTimeStamp called");
  } catch (...) {
  }
  return S_OK;
}

HRESULT CVexaSPControl::ReInit() {
  try {
    SpLog("SP::ReInit called");
    const HRESULT hr = SipExtChanTbl().ClearRunTimeEntries();
    if (FAILED(hr)) SpLog("SP::ClearRunTimeEntries Failed, hr=0x%x", static_cast<unsigned>(hr));
    return hr;
  } catch (...) {
    SpLog("Exception in SP::ReInit");
    return S_OK;
  }
}

HRESULT CVexaSPControl::SetTimeZoneOffset(int32_t offset) {
  ::tzset();
  g_timeZoneBias.store(offset);
  SpRefreshMachineBias();
  return S_OK;
}

HRESULT CVexaSPControl::GetErrorString(uint32_t length, char16_t* buffer) {
  try {
    SpLog("SP::GetErrorString called");
    SpCopyErrorText(errorText_, length, buffer);
  } catch (...) {
  }
  return S_OK;
}

HRESULT CVexaSPControl::SendEvent(sSPEvent* record) {
  if (record == nullptr) return E_INVALIDARG;
  char name[kSpEventTextSize];
  FormatEvent(record, name, sizeof name);
  SpLog("SP (%d:%d) Send %s to VexaConnect", record->span, record->channel, name);
  CVexaSPNotify* notify = notify_;
  return notify != nullptr ? notify->SendEvent(record) : E_FAIL;
}

CVexaSPBoardControl* CVexaSPControl::GetBoard(int32_t index) {
  return index >= 0 && index < boardCount_ ? boards_[index] : nullptr;
}

CVexaSPTeleControl* CVexaSPControl::GetChannelByIndex(int32_t index) {
  try {
    CVexaSPBoardControl* board = GetBoard(0);
    return board != nullptr ? board->GetChannel(index) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

CVexaSPTeleControl* CVexaSPControl::GetSipExtChan(uint32_t key, const char* extension) {
  try {
    if (key == 0 || extension == nullptr) return nullptr;
    const int32_t index = SipExtChanTbl().FindChanByIpExt(key, extension);
    if (index < 0) return nullptr;
    if (index >= SpCounts().ext.load()) {
      SpLog("SP::GetSipExtChan ChanNo (%d) out of range!", index);
      return nullptr;
    }
    return GetChannelByIndex(index);
  } catch (...) {
    return nullptr;
  }
}

int32_t CVexaSPControl::BoardLogicalId(int32_t index) {
  CVexaSPBoardControl* board = GetBoard(index);
  return board != nullptr ? board->GetLogicalId() : -1;
}

int32_t CVexaSPControl::SinkMapBoardId(int32_t id) {
  CVexaSPNotify* notify = notify_;
  return notify != nullptr ? notify->SinkMapBoardId(id) : id;
}

int32_t CVexaSPControl::SinkMapBoardId2(int32_t id) {
  CVexaSPNotify* notify = notify_;
  return notify != nullptr ? notify->SinkMapBoardId2(id) : id;
}

void CVexaSPControl::RefreshSettings() {
  {
    std::lock_guard<std::mutex> g(hostTextMu_);
    ReadSipHostAddr(sipHostText_, sizeof sipHostText_);
  }
  if (CSPSipCallMan* man = GetSPSipCallMan()) man->SetStdRouteSet(ReadEnableStdRouteSet() != 0);
}

void CVexaSPControl::GetSipHostText(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::lock_guard<std::mutex> g(hostTextMu_);
  const size_t n = strnlen(sipHostText_, size - 1);
  std::memcpy(out, sipHostText_, n);
  out[n] = '\0';
}

// ---- Exports ----

IVexaSP* CreateSPObject() {
  std::lock_guard<std::mutex> g(g_rootMu);
  if (g_root == nullptr) {
    // The process-wide tables and the request queue are made before anything of the provider
    // runs, so that they outlast its threads at the end of the process.
    SpCounts();
    SipExtChanTbl();
    SipIPRestrictionTbl();
    SipPstnTrkTbl();
    OCIDTbl();
    IPRangeCfgTbl();
    G711IPTable();
    SpBgQueue();
    // The crypto library is set up before the provider's end-of-process handler is registered, so
    // that its own clean-up runs after the provider's threads (which use it) have been joined.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    g_root = new (std::nothrow) CVexaSPControl();
    if (g_root != nullptr && !g_processEndSet) g_processEndSet = std::atexit(StopAtProcessEnd) == 0;
  }
  return g_root;
}

void ReleaseSPObject() {
  // Under the lock: a new control is never made while the old one is still going.
  std::lock_guard<std::mutex> g(g_rootMu);
  CVexaSPControl* root = g_root;
  g_root = nullptr;
  delete root;
}
