// Festra.so as its real user drives it: loaded with dlopen, bound by name, talking to the
// voice-mail server stand-in on 127.0.0.1.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "festra/vmif.h"
#include "vm_server.h"

namespace {
namespace fs = std::filesystem;

struct Api {
  void* lib = nullptr;
  decltype(&VMIFSetVersion) SetVersion;
  decltype(&VMIFconnect) connect;
  decltype(&VMIFdisconnect) disconnect;
  decltype(&VMIFmsglist) msglist;
  decltype(&VMIFmsglistCancel) msglistCancel;
  decltype(&VMIFmsgdata) msgdata;
  decltype(&VMIFmsgdataCancel) msgdataCancel;
  decltype(&VMIFdeletemsg) deletemsg;
  decltype(&VMIFchangeToSaveMsg) changeToSaveMsg;
  decltype(&VMIFchangeToHeardMsg) changeToHeardMsg;
  decltype(&VMIFgetfilename) getfilename;
  decltype(&VMIFMonitorWg) MonitorWg;
  decltype(&VMIFmsginfo) msginfo;

  template <typename F>
  void Bind(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(lib, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void Load() {
    lib = dlopen(FESTRA_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    Bind(SetVersion, "VMIFSetVersion");
    Bind(connect, "VMIFconnect");
    Bind(disconnect, "VMIFdisconnect");
    Bind(msglist, "VMIFmsglist");
    Bind(msglistCancel, "VMIFmsglistCancel");
    Bind(msgdata, "VMIFmsgdata");
    Bind(msgdataCancel, "VMIFmsgdataCancel");
    Bind(deletemsg, "VMIFdeletemsg");
    Bind(changeToSaveMsg, "VMIFchangeToSaveMsg");
    Bind(changeToHeardMsg, "VMIFchangeToHeardMsg");
    Bind(getfilename, "VMIFgetfilename");
    Bind(MonitorWg, "VMIFMonitorWg");
    Bind(msginfo, "VMIFmsginfo");
  }
};

// What the callbacks saw.
struct Recorder {
  struct State {
    bool number = false;
    intptr_t value = 0;  // the number, or the block's state
    std::string updated;
    int postOffice = 0;
    uint32_t user = 0;
  };
  struct ListEvent {
    int32_t status;
    std::string text, ext, callerId, callerName, callerPad;
    int32_t duration, rate, external;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;
  std::vector<ListEvent> lists;
  std::vector<int32_t> dataStatuses;
  std::vector<std::thread::id> dataThreads;  // the thread of each data report
  int dataOverlaps = 0;                      // data reports made while another ran
  std::vector<int32_t> audioLengths;
  std::string audio;
  int32_t rate = 0;

  bool Wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), done);
  }
  bool WaitState(intptr_t value, bool number = false) {
    return Wait([&] {
      for (auto& s : states)
        if (s.value == value && s.number == number) return true;
      return false;
    });
  }
  bool WaitData(int32_t status) {
    return Wait(
        [&] { return std::find(dataStatuses.begin(), dataStatuses.end(), status) != dataStatuses.end(); });
  }
  size_t ListCount(int32_t status) {
    std::lock_guard<std::mutex> g(mu);
    return std::count_if(lists.begin(), lists.end(), [&](auto& e) { return e.status == status; });
  }
};

Recorder* g_rec = nullptr;
// Runs inside each data report, after it was recorded (a test's own doing there).
std::function<void(VMIFDataBlock*)> g_dataHook;
std::atomic<int> g_insideData{0};

void OnState(void* arg) {
  Recorder::State s;
  if (reinterpret_cast<uintptr_t>(arg) < 4096) {
    s.number = true;
    s.value = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(arg));
  } else {
    auto* b = static_cast<VMIFConnectBlock*>(arg);
    s.value = b->state;
    s.updated = b->updatedExtension;
    s.postOffice = b->postOffice;
    s.user = b->user;
  }
  {
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->states.push_back(s);
  }
  g_rec->cv.notify_all();
}

void OnList(const char* text, int32_t length, VMIFListBlock* b) {
  Recorder::ListEvent e{b->status,     text ? std::string(text, static_cast<size_t>(length)) : std::string(),
                        b->extension,  b->callerId,
                        b->callerName, b->callerPad,
                        b->duration,   b->rate,
                        b->external};
  {
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->lists.push_back(e);
  }
  g_rec->cv.notify_all();
}

void OnData(const uint8_t* data, int32_t length, VMIFDataBlock* b) {
  const bool overlap = g_insideData++ > 0;
  {
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->dataStatuses.push_back(b->status);
    g_rec->dataThreads.push_back(std::this_thread::get_id());
    if (overlap) ++g_rec->dataOverlaps;
    if (b->status == VMIF_DATA_AUDIO) {
      g_rec->audio.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      g_rec->audioLengths.push_back(length);
      g_rec->rate = b->rate;
    }
  }
  g_rec->cv.notify_all();
  if (g_dataHook) g_dataHook(b);
  --g_insideData;
}

class FestraE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    char tmpl[] = "/tmp/vmbox-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "101");
    setenv("VX_FESTRA_KEEPALIVE_MS", "150", 1);
    // Long enough for a busy machine's pauses between a transfer's lines, which end the transfer
    // after it.
    setenv("VX_FESTRA_CHUNK_TIMEOUT_MS", "2000", 1);
    setenv("VX_FESTRA_PATH_TIMEOUT_MS", "300", 1);
    api_.Load();
    ids_ = std::make_unique<VmifIds>(api_.connect);
    ASSERT_TRUE(ids_->Valid());
    userId_ = ids_->Register(this);
  }
  void TearDown() override {
    gate_.Open();
    api_.disconnect();
    g_dataHook = nullptr;
    // Unloading ends (and joins) a receive thread that is still finishing, as the library's
    // real user does when it frees it.
    if (api_.lib) dlclose(api_.lib);
    if (server_) server_.reset();
    fs::remove_all(root_);
  }

  void StartServer(vmserver::Options o = {}) {
    o.port = 0;
    o.root = root_.string();
    o.watchIntervalMs = 20;
    server_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(server_->Start());
  }

  int32_t Connect(int32_t version) {
    if (version) api_.SetVersion(version);
    VMIFConnectBlock b{};
    b.stateCallback = ids_->RegisterFunction(&OnState);
    std::strcpy(b.ownExtension, "101");
    std::strcpy(b.server, "127.0.0.1");
    b.port = server_->Port();
    b.user = userId_;
    return api_.connect(&b);
  }
  // After the final state report the old session's thread still closes its socket; until it has
  // ended, VMIFconnect refuses.
  static int32_t ConnectWhenFree(const std::function<int32_t()>& connect) {
    int32_t r = connect();
    for (int i = 0; i < 500 && r != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = connect();
    }
    return r;
  }

  void ConnectGreeted(int32_t version = 5) {
    ASSERT_EQ(Connect(version), 0);
    ASSERT_TRUE(rec_.WaitState(VMIF_STATE_GREETED));
    ASSERT_GE(server_->WaitForLine("STATE=1 "), 0);
  }

  void AddMessage(const std::string& box, const std::string& name, const std::string& audio,
                  const std::string& meta = "") {
    fs::create_directories(root_ / box);
    std::ofstream(root_ / box / name, std::ios::binary) << audio;
    if (!meta.empty()) std::ofstream(root_ / box / (name + ".meta")) << meta;
  }

  // Blocks stay registered until the session ends, so the fixture owns them.
  VMIFListBlock* NewListBlock() {
    auto& b = *lists_.emplace_back(std::make_unique<VMIFListBlock>());
    b = VMIFListBlock{};
    b.listCallback = ids_->RegisterFunction(&OnList);
    b.user = userId_;
    return &b;
  }
  VMIFDataBlock* NewDataBlock(const std::string& file) {
    auto& b = *datas_.emplace_back(std::make_unique<VMIFDataBlock>());
    b = VMIFDataBlock{};
    b.dataCallback = ids_->RegisterFunction(&OnData);
    std::strncpy(b.fileName, file.c_str(), sizeof(b.fileName) - 1);
    return &b;
  }

  Api api_;
  Recorder rec_;
  vmserver::ChunkGate gate_{2};  // the server's audio held before its third chunk, once shut
  fs::path root_;
  std::unique_ptr<vmserver::Server> server_;
  std::vector<std::unique_ptr<VMIFListBlock>> lists_;
  std::vector<std::unique_ptr<VMIFDataBlock>> datas_;
  std::unique_ptr<VmifIds> ids_;  // the loaded library's table
  uint32_t userId_ = 0;
};

