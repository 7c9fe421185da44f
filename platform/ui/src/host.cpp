/*
 * Routes message boxes, modal dialogs, popup menus, sounds and shell launches through a
 * replaceable UiHost. The free functions build a request and hand it to CurrentHost, which is the
 * host given to SetHost or, when none is set, a built-in host that logs each request to the
 * debugger and answers without showing anything. RecordingHost stores every request under one
 * mutex, answers from queued answers or configured drivers, and returns copies of what it stored.
 */
#include "platform/ui/host.h"

#include <atomic>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/win/win32.h"

namespace platform::ui {
namespace {

// Answers as a person who presses the first button and closes what opens.
class DefaultHost final : public UiHost {
 public:
  int32_t MessageBox(const MessageBoxRequest& request) override {
    Log("message box \"" + request.caption + "\": " + request.text);
    // Answers as if the first button were pressed; see FirstButtonOf.
    return FirstButtonOf(request.type);
  }
  // The dialog is never run, only logged.
  void RunModal(Dialog& dialog) override { Log("modal dialog " + dialog.DialogClass() + " cancelled"); }
  // 0 means no menu item was chosen.
  int32_t TrackPopupMenu(const PopupMenu&, HWND, Point) override { return 0; }
  void Sound(const SoundRequest& request) override {}
  bool Launch(const LaunchRequest& request) override {
    Log("start refused: " + request.verb + " " + request.file + " " + request.parameters);
    return false;
  }

 private:
  // Every line gets the prefix "ui: " and a newline.
  static void Log(const std::string& line) { OutputDebugStringA(("ui: " + line + "\n").c_str()); }
};

// Built once on first use and never deleted, so it stays usable for as long as the program runs.
DefaultHost& TheDefaultHost() {
  static DefaultHost* host = new DefaultHost();
  return *host;
}

// Null means the default host answers.
std::atomic<UiHost*> g_host{nullptr};

}  // namespace

UiHost& CurrentHost() {
  // Acquire pairs with the release in SetHost, so a host installed on one thread is fully visible
  // to others. SetHost does not take ownership, so the host must outlive its use.
  UiHost* h = g_host.load(std::memory_order_acquire);
  return h != nullptr ? *h : TheDefaultHost();
}

// Passing nullptr brings back the default host.
void SetHost(UiHost* host) { g_host.store(host, std::memory_order_release); }

int32_t FirstButtonOf(uint32_t type) {
  // The low four bits of the type select the button set, so icon and default-button flags do not
  // matter: MB_YESNO | MB_ICONQUESTION still gives IDYES. Every other set gives IDOK.
  switch (type & 0x0F) {
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDYES;
    default:
      return IDOK;
  }
}

int32_t MessageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t type) {
  // The text and caption are copied into the request.
  return CurrentHost().MessageBox(MessageBoxRequest{owner, std::string(text), std::string(caption), type});
}

void MessageBeep(uint32_t type) {
  SoundRequest r;
  r.kind = SoundRequest::Kind::Beep;
  r.beepType = type;
  CurrentHost().Sound(r);
}

void PlayWave(std::string_view sound, std::vector<uint8_t> wave, bool loop) {
  SoundRequest r;
  // loop picks PlayLoop over PlayOnce; the wave data is moved into the request.
  r.kind = loop ? SoundRequest::Kind::PlayLoop : SoundRequest::Kind::PlayOnce;
  r.sound = std::string(sound);
  r.wave = std::move(wave);
  CurrentHost().Sound(r);
}

void StopSound() {
  SoundRequest r;
  r.kind = SoundRequest::Kind::Stop;
  CurrentHost().Sound(r);
}

bool ShellExecute(HWND owner, std::string_view verb, std::string_view file, std::string_view parameters,
                  std::string_view directory, int32_t show) {
  // owner is not passed on; the result is whatever the host's Launch returns.
  return CurrentHost().Launch(LaunchRequest{std::string(verb), std::string(file), std::string(parameters),
                                            std::string(directory), show});
}

int32_t RecordingHost::MessageBox(const MessageBoxRequest& request) {
  std::lock_guard<std::mutex> g(mu_);
  // Every box is recorded. Queued answers are used first-in first-out, whatever the box type; with
  // none left, the first button answers.
  boxes_.push_back(request);
  if (boxAnswers_.empty()) return FirstButtonOf(request.type);
  const int32_t a = boxAnswers_.front();
  boxAnswers_.pop_front();
  return a;
}

