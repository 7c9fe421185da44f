/*
 * Hosts COM controls in-process for tests. It registers class factories, creates controls by
 * ProgID or CLSID, and gives windowed controls a site with ambient properties plus a child window
 * under a popup frame. One dispatch sink is connected to every connection point each control
 * exposes. Events can reach the sink on any thread; they are named from the control's type library
 * and recorded with the current clock time and whether they arrived on the constructing thread,
 * and then per-name handlers run outside the event lock. The constructor sets up the optional
 * virtual clock, the message loop, the optional fake network and the COM apartment before any
 * control exists, and the destructor releases controls and detaches the sink before undoing those.
 */
#include "platform/ui/test_container.h"

#include <condition_variable>

#include "platform/audio/mmsystem.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/automation.h"
#include "platform/com/connection.h"
#include "platform/com/typeinfo.h"
#include "platform/ui/compose.h"
#include "platform/ui/metrics.h"
#include "platform/ui/png.h"
#include "platform/win/codepage.h"
#include "platform/win/registry.h"

namespace platform::ui {

// ---- SiteRef --------------------------------------------------------------------------------

std::optional<com::Variant> SiteRef::Ambient(DISPID id) const {
  // With no site, every ambient lookup yields nothing rather than an error.
  if (!site_) return std::nullopt;
  com::Variant v;
  // Any failure from the site, including DISP_E_MEMBERNOTFOUND for an ambient never set, becomes
  // an empty optional.
  if (FAILED(site_->GetAmbientProperty(id, v.Out()))) return std::nullopt;
  return v;
}

namespace {

std::optional<COLORREF> AmbientColour(const SiteRef& site, DISPID id) {
  std::optional<com::Variant> v = site.Ambient(id);
  // Coercing to VT_I4 accepts a colour stored as any convertible numeric variant; a value that
  // won't convert counts as absent.
  if (!v || FAILED(v->ChangeType(VT_I4))) return std::nullopt;
  // ResolveOleColour maps system-colour OLE_COLORs too: the tests set 0x8000000F and read back
  // GetSysColor(COLOR_BTNFACE).
  return ResolveOleColour(static_cast<OLE_COLOR>(v->Get().lVal));
}

}  // namespace

std::optional<COLORREF> SiteRef::AmbientBackColour() const {
  return AmbientColour(*this, DISPID_AMBIENT_BACKCOLOR);
}

std::optional<COLORREF> SiteRef::AmbientForeColour() const {
  return AmbientColour(*this, DISPID_AMBIENT_FORECOLOR);
}

bool SiteRef::UserMode() const {
  std::optional<com::Variant> v = Ambient(DISPID_AMBIENT_USERMODE);
  // A missing or non-boolean UserMode ambient is taken as true.
  if (!v || FAILED(v->ChangeType(VT_BOOL))) return true;
  // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
  return v->Get().boolVal != VARIANT_FALSE;
}

// ---- Site and sink --------------------------------------------------------------------------

class TestContainer::Site : public com::ObjectRoot<IControlSite> {
 public:
  // Serves the control's ambient queries from the map filled by Set; the mutex lets controls query
  // from threads other than the one calling SetAmbient.
  HRESULT GetAmbientProperty(DISPID id, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    auto it = ambient_.find(id);
    if (it == ambient_.end()) return DISP_E_MEMBERNOTFOUND;
    // VariantCopy clears its destination first, so the caller's VARIANT is initialised before it
    // can be treated as holding a value.
    VariantInit(value);
    return VariantCopy(value, &it->second.Get());
  }
  // Replaces any earlier value, so SetAmbient before Create overrides the defaults set in the
  // constructor.
  void Set(DISPID id, const com::Variant& v) {
    std::lock_guard<std::mutex> g(mu_);
    ambient_[id] = v;
  }

 private:
  std::mutex mu_;
  std::map<DISPID, com::Variant> ambient_;
};

// Receives every outgoing interface of the hosted controls as a dispatch interface.
class TestContainer::Sink : public com::ObjectRoot<IDispatch> {
 public:
  // owner_ is not owned; Detach clears it.
  explicit Sink(TestContainer* owner) : owner_(owner) {}

