/*
 * Loads the softphone core library once per process, wraps its exported functions with argument
 * checks, and turns the core's call notifications into online state, auto-answer and a line event
 * for the session. GetInstance creates the one instance under g_instanceMu, and its constructor
 * loads the library. Every export call holds apiMu_ shared. Unload takes apiMu_ exclusively to
 * close the library, so the library cannot be closed while an export is running. The core reports
 * back through the static NotifyCallback, which looks up the current instance and forwards to
 * OnNotify. CantivoWrapper presents all of this to the session as an ISoftphoneWrapper.
 */
#include "host/cantivo_extension.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "com_object.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr HRESULT kNoLibrary = static_cast<HRESULT>(0x80070006u);  // E_HANDLE
constexpr const char* kCoreFile = "CantivoCoreDLL.so";
constexpr size_t kDeviceChars = 259;

// Guards g_instance and g_corePath; the constructor relies on its caller already holding it.
std::mutex g_instanceMu;
std::shared_ptr<CCantivoExtension> g_instance;
std::string g_corePath;

// Empty function whose address lets dladdr find the loaded module that contains this code.
void Anchor() {}

}  // namespace

std::string CCantivoExtension::DefaultCorePath() {
  Dl_info info{};
  // dladdr gives 0 when the address lies in no loaded object; the empty result then makes the
  // constructor skip loading.
  if (::dladdr(reinterpret_cast<void*>(&Anchor), &info) == 0 || info.dli_fname == nullptr) return "";
  char full[PATH_MAX];
  // realpath resolves links and relative parts, so the folder is the module's real one:
  // "/opt/vx/lib/libvx.so" gives "/opt/vx/lib/CantivoCoreDLL.so".
  if (::realpath(info.dli_fname, full) == nullptr) return "";
  std::string folder(full);
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return "";
  return folder.substr(0, slash + 1) + kCoreFile;
}

void CCantivoExtension::SetCorePath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_instanceMu);
  g_corePath = path;
}

CCantivoExtension::CCantivoExtension() {
  try {
    // Only an absolute path is loaded, so a relative path set through SetCorePath leaves the
    // instance with no library.
    std::string path = g_corePath;  // GetInstance holds g_instanceMu
    if (path.empty()) path = DefaultCorePath();
    // The working folder and the environment stay as they are: the library is opened by its full
    // path and finds its own dependencies through its run path.
    if (!path.empty() && path.front() == '/') api_.Load(path);
  } catch (...) {
    // Any exception from loading is traced and swallowed; the instance still exists with no
    // library, and Initialize then returns kNoLibrary.
    VXTRACE(TRACE_FAIL, kComTraceModule, "CCantivoExtension Construction Failed.");
  }
}

// The library is freed by Unload only: a core that still runs must not lose its code.
CCantivoExtension::~CCantivoExtension() = default;

std::shared_ptr<CCantivoExtension> CCantivoExtension::GetInstance() {
  std::lock_guard<std::mutex> g(g_instanceMu);
  // Uses reset with new because the constructor is private, so make_shared cannot reach it.
  if (!g_instance) g_instance.reset(new CCantivoExtension());
  return g_instance;
}

std::shared_ptr<CCantivoExtension> CCantivoExtension::Current() {
  std::lock_guard<std::mutex> g(g_instanceMu);
  // Returns null after Unload until the next GetInstance.
  return g_instance;
}

void CCantivoExtension::Unload() {
  {
    std::lock_guard<std::mutex> g(g_instanceMu);
    // Clears the registration only while it still points at this object, so an older instance's
    // Unload never drops a newer one.
    if (g_instance.get() == this) g_instance.reset();
  }
  // Runs before the exclusive lock is taken, because Uninitialize takes apiMu_ shared itself and a
  // shared_mutex cannot be locked again by the same thread.
  Uninitialize();
  std::unique_lock<std::shared_mutex> lock(apiMu_);
  if (api_.lib != nullptr) ::dlclose(api_.lib);
  // A default CantivoApi has no function pointers, so later calls on this object return kNoLibrary
  // from Initialize and E_NOTIMPL from the others.
  api_ = CantivoApi{};
}