std::string RandomAudio(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(FestraE2E, ConnectReportsStatesAndDisconnectEndsWithoutUser) {
  StartServer();
  ConnectGreeted(5);
  EXPECT_EQ(server_->Lines().at(0), "STATE=1 VERSION=4 EXT=101");
  EXPECT_EQ(Connect(5), -1);  // one session per process

  server_->SendLine("POSTOFFICE=C");
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_POST_OFFICE));
  server_->SendLine("MAILBOXLOCK=1");
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_MAILBOX_IN_USE));
  server_->SendLine("MAILBOXLOCK=0");
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_MAILBOX_RELEASED));
  server_->SendLine("UPDATEDATA=1 EXT=102");
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_NEW_DATA));
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.states[0].user, userId_);
    EXPECT_EQ(rec_.states[1].postOffice, 2);
    EXPECT_EQ(rec_.states[4].updated, "102");
  }

  EXPECT_EQ(api_.disconnect(), 0);
  EXPECT_GE(server_->WaitForLine("STATE=2"), 0);
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    ASSERT_EQ(rec_.states.back().value, VMIF_STATE_DISCONNECTED);
    EXPECT_EQ(rec_.states.back().user, 0u);  // cleared before the final report
  }
  EXPECT_EQ(api_.disconnect(), -1);
  EXPECT_EQ(api_.deletemsg("x.v.n", ""), -1);  // no connection
  // A new session after the old one ended.
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.states.clear();
  }
  ConnectGreeted(5);
  EXPECT_EQ(server_->Sessions(), 2);
}

