// The exports of the softphone core and the core's process-wide state.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "AAssert.h"
#include "AException.h"
#include "CallMgr.h"
#include "CantivoMgr.h"
#include "CantivoSettings.h"
#include "MediaSeams.h"
#include "SipKeepAlive.h"
#include "audio_log.h"
#include "cantivo/CantivoCore.h"
#include "platform/win/named_objects.h"

#ifndef CANTIVO_VERSION
// The version used when the build defines none; LogModule prints its four parts.
#define CANTIVO_VERSION 1, 0, 0, 1
#endif

namespace {

// The system-wide name of the single-instance lock; a second process that starts while another
// holds it gets CANTIVO_INIT_ALREADY_RUNNING.
constexpr char kInstanceName[] = "Global\\SingleCANTIVO";
constexpr int32_t kVersion[4] = {CANTIVO_VERSION};

// The single-instance lock, held from a start until DLLUninitialize.
struct CoreState {
  std::mutex mu;
  std::unique_ptr<platform::win::InstanceLock> instance;
};

// Never deleted, like the manager slot, so the lock state stays reachable during static
// destruction.
CoreState& Core() {
  static CoreState* core = new CoreState();
  return *core;
}

// The text the caller gave: at most `limit` characters, ending at its terminator.
std::string Bounded(const char* text, size_t limit) {
  // Null gives an empty string; otherwise the copy ends at the first terminator or after `limit`
  // bytes, so a buffer without a terminator is never read past `limit`; e.g. "12345" with limit 3
  // gives "123".
  return text != nullptr ? std::string(text, strnlen(text, limit)) : std::string();
}

std::string Bounded(const uint8_t* area, size_t limit) {
  return Bounded(reinterpret_cast<const char*>(area), limit);
}

// "Needs manager": -1 after the assertion when the core is not started.
int32_t NotStarted() {
  AAssert("no VoIP manager");
  return CANTIVO_ERR_NOT_STARTED;
}

const char* OnOff(bool on, const char* yes, const char* no) { return on ? yes : no; }

void AudioToMainLog(const char* text) { cantivo::Log("%s", text); }

// Runs an export's body under the catch-all: an exception logs the export's line and gives 5.
template <class Body>
int32_t Guarded(const char* exceptionLine, Body body) {
  // Every export runs inside this so that no exception crosses the C boundary into the host; catch
  // (...) also takes exceptions not derived from std::exception.
  try {
    return body();
  } catch (...) {
    cantivo::Log("%s", exceptionLine);
    return CANTIVO_ERR_EXCEPTION;
  }
}

// An operation that needs a started core.
template <class Op>
int32_t WithManager(Op op) {
  // The ref lives for the whole of `op`, so TakeManager in DLLUninitialize cannot hand the manager
  // off for destruction while an operation is running on it.
  cantivo::ManagerRef mgr;
  return mgr ? op(*mgr.get()) : NotStarted();
}

void LogModule() {
  Dl_info info{};
  // dladdr on one of the library's own functions gives the path of the loaded file, so the log
  // shows which copy the host loaded.
  if (dladdr(reinterpret_cast<void*>(&DLLInitialize), &info) != 0 && info.dli_fname != nullptr) {
    cantivo::Log("Load Cantivo Core DLL in %s", info.dli_fname);
  }
  cantivo::Log("Version is %d, %d, %d, %d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
}

int32_t Initialize(const sCantivoInit& init) {
  // The trace flag is loaded before the first log line so that line can report it.
  cantivo::LoadTraceFlag();
  cantivo::Log("Begin to initialize Cantivo Core module, USETRACE:%s",
               OnOff(cantivo::TraceFlag() != 0, "TRUE", "FALSE"));
  {
    CoreState& core = Core();
    std::lock_guard<std::mutex> lock(core.mu);
    // A repeated start in the same process keeps the lock it already holds and goes on; only the
    // first acquire can fail.
    if (core.instance == nullptr) {
      core.instance = platform::win::InstanceLock::TryAcquire(kInstanceName);
      if (core.instance == nullptr) {
        cantivo::Log("An instance of Cantivo has already existed, exit now.");
        return CANTIVO_INIT_ALREADY_RUNNING;
      }
    }
  }
  // The sound-card check comes after the lock, so a check-mode start returning 0 still holds the
  // instance lock until DLLUninitialize.
  if (!cantivo::SoftphoneMedia().HasSoundCard()) {
    cantivo::Log("Unable to find Sound card! Cantivo failed to initialize!");
    return CANTIVO_INIT_NO_SOUND_CARD;
  }
  cantivo::Log("Soundcard has been found.");
  if (init.mode == CANTIVO_MODE_CHECK) {
    cantivo::Log("Check Cantivo successfully! Exit now.");
    return 0;
  }
  cantivo::InstallThreadCrashHandlers(cantivo::kExceptionLogName);
  // The sound card's lines go to the main log from here.
  SetAudioLogSink(AudioToMainLog);
  // The callback is set before the manager starts, so the line started inside CreateVoIPManager
  // finds it already in place; a null callback is passed on as given.
  if (std::shared_ptr<CCantivoMgr> notifier = CCantivoMgr::GetInstance())
    notifier->SetNotifier(init.callback);
  // A repeated start keeps the installed manager and only refreshes the callback.
  if (!cantivo::HasManager()) {
    std::unique_ptr<CSIPCallMgr> mgr = CreateVoIPManager();
    if (mgr == nullptr) {
      cantivo::Log("Initialize VOIP failed.");
      // The partial start (instance lock, notifier, logs) is undone before returning 3, so a later
      // start begins from scratch.
      DLLUninitialize();
      return CANTIVO_INIT_VOIP_FAILED;
    }
    cantivo::InstallManager(std::move(mgr));
  }
  LogModule();
  return 0;
}

// The reverse of a start. The host's callback goes first, so that nothing said while the threads
// stop reaches it; then every thread that could notify ends; the notifier goes last.
void Uninitialize() {
  cantivo::Log("Un-init Cantivo Core modules.");
  if (std::shared_ptr<CCantivoMgr> notifier = CCantivoMgr::Peek()) notifier->ClearNotifier();
  // The keep-alive thread is stopped and joined first; TakeManager then waits out every export
  // still inside an operation before the manager is destroyed on this thread.
  KeepAlive().StopAndWait();
  std::unique_ptr<CSIPCallMgr> mgr = cantivo::TakeManager();
  // Destroying the manager runs Release, which sleeps kReleaseWaitMs when a line exists, then
  // shuts the SIP stack down, so this can block for about a second.
  mgr.reset();
  {
    CoreState& core = Core();
    std::lock_guard<std::mutex> lock(core.mu);
    // Dropping the lock lets another process start the core.
    core.instance.reset();
  }
  cantivo::SoftphoneMedia().RtpTraceShutdown();
  CCantivoMgr::DestroyInstance();
  SetAudioLogSink(nullptr);
  cantivo::Log("Un-Init Cantivo Core module successfully");
  // The main log closes last so every step above still reaches it.
  cantivo::CloseMainLog();
}

// Each kind reads its own layout from the 264-byte value area; kinds that need the manager return
// -1 before a start, while device, trace and TOS settings work without one. Unknown kinds assert
// and return 0.
int32_t SetConfig(const sCantivoConfig& config) {
  int32_t rc = 0;
  const uint8_t* v = config.value;
  switch (config.kind) {
    case CANTIVO_CONFIG_ECHO: {
      uint16_t threshold = 0;
      // memcpy reads the unaligned uint16 at offset 2 in host byte order; e.g. bytes 0x2C 0x01
      // give 300 on a little-endian host.
      std::memcpy(&threshold, v + 2, sizeof threshold);
      cantivo::Log("Try to set echo suppress: %s, Threshold is %d", OnOff(v[0] != 0, "ENABLE", "DISABLE"),
                   threshold);
      // Only byte 0 is passed as enable, so any non-zero byte enables suppression.
      rc = WithManager([&](CSIPCallMgr& mgr) { return mgr.SetEcho(v[0], threshold); });
      break;
    }
    case CANTIVO_CONFIG_MUTE: {
      cantivo::Log("Try to set mute: %s", OnOff(v[0] != 0, "TRUE", "FALSE"));
      rc = WithManager([&](CSIPCallMgr& mgr) { return mgr.SetMute(v[0]); });
      break;
    }
    case CANTIVO_CONFIG_AUDIO_DEVICE: {
      // Names are cut at 259 characters even when the area holds no terminator.
      const std::string name = Bounded(v, 259);
      cantivo::Log("Try to set AudioDevice, %s", name.c_str());
      rc = cantivo::SoftphoneMedia().SetAudioDevice(name.c_str());
      break;
    }
    case CANTIVO_CONFIG_DISPLAY: {
      const std::string text = Bounded(v, sizeof config.value);
      cantivo::Log("Try to set Display String, %s", text.c_str());
      rc = WithManager([&](CSIPCallMgr& mgr) { return mgr.SetDisplayName(text.c_str()); });
      break;
    }
    case CANTIVO_CONFIG_TRACE: {
      int32_t on = 0;
      std::memcpy(&on, v, sizeof on);
      cantivo::Log("Try to %s trace", OnOff(on != 0, "ENABLE", "DISABLE"));
      cantivo::SetTraceFlag(on);
      // The flag takes effect in memory even when saving fails; a WriteTraceFlag result of 0 is
      // reported as CANTIVO_CONFIG_TRACE_NOT_SAVED (4).
      if (cantivo::WriteTraceFlag(on) == 0) rc = CANTIVO_CONFIG_TRACE_NOT_SAVED;
      break;
    }
    case CANTIVO_CONFIG_TOS: {
      int32_t tos = 0;
      std::memcpy(&tos, v, sizeof tos);
      cantivo::Log("Try to set TOS Byte to 0x%02X", static_cast<unsigned>(tos & 0xFF));
      // Only the low byte is kept; e.g. 0x1B8 is logged and set as 0xB8.
      cantivo::SetTosByte(static_cast<uint8_t>(tos));
      break;
    }
    case CANTIVO_CONFIG_RING_DEVICE: {
      const std::string name = Bounded(v, 259);
      cantivo::Log("Try to set RingDevice, %s", name.c_str());
      rc = cantivo::SoftphoneMedia().SetRingDevice(name.c_str());
      break;
    }
    default:
      AAssert("unknown config kind");
      cantivo::Log("Err, Unknown type: %d while set config for Cantivo.", config.kind);
      break;
  }
  if (rc != 0) cantivo::Log("Failed, return code of set config is %d", rc);
  return rc;
}

// Only mute, display and trace can be read; every other kind, echo included, asserts and returns 0
// with the area untouched.
int32_t GetConfig(sCantivoConfig* config) {
  int32_t rc = 0;
  uint8_t* v = config->value;
  switch (config->kind) {
    case CANTIVO_CONFIG_MUTE:
      rc = WithManager([&](CSIPCallMgr& mgr) {
        int32_t mute = 0;
        mgr.GetMute(&mute);
        std::memcpy(v, &mute, sizeof mute);
        cantivo::Log("Get Config: mute is set to %s", OnOff(v[0] != 0, "TRUE", "FALSE"));
        return 0;
      });
      break;
    case CANTIVO_CONFIG_DISPLAY:
      rc = WithManager([&](CSIPCallMgr& mgr) {
        constexpr size_t kShown = 261;
        // Bytes 0 to 260 are cleared first so a shorter text leaves zeros behind it; a text of 300
        // characters comes back as its first 261.
        std::memset(v, 0, kShown);
        const std::string text = mgr.GetDisplayName();
        std::memcpy(v, text.data(), std::min(text.size(), kShown));
        cantivo::Log("Get Config: display name is %s", Bounded(v, kShown).c_str());
        return 0;
      });
      break;
    case CANTIVO_CONFIG_TRACE: {
      const int32_t on = cantivo::TraceFlag();
      std::memcpy(v, &on, sizeof on);
      cantivo::Log("Get Config: trace is %s", OnOff(on != 0, "ENABLE", "DISABLE"));
      break;
    }
    default:
      AAssert("unknown config kind");
      cantivo::Log("Err, Unknown type: %d while get config from Cantivo.", config->kind);
      break;
  }
  if (rc != 0) cantivo::Log("Failed in getting config(type:%d), return code is %d", config->kind, rc);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The exports.

CANTIVO_API int32_t DLLInitialize(sCantivoInit init) {
  const int32_t rc =
      Guarded("Exception occurs when initialize Cantivo Core module.", [&] { return Initialize(init); });
  // An exception may leave part of the start done, so the core is torn down; code 3 is already
  // torn down inside Initialize, while 1 and 2 return without teardown.
  if (rc == CANTIVO_ERR_EXCEPTION) DLLUninitialize();
  return rc;
}

CANTIVO_API int32_t DLLUninitialize() {
  return Guarded("Exception occurs when un-init Cantivo Core module.", [] {
    Uninitialize();
    return 0;
  });
}

CANTIVO_API int32_t DLLMakeCall(int32_t length, const char* number, int32_t* callId) {
  return Guarded("Exception occurs while make call in Cantivo Core module.", [&] {
    const bool fits = length >= 0 && length <= CANTIVO_MAX_NUMBER && number != nullptr;
    // For a bad length the text is bounded by CANTIVO_MAX_NUMBER only for the log line; e.g.
    // length 70 logs at most 62 characters and the call is refused below.
    const std::string text = Bounded(number, fits ? static_cast<size_t>(length) : CANTIVO_MAX_NUMBER);
    cantivo::Log("Try to make call to %s.", text.c_str());
    return WithManager([&](CSIPCallMgr& mgr) {
      // No call id is ever assigned here, so the caller gets 0 on success as well as on failure.
      if (callId != nullptr) *callId = 0;
      // The line's digit field holds the number, the "#" it appends and a terminator.
      if (!fits) {
        cantivo::Log("ERROR! MakeCall refused: length %d is not within 0 to %d.", length, CANTIVO_MAX_NUMBER);
        // The refusal sits inside WithManager, so before a start the result is -1, not
        // CANTIVO_E_FAIL.
        return CANTIVO_E_FAIL;
      }
      return mgr.MakeCall(text.c_str());
    });
  });
}

CANTIVO_API int32_t DLLAnswerCall(int32_t callId) {
  return Guarded("Exception occurs while answer call in Cantivo Core module.", [&] {
    cantivo::Log("Try to answer call of %d.", callId);
    return WithManager([&](CSIPCallMgr& mgr) { return mgr.Answer(callId); });
  });
}

CANTIVO_API int32_t DLLDropCall(int32_t callId) {
  return Guarded("Exception occurs while drop call in Cantivo Core module.", [&] {
    cantivo::Log("Try to drop call of %d.", callId);
    return WithManager([&](CSIPCallMgr& mgr) { return mgr.Drop(callId); });
  });
}

CANTIVO_API int32_t DLLRejectCall(int32_t callId) {
  return Guarded("Exception occurs while reject call in Cantivo Core module.", [&] {
    cantivo::Log("Try to reject call of %d.", callId);
    // Rejecting is the same on-hook event as dropping.
    return WithManager([&](CSIPCallMgr& mgr) { return mgr.Drop(callId); });
  });
}

CANTIVO_API int32_t DLLSendDigits(const char* digits, int32_t count) {
  return Guarded("Exception occurs while send digits in Cantivo Core module.", [&] {
    const bool fits = count >= 0 && count <= CANTIVO_MAX_DIGITS && digits != nullptr;
    const std::string text = Bounded(digits, fits ? static_cast<size_t>(count) : CANTIVO_MAX_DIGITS);
    cantivo::Log("Try to send digits: %s.", text.c_str());
    return WithManager([&](CSIPCallMgr& mgr) {
      if (!fits) {
        cantivo::Log("ERROR! SendDigits refused: count %d is not within 0 to %d.", count, CANTIVO_MAX_DIGITS);
        return CANTIVO_E_FAIL;
      }
      // The size passed on is the bounded text's, so nothing after a terminator is sent; e.g.
      // count 4 with "12" and a terminator sends 2 digits.
      return mgr.SendDigits(text.c_str(), static_cast<int32_t>(text.size()));
    });
  });
}

CANTIVO_API int32_t DLLRingEP(int32_t endpoint, int32_t start) {
  return Guarded("Exception occurs while ring endpoint in Cantivo Core module.", [&] {
    // A negative endpoint returns -1, the same as not started; otherwise the endpoint is only
    // logged and the manager's one ring is used.
    if (endpoint < 0) return CANTIVO_ERR_NOT_STARTED;
    cantivo::Log("Try to %s ringing endpoint of %d.", OnOff(start != 0, "START", "STOP"), endpoint);
    cantivo::ManagerRef mgr;
    // ManagerRef is used directly, not through WithManager, so the not-started case returns -1
    // without the assertion.
    return mgr ? mgr->Ring(start) : CANTIVO_ERR_NOT_STARTED;
  });
}

// The block arrives by value, so SetConfig reads a copy the host cannot change during the call.
CANTIVO_API int32_t DLLSetConfig(sCantivoConfig config) {
  return Guarded("Exception occurs while set config in Cantivo Core module.",
                 [&] { return SetConfig(config); });
}

CANTIVO_API int32_t DLLGetConfig(sCantivoConfig* config) {
  return Guarded("Exception occurs while get config in Cantivo Core module.", [&] {
    // A missing block is what the original met as a fault: its exception line and 5.
    if (config == nullptr) throw std::invalid_argument("config");
    return GetConfig(config);
  });
}

CANTIVO_API int32_t DLLSIPKARegister(const char* extension, int32_t length, uint32_t serverAddr,
                                     int32_t period, int32_t flag) {
  return Guarded("Exception occurs while starting SIP register.", [&] {
    // The length is checked only for zero; the extension is bounded by kMaxExtension below, not by
    // `length`.
    if (extension == nullptr || length == 0 || serverAddr == 0 || period == 0) {
      cantivo::Log("Error parameter in starting SIP Register.");
      return CANTIVO_ERR_NOT_STARTED;
    }
    CSipKeepAlive& ka = KeepAlive();
    ka.SetFlag(flag);
    // No manager is needed: the keep-alive can run before DLLInitialize and is stopped by
    // DLLUninitialize. The flag is set before Start so the first registration sees it.
    ka.Start(Bounded(extension, CSipKeepAlive::kMaxExtension).c_str(), serverAddr, period);
    return 0;
  });
}
