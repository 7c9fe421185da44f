// A container for controls, for tests and for the viewer: it runs the user-interface thread's
// loop (a single-threaded apartment whose inbound calls run in the loop's passes), keeps the
// clock (virtual unless asked otherwise), records what a person would see through a
// RecordingHost, gives controls their ambient properties, creates them by ProgID, calls their
// members by name or dispatch id, records every event they fire and draws their windows.
//
// Create it on the thread that plays the container's user-interface thread, and use it there.
// Events may be fired on any thread; each record says whether it came on the container's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/ui/control_site.h"
#include "platform/ui/host.h"
#include "platform/ui/image.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/socket_control.h"
#include "platform/ui/window.h"
#include "platform/win/clock.h"

namespace platform::ui {

struct FiredEvent {
  DISPID id = 0;
  std::string name;                // from the control's type information; "" when it has none
  std::vector<com::Variant> args;  // in declared order, by-reference ones read through
  uint64_t timeMs = 0;             // on the process clock
  bool onUiThread = false;
  IID source{};  // the event interface
};

class TestContainer {
 public:
  struct Options {
    bool virtualTime = true;
    // With virtual time: a control's sleeps move the clock on at once.
    bool autoAdvance = false;
    uint64_t startMs = 1'000'000;
    // Socket controls made on this thread use an in-memory network.
    bool fakeNetwork = false;
    // Sounds the controls ask for are played through the audio layer (they are always recorded).
    bool playSounds = false;
    Size frameSize{1280, 800};
  };

  TestContainer();
  explicit TestContainer(const Options& options);
  ~TestContainer();
  TestContainer(const TestContainer&) = delete;
  TestContainer& operator=(const TestContainer&) = delete;

  MessageLoop& loop() { return *loop_; }
  RecordingHost& host() { return host_; }
  // Null without virtual time.
  win::VirtualClock* clock() { return clock_.get(); }
  // Null without the fake network.
  FakeNetwork* network() { return network_.get(); }
  // The container's own window; controls' windows are its children.
  Window& frame() { return *frame_; }

  // What the controls read as ambient properties (the background colour is white until set).
  void SetAmbient(DISPID id, const com::Variant& value);

  // For tests: `progId` names `clsid` in the registry store (which should be a test's own) and
  // `factory` makes its objects in this process until the container ends. An empty ProgID
  // registers the class object only. The second form makes objects with `create` (which may
  // fail, as a failing factory does).
  HRESULT RegisterClass(const std::string& progId, REFCLSID clsid, IClassFactory* factory);
  using CreateFn = std::function<HRESULT(REFIID iid, void** object)>;
  HRESULT RegisterClass(const std::string& progId, REFCLSID clsid, CreateFn create);

  // Creates the control, gives it the site and (when it has one) its window at `rect` of the
  // frame, and connects to every outgoing interface it has.
  HRESULT Create(const std::string& progId, com::ComPtr<IDispatch>* control, std::optional<Rect> rect = {});
  HRESULT Create(REFCLSID clsid, com::ComPtr<IDispatch>* control, std::optional<Rect> rect = {});
  // Disconnects, takes the window down, lets go of the site and drops the container's reference.
  void Release(IDispatch* control);

  // Calls a member by name or id. Arguments in declared order; Ref() passes one by reference.
  // Failing calls keep the control's error text in LastError().
  HRESULT Invoke(IDispatch* control, std::string_view name, const std::vector<com::Variant>& args = {},
                 com::Variant* result = nullptr);
  HRESULT Invoke(IDispatch* control, DISPID id, const std::vector<com::Variant>& args = {},
                 com::Variant* result = nullptr, WORD flags = DISPATCH_METHOD);
  HRESULT Get(IDispatch* control, std::string_view name, com::Variant* value);
  HRESULT Put(IDispatch* control, std::string_view name, const com::Variant& value);
  // The id of a member name, DISPID_UNKNOWN when there is none.
  DISPID IdOf(IDispatch* control, std::string_view name);
  const std::string& LastError() const { return lastError_; }
  // An argument that refers to `target`: what the member stores in it lands there.
  static com::Variant Ref(com::Variant& target);

  // Passes until nothing is ready (inbound apartment calls included).
  void Pump();
  // Moves the clock on by `ms`, firing timers as they fall due.
  void Advance(uint64_t ms);
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);

  std::vector<FiredEvent> Events() const;
  std::vector<FiredEvent> EventsNamed(std::string_view name) const;
  void ClearEvents();
  // Runs inside the firing call of the event `name`, after it was recorded; it may change
  // by-reference arguments (see Argument) and call back into the control.
  using EventHandler = std::function<void(const FiredEvent& event, DISPPARAMS& params)>;
  void OnEvent(const std::string& name, EventHandler handler);
  // Argument `index` (declared order) of an event's parameters, read through a reference.
  static VARIANT* Argument(DISPPARAMS& params, UINT index);

  // The sound player of playSounds: WAV images to the audio layer's PlaySound (beeps have no
  // sound there).
  static void PlayThroughAudio(const SoundRequest& request);

  Window* WindowOf(IDispatch* control);
  // The control's window drawn (empty without one), or written as PNG.
  Image Snapshot(IDispatch* control);
  bool Snapshot(IDispatch* control, const std::string& path);

 private:
  class Site;
  class Sink;
  class Factory;
  struct Hosted {
    com::ComPtr<IDispatch> dispatch;
    com::ComPtr<IWindowedControl> windowed;
    std::vector<std::pair<com::ComPtr<IUnknown>, DWORD>> connections;  // point, cookie
  };
  Hosted* Find(IDispatch* control);
  void Record(FiredEvent event, DISPPARAMS& params);
  std::map<DISPID, std::string> EventNames(IDispatch* control, REFIID source);

  Options options_;
  std::thread::id uiThread_;
  std::unique_ptr<win::VirtualClock> clock_;
  RecordingHost host_;
  std::unique_ptr<MessageLoop> loop_;
  std::unique_ptr<FakeNetwork> network_;
  std::unique_ptr<Window> frame_;
  bool comInitialized_ = false;
  uint32_t apartmentWatch_ = 0;
  com::ComPtr<com::ComObject<Site>> site_;
  com::ComPtr<com::ComObject<Sink>> sink_;
  std::vector<std::unique_ptr<Hosted>> hosted_;
  std::vector<DWORD> classCookies_;
  std::string lastError_;

  mutable std::mutex eventsMu_;
  std::vector<FiredEvent> events_;
  std::map<std::string, EventHandler> handlers_;
};

}  // namespace platform::ui
