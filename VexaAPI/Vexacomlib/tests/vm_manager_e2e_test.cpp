// The voice-mail manager with the real Festra.so against the voice-mail server stand-in, its
// session replaced by a recorder: lists, message objects, delete, mark saved, forward, the watch
// list, saving as WAVE files, PC playback on the in-memory sound device, handset playback and the
// availability of the actions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/audio/backend.h"
#include "platform/audio/memory_backend.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "vm_server.h"
#include "voicemail/vm_distribute_list.h"
#include "voicemail/vm_manager.h"
#include "voicemail/vm_monitor_wg_list.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
namespace fs = std::filesystem;

// The folder that holds the Festra.so build, passed to Init as the library folder.
const std::string kLibDir = fs::path(FESTRA_SO).parent_path().string();

// Polls every 5 ms for about ms milliseconds (the default 10000 gives 2000 tries). It checks once
// more after the loop, so a condition met during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The session as the manager sees it.
struct Recorder {
  // Guards the vectors, mwi, lines, softphone and autoAnswer. lineState is atomic instead, because
  // tests change it while the manager may read it.
  std::mutex mu;
  std::vector<int32_t> states, updates;
  std::vector<std::tuple<int32_t, int32_t, std::string, int32_t>> results;  // type, state, file, value
  int mwi = 0;
  std::atomic<int32_t> lineState{0};
  std::vector<std::string> sent;  // SendVm and PlayFile
  std::map<int32_t, VMSessionServices::LineInfo> lines;
  bool softphone = false;
  std::vector<bool> autoAnswer;
  // Runs after each command result was recorded, on the thread that reported it.
  std::function<void(int32_t type, int32_t state)> onResult;

  // Copies the vector under the lock, so the test can inspect it while callbacks on other threads
  // keep appending.
  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> g(mu);
    return v;
  }
  int Mwi() {
    std::lock_guard<std::mutex> g(mu);
    return mwi;
  }
  bool HasState(int32_t s) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  // Counts the recorded results of one command type and state. The tests pass type 1 for SaveData
  // reports and type 0 for Play reports.
  size_t Results(int32_t type, int32_t state) {
    std::lock_guard<std::mutex> g(mu);
    return std::count_if(results.begin(), results.end(),
                         [&](const auto& r) { return std::get<0>(r) == type && std::get<1>(r) == state; });
  }
};

// Answers the manager's session callbacks from a Recorder. The only fixed answer is that number
// 101 resolves to pad 11.
class FakeServices : public VMSessionServices {
 public:
  explicit FakeServices(Recorder* r) : r_(r) {}
  void NotifyServiceState(int32_t state) override {
    std::lock_guard<std::mutex> g(r_->mu);
    r_->states.push_back(state);
  }
  void NotifyUpdate(int32_t count) override {
    std::lock_guard<std::mutex> g(r_->mu);
    r_->updates.push_back(count);
  }
  // onResult runs after the lock is released, so it may call into the manager, or reset it,
  // without deadlocking on mu.
  HRESULT NotifyCommandResult(int32_t type, int32_t state, const std::string& file, const std::string&,
                              int32_t value) override {
    {
      std::lock_guard<std::mutex> g(r_->mu);
      r_->results.emplace_back(type, state, file, value);
    }
    if (r_->onResult) r_->onResult(type, state);
    return S_OK;
  }
  void UpdateMwi(const std::string&) override {
    std::lock_guard<std::mutex> g(r_->mu);
    ++r_->mwi;
  }
  int32_t OwnLineState() override { return r_->lineState; }
  // The forward test expects pad 11 to appear in its send record.
  int32_t FindLinePadByNumber(const std::string& number) override { return number == "101" ? 11 : 0; }
  HRESULT SendVm(const std::string& path, bool addNote, const DistributionListEntry& entry, int32_t pad) override {
    std::lock_guard<std::mutex> g(r_->mu);
    r_->sent.push_back("send " + path + " " + std::to_string(addNote) + " " + std::to_string(entry.members.size()) +
                       " " + std::to_string(pad));
    return S_OK;
  }
  bool HasSoftphone() override { return r_->softphone; }
  void SetAutoAnswer(bool on) override {
    std::lock_guard<std::mutex> g(r_->mu);
    r_->autoAnswer.push_back(on);
  }
  // A pad with no entry in the map gives a default-constructed LineInfo.
  LineInfo Line(int32_t pad, bool) override {
    std::lock_guard<std::mutex> g(r_->mu);
    return r_->lines.count(pad) ? r_->lines[pad] : LineInfo{};
  }
  HRESULT PlayFile(int32_t method, int32_t mediaType, const char* cutOff, const char* path) override {
    std::lock_guard<std::mutex> g(r_->mu);
    r_->sent.push_back("play " + std::to_string(method) + " " + std::to_string(mediaType) + " " +
                       (cutOff ? cutOff : "-") + " " + (path ? path : "-"));
    return S_OK;
  }
  HRESULT SimChars(const char* keys) override {
    std::lock_guard<std::mutex> g(r_->mu);
    r_->sent.push_back(std::string("keys ") + keys);
    return S_OK;
  }

 private:
  Recorder* r_;
};

// Gives the same bytes for the same seed, so the audio and the expected sizes repeat from run to
// run.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Text(BSTR b) { return Bstr::Adopt(b).Utf8(); }

class VMManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, making a fresh folder for each test that then serves
    // as the server's mailbox root.
    char pattern[] = "/tmp/vxvm.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Both gates are opened first so that any server thread parked in a hook can finish. The
    // manager is released before the server goes, and the folder is removed last.
    gate_.Open();
    if (heldGate_) heldGate_->Open();
    manager_.Reset();
    server_.reset();
    fs::remove_all(root_);
  }
  void Start(vmserver::Options o = {}) {
    // Port 0 lets the server pick a free port. The 20 ms watch interval makes it notice new files
    // in the folders quickly.
    o.port = 0;
    o.root = root_.string();
    o.watchIntervalMs = 20;
    server_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(server_->Start());
    ASSERT_EQ(platform::com::CreateObject(&manager_), S_OK);
    VMManagerTimings t;
    t.previousTransferMs = 5000;
    bool connected = false;
    // The previous test's session may still be closing.
    for (int i = 0; i < 300 && !connected; ++i) {
      // Init returns false while it cannot connect. It is tried up to 300 times, 10 ms apart,
      // about three seconds in all.
      connected = manager_->Init(std::make_unique<FakeServices>(&rec_), "127.0.0.1", server_->Port(), "101", kLibDir, t);
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(connected);
    // A true Init alone is not enough; the test waits for the connected state notice before using
    // the manager.
    ASSERT_TRUE(WaitUntil([&] { return rec_.HasState(A_VM_SERVICE_VMSRVCONNECT_OK); }));
  }
  // Writes a message file into the box's folder and, if meta is given, a .meta file of KEY=VALUE
  // lines beside it, which the listings below reflect.
  void AddMessage(const std::string& box, const std::string& name, const std::string& audio,
                  const std::string& meta = "") {
    fs::create_directories(root_ / box);
    std::ofstream(root_ / box / name, std::ios::binary) << audio;
    if (!meta.empty()) std::ofstream(root_ / box / (name + ".meta")) << meta;
  }
  // The server tells of new data; the manager asks for the list.
  void Update(const std::string& box = "101") {
    // The count is taken before sending, so an update that arrived earlier is not taken for the
    // answer to this one.
    const size_t before = rec_.Copy(rec_.updates).size();
    server_->SendLine("UPDATEDATA=1 EXT=" + box);
    ASSERT_TRUE(WaitUntil([&] { return rec_.Copy(rec_.updates).size() > before; }));
  }
  // Builds an info carrying only a file name and an extension. The manager's calls in these tests
  // are answered from those two fields, as the refused extension 102 shows.
  ComPtr<ComObject<CVMInfo>> InfoOf(const std::string& file, const std::string& ext = "101") {
    VMMessageRecord r{};
    CopyText(r.fileName, sizeof r.fileName, file);
    CopyText(r.extension, sizeof r.extension, ext);
    ComPtr<ComObject<CVMInfo>> info;
    EXPECT_EQ(platform::com::CreateObject(&info), S_OK);
    info->Set(r);
    return info;
  }

  // True when SaveAs is offered again. The tests take this as the sign that the previous transfer
  // has ended.
  bool SaveAvailable() {
    VARIANT_BOOL save = 0;
    manager_->IsAvailableAction(A_VM_ACTION_SAVEAS, &save);
    return save == VARIANT_TRUE;
  }

  fs::path root_;
  vmserver::ChunkGate gate_;
  std::unique_ptr<vmserver::ChunkGate> heldGate_;  // one that holds elsewhere than gate_
  Recorder rec_;
  std::unique_ptr<vmserver::Server> server_;
  ComPtr<ComObject<CVMManager>> manager_;
};

