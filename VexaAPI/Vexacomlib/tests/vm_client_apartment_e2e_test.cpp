// The voice-mail manager used as a script host or a UI thread uses it: a client in a
// single-threaded apartment with a dispatch event sink logs on at the simulated PBX, plays a
// message from the voice-mail server stand-in on the PC and on the handset, stops it and lets go
// of the manager, all on its one thread, while the library reports to that very thread (from its
// own threads and from within the client's calls).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "platform/audio/backend.h"
#include "platform/audio/memory_backend.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"
#include "vm_server.h"
#include "voicemail/vm_info.h"
#include "voicemail/vm_manager.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
namespace fs = std::filesystem;

constexpr uint32_t kNoHang = 10000;
constexpr int32_t kOwnPad = 100;
const std::string kMessage = "1231201100000.v.n";
const std::string kOtherMessage = "1231201110000.v.n";

// The client's sink, called through the session's dispatch interface: it keeps, in order, the
// voice-mail command results ("vm TYPE STATE"), the voice-mail service's states ("service STATE")
// and the own line's states ("line STATE").
class HeardSink final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IAEventNotification) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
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
    if (value.vt != VT_DISPATCH || value.pdispVal == nullptr) return S_OK;
    std::string line;
    if (type == A_VM_CMD_RESULT_EVENT) {
      ComPtr<IVMCmdResult> r;
      if (FAILED(value.pdispVal->QueryInterface(IID_IVMCmdResult, r.PutVoid()))) return S_OK;
      A_VM_COMMAND_TYPE command{};
      A_VM_COMMAND_STATE state{};
      r->get_CmdType(&command);
      r->get_CmdState(&state);
      line = "vm " + std::to_string(command) + " " + std::to_string(state);
      BSTR file = nullptr;
      LONG bytes = 0;
      if (SUCCEEDED(r->get_FileName(&file)) && file != nullptr && SUCCEEDED(r->get_Value(&bytes))) {
        std::lock_guard<std::mutex> g(mu_);
        files_.push_back(line + " " + platform::com::BstrToAnsi(file));
        values_.push_back(bytes);
      }
      SysFreeString(file);
    } else if (type == A_VMSERCICE_STATE_EVENT) {
      ComPtr<IVMEvent> e;
      if (FAILED(value.pdispVal->QueryInterface(IID_IVMEvent, e.PutVoid()))) return S_OK;
      A_VM_SERVICE_STATE state{};
      e->get_CurState(&state);
      line = "service " + std::to_string(state);
    } else if (type == A_LINE_STATE_CHANGED) {
      ComPtr<ILineEvent> e;
      if (FAILED(value.pdispVal->QueryInterface(IID_ILineEvent, e.PutVoid()))) return S_OK;
      LONG pad = 0;
      A_LINE_STATE state{};
      e->get_LinePad(&pad);
      e->get_CurState(&state);
      if (pad != kOwnPad) return S_OK;
      line = "line " + std::to_string(state);
    } else {
      return S_OK;
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      heard_.push_back(line);
      hook = onHeard;
    }
    if (hook) hook(line);
    return S_OK;
  }
  // Runs after each line was kept, on the thread that delivered it.
  void OnHeard(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    onHeard = std::move(hook);
  }
  bool Heard(const std::string& line) { return Count(line) > 0; }
  // Command results with the file they name ("vm TYPE STATE FILE"), in order.
  std::vector<std::string> Files() {
    std::lock_guard<std::mutex> g(mu_);
    return files_;
  }
  // The bytes that the results from index `from` on with this text told of.
  int64_t Bytes(const std::string& result, size_t from) {
    std::lock_guard<std::mutex> g(mu_);
    int64_t sum = 0;
    for (size_t i = from; i < files_.size(); ++i)
      if (files_[i] == result) sum += values_[i];
    return sum;
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<size_t>(std::count(heard_.begin(), heard_.end(), line));
  }
  ULONG Refs() const { return refs_.load(); }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex mu_;
  std::vector<std::string> heard_;
  std::vector<std::string> files_;
  std::vector<LONG> values_;
  std::function<void(const std::string&)> onHeard;
};

// The name of a test row that runs in the apartment it names.
std::string ApartmentName(const ::testing::TestParamInfo<DWORD>& info) {
  return info.param == COINIT_MULTITHREADED ? "Mta" : "Sta";
}