  // Duplicate IIDs are ignored, so when two controls share an outgoing interface the names from
  // the first one connected are kept.
  void AddSource(REFIID iid, std::map<DISPID, std::string> names) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& s : sources_) {
      if (s.first == iid) return;
    }
    sources_.emplace_back(iid, std::move(names));
  }
  // No event reaches the owner after this returns.
  void Detach() {
    // Clearing owner_ under the lock stops new events reaching the owner; the wait then lets
    // events that already took the pointer finish. This must not be called from inside an event
    // handler, because that handler's own call is counted in flight and the wait would never end.
    std::unique_lock<std::mutex> g(mu_);
    owner_ = nullptr;
    idle_.wait(g, [&] { return inFlight_ == 0; });
  }

  // The outgoing interfaces it was connected to.
  HRESULT QueryExtra(REFIID iid, void** out) {
    // Hands back this sink's IDispatch, with one added reference, for any IID registered through
    // AddSource; every other IID gets E_NOINTERFACE.
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& s : sources_) {
      if (s.first == iid) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    // No type info is offered; event names come from the control's type library instead.
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  // Every event from every connected control arrives here on whatever thread fired it, and is
  // always answered with S_OK.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (result != nullptr) VariantInit(result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A null DISPPARAMS is treated as an event with no arguments.
    DISPPARAMS& p = params != nullptr ? *params : none;
    FiredEvent e;
    e.id = id;
    TestContainer* owner;
    {
      std::lock_guard<std::mutex> g(mu_);
      owner = owner_;
      // Events arriving after Detach are acknowledged and dropped.
      if (owner == nullptr) return S_OK;
      // The count is raised under the same lock that read owner_, so Detach cannot return between
      // reading the owner and using it.
      ++inFlight_;
      // The source IID is not passed to Invoke, so the first source whose map holds this DISPID
      // supplies name and source; an unknown DISPID leaves the name empty.
      for (const auto& [iid, names] : sources_) {
        auto it = names.find(id);
        if (it != names.end()) {
          e.name = it->second;
          e.source = iid;
          break;
        }
      }
    }
    // rgvarg holds arguments last-first, so reading index cArgs-1-i restores declaration order:
    // with three arguments, i=0 reads rgvarg[2].
    for (UINT i = 0; i < p.cArgs; ++i) {
      com::Variant a;
      // VariantCopyInd dereferences by-reference arguments, so the record keeps the values as they
      // were before any handler writes through them.
      VariantCopyInd(a.Ptr(), &p.rgvarg[p.cArgs - 1 - i]);
      e.args.push_back(std::move(a));
    }
    // Runs outside the sink lock so that handlers can call back into controls and trigger nested
    // events; params goes by reference so handlers can answer through by-reference arguments.
    owner->Record(std::move(e), p);
    {
      std::lock_guard<std::mutex> g(mu_);
      --inFlight_;
    }
    // Notified after the decrement so a waiting Detach rechecks the count.
    idle_.notify_all();
    return S_OK;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  TestContainer* owner_;
  int inFlight_ = 0;
  std::vector<std::pair<IID, std::map<DISPID, std::string>>> sources_;
};

// A class factory over a function.
class TestContainer::Factory : public com::ObjectRoot<IClassFactory> {
 public:
  // create_ receives the requested IID and out pointer and decides the HRESULT; the broken-factory
  // test gets its E_OUTOFMEMORY back from Create.
  explicit Factory(CreateFn create) : create_(std::move(create)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // *object is already null, so aggregation and factory failures leave the caller with no
    // pointer.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return create_(iid, object);
  }
  // Accepted and ignored; the registration is ended by revoking its cookie in the destructor.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  CreateFn create_;
};

// ---- TestContainer --------------------------------------------------------------------------

void TestContainer::PlayThroughAudio(const SoundRequest& request) {
  // Installed as the host's sound player only when Options::playSounds is set; each request is
  // mapped onto PlaySoundA.
  switch (request.kind) {
    case SoundRequest::Kind::PlayOnce:
    case SoundRequest::Kind::PlayLoop:
      if (request.wave.empty()) return;  // there is no default sound
      // The wave bytes are played from memory and asynchronously; SND_NODEFAULT stops a bad image
      // falling back to a system sound.
      PlaySoundA(reinterpret_cast<LPCSTR>(request.wave.data()), nullptr,
                 SND_MEMORY | SND_ASYNC | SND_NODEFAULT |
                     (request.kind == SoundRequest::Kind::PlayLoop ? SND_LOOP : 0));
      return;
    case SoundRequest::Kind::Stop:
      // SND_PURGE with no sound stops whatever is playing, including a loop.
      PlaySoundA(nullptr, nullptr, SND_PURGE);
      return;
    // Beep requests produce no audio.
    case SoundRequest::Kind::Beep:
      return;
  }
}

