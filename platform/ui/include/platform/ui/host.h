// Everything a person would see or answer goes through one host: message boxes, modal dialogs,
// pop-up menus, sounds and requests to start programs. The default host answers like a person who
// presses the first button, closes every modal dialog at once, chooses no menu item, hears nothing
// and refuses to start programs; it writes each request to the debugger output. Tests and the
// viewer install a RecordingHost, which records every request, answers from scripted answers and
// runs each modal dialog through the driver registered for its dialog class.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/types.h"

namespace platform::ui {

class Dialog;
class PopupMenu;

struct MessageBoxRequest {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  uint32_t type = MB_OK;
};

// A beep (MessageBeep types), a sound to play once or in a loop until the next one (its name,
// such as a resource id, and its WAV image), or the end of what plays.
struct SoundRequest {
  enum class Kind { Beep, PlayOnce, PlayLoop, Stop };
  Kind kind = Kind::Beep;
  uint32_t beepType = 0;
  std::string sound;
  std::vector<uint8_t> wave;
};

// A request to open a document or start a program through the shell.
struct LaunchRequest {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
  int32_t show = 0;
};

class UiHost {
 public:
  virtual ~UiHost() = default;
  // The button a person pressed (IDOK, IDCANCEL, IDYES, ...).
  virtual int32_t MessageBox(const MessageBoxRequest& request) = 0;
  // Lets a person work the modal dialog; returns when it has ended (EndDialog) or when the
  // person walked away, in which case the dialog is cancelled.
  virtual void RunModal(Dialog& dialog) = 0;
  // The id of the item chosen, or 0.
  virtual int32_t TrackPopupMenu(const PopupMenu& menu, HWND owner, Point screen) = 0;
  virtual void Sound(const SoundRequest& request) = 0;
  // True when the program was started.
  virtual bool Launch(const LaunchRequest& request) = 0;
};

// The host of the process (never null); nullptr restores the default host. The caller keeps
// ownership.
UiHost& CurrentHost();
void SetHost(UiHost* host);

class ScopedHost {
 public:
  explicit ScopedHost(UiHost* host) { SetHost(host); }
  ~ScopedHost() { SetHost(nullptr); }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;
};

// The usual calls, through the current host.
int32_t MessageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t type);
void MessageBeep(uint32_t type);
void PlayWave(std::string_view sound, std::vector<uint8_t> wave, bool loop);
void StopSound();
bool ShellExecute(HWND owner, std::string_view verb, std::string_view file, std::string_view parameters,
                  std::string_view directory, int32_t show);

// The answer a person gives a message box of `type` without reading it: its first button.
int32_t FirstButtonOf(uint32_t type);

class RecordingHost : public UiHost {
 public:
  using ModalDriver = std::function<void(Dialog&)>;

  int32_t MessageBox(const MessageBoxRequest& request) override;
  void RunModal(Dialog& dialog) override;
  int32_t TrackPopupMenu(const PopupMenu& menu, HWND owner, Point screen) override;
  void Sound(const SoundRequest& request) override;
  bool Launch(const LaunchRequest& request) override;

  // Answers for the next message boxes, in order; without one a box gets its first button.
  void QueueMessageBoxAnswer(int32_t answer);
  // The driver for dialogs of `dialogClass` (see Dialog::DialogClass). It works the dialog
  // as a person would and ends it; a dialog without a driver is cancelled at once.
  void SetModalDriver(const std::string& dialogClass, ModalDriver driver);
  // Runs for dialogs whose class has no driver of its own.
  void SetDefaultModalDriver(ModalDriver driver);
  // Answers for the next pop-up menus (item ids; 0 chooses nothing).
  void QueueMenuAnswer(int32_t id);
  // Whether Launch reports a start (nothing is ever run).
  void SetLaunchResult(bool started);
  // Also hands every sound request to `player` (which may play it), after recording it.
  void SetSoundPlayer(std::function<void(const SoundRequest&)> player);

  struct ModalRecord {
    std::string dialogClass;
    std::string caption;
    int32_t result = 0;
  };
  std::vector<MessageBoxRequest> MessageBoxes() const;
  std::vector<ModalRecord> Modals() const;
  std::vector<SoundRequest> Sounds() const;
  std::vector<LaunchRequest> Launches() const;
  std::vector<std::vector<std::string>> Menus() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<int32_t> boxAnswers_;
  std::deque<int32_t> menuAnswers_;
  std::map<std::string, ModalDriver> drivers_;
  ModalDriver defaultDriver_;
  bool launchResult_ = false;
  std::function<void(const SoundRequest&)> player_;
  std::vector<MessageBoxRequest> boxes_;
  std::vector<ModalRecord> modals_;
  std::vector<SoundRequest> sounds_;
  std::vector<LaunchRequest> launches_;
  std::vector<std::vector<std::string>> menus_;
};

}  // namespace platform::ui
