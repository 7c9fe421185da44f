// The real-time-monitor event objects read from crafted records: fields at the edges of each
// layout, counts bounded by the entries a record holds, the agent record by server version, and
// oversize or short records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "rtm/rtm_events.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComPtr;

// Rec builds a zero-filled record of n bytes and writes values at byte offsets in host byte order.
// Each setter returns *this so writes chain, and none checks bounds, so every offset plus width
// must stay inside n.
struct Rec {
  explicit Rec(size_t n) : b(n, 0) {}
  Rec& I32(size_t at, int32_t v) {
    std::memcpy(&b[at], &v, 4);
    return *this;
  }
  Rec& U16(size_t at, uint16_t v) {
    std::memcpy(&b[at], &v, 2);
    return *this;
  }
  Rec& U8(size_t at, uint8_t v) {
    b[at] = v;
    return *this;
  }
  // Only the string's bytes are copied, with no terminator. A terminator comes from the zero fill
  // unless the text fills its whole field.
  Rec& Text(size_t at, const std::string& t) {
    std::memcpy(&b[at], t.data(), t.size());
    return *this;
  }
  std::vector<uint8_t> b;
};

// Builds the event through MakeRtmEvent with no session and queries it for I. n lets a test hand
// over fewer bytes than the vector holds, and SIZE_MAX means the whole vector. When no object is
// made the result is null, so callers assert it before use.
template <class I>
ComPtr<I> Event(int32_t type, const std::vector<uint8_t>& r, int32_t version = 0x2730, size_t n = SIZE_MAX) {
  ComPtr<IDispatch> d;
  EXPECT_EQ(MakeRtmEvent(type, r.data(), n == SIZE_MAX ? r.size() : n, version, nullptr, d.GetAddressOf()), S_OK);
  ComPtr<I> out;
  if (d) {
    EXPECT_EQ(d->QueryInterface(I::kIID, out.PutVoid()), S_OK);
  }
  return out;
}

// Adopt takes ownership of the BSTR, so each string returned from a getter is freed here and must
// not be passed in twice.
std::string Utf8(BSTR b) { return Bstr::Adopt(b).Utf8(); }

// Calls a one-argument getter through a member pointer, expects S_OK and widens the value to LONG.
// v starts at zero, so a getter that writes nothing reads 0.
template <class I, class T>
LONG Get(I* object, HRESULT (I::*getter)(T*)) {
  T v{};
  EXPECT_EQ((object->*getter)(&v), S_OK);
  return static_cast<LONG>(v);
}

TEST(RtmEvents, SystemAndWorkgroupFieldsAtTheirOffsets) {
  Rec sys(kSysRtmSize);
  // 0xFFFE is written as a uint16 to show it reads back as 65534, not -2.
  sys.I32(0, 11).I32(44, 12).U16(48, 0xFFFE).I32(50, -3);
  auto s = Event<ISysRTMEvent>(A_SYSRTM_EVENT, sys.b);
  ASSERT_TRUE(s);
  EXPECT_EQ(Get(s.Get(), &ISysRTMEvent::get_CurTime), 11);
  EXPECT_EQ(Get(s.Get(), &ISysRTMEvent::get_NumVexaLink), 12);
  EXPECT_EQ(Get(s.Get(), &ISysRTMEvent::get_Period), 0xFFFE) << "uint16 widened without sign";
  EXPECT_EQ(Get(s.Get(), &ISysRTMEvent::get_NumDBFail), -3);
  // A short record reads as zeros beyond its end.
  auto shortSys = Event<ISysRTMEvent>(A_SYSRTM_EVENT, sys.b, 0x2730, 10);
  EXPECT_EQ(Get(shortSys.Get(), &ISysRTMEvent::get_NumDBFail), 0);

  Rec wg(kWgRtmSize);
  // The 16 digits leave byte 16 zero as the terminator. The 99 at offset 64 sits next to QLength
  // at 66, to show the neighbour is not picked up.
  wg.Text(0, "1234567890123456").U8(17, 2).I32(18, 5).U16(34, 7).U16(64, 99).U16(66, 8).I32(104, 4242);
  auto w = Event<IWGRTMEvent>(A_WKGRTM_EVENT, wg.b);
  ASSERT_TRUE(w);
  BSTR number = nullptr;
  ASSERT_EQ(w->get_WGNum(&number), S_OK);
  EXPECT_EQ(Utf8(number), "1234567890123456");
  EXPECT_EQ(Get(w.Get(), &IWGRTMEvent::get_GroupType), 2);
  VARIANT_BOOL queuing = 0;
  // The int32 5 at offset 18 reads as VARIANT_TRUE.
  ASSERT_EQ(w->get_QueuingAllowed(&queuing), S_OK);
  EXPECT_EQ(queuing, VARIANT_TRUE);
  EXPECT_EQ(Get(w.Get(), &IWGRTMEvent::get_NumCallInQ), 7);
  EXPECT_EQ(Get(w.Get(), &IWGRTMEvent::get_QLength), 8) << "offset 64 is not exposed";
  EXPECT_EQ(Get(w.Get(), &IWGRTMEvent::get_BeforeAnswerDuration), 4242);
  // A null out-pointer is refused before any field is read.
  EXPECT_EQ(w->get_CurTime(nullptr), E_POINTER);
}

