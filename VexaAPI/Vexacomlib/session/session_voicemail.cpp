// The session's side of voice mail: its three notifications, the making of the voice-mail manager
// (the service A_SERVICE_VMMANAGER and CreateVMManagerEx), and what the manager asks of it.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "access.h"
#include "config/config_kinds.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/int_text.h"
#include "session/session.h"
#include "trace.h"
#include "voicemail/vm_info.h"
#include "voicemail/vm_manager.h"

namespace vexacom {
namespace {

// The voice-mail server's port: VX_VOICEMAIL_PORT when it holds one, else the system's.
int32_t VoiceMailPort(int32_t fallback) {
  // Only values from 1 to 65535 count; "0", "70000" or text that does not parse give the fallback.
  const char* text = std::getenv("VX_VOICEMAIL_PORT");
  int32_t port = 0;
  if (text != nullptr && platform::win::ParseInt32(text, port) == platform::win::IntParse::kOk && port > 0 &&
      port < 65536)
    return port;
  return fallback;
}

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Variant;

// Gives the voice-mail manager what it needs of the session by forwarding each request to the
// CASession. keep_ holds the session's IUnknown in a ComPtr for as long as this adapter lives.
class SessionVMServices final : public VMSessionServices {
 public:
  explicit SessionVMServices(CASession* s) : s_(s), keep_(s->GetUnknown()) {}

  void NotifyServiceState(int32_t state) override { s_->Notify_VM_SERVICESTATE_EVENT(state); }
  void NotifyUpdate(int32_t count) override { s_->Notify_VMUPDATE(count); }
  HRESULT NotifyCommandResult(int32_t type, int32_t state, const std::string& fileName, const std::string& extension,
                              int32_t value) override {
    return s_->Notify_VM_CMD_RESULT_EVENT(type, state, fileName, extension, value);
  }
  void UpdateMwi(const std::string& extension) override { s_->CMD_MWI_UPDATE(extension.c_str()); }
  // The line state of the session's own pad.
  int32_t OwnLineState() override { return s_->GetLineState(s_->OwnPad()); }
  int32_t FindLinePadByNumber(const std::string& number) override { return s_->FindLinePadByNumber(number.c_str()); }
  HRESULT SendVm(const std::string& path, bool addNote, const DistributionListEntry& entry, int32_t pad) override {
    // The note flag goes out as 1 or 0, and the command is sent with a first argument of 1.
    return s_->CMD_SEND_VM(1, path.c_str(), addNote ? 1 : 0, &entry, pad);
  }
  bool HasSoftphone() override { return s_->Softphone() != nullptr; }
  void SetAutoAnswer(bool on) override {
    if (ISoftphoneWrapper* w = s_->Softphone()) w->SetAutoAnswer(on);
  }
  // For a workgroup with refreshWorkgroup set, it asks the server for the workgroup's
  // configuration and then reads the line again. A missing line or any other type is read only
  // once.
  LineInfo Line(int32_t pad, bool refreshWorkgroup) override {
    LineInfo info = Read(pad);
    if (refreshWorkgroup && info.exists && info.type == A_LINE_WORKGROUP) {
      s_->CMD_GET_WG_CONFIG(pad, 64);
      info = Read(pad);
    }
    return info;
  }
  HRESULT PlayFile(int32_t method, int32_t mediaType, const char* cutOff, const char* path) override {
    return s_->Cmd_PLAY(method, mediaType, cutOff, path, 0, nullptr);
  }
  HRESULT SimChars(const char* keys) override { return s_->Cmd_SIM_CHARS(keys, 0); }

 private:
  // Copies the fields under the table lock, so no pointer into the table escapes. A missing table
  // or pad gives a LineInfo with exists false. The number may fill its buffer without a
  // terminator; strnlen bounds it.
  LineInfo Read(int32_t pad) {
    LineInfo info;
    CLineTable* table = s_->LineTable();
    if (table == nullptr) return info;
    LineTableLock lock(*table);
    const CLineRecord* line = table->GetByPad(pad);
    if (line == nullptr) return info;
    info.exists = true;
    info.type = line->Type;
    info.vmAccess = line->EnableAGAccessWGVM == VARIANT_TRUE;
    info.number = std::string(line->Number, strnlen(line->Number, sizeof line->Number));
    return info;
  }

