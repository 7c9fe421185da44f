// The two lists a client fills for real-time monitoring: their index rules, the update of an
// existing entry, number cutting, and a list filled on one thread while another reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "rtm/rtm_entries.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// Creates the object through the COM factory and reports a failure without stopping the test.
template <class T>
ComPtr<ComObject<T>> Make() {
  ComPtr<ComObject<T>> object;
  EXPECT_EQ(platform::com::CreateObject(&object), S_OK);
  return object;
}

// Returns the entry's number as UTF-8, and "" for a pad entry that has no number.
std::string Number(CAMonitorEntries& list, LONG index) {
  BSTR b = nullptr;
  EXPECT_EQ(list.get_ExtNum(index, &b), S_OK);
  return Bstr::Adopt(b).Utf8();
}

// Adding pad 101 again updates its enable flag in place, and the count stays 3. The index returned
// is always Count - 1, here 2, not the updated entry's 0.
TEST(MonitorEntries, AddingAPadTwiceUpdatesItAndAnswersTheLastIndex) {
  auto list = Make<CAMonitorEntries>();
  LONG index = -1;
  ASSERT_EQ(list->AddEntry(101, VARIANT_TRUE, &index), S_OK);
  ASSERT_EQ(list->AddEntry(102, VARIANT_TRUE, &index), S_OK);
  ASSERT_EQ(list->AddEntry(103, VARIANT_TRUE, &index), S_OK);
  EXPECT_EQ(index, 2);
  ASSERT_EQ(list->AddEntry(101, VARIANT_FALSE, &index), S_OK);
  EXPECT_EQ(index, 2) << "Count - 1, not the updated entry's index";
  LONG count = 0, pad = 0;
  VARIANT_BOOL enable = VARIANT_TRUE;
  ASSERT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(list->GetEntry(0, &pad, &enable), S_OK);
  EXPECT_EQ(pad, 101);
  EXPECT_EQ(enable, VARIANT_FALSE);
  EXPECT_EQ(Number(*list, 0), "");
}

// On the empty list, put_LinePad with -5 gives E_INVALIDARG, so the value is checked before index
// 0 overflows as it does with 7. With one entry, indexes -1 and 1 give DISP_E_OVERFLOW for every
// accessor.
TEST(MonitorEntries, ArgumentRules) {
  auto list = Make<CAMonitorEntries>();
  LONG index = 0, pad = 0;
  VARIANT_BOOL enable = 0;
  BSTR text = nullptr;
  EXPECT_EQ(list->AddEntry(0, VARIANT_TRUE, &index), E_FAIL);
  EXPECT_EQ(list->put_LinePad(0, -5), E_INVALIDARG);
  EXPECT_EQ(list->put_LinePad(0, 7), DISP_E_OVERFLOW);
  ASSERT_EQ(list->AddEntry(101, VARIANT_TRUE, &index), S_OK);
  const struct {
    LONG index;
    HRESULT want;
  } rows[] = {{-1, DISP_E_OVERFLOW}, {0, S_OK}, {1, DISP_E_OVERFLOW}};
  for (const auto& r : rows) {
    EXPECT_EQ(list->GetEntry(r.index, &pad, &enable), r.want) << r.index;
    EXPECT_EQ(list->get_LinePad(r.index, &pad), r.want) << r.index;
    EXPECT_EQ(list->get_Enable(r.index, &enable), r.want) << r.index;
    EXPECT_EQ(list->put_Enable(r.index, VARIANT_TRUE), r.want) << r.index;
    EXPECT_EQ(list->get_ExtNum(r.index, &text), r.want) << r.index;
    // Frees any string returned and resets text, so the next row starts from null.
    platform::com::Bstr::Adopt(text);
    text = nullptr;
    EXPECT_EQ(list->put_ExtNum(r.index, Bstr(u"55").Get()), r.want) << r.index;
  }
  EXPECT_EQ(list->RemoveEntry(1), DISP_E_OVERFLOW);
  EXPECT_EQ(list->GetEntry(0, nullptr, &enable), E_POINTER);
  EXPECT_EQ(list->AddEntry(5, VARIANT_TRUE, nullptr), E_POINTER);
  // Only VARIANT_TRUE enables.
  ASSERT_EQ(list->put_Enable(0, 1), S_OK);
  ASSERT_EQ(list->get_Enable(0, &enable), S_OK);
  EXPECT_EQ(enable, VARIANT_FALSE);
  // A null number changes nothing.
  EXPECT_EQ(list->put_ExtNum(0, nullptr), S_OK);
  EXPECT_EQ(Number(*list, 0), "55");
  ASSERT_EQ(list->put_LinePad(0, 9), S_OK);
  ASSERT_EQ(list->get_LinePad(0, &pad), S_OK);
  EXPECT_EQ(pad, 9);
}

