// TApp's frame: creation, the connect with its update and clock paths, the disconnection, the
// request exchange, and the event path from the session to the hidden window.
#include "U_App.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/ui/message_loop.h"
#include "platform/ui/window.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"
#include "platform/win/debug_output.h"

namespace dunvel {

namespace ui = platform::ui;

// The hidden window: its procedure is the engine's event dispatcher.
class TAppWindow final : public ui::Window {
 public:
  explicit TAppWindow(TApp& app) : app_(app) {}

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override {
    if (message == TApp::kEventMessage) return app_.OnWindowMessage(message, wParam, lParam);
    return DefWindowProc(message, wParam, lParam);
  }

 private:
  TApp& app_;
};

namespace {

const std::string& ConnectFailedText() {
  static const std::string text = platform::win::Utf8ToAnsi("服务器连接失败.");
  return text;
}

const std::string& UpdatedText() {
  static const std::string text = platform::win::Utf8ToAnsi("程序已更新，请重新启动.");
  return text;
}

void Report(const char* where, const std::exception& e) {
  platform::win::WriteDebugOutput(std::string("TApp.") + where + ": " + e.what() + "\n");
}

}  // namespace

TApp::TApp(std::unique_ptr<IByteStream> stream, bool startWorker) {
  loop_ = ui::MessageLoop::Current();
  if (loop_ == nullptr) throw std::logic_error("TApp needs the message loop of its thread");
  window_ = std::make_unique<TAppWindow>(*this);
  ui::WindowSpec spec;
  spec.className = "TApp";
  spec.style = ui::WS_POPUP;
  if (!window_->Create(nullptr, spec)) throw std::logic_error("TApp cannot make its window");
  socket_ = std::make_unique<TZrClientSocket>(std::move(stream), startWorker);
}

TApp::~TApp() {
  StopTimer();
  connected_ = false;
  socket_.reset();
  window_->Destroy();
}

void TApp::SetHandler(TLinkEvent event, TLinkHandler handler) {
  const auto i = static_cast<size_t>(event);
  if (i < handlers_.size()) handlers_[i] = std::move(handler);
}

void TApp::SetCookieKey(HKEY root, std::string subKey) {
  cookieRoot_ = root;
  cookieKey_ = std::move(subKey);
}

void TApp::Fire(TLinkEvent event, const TEventArgs& args) {
  const auto i = static_cast<size_t>(event);
  // A copy: the handler may replace its own slot.
  if (TLinkHandler handler = handlers_[i]) handler(args);
}

void TApp::StartTimer() {
  if (timerId_ == 0) timerId_ = loop_->StartTimer(kTimerMs, [this] { OnTimer(); });
}

void TApp::StopTimer() {
  if (timerId_ != 0) loop_->StopTimer(timerId_);
  timerId_ = 0;
}

// ---- Connection -------------------------------------------------------------------------------

std::string TApp::Link_ConnectServer(const std::string& Host, int32_t Port, int32_t SynchronizationTime) {
  model_.Clear();
  // An upload goes on only with the server it was started on: its chunks carry no position, so
  // another server would store the file's tail alone. The same server is the same host text and
  // port as the page gives them (another name of the same machine counts as another server); a
  // reconnect to it, or a resume of the session, goes on.
  if (uploadRest_ > 0 && (Host != upHost_ || Port != upPort_)) uploadRest_ = kUploadBroken;
  if (connected_) {
    StopTimer();
    socket_->Open(false);
    connected_ = false;
  }
  form_.Clear();
  form_.SetValue("MessageName", "Link.Link_ConnectServer");
  form_.SetValue("Version", "2.0");
  host_ = Host;
  port_ = Port;
  socket_->SetHost(Host);
  socket_->SetPort(Port);
  try {
    socket_->Open(true);
  } catch (const EZrSocketError&) {
    socket_->Open(false);
    return ConnectFailedText();
  }
  socket_->Send(form_.Encode());
  socket_->WaitData(replyWaitMs_);
  std::string text;
  if (socket_->Receive(text) <= 0) {
    socket_->Open(false);
    return ConnectFailedText();
  }
  // Only this one message counts: an event ahead of the reply fails the connect.
  form_.Decode(text);
  if (form_.GetValue("MessageName") != "Link.Link_ConnectServerReturn") {
    socket_->Open(false);
    return ConnectFailedText();
  }
  const std::string result = form_.GetValue("Result");
  if (!result.empty()) {
    const std::string data = form_.GetValue("Data");
    const bool updated = !data.empty() && ZrInstallUpdate(installer_, form_.GetValue("FileName"), data);
    socket_->Open(false);
    return updated ? UpdatedText() : result;
  }
  clientIP_ = form_.GetValue("ClientIP");
  // A time that does not parse, or a clock that is not set, does not matter to the connect.
  if (SynchronizationTime != 0) ZrSetClockFromServer(clockSetter_, form_.GetValue("CurrentTime"), timeFormat_);
  connected_ = true;
  StartTimer();
  return std::string();
}

void TApp::Link_DisConnectServer() {
  StopTimer();
  socket_->Open(false);
  const bool was = connected_;
  // Cleared before the handler runs, so that it sees the link down and may connect again.
  connected_ = false;
  if (was) Fire(TLinkEvent::LinkEvent_OnDisconnected, {});
}

int32_t TApp::Link_GetState() { return connected_ ? 1 : 0; }

std::string TApp::Link_GetClientIP() {
  if (connected_) return clientIP_;
  char name[101] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = {};
  const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) != nullptr;
  ::freeaddrinfo(found);
  return ok ? std::string(text) : std::string("127.0.0.1");
}

