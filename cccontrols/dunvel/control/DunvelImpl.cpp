#include "DunvelImpl.h"

#include <cstdlib>

#include "platform/ui/message_loop.h"
#include "platform/win/codepage.h"
#include "platform/win/paths.h"

namespace dunvel {

namespace com = platform::com;
namespace ui = platform::ui;

namespace {

TDunvel::EngineFactory& Factory() {
  static TDunvel::EngineFactory factory;
  return factory;
}

constexpr char16_t kSource[] = u"Dunvel2008.Dunvel";
constexpr DISPID kFirstEngineEvent = 0xd1;

}  // namespace

void TDunvel::SetEngineFactoryForTests(EngineFactory factory) { Factory() = std::move(factory); }

std::string TDunvel::TransferFolder() {
  const char* folder = std::getenv("VX_DUNVEL_TRANSFER_DIR");
  if (folder != nullptr && folder[0] != '\0') return folder;
  return platform::win::MapDrivePath(platform::win::AppDataFolder() + "\\Dunvel2008\\", false);
}

TDunvel::TDunvel() { SetConnectionPoints({&events_}); }

TDunvel::~TDunvel() = default;

HRESULT TDunvel::FinalConstruct() {
  // The engine works through the window messages of the thread that makes the control.
  if (ui::MessageLoop::Current() == nullptr)
    return Failed("Dunvel2008.Dunvel can only be created on a thread that runs a window message loop");
  try {
    Initialize();
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
  return S_OK;
}

void TDunvel::FinalRelease() {
  app_.reset();
  form_.reset();
}

// Points the form events at the event point, makes the 32 x 32 form, creates the engine and
// points its handlers at the control's events.
void TDunvel::Initialize() {
  form_ = std::make_unique<cccontrols::TActiveForm>(events_);
  form_->CreateForm(nullptr, "TDunvel", "Dunvel", {0, 0, 32, 32}, false);
  app_ = Factory() ? Factory()() : std::make_unique<TApp>();
  app_->SetTransferFolder(TransferFolder());
  for (size_t i = 0; i < kLinkEventCount; ++i) {
    const auto event = static_cast<TLinkEvent>(i);
    app_->SetHandler(event, [this, event](const TEventArgs& args) { RaiseEngineEvent(event, args); });
  }
  events_.SetSinksChanged([this] { EventSinkChanged(); });
}

// Keeps following the sink; once the last one is gone the engine is released, without an event.
void TDunvel::EventSinkChanged() {
  if (events_.HasSinks()) {
    hadSink_ = true;
    return;
  }
  if (!hadSink_ || released_) return;
  released_ = true;
  ReleaseEngine();
}

void TDunvel::ReleaseEngine() {
  if (!app_) return;
  for (size_t i = 0; i < kLinkEventCount; ++i) app_->SetHandler(static_cast<TLinkEvent>(i), nullptr);
  if (depth_ > 0) return;  // an engine call or event is still running: Leave finishes it
  // The engine may be inside its own window procedure (an event raised from a posted message):
  // it goes at the next pass of the loop.
  ui::MessageLoop* loop = ui::MessageLoop::Current();
  std::shared_ptr<TApp> held(app_.release());
  if (loop == nullptr || !loop->PostTask([held]() mutable { held.reset(); })) held.reset();
}

void TDunvel::Leave() {
  if (--depth_ == 0 && released_) ReleaseEngine();
}

void TDunvel::RaiseEngineEvent(TLinkEvent event, const TEventArgs& args) {
  std::vector<com::Variant> values;
  values.reserve(args.size());
  for (const TEventArg& a : args) {
    if (const auto* text = std::get_if<std::string>(&a))
      values.emplace_back(std::u16string_view(platform::win::AnsiToUtf16(*text)));
    else
      values.emplace_back(std::get<int32_t>(a));
  }
  ++depth_;
  events_.FireInvoke(kFirstEngineEvent + static_cast<DISPID>(event), values);
  Leave();
}

HRESULT TDunvel::Released() const {
  return com::ReportError(IID_IDunvel, kSource, u"The link engine was released with the event sink.",
                          E_UNEXPECTED);
}

HRESULT TDunvel::Failed(const std::string& message) const {
  return com::ReportError(IID_IDunvel, kSource, platform::win::AnsiToUtf16(message), E_FAIL);
}

int32_t TDunvel::QueuePri(TApp& app, const std::string& queueCode, const std::string& extCode) {
  const TQueue* queue = app.Model().FindQueue(queueCode);
  if (queue == nullptr) return 0;
  for (const TQueueExt& e : queue->ExtList)
    if (e.ExtCode == extCode) return e.Pri;
  return 0;
}

HRESULT TDunvel::get_Visible(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = form_ ? form_->VisibleFlag() : VARIANT_FALSE;
  return S_OK;
}

HRESULT TDunvel::put_Visible(VARIANT_BOOL Value) {
  if (form_) form_->Show(Value != VARIANT_FALSE);
  return S_OK;
}

HRESULT TDunvel::get_Active(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = form_ ? form_->ActiveFlag() : VARIANT_FALSE;
  return S_OK;
}

}  // namespace dunvel