// Remote numbers keep their first 15 characters, so 20 digits give "123456789012345". A later add
// with the same long number matches that cut entry and updates it, with pad 0 and the new enable
// flag, while returning Count - 1 = 1. put_ExtNum cuts in the same way.
TEST(MonitorEntries, RemoteNumbersAreMatchedAndCutTo15Characters) {
  auto list = Make<CAMonitorEntries>();
  LONG index = -1;
  ASSERT_EQ(list->AddRemoteExtEntry(Bstr(u"12345678901234567890").Get(), VARIANT_TRUE, &index), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Number(*list, 0), "123456789012345");
  ASSERT_EQ(list->AddEntry(101, VARIANT_TRUE, &index), S_OK);
  // The same long number again finds the cut entry and updates it.
  ASSERT_EQ(list->AddRemoteExtEntry(Bstr(u"12345678901234567890").Get(), VARIANT_FALSE, &index), S_OK);
  EXPECT_EQ(index, 1);
  LONG count = 0, pad = -1;
  VARIANT_BOOL enable = VARIANT_TRUE;
  ASSERT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(list->GetEntry(0, &pad, &enable), S_OK);
  EXPECT_EQ(pad, 0);
  EXPECT_EQ(enable, VARIANT_FALSE);
  ASSERT_EQ(list->put_ExtNum(1, Bstr(u"99999999999999999").Get()), S_OK);
  EXPECT_EQ(Number(*list, 1), "999999999999999");
  EXPECT_EQ(list->AddRemoteExtEntry(nullptr, VARIANT_TRUE, &index), E_INVALIDARG);
  ASSERT_EQ(list->RemoveEntry(0), S_OK);
  EXPECT_EQ(list->Count(), 1);
  ASSERT_EQ(list->Clear(), S_OK);
  EXPECT_EQ(list->Count(), 0);
}

// AddEntry appends even an identical entry, so the second add returns index 1 and the count
// reaches 3 before the removal.
TEST(RtmEntries, EntriesAreAppendedAsGiven) {
  auto list = Make<CARTMEntries>();
  LONG index = -1;
  ASSERT_EQ(list->AddEntry(200, A_RTM_START, 5, &index), S_OK);
  ASSERT_EQ(list->AddEntry(200, A_RTM_START, 5, &index), S_OK);
  EXPECT_EQ(index, 1) << "no duplicate test";
  ASSERT_EQ(list->AddEntry(300, A_RTM_CLEARALL, 0, &index), S_OK);
  LONG pad = 0, period = 0;
  A_RTM_OPERATION op = A_RTM_START;
  ASSERT_EQ(list->GetEntry(2, &pad, &op, &period), S_OK);
  EXPECT_EQ(pad, 300);
  EXPECT_EQ(op, A_RTM_CLEARALL);
  EXPECT_EQ(list->GetEntry(3, &pad, &op, &period), DISP_E_OVERFLOW);
  EXPECT_EQ(list->GetEntry(-1, &pad, &op, &period), DISP_E_OVERFLOW);
  EXPECT_EQ(list->GetEntry(0, &pad, nullptr, &period), E_POINTER);
  EXPECT_EQ(list->GetEntry(0, &pad, &op, nullptr), E_POINTER);
  EXPECT_EQ(list->RemoveEntry(3), DISP_E_OVERFLOW);
  ASSERT_EQ(list->RemoveEntry(0), S_OK);
  LONG count = 0;
  ASSERT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(list->Clear(), S_OK);
  ASSERT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
}

// One thread fills and empties the lists while another reads them as the session does.
TEST(RtmEntries, ListsAreFilledWhileAnotherThreadReadsThem) {
  auto monitor = Make<CAMonitorEntries>();
  auto rtm = Make<CARTMEntries>();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round) {
      LONG index = 0;
      monitor->AddEntry(100 + round % 7, VARIANT_TRUE, &index);
      monitor->AddRemoteExtEntry(Bstr(u"555").Get(), round % 2 ? VARIANT_TRUE : VARIANT_FALSE, &index);
      rtm->AddEntry(round, A_RTM_START, 1, &index);
      if (round % 10 == 0) {
        monitor->RemoveEntry(0);
        rtm->Clear();
      }
    }
    done = true;
  });
  size_t reads = 0;
  // The loop runs until the writer is done and at least one read has happened, so a fast writer
  // still meets one full read.
  while (!done || reads == 0) {
    LONG count = 0;
    rtm->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      LONG pad = 0, period = 0;
      A_RTM_OPERATION op = A_RTM_START;
      const HRESULT hr = rtm->GetEntry(i, &pad, &op, &period);
      // DISP_E_OVERFLOW is allowed because a Clear on the writer's thread can shrink the list
      // between get_Count and GetEntry.
      EXPECT_TRUE(hr == S_OK || hr == DISP_E_OVERFLOW);
      if (hr == S_OK) {
        EXPECT_EQ(period, 1);
      }
    }
    // Every monitor entry read must be one the writer made: a non-zero pad or the number "555".
    for (const MonitorListEntry& e : monitor->Snapshot()) EXPECT_TRUE(e.pad != 0 || std::string(e.number) == "555");
    ++reads;
  }
  writer.join();
  // After the last removal, in round 190, rounds 191 to 199 touch all seven pads 100 to 106 and
  // the number "555" again, so 8 entries remain whichever one was removed.
  EXPECT_EQ(monitor->Count(), 8);
}

}  // namespace