TestContainer::TestContainer() : TestContainer(Options{}) {}

TestContainer::TestContainer(const Options& options)
    : options_(options), uiThread_(std::this_thread::get_id()) {
  if (options_.virtualTime) {
    // The clock is installed process-wide before the loop exists, so loop timers and event
    // timestamps read the same virtual time.
    clock_ = std::make_unique<win::VirtualClock>(options_.startMs, options_.autoAdvance);
    win::SetClock(clock_.get());
  }
  // Message boxes and sounds requested by controls go to host_, where tests queue answers and read
  // back requests.
  SetHost(&host_);
  if (options_.playSounds) host_.SetSoundPlayer(&PlayThroughAudio);
  loop_ = std::make_unique<MessageLoop>();
  if (options_.fakeNetwork) {
    network_ = std::make_unique<FakeNetwork>();
    loop_->SetNetwork(network_.get());
  }
  // Remembered so that CoUninitialize runs only after a successful initialisation here.
  comInitialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  // When the apartment has a descriptor, the loop wakes on it and pumps pending COM work while
  // tests pump or advance.
  if (const int fd = com::ApartmentFd(); fd >= 0) {
    apartmentWatch_ = loop_->WatchFd(fd, POLLIN, [](short) { com::PumpPending(); });
  }
  frame_ = std::make_unique<Window>();
  WindowSpec spec;
  spec.className = "Container";
  spec.style = WS_POPUP | WS_VISIBLE;
  // The frame covers frameSize at the origin; controls created without a rect fill its client
  // area.
  spec.rect = Rect::FromSize(0, 0, options_.frameSize.cx, options_.frameSize.cy);
  frame_->Create(nullptr, spec);
  frame_->SetBackColour(RGB(255, 255, 255));
  com::CreateObject<Site>(&site_);
  com::CreateObject<Sink>(&sink_, this);
  // Default ambients are a white background, a black foreground, run mode and a locale id;
  // SetAmbient can replace any of them.
  site_->Set(DISPID_AMBIENT_BACKCOLOR, com::Variant(static_cast<int32_t>(0xFFFFFF)));
  site_->Set(DISPID_AMBIENT_FORECOLOR, com::Variant(static_cast<int32_t>(0)));
  site_->Set(DISPID_AMBIENT_USERMODE, com::Variant::Bool(true));
  site_->Set(DISPID_AMBIENT_LOCALEID, com::Variant(static_cast<int32_t>(0x409)));
}

// The loop always releases the last hosted control, because Release erases its entry, until none
// is left unadvised or sited.
TestContainer::~TestContainer() {
  while (!hosted_.empty()) Release(hosted_.back()->dispatch.Get());
  // The sink is detached after the connections are gone and before COM shuts down, waiting out
  // events still running on other threads.
  sink_->Detach();
  sink_.Reset();
  site_.Reset();
  for (DWORD cookie : classCookies_) CoRevokeClassObject(cookie);
  frame_.reset();
  // The watch goes before the loop, and PumpPending drains queued apartment work before
  // CoUninitialize.
  if (apartmentWatch_ != 0) loop_->Unwatch(apartmentWatch_);
  if (comInitialized_) {
    com::PumpPending();
    CoUninitialize();
  }
  loop_.reset();
  network_.reset();
  // Host and clock are cleared last, mirroring the constructor.
  SetHost(nullptr);
  if (clock_) win::SetClock(nullptr);
}

void TestContainer::SetAmbient(DISPID id, const com::Variant& value) { site_->Set(id, value); }

// A null function is rejected before any factory is made.
HRESULT TestContainer::RegisterClass(const std::string& progId, REFCLSID clsid, CreateFn create) {
  if (!create) return E_INVALIDARG;
  com::ComPtr<com::ComObject<Factory>> factory;
  const HRESULT hr = com::CreateObject<Factory>(&factory, std::move(create));
  if (FAILED(hr)) return hr;
  // The local ComPtr drops its reference afterwards; CoRegisterClassObject holds its own reference
  // to the factory.
  return RegisterClass(progId, clsid, factory.Get());
}