// .v.n and .v.u files are listed, .v.x files are skipped as deleted, and other names are ignored.
// Before any update, the member collection and the enumerator are both empty.
TEST_F(VMManagerE2E, ListsNewestFirstWithoutDuplicatesOrDeletedMessages) {
  AddMessage("101", "1231201100000.v.n", std::string(100, 'a'),
             "DURATION=40960\nRATE=32\nEXTERAL=33\nCALLERPAD=205x\nCALLERID=5551234\nCALLERNAME=Ann\n");
  AddMessage("101", "1231201110000.v.u", std::string(100, 'b'), "DURATION=40960\nRATE=64\n");
  AddMessage("101", "1231201120000.v.x", "c");  // deleted
  AddMessage("101", "notes.txt", "d");          // not a message
  Start();
  VARIANT members;
  ASSERT_EQ(manager_->get_VMMember(&members), S_OK);
  // With no list received yet, get_VMMember gives an empty variant rather than a collection.
  EXPECT_EQ(members.vt, VT_EMPTY);
  ComPtr<IEnumVM> e;
  ASSERT_EQ(manager_->EnumVM(e.ReleaseAndGetAddressOf()), S_OK);
  IVMInfo* got[3] = {};
  ULONG fetched = 9;
  // On an empty enumerator, Next returns S_FALSE and overwrites the preset 9 with zero fetched.
  EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);

  Update();
  Update();  // the second list replaces the first
  // Each update reports the whole count, 2, not the number added. The second list replaces the
  // first instead of being appended to it.
  EXPECT_EQ(rec_.Copy(rec_.updates), (std::vector<int32_t>{2, 2}));
  EXPECT_TRUE(rec_.HasState(A_VM_SERVICE_UPDATE_MESSAGELIST));
  const auto messages = manager_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_STREQ(messages[0].fileName, "1231201110000.v.u");  // the last listed comes first
  // messageId is the file name without its last suffix. The time text comes from the digits of the
  // name, in the form shown.
  EXPECT_STREQ(messages[1].messageId, "1231201100000.v");
  EXPECT_STREQ(messages[1].time, "12/01/23 10:00:00");

  ASSERT_EQ(manager_->EnumVM(e.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(e->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  // The urgent .v.u message comes first: rate 64 and 40960 bytes give 5 seconds, and with no
  // caller pad it shows -1 and "FFFF". Then the normal .v.n message: rate 32 gives 10 seconds, its
  // pad text "205x" reads as pad 205, and EXTERAL=33 makes it external. Size is bytes over one
  // million: 0.04096 at rate 64, while at rate 32 the bytes count fourfold, 163840 giving 0.16384.
  struct Expect {
    LONG duration, callerPad, attach;
    VARIANT_BOOL external;
    FLOAT size;
    const char* padText;
    A_VOICEMAIL_TYPE type;
  } const expect[2] = {{5, -1, 0, VARIANT_FALSE, 0.04096f, "FFFF", A_VMTYPE_URGENT},
                       {10, 205, 2, VARIANT_TRUE, 0.16384f, "205x", A_VMTYPE_NORMAL}};
  for (int i = 0; i < 2; ++i) {
    LONG v = 0;
    VARIANT_BOOL b = 0;
    FLOAT f = 0;
    BSTR text = nullptr;
    A_VOICEMAIL_TYPE type{};
    got[i]->get_Duration(&v);
    EXPECT_EQ(v, expect[i].duration);
    got[i]->get_CallerPad(&v);
    EXPECT_EQ(v, expect[i].callerPad);
    got[i]->get_AttachCount(&v);
    EXPECT_EQ(v, expect[i].attach);
    got[i]->get_External(&b);
    EXPECT_EQ(b, expect[i].external);
    got[i]->get_Size(&f);
    EXPECT_FLOAT_EQ(f, expect[i].size);
    got[i]->get_CallerPadString(&text);
    EXPECT_EQ(Text(text), expect[i].padText);
    got[i]->get_Type(&type);
    EXPECT_EQ(type, expect[i].type);
    got[i]->get_Extension(&text);
    EXPECT_EQ(Text(text), "101");
    // Each info that Next hands out carries a reference the caller must release.
    got[i]->Release();
  }
  ASSERT_EQ(manager_->get_VMMember(&members), S_OK);
  ASSERT_EQ(members.vt, VT_DISPATCH);
  ComPtr<IEnumVMMember> collection;
  // The collection is reached through IDispatch. VariantClear then drops the variant's own
  // reference, while collection keeps its own.
  ASSERT_EQ(members.pdispVal->QueryInterface(IID_IEnumVMMember, collection.PutVoid()), S_OK);
  VariantClear(&members);
  LONG count = 0;
  collection->get_Count(&count);
  EXPECT_EQ(count, 2);
  VARIANT item;
  // Asking for item 3 of a two-member collection gives E_FAIL.
  EXPECT_EQ(collection->item(3, &item), E_FAIL);
}

TEST_F(VMManagerE2E, ReadersSeeTheWholeOldListUntilTheNewOneHasArrived) {
  AddMessage("101", "1231201100000.v.n", "a");
  AddMessage("101", "1231201110000.v.n", "b");
  // The server's session thread holds the list here; the gate outlives the test's body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, held = false, release = false;
    void Open() {
      std::lock_guard<std::mutex> l(mu);
      release = true;
      cv.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  vmserver::Options o;
  // Called before each list entry is sent. Once hold is set, it parks the server's session thread
  // when one entry has gone out, until Open.
  o.beforeListEntry = [gate](size_t sent) {
    std::unique_lock<std::mutex> l(gate->mu);
    if (!gate->hold || sent != 1) return;
    gate->held = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->release; });
  };
  // Opens the gate however the test leaves, so a failed ASSERT cannot leave the server thread
  // parked for good.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } openAtEnd{gate};
  Start(o);
  Update();
  // Enumerates once, releases every info fetched and returns the count. If EnumVM fails, e stays
  // empty and the count is 0.
  const auto count = [&] {
    ComPtr<IEnumVM> e;
    EXPECT_EQ(manager_->EnumVM(e.GetAddressOf()), S_OK);
    IVMInfo* got[8] = {};
    ULONG fetched = 0;
    if (e) e->Next(8, got, &fetched);
    for (ULONG i = 0; i < fetched; ++i) got[i]->Release();
    return fetched;
  };
  ASSERT_EQ(count(), 2u);
  // Held before the message is added: the server's watch of the folder may announce it before
  // the update below does.
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->hold = true;
  }
  // The count is taken before the file is written, so an update announced by the server's watch
  // also counts.
  const size_t before = rec_.Copy(rec_.updates).size();
  AddMessage("101", "1231201120000.v.n", "c");
  ASSERT_TRUE(server_->SendLine("UPDATEDATA=1 EXT=101"));
  {
    std::unique_lock<std::mutex> l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->held; }));
  }
  // The list's start and first entry are on their way; whenever the client reads meanwhile, it
  // gets the old list whole.
  for (int i = 0; i < 100; ++i) {
    // About 100 reads over half a second, all while the server is held partway through the new
    // list.
    ASSERT_EQ(count(), 2u) << "read " << i;
    ASSERT_EQ(manager_->Messages().size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gate->Open();
  // Once released, the new list arrives whole. The new message is the newest, so it comes first.
  ASSERT_TRUE(WaitUntil([&] { return rec_.Copy(rec_.updates).size() > before; }));
  EXPECT_EQ(count(), 3u);
  EXPECT_STREQ(manager_->Messages()[0].fileName, "1231201120000.v.n");
}

TEST_F(VMManagerE2E, DeleteMarkSavedAndForward) {
  const std::string name = "1231201100000.v.n";
  AddMessage("101", name, "audio");
  AddMessage("101", "1231201110000.v.n", "audio");
  AddMessage("101", "1231201120000.v.n", "audio");
  Start();
  // The POSTOFFICE line gives the drive of the Windows-style paths the manager builds; C yields
  // the C:\postoffice\... path checked below.
  server_->SendLine("POSTOFFICE=C");
  Update();

  auto info = InfoOf(name);
  auto entry = ComPtr<ComObject<CADistributeListEntry>>();
  ASSERT_EQ(platform::com::CreateObject(&entry), S_OK);
  entry->Add(A_DISTRIBUTE_NUMBER_EXTENSION, Bstr::FromUtf8("102").Get());
  rec_.lineState = 2;  // connected: no forwarding
  // With its own line in state 2, Forward refuses with its own error code and sends nothing.
  EXPECT_EQ(manager_->Forward(info.Get(), VARIANT_TRUE, entry.Get()), static_cast<HRESULT>(0x8004A00C));
  rec_.lineState = 0;
  rec_.softphone = true;
  // With a softphone, Forward turns on auto-answer once. It sends the full mailbox path with
  // addNote 1, one member and pad 11, found from number 101.
  EXPECT_EQ(manager_->Forward(info.Get(), VARIANT_TRUE, entry.Get()), S_OK);
  EXPECT_EQ(rec_.Copy(rec_.sent),
            (std::vector<std::string>{"send C:\\postoffice\\mailbox\\ext000000000000101\\inbox\\" + name + " 1 1 11"}));
  EXPECT_EQ(rec_.Copy(rec_.autoAnswer), (std::vector<bool>{true}));

  // Names that are not the manager's own messages, or that would leave the mailbox, are refused.
  for (const char* bad : {"..\\..\\secret", "1231209990000.v.n", "a/b.v.n", "x.v.n\rSTATE=5"}) {
    // Parent steps, either slash, an embedded line break and a name not in the current list are
    // each refused, by Delete and by Forward alike.
    EXPECT_EQ(manager_->Delete(InfoOf(bad).Get()), E_FAIL) << bad;
    EXPECT_EQ(manager_->Forward(InfoOf(bad).Get(), VARIANT_FALSE, entry.Get()), E_FAIL) << bad;
  }
  // The right file name under another extension is refused as well.
  EXPECT_EQ(manager_->Delete(InfoOf(name, "102").Get()), E_FAIL);

  // Marking saved ends with the server's file renamed from .v.n to .v.s. The rename happens after
  // the call returns, so the test waits for it.
  EXPECT_EQ(manager_->ChangeTypeToSaved(info.Get()), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_ / "101" / "1231201100000.v.s"); }));
  // Delete is retried until the manager accepts it, and then the file must disappear from the
  // server's folder.
  EXPECT_TRUE(WaitUntil([&] { return manager_->Delete(InfoOf("1231201110000.v.n").Get()) == S_OK; }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ / "101" / "1231201110000.v.n"); }));
  EXPECT_TRUE(WaitUntil([&] { return rec_.Mwi() == 2; }));
  // A release right after a delete: the delete thread ends before the manager goes.
  // (The server's watch may be relisting the mailbox just now: the message is back at once.)
  EXPECT_TRUE(WaitUntil([&] { return manager_->Delete(InfoOf("1231201120000.v.n").Get()) == S_OK; }));
  // Released right after the last delete was accepted, without waiting for its outcome.
  manager_.Reset();
}

