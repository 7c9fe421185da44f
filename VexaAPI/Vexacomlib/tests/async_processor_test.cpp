// The asynchronous response processor: its queue's cap, which responses become notifications and
// with what, the call-information update of the line table, the result event's getters, and its
// thread against concurrent readers of the line table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "link_switches.h"
#include "platform/com/apartment.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "platform/win/clock.h"
#include "session/async_processor.h"

namespace {

using namespace vexacom;

// The exact HRESULT the result event's getters give when there is no call info or extra info to
// hand out.
constexpr HRESULT kNoObject = static_cast<HRESULT>(0x8004A00Eu);

// Builds one queued payload where only the code, result, location, sequence and optional parameter
// bytes vary, and the type is always 2. The default sequence 7 is what every notification in
// WhichResponsesNotifyAndWithWhat is expected to echo.
std::unique_ptr<LinkPayload> Entry(int32_t code, int32_t result, int32_t location, const CLinkParamList* params = nullptr,
                                   int32_t seq = 7) {
  auto p = std::make_unique<LinkPayload>();
  p->nSequenceId = seq;
  p->nCode = code;
  p->nResult = result;
  p->nLocation = location;
  p->nType = 2;
  // With no list the payload's data stays empty.
  if (params) p->data.assign(params->Data(), params->Data() + params->Length());
  return p;
}

// Copies the four bytes of `v` at byte offset `at` in host order. memcpy allows an unaligned
// offset.
void PutInt(uint8_t* b, int32_t at, int32_t v) { std::memcpy(b + at, &v, 4); }

// A GET_CALLINFO answer: {tag, block} with a session, party A and party B.
CLinkParamList CallInfoAnswer(int32_t tag, int32_t session, int32_t partyA, int32_t partyB) {
  // The buffer is a 4-byte tag followed by the block, so every block offset below is shifted by 4.
  // It is zero-filled, so fields not written read 0.
  std::vector<uint8_t> b(callinfo::kTaggedSize, 0);
  PutInt(b.data(), 0, tag);
  PutInt(b.data(), 4 + callinfo::kSessionId, session);
  PutInt(b.data(), 4 + callinfo::kPartyAPad, partyA);
  PutInt(b.data(), 4 + callinfo::kPartyBPad, partyB);
  // Only three bytes are copied; the name's terminating zero comes from the zero fill.
  std::memcpy(b.data() + 4 + callinfo::kPartyBName, "Bob", 3);
  CLinkParamList l;
  // The whole tagged buffer travels as a single parameter of the list.
  l.Add(1, 4, static_cast<int32_t>(b.size()), b.data());
  return l;
}

class AsyncProcessor : public ::testing::Test {
 protected:
  // The access options are process-wide and the tests change them, so they are saved here and
  // restored in TearDown.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    saved_ = AccessOptions();
    table_.Init();
    // Two lines, both in state 2: pad 100 is the location of every entry, and 200 is party B in
    // the call-info answers.
    for (int32_t pad : {100, 200}) {
      CLineRecord r;
      r.pad = pad;
      r.Type = vexacom::A_LINE_PHYSICALEXT;
      r.State = 2;
      table_.Set(pad, r);
    }
  }
  void TearDown() override {
    SetAccessOptions(saved_);
    CoUninitialize();
  }
  // Each notification is appended to heard_ under mu_ and cv_ is woken, so the threaded test can
  // wait for a count.
  std::shared_ptr<CAsyncCmdResponseProcessor> Make() {
    return std::make_shared<CAsyncCmdResponseProcessor>(
        [this](const AsyncResult& r) {
          std::lock_guard<std::mutex> g(mu_);
          heard_.push_back(r);
          cv_.notify_all();
        },
        &table_, nullptr);
  }
  // Runs one entry through a processor without its thread; the notifications it gave.
  std::vector<AsyncResult> Run(std::unique_ptr<LinkPayload> entry) {
    // Cleared first, so the result holds only this entry's notifications; no lock is needed
    // because no processor thread runs.
    heard_.clear();
    auto p = Make();
    EXPECT_TRUE(p->TryEnqueue(std::move(entry)));
    // ProcessOne takes the entry on this thread. Queued() being 0 afterwards shows it was taken
    // even when nothing was notified.
    p->ProcessOne();
    EXPECT_EQ(p->Queued(), 0);
    return heard_;
  }