// Waits on a client's thread: pumping a single-threaded apartment, polling elsewhere.
bool WaitHere(const std::function<bool()>& done, uint32_t timeoutMs) {
  if (platform::com::IsSingleThreadedApartment()) return platform::com::PumpUntil(done, timeoutMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class VMClientApartment : public ::testing::Test {
 protected:
  void SetUp() override {
    timing_.responseWaitMs = 3000;
    timing_.heartbeatMs = 600000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    ASSERT_NE(link_.Start(), 0);
    SimLine own;
    own.pad = kOwnPad;
    own.number = "100";
    pbx_.AddLine(own);
    char pattern[] = "/tmp/vxvmsta.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    if (gate_) gate_->Open();
    vm_.reset();
    link_.Stop();
    SetSessionTiming(nullptr);
    fs::remove_all(root_);
  }

  // The voice-mail server with one message of `bytes` bytes in the own mailbox, listed with
  // `meta`; with `gate`, the server holds its audio where the gate says.
  void StartVoiceMail(size_t bytes, uint32_t chunkDelayMs = 0, const std::string& meta = "",
                      std::unique_ptr<vmserver::ChunkGate> gate = nullptr) {
    AddMessage(kMessage, bytes, meta);
    vmserver::Options o;
    o.port = 0;
    o.root = root_.string();
    o.chunkSize = 1000;
    o.chunkDelayMs = chunkDelayMs;
    gate_ = std::move(gate);
    if (gate_) o.beforeChunk = gate_->Hook();
    o.beforePathAnswer = beforePathAnswer_;
    vm_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(vm_->Start());
  }

  void AddMessage(const std::string& name, size_t bytes, const std::string& meta) {
    fs::create_directories(root_ / "100");
    std::ofstream(root_ / "100" / name, std::ios::binary) << std::string(bytes, '\x55');
    if (!meta.empty()) std::ofstream(root_ / "100" / (name + ".meta")) << meta;
    ++listed_;
  }

  // The listed message of that name, for the client to name it.
  ComPtr<IVMInfo> Info(IVMManager* manager, const std::string& name) {
    for (const VMMessageRecord& r : static_cast<CVMManager*>(manager)->Messages()) {
      if (r.fileName != name) continue;
      ComPtr<ComObject<CVMInfo>> info;
      if (platform::com::CreateObject(&info) != S_OK) return nullptr;
      info->Set(r);
      ComPtr<IVMInfo> typed;
      info->QueryInterface(IID_IVMInfo, typed.PutVoid());
      return typed;
    }
    return nullptr;
  }

  // On a thread of its own that is a single-threaded apartment: logs on, advises the sink, makes
  // the session's voice-mail manager with `type` and lists the message; then runs `use` with it;
  // then takes the sink off and disposes of the session. `use` may let go of the manager.
  void AsClient(A_VM_PLAYER_TYPE type, const std::function<void(ComPtr<IVMManager>&, IVMInfo*)>& use,
                DWORD apartment = COINIT_APARTMENTTHREADED) {
    std::thread client([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, apartment), S_OK);
      {
        ComPtr<ComObject<CAAccess>> access;
        ASSERT_EQ(platform::com::CreateObject(&access), S_OK);
        ASSERT_EQ(access->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
        ASSERT_EQ(access->put_Port(link_.Port()), S_OK);
        ComPtr<IASession> session;
        ASSERT_EQ(
            access->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session.GetAddressOf()),
            S_OK);
        ASSERT_EQ(session->put_EventFilter1(-1), S_OK);
        ASSERT_EQ(session->put_EventFilter2(0x800), S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(session->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification, point.GetAddressOf()), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(static_cast<IDispatch*>(&sink_), &cookie), S_OK);

        auto* s = static_cast<CASession*>(session.Get());
        ComPtr<ComObject<CVMManager>> manager;
        ASSERT_EQ(platform::com::CreateObject(&manager), S_OK);
        VMManagerTimings t;
        t.previousTransferMs = 5000;
        t.player.stopMs = 5000;
        ASSERT_TRUE(manager->Init(MakeSessionVMServices(s), "127.0.0.1", vm_->Port(), "100",
                                  fs::path(FESTRA_SO).parent_path().string(), t));
        SetSessionVoiceMailManager(s, manager.Get());
        ASSERT_EQ(manager->put_PlayerType(type), S_OK);
        ASSERT_TRUE(WaitHere([&] { return sink_.Heard("service 6"); }, kNoHang));
        vm_->SendLine("UPDATEDATA=1 EXT=100");
        ASSERT_TRUE(WaitHere([&] { return manager->Messages().size() == listed_; }, kNoHang));
        ComPtr<IVMManager> typed;
        ASSERT_EQ(manager->QueryInterface(IID_IVMManager, typed.PutVoid()), S_OK);
        manager.Reset();
        ComPtr<IVMInfo> info = Info(typed.Get(), kMessage);
        ASSERT_TRUE(info);
        session_ = session.Get();
        use(typed, info.Get());
        typed.Reset();
        session_ = nullptr;

        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        EXPECT_EQ(session->Dispose(), S_OK);
      }
      platform::com::PumpPending();
      CoUninitialize();
    });
    client.join();
    EXPECT_EQ(sink_.Refs(), 0u);
  }

  static bool Available(IVMManager* m, A_VM_ACTION_TYPE action) {
    VARIANT_BOOL v = VARIANT_FALSE;
    return SUCCEEDED(m->IsAvailableAction(action, &v)) && v == VARIANT_TRUE;
  }

  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer link_;
  SimPbx pbx_{link_};
  fs::path root_;
  std::unique_ptr<vmserver::ChunkGate> gate_;  // outlives the server's sessions
  std::unique_ptr<vmserver::Server> vm_;
  HeardSink sink_;
  size_t listed_ = 0;
  IASession* session_ = nullptr;  // the client's, while it uses the manager
  std::function<void()> beforePathAnswer_;  // the server's, before each path answer
};