TEST_F(VMManagerE2E, ForwardWithoutPathAnswerSendsNothingAndFails) {
  ::setenv("VX_FESTRA_PATH_TIMEOUT_MS", "200", 1);
  // The time-out variable is set only around Start. PathAnswer::kNone makes the server leave each
  // path request unanswered.
  vmserver::Options o;
  o.pathAnswer = vmserver::PathAnswer::kNone;
  Start(o);
  ::unsetenv("VX_FESTRA_PATH_TIMEOUT_MS");
  AddMessage("101", "1231201100000.v.n", "audio");
  Update();
  auto entry = ComPtr<ComObject<CADistributeListEntry>>();
  ASSERT_EQ(platform::com::CreateObject(&entry), S_OK);
  rec_.softphone = true;
  // Without a path answer, Forward fails with E_FAIL and neither sends anything nor turns on
  // auto-answer.
  EXPECT_EQ(manager_->Forward(InfoOf("1231201100000.v.n").Get(), VARIANT_TRUE, entry.Get()), E_FAIL);
  EXPECT_TRUE(rec_.Copy(rec_.sent).empty());
  EXPECT_TRUE(rec_.Copy(rec_.autoAnswer).empty());
}

TEST_F(VMManagerE2E, WatchedWorkgroups) {
  AddMessage("600", "1231201100000.v.n", "wg audio");
  AddMessage("101", "1231201110000.v.n", "own audio");
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    // Pad 7 watches workgroup 600. Pad 8's third field is false, and as the count below shows,
    // that keeps it out of the watch list.
    rec_.lines[7] = {true, 3, true, "600"};
    rec_.lines[8] = {true, 3, false, "601"};
  }
  Start();
  Update();
  auto list = ComPtr<ComObject<CAVMMonitorWGList>>();
  ASSERT_EQ(platform::com::CreateObject(&list), S_OK);
  list->AddEntry(8);
  list->AddEntry(7);
  const size_t before = rec_.Copy(rec_.updates).size();
  // Setting the list makes the manager send STATE=A WG=600. The update that follows adds that
  // mailbox's message to the own one, giving 2.
  EXPECT_EQ(manager_->SetVMMonitorWGList(list.Get()), S_OK);
  EXPECT_GE(server_->WaitForLine("STATE=A WG=600"), 0);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Copy(rec_.updates).size() > before; }));
  EXPECT_EQ(manager_->Messages().size(), 2u);
  ComPtr<IAVMMonitorWGList> watched;
  ASSERT_EQ(manager_->GetVMMonitorWGList(watched.ReleaseAndGetAddressOf()), S_OK);
  LONG count = 0, pad = 0;
  watched->get_Count(&count);
  ASSERT_EQ(count, 1);  // 8 gives no access to its mailbox
  watched->GetEntry(0, &pad);
  EXPECT_EQ(pad, 7);
  // Watching nothing drops the workgroup's messages and tells the client.
  const size_t states = rec_.Copy(rec_.states).size();
  list->Clear();
  // With an empty list, the workgroup's message is gone as soon as the call returns. The last
  // state notice is a message-list update, with no list asked of the server.
  EXPECT_EQ(manager_->SetVMMonitorWGList(list.Get()), S_OK);
  ASSERT_EQ(manager_->Messages().size(), 1u);
  EXPECT_STREQ(manager_->Messages()[0].extension, "101");
  EXPECT_EQ(rec_.Copy(rec_.states).back(), A_VM_SERVICE_UPDATE_MESSAGELIST);
  EXPECT_GT(rec_.Copy(rec_.states).size(), states);
  // A null list gives E_POINTER.
  EXPECT_EQ(manager_->SetVMMonitorWGList(nullptr), E_POINTER);
}

// A 5000-byte ADPCM message at rate 32 is saved as WAVE. Each input byte becomes four output
// bytes, two 16-bit samples, so there are 20000 data bytes after a 44-byte header.
TEST_F(VMManagerE2E, SaveAdpcmAsWave) {
  const std::string audio = Random(5000, 3);
  AddMessage("101", "1231201100000.v.n", audio, "RATE=32\n");
  vmserver::Options o;
  o.chunkSize = 1000;
  Start(o);
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const std::string save = (root_ / "saved.wav").string();
  EXPECT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(save).Get()), S_OK);
  // The first type 1 report is START with the save path. The values of the CONTINUE reports add up
  // to the bytes written, header included.
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_END) == 1; }));
  const auto results = rec_.Copy(rec_.results);
  ASSERT_GE(results.size(), 3u);
  EXPECT_EQ(std::get<1>(results.front()), A_VM_CMDSTATE_START);
  EXPECT_EQ(std::get<2>(results.front()), save);
  int64_t bytes = 0;
  for (const auto& r : results)
    if (std::get<1>(r) == A_VM_CMDSTATE_CONTINUE) bytes += std::get<3>(r);
  EXPECT_EQ(bytes, 44 + 4 * 5000);  // the header, then four bytes for each input byte
  EXPECT_EQ(fs::file_size(save), 44u + 20000u);
  std::ifstream in(save, std::ios::binary);
  char header[44];
  in.read(header, 44);
  uint32_t riff, data;
  std::memcpy(&riff, header + 4, 4);
  std::memcpy(&data, header + 40, 4);
  // The RIFF size is the file size less 8 (20044 - 8 = 20036), and the data chunk holds 20000
  // bytes.
  EXPECT_EQ(riff, 20036u);
  EXPECT_EQ(data, 20000u);
  // Checked with soxi only where it is installed: 20000 bytes of 16-bit samples are 10000 samples.
  if (std::system("command -v soxi >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("test \"$(soxi -s " + save + ")\" = 10000").c_str()), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return rec_.Mwi() == 1; }));
}