HRESULT CCantivoExtension::Missing(const char* name) {
  VXTRACE(TRACE_FAIL, kComTraceModule, "%s function pointer is NULL.", name);
  return E_NOTIMPL;
}

HRESULT CCantivoExtension::Initialize() {
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  // The library is checked before the export, so a missing library and a missing export give
  // different results.
  if (api_.lib == nullptr) return kNoLibrary;
  if (api_.Initialize == nullptr) return Missing("DLLInitialize");
  sCantivoInit init{};
  // The core receives a plain function pointer; the callback finds the object through Current, not
  // through the init data.
  init.callback = &CCantivoExtension::NotifyCallback;
  return api_.Initialize(init);
}

HRESULT CCantivoExtension::Uninitialize() {
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  // Has no library check: after Unload the pointer is null, so the result is E_NOTIMPL.
  if (api_.Uninitialize == nullptr) return Missing("DLLUninitialize");
  return api_.Uninitialize();
}

HRESULT CCantivoExtension::DropCall(int32_t callId) {
  // Negative call ids are refused before any lock is taken.
  if (callId < 0) return E_INVALIDARG;
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.DropCall == nullptr) return Missing("DLLDropCall");
  return api_.DropCall(callId);
}

HRESULT CCantivoExtension::AnswerCall(int32_t callId) {
  if (callId < 0) return E_INVALIDARG;
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.AnswerCall == nullptr) return Missing("DLLAnswerCall");
  return api_.AnswerCall(callId);
}

HRESULT CCantivoExtension::RejectCall(int32_t callId) {
  if (callId < 0) return E_INVALIDARG;
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.RejectCall == nullptr) return Missing("DLLRejectCall");
  return api_.RejectCall(callId);
}

HRESULT CCantivoExtension::SIPKARegister(const char* extension, int32_t length, uint32_t serverAddress,
                                         int32_t period, int32_t flag) {
  // Only a null text or a zero length is refused; every other length goes to the core unchanged.
  if (extension == nullptr || length == 0) return E_INVALIDARG;
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.SIPKARegister == nullptr) return Missing("DLLSIPKARegister");
  return api_.SIPKARegister(extension, length, serverAddress, period, flag);
}

HRESULT CCantivoExtension::RingEP(int32_t endpoint, int32_t start) {
  if (endpoint < 0) return E_INVALIDARG;
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.RingEP == nullptr) return Missing("DLLRingEP");
  return api_.RingEP(endpoint, start);
}

HRESULT CCantivoExtension::SetConfig(int32_t kind, const void* value, size_t size) {
  sCantivoConfig config;
  std::memset(&config, 0, sizeof config);
  config.kind = kind;
  // The buffer is zero-filled first, and at most sizeof config.value bytes are copied, so longer
  // input is cut off and shorter input leaves zeros behind it.
  std::memcpy(config.value, value, size < sizeof config.value ? size : sizeof config.value);
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.SetConfig == nullptr) return Missing("DLLSetConfig");
  return api_.SetConfig(config);
}

HRESULT CCantivoExtension::SetEchoSuppress(int32_t enable, int32_t threshold) {
  if ((enable != 0 && enable != 1) || threshold < 0 || threshold > 90) return E_INVALIDARG;
  // Byte layout: enable, 0, threshold low byte, threshold high byte; enable 1 with threshold 60
  // gives {1, 0, 60, 0}. The high byte is always 0 because threshold is at most 90.
  uint8_t value[4] = {static_cast<uint8_t>(enable), 0, static_cast<uint8_t>(threshold & 0xFF),
                      static_cast<uint8_t>((threshold >> 8) & 0xFF)};
  return SetConfig(CANTIVO_CONFIG_ECHO, value, sizeof value);
}

HRESULT CCantivoExtension::SetMute(int32_t mute) {
  // Only the low byte is sent, so a mute of 256 arrives as 0.
  const uint8_t value = static_cast<uint8_t>(mute);
  return SetConfig(CANTIVO_CONFIG_MUTE, &value, 1);
}

