#include "voicemail/vm_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "host/system_helpers.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/variant.h"
#include "platform/win/clock.h"
#include "platform/win/paths.h"
#include "trace.h"
#include "voicemail/vm_distribute_list.h"
#include "voicemail/vm_monitor_wg_list.h"
#include "voicemail/voice_convert.h"

namespace vexacom {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::win::CurrentClock;
using platform::win::DeadlineAfter;

namespace {

constexpr int32_t kLineIdle = 0, kLineOffHook = 4, kLineVm = 9, kLineSoftOffHook = 17, kLinePlay = 22,
                  kLineHfdtdIdle = 32, kLinePlayStop = 33, kLinePlayFailed = 37;
constexpr int32_t kLineWorkgroup = 3;
constexpr int32_t kOutputBytes = 32000;
constexpr size_t kPathAnswer = 1040;

template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string ReadText(IVMInfo* info, HRESULT (IVMInfo::*get)(BSTR*)) {
  BSTR b = nullptr;
  if (FAILED((info->*get)(&b))) return {};
  std::string s = platform::com::BstrToAnsi(b);
  SysFreeString(b);
  return s;
}

// A file name or mailbox that names nothing but itself: no path separators, no "..", no
// control characters.
bool PlainName(const std::string& s) {
  if (s.empty() || s.find("..") != std::string::npos) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// "ext%015ld" of the extension read digit by digit in base 10 (A-F count 10 to 15); any other
// character gives 0.
std::string MailboxFolder(const std::string& extension) {
  char folder[32];
  std::snprintf(folder, sizeof folder, "ext%015ld", static_cast<long>(ParseDigitsInBase(extension.c_str(), 10)));
  return folder;
}

// The most a save of the message may write: the listed bytes of audio at their largest in a WAVE
// file and the larger header, reckoned from the message as the client sees it, so that a client
// can set the same room aside. A mu-law file, which keeps a byte for each byte, has the rest left
// for the header each part after a restart brings.
uint64_t SaveFileLimit(const VMMessageRecord& r) { return SaveRoomBytes(MessageSize(r), MessageSeconds(r)); }

// What Festra's callbacks find the managers through.
struct Registry {
  std::mutex mu;
  // The managers' gates by the id their blocks carry as user value; an id leaves when its manager
  // begins to go.
  std::map<uint32_t, std::shared_ptr<VMCallbackGate>> managers;
  uint32_t nextId = 0;
  // The threads running one of Festra's callbacks into a manager now (Festra's receive thread),
  // once for each callback under way.
  std::vector<DWORD> callbackThreads;
  // Connections being ended on threads of their own (a release from within a callback).
  int closers = 0;
  std::condition_variable closersEnded;
};

Registry g_registry;

}  // namespace

// A call from within one of Festra's callbacks: on the receive thread itself, or on a thread that
// the receive thread waits for (a client in a single-threaded apartment, whose events run on its
// own thread). Waiting there for that thread, or for what only it can bring, never ends.
bool WithinVoiceMailEvent() {
  Registry& r = g_registry;
  std::lock_guard<std::mutex> g(r.mu);
  return std::any_of(r.callbackThreads.begin(), r.callbackThreads.end(),
                     [](DWORD id) { return platform::com::WaitsOnThisThread(id); });
}

namespace {

// The process's exit (or this library's unload). A save still under way (its client ends the
// process from within one of its events, or while it runs) is cut short: its file goes. Then the
// exit waits a while for connections still being ended (each closer ends once Festra's receive
// thread has, or once Festra's own exit has given up on it), before the registry goes. In real
// time: the process clock may have gone.
struct ClosersAwaited {
  ~ClosersAwaited() {
    Registry& r = g_registry;
    std::vector<std::shared_ptr<VMCallbackGate>> gates;
    {
      std::lock_guard<std::mutex> g(r.mu);
      for (const auto& [id, gate] : r.managers) gates.push_back(gate);
    }
    for (const std::shared_ptr<VMCallbackGate>& gate : gates) CVMManager::CutShortAtExit(*gate);
    std::unique_lock<std::mutex> g(r.mu);
    r.closersEnded.wait_for(g, std::chrono::seconds(10), [&] { return r.closers == 0; });
  }
} g_closersAwaited;

// One callback of Festra: it enters the manager through its gate while the manager is there, and
// is counted until it returns, also when the manager goes meanwhile.
class Entered {
 public:
  explicit Entered(std::shared_ptr<VMCallbackGate> gate) : gate_(std::move(gate)), thread_(GetCurrentThreadId()) {
    {
      Registry& r = g_registry;
      std::lock_guard<std::mutex> g(r.mu);
      r.callbackThreads.push_back(thread_);
    }
    if (!gate_) return;
    std::lock_guard<std::mutex> g(gate_->mu);
    owner_ = gate_->owner;
    if (owner_ != nullptr) ++gate_->running;
  }
  ~Entered() {
    {
      Registry& r = g_registry;
      std::lock_guard<std::mutex> g(r.mu);
      r.callbackThreads.erase(std::find(r.callbackThreads.begin(), r.callbackThreads.end(), thread_));
    }
    if (owner_ == nullptr) return;
    {
      std::lock_guard<std::mutex> g(gate_->mu);
      --gate_->running;
    }
    gate_->cv.notify_all();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  CVMManager* owner() const { return owner_; }

 private:
  std::shared_ptr<VMCallbackGate> gate_;
  const DWORD thread_;
  CVMManager* owner_ = nullptr;
};

// The save file opened for writing from its start: never through a symbolic link at any component
// of its path, and only a regular file. `folder` keeps the folder holding it open. What the file
// held is cut when the save finishes, not when it starts: room its maker set aside for it (a file
// of the size the message will take) stays taken while the message arrives.
FILE* OpenSaveFile(const std::string& path, int* folder, std::string* leaf) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK;
  int fd = -1;
  if (!path.empty() && path[0] == '/') {
    fd = platform::win::OpenWithoutLinks(path, kFlags, 0666, folder, leaf);
  } else {
    const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd >= 0) {
      fd = platform::win::OpenBeneath(cwd, path, kFlags, 0666, folder, leaf);
      ::close(cwd);
    }
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  FILE* file = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::close(*folder);
    *folder = -1;
  }
  return file;
}

bool LineAllowsForward(int32_t s) {
  return s == kLineIdle || s == kLineOffHook || s == kLineHfdtdIdle || s == kLinePlayStop || s == kLinePlayFailed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life

bool CVMManager::Init(std::unique_ptr<VMSessionServices> services, const std::string& server, int32_t port,
                      const std::string& extension, const std::string& festraDirectory, VMManagerTimings timings) {
  // Festra's one connection is busy with the event under way: nothing here may wait for it.
  if (WithinVoiceMailEvent()) return false;
  {
    // A connection still being ended (a manager let go of within one of its events) goes first.
    Registry& r = g_registry;
    std::unique_lock<std::mutex> g(r.mu);
    platform::com::WaitPumpingUntil(r.closersEnded, g, DeadlineAfter(timings.previousConnectionMs),
                                    [&] { return r.closers == 0; });
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  timings_ = timings;
  server_ = server.substr(0, 63);
  extension_ = extension.substr(0, 31);
  if (!player_) {
    player_ = std::make_unique<CRealPlayer>(this, timings_.player);
    player_->SetDeviceIdSource([] { return static_cast<UINT>(GetPlaybackDeviceId()); });
  }
  if (!wrapper_)
    wrapper_ = festraDirectory.empty() ? std::make_shared<CFestraWrapper>()
                                       : std::make_shared<CFestraWrapper>(festraDirectory);
  services_ = std::move(services);
  const VmifIds* ids = wrapper_->Ids();
  if (ids == nullptr) return false;
  {
    std::lock_guard<std::mutex> g(gate_->mu);
    gate_->owner = this;
  }
  if (selfId_ == 0) selfId_ = RegisterManager(gate_);
  // Each function takes one slot of the table, for the manager's life.
  if (dataCallbackId_ == 0) dataCallbackId_ = ids->RegisterFunction(&CVMManager::DataCallback);
  listBlock_ = VMIFListBlock{};
  listBlock_.listCallback = ids->RegisterFunction(&CVMManager::ListCallback);
  listBlock_.user = selfId_;
  VMIFConnectBlock block{};
  block.stateCallback = ids->RegisterFunction(&CVMManager::StateCallback);
  // The connect block keeps 15 characters of the extension; a longer one is cut there.
  CopyText(block.ownExtension, sizeof block.ownExtension, extension_);
  CopyText(block.server, sizeof block.server, server_);
  block.port = port;
  block.user = selfId_;
  wrapper_->SetVersion(5);
  return wrapper_->Connect(&block) == 0;
}

void CVMManager::CutShortAtExit(VMCallbackGate& gate) {
  CVMManager* self;
  {
    std::lock_guard<std::mutex> g(gate.mu);
    self = gate.owner;
    if (self == nullptr) return;
    ++gate.running;  // the manager stays whole meanwhile
  }
  {
    std::lock_guard<std::mutex> g(self->xferMu_);
    if (Transfer* t = self->current_) {
      std::lock_guard<std::mutex> f(t->fileMu);
      t->RemoveSaveFile();
      t->givenUp = true;
    }
  }
  {
    std::lock_guard<std::mutex> g(gate.mu);
    --gate.running;
  }
  gate.cv.notify_all();
}

void CVMManager::FinalRelease() {
  ClearSessionVoiceMailManager(this);
  conventions_.Release(this);
  // The player's thread tells this object of the device's end, and the other threads report to
  // it: they end while it is whole, not while its destructor runs.
  EndWork();
}

void CVMManager::StartWorker(std::function<void()> work) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // its work has returned: only its own return is left
    it = workers_.erase(it);
  }
  Worker& worker = workers_.emplace_back();
  // It marks its end under the lock its starter holds now, so not before its thread is stored.
  worker.thread = std::thread([this, &worker, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> g(xferMu_);
    worker.done = true;
    xferCv_.notify_all();
  });
}

void CVMManager::JoinWorkers() {
  std::list<Worker> workers;
  {
    std::unique_lock<std::mutex> g(xferMu_);
    // A worker may be calling into this thread's apartment (a session call reporting to its client).
    platform::com::WaitPumpingUntil(xferCv_, g, platform::win::kNoDeadline, [&] {
      return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done; });
    });
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

void CVMManager::EndWork() {
  if (workEnded_) return;
  workEnded_ = true;
  // A client may let go of the manager from within an event that Festra's receive thread reports,
  // on that thread or on its own while that thread waits for it: nothing here waits for it then.
  const bool withinCallback = WithinVoiceMailEvent();
  try {
    // News of the connection and lists no longer reach the manager.
    UnregisterManager(selfId_);
    {
      std::lock_guard<std::mutex> g(xferMu_);
      ++handsetPlay_;  // a handset play still asking for its voice files plays nothing
      playQueue_.clear();
    }
    // The transfer under way ends as stopped now, its file removed; whatever still arrives for it
    // is dropped.
    GiveUpTransfer();
    // The connection's end also ends a path request a handset play waits in: the workers, which
    // use the wrapper, end after it.
    CloseConnection(withinCallback);
    JoinWorkers();
    ShutGate(withinCallback);
    RemoveMessages(nullptr);
    player_.reset();
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CVMManager::~CVMManager");
  }
}

void CVMManager::CloseConnection(bool withinCallback) {
  if (!wrapper_) return;
  struct Closing {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  const auto closing = std::make_shared<Closing>();
  std::thread closer;
  // The closer keeps this library loaded while it runs, also past the manager's end, and is
  // counted until it has done.
  auto counted = [](int step) {
    // Told under the lock: once it is let go of, the exit may go on and the registry go.
    std::lock_guard<std::mutex> g(g_registry.mu);
    g_registry.closers += step;
    g_registry.closersEnded.notify_all();
  };
  platform::com::ModuleLock();
  counted(1);
  try {
    closer = std::thread([wrapper = wrapper_, closing = std::shared_ptr<Closing>(closing), counted]() mutable {
      wrapper->Close();
      wrapper.reset();
      {
        std::lock_guard<std::mutex> g(closing->mu);
        closing->done = true;
      }
      closing->cv.notify_all();
      closing.reset();
      platform::com::ModuleUnlock();
      counted(-1);  // the closer's last touch of this library
    });
  } catch (...) {
    counted(-1);
    platform::com::ModuleUnlock();
    if (!withinCallback) wrapper_->Close();
    return;
  }
  if (withinCallback) {
    // The receive thread goes on once the callback has returned: the closer ends the connection
    // then (it may still run as the process exits).
    closer.detach();
    return;
  }
  // The receive thread's last reports may be calls into this thread's apartment, which runs them
  // while another thread ends the connection (which waits for that thread).
  {
    std::unique_lock<std::mutex> g(closing->mu);
    platform::com::WaitPumpingUntil(closing->cv, g, platform::win::kNoDeadline, [&] { return closing->done; });
  }
  closer.join();
}

void CVMManager::ShutGate(bool withinCallback) {
  std::unique_lock<std::mutex> g(gate_->mu);
  // Elsewhere, once the connection is closed the receive thread has made its last reports; one
  // still inside a callback (a call out that waits for another thread) is waited for, pumping.
  // A block that Festra still holds after that (its thread did not end) is left to it: its last
  // report frees it. So is every block held when the release comes from within a callback.
  if (!withinCallback) {
    const uint64_t heldUntil = DeadlineAfter(1000);
    while (!platform::com::WaitPumpingUntil(gate_->cv, g, DeadlineAfter(1000), [&] {
      return gate_->running == 0 && (gate_->held == 0 || CurrentClock().NowMs() >= heldUntil);
    })) {
    }
  }
  gate_->owner = nullptr;
  if (gate_->held > 0) {
    std::lock_guard<std::mutex> x(xferMu_);
    for (auto& t : transfers_) t.release();  // DataCallback frees each with its last report
    transfers_.clear();
  }
}

CVMManager::~CVMManager() {
  EndWork();
  UnregisterManager(selfId_);
  std::lock_guard<std::mutex> g(xferMu_);
  for (auto& t : transfers_)
    if (t->file) std::fclose(t->file);
  transfers_.clear();
}

uint32_t CVMManager::RegisterManager(std::shared_ptr<VMCallbackGate> gate) {
  Registry& r = g_registry;
  std::lock_guard<std::mutex> g(r.mu);
  uint32_t id = ++r.nextId;
  if (id == 0) id = ++r.nextId;
  r.managers[id] = std::move(gate);
  return id;
}

void CVMManager::UnregisterManager(uint32_t id) {
  Registry& r = g_registry;
  std::lock_guard<std::mutex> g(r.mu);
  r.managers.erase(id);
}

std::shared_ptr<VMCallbackGate> CVMManager::GateOf(uint32_t id) {
  Registry& r = g_registry;
  std::lock_guard<std::mutex> g(r.mu);
  const auto it = r.managers.find(id);
  return it == r.managers.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Festra's callbacks (on its receive thread). The manager may go inside any call it makes out of
// them to the client: after the last one, they touch nothing of it.

void CVMManager::StateCallback(void* blockOrNumber) {
  if (reinterpret_cast<uintptr_t>(blockOrNumber) < 4096) return;  // a plain number of version 2
  const auto* block = static_cast<const VMIFConnectBlock*>(blockOrNumber);
  Entered entered(GateOf(block->user));
  if (CVMManager* self = entered.owner()) self->OnConnectionState(block);
}

void CVMManager::ListCallback(const char* text, int32_t length, VMIFListBlock* block) {
  if (block == nullptr) return;
  Entered entered(GateOf(block->user));
  if (CVMManager* self = entered.owner()) self->OnListEntry(text, length, block);
}

void CVMManager::DataCallback(const uint8_t* data, int32_t length, VMIFDataBlock* block) {
  if (block == nullptr) return;
  auto* t = reinterpret_cast<Transfer*>(block);  // every block the manager registers heads a Transfer
  Entered entered(t->gate);
  if (CVMManager* self = entered.owner()) {
    self->OnData(t, data, length);
    return;
  }
  // Left to Festra by a manager that has gone: its last report frees it and its file.
  if (t->block.status == VMIF_DATA_END || t->block.status == VMIF_DATA_STOP) {
    t->RemoveSaveFile();
    delete t;
  }
}

void CVMManager::OnConnectionState(const VMIFConnectBlock* block) {
  if (!services_) return;
  switch (block->state) {
    case VMIF_STATE_GREETED:
      Notify(A_VM_SERVICE_VMSRVCONNECT_OK);
      break;
    case VMIF_STATE_NEW_DATA: {
      const std::string updated = Text(block->updatedExtension);
      wrapper_->MsgList(&listBlock_, updated.empty() ? nullptr : updated.c_str());
      break;
    }
    case VMIF_STATE_POST_OFFICE: {
      std::lock_guard<std::mutex> g(msgMu_);
      postOfficeRoot_ = std::string(1, static_cast<char>('A' + block->postOffice)) + ":";
      mailboxState_ = 1;
      break;
    }
    case VMIF_STATE_MAILBOX_IN_USE: {
      int32_t expected = 0;
      if (mailboxState_.compare_exchange_strong(expected, 2)) {
        Notify(A_VM_SERVICE_MAILBOX_INUSE);
      } else {
        mailboxState_ = 2;
      }
      break;
    }
    case VMIF_STATE_MAILBOX_RELEASED:
      mailboxState_ = 3;
      break;
    case VMIF_STATE_DISCONNECTED:
      Notify(A_VM_SERVICE_FAILED_VMSRVCONNECT);
      break;
    default:
      break;
  }
}

void CVMManager::OnListEntry(const char* text, int32_t length, VMIFListBlock* block) {
  if (block != &listBlock_) return;
  const std::shared_ptr<VMSessionServices> services = services_;
  std::string extension = Text(block->extension);
  if (extension.empty()) extension = extension_;
  // The new list is gathered apart and replaces the mailbox's messages whole at its end, so that
  // a reader never sees it half built.
  if (block->status == VMIF_LIST_BEGIN) pendingList_.clear();
  if (length > 0 && text != nullptr) {
    const std::string name(text, strnlen(text, static_cast<size_t>(length)));
    VMIFMsgInfo info{};
    wrapper_->MsgInfo(name.c_str(), &info);
    if (name.find(".v.") != std::string::npos && info.type != A_VMTYPE_DELETED) {
      VMMessageRecord r{};
      CopyText(r.fileName, sizeof r.fileName, name);
      CopyText(r.messageId, sizeof r.messageId, name.substr(0, name.rfind('.')));
      CopyText(r.time, sizeof r.time, Text(info.timeText));
      r.type = info.type;
      r.flags = block->external;
      CopyText(r.callerId, sizeof r.callerId, Text(block->callerId));
      CopyText(r.callerName, sizeof r.callerName, Text(block->callerName));
      CopyText(r.callerPad, sizeof r.callerPad, Text(block->callerPad));
      r.rate = block->rate;
      r.duration = block->duration;
      CopyText(r.extension, sizeof r.extension, extension);
      pendingList_.push_back(r);
    }
  }
  if (block->status == VMIF_LIST_END) {
    size_t count;
    {
      std::lock_guard<std::mutex> g(msgMu_);
      std::erase_if(messages_, [&](const VMMessageRecord& r) { return Text(r.extension) == extension; });
      // The last listed comes first.
      messages_.insert(messages_.begin(), pendingList_.rbegin(), pendingList_.rend());
      count = messages_.size();
    }
    pendingList_.clear();
    if (services) {
      services->NotifyServiceState(A_VM_SERVICE_UPDATE_MESSAGELIST);
      services->NotifyUpdate(static_cast<int32_t>(count));
    }
  }
}

void CVMManager::RemoveMessages(const std::string* extension) {
  std::lock_guard<std::mutex> g(msgMu_);
  if (extension == nullptr) {
    messages_.clear();
    return;
  }
  std::erase_if(messages_, [&](const VMMessageRecord& r) { return Text(r.extension) == *extension; });
}

void CVMManager::Notify(int32_t state) {
  if (const std::shared_ptr<VMSessionServices> services = services_) services->NotifyServiceState(state);
}

void CVMManager::UpdateMwi() {
  try {
    if (services_) services_->UpdateMwi(extension_);
  } catch (...) {
  }
}

HRESULT CVMManager::FireVMCmdResult(int32_t type, int32_t state, const std::string* fileName,
                                    const std::string* extension, int32_t value) {
  const std::shared_ptr<VMSessionServices> services = services_;
  if (!services) return 0;
  std::string file, ext;
  {
    std::lock_guard<std::mutex> g(xferMu_);
    file = fileName ? *fileName : playFileName_;
    ext = extension ? *extension : playExtension_;
  }
  return services->NotifyCommandResult(type, state, file, ext, value);
}

std::vector<VMMessageRecord> CVMManager::Messages() {
  std::lock_guard<std::mutex> g(msgMu_);
  return messages_;
}

bool CVMManager::FindMessage(IVMInfo* info, VMMessageRecord* out) {
  const std::string file = ReadText(info, &IVMInfo::get_FileName);
  const std::string ext = ReadText(info, &IVMInfo::get_Extension);
  if (!PlainName(file) || !PlainName(ext)) return false;
  std::lock_guard<std::mutex> g(msgMu_);
  for (const VMMessageRecord& r : messages_) {
    if (Text(r.fileName) == file && Text(r.extension) == ext) {
      *out = r;
      return true;
    }
  }
  return false;
}

std::string CVMManager::MailboxPath(const std::string& extension, const char* folder, const std::string& file) {
  std::string root;
  {
    std::lock_guard<std::mutex> g(msgMu_);
    root = postOfficeRoot_;
  }
  return root + "\\postoffice\\mailbox\\" + MailboxFolder(extension) + "\\" + folder + "\\" + file;
}

// ---------------------------------------------------------------------------------------------
// The message list

HRESULT CVMManager::get_ExtNumber(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = platform::com::BstrFromAnsi(extension_);
  return S_OK;
}

HRESULT CVMManager::get_VMServerIPAddr(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  try {
    *pVal = platform::com::BstrFromAnsi(server_);
    return S_OK;
  } catch (...) {
    LogException("CVMManager", "get_VMServerIPAddr");
    return E_FAIL;
  }
}

HRESULT CVMManager::get_VMMember(VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(msgMu_);
  VariantInit(pVal);
  if (messages_.empty()) return S_OK;
  ComPtr<ComObject<CEnumVMMember>> members;
  HRESULT hr = platform::com::CreateObject(&members);
  if (FAILED(hr)) return hr;
  for (const VMMessageRecord& r : messages_) {
    ComPtr<ComObject<CVMInfo>> info;
    hr = platform::com::CreateObject(&info);
    if (FAILED(hr)) {
      VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CVMManager::get_VMMember");
      return hr;
    }
    info->Set(r);
    members->Add(info.Get());
  }
  pVal->vt = VT_DISPATCH;
  pVal->pdispVal = static_cast<IDispatch*>(static_cast<IEnumVMMember*>(members.Get()));
  pVal->pdispVal->AddRef();
  return S_OK;
}

HRESULT CVMManager::EnumVM(IEnumVM** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  try {
    VARIANT members;
    if (FAILED(get_VMMember(&members))) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Failed to Create IEnumVMMember on CVMManager::EnumVM");
      return E_OUTOFMEMORY;
    }
    std::vector<IVMInfo*> items;
    if (members.vt == VT_EMPTY) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "no Voice mail");
    } else {
      ComPtr<IEnumVMMember> collection;
      members.pdispVal->QueryInterface(IID_IEnumVMMember, collection.PutVoid());
      VariantClear(&members);
      LONG count = 0;
      if (collection) collection->get_Count(&count);
      for (LONG i = 1; i <= count; ++i) {
        platform::com::Variant item;
        collection->item(i, item.Out());
        IVMInfo* info = nullptr;
        if (item.Get().vt == VT_DISPATCH && item.Get().pdispVal)
          item.Get().pdispVal->QueryInterface(IID_IVMInfo, reinterpret_cast<void**>(&info));
        if (info) items.push_back(info);
      }
    }
    const HRESULT hr = platform::com::CreateEnumerator<IEnumVM>(items.data(), items.size(), ppEnum);
    for (IVMInfo* i : items) i->Release();
    if (FAILED(hr)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CVMManager::EnumVM: Init method of CComEnum failed. hr = 0X%0X",
              static_cast<unsigned>(hr));
      return E_FAIL;
    }
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CVMManager::EnumVM");
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// Delete, mark saved, forward

HRESULT CVMManager::Delete(IVMInfo* pVMInfo) {
  if (pVMInfo == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!IsAvailable(A_VM_ACTION_DELETE)) return S_OK;
  VMMessageRecord r;
  if (!FindMessage(pVMInfo, &r)) return E_FAIL;
  std::lock_guard<std::mutex> g(xferMu_);
  if (deleting_) return S_OK;
  deleting_ = true;
  // The thread is joined before the manager goes, so it may use the manager.
  StartWorker([this, file = Text(r.fileName), ext = Text(r.extension)] {
    if (wrapper_) wrapper_->DeleteMsg(file.c_str(), ext.c_str());
    {
      std::lock_guard<std::mutex> lock(xferMu_);
      deleting_ = false;
    }
    UpdateMwi();
  });
  return S_OK;
}

HRESULT CVMManager::ChangeTypeToSaved(IVMInfo* pVMInfo) {
  if (pVMInfo == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  VMMessageRecord r;
  if (!FindMessage(pVMInfo, &r)) return E_FAIL;
  const std::string ext = Text(r.extension);
  if (wrapper_) wrapper_->ChangeToSaveMsg(r.fileName, ext.empty() ? nullptr : ext.c_str());
  UpdateMwi();
  return S_OK;
}

HRESULT CVMManager::Forward(IVMInfo* pVMInfo, VARIANT_BOOL bIsAddNote, IADistributeListEntry* pVal) {
  if (pVMInfo == nullptr || pVal == nullptr || !services_) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  HRESULT result = S_OK;
  const bool noteFlag = (static_cast<uint16_t>(bIsAddNote)) != 0;
  bool armed = false;
  try {
    if (!LineAllowsForward(services_->OwnLineState()))
      return ReportError("VMManager", IID_IVMManager, 119, static_cast<HRESULT>(0x8004A00C));
    VMMessageRecord r;
    if (!FindMessage(pVMInfo, &r)) return E_FAIL;
    const std::string file = Text(r.fileName), ext = Text(r.extension);
    const int32_t pad = services_->FindLinePadByNumber(ext);
    char answer[kPathAnswer] = {};
    // A failed path request sends nothing, and says so.
    if (!wrapper_ || wrapper_->GetFileName(file.c_str(), answer, sizeof answer, ext.c_str()) != 0) return E_FAIL;
    DistributionListEntry entry;
    result = ReadDistributionEntry(pVal, &entry);
    if (FAILED(result)) return result;
    armed = services_->HasSoftphone() && noteFlag;
    if (armed) services_->SetAutoAnswer(true);
    const std::string path = MailboxPath(ext, "inbox", file);
    result = services_->SendVm(path, static_cast<uint16_t>(bIsAddNote) == 0xFFFF, entry, pad);
    if (result < 0 && armed) services_->SetAutoAnswer(false);
  } catch (...) {
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Watched workgroups

HRESULT CVMManager::GetVMMonitorWGList(IAVMMonitorWGList** ppVMMonitorList) {
  if (ppVMMonitorList == nullptr) return E_POINTER;
  *ppVMMonitorList = nullptr;
  try {
    ComPtr<ComObject<CAVMMonitorWGList>> list;
    const HRESULT hr = platform::com::CreateObject(&list);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(watchMu_);
    for (const auto& [pad, watched] : watch_)
      if (watched) list->AddEntry(pad);
    return list->QueryInterface(IID_IAVMMonitorWGList, reinterpret_cast<void**>(ppVMMonitorList));
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CVMManager::GetVMMonitorWGList()");
    return E_FAIL;
  }
}

HRESULT CVMManager::SetVMMonitorWGList(IAVMMonitorWGList* pVMMonitorList) {
  if (pVMMonitorList == nullptr) return E_POINTER;
  if (!services_) return E_FAIL;
  std::lock_guard<std::mutex> g(watchMu_);
  LONG count = 0;
  const HRESULT result = pVMMonitorList->get_Count(&count);
  if (FAILED(result)) return result;
  try {
    for (auto& [pad, watched] : watch_) watched = false;
    for (LONG i = 0; i < count; ++i) {
      LONG pad = 0;
      if (SUCCEEDED(pVMMonitorList->GetEntry(i, &pad))) watch_[pad] = true;
    }
    std::string text;
    std::map<int32_t, VMSessionServices::LineInfo> lines;
    for (auto& [pad, watched] : watch_) {
      VMSessionServices::LineInfo line = services_->Line(pad, watched);
      lines[pad] = line;
      if (!watched || !line.exists || line.type != kLineWorkgroup) continue;
      if (line.vmAccess) {
        if (!text.empty()) text += ";";
        text += line.number;
      } else {
        watched = false;
      }
    }
    if (wrapper_) wrapper_->MonitorWg(text.c_str());
    bool changed = false;
    for (const auto& [pad, watched] : watch_) {
      const VMSessionServices::LineInfo& line = lines[pad];
      if (line.exists && line.type == kLineWorkgroup) {
        if (watched) {
          if (wrapper_) wrapper_->MsgList(&listBlock_, line.number.c_str());
          CurrentClock().SleepMs(timings_.watchListPauseMs);
        } else {
          RemoveMessages(&line.number);
          changed = true;
        }
      } else if (!line.exists && !watched) {
        RemoveMessages(nullptr);
        changed = true;
      }
    }
    if (changed) Notify(A_VM_SERVICE_UPDATE_MESSAGELIST);
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CVMManager::SetVMMonitorWGList()");
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Playing and saving

HRESULT CVMManager::get_PlayerType(A_VM_PLAYER_TYPE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<A_VM_PLAYER_TYPE>(playerType_.load());
  return S_OK;
}

HRESULT CVMManager::put_PlayerType(A_VM_PLAYER_TYPE newVal) {
  playerType_ = newVal;
  return S_OK;
}

HRESULT CVMManager::IsAvailableAction(A_VM_ACTION_TYPE nActionType, VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = IsAvailable(nActionType) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

bool CVMManager::IsAvailable(int32_t action) {
  bool haveBlock, active;
  {
    std::lock_guard<std::mutex> g(xferMu_);
    haveBlock = current_ != nullptr;
    active = transferActive_;
  }
  if (playerType_.load() == A_VM_PLAYER_TYPE_HANDSET) {
    if (haveBlock || !services_ || action < A_VM_ACTION_DELETE || action > A_VM_ACTION_FASTFORWARD) return false;
    switch (action) {
      case A_VM_ACTION_DELETE:
      case A_VM_ACTION_SAVEAS:
        return mailboxState_.load() != 2;
      case A_VM_ACTION_STOP:
      case A_VM_ACTION_REWIND:
      case A_VM_ACTION_FASTFORWARD: {
        const int32_t s = services_->OwnLineState();
        return s == kLineVm || s == kLinePlay;
      }
      default: {
        const int32_t s = services_->OwnLineState();
        return s == kLineIdle || s == kLineOffHook || s == kLineSoftOffHook || s == kLineHfdtdIdle ||
               s == kLinePlayStop;
      }
    }
  }
  if (!player_) return false;
  if (active) return action == A_VM_ACTION_STOP;
  const int32_t state = player_->GetState();
  if (state == CRealPlayer::kClosed) {
    if (haveBlock) return action == A_VM_ACTION_STOP;
    return action == A_VM_ACTION_DELETE || action == A_VM_ACTION_SAVEAS || action == A_VM_ACTION_RETURNCALL ||
           action == A_VM_ACTION_PLAY || action == A_VM_ACTION_VMFORWARD;
  }
  if (state == CRealPlayer::kOpen)
    return action == A_VM_ACTION_STOP || action == A_VM_ACTION_REWIND || action == A_VM_ACTION_FASTFORWARD;
  return false;
}

HRESULT CVMManager::PlayEx(IVMInfo* pVMInfo, BSTR bstrSaveFileName) {
  if (pVMInfo == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  VMMessageRecord r;
  if (!FindMessage(pVMInfo, &r)) return E_FAIL;
  const std::string id = Text(r.messageId);
  const std::string save = bstrSaveFileName ? platform::com::BstrToAnsi(bstrSaveFileName) : std::string();
  if (id != currentMessageId_) {
    if (IsAvailable(A_VM_ACTION_STOP)) StopVoiceMail(false);
    currentMessageId_ = id;
  } else if (IsAvailable(A_VM_ACTION_STOP)) {
    StopVoiceMail(true);
    return S_OK;
  }
  StartPlay(r, save);
  return S_OK;
}

void CVMManager::StartPlay(const VMMessageRecord& message, const std::string& saveFileName) {
  const std::string fileName = Text(message.fileName), extension = Text(message.extension);
  const int32_t type = playerType_.load();
  if (type == A_VM_PLAYER_TYPE_HANDSET) {
    // A play still waiting for its voice files is not waited for: it plays nothing when they come
    // (the server answers path requests in turn, so its answer still goes to it).
    std::lock_guard<std::mutex> g(xferMu_);
    playFileName_ = fileName;
    playExtension_ = extension;
    playQueue_.clear();
    handsetWaiting_ = ++handsetPlay_;
    StartWorker([this, play = handsetWaiting_, fileName, extension] { HandsetPlay(play, fileName, extension); });
    return;
  }
  if (type != A_VM_PLAYER_TYPE_REALPLAY || !IsAvailable(A_VM_ACTION_PLAY)) return;
  if (services_ && services_->HasSoftphone()) {
    const int32_t s = services_->OwnLineState();
    if (s != kLineIdle && s != kLineOffHook && s != kLineHfdtdIdle && s != kLinePlayStop) return;
  }
  if (saveFileName.empty() && player_->CompletedName() == fileName) {
    // The whole message is still in the player: it plays again without a new transfer.
    FireVMCmdResult(A_VM_CMD_PLAY, A_VM_CMDSTATE_END, nullptr, nullptr, 0);
    player_->StartThread();
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->fileName = fileName;
  t->saveFileName = saveFileName;
  t->fileLimit = SaveFileLimit(message);
  if (saveFileName.empty()) player_->Reset(fileName);
  if (!StartTransfer(std::move(t), extension))
    FireVMCmdResult(A_VM_CMD_PLAY, A_VM_CMDSTATE_ERROR, &fileName, nullptr, 0);
}

bool CVMManager::StartTransfer(std::unique_ptr<Transfer> t, const std::string& extension) {
  if (!wrapper_ || dataCallbackId_ == 0) return false;
  if (!WithinVoiceMailEvent()) {
    // Festra takes one transfer at a time: one that was stopped holds it until the server has
    // answered the cancel (at once, unless the server is stuck).
    std::unique_lock<std::mutex> g(xferMu_);
    platform::com::WaitPumpingUntil(xferCv_, g, DeadlineAfter(timings_.previousTransferMs), [&] {
      return std::none_of(transfers_.begin(), transfers_.end(), [](const auto& p) { return p->registered; });
    });
  }
  t->gate = gate_;
  t->block.dataCallback = dataCallbackId_;
  CopyText(t->block.fileName, sizeof t->block.fileName, t->fileName);
  Transfer* raw = t.get();
  {
    std::lock_guard<std::mutex> g(xferMu_);
    transfers_.push_back(std::move(t));
    current_ = raw;
  }
  {
    std::lock_guard<std::mutex> g(gate_->mu);
    ++gate_->held;
  }
  if (wrapper_->MsgData(&raw->block, extension.c_str(), 0) == 0) return true;
  // Not registered with Festra: it goes at once.
  {
    std::lock_guard<std::mutex> g(gate_->mu);
    --gate_->held;
  }
  gate_->cv.notify_all();
  std::lock_guard<std::mutex> g(xferMu_);
  if (current_ == raw) current_ = nullptr;
  transferActive_ = false;
  std::erase_if(transfers_, [&](const std::unique_ptr<Transfer>& p) { return p.get() == raw; });
  xferCv_.notify_all();
  return false;
}

CVMManager::Transfer::~Transfer() {
  if (folder >= 0) ::close(folder);
}

void CVMManager::Transfer::RemoveSaveFile() {
  if (file != nullptr) std::fclose(std::exchange(file, nullptr));
  if (created && folder >= 0) ::unlinkat(folder, leaf.c_str(), 0);
  created = false;
}

HRESULT CVMManager::SaveData(IVMInfo* pVMInfo, BSTR bstrSaveFileName) {
  if (pVMInfo == nullptr || bstrSaveFileName == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool busy = false;
  if (playerType_.load() == A_VM_PLAYER_TYPE_HANDSET) {
    std::lock_guard<std::mutex> g(xferMu_);
    busy = current_ != nullptr;
  } else {
    busy = !IsAvailable(A_VM_ACTION_SAVEAS);
  }
  // Nothing is started: the client hears so.
  if (busy)
    return ReportErrorText("VMManager", IID_IVMManager,
                           "another voice-mail transfer or playback is under way",
                           HRESULT_FROM_WIN32(ERROR_BUSY));
  VMMessageRecord r;
  if (!FindMessage(pVMInfo, &r)) return E_FAIL;
  auto t = std::make_unique<Transfer>();
  t->save = true;
  t->fileName = Text(r.fileName);
  t->saveFileName = platform::com::BstrToAnsi(bstrSaveFileName);
  if (t->saveFileName.empty()) return E_INVALIDARG;
  t->fileLimit = SaveFileLimit(r);
  return StartTransfer(std::move(t), Text(r.extension)) ? S_OK : E_FAIL;
}

bool CVMManager::Convert(Transfer* t, const uint8_t* data, int32_t length, std::vector<uint8_t>* out) {
  out->assign(kOutputBytes, 0);
  ConversionBlock c;
  c.input = data;
  c.inputLength = length;
  c.output = out->data();
  c.outputCapacity = kOutputBytes;
  c.file = t->file;
  c.phase = t->phase;
  const int ok = t->block.rate == 32 ? ConvertAdpcmChunk(&c) : ConvertMuLawChunk(&c);
  if (!ok) return false;
  out->resize(static_cast<size_t>(c.outputLength));
  return true;
}

void CVMManager::EndTransfer(Transfer* t) {
  {
    std::lock_guard<std::mutex> g(xferMu_);
    if (current_ == t) {
      current_ = nullptr;
      transferActive_ = false;
    }
    // Festra's last report for the block: now it may go.
    std::erase_if(transfers_, [&](const std::unique_ptr<Transfer>& p) { return p.get() == t; });
    xferCv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(gate_->mu);
    --gate_->held;
  }
  gate_->cv.notify_all();
}

void CVMManager::IntoPlayer(Transfer* t, const std::function<void()>& act) {
  std::lock_guard<std::recursive_mutex> p(playerMu_);
  {
    std::lock_guard<std::mutex> g(xferMu_);
    if (current_ != t) return;
  }
  act();
}

void CVMManager::OnData(Transfer* t, const uint8_t* data, int32_t length) {
  const int32_t status = t->block.status;
  const bool last = status == VMIF_DATA_END || status == VMIF_DATA_STOP;
  const bool toFile = !t->saveFileName.empty();
  // The end of a message played goes into the player while the transfer is still the current one.
  if (status == VMIF_DATA_END && !toFile && player_) IntoPlayer(t, [&] { player_->Enqueue(nullptr, 0, false); });
  bool isCurrent;
  {
    std::lock_guard<std::mutex> g(xferMu_);
    isCurrent = current_ == t;
    if (last) {
      // Festra lets go of the block with this report. The transfer stops being the current one
      // before the client hears of its end, so that the client may start the next one from there.
      t->registered = false;
      if (current_ == t) {
        current_ = nullptr;
        transferActive_ = false;
      }
      xferCv_.notify_all();
    } else if (isCurrent && (status == VMIF_DATA_START || status == VMIF_DATA_RESTART)) {
      transferActive_ = true;
    }
  }
  if (!isCurrent || !player_) {
    // A transfer given up (by a stop or the manager's end; reported then): nothing more of it is
    // written or told, and its last report lets it go.
    if (last) LastReport(t, -1, false);
    return;
  }
  const int32_t type = t->save ? A_VM_CMD_SAVE : A_VM_CMD_PLAY;
  const std::string* name = t->save ? &t->saveFileName : &t->fileName;
  // Each case makes its call out to the client last (LastReport excepted): the client may let go
  // of the manager in it. The file is touched only under its lock, and not once the transfer was
  // given up meanwhile.
  switch (status) {
    case VMIF_DATA_START: {
      t->phase = kConvertFirst;
      if (!toFile) {
        IntoPlayer(t, [&] { player_->SetStartAtEnd(false); });
      } else {
        std::unique_lock<std::mutex> f(t->fileMu);
        if (t->givenUp) break;
        // A file that exists is not overwritten by accident of a failed open: only a file this
        // transfer created is ever removed.
        t->file = OpenSaveFile(t->saveFileName, &t->folder, &t->leaf);
        t->created = t->file != nullptr;
        if (!t->created) {
          t->failed = true;  // told here; its stop report tells nothing more
          f.unlock();
          wrapper_->MsgDataCancel(&t->block);
          FireVMCmdResult(A_VM_CMD_SAVE, A_VM_CMDSTATE_STOP, name, nullptr, 0);
          break;
        }
      }
      FireVMCmdResult(type, A_VM_CMDSTATE_START, name, nullptr, 0);
      break;
    }
    case VMIF_DATA_RESTART:
      t->phase = kConvertRestart;
      if (!toFile) IntoPlayer(t, [&] { player_->Enqueue(nullptr, 0, true); });
      break;
    case VMIF_DATA_AUDIO: {
      std::vector<uint8_t> out;
      bool written = true;
      {
        std::lock_guard<std::mutex> f(t->fileMu);
        if (t->givenUp || t->failed || (toFile && t->file == nullptr)) break;
        if (data == nullptr || !Convert(t, data, length, &out)) break;
        t->phase = kConvertContinue;
        if (toFile && !WriteFile(t, out)) {
          DiscardFile(t);
          written = false;
        }
      }
      if (!written) {
        wrapper_->MsgDataCancel(&t->block);
        FireVMCmdResult(type, A_VM_CMDSTATE_ERROR, name, nullptr, 0);
        break;
      }
      if (!toFile) IntoPlayer(t, [&] { player_->Enqueue(out.data(), static_cast<int32_t>(out.size()), false); });
      FireVMCmdResult(type, A_VM_CMDSTATE_CONTINUE, name, nullptr, static_cast<int32_t>(out.size()));
      break;
    }
    case VMIF_DATA_END: {
      int32_t state = A_VM_CMDSTATE_END;
      {
        std::lock_guard<std::mutex> f(t->fileMu);
        if (t->failed || t->givenUp) {
          state = -1;
        } else if (toFile && (t->file == nullptr || !FinishFile(t))) {
          // A save whose file was never made (its start never came) or could not be finished did
          // not become whole.
          DiscardFile(t);
          state = A_VM_CMDSTATE_ERROR;
        }
      }
      LastReport(t, state, state == A_VM_CMDSTATE_END && t->save);
      break;
    }
    case VMIF_DATA_STOP: {
      bool told;
      {
        std::lock_guard<std::mutex> f(t->fileMu);
        t->RemoveSaveFile();
        told = t->failed || t->givenUp;
      }
      LastReport(t, told ? -1 : A_VM_CMDSTATE_STOP, false);
      break;
    }
    default:
      break;
  }
}

void CVMManager::LastReport(Transfer* t, int32_t state, bool updateMwi) {
  const std::shared_ptr<VMCallbackGate> gate = t->gate;
  if (state >= 0) {
    const std::string* name = t->save ? &t->saveFileName : &t->fileName;
    FireVMCmdResult(t->save ? A_VM_CMD_SAVE : A_VM_CMD_PLAY, state, name, nullptr, 0);
    // A client that let go of the manager within that call, on this thread, has ended it there:
    // the transfer was left alone and goes here, and nothing of the manager is touched.
    std::lock_guard<std::mutex> g(gate->mu);
    if (gate->owner == nullptr) {
      delete t;
      return;
    }
  }
  EndTransfer(t);
  if (updateMwi) UpdateMwi();
}

bool CVMManager::WriteFile(Transfer* t, const std::vector<uint8_t>& out) {
  if (t->written + out.size() > t->fileLimit || std::fwrite(out.data(), 1, out.size(), t->file) != out.size())
    return false;
  t->written += out.size();
  return true;
}

bool CVMManager::FinishFile(Transfer* t) {
  FILE* file = std::exchange(t->file, nullptr);
  ConversionBlock c;
  c.file = file;
  c.phase = kConvertFinish;
  if (t->block.rate == 32) {
    ConvertAdpcmChunk(&c);
  } else {
    ConvertMuLawChunk(&c);
  }
  // Cut to what was written; the header and every buffered byte on the disk.
  bool ok = std::fflush(file) == 0 && ::ftruncate(::fileno(file), static_cast<off_t>(t->written)) == 0 &&
            std::ferror(file) == 0;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

void CVMManager::DiscardFile(Transfer* t) {
  t->RemoveSaveFile();
  t->failed = true;
}

void CVMManager::GiveUpTransfer() {
  StopReport report;
  LetGoOfTransfer(&report);
  TellStop(report);
}

void CVMManager::TellStop(const StopReport& report) {
  if (report.tell) FireVMCmdResult(report.type, A_VM_CMDSTATE_STOP, &report.name, nullptr, 0);
}

bool CVMManager::LetGoOfTransfer(StopReport* report) {
  int32_t type;
  std::string name;
  bool tell;
  Transfer* t;
  {
    std::lock_guard<std::mutex> g(xferMu_);
    t = current_;
    if (t == nullptr) return false;
    current_ = nullptr;
    transferActive_ = false;
    xferCv_.notify_all();
    // The transfer is Festra's until its last report, which needs this lock to let it go.
    std::lock_guard<std::mutex> f(t->fileMu);
    t->RemoveSaveFile();
    tell = !t->failed;  // a failure was told already
    t->givenUp = true;
    type = t->save ? A_VM_CMD_SAVE : A_VM_CMD_PLAY;
    name = t->save ? t->saveFileName : t->fileName;
  }
  // The cancel is for this transfer only: once Festra has taken its end it changes nothing. Its
  // block is only compared there, never used: it may have gone meanwhile, and no other transfer
  // is registered in its place before this returns (that takes the manager lock, or the
  // manager's end, which this runs in).
  if (wrapper_) wrapper_->MsgDataCancel(&t->block);
  *report = StopReport{tell, type, std::move(name)};
  return true;
}

HRESULT CVMManager::Stop() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A handset play still waiting for its voice files (asked for during a save, say) never plays.
  bool stopped = GiveUpWaitingHandsetPlay();
  if (IsAvailable(A_VM_ACTION_STOP)) {
    StopVoiceMail(false);
    stopped = true;
  }
  // Nothing could be stopped: the client hears so.
  return stopped ? S_OK : S_FALSE;
}

bool CVMManager::GiveUpWaitingHandsetPlay() {
  std::lock_guard<std::mutex> g(xferMu_);
  if (handsetWaiting_ == 0 || handsetWaiting_ != handsetPlay_) return false;
  ++handsetPlay_;
  handsetWaiting_ = 0;
  playFileName_.clear();
  playExtension_.clear();
  return true;
}

bool CVMManager::StopVoiceMail(bool skip) {
  try {
    const int32_t type = playerType_.load();
    if (type == A_VM_PLAYER_TYPE_HANDSET) {
      if (!services_) return false;
      if (!skip) {
        std::lock_guard<std::mutex> g(xferMu_);
        playQueue_.clear();
        linePlayFinished_ = false;
        ++handsetPlay_;  // a play still asking for its voice files does not start
      }
      services_->PlayFile(A_MEDIA_METHOD_STOP, 0, nullptr, nullptr);
      if (skip) return true;
      // The line's end of play reaches the manager after the client has heard of the line's new
      // state, maybe on this very thread: its apartment runs such calls while it waits.
      std::unique_lock<std::mutex> g(xferMu_);
      platform::com::WaitPumpingUntil(xferCv_, g, DeadlineAfter(timings_.handsetStopMs),
                                      [&] { return linePlayFinished_; });
      return true;
    }
    if (type != A_VM_PLAYER_TYPE_REALPLAY) return false;
    StopReport report;
    {
      // The transfer goes first, so that nothing of it reaches the player once it has stopped.
      // The stop does not wait for the server's answer to the cancel (a stuck server gives none):
      // the client hears of it now, and the next transfer waits for Festra's place.
      std::lock_guard<std::recursive_mutex> p(playerMu_);
      if (LetGoOfTransfer(&report) || !skip) {
        player_->Stop();
      } else {
        player_->SkipToNextPart();
      }
    }
    TellStop(report);
    return true;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CVMManager::StopVoiceMail");
    return false;
  }
}

void CVMManager::HandsetPlay(uint64_t play, const std::string& file, const std::string& ext) {
  char answer[kPathAnswer] = {};
  bool answered = false;
  {
    // The plays' path requests go out one at a time; one no longer wanted when its turn comes
    // (a later play, a stop or the manager's end came meanwhile) sends none.
    std::lock_guard<std::mutex> turn(handsetPathMu_);
    bool wanted;
    {
      std::lock_guard<std::mutex> g(xferMu_);
      wanted = play == handsetPlay_;
    }
    answered = wanted && wrapper_ && PlainName(file) &&
               wrapper_->GetFileName(file.c_str(), answer, sizeof answer, ext.c_str()) == 0;
  }
  std::vector<std::string> queue;
  if (answered) {
    const std::string text(answer, strnlen(answer, sizeof answer));
    size_t start = 0;
    while (start <= text.size()) {
      const size_t end = std::min(text.find(';', start), text.size());
      const std::string piece = text.substr(start, end - start);
      if (!piece.empty()) queue.push_back(MailboxPath(ext, "vexavox", piece));
      start = end + 1;
    }
  }
  std::string first;
  {
    std::lock_guard<std::mutex> g(xferMu_);
    if (handsetWaiting_ == play) handsetWaiting_ = 0;
    // A later play, a stop or the manager's end came meanwhile: this one is no longer wanted.
    if (play != handsetPlay_) return;
    if (!queue.empty()) {
      playQueue_ = queue;
      first = playQueue_.front();
    }
  }
  if (!first.empty() && services_) {
    const bool armed = services_->HasSoftphone();
    if (armed) services_->SetAutoAnswer(true);
    if (services_->PlayFile(A_MEDIA_METHOD_PLAY, A_MEDIA_TYPE_VOICEFILE, "NONE", first.c_str()) < 0 && armed)
      services_->SetAutoAnswer(false);
  }
  std::lock_guard<std::mutex> g(xferMu_);
  if (play != handsetPlay_) return;
  playFileName_.clear();
  playExtension_.clear();
}

bool CVMManager::PlayNext() {
  std::string next;
  {
    std::lock_guard<std::mutex> g(xferMu_);
    linePlayFinished_ = true;
    xferCv_.notify_all();
    if (playQueue_.empty() || !services_) return false;
    playQueue_.erase(playQueue_.begin());
    if (playQueue_.empty()) return false;
    next = playQueue_.front();
  }
  return services_->PlayFile(A_MEDIA_METHOD_PLAY, A_MEDIA_TYPE_VOICEFILE, "NONE", next.c_str()) >= 0;
}

HRESULT CVMManager::Wind(bool back) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int32_t type = playerType_.load();
  if (type == A_VM_PLAYER_TYPE_HANDSET) {
    if (!services_ || services_->OwnLineState() != kLinePlay) return E_FAIL;
    return services_->SimChars(back ? "7" : "9");
  }
  if (type != A_VM_PLAYER_TYPE_REALPLAY || !player_) return E_FAIL;
  // An accepted skip is S_OK; a player whose device is not open refuses it.
  return (back ? player_->SkipBack() : player_->SkipForward()) ? S_OK : S_FALSE;
}

void CVMManager::OnPlayState(int32_t kind, int32_t state) { FireVMCmdResult(kind, state, nullptr, nullptr, 0); }

void CVMManager::OnPlayNext() { UpdateMwi(); }

}  // namespace vexacom