TEST_F(VMManagerE2E, StoppedSaveRemovesOnlyItsOwnFile) {
  AddMessage("101", "1231201100000.v.n", Random(40000, 4));
  vmserver::Options o;
  o.chunkSize = 500;
  // 500-byte chunks sent 20 ms apart keep the 40000-byte transfer running long enough to stop it
  // partway.
  o.chunkDelayMs = 20;
  Start(o);
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const std::string save = (root_ / "part.wav").string();
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(save).Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_CONTINUE) > 0; }));
  VARIANT_BOOL stop = 0;
  manager_->IsAvailableAction(A_VM_ACTION_STOP, &stop);
  EXPECT_EQ(stop, VARIANT_TRUE);
  // Stop reports STOP before it returns, so the count is already 1 when the next line checks it.
  EXPECT_EQ(manager_->Stop(), S_OK);
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_STOP), 1u);
  EXPECT_FALSE(fs::exists(save));
  // A save file that cannot be made (here a folder) stops the transfer and stays as it was.
  const fs::path folder = root_ / "folder.wav";
  fs::create_directories(folder);
  // SaveData accepts the folder name at once. The failure to open the file shows later as a second
  // STOP, and the folder is left in place.
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(folder.string()).Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_STOP) >= 2; }));
  EXPECT_TRUE(WaitUntil([&] {
    VARIANT_BOOL play = 0;
    manager_->IsAvailableAction(A_VM_ACTION_SAVEAS, &play);
    return play == VARIANT_TRUE;
  }));
  EXPECT_TRUE(fs::is_directory(folder));
}

// The targets are a link to a file, an existing file inside a linked folder, and a new file inside
// it. Each save must end as stopped, never as END, and the outside folder must stay as it was.
TEST_F(VMManagerE2E, SaveNeverWritesThroughALink) {
  AddMessage("101", "1231201100000.v.n", Random(2000, 5));
  Start();
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(root_ / "inside");
  fs::create_symlink(outside / "keep.txt", root_ / "inside" / "file-link.wav");
  fs::create_symlink(outside, root_ / "inside" / "folder-link");
  const fs::path targets[] = {root_ / "inside" / "file-link.wav",
                              root_ / "inside" / "folder-link" / "keep.txt",
                              root_ / "inside" / "folder-link" / "new.wav"};
  size_t stops = 0;
  for (const fs::path& target : targets) {
    ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(target.string()).Get()),
              S_OK);
    // Each target must bring one more STOP, and SaveAs must be offered again before the next
    // target is tried.
    ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_STOP) > stops; })) << target;
    stops = rec_.Results(1, A_VM_CMDSTATE_STOP);
    ASSERT_TRUE(WaitUntil([&] {
      VARIANT_BOOL save = 0;
      manager_->IsAvailableAction(A_VM_ACTION_SAVEAS, &save);
      return save == VARIANT_TRUE;
    }));
  }
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_END), 0u);
  std::string kept;
  std::ifstream(outside / "keep.txt") >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(fs::exists(outside / "new.wav"));
}

// A save whose file cannot take the message ends in an error, never in its end: a write that
// fails (the process's limit on file sizes stands in for a full disk) and audio that runs past
// the length the message was listed with. The file is removed, the transfer cancelled, and
// nothing more of it is reported.
TEST_F(VMManagerE2E, SaveThatCannotBeWrittenWholeIsAnErrorAndLeavesNoFile) {
  AddMessage("101", "1231201100000.v.n", Random(40000, 6), "RATE=32\n");  // 160 044 bytes of WAVE
  // Listed at 1000 bytes but sent with 40000, so its audio runs past the listed length.
  AddMessage("101", "1231201110000.v.n", Random(40000, 7), "RATE=32\nDURATION=1000\n");
  vmserver::Options o;
  o.chunkSize = 1000;
  Start(o);
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const std::string full = (root_ / "full.wav").string(), longer = (root_ / "longer.wav").string();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // A 64 KiB limit, below the 160044-byte WAVE. SIGXFSZ is ignored so that the oversized write
  // fails with an error instead of ending the process.
  small.rlim_cur = 64 << 10;
  std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(full).Get()), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_ERROR) == 1; })) << "the failed write";
  ::setrlimit(RLIMIT_FSIZE, &before);
  // The limit is restored before waiting, so the rest of the test writes files freely.
  EXPECT_TRUE(WaitUntil([&] { return SaveAvailable(); })) << "the transfer's end";
  EXPECT_FALSE(fs::exists(full));

  EXPECT_EQ(manager_->SaveData(InfoOf("1231201110000.v.n").Get(), Bstr::FromUtf8(longer).Get()), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_ERROR) == 2; }))
      << "the audio past its length";
  EXPECT_TRUE(WaitUntil([&] { return SaveAvailable(); })) << "the transfer's end";
  EXPECT_FALSE(fs::exists(longer));
  // Neither save reports END or STOP, and neither brings an MWI notice.
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_END), 0u);
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_STOP), 0u);
  EXPECT_EQ(rec_.Mwi(), 0);
}

// A save asked for while a transfer runs is refused with its reason, on the handset as on the PC,
// and starts nothing; the running save goes on to its end.
TEST_F(VMManagerE2E, SaveWhileAnotherRunsIsRefused) {
  // With gate_ shut, the server is held before its chunks, so the first save is still running
  // while the second is asked for in both player modes.
  AddMessage("101", "1231201100000.v.n", Random(8000, 8), "RATE=32\n");
  vmserver::Options o;
  o.chunkSize = 1000;
  o.beforeChunk = gate_.Hook();
  gate_.Shut();
  Start(o);
  Update();
  const std::string first = (root_ / "first.wav").string(), second = (root_ / "second.wav").string();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(first).Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return gate_.Held(); })) << "the server holding the audio";
  for (const A_VM_PLAYER_TYPE type : {A_VM_PLAYER_TYPE_REALPLAY, A_VM_PLAYER_TYPE_HANDSET}) {
    manager_->put_PlayerType(type);
    // Refused with ERROR_BUSY. The description is read through GetErrorInfo on this thread, once
    // for each player type.
    EXPECT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(second).Get()),
              HRESULT_FROM_WIN32(ERROR_BUSY));
    ComPtr<IErrorInfo> info;
    BSTR text = nullptr;
    ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
    ASSERT_TRUE(info);
    info->GetDescription(&text);
    EXPECT_EQ(Text(text), "another voice-mail transfer or playback is under way");
  }
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  gate_.Open();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_END) == 1; }));
  // The first save still ends whole: 8000 bytes give 44 + 32000.
  EXPECT_EQ(fs::file_size(first), 44u + 4 * 8000u);
  EXPECT_FALSE(fs::exists(second));
  // Every report, from START to END, names the first save's file.
  for (const auto& r : rec_.Copy(rec_.results)) EXPECT_EQ(std::get<2>(r), first);
}