HRESULT CCantivoExtension::SetDevice(int32_t kind, const char* name, int32_t length) {
  if (name == nullptr || length == 0) return E_INVALIDARG;
  // At most 259 characters and the terminator, read no further than that.
  char value[kDeviceChars + 1] = {};
  // length is checked only for zero; the copy is bounded by strnlen, and the whole zero-padded
  // 260-byte buffer is sent.
  std::memcpy(value, name, ::strnlen(name, kDeviceChars));
  return SetConfig(kind, value, sizeof value);
}

HRESULT CCantivoExtension::SetAudioDevice(const char* name, int32_t length) {
  return SetDevice(CANTIVO_CONFIG_AUDIO_DEVICE, name, length);
}

HRESULT CCantivoExtension::SetRingDevice(const char* name, int32_t length) {
  return SetDevice(CANTIVO_CONFIG_RING_DEVICE, name, length);
}

HRESULT CCantivoExtension::EnableTrace(int32_t on) {
  // Sends the four bytes of on in host byte order.
  return SetConfig(CANTIVO_CONFIG_TRACE, &on, sizeof on);
}

HRESULT CCantivoExtension::SetTos(uint32_t value) {
  if (value > 255) return E_INVALIDARG;
  // Values above 255 were refused, so the widened word holds only the low byte's range.
  const int32_t word = static_cast<int32_t>(value);
  return SetConfig(CANTIVO_CONFIG_TOS, &word, sizeof word);
}

HRESULT CCantivoExtension::GetMute(int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 0;
  std::shared_lock<std::shared_mutex> lock(apiMu_);
  if (api_.GetConfig == nullptr) return Missing("DLLGetConfig");
  sCantivoConfig config;
  std::memset(&config, 0, sizeof config);
  config.kind = CANTIVO_CONFIG_MUTE;
  const int32_t result = api_.GetConfig(&config);
  // Only the first byte of the value is returned, and only when the core returns 0.
  if (result == 0) *out = config.value[0];
  return result;
}

int32_t CCantivoExtension::SetAutoAnswer(int32_t answer) {
  // armMu_ also guards the exchange in OnNotify, so an arm and the alerting call that consumes it
  // never interleave.
  std::lock_guard<std::mutex> g(armMu_);
  // A disarm is always honoured, so that a failed action never leaves the next call to be
  // answered (and the microphone opened) on its own.
  if (answer != 0 && online_.load() != 0 && firstArm_.load() == 0) return 0;
  autoAnswer_.store(answer);
  firstArm_.store(0);
  return 0;
}

int32_t CCantivoExtension::NotifyCallback(sCantivoNotify* notify) {
  if (notify == nullptr) return 0;
  // A notification after Unload (the core stopping) reaches nobody; it never loads the core again.
  const std::shared_ptr<CCantivoExtension> self = Current();
  if (!self) return 0;
  // The length passed on is the byte size of the payload array, not a count of its entries.
  return self->OnNotify(notify->code, static_cast<int32_t>(sizeof notify->payload), notify->payload);
}

void CCantivoExtension::SetSession(CASession* session) {
  // A recursive mutex lets SetSession run on a thread that is already inside Notify_LINE in
  // OnNotify without deadlocking.
  std::lock_guard<std::recursive_mutex> g(sessionMu_);
  session_ = session;
}

