// A user-agent library for the phone's tests: it records every call with its arguments, fails
// calls as scripted, and calls the listeners from a worker thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sipua/sipx.h"

namespace qxsipphone::test {

// Stands in for the user-agent interface: every override logs itself and answers from the failure
// script, and events reach the registered listeners only through the worker thread.
class FakeSipUa : public sipua::SipUa {
 public:
  using SIPX_INST = sipua::SIPX_INST;
  using SIPX_LINE = sipua::SIPX_LINE;
  using SIPX_CALL = sipua::SIPX_CALL;
  using SIPX_RESULT = sipua::SIPX_RESULT;

  // Fixed handles: sipxInitialize hands out kInstance, sipxLineAdd hands out kLine, and every line
  // or call event is delivered with kLine.
  static constexpr SIPX_INST kInstance = 7;
  static constexpr SIPX_LINE kLine = 70;

  FakeSipUa();
  ~FakeSipUa() override;

  // ---- scripting ----
  // The next `times` calls of `function` fail (-1: every call).
  void Fail(const std::string& function, int times = -1);
  // The device names that sipxAudioGetNumOutputDevices counts and sipxAudioGetOutputDevice returns
  // by index; the returned pointers point into these strings.
  std::vector<std::string> outputDevices{"default"};
  // Copied out by sipxCallGetRemoteID for any call, truncated to the caller's buffer.
  std::string remoteId;
  // sipxCallDestroy of a live call (made by sipxCallCreate or announced by FireCall with "new
  // call", and not yet disconnected) queues "disconnected" for it.
  bool destroyDisconnects = true;

  // ---- events, delivered on the worker thread in order ----
  void FireLine(int32_t event);
  // Updates the set of live calls at once for "new call" and "disconnected", then queues the
  // delivery.
  void FireCall(SIPX_CALL call, int32_t major, int32_t minor = 0);
  // Waits until every queued event was delivered.
  void Drain();

  // ---- what happened ----
  std::vector<std::string> Log() const;
  // Log lines of the function `name`.
  std::vector<std::string> Calls(const std::string& name) const;
  // True while either a line or a call listener is still registered.
  bool HasListeners() const;
  // The handle most recently made by sipxCallCreate, or 0 before any.
  SIPX_CALL LastCall() const;

  // ---- the library ----
  SIPX_RESULT sipxInitialize(SIPX_INST* inst, int32_t udpPort, int32_t tcpPort, int32_t tlsPort, int32_t rtpPortStart,
                             int32_t maxConnections, const char* identity, const char* bindAddress,
                             bool sequentialPorts) override;
  SIPX_RESULT sipxUnInitialize(SIPX_INST inst) override;
  SIPX_RESULT sipxConfigSetOutboundProxy(SIPX_INST inst, const char* proxy) override;
  SIPX_RESULT sipxConfigEnableRport(SIPX_INST inst, bool enable) override;
  SIPX_RESULT sipxConfigSetRegisterExpiration(SIPX_INST inst, int32_t seconds) override;
  SIPX_RESULT sipxConfigSetAudioCodecByName(SIPX_INST inst, const char* names) override;
  SIPX_RESULT sipxConfigSetUserAgentName(SIPX_INST inst, const char* name, bool includePlatform) override;
  SIPX_RESULT sipxAudioGetNumOutputDevices(SIPX_INST inst, int32_t* count) override;
  SIPX_RESULT sipxAudioGetOutputDevice(SIPX_INST inst, int32_t index, const char** name) override;
  SIPX_RESULT sipxAudioSetRingerOutputDevice(SIPX_INST inst, const char* name) override;
  SIPX_RESULT sipxAudioSetGain(SIPX_INST inst, int32_t gain) override;
  SIPX_RESULT sipxAudioGetGain(SIPX_INST inst, int32_t* gain) override;
  SIPX_RESULT sipxAudioSetVolume(SIPX_INST inst, int32_t output, int32_t volume) override;
  SIPX_RESULT sipxAudioGetVolume(SIPX_INST inst, int32_t output, int32_t* volume) override;
  SIPX_RESULT sipxLineAdd(SIPX_INST inst, const char* lineUrl, SIPX_LINE* line,
                          sipua::SIPX_CONTACT_ID contactId) override;
  SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password,
                                    const char* realm) override;
  SIPX_RESULT sipxLineRegister(SIPX_LINE line, bool registerLine) override;
  SIPX_RESULT sipxLineRemove(SIPX_LINE line) override;
  SIPX_RESULT sipxLineListenerAdd(SIPX_INST inst, sipua::SipxLineListener listener, void* userData) override;
  SIPX_RESULT sipxLineListenerRemove(SIPX_INST inst, sipua::SipxLineListener listener,
                                     void* userData) override;
  SIPX_RESULT sipxListenerAdd(SIPX_INST inst, sipua::SipxCallListener listener, void* userData) override;
  SIPX_RESULT sipxListenerRemove(SIPX_INST inst, sipua::SipxCallListener listener, void* userData) override;
  SIPX_RESULT sipxCallCreate(SIPX_INST inst, SIPX_LINE line, SIPX_CALL* call) override;
  SIPX_RESULT sipxCallConnect(SIPX_CALL call, const char* address, sipua::SIPX_CONTACT_ID contactId,
                              const void* display) override;
  SIPX_RESULT sipxCallAccept(SIPX_CALL call, const void* display) override;
  SIPX_RESULT sipxCallReject(SIPX_CALL call, int32_t statusCode, const char* statusText) override;
  SIPX_RESULT sipxCallAnswer(SIPX_CALL call) override;
  SIPX_RESULT sipxCallHold(SIPX_CALL call) override;
  SIPX_RESULT sipxCallUnhold(SIPX_CALL call) override;
  SIPX_RESULT sipxCallBlindTransfer(SIPX_CALL call, const char* address) override;
  SIPX_RESULT sipxCallStartTone(SIPX_CALL call, int32_t toneId, bool local, bool remote) override;
  SIPX_RESULT sipxCallStopTone(SIPX_CALL call) override;
  SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL call, char* buffer, size_t size) override;
  // Logs the handle, sets *call to 0 and may queue a "disconnected" event, as destroyDisconnects
  // describes.
  SIPX_RESULT sipxCallDestroy(SIPX_CALL* call) override;

 private:
  // Logs `line` and answers the script for `function`.
  SIPX_RESULT Record(const std::string& function, const std::string& line);
  void Queue(std::function<void()> delivery);
  void Worker();

  // Guards the log, script, listeners, handles, audio levels and event queue; Record and the
  // listener lookups take it, but no listener runs under it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  // Function name to its remaining failures: a negative count fails every call, zero fails none.
  std::map<std::string, int> failures_;
  sipua::SipxLineListener lineListener_ = nullptr;
  void* lineUser_ = nullptr;
  sipua::SipxCallListener callListener_ = nullptr;
  void* callUser_ = nullptr;
  // Call handles are handed out from 100 upward, one per successful sipxCallCreate.
  SIPX_CALL nextCall_ = 100;
  SIPX_CALL lastCall_ = 0;
  // Calls that are live in the sense of destroyDisconnects.
  std::set<SIPX_CALL> live_;
  int32_t gain_ = 0;
  int32_t volume_ = 0;
  std::deque<std::function<void()>> queue_;
  // Set while the worker runs a delivery with the lock released, so Drain does not return between
  // popping an event and finishing it.
  bool busy_ = false;
  bool stop_ = false;
  // Declared last so that every other member is constructed before the thread starts.
  std::thread worker_;
};

}  // namespace qxsipphone::test
