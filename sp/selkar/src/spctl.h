// The provider's root object and the library's two exports.
//
// CreateSPObject makes the one CVexaSPControl on its first call and returns the same one later;
// ReleaseSPObject destroys it, and a later CreateSPObject makes a new one. The SIP stack, the
// timer library and the background threads are made once per process and kept across controls.
//
// The provider's own threads reach the control through SpControlRef, never through a pointer of
// their own: destruction first takes the control away from the references and waits for those in
// use, so nothing reaches a control that is going.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "selkar/vexasp.h"

class CVexaSPBoardControl;
class CVexaSPNotify;
class CVexaSPTeleControl;

constexpr int32_t kSpMaxBoards = 1;

class CVexaSPControl : public IVexaSP {
 public:
  // The start: network helpers, settings, logs, the SIP stack's log hooks, the caller-ID table,
  // the timer library, the SIP call manager, the board and the event source.
  CVexaSPControl();
  virtual ~CVexaSPControl();
  CVexaSPControl(const CVexaSPControl&) = delete;
  CVexaSPControl& operator=(const CVexaSPControl&) = delete;

  HRESULT GetBoardCount(int32_t* count) override;
  HRESULT OpenBoard(uint32_t index, IVexaSPBoard** board) override;
  HRESULT GetEventSource(IVexaSPNotify** source) override;
  HRESULT ResetTimeStamp() override;
  HRESULT ReInit() override;
  HRESULT SetTimeZoneOffset(int32_t offset) override;
  HRESULT GetErrorString(uint32_t length, char16_t* buffer) override;

  // Logs the record and hands it to the event source: the sink's result, E_INVALIDARG for a
  // null record, E_FAIL without an event source or sink.
  HRESULT SendEvent(sSPEvent* record);
  // The board's channel of a global channel index, or null.
  CVexaSPTeleControl* GetChannelByIndex(int32_t index);
  // The extension channel whose table entry is in use with this address (network order) and
  // extension; null when none (or for the address 0).
  CVexaSPTeleControl* GetSipExtChan(uint32_t key, const char* extension);
  CVexaSPBoardControl* GetBoard(int32_t index);
  // A board's logical id; -1 without that board.
  int32_t BoardLogicalId(int32_t index);
  int32_t SinkMapBoardId(int32_t id);
  int32_t SinkMapBoardId2(int32_t id);

  // Re-reads SipHostAddr and EnableStdRouteSet (each log notification).
  void RefreshSettings();
  // The SIP host text, at most 63 characters.
  void GetSipHostText(char* out, size_t size);
  int32_t GetMaxBackFiles() const { return maxBackFiles_; }
  int32_t GetTraceLevel() const { return traceLevel_; }

 private:
  [[maybe_unused]] int32_t reserved_ = 0;
  char16_t errorText_[256] = {};
  // Set during the start while the provider's threads may already look: published atomically.
  std::atomic<CVexaSPNotify*> notify_{nullptr};
  char sipHostText_[64] = {};
  std::atomic<int32_t> boardCount_{0};
  CVexaSPBoardControl* boards_[kSpMaxBoards] = {};
  int32_t maxBackFiles_ = 9;
  int32_t traceLevel_ = 0;
  std::mutex hostTextMu_;
};

// A use of the current control: empty when there is none (before the first CreateSPObject,
// after ReleaseSPObject). The control stays alive while the reference exists.
class SpControlRef {
 public:
  SpControlRef();
  ~SpControlRef();
  SpControlRef(const SpControlRef&) = delete;
  SpControlRef& operator=(const SpControlRef&) = delete;
  explicit operator bool() const { return control_ != nullptr; }
  CVexaSPControl* operator->() const { return control_; }
  CVexaSPControl* get() const { return control_; }

 private:
  bool entered_;
  CVexaSPControl* control_ = nullptr;
};

// The exports (the shared library makes these its only visible symbols).
extern "C" {
__attribute__((visibility("default"))) IVexaSP* CreateSPObject();
__attribute__((visibility("default"))) void ReleaseSPObject();
}
