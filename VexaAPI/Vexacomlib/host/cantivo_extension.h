// CCantivoExtension: the process's bridge to the softphone core CantivoCoreDLL.so, loaded from
// the folder of this library. It binds the core's eleven exports, checks the arguments of the
// operations built on them and receives the core's notifications: it tracks whether the softphone
// is busy, answers an alerting call at once when an answer is armed, and otherwise reports the
// ringing softphone to the session that started it as line state 38.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cantivo/CantivoLoader.h"
#include "platform/com/types.h"
#include "session/session_settings.h"

namespace vexacom {

class CASession;

class CCantivoExtension {
 public:
  // The file the core is loaded from: CantivoCoreDLL.so beside the module that holds this code.
  static std::string DefaultCorePath();
  // Loads the core from another file from the next construction on (tests); "" goes back to the
  // default.
  static void SetCorePath(const std::string& path);

  // The process's instance, made (and the core loaded) on first use.
  static std::shared_ptr<CCantivoExtension> GetInstance();
  // The process's instance when there is one; never makes one.
  static std::shared_ptr<CCantivoExtension> Current();

  ~CCantivoExtension();
  CCantivoExtension(const CCantivoExtension&) = delete;
  CCantivoExtension& operator=(const CCantivoExtension&) = delete;

  // Stops the core, frees the library and forgets the process's instance; the next GetInstance
  // loads the core again. Notifications that arrive from now on reach nobody.
  void Unload();

  // E_HANDLE without the library, E_NOTIMPL without the export, else the core's start result.
  HRESULT Initialize();
  HRESULT Uninitialize();
  HRESULT DropCall(int32_t callId);
  HRESULT AnswerCall(int32_t callId);
  HRESULT RejectCall(int32_t callId);
  HRESULT SIPKARegister(const char* extension, int32_t length, uint32_t serverAddress, int32_t period,
                        int32_t flag);
  HRESULT RingEP(int32_t endpoint, int32_t start);
  // Enable 0 or 1, threshold 0 to 90; anything else is refused.
  HRESULT SetEchoSuppress(int32_t enable, int32_t threshold);
  HRESULT SetMute(int32_t mute);
  HRESULT SetAudioDevice(const char* name, int32_t length);
  HRESULT SetRingDevice(const char* name, int32_t length);
  HRESULT EnableTrace(int32_t on);
  HRESULT SetTos(uint32_t value);
  // *out is 0 unless the core answers 0, then its mute byte.
  HRESULT GetMute(int32_t* out);

  // Arms (non-zero) or disarms the answer of the next alerting call. While the softphone is
  // online only the first arm takes effect; a disarm always does.
  int32_t SetAutoAnswer(int32_t answer);
  int32_t AutoAnswer() const { return autoAnswer_.load(); }

  // The callback the core is started with.
  static int32_t NotifyCallback(sCantivoNotify* notify);
  int32_t OnNotify(int32_t code, int32_t length, const int32_t* payload);

  bool Online() const { return online_.load() != 0; }
  void SetOnline(bool online) { online_.store(online ? 1 : 0); }
  // The session that receives the ringing line state; null: none. Once it returns with null, no
  // notification uses the session it replaced.
  void SetSession(CASession* session);
  bool Loaded() const { return api_.lib != nullptr; }

 private:
  CCantivoExtension();
  HRESULT SetConfig(int32_t kind, const void* value, size_t size);
  HRESULT SetDevice(int32_t kind, const char* name, int32_t length);
  // Traces a missing export and gives E_NOTIMPL.
  static HRESULT Missing(const char* name);

  CantivoApi api_;
  std::shared_mutex apiMu_;  // shared while an export runs, exclusive while the library goes
  std::atomic<int32_t> online_{0};
  std::atomic<int32_t> firstArm_{1};
  std::atomic<int32_t> autoAnswer_{0};
  std::mutex armMu_;
  std::recursive_mutex sessionMu_;
  CASession* session_ = nullptr;
};

// The process's softphone as the session uses it (the default of SessionPlatform::softphone).
ISoftphoneWrapper* CantivoSoftphone();

}  // namespace vexacom