TEST_F(FestraE2E, Version2ReportsPlainNumbers) {
  StartServer();
  ConnectGreeted(0);  // the default protocol version
  server_->SendLine("MAILBOXLOCK=1");
  server_->SendLine("UPDATEDATA=1 EXT=101");
  ASSERT_TRUE(rec_.WaitState(1, true));
  server_->SendLine("POSTOFFICE=C");
  ASSERT_TRUE(rec_.WaitState(2, true));
  server_->SendLine("DISCONNECT=1");
  ASSERT_TRUE(rec_.WaitState(0, true));
  std::lock_guard<std::mutex> g(rec_.mu);
  ASSERT_EQ(rec_.states.size(), 4u);  // greeting, 1, 2, 0: the mailbox lock is not reported
  EXPECT_FALSE(rec_.states[0].number);
}

TEST_F(FestraE2E, ListArrivesThroughTheListCallback) {
  AddMessage("101", "031225103015.v.n", "abc",
             "CALLERID=5551234\nCALLERNAME=A\tB\nCALLERPAD=12\nDURATION=40960\nRATE=32\nEXTERAL=7\n");
  AddMessage("101", "031226090000.v.u", "defg");
  StartServer();  // answers at once: the block must be registered before the request goes out
  ConnectGreeted(5);
  VMIFListBlock* list = NewListBlock();
  ASSERT_EQ(api_.msglist(list, ""), 0);
  const int request = server_->WaitForLine("STATE=3");
  ASSERT_GE(request, 0);
  // (A keep-alive may follow it on a slow machine.)
  EXPECT_EQ(server_->Lines().at(static_cast<size_t>(request)), "STATE=3");
  ASSERT_TRUE(rec_.Wait([&] {
    return std::count_if(rec_.lists.begin(), rec_.lists.end(), [](auto& e) { return e.status == 0; }) == 1;
  }));
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    ASSERT_EQ(rec_.lists.size(), 4u);
    EXPECT_EQ(rec_.lists[0].status, VMIF_LIST_BEGIN);
    EXPECT_EQ(rec_.lists[0].ext, "101");
    const auto& e = rec_.lists[1];
    EXPECT_EQ(e.status, VMIF_LIST_ENTRY);
    EXPECT_EQ(e.text, "031225103015.v.n");
    EXPECT_EQ(e.callerId, "5551234");
    EXPECT_EQ(e.callerName, "A B");
    EXPECT_EQ(e.callerPad, "12");
    EXPECT_EQ(e.duration, 40960);
    EXPECT_EQ(e.rate, 32);
    EXPECT_EQ(e.external, 7);
    EXPECT_EQ(rec_.lists[2].text, "031226090000.v.u");
  }
  // Version 5 keeps the block: a later list reaches it without a new request. A RATE field at
  // the line's end has no space behind it and so no value.
  server_->SendLine("VMLIST=2 EXT=101 FILENAME=x.v.n CALLERID=1 CALLERNAME=n CALLERPAD=p DURATION=5 RATE=32");
  ASSERT_TRUE(rec_.Wait([&] { return rec_.lists.size() == 5; }));
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.lists[4].rate, 0);
    EXPECT_EQ(rec_.lists[4].duration, 5);
  }
  // A list cancel: the server ends the list.
  ASSERT_EQ(api_.msglistCancel(), 0);
  EXPECT_GE(server_->WaitForLine("STATE=7"), 0);
  ASSERT_TRUE(rec_.Wait([&] { return rec_.lists.size() == 6; }));
  EXPECT_EQ(rec_.ListCount(VMIF_LIST_END), 2u);
  ASSERT_EQ(api_.disconnect(), 0);
  EXPECT_EQ(api_.msglistCancel(), -1);
  EXPECT_EQ(api_.msglist(list, ""), -1);
  EXPECT_EQ(api_.msgdataCancel(nullptr), -1);
  EXPECT_EQ(api_.MonitorWg("200"), -1);
}

struct AudioCase {
  const char* name;
  bool split;
  bool crlf;
  vmserver::SizeFault fault;
};