TEST(RtmEvents, QueueLengthIsBoundedByTheCapAndByTheRecord) {
  const struct {
    uint16_t stored;
    size_t entriesSent;
    LONG want;
  } rows[] = {{200, 128, 128}, {5, 2, 2}, {3, 128, 3}, {0, 128, 0}};
  for (const auto& r : rows) {
    // The record is sized to hold exactly entriesSent entries, so the record's own length is the
    // bound being tested.
    Rec q(kWgQueueHead + r.entriesSent * kWgQueueEntry);
    q.U16(34, r.stored);
    if (r.entriesSent > 0) {
      // The last entry holds the session int32 at 0, the caller id at 4, the stamp at 45 and a
      // 65-character name at 49.
      const size_t last = kWgQueueHead + (r.entriesSent - 1) * kWgQueueEntry;
      q.I32(last, 900).Text(last + 4, "5551234").I32(last + 45, 77).Text(last + 49, std::string(65, 'n'));
    }
    auto e = Event<IWGQueueRTMEvent>(A_WKGQUEUERTM_EVENT, q.b);
    ASSERT_TRUE(e);
    EXPECT_EQ(Get(e.Get(), &IWGQueueRTMEvent::get_QueueLength), r.want) << r.stored;
    LONG session = 0, stamp = 0;
    BSTR id = nullptr, name = nullptr;
    // An index equal to the length is one past the end. With length 0, even index 0 is refused.
    EXPECT_EQ(e->GetCallInfo(r.want, &session, &stamp, &id, &name), TYPE_E_OUTOFBOUNDS) << r.stored;
    // Only when the length equals the entries sent is index want-1 the entry written above. In the
    // {3, 128} row, entry 2 is all zeros.
    if (r.want == static_cast<LONG>(r.entriesSent)) {
      ASSERT_EQ(e->GetCallInfo(r.want - 1, &session, &stamp, &id, &name), S_OK);
      EXPECT_EQ(session, 900);
      EXPECT_EQ(stamp, 77);
      EXPECT_EQ(Utf8(id), "5551234");
      EXPECT_EQ(Utf8(name), std::string(65, 'n'));
    }
  }
  Rec q(kWgQueueSize);
  q.U16(34, 1);
  auto e = Event<IWGQueueRTMEvent>(A_WKGQUEUERTM_EVENT, q.b);
  LONG session = 0, stamp = 0;
  BSTR id = nullptr;
  // The index is valid, yet a null name pointer still gives E_POINTER.
  EXPECT_EQ(e->GetCallInfo(0, &session, &stamp, &id, nullptr), E_POINTER);
}

