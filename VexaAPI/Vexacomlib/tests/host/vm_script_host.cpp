// A script host of the SDK, for the tests of what a voice-mail script does within its events. It
// makes the access object of the registered VexaComLib.so by its ProgID, as a script host does, in
// a single- or multithreaded apartment; logs on at the simulated PBX; takes the session's
// voice-mail manager, waits for the message list and saves the first message; then does what its
// scenario says within the save's events. It tells what it did on standard output, a line each.
//
//   vm_script_host PORT sta|mta SCENARIO FILE
//
//   exit-continue, exit-end    calls exit(0) within the save's first CONTINUE, or within its END
//   release-exit-continue,     the same, letting go of the manager there first
//   release-exit-end
//   renew                      within the END lets go of the manager and asks the session for a
//                              new one ("within HRESULT MS TEXT"); once the event has returned asks
//                              again ("after HRESULT") and waits for the new one's connection
//                              ("connected"), then ends as a script does
//
// The voice-mail server's port comes from VX_VOICEMAIL_PORT, the registry from VX_REGISTRY_DIR.
// Exit status: 0 done, 2 bad arguments, 3 a step failed (told on standard error), 4 a wait ran out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "VexaComLib.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/automation.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/errorinfo.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Plain values: a scenario ends the process from another thread while this one still runs, so
// nothing here is destroyed by the exit.
const char* g_scenario = "";
IASession* g_session = nullptr;
std::atomic<IVMManager*> g_manager{nullptr};
std::atomic<bool> g_asked{false};    // the save was asked for, and that call has returned
std::thread::id g_main;
std::atomic<int> g_listed{-1};       // messages in the last list
std::atomic<int> g_connected{0};     // connections told to the client
std::atomic<bool> g_renewed{false};  // the renew scenario's step within the END is done

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// A step failed or a wait ran out: the process ends without running its exit's handlers, which
// would let go of the objects still held after the library's own.
[[noreturn]] void Leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void Fail(const std::string& what, HRESULT hr) {
  std::fprintf(stderr, "vm_script_host: %s failed: 0x%08X\n", what.c_str(), static_cast<unsigned>(hr));
  Leave(3);
}

std::string ErrorText() {
  ComPtr<IErrorInfo> error;
  BSTR text = nullptr;
  std::string out;
  if (GetErrorInfo(0, error.GetAddressOf()) == S_OK && error && error->GetDescription(&text) == S_OK)
    out = platform::com::BstrToAnsi(text);
  SysFreeString(text);
  return out;
}

void LetGoOfTheManager() {
  if (IVMManager* m = g_manager.exchange(nullptr)) m->Release();
}

// What the script does within one of the save's events.
void OnSave(int32_t state) {
  const bool atEnd = state == A_VM_CMDSTATE_END, inChunk = state == A_VM_CMDSTATE_CONTINUE;
  // As a script does: the manager is let go of only once the call made through it has returned
  // (in a multithreaded apartment the save's events may come while it still returns).
  while (std::this_thread::get_id() != g_main && !g_asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string scenario = g_scenario;
  if (scenario == "renew") {
    if (!atEnd) return;
    LetGoOfTheManager();
    const auto start = std::chrono::steady_clock::now();
    IDispatch* renewed = nullptr;
    const HRESULT hr = g_session->GetServiceObj(A_SERVICE_VMMANAGER, &renewed);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    char line[64];
    std::snprintf(line, sizeof line, "within 0x%08X %lld ", static_cast<unsigned>(hr), static_cast<long long>(ms));
    Say(line + ErrorText());
    if (renewed) renewed->Release();
    g_renewed = true;
    return;
  }
  const bool release = scenario.rfind("release-", 0) == 0;
  const std::string at = release ? scenario.substr(8) : scenario;
  if ((at == "exit-continue" && inChunk) || (at == "exit-end" && atEnd)) {
    if (release) LetGoOfTheManager();
    Say("exiting");
    std::exit(0);
  }
}

// The session's events, through its dispatch interface: (type, object).
class Sink final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IAEventNotification) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (p == nullptr || p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    const int32_t type = p->rgvarg[1].lVal;
    const VARIANT& value = p->rgvarg[0];
    if (type == A_VM_UPDATE_EVENT) {
      g_listed = value.lVal;
      return S_OK;
    }
    if (value.vt != VT_DISPATCH || value.pdispVal == nullptr) return S_OK;
    if (type == A_VMSERCICE_STATE_EVENT) {
      ComPtr<IVMEvent> e;
      A_VM_SERVICE_STATE state{};
      if (SUCCEEDED(value.pdispVal->QueryInterface(IID_IVMEvent, e.PutVoid())) && SUCCEEDED(e->get_CurState(&state)) &&
          state == A_VM_SERVICE_VMSRVCONNECT_OK)
        ++g_connected;
    } else if (type == A_VM_CMD_RESULT_EVENT) {
      ComPtr<IVMCmdResult> r;
      A_VM_COMMAND_TYPE command{};
      A_VM_COMMAND_STATE state{};
      if (SUCCEEDED(value.pdispVal->QueryInterface(IID_IVMCmdResult, r.PutVoid())) &&
          SUCCEEDED(r->get_CmdType(&command)) && SUCCEEDED(r->get_CmdState(&state)) && command == A_VM_CMD_SAVE)
        OnSave(state);
    }
    return S_OK;
  }
};