  int32_t saved_ = 0;
  CLineTable table_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AsyncResult> heard_;
};

TEST_F(AsyncProcessor, EnqueueStopsAtTheCapAndFreesWhatItRefuses) {
  auto p = Make();
  // Filling to exactly kMaxEntries leaves no room for the next one.
  for (int32_t i = 0; i < CAsyncCmdResponseProcessor::kMaxEntries; ++i) ASSERT_TRUE(p->TryEnqueue(Entry(1150, 0, 1)));
  auto refused = Entry(1150, 0, 1);
  // The refused payload carries its own buffer, so a leak checker would catch a refusal that drops
  // ownership without freeing.
  refused->data.assign(64, 1);  // leak checking covers its buffer
  EXPECT_FALSE(p->TryEnqueue(std::move(refused)));
  EXPECT_EQ(p->Queued(), CAsyncCmdResponseProcessor::kMaxEntries);
  // Code 1150 with result 0 notifies, so heard_ reaches 1 and one slot is free again.
  p->ProcessOne();
  EXPECT_EQ(heard_.size(), 1u);
  EXPECT_TRUE(p->TryEnqueue(Entry(1150, 0, 1))) << "room again after one was taken";
}

TEST_F(AsyncProcessor, WhichResponsesNotifyAndWithWhat) {
  // Tag 100, session 55, party A 100 (the location), party B 200.
  const CLinkParamList good = CallInfoAnswer(100, 55, 100, 200);
  CLinkParamList extra;
  extra.AddInt(0, 4242);
  // A handle 4242 followed by six strings; below, "user" and "aa" are read back from the fifth and
  // sixth.
  for (const char* t : {"src", "history", "form", "ivr", "user", "aa"}) extra.AddString(0, t);
  CLinkParamList badExtra;
  // A string where the handle is expected; its row gives no notification.
  badExtra.AddString(0, "not a handle");
  CLinkParamList shortBlock;
  // A 507-byte zero block; its row shows it is rejected without a notification.
  shortBlock.Add(1, 4, 507, std::vector<uint8_t>(507).data());
  const struct {
    const char* what;
    int32_t options, code, result;
    const CLinkParamList* params;
    bool notified, callInfo, extraInfo;
  } rows[] = {
      {"message waiting", 0, 1150, 0, nullptr, true, false, false},
      {"message waiting, wardlex", vexacom::A_OPT_FOR_WARDLEX, 1150, 3005, nullptr, true, false, false},
      {"below the codes", 0, 999, 0, nullptr, false, false, false},
      {"above the codes", 0, 1155, 0, nullptr, false, false, false},
      {"call info failed, wardlex", vexacom::A_OPT_FOR_WARDLEX, 1024, 3005, &good, false, false, false},
      {"call info failed", 0, 1024, 3005, &good, true, false, false},
      {"call info", vexacom::A_OPT_FOR_WARDLEX, 1024, 0, &good, true, true, false},
      {"call info, short block", vexacom::A_OPT_FOR_WARDLEX, 1024, 0, &shortBlock, false, false, false},
      {"extra info", vexacom::A_OPT_FOR_WARDLEX, 1025, 0, &extra, true, false, true},
      {"extra info failed", vexacom::A_OPT_FOR_WARDLEX, 1025, 3001, &extra, false, false, false},
      {"extra info, mistyped", vexacom::A_OPT_FOR_WARDLEX, 1025, 0, &badExtra, false, false, false},
      {"other command, wardlex", vexacom::A_OPT_FOR_WARDLEX, 1077, 0, &good, true, false, false},
  };
  for (const auto& r : rows) {
    // The options are set before each Run because processing reads them; each Run uses a fresh
    // processor.
    SetAccessOptions(r.options);
    const std::vector<AsyncResult> got = Run(Entry(r.code, r.result, 100, r.params));
    ASSERT_EQ(got.size(), r.notified ? 1u : 0u) << r.what;
    if (!r.notified) continue;
    EXPECT_EQ(got[0].code, r.code) << r.what;
    EXPECT_EQ(got[0].result, r.result) << r.what;
    EXPECT_EQ(got[0].sequenceId, 7) << r.what;
    EXPECT_EQ(got[0].location, 100) << r.what;
    EXPECT_EQ(got[0].hasCallInfo, r.callInfo) << r.what;
    EXPECT_EQ(got[0].hasExtra, r.extraInfo) << r.what;
  }
  // The extra-info notification's contents are checked separately.
  SetAccessOptions(vexacom::A_OPT_FOR_WARDLEX);
  const std::vector<AsyncResult> got = Run(Entry(1025, 0, 100, &extra));
  ASSERT_EQ(got.size(), 1u);
  const int32_t handle = got[0].extra.hSession;
  EXPECT_EQ(handle, 4242);
  EXPECT_STREQ(got[0].extra.UserData, "user");
  EXPECT_STREQ(got[0].extra.AAHistoryData, "aa") << "seven parameters carry the history";

  // Code 1150 notifies without data, so silence here comes only from the unparsable bytes.
  auto broken = Entry(1150, 0, 100);
  broken->data = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // not a parameter list
  EXPECT_TRUE(Run(std::move(broken)).empty());
}