// The driver for the dialog class, or else the default driver, is copied under the lock and then
// called with the lock released. A driver that opens a message box or other request can then
// re-enter this host, since std::mutex cannot be locked twice.
void RecordingHost::RunModal(Dialog& dialog) {
  ModalDriver driver;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = drivers_.find(dialog.DialogClass());
    if (it != drivers_.end()) {
      driver = it->second;
    } else {
      driver = defaultDriver_;
    }
  }
  if (driver) driver(dialog);
  std::lock_guard<std::mutex> g(mu_);
  // The caption is the live window text if the dialog was created, otherwise the template caption.
  // A dialog that never ended, including one with no driver, is recorded as IDCANCEL.
  modals_.push_back(ModalRecord{dialog.DialogClass(),
                                dialog.IsCreated() ? dialog.Text() : dialog.Template().caption,
                                dialog.Ended() ? dialog.Result() : IDCANCEL});
}

int32_t RecordingHost::TrackPopupMenu(const PopupMenu& menu, HWND, Point) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> texts;
  // Only item texts are recorded, in menu order.
  for (const MenuItem& item : menu.items) texts.push_back(item.text);
  menus_.push_back(std::move(texts));
  // With no queued answer, 0 means nothing was chosen.
  if (menuAnswers_.empty()) return 0;
  const int32_t a = menuAnswers_.front();
  menuAnswers_.pop_front();
  return a;
}

void RecordingHost::Sound(const SoundRequest& request) {
  std::function<void(const SoundRequest&)> player;
  {
    std::lock_guard<std::mutex> g(mu_);
    sounds_.push_back(request);
    // Copied under the lock and called outside it, so the player may call back into this host.
    player = player_;
  }
  if (player) player(request);
}

void RecordingHost::SetSoundPlayer(std::function<void(const SoundRequest&)> player) {
  std::lock_guard<std::mutex> g(mu_);
  player_ = std::move(player);
}

bool RecordingHost::Launch(const LaunchRequest& request) {
  std::lock_guard<std::mutex> g(mu_);
  launches_.push_back(request);
  return launchResult_;
}

void RecordingHost::QueueMessageBoxAnswer(int32_t answer) {
  std::lock_guard<std::mutex> g(mu_);
  boxAnswers_.push_back(answer);
}

void RecordingHost::SetModalDriver(const std::string& dialogClass, ModalDriver driver) {
  std::lock_guard<std::mutex> g(mu_);
  drivers_[dialogClass] = std::move(driver);
}

void RecordingHost::SetDefaultModalDriver(ModalDriver driver) {
  std::lock_guard<std::mutex> g(mu_);
  defaultDriver_ = std::move(driver);
}

void RecordingHost::QueueMenuAnswer(int32_t id) {
  std::lock_guard<std::mutex> g(mu_);
  menuAnswers_.push_back(id);
}

void RecordingHost::SetLaunchResult(bool started) {
  std::lock_guard<std::mutex> g(mu_);
  launchResult_ = started;
}

std::vector<MessageBoxRequest> RecordingHost::MessageBoxes() const {
  std::lock_guard<std::mutex> g(mu_);
  return boxes_;
}

std::vector<RecordingHost::ModalRecord> RecordingHost::Modals() const {
  std::lock_guard<std::mutex> g(mu_);
  return modals_;
}

std::vector<SoundRequest> RecordingHost::Sounds() const {
  std::lock_guard<std::mutex> g(mu_);
  return sounds_;
}

std::vector<LaunchRequest> RecordingHost::Launches() const {
  std::lock_guard<std::mutex> g(mu_);
  return launches_;
}

std::vector<std::vector<std::string>> RecordingHost::Menus() const {
  std::lock_guard<std::mutex> g(mu_);
  return menus_;
}

// Clears only the records; queued answers, drivers, the sound player and the launch result stay as
// they were.
void RecordingHost::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  boxes_.clear();
  modals_.clear();
  sounds_.clear();
  launches_.clear();
  menus_.clear();
}

}  // namespace platform::ui