HRESULT TestContainer::RegisterClass(const std::string& progId, REFCLSID clsid, IClassFactory* factory) {
  if (factory == nullptr) return E_POINTER;
  // An empty ProgID registers only the class object, so the class can be created by CLSID but not
  // by name.
  if (progId.empty()) {
    DWORD cookie = 0;
    // The cookie is kept so that the destructor can revoke the registration.
    const HRESULT hr =
        CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (SUCCEEDED(hr)) classCookies_.push_back(cookie);
    return hr;
  }
  // A braced GUID takes 38 characters plus the terminator; StringFromGUID2 returns 0 if the buffer
  // is too small.
  OLECHAR text[40] = {};
  if (StringFromGUID2(clsid, text, 40) == 0) return E_INVALIDARG;
  const std::string clsidText = win::Utf16ToUtf8(text);
  HKEY key = nullptr;
  // Writes the CLSID text as the default value of progId\CLSID under HKEY_CLASSES_ROOT, which
  // CLSIDFromProgID reads in Create.
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, (progId + "\\CLSID").c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return E_FAIL;
  }
  // The size counts the terminating NUL, as REG_SZ data needs.
  const LONG set = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsidText.c_str()),
                                  static_cast<DWORD>(clsidText.size() + 1));
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) return E_FAIL;
  DWORD cookie = 0;
  // REGCLS_MULTIPLEUSE lets one registration serve every later Create.
  const HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (SUCCEEDED(hr)) classCookies_.push_back(cookie);
  return hr;
}

HRESULT TestContainer::Create(const std::string& progId, com::ComPtr<IDispatch>* control,
                              std::optional<Rect> rect) {
  if (control == nullptr) return E_POINTER;
  // Cleared first so every failure leaves *control empty.
  control->Reset();
  const std::u16string id = win::Utf8ToUtf16(progId);
  CLSID clsid{};
  // An unregistered ProgID fails here (CO_E_CLASSSTRING in the tests) before any object is made.
  const HRESULT hr = CLSIDFromProgID(id.c_str(), &clsid);
  if (FAILED(hr)) return hr;
  return Create(clsid, control, rect);
}

HRESULT TestContainer::Create(REFCLSID clsid, com::ComPtr<IDispatch>* control, std::optional<Rect> rect) {
  if (control == nullptr) return E_POINTER;
  control->Reset();
  com::ComPtr<IUnknown> object;
  // Only in-process servers are used; the class objects registered above satisfy this call.
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid());
  if (FAILED(hr)) return hr;
  auto hosted = std::make_unique<Hosted>();
  // A control without IDispatch is dropped and Create returns the QueryInterface error.
  hr = object.As(&hosted->dispatch);
  if (FAILED(hr)) return hr;
  // The site is set before the window is made, so CreateControlWindow can read ambients such as
  // the background colour.
  if (SUCCEEDED(object.As(&hosted->windowed))) {
    hosted->windowed->SetSite(site_.Get());
    HWND window = nullptr;
    hr = hosted->windowed->CreateControlWindow(frame_->hwnd(), rect.value_or(frame_->ClientRect()), &window);
    if (FAILED(hr)) {
      // When window creation fails, the control is unsited and dropped.
      hosted->windowed->SetSite(nullptr);
      return hr;
    }
  }
  com::ComPtr<IConnectionPointContainer> points;
  if (SUCCEEDED(object.As(&points))) {
    com::ComPtr<IEnumConnectionPoints> all;
    if (SUCCEEDED(points->EnumConnectionPoints(all.GetAddressOf())) && all) {
      for (;;) {
        IConnectionPoint* point = nullptr;
        ULONG fetched = 0;
        // Enumeration stops on anything other than one point fetched with S_OK.
        if (all->Next(1, &point, &fetched) != S_OK || fetched == 0 || point == nullptr) break;
        // AdoptRef takes the reference that Next returned, so each point is released at the end of
        // its iteration.
        com::ComPtr<IConnectionPoint> held = com::AdoptRef(point);
        IID iid{};
        if (FAILED(held->GetConnectionInterface(&iid))) continue;
        // Names are registered before Advise, so events fired as soon as the connection exists are
        // already named.
        sink_->AddSource(iid, EventNames(hosted->dispatch.Get(), iid));
        DWORD cookie = 0;
        if (SUCCEEDED(held->Advise(static_cast<IDispatch*>(sink_.Get()), &cookie))) {
          // The cookie is kept for Unadvise in Release; a point that refuses Advise is skipped and
          // its events are never recorded.
          hosted->connections.emplace_back(com::ComPtr<IUnknown>(held.Get()), cookie);
        }
      }
    }
  }
  *control = hosted->dispatch;
  // A control is listed only once creation has fully succeeded.
  hosted_.push_back(std::move(hosted));
  return S_OK;
}