TEST_F(AsyncProcessor, SyncCallInfoEntersTheCallIntoTheLineTable) {
  auto p = Make();
  // Output buffer handed to every ProcessCallInfoResponse call below.
  uint8_t block[callinfo::kTaggedSize];
  CLinkParamList answer = CallInfoAnswer(100, 55, 100, 200);

  // Wardlex alone parses the answer (true) but leaves the table; the sync option is also needed.
  SetAccessOptions(vexacom::A_OPT_FOR_WARDLEX);
  ASSERT_TRUE(p->ProcessCallInfoResponse(100, answer, block));
  {
    LineTableLock lock(table_);
    EXPECT_EQ(table_.GetByPad(100)->CallCount(), 0u) << "without the option the table stays";
  }
  SetAccessOptions(vexacom::A_OPT_FOR_WARDLEX | ::A_OPT_WARDLX_SYNCCALLINFO);
  ASSERT_TRUE(p->ProcessCallInfoResponse(100, answer, block));
  {
    LineTableLock lock(table_);
    CLineRecord* line = table_.GetByPad(100);
    CallRecord* call = line->FindCall(200);
    ASSERT_NE(call, nullptr) << "party A is the location: the key is party B";
    EXPECT_EQ(call->SessionID, 55);
    EXPECT_EQ(call->State, 2) << "the line's state";
    EXPECT_EQ(line->ActiveCallId, 200);
  }
  // Party A elsewhere: the key is party A; an unknown key changes nothing.
  CLinkParamList other = CallInfoAnswer(100, 56, 300, 100);
  // Party A 300 differs from the location 100, so 300 becomes the key, and no call 300 exists on
  // the line.
  ASSERT_TRUE(p->ProcessCallInfoResponse(100, other, block));
  {
    LineTableLock lock(table_);
    EXPECT_EQ(table_.GetByPad(100)->FindCall(300), nullptr);
    EXPECT_EQ(table_.GetByPad(100)->ActiveCallId, 200);
  }
  // Session 0 is still accepted, while an empty list is refused.
  CLinkParamList none = CallInfoAnswer(100, 0, 100, 200);
  ASSERT_TRUE(p->ProcessCallInfoResponse(100, none, block));
  CLinkParamList empty;
  EXPECT_FALSE(p->ProcessCallInfoResponse(100, empty, block));
}