// Waits on this thread, running its apartment's calls when it is single-threaded.
bool Wait(const std::function<bool()>& done, uint32_t timeoutMs) {
  if (platform::com::IsSingleThreadedApartment()) return platform::com::PumpUntil(done, timeoutMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

IVMManager* NewManager(HRESULT* hr) {
  ComPtr<IDispatch> object;
  *hr = g_session->GetServiceObj(A_SERVICE_VMMANAGER, object.GetAddressOf());
  if (FAILED(*hr) || !object) return nullptr;
  IVMManager* manager = nullptr;
  *hr = object->QueryInterface(IID_IVMManager, reinterpret_cast<void**>(&manager));
  return manager;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[2], "sta") != 0 && std::strcmp(argv[2], "mta") != 0)) {
    std::fprintf(stderr, "usage: vm_script_host PORT sta|mta SCENARIO FILE\n");
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  g_scenario = argv[3];
  g_main = std::this_thread::get_id();
  const std::string file = argv[4];
  HRESULT hr = CoInitializeEx(nullptr, std::strcmp(argv[2], "sta") == 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
  if (FAILED(hr)) Fail("CoInitializeEx", hr);
  Sink sink;
  DWORD cookie = 0;
  ComPtr<IConnectionPoint> point;
  {
    CLSID clsid{};
    if (FAILED(hr = CLSIDFromProgID(u"VexaComLib.AAccess", &clsid))) Fail("CLSIDFromProgID", hr);
    ComPtr<IAAccess> access;
    if (FAILED(hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAAccess, access.PutVoid())))
      Fail("CoCreateInstance", hr);
    if (FAILED(hr = access->Connect(Bstr(u"127.0.0.1").Get()))) Fail("Connect", hr);
    if (FAILED(hr = access->put_Port(port))) Fail("Port", hr);
    if (FAILED(hr = access->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, &g_session)))
      Fail("Logon", hr);
  }
  g_session->put_EventFilter1(-1);
  g_session->put_EventFilter2(0x800);
  ComPtr<IConnectionPointContainer> container;
  if (FAILED(hr = g_session->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) ||
      FAILED(hr = container->FindConnectionPoint(IID_IAEventNotification, point.GetAddressOf())) ||
      FAILED(hr = point->Advise(static_cast<IDispatch*>(&sink), &cookie)))
    Fail("Advise", hr);
  g_manager = NewManager(&hr);
  if (g_manager == nullptr) Fail("GetServiceObj", hr);
  Say("manager");
  if (!Wait([] { return g_listed > 0; }, 20000)) Leave(4);
  ComPtr<IVMInfo> info;
  {
    ComPtr<IEnumVM> messages;
    ULONG got = 0;
    if (FAILED(hr = g_manager.load()->EnumVM(messages.GetAddressOf())) ||
        messages->Next(1, info.GetAddressOf(), &got) != S_OK)
      Fail("EnumVM", hr);
  }
  g_manager.load()->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  if (FAILED(hr = g_manager.load()->SaveData(info.Get(), Bstr::FromUtf8(file).Get()))) Fail("SaveData", hr);
  Say("saving");
  g_asked = true;
  // A scenario that exits ends the process within an event: this thread waits for that, the
  // renew scenario for its step within the END.
  if (!Wait([] { return g_renewed.load(); }, 600000)) Leave(4);
  // The renew scenario, once the event has returned.
  IVMManager* renewed = NewManager(&hr);
  char line[32];
  std::snprintf(line, sizeof line, "after 0x%08X", static_cast<unsigned>(hr));
  Say(line);
  if (renewed == nullptr) Leave(3);
  if (!Wait([] { return g_connected >= 2; }, 20000)) Leave(4);
  Say("connected");
  renewed->Release();
  point->Unadvise(cookie);
  point.Reset();
  container.Reset();
  info.Reset();
  g_session->Dispose();
  g_session->Release();
  CoUninitialize();
  return 0;
}
