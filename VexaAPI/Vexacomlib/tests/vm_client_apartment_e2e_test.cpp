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
    std::lock_guard<std::mutex> g(mu_);
    heard_.push_back(line);
    return S_OK;
  }
  bool Heard(const std::string& line) { return Count(line) > 0; }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<size_t>(std::count(heard_.begin(), heard_.end(), line));
  }
  ULONG Refs() const { return refs_.load(); }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex mu_;
  std::vector<std::string> heard_;
};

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
    fs::create_directories(root_ / "100");
    std::ofstream(root_ / "100" / kMessage, std::ios::binary) << std::string(bytes, '\x55');
    if (!meta.empty()) std::ofstream(root_ / "100" / (kMessage + ".meta")) << meta;
    vmserver::Options o;
    o.port = 0;
    o.root = root_.string();
    o.chunkSize = 1000;
    o.chunkDelayMs = chunkDelayMs;
    gate_ = std::move(gate);
    if (gate_) o.beforeChunk = gate_->Hook();
    vm_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(vm_->Start());
  }

  // On a thread of its own that is a single-threaded apartment: logs on, advises the sink, makes
  // the session's voice-mail manager with `type` and lists the message; then runs `use` with it;
  // then takes the sink off and disposes of the session. `use` may let go of the manager.
  void AsClient(A_VM_PLAYER_TYPE type, const std::function<void(ComPtr<IVMManager>&, IVMInfo*)>& use) {
    std::thread client([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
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
        t.pcStopMs = 5000;
        t.player.stopMs = 5000;
        ASSERT_TRUE(manager->Init(MakeSessionVMServices(s), "127.0.0.1", vm_->Port(), "100",
                                  fs::path(FESTRA_SO).parent_path().string(), t));
        SetSessionVoiceMailManager(s, manager.Get());
        ASSERT_EQ(manager->put_PlayerType(type), S_OK);
        ASSERT_TRUE(platform::com::PumpUntil([&] { return sink_.Heard("service 6"); }, kNoHang));
        vm_->SendLine("UPDATEDATA=1 EXT=100");
        ASSERT_TRUE(platform::com::PumpUntil([&] { return manager->Messages().size() == 1; }, kNoHang));
        ComPtr<ComObject<CVMInfo>> info;
        ASSERT_EQ(platform::com::CreateObject(&info), S_OK);
        info->Set(manager->Messages()[0]);
        ComPtr<IVMManager> typed;
        ASSERT_EQ(manager->QueryInterface(IID_IVMManager, typed.PutVoid()), S_OK);
        manager.Reset();
        use(typed, info.Get());
        typed.Reset();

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

}  // namespace