// A server that ends a save's transfer without ever having started it: nothing was written, and
// the save ends in an error, not as whole.
TEST_F(VMManagerE2E, ASaveWhoseStartNeverCameIsAnError) {
  vmserver::Options o;
  // silent keeps the server from answering by itself. The test watches the client's lines and
  // writes a list of one message itself: start, entry and end.
  o.silent = true;  // the test speaks for the server
  Start(o);
  server_->SendLine("UPDATEDATA=1 EXT=101");
  ASSERT_GE(server_->WaitForLine("STATE=3"), 0);
  for (const char* line : {"VMLIST=1 EXT=101",
                           "VMLIST=2 EXT=101 FILENAME=1231201100000.v.n CALLERID=1 CALLERNAME=a CALLERPAD=1 "
                           "DURATION=100 RATE=32 EXTERAL=0",
                           "VMLIST=0 EXT=101"})
    server_->SendLine(line);
  ASSERT_TRUE(WaitUntil([&] { return manager_->Messages().size() == 1; }));
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const std::string save = (root_ / "never.wav").string();
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(save).Get()), S_OK);
  // Once the client sends its STATE=4 line, the test ends the data with VMDATA=0, never having
  // sent a start.
  ASSERT_GE(server_->WaitForLine("STATE=4"), 0);
  server_->SendLine("VMDATA=0");
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_ERROR) == 1; }));
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_END), 0u);
  EXPECT_EQ(rec_.Mwi(), 0);
  EXPECT_FALSE(fs::exists(save));
}

// A server that stops sending in the middle of a save: once the chunk time-out has passed without
// data the save ends as stopped, its file removed; asked to stop before that, it stops at once.
// Once the server goes on (and answers the cancel), the next save is accepted and whole.
struct StalledSave {
  const char* name;
  bool stop;  // the client stops it; else the chunk time-out ends it
};

void PrintTo(const StalledSave& r, std::ostream* os) { *os << r.name; }

class VMManagerStalledSave : public VMManagerE2E, public ::testing::WithParamInterface<StalledSave> {};

// In the stop case the chunk time-out is 60 s, so only Stop can end the save. Otherwise it is 1000
// ms, so the time-out ends it while the server is held.
TEST_P(VMManagerStalledSave, EndsWithoutItsFileAndTheNextSaveIsWhole) {
  ::setenv("VX_FESTRA_CHUNK_TIMEOUT_MS", GetParam().stop ? "60000" : "1000", 1);
  AddMessage("101", "1231201100000.v.n", Random(8000, 11), "RATE=32\n");
  // Held after three chunks, which the client library hands on as one piece of audio.
  heldGate_ = std::make_unique<vmserver::ChunkGate>(3);
  heldGate_->Shut();
  vmserver::Options o;
  o.chunkSize = 1000;
  o.beforeChunk = heldGate_->Hook();
  Start(o);
  ::unsetenv("VX_FESTRA_CHUNK_TIMEOUT_MS");
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const std::string first = (root_ / "first.wav").string(), second = (root_ / "second.wav").string();
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(first).Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return heldGate_->Held() && rec_.Results(1, A_VM_CMDSTATE_CONTINUE) > 0; }));
  if (GetParam().stop) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager_->Stop(), S_OK);
    // Stop must not wait for the held server: it returns within a second and has reported STOP by
    // then.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_STOP), 1u);
  } else {
    EXPECT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_STOP) == 1; })) << "ended by the time-out";
  }
  EXPECT_FALSE(fs::exists(first));
  // SaveAs is offered again at once, though the server is still held.
  EXPECT_TRUE(SaveAvailable());
  heldGate_->Open();
  // Until the released server has answered the cancel, a new save may be refused, so it is
  // retried.
  ASSERT_TRUE(WaitUntil([&] {
    return manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(second).Get()) == S_OK;
  })) << "the next save accepted once the server has answered the cancel";
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_END) == 1; }));
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_STOP), 1u);
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_ERROR), 0u);
  // The second save ends whole: 8000 bytes give 44 + 32000.
  EXPECT_EQ(fs::file_size(second), 44u + 4 * 8000u);
  EXPECT_FALSE(fs::exists(first));
}

INSTANTIATE_TEST_SUITE_P(VMManagerE2E, VMManagerStalledSave,
                         ::testing::Values(StalledSave{"EndedByTheChunkTimeOut", false},
                                           StalledSave{"StoppedByTheClient", true}),
                         [](const ::testing::TestParamInfo<StalledSave>& info) { return std::string(info.param.name); });

// A message the server sends whole is saved whole, whatever rate its list line gave and in
// however many parts its audio came: an ADPCM message whose list line ends with its RATE (read as
// rate 0) becomes four bytes for each listed byte, and each part of a mu-law message brings a
// header of its own beside the bytes it was listed with.
struct WholeSave {
  const char* name;
  const char* meta;
  bool rateLast;
  uint32_t partBytes;
  uintmax_t fileBytes;  // of 5000 bytes of audio
};

void PrintTo(const WholeSave& c, std::ostream* os) { *os << c.name; }

class VMManagerWholeSave : public VMManagerE2E, public ::testing::WithParamInterface<WholeSave> {};

// The save must end once, as END, with no error. The file size must equal both the row's expected
// size and the sum of the CONTINUE byte counts.
TEST_P(VMManagerWholeSave, EndsWhole) {
  AddMessage("101", "1231201100000.v.n", Random(5000, 9), GetParam().meta);
  vmserver::Options o;
  o.chunkSize = 1000;
  o.rateLast = GetParam().rateLast;
  o.partBytes = GetParam().partBytes;
  Start(o);
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  const std::string save = (root_ / "saved.wav").string();
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(save).Get()), S_OK);
  ASSERT_TRUE(WaitUntil(
      [&] { return rec_.Results(1, A_VM_CMDSTATE_END) + rec_.Results(1, A_VM_CMDSTATE_ERROR) > 0; }))
      << "the save's end";
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_ERROR), 0u);
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_END), 1u);
  ASSERT_TRUE(fs::exists(save));
  EXPECT_EQ(fs::file_size(save), GetParam().fileBytes);
  uintmax_t written = 0;
  for (const auto& r : rec_.Copy(rec_.results))
    if (std::get<1>(r) == A_VM_CMDSTATE_CONTINUE) written += static_cast<uintmax_t>(std::get<3>(r));
  EXPECT_EQ(written, GetParam().fileBytes);
}

// For ADPCM, 5000 bytes give 44 + 20000 = 20044, whether listed with the rate last or sent in
// parts. For mu-law sent in parts of 3000 and 2000 bytes, each part carries a 58-byte header: 58 +
// 3000 + 58 + 2000 = 5118.
INSTANTIATE_TEST_SUITE_P(
    VMManagerE2E, VMManagerWholeSave,
    ::testing::Values(WholeSave{"AdpcmListedWithItsRateLast", "RATE=32\n", true, 0, 44 + 4 * 5000},
                      WholeSave{"AdpcmInTwoParts", "RATE=32\n", false, 3000, 44 + 4 * 5000},
                      WholeSave{"MuLawInTwoPartsFillingItsListedLength", "RATE=64\n", false, 3000,
                                58 + 3000 + 58 + 2000}),
    [](const ::testing::TestParamInfo<WholeSave>& info) { return std::string(info.param.name); });