TEST(RtmEvents, AgentRecordByServerVersion) {
  // Codes without agent statistics make no object.
  for (int32_t code : {0, 0x2000, 0x2020}) {
    ComPtr<IDispatch> d;
    const std::vector<uint8_t> r(kAgentSize, 1);
    EXPECT_EQ(MakeRtmEvent(A_AGENTRTM_EVENT, r.data(), r.size(), code, nullptr, d.GetAddressOf()), S_FALSE) << code;
    EXPECT_FALSE(d) << code;
  }
  // The newer layout as it came, 70 groups read as 64, an oversize record cut to the area.
  Rec a(kAgentSize + 700);
  a.Text(0, "601").I32(17, 5).U8(21, 2).U16(23, 3).I32(51, 9).U16(59, 70).I32(109, 123);
  // Entry 63, the 64th, starts after 63 entries. WGNum is at 0, a login value at +17 and the
  // logout duration at +77.
  const size_t last = kAgentHead + 63 * kAgentInfoSize;
  a.Text(last, "wg64").I32(last + 17, 1).I32(last + 77, 456);
  auto e = Event<IAgentRTMEvent>(A_AGENTRTM_EVENT, a.b, 0x2600);
  ASSERT_TRUE(e);
  EXPECT_EQ(Get(e.Get(), &IAgentRTMEvent::get_GroupNum), 64);
  EXPECT_EQ(Get(e.Get(), &IAgentRTMEvent::get_NumVMTime), 9);
  EXPECT_EQ(Get(e.Get(), &IAgentRTMEvent::get_NotReadyDuration), 123);
  EXPECT_EQ(Get(e.Get(), &IAgentRTMEvent::get_Status), 2);
  ComPtr<IAAgentInfo> info;
  // Once the count of 70 is cut to 64, valid indices run from 0 to 63.
  EXPECT_EQ(e->GetAgentInfo(64, info.GetAddressOf()), TYPE_E_OUTOFBOUNDS);
  EXPECT_EQ(e->GetAgentInfo(-1, info.GetAddressOf()), TYPE_E_OUTOFBOUNDS);
  ASSERT_EQ(e->GetAgentInfo(63, info.GetAddressOf()), S_OK);
  BSTR wg = nullptr;
  ASSERT_EQ(info->get_WGNum(&wg), S_OK);
  EXPECT_EQ(Utf8(wg), "wg64");
  EXPECT_EQ(Get(info.Get(), &IAAgentInfo::get_LogoutDuration), 456);
  VARIANT_BOOL login = 0;
  ASSERT_EQ(info->get_Login(&login), S_OK);
  EXPECT_EQ(login, VARIANT_TRUE);
}

TEST(RtmEvents, OlderAgentLayoutIsSpreadToTheNewerOne) {
  // 0x2520: 65-byte head, entries of 65 bytes {WGNum[17], twelve int32}.
  Rec old(kAgentOldHead + 2 * kAgentOldEntry);
  old.Text(0, "7001").I32(17, 100).U8(21, 1).U8(22, 4).U16(23, 6).U16(25, 60);
  // Each int32 slot from 27 to 55 holds its own offset, so a getter's result names the old offset
  // it came from. WrapUpDuration 47 came from offset 47, and VMDuration 55 from offset 55.
  for (size_t at = 27; at <= 55; at += 4) old.I32(at, static_cast<int32_t>(at));
  old.U16(59, 3).U16(61, 0x1111).U16(63, 0x2222);  // three groups announced, two sent
  for (size_t k = 0; k < 2; ++k) {
    const size_t e = kAgentOldHead + k * kAgentOldEntry;
    old.Text(e, "wg" + std::to_string(k));
    // Entry k's twelve values are 10*(k+1)+v, so entry 1 holds 20 to 31. The trailing comments
    // below subtract 20 to name the value index.
    for (int v = 0; v < 12; ++v) old.I32(e + 17 + 4 * v, static_cast<int32_t>(10 * (k + 1) + v));
  }
  auto a = Event<IAgentRTMEvent>(A_AGENTRTM_EVENT, old.b, 0x2520);
  ASSERT_TRUE(a);
  BSTR agent = nullptr;
  ASSERT_EQ(a->get_AgentNum(&agent), S_OK);
  EXPECT_EQ(Utf8(agent), "7001");
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_CurTime), 100);
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_Mask), 4);
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_Period), 60);
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_WrapUpDuration), 47);
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_NumVMTime), 0) << "offset 51 is not copied";
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_VMDuration), 55);
  // Three groups are announced but only two 65-byte entries follow the head.
  EXPECT_EQ(Get(a.Get(), &IAgentRTMEvent::get_GroupNum), 2) << "bounded by the entries sent";
  ComPtr<IAAgentInfo> info;
  ASSERT_EQ(a->GetAgentInfo(1, info.GetAddressOf()), S_OK);
  EXPECT_EQ(Get(info.Get(), &IAAgentInfo::get_LoginTimeStamp), 21);   // value 1
  EXPECT_EQ(Get(info.Get(), &IAAgentInfo::get_OutCallDuration), 0);   // value 7 has no place
  EXPECT_EQ(Get(info.Get(), &IAAgentInfo::get_VMDuration), 29);       // value 9
  EXPECT_EQ(Get(info.Get(), &IAAgentInfo::get_WrapUpTime), 31);       // value 11
  EXPECT_EQ(Get(info.Get(), &IAAgentInfo::get_NumHoldTime), 0);
  // ReleaseAndGetAddressOf drops the info from index 1 before the call writes into it.
  EXPECT_EQ(a->GetAgentInfo(2, info.ReleaseAndGetAddressOf()), TYPE_E_OUTOFBOUNDS);
}

