#include "fake_sip_ua.h"

#include <algorithm>
#include <cstring>

namespace qxsipphone::test {

namespace sipx = sipua;

namespace {

// Keeps null arguments printable in the log instead of building a std::string from a null pointer.
std::string Text(const char* text) { return text == nullptr ? "(null)" : text; }

}  // namespace

// The thread starts in the member initializer, after all other members exist because worker_ is
// declared last.
FakeSipUa::FakeSipUa() : worker_([this] { Worker(); }) {}

FakeSipUa::~FakeSipUa() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the lock so the worker's wait predicate cannot miss it; join then waits for any
    // delivery already running.
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void FakeSipUa::Fail(const std::string& function, int times) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces any earlier script for the function; Record counts positive values down to 0, after
  // which the function succeeds again.
  failures_[function] = times;
}

void FakeSipUa::Queue(std::function<void()> delivery) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(delivery));
  }
  // Wakes the worker, which may be waiting on an empty queue.
  cv_.notify_all();
}

void FakeSipUa::FireLine(int32_t event) {
  // The listener and its user data are read when the event runs, not when it is queued, so a
  // listener removed in between never sees it.
  Queue([this, event] {
    sipx::SipxLineListener listener;
    void* user;
    {
      std::lock_guard<std::mutex> g(mu_);
      listener = lineListener_;
      user = lineUser_;
    }
    if (listener != nullptr) listener(kLine, event, user);
  });
}

void FakeSipUa::FireCall(SIPX_CALL call, int32_t major, int32_t minor) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The live set changes when the event is fired, before delivery, so a sipxCallDestroy made
    // right after FireCall already sees the new state.
    if (major == sipx::kCallEventNewCall) live_.insert(call);
    if (major == sipx::kCallEventDisconnected) live_.erase(call);
  }
  Queue([this, call, major, minor] {
    sipx::SipxCallListener listener;
    void* user;
    {
      std::lock_guard<std::mutex> g(mu_);
      listener = callListener_;
      user = callUser_;
    }
    if (listener != nullptr) listener(call, kLine, major, minor, user);
  });
}

void FakeSipUa::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // Because busy_ is cleared only after a delivery returns, events a listener queues during its
  // own delivery, such as the disconnect from sipxCallDestroy, are waited for too.
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void FakeSipUa::Worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stop wins over pending work: events still queued at destruction are never delivered.
    if (stop_) return;
    auto delivery = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Listeners run without the lock: they call back into the library.
    lock.unlock();
    delivery();
    lock.lock();
    busy_ = false;
    // Wakes Drain callers, whose predicate depends on busy_ as well as on the queue.
    cv_.notify_all();
  }
}

std::vector<std::string> FakeSipUa::Log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

std::vector<std::string> FakeSipUa::Calls(const std::string& prefix) const {
  std::vector<std::string> out;
  // Compares the text before the first space; a line without arguments has no space, so find gives
  // npos and the whole line is compared, e.g. "sipxAudioGetGain" matches itself.
  for (const auto& line : Log())
    if (line.substr(0, line.find(' ')) == prefix) out.push_back(line);
  return out;
}

bool FakeSipUa::HasListeners() const {
  std::lock_guard<std::mutex> g(mu_);
  return lineListener_ != nullptr || callListener_ != nullptr;
}

FakeSipUa::SIPX_CALL FakeSipUa::LastCall() const {
  std::lock_guard<std::mutex> g(mu_);
  return lastCall_;
}