class FestraAudio : public FestraE2E, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(FestraAudio, MessageAudioArrivesByteExact) {
  const std::string audio = RandomAudio(10000);
  AddMessage("101", "031225103015.v.n", audio, "RATE=32\n");
  vmserver::Options o;
  o.splitWrites = GetParam().split;
  o.crlf = GetParam().crlf;
  o.sizeFault = GetParam().fault;
  StartServer(o);
  ConnectGreeted(5);
  VMIFDataBlock* data = NewDataBlock("031225103015.v.n");
  ASSERT_EQ(api_.msgdata(data, "", 1), 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_END));
  EXPECT_GE(server_->WaitForLine("STATE=4 SAVE=1 FILE=031225103015.v.n"), 0);
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_EQ(rec_.dataStatuses.front(), VMIF_DATA_START);
  EXPECT_EQ(rec_.audio.size(), audio.size());
  EXPECT_TRUE(rec_.audio == audio);
  EXPECT_EQ(rec_.rate, 32);
  if (GetParam().fault == vmserver::SizeFault::kNone) {
    // 1500-byte chunks: the first is held, the second delivers 3000 bytes at once.
    EXPECT_EQ(rec_.audioLengths.front(), 3000);
  }
}

INSTANTIATE_TEST_SUITE_P(Framing, FestraAudio,
                         ::testing::Values(AudioCase{"plain", false, false, vmserver::SizeFault::kNone},
                                           AudioCase{"split_crlf", true, true, vmserver::SizeFault::kNone},
                                           AudioCase{"oversize", false, false,
                                                     vmserver::SizeFault::kOversize}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FestraE2E, DataCancelEndsWithStopAndASecondTransferIsRefused) {
  AddMessage("101", "031225103015.v.n", RandomAudio(60000));
  vmserver::Options o;
  o.chunkDelayMs = 10;
  StartServer(o);
  ConnectGreeted(5);
  VMIFDataBlock* data = NewDataBlock("031225103015.v.n");
  ASSERT_EQ(api_.msgdata(data, "101", 0), 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_START));
  VMIFDataBlock* other = NewDataBlock("031225103015.v.n");
  EXPECT_EQ(api_.msgdata(other, "", 0), -1);  // sends the cancel
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_STOP));
  EXPECT_GE(server_->WaitForLine("STATE=8"), 0);
  EXPECT_GE(server_->WaitForLine("STATE=4 EXT=101 SAVE=0 FILE=031225103015.v.n"), 0);
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_EQ(rec_.dataStatuses.back(), VMIF_DATA_STOP);
  EXPECT_LT(rec_.audio.size(), 60000u);
}

// A disconnect while audio arrives: the block's stop comes from the receive thread, after its last
// delivery into the block has returned, never from the disconnecting thread beside a delivery.
TEST_F(FestraE2E, DisconnectReportsTheStopOnTheReceiveThreadAfterItsLastDelivery) {
  AddMessage("101", "031225103015.v.n", RandomAudio(600000));
  StartServer();
  ConnectGreeted(5);
  // Each delivery takes a while, as a converter's does.
  g_dataHook = [](VMIFDataBlock* b) {
    if (b->status == VMIF_DATA_AUDIO) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  VMIFDataBlock* data = NewDataBlock("031225103015.v.n");
  ASSERT_EQ(api_.msgdata(data, "", 1), 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_AUDIO));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.disconnect(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  std::lock_guard<std::mutex> g(rec_.mu);
  ASSERT_EQ(rec_.dataStatuses.back(), VMIF_DATA_STOP);
  EXPECT_EQ(std::count(rec_.dataStatuses.begin(), rec_.dataStatuses.end(), VMIF_DATA_STOP), 1);
  EXPECT_EQ(rec_.dataOverlaps, 0);
  EXPECT_EQ(rec_.dataThreads.back(), rec_.dataThreads.front()) << "the stop on the receive thread";
  EXPECT_NE(rec_.dataThreads.back(), std::this_thread::get_id());
  EXPECT_EQ(rec_.states.back().value, VMIF_STATE_DISCONNECTED);
}

// A disconnect from within a delivery (its caller letting go of the connection there) returns at
// once: the block's stop is reported within the call, on that thread, and nothing more arrives.
TEST_F(FestraE2E, DisconnectFromWithinADeliveryReportsTheStopThereAndReturnsAtOnce) {
  AddMessage("101", "031225103015.v.n", RandomAudio(600000));
  StartServer();
  ConnectGreeted(5);
  std::atomic<int> calls{0};
  std::atomic<int64_t> tookMs{-1};
  std::atomic<size_t> reportsWithin{0};
  g_dataHook = [&](VMIFDataBlock* b) {
    if (b->status != VMIF_DATA_AUDIO || calls++ != 0) return;
    size_t before;
    {
      std::lock_guard<std::mutex> g(rec_.mu);
      before = rec_.dataStatuses.size();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api_.disconnect(), 0);
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> g(rec_.mu);
    reportsWithin = rec_.dataStatuses.size() - before;
  };
  VMIFDataBlock* data = NewDataBlock("031225103015.v.n");
  ASSERT_EQ(api_.msgdata(data, "", 1), 0);
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_DISCONNECTED));
  EXPECT_GE(tookMs.load(), 0);
  EXPECT_LT(tookMs.load(), 1000);
  EXPECT_EQ(reportsWithin.load(), 1u);  // the stop
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    ASSERT_EQ(rec_.dataStatuses.back(), VMIF_DATA_STOP);
    EXPECT_EQ(std::count(rec_.dataStatuses.begin(), rec_.dataStatuses.end(), VMIF_DATA_STOP), 1);
    EXPECT_EQ(std::count(rec_.dataThreads.begin(), rec_.dataThreads.end(), rec_.dataThreads.front()),
              static_cast<long>(rec_.dataThreads.size()));
    EXPECT_EQ(rec_.states.back().user, 0u);
  }
  EXPECT_GE(server_->WaitForLine("STATE=2"), 0);
  // The session is over; a new one can start once its thread has ended.
  EXPECT_EQ(api_.deletemsg("x.v.n", ""), -1);
  ASSERT_EQ(ConnectWhenFree([&] { return Connect(5); }), 0);
}