// Walks from the control's first type info to its type library and then to the source interface's
// type info; if any step fails, the map is empty and events record with empty names.
std::map<DISPID, std::string> TestContainer::EventNames(IDispatch* control, REFIID source) {
  std::map<DISPID, std::string> names;
  com::ComPtr<ITypeInfo> info;
  if (FAILED(control->GetTypeInfo(0, 0, info.GetAddressOf())) || !info) return names;
  com::ComPtr<ITypeLib> lib;
  UINT index = 0;
  if (FAILED(info->GetContainingTypeLib(lib.GetAddressOf(), &index)) || !lib) return names;
  com::ComPtr<ITypeInfo> events;
  if (FAILED(lib->GetTypeInfoOfGuid(source, events.GetAddressOf())) || !events) return names;
  TYPEATTR* attr = nullptr;
  if (FAILED(events->GetTypeAttr(&attr)) || attr == nullptr) return names;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(events->GetFuncDesc(i, &fd)) || fd == nullptr) continue;
    BSTR name = nullptr;
    UINT count = 0;
    // One name slot fetches only the member's own name, not its parameter names.
    if (SUCCEEDED(events->GetNames(fd->memid, &name, 1, &count)) && count > 0)
      names[fd->memid] = com::BstrToUtf8(name);
    // SysFreeString accepts null, so this runs whether or not GetNames produced a name.
    SysFreeString(name);
    events->ReleaseFuncDesc(fd);
  }
  events->ReleaseTypeAttr(attr);
  return names;
}

TestContainer::Hosted* TestContainer::Find(IDispatch* control) {
  for (auto& h : hosted_) {
    if (h->dispatch.Get() == control) return h.get();
  }
  return nullptr;
}

// Unadvises every connection, then destroys the window and unsites the control. Afterwards the
// control's events are no longer recorded, even if the caller still holds it; an unhosted pointer
// is ignored.
void TestContainer::Release(IDispatch* control) {
  for (auto it = hosted_.begin(); it != hosted_.end(); ++it) {
    if ((*it)->dispatch.Get() != control) continue;
    // The entry is moved out and erased first, so hosted_ no longer lists the control while it is
    // torn down.
    std::unique_ptr<Hosted> h = std::move(*it);
    hosted_.erase(it);
    for (auto& [unknown, cookie] : h->connections) {
      com::ComPtr<IConnectionPoint> point;
      if (SUCCEEDED(unknown.As(&point))) point->Unadvise(cookie);
    }
    if (h->windowed) {
      h->windowed->DestroyControlWindow();
      h->windowed->SetSite(nullptr);
    }
    return;
  }
}

DISPID TestContainer::IdOf(IDispatch* control, std::string_view name) {
  DISPID id = DISPID_UNKNOWN;
  // DISPID_UNKNOWN doubles as the not-found result.
  if (control == nullptr || FAILED(com::GetDispId(control, win::Utf8ToUtf16(name), &id)))
    return DISPID_UNKNOWN;
  return id;
}