// The client lets go of the manager while it saves a long message (twenty minutes of ADPCM): at
// once, whatever the save's state, the save ends as stopped, its file removed; the connection is
// closed. Released from within the save's own report too, on the client library's thread. In the
// last row the save's end comes at the moment of the release: it ends either way, whole or stopped.
enum class Moment { kBeforeFirstChunk, kMidAudio, kServerStalls, kWithinItsReport, kAtItsEnd };

struct ReleaseRow {
  const char* name;
  Moment moment;
};

void PrintTo(const ReleaseRow& r, std::ostream* os) { *os << r.name; }

class VMManagerRelease : public VMManagerE2E, public ::testing::WithParamInterface<ReleaseRow> {};

TEST_P(VMManagerRelease, DuringALongSaveReturnsAtOnceAndLeavesNoFile) {
  const Moment moment = GetParam().moment;
  const bool atEnd = moment == Moment::kAtItsEnd;
  // The end row uses 12000 bytes. The others use 4915200 bytes, which at rate 32's 4096 bytes a
  // second is 1200 seconds of audio.
  const size_t bytes = atEnd ? 8 * 1500 : 1200 * 4096;
  AddMessage("101", "1231201100000.v.n", Random(bytes, 10), "RATE=32\n");
  // The gate holds before chunk 0 when the release comes before the first chunk, at chunk 7 in the
  // end row, and at chunk 1 otherwise. It is shut only in the rows where the server must be held.
  heldGate_ = std::make_unique<vmserver::ChunkGate>(moment == Moment::kBeforeFirstChunk ? 0 : atEnd ? 7 : 1);
  if (moment == Moment::kBeforeFirstChunk || moment == Moment::kServerStalls || atEnd) heldGate_->Shut();
  vmserver::Options o;
  o.beforeChunk = heldGate_->Hook();
  Start(o);
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  std::atomic<int64_t> releasedWithinMs{-1};
  if (moment == Moment::kWithinItsReport) {
    // On the save's third CONTINUE report, the manager is released from inside the callback, on
    // the reporting thread. The time the release took is stored for the test thread.
    rec_.onResult = [&, continues = 0](int32_t type, int32_t state) mutable {
      if (type != A_VM_CMD_SAVE || state != A_VM_CMDSTATE_CONTINUE || ++continues != 3) return;
      const auto start = std::chrono::steady_clock::now();
      manager_.Reset();
      releasedWithinMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count();
    };
  }
  const std::string save = (root_ / "long.wav").string();
  ASSERT_EQ(manager_->SaveData(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(save).Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_START) == 1; })) << "the save's start";
  int64_t tookMs = -1;
  if (moment == Moment::kWithinItsReport) {
    ASSERT_TRUE(WaitUntil([&] { return releasedWithinMs >= 0; })) << "released within the report";
    tookMs = releasedWithinMs;
  } else {
    if (moment == Moment::kMidAudio) {
      ASSERT_TRUE(WaitUntil([&] { return rec_.Results(1, A_VM_CMDSTATE_CONTINUE) >= 5; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return heldGate_->Held(); })) << "the server holding the audio";
    }
    if (atEnd) heldGate_->Open();  // the rest and the end race the release
    const auto start = std::chrono::steady_clock::now();
    manager_.Reset();
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
  // The release must return within a second in every row.
  EXPECT_LT(tookMs, 1000);
  // Opening the gate lets the held server go on, so the closed connection can be seen.
  heldGate_->Open();
  EXPECT_TRUE(WaitUntil([&] { return server_->Clients() == 0; })) << "the connection closed";
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_ERROR), 0u);
  const size_t ended = rec_.Results(1, A_VM_CMDSTATE_END), stopped = rec_.Results(1, A_VM_CMDSTATE_STOP);
  // In the end row the save may finish first; then it is whole and not stopped. In every other
  // case it ends stopped once, with no file and no MWI notice.
  if (atEnd && ended == 1) {
    EXPECT_EQ(stopped, 0u);
    EXPECT_EQ(fs::file_size(save), 44u + 4 * bytes);
  } else {
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(stopped, 1u);
    EXPECT_FALSE(fs::exists(save));
    EXPECT_EQ(rec_.Mwi(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    VMManagerE2E, VMManagerRelease,
    ::testing::Values(ReleaseRow{"BeforeTheFirstChunk", Moment::kBeforeFirstChunk},
                      ReleaseRow{"MidAudio", Moment::kMidAudio},
                      ReleaseRow{"WhileTheServerStalls", Moment::kServerStalls},
                      ReleaseRow{"WithinItsOwnReport", Moment::kWithinItsReport},
                      ReleaseRow{"AsTheSaveEnds", Moment::kAtItsEnd}),
    [](const ::testing::TestParamInfo<ReleaseRow>& info) { return std::string(info.param.name); });

TEST_F(VMManagerE2E, PcPlaybackAndReplay) {
  // An in-memory sound backend with the single output device "spk", installed for the scope of the
  // test.
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  const std::string audio = Random(6000, 5);
  AddMessage("101", "1231201100000.v.n", audio);  // mu-law
  vmserver::Options o;
  o.chunkSize = 2000;
  Start(o);
  Update();
  manager_->put_PlayerType(A_VM_PLAYER_TYPE_REALPLAY);
  auto info = InfoOf("1231201100000.v.n");
  EXPECT_EQ(manager_->Play(info.Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(0, A_VM_CMDSTATE_STOP) == 1; }));  // the device closed
  EXPECT_EQ(rec_.Results(0, A_VM_CMDSTATE_START), 1u);
  EXPECT_EQ(rec_.Results(0, A_VM_CMDSTATE_END), 1u);
  // Mu-law: each byte decodes to one 16-bit sample, so 6000 bytes play as 12000.
  EXPECT_EQ(backend->Played("spk").size(), 2 * audio.size());
  // The whole message is in the player: it plays again at once, without a transfer.
  const size_t lines = server_->Lines().size();
  EXPECT_EQ(manager_->Play(info.Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(0, A_VM_CMDSTATE_STOP) == 2; }));
  EXPECT_EQ(rec_.Results(0, A_VM_CMDSTATE_END), 2u);
  // START stays at 1: the replay reports END and STOP, but no start of a transfer.
  EXPECT_EQ(rec_.Results(0, A_VM_CMDSTATE_START), 1u);
  EXPECT_EQ(backend->Played("spk").size(), 4 * audio.size());
  EXPECT_EQ(server_->Lines().size(), lines);
  // With a save file name the audio goes to the file, reported as playing.
  const std::string save = (root_ / "played.wav").string();
  EXPECT_EQ(manager_->PlayEx(InfoOf("1231201100000.v.n").Get(), Bstr::FromUtf8(save).Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Results(0, A_VM_CMDSTATE_END) == 3; }));
  // PlayEx writes the mu-law bytes after a 58-byte header, 58 + 6000 in all. It reports as
  // playback, type 0, and makes no type 1 report.
  EXPECT_EQ(fs::file_size(save), 58u + audio.size());
  if (std::system("command -v soxi >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("test \"$(soxi -e " + save + ")\" = u-law && test \"$(soxi -s " + save + ")\" = " +
                           std::to_string(audio.size()))
                              .c_str()),
              0);
  }
  EXPECT_EQ(rec_.Results(1, A_VM_CMDSTATE_START), 0u);
}