// A cancel belongs to the transfer it names, or to the one registered: once a transfer's end has
// been taken there is nothing of it to cancel, nothing is sent, and the next transfer arrives
// whole; a cancel naming another transfer than the one under way leaves that one alone.
TEST_F(FestraE2E, ACancelOfATransferThatEndedChangesNothing) {
  const std::string first = RandomAudio(5000), second = RandomAudio(7000);
  AddMessage("101", "031225103015.v.n", first);
  AddMessage("101", "031225103016.v.n", second);
  vmserver::Options o;
  o.chunkSize = 1000;
  o.beforeChunk = gate_.Hook();
  StartServer(o);
  ConnectGreeted(5);
  VMIFDataBlock* a = NewDataBlock("031225103015.v.n");
  ASSERT_EQ(api_.msgdata(a, "", 0), 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_END));
  EXPECT_EQ(api_.msgdataCancel(a), 0);
  EXPECT_EQ(api_.msgdataCancel(nullptr), 0);
  for (const char* name : {"031225103016.v.n", "031225103015.v.n"}) {
    {
      std::lock_guard<std::mutex> g(rec_.mu);
      rec_.dataStatuses.clear();
      rec_.audio.clear();
    }
    const bool held = name == std::string("031225103015.v.n");
    if (held) gate_.Shut();
    VMIFDataBlock* b = NewDataBlock(name);
    ASSERT_EQ(api_.msgdata(b, "", 0), 0);
    if (held) {
      for (int i = 0; i < 1000 && !gate_.Held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(gate_.Held());
      EXPECT_EQ(api_.msgdataCancel(a), 0);  // not the transfer under way
      gate_.Open();
    }
    ASSERT_TRUE(rec_.Wait([&] {
      return std::count(rec_.dataStatuses.begin(), rec_.dataStatuses.end(), VMIF_DATA_END) +
                 std::count(rec_.dataStatuses.begin(), rec_.dataStatuses.end(), VMIF_DATA_STOP) >
             0;
    }));
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.dataStatuses.back(), VMIF_DATA_END) << name;
    EXPECT_TRUE(rec_.audio == (held ? first : second)) << name << ": " << rec_.audio.size() << " bytes";
  }
  const auto lines = server_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "STATE=8"), 0) << "no cancel went out";
}