TEST_F(VMClientApartment, PcPlayerStopsWhileItsDeviceClosingReachesTheClient) {
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  backend->HoldPlayback(true);  // the device plays for as long as the test wants
  StartVoiceMail(6000);
  AsClient(A_VM_PLAYER_TYPE_REALPLAY, [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
    IVMManager* m = manager.Get();
    ASSERT_EQ(m->Play(info), S_OK);
    ASSERT_TRUE(platform::com::PumpUntil(
        [&] {
          return sink_.Heard("vm 0 0") && backend->WaitForBlocked("spk", 0) && Available(m, A_VM_ACTION_STOP);
        },
        kNoHang));
    // The device's close is reported to this thread while it stops the player.
    ASSERT_EQ(m->Stop(), S_OK);
    EXPECT_TRUE(sink_.Heard("vm 0 3"));
    EXPECT_FALSE(Available(m, A_VM_ACTION_STOP));
  });
}

// The sink is a plain dispatch object: an event fired on the client's own thread (a message still
// whole in the player plays again at once, and says so from within the call) reaches it through
// IDispatch, as the events from the library's threads do.
TEST_F(VMClientApartment, PlayingAgainReportsOnTheClientsOwnThread) {
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  StartVoiceMail(2000);
  AsClient(A_VM_PLAYER_TYPE_REALPLAY, [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
    IVMManager* m = manager.Get();
    ASSERT_EQ(m->Play(info), S_OK);
    ASSERT_TRUE(platform::com::PumpUntil(
        [&] { return sink_.Count("vm 0 0") == 1 && Available(m, A_VM_ACTION_PLAY); }, kNoHang));
    ASSERT_EQ(m->Play(info), S_OK);
    EXPECT_EQ(sink_.Count("vm 0 0"), 2u);
    ASSERT_TRUE(platform::com::PumpUntil([&] { return Available(m, A_VM_ACTION_PLAY); }, kNoHang));
  });
}

TEST_F(VMClientApartment, ReleaseDuringATransferLetsItsReportsThrough) {
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  StartVoiceMail(20000, 20);  // twenty chunks, one every 20 ms
  AsClient(A_VM_PLAYER_TYPE_REALPLAY, [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
    ASSERT_EQ(manager->Play(info), S_OK);
    ASSERT_TRUE(platform::com::PumpUntil([&] { return sink_.Heard("vm 0 1"); }, kNoHang));
    // The manager's end stops the transfer, whose last report comes to this thread meanwhile.
    manager.Reset();
    EXPECT_TRUE(sink_.Heard("vm 0 3"));
  });
}

// A script host lets go of the manager on its own thread while the manager saves a long message
// (twenty minutes of ADPCM): the release returns at once, whatever the save's state, the save's
// stop reaches the host's sink on that thread meanwhile, and no file is left.
struct HostRelease {
  const char* name;
  bool stall;  // the server holds the audio after its first chunk; else the audio flows
};

void PrintTo(const HostRelease& r, std::ostream* os) { *os << r.name; }