TEST_F(AsyncProcessor, ResultEventGetters) {
  platform::com::ComPtr<platform::com::ComObject<CAsyncCmdResultEvent>> e;
  ASSERT_EQ(platform::com::CreateObject(&e), S_OK);
  AsyncResult r;
  r.sequenceId = 9;
  r.code = 1150;
  r.result = 3;
  r.location = 100;
  e->Set(r);
  LONG v = 0;
  A_RESPONSE_ASYNCCOMMAND code{};
  EXPECT_EQ(e->get_SequenceId(&v), S_OK);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(e->get_CommandCode(&code), S_OK);
  // Code 1150 reads back as the MWI-update enum value.
  EXPECT_EQ(code, A_RESPONSE_MWI_UPDATE);
  EXPECT_EQ(e->get_CommandResult(&v), S_OK);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(e->get_Location(nullptr), E_POINTER);
  // Preset to non-null so the check shows the failing getter clears it.
  IACallInfo* info = reinterpret_cast<IACallInfo*>(1);
  EXPECT_EQ(e->get_CallInfo(&info), kNoObject);
  EXPECT_EQ(info, nullptr);
  IErrorInfo* error = nullptr;
  // The failed getter also left error info for this thread.
  ASSERT_EQ(GetErrorInfo(0, &error), S_OK);
  ASSERT_NE(error, nullptr);
  error->Release();
  IAExtraCallInfo* extra = nullptr;
  EXPECT_EQ(e->get_ExtraCallInfo(&extra), kNoObject);
  EXPECT_EQ(e->get_CallInfo(nullptr), E_POINTER);
  // A block whose tag is 0 counts as none.
  r.hasCallInfo = true;
  e->Set(r);
  EXPECT_EQ(e->get_CallInfo(&info), kNoObject);
}

TEST_F(AsyncProcessor, ThreadNotifiesInOrderBesideTableReaders) {
  SetAccessOptions(vexacom::A_OPT_FOR_WARDLEX | ::A_OPT_WARDLX_SYNCCALLINFO);
  auto p = Make();
  // Starts the processor's own thread, which drains the queue from here on.
  ASSERT_EQ(p->BeginThread(), 1);
  std::atomic<bool> stop{false};
  // Repeatedly takes the table lock while the processor thread updates the same line.
  std::thread reader([&] {
    while (!stop.load()) {
      LineTableLock lock(table_);
      if (CLineRecord* line = table_.GetByPad(100)) (void)line->ActiveCallId;
    }
  });
  constexpr int kCount = 200;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      CLinkParamList answer = CallInfoAnswer(100, 1000 + i, 100, 200);
      // Odd i is a call-info answer (1024), even i is 1150. The sequence is i, so the order can be
      // checked.
      p->Enqueue(Entry(i % 2 ? 1024 : 1150, 0, 100, &answer, i));
    }
  });
  {
    std::unique_lock<std::mutex> g(mu_);
    // Waits up to 20000 ms on the process clock; the callback signals cv_ under mu_.
    ASSERT_TRUE(platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(20000),
                                                        [&] { return heard_.size() == kCount; }));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(heard_[static_cast<size_t>(i)].sequenceId, i);
  }
  producer.join();
  stop.store(true);
  reader.join();
  // Detach comes first, then the thread is stopped with a 3000 ms bound.
  p->Detach();
  p->StopThread(3000);
  EXPECT_FALSE(p->HasThread());
  LineTableLock lock(table_);
  // The last entry, i = 199, is odd and so call info, so the table must hold session 1000 + 199 =
  // 1199.
  const int32_t last = table_.GetByPad(100)->FindCall(200)->SessionID;
  EXPECT_EQ(last, 1000 + kCount - 1);
}

}  // namespace