TEST_F(VMManagerE2E, HandsetPlayback) {
  AddMessage("101", "1231201100000.v.n", "audio");
  Start();
  // POSTOFFICE=D makes the played path begin with D:\.
  server_->SendLine("POSTOFFICE=D");
  Update();
  EXPECT_EQ(manager_->Play(InfoOf("1231201100000.v.n").Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return !rec_.Copy(rec_.sent).empty(); }));
  const std::string sent = rec_.Copy(rec_.sent)[0];
  const std::string expected = "play " + std::to_string(A_MEDIA_METHOD_PLAY) + " " +
                               std::to_string(A_MEDIA_TYPE_VOICEFILE) +
                               " NONE D:\\postoffice\\mailbox\\ext000000000000101\\vexavox\\";
  // Only the part up to the mailbox's vexavox folder is checked; the file name after it is not.
  EXPECT_EQ(sent.rfind(expected, 0), 0u) << sent;
  EXPECT_FALSE(manager_->PlayNext());  // one voice file only
  rec_.lineState = 22;
  // In line state 22, Rewind sends key 7. In state 0, FastForward is refused with E_FAIL.
  EXPECT_EQ(manager_->Rewind(), S_OK);
  EXPECT_EQ(rec_.Copy(rec_.sent).back(), "keys 7");
  rec_.lineState = 0;
  EXPECT_EQ(manager_->FastForward(), E_FAIL);
}

TEST_F(VMManagerE2E, HandsetPlayIsAnsweredBehindNewsOfTheMailbox) {
  // The news reaches the client's receive thread while the path request waits there for its
  // answer, which comes right behind it; the manager asks for the list on that thread.
  AddMessage("101", "1231201100000.v.n", "audio");
  vmserver::Options o;
  // The server itself, not the fixture's pointer to it, which TearDown clears.
  auto server = std::make_shared<std::atomic<vmserver::Server*>>(nullptr);
  // Runs on the server's thread just before it answers a path request. It sends news of the
  // mailbox ahead of the answer.
  o.beforePathAnswer = [server] { server->load()->SendLine("UPDATEDATA=1 EXT=101"); };
  Start(o);
  *server = server_.get();
  server_->SendLine("POSTOFFICE=D");
  Update();
  const size_t updates = rec_.Copy(rec_.updates).size();
  EXPECT_EQ(manager_->Play(InfoOf("1231201100000.v.n").Get()), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return !rec_.Copy(rec_.sent).empty(); }));
  EXPECT_EQ(rec_.Copy(rec_.sent)[0].rfind("play ", 0), 0u);
  // The list request made on the receive thread must still be answered: a new update arrives.
  ASSERT_TRUE(WaitUntil([&] { return rec_.Copy(rec_.updates).size() > updates; }));
}

TEST(VMManager, AvailableActions) {
  Recorder rec;
  ComPtr<ComObject<CVMManager>> m;
  ASSERT_EQ(platform::com::CreateObject(&m), S_OK);
  // Init fails with port 1 and a missing library folder, yet the manager still answers action
  // queries and keeps the server address it was given.
  EXPECT_FALSE(m->Init(std::make_unique<FakeServices>(&rec), "127.0.0.1", 1, "101", "/nonexistent"));
  // The rows show that on the handset, line state 22 swaps call back, play and forward for stop,
  // rewind and fast-forward, and state 2 leaves only delete and save. On the PC player, state 2
  // still offers the idle set.
  const struct {
    A_VM_PLAYER_TYPE player;
    int32_t lineState;
    std::vector<int32_t> available;  // of actions 0 to 8
  } rows[] = {
      {A_VM_PLAYER_TYPE_HANDSET, 0, {A_VM_ACTION_DELETE, A_VM_ACTION_SAVEAS, A_VM_ACTION_RETURNCALL,
                                     A_VM_ACTION_PLAY, A_VM_ACTION_VMFORWARD}},
      {A_VM_PLAYER_TYPE_HANDSET, 22, {A_VM_ACTION_DELETE, A_VM_ACTION_SAVEAS, A_VM_ACTION_STOP,
                                      A_VM_ACTION_REWIND, A_VM_ACTION_FASTFORWARD}},
      {A_VM_PLAYER_TYPE_HANDSET, 2, {A_VM_ACTION_DELETE, A_VM_ACTION_SAVEAS}},
      {A_VM_PLAYER_TYPE_REALPLAY, 2, {A_VM_ACTION_DELETE, A_VM_ACTION_SAVEAS, A_VM_ACTION_RETURNCALL,
                                      A_VM_ACTION_PLAY, A_VM_ACTION_VMFORWARD}},
  };
  for (const auto& row : rows) {
    m->put_PlayerType(row.player);
    rec.lineState = row.lineState;
    for (int32_t action = 0; action <= 8; ++action) {
      VARIANT_BOOL v = 1;
      ASSERT_EQ(m->IsAvailableAction(static_cast<A_VM_ACTION_TYPE>(action), &v), S_OK);
      const bool expected = std::find(row.available.begin(), row.available.end(), action) != row.available.end();
      EXPECT_EQ(v, expected ? VARIANT_TRUE : VARIANT_FALSE) << row.player << " " << row.lineState << " " << action;
    }
  }
  EXPECT_EQ(m->IsAvailableAction(A_VM_ACTION_PLAY, nullptr), E_POINTER);
  BSTR t = nullptr;
  m->get_VMServerIPAddr(&t);
  EXPECT_EQ(Text(t), "127.0.0.1");
  // SetExtNumber returns E_NOTIMPL even with null arguments.
  EXPECT_EQ(m->SetExtNumber(nullptr, nullptr), E_NOTIMPL);
}

}  // namespace