class VMClientApartmentRelease : public VMClientApartment, public ::testing::WithParamInterface<HostRelease> {};

TEST_P(VMClientApartmentRelease, DuringALongSaveReturnsAtOnce) {
  auto gate = std::make_unique<vmserver::ChunkGate>(1);
  if (GetParam().stall) gate->Shut();
  vmserver::ChunkGate* held = gate.get();
  StartVoiceMail(1200 * 4096, 0, "RATE=32\n", std::move(gate));
  const fs::path save = root_ / "long.wav";
  AsClient(A_VM_PLAYER_TYPE_REALPLAY, [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
    ASSERT_EQ(manager->SaveData(info, Bstr::FromUtf8(save.string()).Get()), S_OK);
    ASSERT_TRUE(platform::com::PumpUntil(
        [&] { return sink_.Heard("vm 1 1") && (GetParam().stall ? held->Held() : sink_.Count("vm 1 2") >= 5); },
        kNoHang));
    const auto start = std::chrono::steady_clock::now();
    manager.Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(sink_.Count("vm 1 3"), 1u);
    EXPECT_FALSE(sink_.Heard("vm 1 0"));
    EXPECT_FALSE(fs::exists(save));
  });
  held->Open();
  for (int i = 0; i < 1000 && vm_->Clients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vm_->Clients(), 0u) << "the connection closed";
}

INSTANTIATE_TEST_SUITE_P(VMClientApartment, VMClientApartmentRelease,
                         ::testing::Values(HostRelease{"MidAudio", false}, HostRelease{"WhileTheServerStalls", true}),
                         [](const ::testing::TestParamInfo<HostRelease>& info) { return std::string(info.param.name); });

// A client lets go of the manager from within one of its events: a save's start, one of its
// chunks, its end, the news that the message list was updated, or the end of a message played on
// the PC (told by the player's thread). In a single-threaded apartment the event runs on the
// client's own thread while the reporting thread waits for it; in the multithreaded one it runs
// on the reporting thread. Either way the release is back at once, the save ends once (stopped
// with its file removed, or whole when let go of at its end) and the connection closes.
struct EventRelease {
  const char* name;
  DWORD apartment;
  const char* event;  // as the sink keeps it
};

void PrintTo(const EventRelease& r, std::ostream* os) { *os << r.name; }

class VMClientEventRelease : public VMClientApartment, public ::testing::WithParamInterface<EventRelease> {};