int32_t CCantivoExtension::OnNotify(int32_t code, int32_t length, const int32_t* payload) {
  try {
    if (payload == nullptr) return 0;
    // Only the low byte of the first payload entry is traced.
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get notification: EvtType=%d, EventLength=%d, EventValue=%d\n", code,
            length, payload[0] & 0xFF);
    // Only call notifications change state; all other codes are traced and ignored.
    if (code != CANTIVO_NOTIFY_CALL) return 0;
    switch (payload[0]) {
      case CANTIVO_CALL_INCOMING:
      case CANTIVO_CALL_PLACED:
      case CANTIVO_CALL_CONNECTED:
        online_.store(1);
        break;
      case CANTIVO_CALL_ALERTING: {
        online_.store(1);
        int32_t armed = 0;
        {
          std::lock_guard<std::mutex> g(armMu_);
          // exchange reads and clears the arm in one step, so one arm answers at most one alerting
          // call.
          armed = autoAnswer_.exchange(0);
        }
        if (armed != 0) {
          // payload[1] is taken as the call id. The result is ignored, and the call runs after
          // armMu_ is released.
          AnswerCall(payload[1]);
        } else {
          std::lock_guard<std::recursive_mutex> g(sessionMu_);
          if (session_ != nullptr)
            session_->Notify_LINE(session_->OwnPad(), A_LINE_STATE_CANTIVO_ALERT, A_LINE_STATE_CANTIVO_ALERT);
        }
        break;
      }
      case CANTIVO_CALL_RELEASED:
        // A released call unmutes before marking the softphone offline; the mute result is
        // ignored.
        SetMute(0);
        online_.store(0);
        break;
      default:
        break;
    }
  } catch (...) {
  }
  // Exceptions are swallowed, and the core always receives 0.
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The session's view

namespace {

class CantivoWrapper final : public ISoftphoneWrapper {
 public:
  HRESULT Initialize() override {
    const std::shared_ptr<CCantivoExtension> core = CCantivoExtension::GetInstance();
    const HRESULT hr = core->Initialize();
    // Marked started only when the core's start result is 0.
    started_.store(hr == 0);
    return hr;
  }
  void Uninitialize() override {
    started_.store(false);
    // Uses Current, so stopping never creates an instance; with none, it only clears started_.
    if (const std::shared_ptr<CCantivoExtension> core = CCantivoExtension::Current()) core->Unload();
  }
  // Reports started only while an instance still exists, so it turns false after Unload.
  bool Started() override { return started_.load() && CCantivoExtension::Current() != nullptr; }
  void Attach(CASession* session) override {
    const std::shared_ptr<CCantivoExtension> core = CCantivoExtension::Current();
    if (!core) return;
    core->SetSession(session);
    if (session != nullptr) {
      // Attaching a non-null session marks the softphone online and started without calling
      // Initialize; a null session only detaches.
      core->SetOnline(true);
      started_.store(true);
    }
  }
  HRESULT KeepAliveRegister(const char* extension, int32_t length, uint32_t serverAddress, int32_t interval,
                            int32_t flag) override {
    const std::shared_ptr<CCantivoExtension> core = CCantivoExtension::Current();
    // Uses Current, so keep-alive registration never loads the core; with no instance it returns
    // kNoLibrary.
    if (!core) return kNoLibrary;
    return core->SIPKARegister(extension, length, serverAddress, interval, flag);
  }
  void SetAutoAnswer(bool on) override {
    if (const std::shared_ptr<CCantivoExtension> core = CCantivoExtension::Current()) core->SetAutoAnswer(on ? 1 : 0);
  }
  std::shared_ptr<CCantivoExtension> Core() override { return CCantivoExtension::Current(); }

 private:
  std::atomic<bool> started_{false};
};

}  // namespace

HRESULT CASession::EnableCantivoTrace(VARIANT_BOOL enable) {
  return Guarded("CASession", "SetCantivoTos", [&]() -> HRESULT {
    // Returns E_FAIL when there is no softphone or its core has been unloaded; only VARIANT_TRUE
    // counts as enabling.
    const std::shared_ptr<CCantivoExtension> core = softphone_ != nullptr ? softphone_->Core() : nullptr;
    if (!core) return E_FAIL;
    return core->EnableTrace(enable == VARIANT_TRUE ? 1 : 0);
  });
}

ISoftphoneWrapper* CantivoSoftphone() {
  // A function-local static, so one wrapper serves the whole process and is constructed on the
  // first call.
  static CantivoWrapper wrapper;
  return &wrapper;
}

}  // namespace vexacom