FakeSipUa::SIPX_RESULT FakeSipUa::Record(const std::string& function, const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  // The call is logged even when the script makes it fail; with no arguments the line is just the
  // function name.
  log_.push_back(line.empty() ? function : function + " " + line);
  auto it = failures_.find(function);
  if (it == failures_.end() || it->second == 0) return sipx::kSipxSuccess;
  // E.g. after Fail("sipxLineAdd", 2) the first two calls fail and the third, finding 0, succeeds;
  // -1 is never decremented.
  if (it->second > 0) --it->second;
  return sipx::kSipxFailure;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxInitialize(SIPX_INST* inst, int32_t udpPort, int32_t tcpPort, int32_t tlsPort,
                                                 int32_t rtpPortStart, int32_t maxConnections, const char* identity,
                                                 const char* bindAddress, bool sequentialPorts) {
  const SIPX_RESULT r = Record(
      "sipxInitialize", std::to_string(udpPort) + " " + std::to_string(tcpPort) + " " + std::to_string(tlsPort) + " " +
                            std::to_string(rtpPortStart) + " " + std::to_string(maxConnections) + " " + Text(identity) +
                            " " + Text(bindAddress) + " " + (sequentialPorts ? "1" : "0"));
  // The handle is written only on success, so a failing call leaves the caller's variable as it
  // was.
  if (r == sipx::kSipxSuccess) *inst = kInstance;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxUnInitialize(SIPX_INST inst) {
  return Record("sipxUnInitialize", std::to_string(inst));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxConfigSetOutboundProxy(SIPX_INST, const char* proxy) {
  return Record("sipxConfigSetOutboundProxy", Text(proxy));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxConfigEnableRport(SIPX_INST, bool enable) {
  return Record("sipxConfigEnableRport", enable ? "1" : "0");
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxConfigSetRegisterExpiration(SIPX_INST, int32_t seconds) {
  return Record("sipxConfigSetRegisterExpiration", std::to_string(seconds));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxConfigSetAudioCodecByName(SIPX_INST, const char* names) {
  return Record("sipxConfigSetAudioCodecByName", "[" + Text(names) + "]");
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxConfigSetUserAgentName(SIPX_INST, const char* name, bool includePlatform) {
  return Record("sipxConfigSetUserAgentName", Text(name) + (includePlatform ? " 1" : " 0"));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioGetNumOutputDevices(SIPX_INST, int32_t* count) {
  const SIPX_RESULT r = Record("sipxAudioGetNumOutputDevices", "");
  // The count is written whether or not the script fails the call.
  std::lock_guard<std::mutex> g(mu_);
  *count = static_cast<int32_t>(outputDevices.size());
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioGetOutputDevice(SIPX_INST, int32_t index, const char** name) {
  const SIPX_RESULT r = Record("sipxAudioGetOutputDevice", std::to_string(index));
  // An out-of-range index gives a null name; a valid one points into outputDevices and stays valid
  // only while that vector is unchanged.
  std::lock_guard<std::mutex> g(mu_);
  *name = index >= 0 && static_cast<size_t>(index) < outputDevices.size() ? outputDevices[index].c_str() : nullptr;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioSetRingerOutputDevice(SIPX_INST, const char* name) {
  return Record("sipxAudioSetRingerOutputDevice", Text(name));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioSetGain(SIPX_INST, int32_t gain) {
  const SIPX_RESULT r = Record("sipxAudioSetGain", std::to_string(gain));
  std::lock_guard<std::mutex> g(mu_);
  // A failed set leaves the stored gain alone, so the next sipxAudioGetGain still returns the
  // previous value.
  if (r == sipx::kSipxSuccess) gain_ = gain;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioGetGain(SIPX_INST, int32_t* gain) {
  const SIPX_RESULT r = Record("sipxAudioGetGain", "");
  std::lock_guard<std::mutex> g(mu_);
  *gain = gain_;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioSetVolume(SIPX_INST, int32_t output, int32_t volume) {
  const SIPX_RESULT r = Record("sipxAudioSetVolume", std::to_string(output) + " " + std::to_string(volume));
  std::lock_guard<std::mutex> g(mu_);
  // Volume is kept in one slot whatever the output, so the getter returns the last successful set
  // for any output.
  if (r == sipx::kSipxSuccess) volume_ = volume;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxAudioGetVolume(SIPX_INST, int32_t output, int32_t* volume) {
  const SIPX_RESULT r = Record("sipxAudioGetVolume", std::to_string(output));
  std::lock_guard<std::mutex> g(mu_);
  *volume = volume_;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxLineAdd(SIPX_INST, const char* lineUrl, SIPX_LINE* line,
                                              sipx::SIPX_CONTACT_ID contactId) {
  const SIPX_RESULT r = Record("sipxLineAdd", Text(lineUrl) + " " + std::to_string(contactId));
  if (r == sipx::kSipxSuccess) *line = kLine;
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxLineAddCredential(SIPX_LINE, const char* user, const char* password,
                                                        const char* realm) {
  return Record("sipxLineAddCredential", Text(user) + " " + Text(password) + " " + Text(realm));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxLineRegister(SIPX_LINE line, bool registerLine) {
  return Record("sipxLineRegister", std::to_string(line) + (registerLine ? " 1" : " 0"));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxLineRemove(SIPX_LINE line) {
  return Record("sipxLineRemove", std::to_string(line));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxLineListenerAdd(SIPX_INST, sipx::SipxLineListener listener, void* userData) {
  const SIPX_RESULT r = Record("sipxLineListenerAdd", "");
  std::lock_guard<std::mutex> g(mu_);
  if (r == sipx::kSipxSuccess) {
    // Only one line listener is kept; a later successful add replaces the earlier one.
    lineListener_ = listener;
    lineUser_ = userData;
  }
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxLineListenerRemove(SIPX_INST, sipx::SipxLineListener listener,
                                                         void* userData) {
  const SIPX_RESULT r = Record("sipxLineListenerRemove", "");
  std::lock_guard<std::mutex> g(mu_);
  // Clears the listener only when both the function and the user data match the registered pair;
  // any other remove is still logged and returns the scripted result.
  if (r == sipx::kSipxSuccess && listener == lineListener_ && userData == lineUser_) {
    lineListener_ = nullptr;
    lineUser_ = nullptr;
  }
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxListenerAdd(SIPX_INST, sipx::SipxCallListener listener, void* userData) {
  const SIPX_RESULT r = Record("sipxListenerAdd", "");
  std::lock_guard<std::mutex> g(mu_);
  if (r == sipx::kSipxSuccess) {
    callListener_ = listener;
    callUser_ = userData;
  }
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxListenerRemove(SIPX_INST, sipx::SipxCallListener listener, void* userData) {
  const SIPX_RESULT r = Record("sipxListenerRemove", "");
  std::lock_guard<std::mutex> g(mu_);
  if (r == sipx::kSipxSuccess && listener == callListener_ && userData == callUser_) {
    callListener_ = nullptr;
    callUser_ = nullptr;
  }
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallCreate(SIPX_INST, SIPX_LINE line, SIPX_CALL* call) {
  const SIPX_RESULT r = Record("sipxCallCreate", std::to_string(line));
  if (r == sipx::kSipxSuccess) {
    // A successful create hands out the next handle, records it as the last call and marks it
    // live, e.g. 100, then 101.
    std::lock_guard<std::mutex> g(mu_);
    *call = lastCall_ = nextCall_++;
    live_.insert(*call);
  }
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallConnect(SIPX_CALL call, const char* address, sipx::SIPX_CONTACT_ID contactId,
                                                  const void* display) {
  // The display pointer is logged only as present or absent.
  return Record("sipxCallConnect", std::to_string(call) + " " + Text(address) + " " + std::to_string(contactId) +
                                       (display == nullptr ? " nodisplay" : " display"));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallAccept(SIPX_CALL call, const void*) {
  return Record("sipxCallAccept", std::to_string(call));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallReject(SIPX_CALL call, int32_t statusCode, const char* statusText) {
  return Record("sipxCallReject", std::to_string(call) + " " + std::to_string(statusCode) + " " + Text(statusText));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallAnswer(SIPX_CALL call) { return Record("sipxCallAnswer", std::to_string(call)); }

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallHold(SIPX_CALL call) { return Record("sipxCallHold", std::to_string(call)); }

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallUnhold(SIPX_CALL call) { return Record("sipxCallUnhold", std::to_string(call)); }

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallBlindTransfer(SIPX_CALL call, const char* address) {
  return Record("sipxCallBlindTransfer", std::to_string(call) + " " + Text(address));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallStartTone(SIPX_CALL call, int32_t toneId, bool local, bool remote) {
  return Record("sipxCallStartTone", std::to_string(call) + " " + std::to_string(toneId) + (local ? " 1" : " 0") +
                                         (remote ? " 1" : " 0"));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallStopTone(SIPX_CALL call) {
  return Record("sipxCallStopTone", std::to_string(call));
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallGetRemoteID(SIPX_CALL call, char* buffer, size_t size) {
  const SIPX_RESULT r = Record("sipxCallGetRemoteID", std::to_string(call) + " " + std::to_string(size));
  std::lock_guard<std::mutex> g(mu_);
  // The copy is cut to size - 1 bytes and terminated, e.g. size 4 with remoteId "12345" gives
  // "123"; size 0 writes nothing.
  if (size > 0) {
    const size_t n = std::min(size - 1, remoteId.size());
    std::memcpy(buffer, remoteId.data(), n);
    buffer[n] = 0;
  }
  return r;
}

FakeSipUa::SIPX_RESULT FakeSipUa::sipxCallDestroy(SIPX_CALL* call) {
  // The handle is taken before *call is zeroed, and *call becomes 0 even when the call fails.
  const SIPX_CALL handle = *call;
  const SIPX_RESULT r = Record("sipxCallDestroy", std::to_string(handle));
  *call = 0;
  bool disconnects;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing here means a second destroy of the same handle finds it gone and queues nothing.
    disconnects = destroyDisconnects && live_.erase(handle) != 0;
  }
  // FireCall then erases the handle again, which does nothing, and queues the disconnect through
  // the worker like any other event.
  if (r == sipx::kSipxSuccess && handle != 0 && disconnects) FireCall(handle, sipx::kCallEventDisconnected);
  return r;
}

}  // namespace qxsipphone::test