TEST_P(VMClientEventRelease, ReturnsAtOnce) {
  const EventRelease row = GetParam();
  const std::string event = row.event;
  const bool play = event == "vm 0 3", save = event.rfind("vm 1 ", 0) == 0;
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  constexpr size_t kBytes = 20000;  // twenty chunks, one every 20 ms
  StartVoiceMail(kBytes, 20, "RATE=32\n");
  const fs::path file = root_ / "saved.wav";
  std::atomic<int64_t> tookMs{-1};
  AsClient(
      A_VM_PLAYER_TYPE_REALPLAY,
      [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
        std::atomic<IVMManager*> held{manager.Detach()};
        // The handler lets go of the manager once the client's own call has returned: a client
        // does not drop the reference it calls through (in the multithreaded apartment the event
        // may come while the call still returns).
        std::atomic<bool> called{false};
        sink_.OnHeard([&](const std::string& line) {
          if (line != event) return;
          while (!called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          IVMManager* m = held.exchange(nullptr);
          if (m == nullptr) return;
          const auto start = std::chrono::steady_clock::now();
          m->Release();
          tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
        });
        if (save) {
          ASSERT_EQ(held.load()->SaveData(info, Bstr::FromUtf8(file.string()).Get()), S_OK);
        } else if (play) {
          ASSERT_EQ(held.load()->Play(info), S_OK);
        } else {
          vm_->SendLine("UPDATEDATA=1 EXT=100");
        }
        called = true;
        EXPECT_TRUE(WaitHere([&] { return tookMs >= 0; }, kNoHang)) << "let go of within " << event;
        EXPECT_LT(tookMs, 1000);
        sink_.OnHeard(nullptr);
        if (IVMManager* m = held.exchange(nullptr)) m->Release();
      },
      row.apartment);
  for (int i = 0; i < 1000 && vm_->Clients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vm_->Clients(), 0u) << "the connection closed";
  if (!save) {
    EXPECT_FALSE(sink_.Heard("vm 1 1"));
  } else if (event == "vm 1 0") {
    EXPECT_EQ(sink_.Count("vm 1 0"), 1u);
    EXPECT_EQ(sink_.Count("vm 1 3"), 0u);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 44u + 4 * kBytes);
  } else {
    EXPECT_EQ(sink_.Count("vm 1 3"), 1u);
    EXPECT_EQ(sink_.Count("vm 1 0"), 0u);
    EXPECT_FALSE(fs::exists(file)) << "a save cut short leaves no file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    VMClientApartment, VMClientEventRelease,
    ::testing::Values(EventRelease{"StaAtTheSavesStart", COINIT_APARTMENTTHREADED, "vm 1 1"},
                      EventRelease{"StaWithinAChunk", COINIT_APARTMENTTHREADED, "vm 1 2"},
                      EventRelease{"StaAtTheSavesEnd", COINIT_APARTMENTTHREADED, "vm 1 0"},
                      EventRelease{"StaAtTheListsUpdate", COINIT_APARTMENTTHREADED, "service 2"},
                      EventRelease{"StaWhenItsPlayEnds", COINIT_APARTMENTTHREADED, "vm 0 3"},
                      EventRelease{"MtaAtTheSavesStart", COINIT_MULTITHREADED, "vm 1 1"},
                      EventRelease{"MtaWithinAChunk", COINIT_MULTITHREADED, "vm 1 2"},
                      EventRelease{"MtaAtTheSavesEnd", COINIT_MULTITHREADED, "vm 1 0"},
                      EventRelease{"MtaAtTheListsUpdate", COINIT_MULTITHREADED, "service 2"},
                      EventRelease{"MtaWhenItsPlayEnds", COINIT_MULTITHREADED, "vm 0 3"}),
    [](const ::testing::TestParamInfo<EventRelease>& info) { return std::string(info.param.name); });

// A script saves its messages one after another: the next save is asked for from within the
// previous save's end, or right after the client has heard of it. It is accepted and stored whole.
struct NextSave {
  const char* name;
  DWORD apartment;
  bool withinTheEnd;  // else right after it
};

void PrintTo(const NextSave& r, std::ostream* os) { *os << r.name; }

class VMClientNextSave : public VMClientApartment, public ::testing::WithParamInterface<NextSave> {};

TEST_P(VMClientNextSave, IsAcceptedAtTheLastOnesEnd) {
  const NextSave row = GetParam();
  constexpr size_t kBytes = 4000;
  StartVoiceMail(kBytes, 0, "RATE=32\n");
  const fs::path first = root_ / "first.wav", second = root_ / "second.wav";
  AsClient(
      A_VM_PLAYER_TYPE_REALPLAY,
      [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
        IVMManager* m = manager.Get();
        constexpr HRESULT kNotYet = E_UNEXPECTED;
        std::atomic<HRESULT> next{kNotYet};
        sink_.OnHeard([&](const std::string& line) {
          if (line != "vm 1 0" || next != kNotYet) return;
          next = row.withinTheEnd ? m->SaveData(info, Bstr::FromUtf8(second.string()).Get()) : S_FALSE;
        });
        ASSERT_EQ(m->SaveData(info, Bstr::FromUtf8(first.string()).Get()), S_OK);
        ASSERT_TRUE(WaitHere([&] { return next != kNotYet; }, kNoHang)) << "the first save's end";
        sink_.OnHeard(nullptr);
        if (!row.withinTheEnd) next = m->SaveData(info, Bstr::FromUtf8(second.string()).Get());
        EXPECT_EQ(next.load(), S_OK);
        EXPECT_TRUE(WaitHere([&] { return sink_.Count("vm 1 0") == 2; }, kNoHang)) << "the second save's end";
      },
      row.apartment);
  EXPECT_EQ(sink_.Count("vm 1 3") + sink_.Count("vm 1 4"), 0u);
  EXPECT_EQ(fs::file_size(first), 44u + 4 * kBytes);
  EXPECT_EQ(fs::file_size(second), 44u + 4 * kBytes);
}

INSTANTIATE_TEST_SUITE_P(
    VMClientApartment, VMClientNextSave,
    ::testing::Values(NextSave{"StaWithinTheEnd", COINIT_APARTMENTTHREADED, true},
                      NextSave{"StaRightAfterTheEnd", COINIT_APARTMENTTHREADED, false},
                      NextSave{"MtaWithinTheEnd", COINIT_MULTITHREADED, true},
                      NextSave{"MtaRightAfterTheEnd", COINIT_MULTITHREADED, false}),
    [](const ::testing::TestParamInfo<NextSave>& info) { return std::string(info.param.name); });

// A script host asks for a handset play while a long save runs; the server answers the play's
// path request only after the save's audio. Another play, and letting go of the manager, come
// back at once; the save ends as stopped, leaving no file, and no play reaches the line.
class VMClientHandsetDuringSave : public VMClientApartment, public ::testing::WithParamInterface<DWORD> {};

TEST_P(VMClientHandsetDuringSave, PlayAgainAndReleaseComeBackAtOnce) {
  auto gate = std::make_unique<vmserver::ChunkGate>(1);
  gate->Shut();
  vmserver::ChunkGate* held = gate.get();
  StartVoiceMail(1200 * 4096, 0, "RATE=32\n", std::move(gate));
  const fs::path save = root_ / "long.wav";
  AsClient(
      A_VM_PLAYER_TYPE_REALPLAY,
      [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
        ASSERT_EQ(manager->SaveData(info, Bstr::FromUtf8(save.string()).Get()), S_OK);
        ASSERT_TRUE(WaitHere([&] { return sink_.Heard("vm 1 1") && held->Held(); }, kNoHang));
        ASSERT_EQ(manager->put_PlayerType(A_VM_PLAYER_TYPE_HANDSET), S_OK);
        for (int play = 0; play < 2; ++play) {
          const auto start = std::chrono::steady_clock::now();
          EXPECT_EQ(manager->Play(info), S_OK);
          EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "play " << play;
        }
        const auto start = std::chrono::steady_clock::now();
        manager.Reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(sink_.Count("vm 1 3"), 1u);
        EXPECT_FALSE(fs::exists(save));
      },
      GetParam());
  held->Open();
  for (int i = 0; i < 1000 && vm_->Clients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vm_->Clients(), 0u) << "the connection closed";
  SimRecord r;
  EXPECT_FALSE(link_.WaitForCommand(1009, 0, &r)) << "no play sent to the line";
}

INSTANTIATE_TEST_SUITE_P(VMClientApartment, VMClientHandsetDuringSave,
                         ::testing::Values(COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED),
                         ApartmentName);

TEST_F(VMClientApartment, HandsetStopsWhenTheLineHasReportedTheEndOfPlay) {
  StartVoiceMail(100);
  // The PBX: the line plays once the voice file is sent to it, and ends playing when told to stop.
  std::thread pbx([&] {
    SimRecord r;
    if (!link_.WaitForCommand(1009, kNoHang, &r)) return;
    pbx_.SendStateChange(kOwnPad, A_LINE_STATE_PLAY, 0, "");
    if (!link_.WaitForCommand(1009, kNoHang, &r)) return;
    pbx_.SendStateChange(kOwnPad, A_LINE_STATE_PLAY_STOP, 0, "");
  });
  AsClient(A_VM_PLAYER_TYPE_HANDSET, [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
    IVMManager* m = manager.Get();
    ASSERT_EQ(m->Play(info), S_OK);
    ASSERT_TRUE(platform::com::PumpUntil([&] { return sink_.Heard("line 22"); }, kNoHang));
    ASSERT_TRUE(Available(m, A_VM_ACTION_STOP));
    // The line's end of play reaches the manager only after this thread has heard of it.
    ASSERT_EQ(m->Stop(), S_OK);
    EXPECT_TRUE(sink_.Heard("line 33"));
  });
  pbx.join();
}

// A script host stops a transfer and starts the next at once, on the PC player: another message
// played while one still transfers (which stops that one first), or a stop followed by a save.
// Round after round the stop lands before, during or right after the server's end of the first
// transfer (a fast server: its end may already wait in the client's buffers). The stop belongs to
// the first transfer only: the second ends whole whatever the stop met (all its audio played, or
// its file whole), and a first save is whole or gone.
struct NextTransfer {
  const char* name;
  DWORD apartment;
  bool otherMessage;  // PlayEx of the other message; else Stop(), then SaveData
};

void PrintTo(const NextTransfer& r, std::ostream* os) { *os << r.name; }

class VMClientNextTransfer : public VMClientApartment, public ::testing::WithParamInterface<NextTransfer> {};

TEST_P(VMClientNextTransfer, EndsWholeWhereverTheStopLanded) {
  const NextTransfer row = GetParam();
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  constexpr size_t kBytes = 6000;  // six chunks, sent without a pause
  constexpr int64_t kPcm = 4 * kBytes;
  StartVoiceMail(kBytes, 0, "RATE=32\n");
  AddMessage(kOtherMessage, kBytes, "RATE=32\n");
  AsClient(
      A_VM_PLAYER_TYPE_REALPLAY,
      [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
        IVMManager* m = manager.Get();
        ComPtr<IVMInfo> other = Info(m, kOtherMessage);
        ASSERT_TRUE(other);
        // How long a first transfer takes here, from the request to its end: the stops land
        // around that.
        const auto start = std::chrono::steady_clock::now();
        if (row.otherMessage) {
          ASSERT_EQ(m->Play(other.Get()), S_OK);
        } else {
          ASSERT_EQ(m->SaveData(info, Bstr::FromUtf8((root_ / "timed.wav").string()).Get()), S_OK);
        }
        ASSERT_TRUE(WaitHere([&] { return sink_.Count(row.otherMessage ? "vm 0 0" : "vm 1 0") == 1; }, kNoHang));
        const auto took = std::chrono::steady_clock::now() - start;
        constexpr int kRounds = 40;
        for (int round = 0; round < kRounds; ++round) {
          SCOPED_TRACE("round " + std::to_string(round));
          const fs::path first = root_ / ("first" + std::to_string(round) + ".wav");
          const fs::path second = root_ / ("second" + std::to_string(round) + ".wav");
          const Bstr firstName = Bstr::FromUtf8(first.string()), secondName = Bstr::FromUtf8(second.string());
          // How the second transfer's results read, and how far the results went before it.
          const std::string prefix = row.otherMessage ? "vm 0 " : "vm 1 ";
          const std::string named = " " + (row.otherMessage ? kOtherMessage : second.string());
          const size_t before = sink_.Files().size();
          if (row.otherMessage) {
            ASSERT_EQ(m->Play(info), S_OK);
          } else {
            ASSERT_EQ(m->SaveData(info, firstName.Get()), S_OK);
          }
          std::this_thread::sleep_for(took * round / (kRounds / 2));
          if (row.otherMessage) {
            ASSERT_EQ(m->Play(other.Get()), S_OK);
          } else {
            const HRESULT stopped = m->Stop();  // nothing left to stop once the first has ended
            EXPECT_TRUE(stopped == S_OK || stopped == S_FALSE) << stopped;
            ASSERT_EQ(m->SaveData(info, secondName.Get()), S_OK);
          }
          std::string last;
          ASSERT_TRUE(WaitHere(
              [&] {
                const std::vector<std::string> files = sink_.Files();
                for (size_t i = before; i < files.size(); ++i) {
                  for (int state : {A_VM_CMDSTATE_END, A_VM_CMDSTATE_STOP, A_VM_CMDSTATE_ERROR})
                    if (files[i] == prefix + std::to_string(state) + named) last = files[i];
                }
                return !last.empty();
              },
              kNoHang));
          EXPECT_EQ(last, prefix + "0" + named);
          EXPECT_EQ(sink_.Bytes(prefix + "2" + named, before), row.otherMessage ? kPcm : 44 + kPcm);
          if (row.otherMessage) continue;
          ASSERT_TRUE(fs::exists(second));
          EXPECT_EQ(fs::file_size(second), static_cast<uintmax_t>(44 + kPcm));
          if (fs::exists(first)) EXPECT_EQ(fs::file_size(first), static_cast<uintmax_t>(44 + kPcm));
        }
      },
      row.apartment);
}

INSTANTIATE_TEST_SUITE_P(
    VMClientApartment, VMClientNextTransfer,
    ::testing::Values(NextTransfer{"MtaOtherMessage", COINIT_MULTITHREADED, true},
                      NextTransfer{"MtaStopThenSave", COINIT_MULTITHREADED, false},
                      NextTransfer{"StaOtherMessage", COINIT_APARTMENTTHREADED, true},
                      NextTransfer{"StaStopThenSave", COINIT_APARTMENTTHREADED, false}),
    [](const ::testing::TestParamInfo<NextTransfer>& info) { return std::string(info.param.name); });

// Handset plays asked for while a long save runs: their path requests wait behind the save's
// audio, since the server answers in turn.
class VMClientHandsetBehindASave : public VMClientApartment, public ::testing::WithParamInterface<DWORD> {
 protected:
  void TearDown() override {
    ::unsetenv("VX_FESTRA_PATH_TIMEOUT_MS");
    VMClientApartment::TearDown();
  }
  // The plays the line was asked for, by the message each names.
  std::vector<std::string> Played(uint32_t waitMs) {
    std::vector<std::string> played;
    SimRecord r;
    for (uint32_t wait = waitMs; link_.WaitForCommand(1009, wait, &r); wait = 500) {
      std::string text;
      for (const auto& p : r.params) text.append(p.data.begin(), p.data.end());
      if (text.find(kOtherMessage) != std::string::npos) played.push_back(kOtherMessage);
      if (text.find(kMessage) != std::string::npos) played.push_back(kMessage);
    }
    return played;
  }
};

// The first play's request times out while the save runs, and the second play's follows it. The
// server answers both once the save is over: the first answer is dropped, and the line plays the
// second message, the last one asked for.
TEST_P(VMClientHandsetBehindASave, OnlyTheLastMessageAskedForPlays) {
  ::setenv("VX_FESTRA_PATH_TIMEOUT_MS", "3000", 1);
  // The answers come apart, so that the second request's wait sees the first answer alone.
  beforePathAnswer_ = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  auto gate = std::make_unique<vmserver::ChunkGate>(1);
  gate->Shut();
  vmserver::ChunkGate* held = gate.get();
  StartVoiceMail(20000, 0, "RATE=32\n", std::move(gate));
  AddMessage(kOtherMessage, 100, "");
  const fs::path save = root_ / "long.wav";
  AsClient(
      A_VM_PLAYER_TYPE_REALPLAY,
      [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
        IVMManager* m = manager.Get();
        ComPtr<IVMInfo> other = Info(m, kOtherMessage);
        ASSERT_TRUE(other);
        ASSERT_EQ(m->SaveData(info, Bstr::FromUtf8(save.string()).Get()), S_OK);
        ASSERT_TRUE(WaitHere([&] { return sink_.Heard("vm 1 1") && held->Held(); }, kNoHang));
        ASSERT_EQ(m->put_PlayerType(A_VM_PLAYER_TYPE_HANDSET), S_OK);
        ASSERT_EQ(m->Play(info), S_OK);
        WaitHere([] { return false; }, 300);  // its path request goes out
        ASSERT_EQ(m->Play(other.Get()), S_OK);
        // The first request has timed out, the second waits for its answer.
        WaitHere([] { return false; }, 3700);
        held->Open();
        ASSERT_TRUE(WaitHere([&] { return sink_.Heard("vm 1 0"); }, kNoHang));
        EXPECT_EQ(Played(kNoHang), std::vector<std::string>{kOtherMessage});
      },
      GetParam());
}

// A stop after a handset play asked for during the save gives that play up: it never reaches the
// line, and the stop says it stopped something. A stop with nothing left to stop says so.
TEST_P(VMClientHandsetBehindASave, AStopGivesUpThePlayStillWaiting) {
  auto gate = std::make_unique<vmserver::ChunkGate>(1);
  gate->Shut();
  vmserver::ChunkGate* held = gate.get();
  StartVoiceMail(20000, 0, "RATE=32\n", std::move(gate));
  const fs::path save = root_ / "long.wav";
  AsClient(
      A_VM_PLAYER_TYPE_REALPLAY,
      [&](ComPtr<IVMManager>& manager, IVMInfo* info) {
        IVMManager* m = manager.Get();
        ASSERT_EQ(m->SaveData(info, Bstr::FromUtf8(save.string()).Get()), S_OK);
        ASSERT_TRUE(WaitHere([&] { return sink_.Heard("vm 1 1") && held->Held(); }, kNoHang));
        ASSERT_EQ(m->put_PlayerType(A_VM_PLAYER_TYPE_HANDSET), S_OK);
        ASSERT_EQ(m->Play(info), S_OK);
        WaitHere([] { return false; }, 300);  // its path request goes out
        EXPECT_EQ(m->Stop(), S_OK);
        held->Open();
        ASSERT_TRUE(WaitHere([&] { return sink_.Heard("vm 1 0"); }, kNoHang)) << "the save goes on";
        ASSERT_GE(vm_->WaitForLine("STATE=6", 0, kNoHang), 0) << "the path answered";
        EXPECT_TRUE(Played(1000).empty());
        EXPECT_EQ(m->Stop(), S_FALSE);
      },
      GetParam());
  EXPECT_EQ(fs::file_size(save), 44u + 4 * 20000);
}

INSTANTIATE_TEST_SUITE_P(VMClientApartment, VMClientHandsetBehindASave,
                         ::testing::Values(COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED),
                         ApartmentName);

}  // namespace