TEST_F(FestraE2E, DeleteMarkPathAndWorkgroupWatch) {
  AddMessage("101", "031225103015.v.n", "a");
  AddMessage("101", "031225103016.v.n", "b");
  AddMessage("101", "031225103017.v.n", "c");
  StartServer();
  ConnectGreeted(5);
  EXPECT_EQ(api_.deletemsg("031225103015.v.n", ""), 0);
  EXPECT_EQ(api_.changeToSaveMsg("031225103016.v.n", "101"), 0);
  EXPECT_EQ(api_.changeToHeardMsg("031225103017.v.n", ""), 0);
  ASSERT_GE(server_->WaitForLine("STATE=9 ATTR=h FILE=031225103017.v.n"), 0);
  EXPECT_GE(server_->WaitForLine("STATE=5 FILE=031225103015.v.n"), 0);
  EXPECT_GE(server_->WaitForLine("STATE=9 EXT=101 ATTR=s FILE=031225103016.v.n"), 0);
  EXPECT_FALSE(fs::exists(root_ / "101" / "031225103015.v.n"));
  EXPECT_TRUE(fs::exists(root_ / "101" / "031225103016.v.s"));
  EXPECT_TRUE(fs::exists(root_ / "101" / "031225103017.v.h"));

  char path[1040] = {};
  ASSERT_EQ(api_.getfilename("031225103016.v.s", path, sizeof(path), ""), 0);
  EXPECT_EQ(fs::path(path), fs::absolute(root_ / "101" / "031225103016.v.s"));
  char small[8] = {};
  ASSERT_EQ(api_.getfilename("031225103016.v.s", small, sizeof(small), ""), 0);
  EXPECT_EQ(std::string(small), std::string(path).substr(0, 7));  // cut to the caller's buffer

  ASSERT_EQ(api_.MonitorWg("200"), 0);
  const int watchLine = server_->WaitForLine("STATE=A WG=200");
  ASSERT_GE(watchLine, 0);
  AddMessage("200", "031225110000.v.n", "w");
  ASSERT_TRUE(rec_.Wait([&] {
    for (auto& s : rec_.states)
      if (s.value == VMIF_STATE_NEW_DATA && s.updated == "200") return true;
    return false;
  }));
  ASSERT_EQ(api_.MonitorWg(""), 0);
  const int stopLine = server_->WaitForLine("STATE=A", watchLine + 1);
  ASSERT_GE(stopLine, 0);
  EXPECT_EQ(server_->Lines().at(stopLine), "STATE=A");
  EXPECT_EQ(api_.MonitorWg(nullptr), -1);
}

TEST_F(FestraE2E, UnsafeRequestValuesAreRefusedAndNothingIsSent) {
  AddMessage("101", "victim.v.n", "v");
  StartServer();
  ConnectGreeted(5);
  const std::string longName(250, 'n');
  struct Case {
    const char* file;
    const char* ext;
  } cases[] = {
      {"a.v.n\rSTATE=5 FILE=victim.v.n", ""},  // a second command
      {"a.v.n\nx", ""},
      {"a b.v.n", ""},  // an extra field
      {"a.v.n", "10 1"},
      {"a.v.n", "1\x01"},
      {longName.c_str(), "101"},  // over the line limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_.deletemsg(c.file, c.ext), -1) << c.file;
    EXPECT_EQ(api_.changeToSaveMsg(c.file, c.ext), -1) << c.file;
  }
  EXPECT_EQ(api_.MonitorWg("wg\r"), -1);
  VMIFDataBlock* data = NewDataBlock("a b");
  EXPECT_EQ(api_.msgdata(data, "", 0), -1);
  VMIFListBlock* list = NewListBlock();
  EXPECT_EQ(api_.msglist(list, "1\r2"), -1);
  EXPECT_EQ(api_.deletemsg("ok.v.n", ""), 0);  // the connection is still fine
  ASSERT_GE(server_->WaitForLine("STATE=5 FILE=ok.v.n"), 0);
  const auto lines = server_->Lines();
  // Log-on and the one good request (keep-alives may come between them on a slow machine).
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("KEEPALIVE", 0) != 0; }),
            2);
  EXPECT_TRUE(fs::exists(root_ / "101" / "victim.v.n"));
}

TEST_F(FestraE2E, PathRequestWithoutAnswerTimesOut) {
  vmserver::Options o;
  o.pathAnswer = vmserver::PathAnswer::kNone;
  StartServer(o);
  ConnectGreeted(5);
  char path[64] = "unchanged";
  EXPECT_EQ(api_.getfilename("x.v.n", path, sizeof(path), ""), -1);
  EXPECT_STREQ(path, "unchanged");
}

// The server answers path requests in turn. An answer that comes after its request stopped
// waiting for it is dropped: the next request takes its own answer, not that one.
TEST_F(FestraE2E, APathAnswerAfterItsRequestGaveUpAnswersNoLaterOne) {
  AddMessage("101", "031225103015.v.n", "a");
  AddMessage("101", "031225103016.v.n", "b");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int answers = 0;
  vmserver::Options o;
  o.beforePathAnswer = [&] {
    std::unique_lock<std::mutex> lk(mu);
    if (answers++ == 0) cv.wait(lk, [&] { return release; });  // the first answer, late
  };
  StartServer(o);
  ConnectGreeted(5);
  char path[1040] = {};
  EXPECT_EQ(api_.getfilename("031225103015.v.n", path, sizeof(path), ""), -1);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(api_.getfilename("031225103016.v.n", path, sizeof(path), ""), 0);
  EXPECT_EQ(fs::path(path), fs::absolute(root_ / "101" / "031225103016.v.n"));
  ASSERT_EQ(api_.getfilename("031225103015.v.n", path, sizeof(path), ""), 0);
  EXPECT_EQ(fs::path(path), fs::absolute(root_ / "101" / "031225103015.v.n"));
  server_.reset();  // before the hook's state goes
}