  CASession* s_;
  ComPtr<IUnknown> keep_;
};

// The sessions' voice-mail managers, for the lines' PLAY_STOP and PLAY_FAILED states.
std::mutex g_vmMu;
// One manager per session; setting a new one replaces the earlier entry.
std::map<const CASession*, CVMManager*> g_vmManagers;

// The service form always uses the session's own number, since it passes a null extension.
HRESULT CreateVoiceMailService(CASession& session, IDispatch** out) { return session.CreateVMManager(nullptr, out); }

}  // namespace

std::unique_ptr<VMSessionServices> MakeSessionVMServices(CASession* session) {
  return std::make_unique<SessionVMServices>(session);
}

// A null manager removes the session's entry.
void SetSessionVoiceMailManager(const CASession* session, CVMManager* manager) {
  std::lock_guard<std::mutex> g(g_vmMu);
  if (manager != nullptr) {
    g_vmManagers[session] = manager;
  } else {
    g_vmManagers.erase(session);
  }
}

// Removes every entry that points at this manager, whichever session it belongs to.
void ClearSessionVoiceMailManager(CVMManager* manager) {
  std::lock_guard<std::mutex> g(g_vmMu);
  std::erase_if(g_vmManagers, [&](const auto& e) { return e.second == manager; });
}

bool VoiceMailPlayNext(const CASession* session) {
  std::lock_guard<std::mutex> g(g_vmMu);  // the manager stays while it plays on
  const auto it = g_vmManagers.find(session);
  // false when the session has no manager; otherwise whatever PlayNext returns.
  return it != g_vmManagers.end() && it->second->PlayNext();
}

void RegisterVoiceMailService() { CASession::SetServiceCreator(A_SERVICE_VMMANAGER, &CreateVoiceMailService); }

HRESULT CASession::Notify_VM_SERVICESTATE_EVENT(int32_t state) {
  return Guarded("CASession", "Notify_VM_SERVICESTATE_EVENT", [&]() -> HRESULT {
    // With the bit clear in the second event filter, no event object is made and the call still
    // succeeds.
    if ((static_cast<uint32_t>(EventFilter2()) & 0x800u) == 0) return S_OK;
    ComPtr<ComObject<CVMEvent>> event;
    const HRESULT hr = platform::com::CreateObject(&event);
    if (FAILED(hr)) return hr;
    event->Set(state);
    Variant v(static_cast<IDispatch*>(event.Get()));
    FireEvent(A_VMSERCICE_STATE_EVENT, v.Get());
    return S_OK;
  });
}

HRESULT CASession::Notify_VMUPDATE(int32_t count) {
  return Guarded("CASession", "Notify_VMUPDATE", [&]() -> HRESULT {
    // The count is fired as a plain number, with no filter check here.
    Variant v(count);
    FireEvent(A_VM_UPDATE_EVENT, v.Get());
    return S_OK;
  });
}

HRESULT CASession::Notify_VM_CMD_RESULT_EVENT(int32_t command, int32_t state, const std::string& fileName,
                                              const std::string& extension, int32_t value) {
  // Not guarded; any exception is caught here and returns E_FAIL.
  try {
    ComPtr<ComObject<CVMCmdResult>> event;
    const HRESULT hr = platform::com::CreateObject(&event);
    if (FAILED(hr)) return hr;
    event->Set(command, state, fileName, extension, value);
    Variant v(static_cast<IDispatch*>(event.Get()));
    FireEvent(A_VM_CMD_RESULT_EVENT, v.Get());
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Notify_VM_SERVICESTATE_EVENT()");
    return E_FAIL;
  }
}

// Reads the voice-mail server's address from the system configuration, makes and initializes a
// manager for the extension, records it for the session, and hands it out as IDispatch. *out is
// cleared first, so every failure leaves null.
HRESULT CASession::CreateVMManager(const char* extension, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The process's one voice-mail connection stays busy until the event under way has returned
  // (also when the client let go of its manager there): the new manager could only wait for that.
  if (WithinVoiceMailEvent())
    return ReportErrorText("ASession", IID_IASession,
                           "a voice-mail manager cannot be made within an event of the voice-mail connection; "
                           "make it once the event has returned",
                           E_FAIL);
  try {
    SetSysConfigParser(kVoiceMailServerType, [](CASession& s, CLinkParamList& params, IDispatch**, int32_t*) {
      return s.Parse_SYSCONFIG_TYPE_VMSERVER(params);
    });
    // The result is not checked; the address is then read through VoiceMailServer, and the tests
    // below fall back when it is unusable.
    Cmd_GET_SYSCONFIG(kVoiceMailServerType, nullptr);
    const uint32_t address = VoiceMailServer();
    std::string server;
    if (address != 0 && address != 0xFFFFFFFFu && address != htonl(INADDR_LOOPBACK)) {
      char text[INET_ADDRSTRLEN] = {};
      in_addr a{};
      a.s_addr = address;
      inet_ntop(AF_INET, &a, text, sizeof text);
      server = text;
    } else if (accessPtr_ != nullptr) {
      server = accessPtr_->ServerName();
    }
    ComPtr<ComObject<CVMManager>> manager;
    const HRESULT hr = platform::com::CreateObject(&manager);
    if (FAILED(hr)) return hr;
    // A null extension means the session's own number, taken up to its buffer's size.
    const std::string number = extension ? extension : std::string(ownNumber_, strnlen(ownNumber_, sizeof ownNumber_));
    // The port is VX_VOICEMAIL_PORT when valid, else kVoiceMailPort; an Init that fails gives
    // E_FAIL and records nothing.
    if (!manager->Init(MakeSessionVMServices(this), server, VoiceMailPort(kVoiceMailPort), number))
      return E_FAIL;
    // The manager is recorded before QueryInterface, so the entry stays even if the query fails.
    SetSessionVoiceMailManager(this, manager.Get());
    return manager->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::CreateVMManager()");
    return E_FAIL;
  }
}

// The second BSTR is not used.
HRESULT CASession::CreateVMManagerEx(BSTR bstrExtension, BSTR, IDispatch** ppVMManager) {
  const std::string extension = platform::com::BstrToAnsi(bstrExtension);
  return CreateVMManager(extension.c_str(), ppVMManager);
}

}  // namespace vexacom