// ---- Request exchange -------------------------------------------------------------------------

void TApp::SendRequest(const std::string& op, const Fields& fields) {
  form_.Clear();
  form_.SetValue("MessageName", "Link." + op);
  for (const auto& [name, value] : fields) form_.SetValue(name, value);
  socket_->Send(form_.Encode());
}

void TApp::Command(const std::string& op, const Fields& fields) {
  if (connected_) SendRequest(op, fields);
}

bool TApp::Request(const std::string& op, const Fields& fields) {
  if (!connected_) return false;
  SendRequest(op, fields);
  const std::string replyName = "Link." + op + "Return";
  auto& clock = platform::win::CurrentClock();
  const uint64_t sent = clock.NowMs();
  for (;;) {
    if (socket_->WaitData(replyWaitMs_) != 1) {
      Link_DisConnectServer();
      return false;
    }
    std::string text;
    socket_->Receive(text);
    form_.Decode(text);
    // Replies are matched by name only: a late reply to an earlier request goes to the event
    // path, where it matches nothing.
    if (form_.GetValue("MessageName") == replyName) return true;
    if (clock.NowMs() - sent >= replyWaitMs_) {
      Link_DisConnectServer();
      return false;
    }
    ProcessEvent(text);
  }
}

// ---- Event path -------------------------------------------------------------------------------

void TApp::OnTimer() {
  if (!connected_) return;
  try {
    const int32_t r = socket_->WaitData(1);
    if (r == -1) {
      Link_DisConnectServer();
    } else if (r == 1) {
      std::string text;
      if (socket_->Receive(text) > 0) ProcessEvent(text);
    }
  } catch (const std::exception& e) {
    Report("OnTimer", e);
  }
}

void TApp::ProcessEvent(const std::string& text) {
  const uint64_t key = nextPost_++;
  posted_.emplace(key, text);
  if (!window_->Post(kEventMessage, static_cast<ui::WPARAM>(key), static_cast<ui::LPARAM>(text.size()))) {
    posted_.erase(key);
  }
  form_.Decode(text);
  try {
    model_.ApplyEvent(form_);
  } catch (...) {
    // The update stops where it stands and its event is not raised: the copy is withdrawn.
    posted_.erase(key);
    throw;
  }
}

ui::LRESULT TApp::OnWindowMessage(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  if (message != kEventMessage) return 0;
  auto it = posted_.find(static_cast<uint64_t>(wParam));
  if (it == posted_.end()) return 0;
  // Taken out before anything can fail, so that no path keeps it.
  const std::string text = std::move(it->second);
  posted_.erase(it);
  try {
    form_.Decode(text);
    // Chosen from this message before the handler runs, whatever the handler does to the form.
    TFiredEvent event;
    if (model_.EventFor(form_, event)) Fire(event.Event, event.Args);
  } catch (const std::exception& e) {
    Report("OnWindowMessage", e);
  }
  return 0;
}

}  // namespace dunvel