// A path request waits for an answer the receive thread reads: once the session is being ended
// the answer can no longer come, and the request fails at once instead of sitting out its time.
TEST_F(FestraE2E, PathRequestFailsAtOnceWhenTheSessionIsEnded) {
  setenv("VX_FESTRA_PATH_TIMEOUT_MS", "30000", 1);
  vmserver::Options o;
  o.pathAnswer = vmserver::PathAnswer::kNone;
  StartServer(o);
  ConnectGreeted(5);
  std::atomic<int64_t> tookMs{-1};
  std::atomic<int32_t> result{0};
  std::thread asker([&] {
    char path[64] = {};
    const auto start = std::chrono::steady_clock::now();
    result = api_.getfilename("x.v.n", path, sizeof(path), "");
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  ASSERT_GE(server_->WaitForLine("STATE=6"), 0);
  EXPECT_EQ(api_.disconnect(), 0);
  asker.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_LT(tookMs.load(), 1000);
  // Nor does a request wait in a session that has ended.
  char path[64] = {};
  EXPECT_EQ(api_.getfilename("x.v.n", path, sizeof(path), ""), -1);
}

// A server that stops sending in the middle of a message: after the chunk time-out without data
// the transfer ends with its stop report and the server is asked to cancel it. Until the server
// has sent that transfer's end no other transfer starts (the lines name no transfer); then the
// next one arrives whole.
TEST_F(FestraE2E, ATransferWithoutDataForTheChunkTimeOutStopsAndItsEndIsAwaited) {
  setenv("VX_FESTRA_CHUNK_TIMEOUT_MS", "300", 1);
  const std::string audio = RandomAudio(20000);
  AddMessage("101", "031225103015.v.n", audio);
  gate_.Shut();
  vmserver::Options o;
  o.chunkSize = 1000;
  o.beforeChunk = gate_.Hook();
  StartServer(o);
  ConnectGreeted(5);
  VMIFDataBlock* data = NewDataBlock("031225103015.v.n");
  ASSERT_EQ(api_.msgdata(data, "", 1), 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_STOP)) << "given up after the chunk time-out";
  EXPECT_TRUE(gate_.Held());
  VMIFDataBlock* next = NewDataBlock("031225103015.v.n");
  EXPECT_EQ(api_.msgdata(next, "", 1), -1) << "the first transfer's end is still owed";
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.dataStatuses.clear();
    rec_.audio.clear();
  }
  gate_.Open();  // the server goes on, sees the cancel and ends the first transfer
  EXPECT_GE(server_->WaitForLine("STATE=8"), 0);
  int32_t r = -1;
  for (int i = 0; i < 500 && r != 0; ++i) {
    r = api_.msgdata(next, "", 1);
    if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(r, 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_END));
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_EQ(rec_.dataStatuses.front(), VMIF_DATA_START);
  EXPECT_EQ(std::count(rec_.dataStatuses.begin(), rec_.dataStatuses.end(), VMIF_DATA_STOP), 0);
  EXPECT_EQ(rec_.audio, audio);
  EXPECT_TRUE(std::none_of(rec_.states.begin(), rec_.states.end(),
                           [](const Recorder::State& st) { return st.value == VMIF_STATE_DISCONNECTED; }))
      << "the session goes on";
}

TEST_F(FestraE2E, KeepAliveAfterSilence) {
  vmserver::Options o;
  o.silent = true;
  StartServer(o);
  ConnectGreeted(5);
  EXPECT_GE(server_->WaitForLine("KEEPALIVE=0"), 0);
}

TEST_F(FestraE2E, ServerClosingWithoutDisconnectEndsTheSession) {
  StartServer();
  ConnectGreeted(5);
  server_->DropClient();
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_DISCONNECTED));
  // (On a slow machine a keep-alive may have gone out before the drop.)
  const size_t seen = server_->LinesDropped() + server_->Lines().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(server_->WaitForLine("KEEPALIVE", seen, 0), -1);  // no keep-alives into a closed socket
  EXPECT_EQ(api_.deletemsg("x.v.n", ""), -1);
  ASSERT_EQ(ConnectWhenFree([&] { return Connect(5); }), 0);  // and a new session can start
  ASSERT_TRUE(rec_.Wait([&] {
    return std::count_if(rec_.states.begin(), rec_.states.end(), [](auto& s) { return s.value == 5; }) == 2;
  }));
}