TEST(RtmEvents, DirectoryAndCumulativeLayouts) {
  Rec dir(kWgDirSize);
  // The uint16 at offset 9 is the count of calls in queue, the same place the session test's
  // WorkgroupDirectory writes it.
  dir.I32(0, 200).U8(4, 1).I32(5, 33).U16(9, 4).I32(13, 66).U16(37, 12);
  auto d = Event<IWGDirRTMEvent>(A_WKGDIR_RTM_EVENT, dir.b);
  ASSERT_TRUE(d);
  EXPECT_EQ(Get(d.Get(), &IWGDirRTMEvent::get_NumCallInQ), 4);
  EXPECT_EQ(Get(d.Get(), &IWGDirRTMEvent::get_MaxWaitTimeInQ), 66);
  EXPECT_EQ(Get(d.Get(), &IWGDirRTMEvent::get_NumNewVM), 12);

  Rec cum(kWgCumSize);
  cum.U16(9, 30).I32(51, 8).U16(55, 20).U16(59, 3).I32(85, 999);
  auto c = Event<IWGCumRTMEvent>(A_WKGCUM_RTM_EVENT, cum.b);
  EXPECT_EQ(Get(c.Get(), &IWGCumRTMEvent::get_Period), 30);
  EXPECT_EQ(Get(c.Get(), &IWGCumRTMEvent::get_NumInAnsWithinSLT), 8);
  EXPECT_EQ(Get(c.Get(), &IWGCumRTMEvent::get_SLT), 20);
  EXPECT_EQ(Get(c.Get(), &IWGCumRTMEvent::get_PeakQLength), 3);
  EXPECT_EQ(Get(c.Get(), &IWGCumRTMEvent::get_OutTalkTime), 999);

  Rec ac(kAgentCumSize);
  ac.U16(8, 15).I32(18, 7).U16(34, 2).I32(36, 88);
  auto acum = Event<IAgentCumRTMEvent>(A_AGENTCUM_RTM_EVENT, ac.b);
  EXPECT_EQ(Get(acum.Get(), &IAgentCumRTMEvent::get_Period), 15);
  EXPECT_EQ(Get(acum.Get(), &IAgentCumRTMEvent::get_ErrorDuration), 7);
  EXPECT_EQ(Get(acum.Get(), &IAgentCumRTMEvent::get_NumHoldTime), 2);
  EXPECT_EQ(Get(acum.Get(), &IAgentCumRTMEvent::get_HoldDuration), 88);

  // Group counts above 64 read as 64; entries outside the count are refused.
  Rec ad(kAgentDirSize);
  // The byte at offset 15 is the group count; 70 is more than the 64 entries the layout holds.
  ad.U8(8, 1).U16(9, 8).I32(11, 45).U8(15, 70);
  const size_t last = kAgentDirHead + 63 * kAgentDirEntry;
  // In each entry, login is the byte at +4, the timestamp the int32 at +5, the reason the byte at
  // +13 and the first login of the day the int32 at +14.
  ad.U8(last + 4, 1).I32(last + 5, 1000).U8(last + 13, 9).I32(last + 14, 2000);
  auto agent = Event<IAgentDirRTMEvent>(A_AGENTDIR_RTM_EVENT, ad.b);
  EXPECT_EQ(Get(agent.Get(), &IAgentDirRTMEvent::get_GroupCount), 64);
  EXPECT_EQ(Get(agent.Get(), &IAgentDirRTMEvent::get_Mask), 8);
  LONG v = 0;
  VARIANT_BOOL login = 0;
  ASSERT_EQ(agent->get_Login(63, &login), S_OK);
  EXPECT_EQ(login, VARIANT_TRUE);
  ASSERT_EQ(agent->get_LoginTimeStamp(63, &v), S_OK);
  EXPECT_EQ(v, 1000);
  ASSERT_EQ(agent->get_ReasonCode(63, &v), S_OK);
  EXPECT_EQ(v, 9);
  ASSERT_EQ(agent->get_TodayFirstLoginTimeStamp(63, &v), S_OK);
  EXPECT_EQ(v, 2000);
  // Indexed getters on the directory events refuse with E_INVALIDARG, where the agent and queue
  // events above use TYPE_E_OUTOFBOUNDS.
  EXPECT_EQ(agent->get_LoginTimeStamp(64, &v), E_INVALIDARG);
  EXPECT_EQ(agent->get_Login(-1, &login), E_INVALIDARG);

  Rec wc(kAgentWgCumSize);
  // A count byte of 255 reads as 64.
  wc.U8(10, 255);
  const size_t lastWc = kAgentWgCumHead + 63 * kAgentWgCumEntry;
  wc.U16(lastWc + 4, 6).I32(lastWc + 28, 3600);
  auto wgcum = Event<IAgentWGCumRTMEvent>(A_AGENTWKGCUM_RTM_EVENT, wc.b);
  EXPECT_EQ(Get(wgcum.Get(), &IAgentWGCumRTMEvent::get_nGroups), 64);
  ASSERT_EQ(wgcum->get_NumInCall(63, &v), S_OK);
  EXPECT_EQ(v, 6);
  ASSERT_EQ(wgcum->get_LoginDuration(63, &v), S_OK);
  EXPECT_EQ(v, 3600);
  EXPECT_EQ(wgcum->get_HoldDuration(64, &v), E_INVALIDARG);

  Rec qd(kWgQueueDirSize);
  // The stored length of 200 reads as 128 because all 128 entries fit in kWgQueueDirSize.
  qd.U8(5, 1).I32(14, 5).U16(18, 200);
  const size_t lastQ = kWgQueueDirHead + 127 * kWgQueueDirEntry;
  // The DNIS gets 41 bytes with no terminator; priority and type are bytes at +160 and +162.
  qd.I32(lastQ, 31).Text(lastQ + 4, "555").Text(lastQ + 45, "Ann").Text(lastQ + 111, std::string(41, 'd'));
  qd.U8(lastQ + 160, 3).U8(lastQ + 162, 2);
  auto queue = Event<IWGQueueRTMDirEvent>(A_WKGQUEUERTM_EX_EVENT, qd.b);
  EXPECT_EQ(Get(queue.Get(), &IWGQueueRTMDirEvent::get_QueueLength), 128);
  ASSERT_EQ(queue->get_CallSession(127, &v), S_OK);
  EXPECT_EQ(v, 31);
  BSTR text = nullptr;
  ASSERT_EQ(queue->get_callerName(127, &text), S_OK);
  EXPECT_EQ(Utf8(text), "Ann");
  ASSERT_EQ(queue->get_DNIS(127, &text), S_OK);
  EXPECT_EQ(Utf8(text), std::string(41, 'd')) << "a full field without terminator stops at its end";
  ASSERT_EQ(queue->get_CallPriority(127, &v), S_OK);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(queue->get_CallType(127, &v), S_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(queue->get_callerID(128, &text), E_INVALIDARG);
  // A record that carries fewer entries than its count.
  auto shortQueue = Event<IWGQueueRTMDirEvent>(A_WKGQUEUERTM_EX_EVENT, qd.b, 0x2730, kWgQueueDirHead + 3 * 163 + 10);
  EXPECT_EQ(Get(shortQueue.Get(), &IWGQueueRTMDirEvent::get_QueueLength), 3);
}

// Every event here was made without a session, which is where the numbers would come from.
TEST(RtmEvents, NumbersWithoutASession) {
  Rec dir(kWgDirSize);
  dir.I32(0, 200);
  auto d = Event<IWGDirRTMEvent>(A_WKGDIR_RTM_EVENT, dir.b);
  // Preset to a non-null value to show that the getter overwrites it with null.
  BSTR number = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(d->get_WGNum(&number), S_OK);
  EXPECT_EQ(number, nullptr);
  Rec ad(kAgentDirSize);
  ad.U8(15, 1);
  auto agent = Event<IAgentDirRTMEvent>(A_AGENTDIR_RTM_EVENT, ad.b);
  EXPECT_EQ(agent->get_AgentNum(&number), E_FAIL);
  // Index 0 lies inside the count of 1 yet still fails for lack of a session, while index 1 falls
  // outside and is refused as an argument.
  EXPECT_EQ(agent->get_WGNum(0, &number), E_FAIL);
  EXPECT_EQ(agent->get_WGNum(1, &number), E_INVALIDARG);
  ComPtr<IDispatch> none;
  // A line-state code is not one of the real-time-monitor types, so no object is made.
  EXPECT_EQ(MakeRtmEvent(A_LINE_STATE_CHANGED, dir.b.data(), dir.b.size(), 0x2730, nullptr, none.GetAddressOf()),
            E_INVALIDARG);
}

}  // namespace