HRESULT TestContainer::Invoke(IDispatch* control, std::string_view name,
                              const std::vector<com::Variant>& args, com::Variant* result) {
  const DISPID id = IdOf(control, name);
  // An unknown name sets lastError_ and never reaches the control.
  if (id == DISPID_UNKNOWN) {
    lastError_ = "unknown member " + std::string(name);
    return DISP_E_UNKNOWNNAME;
  }
  // Both flags are set so one name works for a method or a readable property.
  return Invoke(control, id, args, result, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
}

HRESULT TestContainer::Invoke(IDispatch* control, DISPID id, const std::vector<com::Variant>& args,
                              com::Variant* result, WORD flags) {
  // Cleared on every call, so it describes only the latest call.
  lastError_.clear();
  if (control == nullptr) return E_POINTER;
  com::InvokeOutcome outcome = com::InvokeById(control, id, flags, args);
  // An exception prefers the control's description ("toy failure" from Fail); other failures give
  // the HRESULT in signed decimal.
  if (outcome.hr == DISP_E_EXCEPTION) {
    lastError_ =
        !outcome.description.empty() ? outcome.description : "exception " + std::to_string(outcome.scode);
  } else if (FAILED(outcome.hr)) {
    lastError_ = "failed " + std::to_string(outcome.hr);
  }
  // The result is written even on failure.
  if (result != nullptr) *result = std::move(outcome.value);
  return outcome.hr;
}

HRESULT TestContainer::Get(IDispatch* control, std::string_view name, com::Variant* value) {
  const DISPID id = IdOf(control, name);
  // Unlike the name overload of Invoke, an unknown name leaves lastError_ as it was.
  if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  return Invoke(control, id, {}, value, DISPATCH_PROPERTYGET);
}

HRESULT TestContainer::Put(IDispatch* control, std::string_view name, const com::Variant& value) {
  const DISPID id = IdOf(control, name);
  if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  return Invoke(control, id, {value}, nullptr, DISPATCH_PROPERTYPUT);
}

// Wraps target as VT_VARIANT|VT_BYREF so the callee writes an out value into it; target must
// outlive the call. Divide writes its quotient this way in the tests.
com::Variant TestContainer::Ref(com::Variant& target) {
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = target.Ptr();
  return com::Variant(ref);
}

void TestContainer::Pump() { loop_->PumpUntilIdle(); }

// With the virtual clock, Advance(1000) and a 100 ms timer yield ten ticks, stamped start+100
// through start+1000.
void TestContainer::Advance(uint64_t ms) { loop_->RunFor(ms); }

bool TestContainer::RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
  return loop_->RunUntil(done, limitMs);
}

// The timestamp and thread are taken here, on the firing thread.
void TestContainer::Record(FiredEvent event, DISPPARAMS& params) {
  event.timeMs = win::CurrentClock().NowMs();
  event.onUiThread = std::this_thread::get_id() == uiThread_;
  EventHandler handler;
  {
    std::lock_guard<std::mutex> g(eventsMu_);
    auto it = handlers_.find(event.name);
    // The handler is copied under the lock and called after it, so a handler can re-enter the
    // control, fire events or register handlers.
    if (it != handlers_.end()) handler = it->second;
    // The event is stored before its handler runs, so events fired from inside a handler come
    // after it.
    events_.push_back(event);
  }
  if (handler) handler(event, params);
}

// Returns a copy, so callers can iterate while other threads keep recording.
std::vector<FiredEvent> TestContainer::Events() const {
  std::lock_guard<std::mutex> g(eventsMu_);
  return events_;
}

std::vector<FiredEvent> TestContainer::EventsNamed(std::string_view name) const {
  std::lock_guard<std::mutex> g(eventsMu_);
  std::vector<FiredEvent> out;
  for (const FiredEvent& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void TestContainer::ClearEvents() {
  std::lock_guard<std::mutex> g(eventsMu_);
  events_.clear();
}

void TestContainer::OnEvent(const std::string& name, EventHandler handler) {
  std::lock_guard<std::mutex> g(eventsMu_);
  // Each name has one handler; a later call replaces it.
  handlers_[name] = std::move(handler);
}

VARIANT* TestContainer::Argument(DISPPARAMS& params, UINT index) {
  // index counts in declaration order; out of range gives null.
  if (index >= params.cArgs) return nullptr;
  // The same reversal as in Sink::Invoke; chains of by-reference VARIANTs are followed to the
  // innermost one, so a handler can write through fields such as pboolVal.
  VARIANT* v = &params.rgvarg[params.cArgs - 1 - index];
  while (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal != nullptr) v = v->pvarVal;
  return v;
}

Window* TestContainer::WindowOf(IDispatch* control) {
  Hosted* h = Find(control);
  // Unhosted, released and windowless controls have no window.
  if (h == nullptr || !h->windowed) return nullptr;
  HWND window = nullptr;
  if (FAILED(h->windowed->GetControlWindow(&window))) return nullptr;
  return Window::FromHandle(window);
}

Image TestContainer::Snapshot(IDispatch* control) {
  Window* w = WindowOf(control);
  // No window gives an empty image.
  return w != nullptr ? Compose(*w) : Image();
}

bool TestContainer::Snapshot(IDispatch* control, const std::string& path) {
  const Image image = Snapshot(control);
  // An empty image returns false without writing a file.
  return !image.Empty() && WritePng(image, path);
}

}  // namespace platform::ui