TEST_F(FestraE2E, ShortChunkEndsTheSessionWithStopInsteadOfZeros) {
  AddMessage("101", "m.v.n", RandomAudio(3000));
  vmserver::Options o;
  o.sizeFault = vmserver::SizeFault::kShort;
  StartServer(o);
  ConnectGreeted(5);
  VMIFDataBlock* data = NewDataBlock("m.v.n");
  ASSERT_EQ(api_.msgdata(data, "", 0), 0);
  ASSERT_TRUE(rec_.WaitState(VMIF_STATE_DISCONNECTED));
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_EQ(rec_.dataStatuses.back(), VMIF_DATA_STOP);
  EXPECT_TRUE(rec_.audio.empty());
}

TEST_F(FestraE2E, NonNumericSizeCarriesNoAudio) {
  AddMessage("101", "m.v.n", RandomAudio(3000));
  vmserver::Options o;
  o.sizeFault = vmserver::SizeFault::kNonNumeric;
  StartServer(o);
  ConnectGreeted(5);
  VMIFDataBlock* data = NewDataBlock("m.v.n");
  ASSERT_EQ(api_.msgdata(data, "", 0), 0);
  ASSERT_TRUE(rec_.WaitData(VMIF_DATA_END));
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_TRUE(rec_.audio.empty());
}

TEST_F(FestraE2E, LongLinesAreSkippedAndLongFieldsCut) {
  AddMessage("101", "m.v.n", "a");
  vmserver::Options o;
  o.longLineBytes = 3000;
  o.longFields = 300;
  o.splitWrites = true;
  StartServer(o);
  ConnectGreeted(5);
  VMIFListBlock* list = NewListBlock();
  ASSERT_EQ(api_.msglist(list, "101"), 0);
  ASSERT_TRUE(rec_.Wait([&] { return rec_.lists.size() == 3; }));
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_EQ(rec_.lists[0].status, VMIF_LIST_BEGIN);
  EXPECT_EQ(rec_.lists[1].text, "m.v.n");
  EXPECT_EQ(rec_.lists[1].callerId, std::string(127, 'x'));
  EXPECT_EQ(rec_.lists[1].callerName, std::string(127, 'x'));
  EXPECT_EQ(rec_.lists[2].status, VMIF_LIST_END);
}

TEST_F(FestraE2E, MessageNamesDecode) {
  VMIFMsgInfo info;
  ASSERT_EQ(api_.msginfo("1031225103015.v.u", &info), 0);
  EXPECT_STREQ(info.timeText, "12/25/03 10:30:15");
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(api_.msginfo(nullptr, &info), -1);
}

}  // namespace

namespace {

void Planted(void*) { std::abort(); }

// The id table is the library's own: an address planted in the environment is never taken for it,
// and the library publishes nothing there.
TEST(FestraIds, TheTableIsFoundInTheLibraryNeverInTheEnvironment) {
  static vmif_ids::Table planted;
  planted.slots[1] = reinterpret_cast<void*>(&Planted);
  char hex[64];
  std::snprintf(hex, sizeof hex, "%d:%lx", getpid(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&planted)));
  setenv("VX_VMIF_IDS", hex, 1);
  Api api;
  api.Load();
  VmifIds ids(api.connect);
  ASSERT_TRUE(ids.Valid());
  EXPECT_EQ(ids.Lookup(1), nullptr);
  const uint32_t id = ids.RegisterFunction(&OnState);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(ids.Lookup(id), reinterpret_cast<void*>(&OnState));
  EXPECT_EQ(planted.slots[1].load(), reinterpret_cast<void*>(&Planted));
  EXPECT_STREQ(getenv("VX_VMIF_IDS"), hex);
  EXPECT_FALSE(VmifIds(&OnState).Valid());  // a module without the library has no table
  unsetenv("VX_VMIF_IDS");
  dlclose(api.lib);
}

TEST_F(FestraE2E, AConnectionThatCannotBeMadeReportsDisconnected) {
  StartServer();
  const uint16_t closedPort = server_->Port();
  server_.reset();  // nobody listens there any more
  for (int32_t port : {static_cast<int32_t>(closedPort), 70000, -1}) {
    {
      std::lock_guard<std::mutex> g(rec_.mu);
      rec_.states.clear();
    }
    api_.SetVersion(5);
    VMIFConnectBlock b{};
    b.stateCallback = ids_->RegisterFunction(&OnState);
    std::strcpy(b.ownExtension, "101");
    std::strcpy(b.server, "127.0.0.1");
    b.port = port;
    ASSERT_EQ(ConnectWhenFree([&] { return api_.connect(&b); }), 0);
    ASSERT_TRUE(rec_.WaitState(VMIF_STATE_DISCONNECTED)) << port;
  }
  VMIFConnectBlock bad{};
  std::memset(bad.ownExtension, '1', sizeof(bad.ownExtension));  // no terminator
  EXPECT_EQ(api_.connect(&bad), -1);
  EXPECT_EQ(api_.connect(nullptr), -1);
}

}  // namespace
