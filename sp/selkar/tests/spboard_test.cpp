/*
 * Tests the service provider's board, span, channel and resource objects, its tables, its
 * background thread and its message-waiting sender, mostly through the interfaces the provider
 * hands out. Most tests run in a temporary provider environment whose properties file is seeded
 * first, so the channel counts the spans build follow from that file. The fixture then creates the
 * provider, advises a copying sink for its events and opens board 0, and tests read the results
 * back word by word at fixed offsets of info blocks and blobs. Some tests install a virtual clock,
 * so waits end only when the test advances it, and others capture debug output to check the lines
 * a call logs.
 */
#include "spboard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AMsgQueue.h"
#include "ARegistry.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/registry.h"
#include "sp_test_env.h"
#include "spbgreq.h"
#include "spbgthread.h"
#include "spchannel.h"
#include "spcounts.h"
#include "spctl.h"
#include "spiprange.h"
#include "splog.h"
#include "spresource.h"
#include "spsipcallman.h"
#include "spspan.h"
#include "sptables.h"

namespace {

// Returns the address in network byte order, as inet_addr gives it. This lets it be compared
// directly with addresses the tables return and with words the tests write into blobs.
uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

using sptest::PutWord;
using sptest::Word;

// Reads up to chars UTF-16 units starting at byte offset at, and stops at the first zero unit.
// memcpy avoids a misaligned char16_t read. For example, Wide(info, 8, 32) looks only at bytes 8
// to 71, so a name that fills all 32 units still stops inside its field.
std::u16string Wide(const uint8_t* data, size_t at, size_t chars) {
  std::u16string s;
  for (size_t i = 0; i < chars; ++i) {
    char16_t c;
    std::memcpy(&c, data + at + 2 * i, 2);
    if (c == 0) break;
    s += c;
  }
  return s;
}

// Reads board 0's properties file under the environment root; the tests compare its text against
// the values they expect the board to have written back.
std::string PropsFile(const sptest::ProviderEnv& env) { return sptest::ReadFile(env.root() + "/zidovizu/sp/selkar/b00props.xml"); }

// A running provider over a board of 4 extension channels, 3 SIP trunks and 2 PSTN trunks, with a
// sink that maps logical ids to id + 100 (events) and id + 200 (information records).
class ProviderTest : public ::testing::Test {
 protected:
  // Seeding 4 extension, 3 SIP and 2 PSTN channels must come before CreateSPObject, because the
  // board reads the file when it is opened. Any failing ASSERT ends SetUp and skips the test body.
  // notify_ is stored only after Advise succeeds, so TearDown unadvises only a sink that was
  // actually registered. SetLogicalId(1) is why the sink later reports ids 101 and 201.
  void SetUp() override {
    sptest::SeedProps(env_.root(), 4, 3, 2);
    sp_ = CreateSPObject();
    ASSERT_NE(sp_, nullptr);
    IVexaSPNotify* notify = nullptr;
    ASSERT_EQ(sp_->GetEventSource(&notify), S_OK);
    ASSERT_EQ(notify->Advise(0, &sink_, &cookie_), S_OK);
    notify_ = notify;
    IVexaSPBoard* board = nullptr;
    ASSERT_EQ(sp_->OpenBoard(0, &board), S_OK);
    board_ = static_cast<CVexaSPBoardControl*>(board);
    board_->SetLogicalId(1);
  }
  // Unadvises the sink before releasing the provider, so no event reaches sink_ while the provider
  // shuts down.
  void TearDown() override {
    if (notify_ != nullptr) notify_->UnAdvise(cookie_);
    ReleaseSPObject();
  }
  // Returns null when the span holds no channel at that index. The span itself is not checked, so
  // span must be 0, 1 or 2.
  IVexaSPResource* ResourceOf(int32_t span, int32_t channel) {
    CVexaSPTeleControl* c = board_->SpanAt(span)->ChannelAt(channel);
    return c != nullptr ? c->Resource() : nullptr;
  }

  // Declared first, so it is constructed before and destroyed after every other member and the
  // provider that uses its files.
  sptest::ProviderEnv env_;
  sptest::CopySink sink_;
  IVexaSP* sp_ = nullptr;
  IVexaSPNotify* notify_ = nullptr;
  int32_t cookie_ = 0;
  CVexaSPBoardControl* board_ = nullptr;
};

}  // namespace

// ---- Board ----

// A first start writes the properties file with the defaults; totals from the file give the
// channels, and the rewritten file keeps the current counts it had.
TEST(BoardPropertiesTest, FileAndChannelCounts) {
  // The inner block destroys the first board before the file is overwritten, so the second board
  // reads the new text rather than state left by the first.
  sptest::ProviderEnv env;
  {
    CVexaSPBoardControl board(0, 0);
    // With no file present, the constructor writes the defaults, and the result must match the
    // golden copy byte for byte.
    EXPECT_EQ(PropsFile(env), sptest::ReadFile(std::string(SELKAR_GOLDEN_DIR) + "/b00props.xml"));
    // The defaults give 60 extension channels, 12 SIP trunks and no PSTN trunks; the PSTN table
    // stays empty to match.
    EXPECT_EQ(board.SpanAt(0)->ChannelCount(), 60);
    EXPECT_EQ(board.SpanAt(1)->ChannelCount(), 12);
    EXPECT_EQ(board.SpanAt(2)->ChannelCount(), 0);
    EXPECT_EQ(SipPstnTrkTbl().Count(), 0u);
    uint8_t info[kSpBoardInfoSize];
    ASSERT_EQ(board.GetInfo(info), S_OK);
    // A board built directly, with no provider control and no sink, reports its logical id
    // unmapped in word 0.
    EXPECT_EQ(Word(info, 0), -1);  // no control, no sink: the logical id as set
  }
  // TotalTrunkChan holds text that is not a number, and the file has no CurTrunkChan or CurPstnTrk
  // entries, so the rewrite has to add them.
  std::ofstream(env.root() + "/zidovizu/sp/selkar/b00props.xml", std::ios::binary)
      << "<SIPBoardConfig><TotalExtChan>100</TotalExtChan><CurExtChan>20</CurExtChan><TotalTrunkChan>x</TotalTrunkChan>"
         "<TotalPstnTrk>3</TotalPstnTrk><Version>7</Version></SIPBoardConfig>";
  // Captures stdout so the board's parsing output does not reach the test log; the captured text
  // is discarded.
  testing::internal::CaptureStdout();
  CVexaSPBoardControl board(0, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(board.SpanAt(0)->ChannelCount(), 100);
  EXPECT_EQ(board.SpanAt(1)->ChannelCount(), 0);  // not a number: 0
  EXPECT_EQ(board.SpanAt(2)->ChannelCount(), 3);
  // The file's totals also set the shared counts and size the PSTN table, here to 3 entries.
  EXPECT_EQ(SpCounts().ext.load(), 100);
  EXPECT_EQ(SipPstnTrkTbl().Count(), 3u);
  const std::string file = PropsFile(env);
  EXPECT_NE(file.find("<Version>7</Version>"), std::string::npos);
  // The rewritten file puts the non-numeric trunk total back as 0 and keeps CurExtChan at the 20
  // it read, even though the running span has 100 channels.
  EXPECT_NE(file.find("<TotalExtChan>100</TotalExtChan><TotalTrunkChan>0</TotalTrunkChan><CurExtChan>20</CurExtChan>"),
            std::string::npos);
  EXPECT_NE(file.find("<TotalPstnTrk>3</TotalPstnTrk><CurPstnTrk>3</CurPstnTrk>"), std::string::npos);
  // The in-memory configuration block holds 100 for CurExtChan, not the 20 that the file kept.
  EXPECT_EQ(board.GetConfigBlock().CurExtChan, 100);
}

// Channel counts outside 0..1024 in the file are held to that range, not wrapped to 16 bits.
TEST(BoardPropertiesTest, ChannelCountsAreBounded) {
  sptest::ProviderEnv env;
  // The file is written before any board exists, so its directories must be created first.
  std::filesystem::create_directories(env.root() + "/zidovizu/sp/selkar");
  std::ofstream(env.root() + "/zidovizu/sp/selkar/b00props.xml", std::ios::binary)
      << "<SIPBoardConfig><TotalExtChan>-65535</TotalExtChan><TotalTrunkChan>70000</TotalTrunkChan>"
         "<TotalPstnTrk>-65534</TotalPstnTrk></SIPBoardConfig>";
  testing::internal::CaptureStdout();
  CVexaSPBoardControl board(0, 0);
  testing::internal::GetCapturedStdout();
  // If the count were wrapped to 16 bits, -65535 would become 1 and 70000 would become 4464.
  // Bounding gives 0 and the maximum instead.
  EXPECT_EQ(board.SpanAt(0)->ChannelCount(), 0);
  EXPECT_EQ(board.SpanAt(1)->ChannelCount(), kSpMaxSpanChannels);
  EXPECT_EQ(board.SpanAt(2)->ChannelCount(), 0);
  // The file is rewritten with the bounded value 1024, not with the 70000 it held.
  EXPECT_NE(PropsFile(env).find("<TotalTrunkChan>1024</TotalTrunkChan>"), std::string::npos) << PropsFile(env);
}

TEST_F(ProviderTest, BoardInformationAndLifecycle) {
  uint8_t info[kSpBoardInfoSize];
  // Filling with 0xAB makes every byte GetInfo leaves alone visible, so the zero check past byte
  // 424 proves that bytes were written.
  std::memset(info, 0xAB, sizeof info);
  EXPECT_EQ(board_->GetInfo(nullptr), E_INVALIDARG);
  ASSERT_EQ(board_->GetInfo(info), S_OK);
  // Word 0 is the logical id 1 as mapped by the sink's information-record rule (id + 200).
  EXPECT_EQ(Word(info, 0), 201);
  EXPECT_EQ(Word(info, 4), 4);
  // The name field spans bytes 8 to 71 (32 units), and the description field spans bytes 72 to 327
  // (128 units). The numeric words therefore start at 328.
  EXPECT_EQ(Wide(info, 8, 32), u"Selkar-0");
  EXPECT_EQ(Wide(info, 72, 128), u"SIP Service Provider");
  EXPECT_EQ(Word(info, 328), 1);
  EXPECT_EQ(Word(info, 332), 1);
  EXPECT_EQ(Word(info, 336), 0);
  EXPECT_EQ(Word(info, 348), 4);
  EXPECT_EQ(Word(info, 352), 0);
  EXPECT_EQ(Word(info, 356), 3);
  EXPECT_EQ(Word(info, 360), 888888);
  const int32_t kinds[3] = {100, 110, 120};
  // There is one 20-byte record per span, starting at 364. The three records end at 364 + 3 × 20 =
  // 424, where the zero tail starts.
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(Word(info, 364 + 20 * s), s);
    EXPECT_EQ(Word(info, 368 + 20 * s), kinds[s]);
    EXPECT_EQ(Word(info, 376 + 20 * s), 3);
  }
  for (size_t i = 424; i < kSpBoardInfoSize; ++i) ASSERT_EQ(info[i], 0) << i;

  char16_t name[9];
  std::fill(std::begin(name), std::end(name), u'x');
  // "Selkar-0" has 8 units, so a buffer of 8 has no room for the terminator. It is refused without
  // writing, and name[0] stays 'x'.
  EXPECT_EQ(board_->GetBoardName(name, 8), E_INVALIDARG);  // no room for the terminator
  EXPECT_EQ(name[0], u'x');
  EXPECT_EQ(board_->GetBoardName(name, 9), S_OK);
  EXPECT_EQ(std::u16string(name), u"Selkar-0");
  int32_t v = 0;
  EXPECT_EQ(board_->GetSpanCount(&v), S_OK);
  EXPECT_EQ(v, 3);
  IVexaSPSpan* span = nullptr;
  // The board has spans 0 to 2, so index 3 is out of range.
  EXPECT_EQ(board_->OpenSpan(3, &span), E_INVALIDARG);
  // The board's status moves 2 → 3 → 4 through Init, InService and OutOfService, and Reset brings
  // it back to 2.
  EXPECT_EQ(board_->Init(), S_OK);
  EXPECT_EQ(board_->GetStatus(&v), S_OK);
  EXPECT_EQ(v, 2);
  board_->InService();
  board_->GetStatus(&v);
  EXPECT_EQ(v, 3);
  board_->OutOfService(0);
  board_->GetStatus(&v);
  EXPECT_EQ(v, 4);
  board_->Reset();
  board_->GetStatus(&v);
  EXPECT_EQ(v, 2);
  char16_t text[2] = {u'x', u'x'};
  // A 2-unit buffer gets only the terminator, in text[0].
  EXPECT_EQ(board_->GetErrorString(2, text), S_OK);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(board_->GetAssociatedChannel(nullptr, nullptr), E_NOTIMPL);
}

// Global channel indexes: extension channels, then SIP trunks, then PSTN trunks, each bounded by
// its span's real channels even when the current PSTN count grows.
TEST_F(ProviderTest, GlobalChannelIndex) {
  EXPECT_EQ(board_->GetChannel(-1), nullptr);
  const struct {
    int32_t index, span, channel;
  } cases[] = {{0, 0, 0}, {3, 0, 3}, {4, 1, 0}, {6, 1, 2}, {7, 2, 0}, {8, 2, 1}, {9, -1, -1}};
  for (const auto& c : cases) {
    CVexaSPTeleControl* ch = board_->GetChannel(c.index);
    if (c.span < 0) {
      EXPECT_EQ(ch, nullptr) << c.index;
      continue;
    }
    ASSERT_NE(ch, nullptr) << c.index;
    EXPECT_EQ(ch->SpanNumber(), c.span) << c.index;
    EXPECT_EQ(ch->ChannelIndex(), c.channel) << c.index;
  }
  EXPECT_EQ(board_->GetChannel(7)->IsTrunk(), true);
  EXPECT_EQ(board_->GetChannel(3)->IsTrunk(), false);

  uint32_t five = 5;
  // Raising the PSTN total to 5 updates the shared count, the table and the file, but the running
  // span 2 keeps its 2 channels.
  ASSERT_EQ(board_->SetDevSpecificData(kSpIdPstnTotal, 4, &five), S_OK);
  EXPECT_EQ(SpCounts().pstn.load(), 5);
  EXPECT_EQ(SipPstnTrkTbl().Count(), 5u);
  EXPECT_NE(PropsFile(env_).find("<TotalPstnTrk>5</TotalPstnTrk>"), std::string::npos);
  EXPECT_NE(board_->GetChannel(8), nullptr);
  EXPECT_EQ(board_->GetChannel(9), nullptr);  // counted, but span 2 still has 2 channels
  // Index 11 is below 4 + 3 + 5 = 12, the counted total, yet still past span 2's real channels, so
  // it returns null.
  EXPECT_EQ(board_->GetChannel(11), nullptr);
  EXPECT_EQ(board_->SpanAt(2)->ChannelCount(), 2);

  // Extension channels by address and extension: in range of the extension channels only.
  auto* control = static_cast<CVexaSPControl*>(sp_);
  // The blob has six 136-byte entries after the header; the entries start at byte 20. The header's
  // first word, 21, is the byte count beyond the entries.
  std::vector<uint8_t> blob(6 * 136 + 21, 0);
  const sSipTableBlobHeader head{21, 20, 136, 6};
  std::memcpy(blob.data(), &head, sizeof head);
  // The first word of each entry is its channel number, so entry i names channel i.
  for (int i = 0; i < 6; ++i) PutWord(blob.data(), 20 + 136 * i, i);
  // Marks an entry in use (byte 4), puts the extension text at byte 8 and the phone's address at
  // byte 108.
  const auto use = [&](int i, const char* ext) {
    uint8_t* e = blob.data() + 20 + 136 * i;
    e[4] = 1;
    std::memcpy(e + 8, ext, std::strlen(ext));
    PutWord(e, 108, static_cast<int32_t>(Addr("10.0.0.2")));
  };
  use(2, "102");
  use(5, "105");
  std::vector<int32_t> changes;
  SipExtChanTbl().FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), changes);
  // Both the address and the extension must match the entry, and the entry's channel 2 resolves to
  // global channel 2.
  EXPECT_EQ(control->GetSipExtChan(Addr("10.0.0.2"), "102"), board_->GetChannel(2));
  EXPECT_EQ(control->GetSipExtChan(Addr("10.0.0.3"), "102"), nullptr);
  EXPECT_EQ(control->GetSipExtChan(0, "102"), nullptr);
  platform::win::DebugOutputCapture out;
  // Entry 5 names channel 5, beyond the 4 extension channels. The look-up returns null and logs
  // the range error.
  EXPECT_EQ(control->GetSipExtChan(Addr("10.0.0.2"), "105"), nullptr);
  EXPECT_TRUE(out.Contains("SP::GetSipExtChan ChanNo (5) out of range!"));
}

// With 2 extension channels and 1 trunk, valid indexes are 0 to 2. A PSTN count of 0 adds no
// indexes.
TEST(BoardIndexTest, NoPstnTrunks) {
  sptest::ProviderEnv env;
  sptest::SeedProps(env.root(), 2, 1, 0);
  CVexaSPBoardControl board(0, 0);
  EXPECT_NE(board.GetChannel(2), nullptr);
  EXPECT_EQ(board.GetChannel(3), nullptr);  // extension + trunk count: PSTN 0, which is none
}

// Device-specific queries: size rules, results and what is written.
TEST_F(ProviderTest, GetDevSpecificDataTable) {
  // Extension 101 on channel 2 (static), for the look-ups.
  uint8_t rec[64];
  // The record holds the extension at byte 0, the channel at word 20 and the address at word 24.
  // Registering it as static writes 201 into word 16 and keeps channel 2.
  std::memset(rec, 0, sizeof rec);
  std::memcpy(rec, "101", 3);
  PutWord(rec, 20, 2);
  PutWord(rec, 24, static_cast<int32_t>(Addr("10.0.0.9")));
  uint32_t size = 36;
  ASSERT_EQ(board_->GetDevSpecificData(kSpIdStaticExt, 36, &size, rec), S_OK);
  EXPECT_EQ(Word(rec, 16), 201);
  EXPECT_EQ(Word(rec, 20), 2);

  struct Case {
    const char* name;
    uint32_t id, length, size;
    const char* ext;
    HRESULT result;
    uint32_t sizeAfter;
    std::function<void(const uint8_t*)> check;
  };
  // Four 136-byte entries plus 21 bytes of header give 565, the size the extension-table query
  // must report.
  const int32_t extBlob = 4 * 136 + 21;
  // Each case gives the id, the length, the size before the call, the expected result and the size
  // after it. Where size and length are both stated, the look-up cases show that either one
  // falling short gives SP_S_WRONG_SIZE. "trace, size" shows a short size being set to 4 along
  // with E_FAIL. "unknown" shows an unknown id answering with a single '1' byte and E_INVALIDARG.
  const Case cases[] = {
      {"look-up", kSpIdExtLookup, 36, 36, "101", S_OK, 36,
       [](const uint8_t* d) {
         EXPECT_EQ(Word(d, 16), 201);
         EXPECT_EQ(Word(d, 20), 2);
         EXPECT_EQ(static_cast<uint32_t>(Word(d, 24)), Addr("10.0.0.9"));
       }},
      {"look-up, unknown", kSpIdExtLookup, 36, 36, "999", SP_E_EXT_NOT_FOUND, 36, nullptr},
      {"look-up, size", kSpIdExtLookup, 36, 35, "101", SP_S_WRONG_SIZE, 35, nullptr},
      {"look-up, length", kSpIdExtLookup, 20, 36, "101", SP_S_WRONG_SIZE, 36, nullptr},
      {"static, size", kSpIdStaticExt, 36, 20, "102", SP_S_WRONG_SIZE, 20, nullptr},
      {"disable, size", kSpIdDisableExt, 20, 19, "101", SP_S_WRONG_SIZE, 19, nullptr},
      {"nothing", kSpIdNothing, 0, 0, "", S_OK, 0, nullptr},
      {"config", kSpIdBoardConfig, 20, 20, "", S_OK, 20,
       [](const uint8_t* d) {
         sSPBoardConfig c;
         std::memcpy(&c, d, sizeof c);
         EXPECT_EQ(c.TotalExtChan, 4);
         EXPECT_EQ(c.CurTrunkChan, 3);
         EXPECT_EQ(c.TotalPstnTrk, 2);
       }},
      {"config, size", kSpIdBoardConfig, 16, 16, "", E_INVALIDARG, 16, nullptr},
      {"extension table size", kSpIdExtChanSize, 4, 4, "", S_OK, 4,
       [extBlob](const uint8_t* d) { EXPECT_EQ(Word(d, 0), extBlob); }},
      {"restriction size", kSpIdIpRestrictSize, 4, 4, "", S_OK, 4, [](const uint8_t* d) { EXPECT_EQ(Word(d, 0), 19); }},
      {"PSTN size", kSpIdPstnTrkSize, 4, 4, "", S_OK, 4,
       [](const uint8_t* d) { EXPECT_EQ(Word(d, 0), 2 * 210 + 17); }},
      {"size, size", kSpIdPstnTrkSize, 3, 3, "", E_INVALIDARG, 3, nullptr},
      {"extension table", kSpIdExtChan, 0, static_cast<uint32_t>(extBlob), "", S_OK, static_cast<uint32_t>(extBlob),
       [](const uint8_t* d) {
         EXPECT_EQ(Word(d, 0), 21);
         EXPECT_EQ(Word(d, 12), 4);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(d) + 20 + 2 * 136 + 8), "101");
       }},
      {"extension table, size", kSpIdExtChan, 0, static_cast<uint32_t>(extBlob - 1), "", SP_S_WRONG_SIZE,
       static_cast<uint32_t>(extBlob - 1), nullptr},
      {"restriction table, size", kSpIdIpRestrict, 0, 18, "", SP_S_WRONG_SIZE, 18, nullptr},
      {"queue length", kSpIdPktQueueLength, 4, 4, "", S_OK, 4,
       [](const uint8_t* d) { EXPECT_EQ(static_cast<uint32_t>(Word(d, 0)), GetSPSipCallMan()->GetPktQueueLength()); }},
      {"queue length, size", kSpIdPktQueueLength, 8, 8, "", S_OK, 8, nullptr},
      {"h323", kSpIdH323Setting, 0, 0, "", S_OK, 0, nullptr},
      {"trace", kSpIdTraceSetting, 4, 4, "", S_OK, 4, [](const uint8_t* d) { EXPECT_EQ(Word(d, 0), 0); }},
      {"trace, size", kSpIdTraceSetting, 2, 2, "", E_FAIL, 4, nullptr},
      {"unknown", 12345, 4, 4, "", E_INVALIDARG, 1, [](const uint8_t* d) { EXPECT_EQ(d[0], '1'); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh 1024-byte buffer of 0xAB. Its first 16 bytes are zeroed, so
    // the copied extension text is terminated.
    std::vector<uint8_t> data(1024, 0xAB);
    std::memset(data.data(), 0, 16);
    std::memcpy(data.data(), c.ext, std::strlen(c.ext));
    const std::vector<uint8_t> before = data;
    uint32_t s = c.size;
    EXPECT_EQ(board_->GetDevSpecificData(c.id, c.length, &s, data.data()), c.result) << c.name;
    EXPECT_EQ(s, c.sizeAfter) << c.name;
    if (c.result == SP_S_WRONG_SIZE) {
      // A wrong-size answer must leave the whole buffer untouched, not only the part the size
      // covers.
      EXPECT_EQ(data, before) << c.name << ": nothing is written";
    }
    if (c.check) c.check(data.data());
  }
  // A null size pointer or a null buffer is refused before the id is looked at.
  EXPECT_EQ(board_->GetDevSpecificData(kSpIdNothing, 0, nullptr, rec), E_INVALIDARG);
  EXPECT_EQ(board_->GetDevSpecificData(kSpIdNothing, 0, &size, nullptr), E_INVALIDARG);

  // Disabling 101: its channel back, the entry freed.
  std::memset(rec, 0, sizeof rec);
  std::memcpy(rec, "101", 3);
  size = 20;
  // The first disable returns the freed channel 2 in word 16. The second finds no entry and
  // returns -1 there with S_OK. The look-up afterwards fails because the entry is gone.
  EXPECT_EQ(board_->GetDevSpecificData(kSpIdDisableExt, 20, &size, rec), S_OK);
  EXPECT_EQ(Word(rec, 16), 2);
  EXPECT_EQ(board_->GetDevSpecificData(kSpIdDisableExt, 20, &size, rec), S_OK);
  EXPECT_EQ(Word(rec, 16), -1);
  size = 36;
  EXPECT_EQ(board_->GetDevSpecificData(kSpIdExtLookup, 36, &size, rec), SP_E_EXT_NOT_FOUND);
}

// A stop, however soon after the start, leaves nothing queued: the request that woke the thread
// for its stop reached a thread started later as an unknown request, or the queue's reader.
TEST_F(ProviderTest, StoppingTheBackgroundThreadLeavesNothingQueued) {
  // Two hundred stop-start rounds give the stop many chances to overlap a thread that has just
  // started.
  for (int i = 0; i < 200; ++i) {
    SpStopBgThread();
    ASSERT_EQ(SpBgQueue().GetCount(), 0) << "after stop " << i;
    SpStartBgThread();
  }
}

// The thread's idle wait may end after a stop has asked and before the stop's request is queued
// (held up here by the queue's lock): the thread still ends on that request, and leaves nothing
// queued.
TEST(BackgroundThreadTest, StopEndsTheThreadOnItsOwnRequestWhenTheIdleWaitEndsMeanwhile) {
  // The stack of the tests before (its threads would wait on this test's clock) goes too; the next
  // control starts it anew.
  SpStopSipStack();
  ASSERT_EQ(SpBgQueue().GetCount(), 0);
  // For the rest of the test, code that reads the clock waits on this virtual clock, which moves
  // only on Advance.
  platform::win::VirtualClock clock;
  platform::win::ScopedClock use(&clock);
  // Polls a condition for up to 10 real seconds, yielding between checks, and returns the
  // condition's final value.
  auto eventually = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  // Lists this process's thread ids from /proc/self/task, so the test can find a thread that was
  // created after a given snapshot.
  auto threads = [] {
    std::set<uint32_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      ids.insert(static_cast<uint32_t>(std::stoul(task.path().filename().string())));
    return ids;
  };
  for (int round = 0; round < 10; ++round) {
    // The thread started here is the one that waits idle on the clock.
    const std::set<uint32_t> before = threads();
    SpStartBgThread();
    uint32_t bg = 0;
    // The background thread is the new thread seen waiting on the virtual clock. idle is checked
    // only after the stopper is joined.
    const bool idle = eventually([&] {
      for (uint32_t id : threads())
        if (before.count(id) == 0 && clock.Waiting(id)) bg = id;
      return bg != 0;
    });
    std::thread stopper;
    {
      // Holding the queue's lock keeps the stop from queueing its request until this block ends.
      CQueueLock<CMsgRefQueue<SpBgRequest>> held(&SpBgQueue(), INFINITE);
      stopper = std::thread([] { SpStopBgThread(); });
      // A moment for the stop to ask and reach the queue (should it come later, the round shows
      // nothing either way); then the idle wait ends, and the thread waits again or has ended
      // before the stop's request is queued.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Advancing 5000 ends the thread's idle wait while the stop's request is still blocked on
      // the lock.
      clock.Advance(5000);
      EXPECT_TRUE(eventually([&] { return clock.Waiting(bg) || threads().count(bg) == 0; }))
          << "round " << round;
    }
    // Joined only after the lock is released, because the stop cannot finish until its request is
    // queued. All ASSERTs come after the join, because leaving the test with a joinable
    // std::thread would call std::terminate.
    stopper.join();
    ASSERT_TRUE(idle) << "the thread's idle wait, round " << round;
    ASSERT_EQ(SpBgQueue().GetCount(), 0) << "round " << round;
  }
}

// Device-specific settings: tables pushed and saved, registration answers, single settings.
TEST_F(ProviderTest, SetDevSpecificDataTable) {
  // A null buffer and an unknown id are both refused, with any length.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdNothing, 0, nullptr), E_INVALIDARG);
  uint8_t small[32] = {};
  EXPECT_EQ(board_->SetDevSpecificData(999, 4, small), E_INVALIDARG);

  // Registration answers reach the background queue as SP_DONE_REGISTER.
  // The background thread is held off while the queue is read here.
  SpStopBgThread();
  int32_t ack[4] = {1, 0, 55, 77};
  // Twelve bytes hold only three of the four words, so the answer is refused and nothing is
  // posted.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSipRegAck, 12, ack), E_FAIL);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSipRegAck, 16, ack), S_OK);
  // Get(0) returns the queued request without waiting, and unique_ptr deletes it at the end of
  // scope. The static_cast below is valid only because kind was checked first.
  std::unique_ptr<SpBgRequest> req(SpBgQueue().Get(0));
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->kind, SP_DONE_REGISTER);
  const auto* done = static_cast<SpDoneRegister*>(req.get());
  EXPECT_EQ(done->accept, 1);
  // The third and fourth words of the answer arrive as carried and callId.
  EXPECT_EQ(done->carried, 55);
  EXPECT_EQ(done->callId, 77);
  ack[1] = 1;  // a non-zero second word posts nothing
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSipRegAck, 16, ack), S_OK);
  EXPECT_EQ(SpBgQueue().Get(0), nullptr);
  SpStartBgThread();

  // The address ranges open the extension-channel table for registrations.
  SpReqRegister r;
  r.extension = "300";
  int32_t channel = 0;
  EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_E_REG_NOT_ACCEPTED_YET);
  std::vector<uint8_t> ranges(kIPRangeInitialSize, 0);
  // The size field at word 0 must equal the length passed; 95 against 96 is refused.
  PutWord(ranges.data(), 0, 95);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSetIpRangeCfg, 96, ranges.data()), E_FAIL);  // size field 95
  PutWord(ranges.data(), 0, 96);
  // Byte 76 holds the range count. Two ranges need an 80-byte header plus 2 × 16 = 112 bytes, more
  // than 96.
  ranges[76] = 2;  // two ranges need 112 bytes
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSetIpRangeCfg, 96, ranges.data()), E_FAIL);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSetIpRangeCfg, 3, ranges.data()), E_FAIL);
  ranges[76] = 1;
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSetIpRangeCfg, 96, ranges.data()), S_OK);
  // With one range set, registration reaches the credentials step.
  EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_S_CREDENTIALS_NEEDED);

  // Tables from the server: saved; a PSTN account that changed is announced as CONFIG_MODIFIED.
  std::vector<uint8_t> blob(2 * 210 + 17, 0);
  const sSipTableBlobHeader head{17, 16, 210, 2};
  std::memcpy(blob.data(), &head, sizeof head);
  PutWord(blob.data(), 16 + 202, 60);  // RegisterPeriod as the blanks have it
  PutWord(blob.data(), 16 + 210, 1);   // ChanID 1
  PutWord(blob.data(), 16 + 210 + 202, 60);
  // Only entry 1 gets a user name, so only that account differs from what was stored.
  std::memcpy(blob.data() + 16 + 210 + 90, "acct", 4);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdPstnTrk, static_cast<uint32_t>(blob.size()), blob.data()), S_OK);
  // Exactly one record is sent, for the one changed account. Word 4 carries 101 (logical id +
  // 100), and words 8 and 12 carry 2 and 1, the PSTN span and the changed entry's ChanID.
  ASSERT_EQ(sink_.records.size(), 1u);
  const uint8_t* ev = sink_.records[0].data();
  EXPECT_EQ(Word(ev, 4), 101);
  EXPECT_EQ(Word(ev, 8), 2);
  EXPECT_EQ(Word(ev, 12), 1);
  EXPECT_EQ(Word(ev, 32), SP_EVCLASS_TELE);
  EXPECT_EQ(Word(ev, 36), SP_TELE_CONFIG_MODIFIED);
  EXPECT_NE(sptest::ReadFile(env_.root() + "/zidovizu/sp/selkar/sippstntrktbl.xml").find("<UserName>acct</UserName>"),
            std::string::npos);
  // A count of 3 would need 3 × 210 + 17 bytes, more than the blob holds. The push is refused and
  // nothing is announced.
  PutWord(blob.data() + 12, 0, 3);  // a count the data does not hold
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdPstnTrk, static_cast<uint32_t>(blob.size()), blob.data()), E_INVALIDARG);
  EXPECT_EQ(sink_.records.size(), 1u);

  std::vector<uint8_t> ext(4 * 136 + 21, 0);
  const sSipTableBlobHeader extHead{21, 20, 136, 4};
  std::memcpy(ext.data(), &extHead, sizeof extHead);
  for (int i = 0; i < 4; ++i) PutWord(ext.data(), 20 + 136 * i, i);
  // Byte 4 of entry 3 is the in-use flag, so this push puts channel 3 in use.
  ext[20 + 136 * 3 + 4] = 1;  // channel 3 in use
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdExtChan, static_cast<uint32_t>(ext.size()), ext.data()), S_OK);
  ext[20 + 136 * 3 + 4] = 0;  // freed: the last changed channel has no entry in use
  // Freeing channel 3 gives SP_E_NO_ENTRY, because the last changed channel has no entry in use.
  // The table file is still written.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdExtChan, static_cast<uint32_t>(ext.size()), ext.data()), SP_E_NO_ENTRY);
  EXPECT_TRUE(std::filesystem::exists(env_.root() + "/zidovizu/sp/selkar/sipextchantbl.xml"));
  // The restriction blob is a 16-byte header with 8-byte entries and a count of 0, followed by the
  // enable flag at byte 16. It saves as Enable 1 with no entries.
  std::vector<uint8_t> restrict(19, 0);
  const sSipTableBlobHeader rHead{19, 18, 8, 0};
  std::memcpy(restrict.data(), &rHead, sizeof rHead);
  restrict[16] = 1;
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdIpRestrict, 19, restrict.data()), S_OK);
  EXPECT_EQ(sptest::ReadFile(env_.root() + "/zidovizu/sp/selkar/sipiprestriction.xml"),
            "<SipPhoneRestrictTbl><Enable>1</Enable><Entries></Entries></SipPhoneRestrictTbl>");

  // The configuration block: the file changes, the running spans do not.
  sSPBoardConfig c{1, 2, 8, 5, 8, 5, 1, 0, 0};
  // The configuration block needs 20 bytes; 16 is refused.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdBoardConfig, 16, &c), E_INVALIDARG);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdBoardConfig, 20, &c), S_OK);
  EXPECT_NE(PropsFile(env_).find("<Version>1</Version><SubVersion>2</SubVersion><TotalExtChan>8</TotalExtChan>"),
            std::string::npos);
  // Span 0 keeps its 4 running channels even though the file now says 8.
  EXPECT_EQ(board_->SpanAt(0)->ChannelCount(), 4);

  // Single settings.
  uint32_t value = 1234;
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdPktQueueLength, 4, &value), S_OK);
  EXPECT_EQ(GetSPSipCallMan()->GetPktQueueLength(), 1234u);
  const uint32_t before = GetSPSipCallMan()->GetPktQueueLength();
  // A 2-byte length is answered with S_OK but changes nothing, as the unchanged queue length
  // shows.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdPktQueueLength, 2, &value), S_OK);
  EXPECT_EQ(GetSPSipCallMan()->GetPktQueueLength(), before);
  value = 1;
  // The trace setting needs 4 bytes, unlike the queue length, which takes a short length silently.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdTraceSetting, 2, &value), E_FAIL);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdTraceSetting, 4, &value), S_OK);
  EXPECT_TRUE(SpTraceOn());
  value = 0;
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdTraceSetting, 4, &value), S_OK);
  EXPECT_FALSE(SpTraceOn());
  value = Addr("127.0.0.9");
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdSipHostAddr, 4, &value), S_OK);
  EXPECT_EQ(GetSPSipCallMan()->GetSipHostAddr(), Addr("127.0.0.9"));
  EXPECT_TRUE(board_->UACheckFlag());
  // After the registry value is set to 0, the filter setting leaves the flag off. The flag follows
  // the registry, not the address value passed in.
  RegSetDword(kSelkarSettingsKey, "UserAgentFilter", 0);
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdUserAgentFilter, 4, &value), S_OK);
  EXPECT_FALSE(board_->UACheckFlag());
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdH323Setting, 0, &value), S_OK);

  // The message-waiting notice goes to the channel of the registered extension.
  uint8_t notice[kSpMwiNoticeSize] = {};
  std::memcpy(notice + kSpMwiNoticeExtOffset, "400", 3);
  // "400" is not registered yet, so no channel can take the notice.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdMwiNotice, sizeof notice, notice), E_FAIL);  // not registered
  // 0xFFFF is passed in as the channel. AssignStaticPhone returns the channel it actually chose,
  // and the log line checked below is built from that value.
  int32_t chan = 0xFFFF;
  ASSERT_EQ(SipExtChanTbl().AssignStaticPhone("400", &chan, Addr("10.0.0.4"), 0, 0), S_OK);
  platform::win::DebugOutputCapture out;
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdMwiNotice, sizeof notice, notice), S_OK);
  EXPECT_TRUE(out.Contains("TELE((0," + std::to_string(chan) + "))::MWINotify called"));
  // The notice must be exactly kSpMwiNoticeSize bytes long; a length of 263 is refused.
  EXPECT_EQ(board_->SetDevSpecificData(kSpIdMwiNotice, 263, notice), E_FAIL);
}

// The message-waiting message over TCP: its 12 bytes, a refused port, a peer that never answers.
TEST(MwiSenderTest, BytesRefusalAndTimeOut) {
  // Binds to loopback port 0 so the kernel picks a free port, then reads the chosen port back with
  // getsockname.
  const auto listener = [](int backlog, uint16_t* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, backlog);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
  };
  uint16_t port = 0;
  const int l = listener(4, &port);
  for (bool on : {true, false}) {
    std::string got;
    // The reader collects bytes until end of stream, so join returns only after the sender has
    // closed its connection.
    std::thread reader([&] {
      const int c = accept(l, nullptr, nullptr);
      char buf[64];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(c);
    });
    EXPECT_EQ(CVexaSPBoardControl::SendMwiMessage("127.0.0.1", port, on), 0);
    reader.join();
    // The message is 12 bytes: ten fixed bytes, then 1 or 0 for the on flag, then a zero byte.
    EXPECT_EQ(got, std::string("VEXS\0\0\0\1\0\1", 10) + (on ? '\1' : '\0') + '\0');
  }
  close(l);
  // With the listener closed, nothing accepts on the port, and the sender returns the connect
  // error itself.
  EXPECT_EQ(CVexaSPBoardControl::SendMwiMessage("127.0.0.1", port, true), ECONNREFUSED);

  // A listener whose queue is full drops the connection request: the connect times out after one
  // second of the clock.
  platform::win::VirtualClock clock;
  platform::win::ScopedClock use(&clock);
  // With a backlog of 0, the two nonblocking connects fill the accept queue, so the sender's
  // connection request is dropped instead of refused.
  const int full = listener(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  // 1 is a marker that the sender has not returned yet; the loop advances the virtual clock by 100
  // every 5 ms until it does.
  std::atomic<int32_t> result{1};
  std::thread sender([&] { result = CVexaSPBoardControl::SendMwiMessage("127.0.0.1", port, true); });
  while (result.load() == 1) {
    clock.Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.join();
  // When the connect times out, the sender reports EINPROGRESS rather than a timeout code.
  EXPECT_EQ(result.load(), EINPROGRESS);
  for (int c : fillers) close(c);
  close(full);
}

// ---- Spans ----

TEST(SpanTest, SnapshotAndFixedAnswers) {
  sptest::ProviderEnv env;
  // 60 extension channels give a snapshot of 16 + 60 × 284 = 17056 bytes. The 8 extra bytes are a
  // guard that must stay 0xAB.
  CVexaSPBoardControl board(0, 0);  // 60 extension channels, no PSTN trunk
  CVexaSPSpanControl* ext = board.SpanAt(0);
  std::vector<uint8_t> data(17056 + 8, 0xAB);
  uint32_t size = 17055;
  // One byte short fails, sets size to 0 and writes nothing.
  EXPECT_EQ(ext->GetDevSpecificData(kSpSnapshotId, 0, &size, data.data()), SP_S_WRONG_SIZE);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data[0], 0xAB);
  size = static_cast<uint32_t>(data.size());
  ASSERT_EQ(ext->GetDevSpecificData(kSpSnapshotId, 0, &size, data.data()), S_OK);
  EXPECT_EQ(size, 17056u);
  // The 16-byte header holds the channel count, a 0, the offset of the first record (16) and the
  // end offset 16 + 60 × 284.
  EXPECT_EQ(Word(data.data(), 0), 60);
  EXPECT_EQ(Word(data.data(), 4), 0);
  EXPECT_EQ(Word(data.data(), 8), 16);
  EXPECT_EQ(Word(data.data(), 12), 16 + 60 * 284);
  // Each 284-byte record is a copy of a channel's information block starting at its offset 76.
  // Information offset 344 (the status) therefore sits at record offset 268.
  const uint8_t* ch59 = data.data() + 16 + 59 * 284;
  EXPECT_EQ(Word(ch59, 0), 59);          // information record offset 76
  EXPECT_EQ(Word(ch59, 8), 5);           // offset 84
  EXPECT_EQ(Word(ch59, 344 - 76), 2);    // the status
  EXPECT_EQ(Word(ch59, 348 - 76), 16);
  EXPECT_EQ(data[17056], 0xAB);
  size = 16;
  // A span with no channels returns only the 16-byte header.
  EXPECT_EQ(board.SpanAt(2)->GetDevSpecificData(kSpSnapshotId, 0, &size, data.data()), S_OK);
  EXPECT_EQ(size, 16u);
  size = 4;
  EXPECT_EQ(ext->GetDevSpecificData(7, 0, &size, data.data()), S_OK);  // other ids: '1'
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], '1');
  EXPECT_EQ(ext->GetDevSpecificData(kSpSnapshotId, 0, nullptr, data.data()), E_INVALIDARG);

  uint8_t info[kSpSpanInfoSize];
  ASSERT_EQ(board.SpanAt(1)->GetInfo(info), S_OK);
  EXPECT_EQ(Word(info, 0), 1);
  EXPECT_EQ(Word(info, 4), 110);
  EXPECT_EQ(Word(info, 8), 1);
  EXPECT_EQ(Word(info, 12), 3);
  EXPECT_EQ(Word(info, 20), 12);
  EXPECT_EQ(Word(info, 24), 0);

  IVexaSPChannel* channel = nullptr;
  // The span has channels 0 to 59, so 60 is out of range. Resources cannot be opened through the
  // span at all.
  EXPECT_EQ(ext->OpenChannel(60, &channel), E_INVALIDARG);
  EXPECT_EQ(ext->OpenChannel(59, &channel), S_OK);
  EXPECT_NE(channel, nullptr);
  IVexaSPResource* resource = nullptr;
  EXPECT_EQ(ext->OpenResource(0, &resource), E_INVALIDARG);
  EXPECT_EQ(ext->MVIPBusConfig(nullptr), E_INVALIDARG);
  // Only bus modes 1 to 5 are accepted.
  for (uint32_t mode : {0u, 1u, 5u, 6u}) EXPECT_EQ(ext->MVIPBusConfig(&mode), mode >= 1 && mode <= 5 ? S_OK : E_INVALIDARG);
  int32_t status = 0;
  // A span reports 3 after Reset and 2 after Init, the reverse of the board's Reset giving 2.
  ext->Reset();
  ext->GetStatus(&status);
  EXPECT_EQ(status, 3);
  ext->Init();
  ext->GetStatus(&status);
  EXPECT_EQ(status, 2);
  platform::win::DebugOutputCapture out;
  // A null pointer is caught as an exception, logged and answered with SP_E_EXCEPTION.
  EXPECT_EQ(ext->GetTDMBusCapability(nullptr), SP_E_EXCEPTION);
  EXPECT_TRUE(out.Contains("Exception in GetTDMBusCapability."));
  EXPECT_EQ(ext->GetTDMBusCapability(&status), S_OK);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(ext->BindChannelsAndMVIPTDMs(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(ext->SetDevSpecificData(1, 0, nullptr), E_INVALIDARG);
  // The country code is shared state, so it is read back through SpGetCountryCode.
  EXPECT_EQ(ext->SetCountryCode(44), S_OK);
  EXPECT_EQ(SpGetCountryCode(), 44);
}

TEST(SpanTest, RingTable) {
  // Ring cadences are shared state; resetting them puts back the defaults that the kept values
  // below rely on.
  SpResetRingCadences();
  sptest::ProviderEnv env;
  CVexaSPBoardControl board(0, 0);
  CVexaSPSpanControl* span = board.SpanAt(0);
  // Four entries of six words each. Word 1 packs on1 in the low 16 bits and off1 in the high 16
  // bits; word 2 packs on2 and off2.
  int32_t table[4 * 6] = {};
  table[1] = 100 | (200 << 16);
  table[2] = 300 | (400 << 16);
  table[6 + 1] = 11 | (22 << 16);
  // A count of 0 is refused, and the default off2 of 4000 stays.
  EXPECT_EQ(span->SubmitRingTable(0, table), E_FAIL);
  EXPECT_EQ(SpGetRingCadence(0).off2, 4000);  // kept
  EXPECT_EQ(span->SubmitRingTable(1, nullptr), SP_E_EXCEPTION);
  EXPECT_EQ(span->SubmitRingTable(1, table), S_OK);  // one entry: only entry 0 changes
  const SpRingCadence c0 = SpGetRingCadence(0);
  EXPECT_EQ(c0.on1, 100);
  EXPECT_EQ(c0.off1, 200);
  EXPECT_EQ(c0.on2, 300);
  EXPECT_EQ(c0.off2, 400);
  EXPECT_EQ(SpGetRingCadence(1).on1, 2000);
  // A count of 4 also applies entry 1 (off1 22) and the all-zero entry 2, so entry 2's on1 becomes
  // 0.
  EXPECT_EQ(span->SubmitRingTable(4, table), S_OK);
  EXPECT_EQ(SpGetRingCadence(1).off1, 22);
  EXPECT_EQ(SpGetRingCadence(2).on1, 0);
}

// ---- Channels ----

TEST_F(ProviderTest, ChannelShells) {
  const struct {
    int32_t span, index;
    int32_t config[3];
    int32_t status;
  } cases[] = {{0, 3, {1, 3, 2}, 2}, {1, 2, {15, 3, 0}, 2}, {2, 1, {19, 3, 8}, 5}};
  for (const auto& c : cases) {
    CVexaSPTeleControl* ch = board_->SpanAt(c.span)->ChannelAt(c.index);
    ASSERT_NE(ch, nullptr);
    // The fourth word is filled with -1 beforehand, so the test shows that GetConfig writes 0
    // there.
    int32_t config[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ch->GetConfig(config), S_OK);
    EXPECT_EQ(config[0], c.config[0]);
    EXPECT_EQ(config[1], c.config[1]);
    EXPECT_EQ(config[2], c.config[2]);
    EXPECT_EQ(config[3], 0);
    int32_t status = 0;
    EXPECT_EQ(ch->GetStatus(&status), S_OK);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ch->GetStatus(nullptr), E_INVALIDARG);
    uint8_t info[kSpChannelInfoSize];
    std::memset(info, 0xAB, sizeof info);
    ASSERT_EQ(ch->GetInfo(info), S_OK);
    EXPECT_EQ(info[4], 1);
    EXPECT_EQ(Word(info, 76), c.index);
    EXPECT_EQ(Word(info, 84), 5);
    EXPECT_EQ(Word(info, 104), 15);
    EXPECT_EQ(Word(info, 344), c.status);
    EXPECT_EQ(Word(info, 348), 16);
    EXPECT_EQ(Word(info, 356), 0);
    int32_t id = -1;
    EXPECT_EQ(ch->GetChannelId(&id), S_OK);
    EXPECT_EQ(id, c.index);
    IVexaSPSpan* span = nullptr;
    EXPECT_EQ(ch->GetSpan(&span), S_OK);
    EXPECT_EQ(span, board_->SpanAt(c.span));
    IVexaSPResource* res = nullptr;
    EXPECT_EQ(ch->GetAssociatedResource(&res), S_OK);
    EXPECT_EQ(res, ch->Resource());
    // The error text is always terminated, also when cut.
    char16_t text[3] = {u'x', u'x', u'x'};
    // A length of 0 writes nothing; a length of 1 writes only the terminator.
    EXPECT_EQ(ch->GetErrorString(0, text), S_OK);
    EXPECT_EQ(text[0], u'x');
    EXPECT_EQ(ch->GetErrorString(1, text), S_OK);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(ch->GetErrorString(3, nullptr), E_INVALIDARG);
    EXPECT_EQ(ch->GetCallerId(nullptr, nullptr), E_NOTIMPL);
  }
  CVexaSPTeleControl* ext = board_->SpanAt(0)->ChannelAt(0);
  // Taking a channel out of service turns its status to 4.
  EXPECT_EQ(ext->OutOfService(0), S_OK);
  int32_t status = 0;
  ext->GetStatus(&status);
  EXPECT_EQ(status, 4);
}

// Verbs of an extension channel whose phone is unknown: a Ring on an out-of-service channel is
// glare; a Ring that cannot reach any phone fails and gives the channel back; verbs that need a
// call find none and answer S_OK.
TEST_F(ProviderTest, ExtensionChannelVerbsWithoutAPhone) {
  CVexaSPTeleControl* ext = board_->SpanAt(0)->ChannelAt(1);
  ASSERT_NE(ext, nullptr);
  std::vector<uint8_t> info(spinfo::kSize, 0);
  int32_t status = 0;
  // Out of service, a Ring reports glare rather than failing outright.
  ASSERT_EQ(ext->OutOfService(0), S_OK);
  EXPECT_EQ(ext->Ring(4, 1, info.data()), SP_E_GLARE);
  ASSERT_EQ(ext->InService(), S_OK);
  ext->GetStatus(&status);
  EXPECT_EQ(status, 2);
  // Two rounds show that each failed Ring leaves the status at 2 and no current call behind it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ext->Ring(4, 1, info.data()), E_FAIL);  // no registered phone: nothing rings
    ext->GetStatus(&status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ext->GetCurSipCall(), nullptr);
  }
  EXPECT_TRUE(ext->TryOccupy(false));  // the failed Ring left no claim
  EXPECT_TRUE(ext->TryOccupy(false));  // a server-side claim is reused
  EXPECT_FALSE(ext->TryOccupy(true));
  EXPECT_EQ(ext->AnswerCall(nullptr), S_OK);
  EXPECT_EQ(ext->RejectCall(17), S_OK);
  EXPECT_EQ(ext->ProceedCall(nullptr), S_OK);
  EXPECT_EQ(ext->Alerted(nullptr), S_OK);
  EXPECT_EQ(ext->DialDigits(u"1, 2,3"), S_OK);
  EXPECT_EQ(ext->StopRing(), S_OK);
  // With no call, ReleaseCall still succeeds, and it clears the claim left by the TryOccupy calls.
  EXPECT_EQ(ext->ReleaseCall(0), S_OK);
  EXPECT_TRUE(ext->TryOccupy(true));  // the release freed the claim
  EXPECT_EQ(ext->ReleaseCall(0), S_OK);
  EXPECT_EQ(ext->Reset(), S_OK);
  EXPECT_EQ(ext->MWIControl(0, 2, 1), S_OK);
}

// ---- Resource channels ----

// Every slot of a resource channel: its result and whether it logs.
TEST_F(ProviderTest, ResourceSlotTable) {
  // The resource of extension channel 1; its log lines carry the tag (0:1).
  IVexaSPResource* r = ResourceOf(0, 1);
  ASSERT_NE(r, nullptr);
  uint8_t buf[512] = {};
  char16_t text[4] = {};
  using Call = std::function<HRESULT()>;
  const struct {
    int slot;
    Call call;
    HRESULT result;
    // Slots without a line must log nothing that contains "RES".
    const char* line;  // null: no line
  } slots[] = {
      {0, [&] { return r->GetInfo(buf); }, S_OK, "RES(0:1)::GetInfo called"},
      {1, [&] { return r->SetInfo(buf); }, S_OK, "RES(0:1)::SetInfo called"},
      {2, [&] { return r->GetSpan(reinterpret_cast<IVexaSPSpan**>(buf)); }, S_OK, "RES(0:1)::GetSpan called"},
      {3, [&] { return r->GetChannelId(reinterpret_cast<int32_t*>(buf)); }, S_OK, "RES(0:1)::GetChannelId called"},
      {4, [&] { return r->AbortCommand(0); }, S_OK, "RES(0:1)::AbortCommand called"},
      {5, [&] { return r->Reset(); }, S_OK, "RES(0:1)::Reset called"},
      {6, [&] { return r->GetStatus(reinterpret_cast<int32_t*>(buf)); }, S_OK, "RES(0:1)::GetStatus called"},
      {7, [&] { return r->GetAnswerSupervisionConfig(buf); }, E_NOTIMPL, "RES::GetAnswerSupervisionConfig called: E_NOTIMPL"},
      {8, [&] { return r->SetAnswerSupervisionConfig(buf); }, S_OK, "RES::SetAnswerSupervisionConfig called: S_OK"},
      {9, [&] { return r->EnableAnswerSupervision(); }, S_OK, "RES(0:1)::EnableAnswerSupervision called: S_OK"},
      {10, [&] { return r->DisableAnswerSupervision(); }, S_OK, "RES(0:1)::DisableAnswerSupervision called: S_OK"},
      {11, [&] { return r->ConnectMVIPTDM(buf, 0); }, S_OK, "RES(0:1)::ConnectMVIPTDM called"},
      {12, [&] { return r->DisconnectMVIPTDM(nullptr, 0); }, E_INVALIDARG, "RES(0:1)::DisconnectMVIPTDM called"},
      {13, [&] { return r->ConnectChannel(buf, buf, buf); }, E_NOTIMPL, "RES(0:1)::ConnectChannel called:E_NOTIMPL"},
      {14, [&] { return r->DisconnectChannel(buf, buf); }, E_NOTIMPL, "RES(0:1)::DisconnectChannel called: E_NOTIMPL"},
      {15, [&] { return r->PlayFile(buf); }, E_NOTIMPL, "RES::PlayFile called: E_NOTIMPL"},
      {16, [&] { return r->SendFAXFile(buf); }, E_NOTIMPL, "RES::SendFAXFile called: E_NOTIMPL"},
      {17, [&] { return r->SpeakTextFile(buf); }, E_NOTIMPL, "RES::SpeakTextFile called: E_NOTIMPL"},
      {18, [&] { return r->PlayStream(buf); }, E_NOTIMPL, "RES::PlayStream called: E_NOTIMPL"},
      {19, [&] { return r->SendFAXStream(buf); }, E_NOTIMPL, "RES::SendFAXStream called: E_NOTIMPL"},
      {20, [&] { return r->SpeakTextStream(buf); }, E_NOTIMPL, "RES::SpeakTextStream called: E_NOTIMPL"},
      {21, [&] { return r->RecordFile(buf); }, E_NOTIMPL, nullptr},
      {22, [&] { return r->ReceiveFAXFile(buf); }, E_NOTIMPL, "RES::ReceiveFAXFile called: E_NOTIMPL"},
      {23, [&] { return r->RecordTextFile(buf); }, E_NOTIMPL, "RES::RecordTextFile called: E_NOTIMPL"},
      {24, [&] { return r->RecordStream(buf); }, E_NOTIMPL, "RES::RecordStream called: E_NOTIMPL"},
      {25, [&] { return r->ReceiveFAXStream(buf); }, E_NOTIMPL, "RES::ReceiveFAXStream called: E_NOTIMPL"},
      {26, [&] { return r->CancelFax(buf); }, E_NOTIMPL, "RES::CancelFax called: E_NOTIMPL"},
      {27, [&] { return r->RecordTextStream(buf); }, E_NOTIMPL, "RES::RecordTextStream called: E_NOTIMPL"},
      {28, [&] { return r->Stop(0); }, E_INVALIDARG, "RES(0:1)::Stop called"},
      {29, [&] { return r->RecognizeSpeech(buf); }, E_NOTIMPL, "RES::RecognizeSpeech called: E_NOTIMPL"},
      {30, [&] { return r->SetPlayConfig(buf); }, S_OK, "RES(0:1)::SetPlayConfig called"},
      {31, [&] { return r->SetRecordConfig(buf); }, S_OK, "RES(0:1)::SetRecordConfig called"},
      {32, [&] { return r->SetCallerId(buf); }, E_NOTIMPL, "RES::SetCallerId called: E_NOTIMPL"},
      {33, [&] { return r->GetCallerId(buf); }, E_NOTIMPL, "RES::GetCallerId called: E_NOTIMPL"},
      {34, [&] { return r->GenerateTone(2, 3); }, S_OK, "RES(0:1)::GenerateTone(acToneId=2, BUSY) called"},
      {35, [&] { return r->StopTone(); }, S_OK, "RES(0:1)::StopTone() called"},
      {36, [&] { return r->DetectTone(buf); }, E_NOTIMPL, "RES::DetectTone called: E_NOTIMPL"},
      {37, [&] { return r->InjectTone(9, 1); }, S_OK, "RES(0:1)::GenerateTone(acToneId=9, RECORD) called"},
      {38, [&] { return r->DetectDigits(buf); }, S_OK, nullptr},
      {39, [&] { return r->GenerateDigits("1", nullptr); }, S_OK, "TELE((0,1))::Error! DialDigits called"},
      {40, [&] { return r->GetErrorString(4, text); }, S_OK, "RES(0:1)::GetErrorString called"},
      {41, [&] { return r->ConnectRTPChannel(buf); }, E_NOTIMPL, nullptr},
      {42, [&] { return r->DisConnectRTPChannel(buf); }, E_NOTIMPL, nullptr},
      {43, [&] { return r->GetAllEPSessionStatistic(buf); }, E_NOTIMPL, nullptr},
      {44, [&] { return r->WriteHWCommand(buf); }, E_NOTIMPL, nullptr},
      {45, [&] { return r->WriteHWMemory(buf); }, E_NOTIMPL, nullptr},
      {46, [&] { return r->WriteOutOfBandCommand(buf); }, E_NOTIMPL, nullptr},
      {47, [&] { return r->ResourceExt47(buf); }, E_NOTIMPL, nullptr},
      {48, [&] { return r->ResourceExt48(buf); }, E_NOTIMPL, nullptr},
      {49, [&] { return r->ResourceExt49(buf); }, E_NOTIMPL, nullptr},
      {50, [&] { return r->ResourceExt50(buf); }, E_NOTIMPL, nullptr},
  };
  // Guards against a slot being added to the table or dropped from it unnoticed.
  ASSERT_EQ(std::size(slots), 51u);
  for (const auto& s : slots) {
    // A fresh capture for each slot, so one slot's line cannot satisfy another's check.
    platform::win::DebugOutputCapture out;
    EXPECT_EQ(s.call(), s.result) << "slot " << s.slot;
    if (s.line != nullptr) {
      EXPECT_TRUE(out.Contains(s.line)) << "slot " << s.slot << ": " << out.Text();
    } else {
      EXPECT_EQ(out.Text().find("RES"), std::string::npos) << "slot " << s.slot << ": " << out.Text();
    }
  }
}

TEST_F(ProviderTest, ResourceToChannel) {
  uint8_t info[kSpResourceInfoSize];
  // The resource of extension channel 3 reports 3 as its channel id.
  IVexaSPResource* r = ResourceOf(0, 3);
  ASSERT_EQ(r->GetInfo(info), S_OK);
  EXPECT_EQ(Word(info, 0), 3);
  EXPECT_EQ(Word(info, 4), 1);
  EXPECT_EQ(Word(info, 8), 7);
  EXPECT_EQ(Word(info, 36), 15);
  EXPECT_EQ(Word(info, 268), 1);
  EXPECT_EQ(Word(info, 272), 16);
  int32_t id = -1;
  EXPECT_EQ(r->GetChannelId(&id), S_OK);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(r->GetChannelId(nullptr), E_INVALIDARG);
  EXPECT_EQ(r->Stop(1), S_OK);
  EXPECT_EQ(r->SetPlayConfig(nullptr), E_INVALIDARG);
  EXPECT_EQ(r->ConnectMVIPTDM(nullptr, 0), E_INVALIDARG);

  // Digits of SIP trunk 2's resource reach the channel at global index extensions + 2.
  auto* trunk2 = static_cast<CVexaSPResourceControl*>(ResourceOf(1, 2));
  // The global index counts the 4 extension channels first, so SIP trunk 2 is 6 and PSTN trunk 1
  // is 4 + 3 + 1 = 8.
  EXPECT_EQ(trunk2->GlobalIndex(), 4 + 2);
  auto* pstn1 = static_cast<CVexaSPResourceControl*>(ResourceOf(2, 1));
  EXPECT_EQ(pstn1->GlobalIndex(), 4 + 3 + 1);
  {
    platform::win::DebugOutputCapture out;
    // Digits sent through a trunk's resource reach channel (1,2). With no call on it, they are
    // only logged, and the call still answers S_OK.
    EXPECT_EQ(trunk2->GenerateDigits("1, 2 3", nullptr), S_OK);
    EXPECT_TRUE(out.Contains("TELE((1,2))::Error! DialDigits called, m_pCurSipCall == NULL")) << out.Text();
  }
  // Commas and spaces are dropped, and the text is cut to 127 characters.
  EXPECT_EQ(SpDigitText("1, 2 3"), "123");
  EXPECT_EQ(SpDigitText(u"4, 5 6"), "456");
  EXPECT_EQ(SpDigitText(std::string(200, '7').c_str()).size(), 127u);

  // Tones: a phone without INFO control messages takes none (0); one that takes them needs an
  // INFO dialog, which cannot be made yet.
  EXPECT_EQ(r->GenerateTone(1, -1), S_OK);
  int32_t chan = 3;
  // The last argument 1 marks the phone as taking INFO control messages; a tone then needs an INFO
  // dialog, and there is no call to carry one.
  ASSERT_EQ(SipExtChanTbl().AssignStaticPhone("103", &chan, Addr("10.0.0.3"), 0, 1), S_OK);
  EXPECT_EQ(r->GenerateTone(1, -1), SP_E_NO_CALL);
  EXPECT_EQ(r->StopTone(), S_OK);  // no tone playing
  EXPECT_EQ(ResourceOf(1, 0)->GenerateTone(1, -1), S_OK);  // trunks take no tones
}

// ---- Address ranges and G.711 peers ----

TEST(IpRangeTest, LocalPeersAndPublicAddress) {
  // An empty table has no ranges and no public address; only loopback counts as local.
  CIPRangeCfgTbl table;
  EXPECT_FALSE(table.IsPublicAddrEnabled());
  EXPECT_FALSE(table.IsLocalPeer(Addr("10.0.0.5")));  // no range: not local
  EXPECT_TRUE(table.IsLocalPeer(Addr("127.0.0.1")));
  // An 80-byte header and three 16-byte ranges. The size word must equal the full length, 128.
  std::vector<uint8_t> blob(80 + 3 * 16, 0);
  PutWord(blob.data(), 0, static_cast<int32_t>(blob.size()));
  PutWord(blob.data(), 4, static_cast<int32_t>(Addr("203.0.113.7")));
  PutWord(blob.data(), 8, static_cast<int32_t>(Addr("203.0.113.8")));
  // Byte 68 enables the public address; byte 70 is returned by GetFlag2.
  blob[68] = 1;
  blob[70] = 9;
  PutWord(blob.data(), 72, 0x12345678);  // the server's pointer: never read
  // Byte 76 holds the range count.
  blob[76] = 3;
  // Each 16-byte range holds its first address, its last address, a local flag and a kind.
  const auto range = [&](int i, const char* first, const char* last, int local, int kind) {
    uint8_t* e = blob.data() + 80 + 16 * i;
    PutWord(e, 0, static_cast<int32_t>(Addr(first)));
    PutWord(e, 4, static_cast<int32_t>(Addr(last)));
    PutWord(e, 8, local);
    PutWord(e, 12, kind);
  };
  range(0, "10.0.0.0", "10.0.0.255", 0, 1);
  range(1, "10.0.0.0", "10.255.255.255", 1, 2);
  range(2, "192.168.0.0", "192.168.255.255", 1, 1);
  ASSERT_EQ(table.Set(blob.data(), static_cast<uint32_t>(blob.size())), 0);
  const struct {
    const char* addr;
    bool local, kind1, kind2;
  } cases[] = {{"10.0.0.5", false, true, false},   // the first range that holds it decides
               {"10.1.0.5", true, false, true},    {"192.168.3.3", true, true, false},
               {"198.51.100.1", false, false, false}, {"127.0.0.1", true, false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(table.IsLocalPeer(Addr(c.addr)), c.local) << c.addr;
    EXPECT_EQ(table.IsKind1Addr(Addr(c.addr)), c.kind1) << c.addr;
    EXPECT_EQ(table.IsKind2Addr(Addr(c.addr)), c.kind2) << c.addr;
  }
  EXPECT_TRUE(table.IsPublicAddrEnabled());
  EXPECT_EQ(table.GetPublicAddr(1), Addr("203.0.113.8"));
  EXPECT_EQ(table.GetPublicAddr(16), Addr("203.0.113.7"));
  EXPECT_EQ(table.GetFlag2(), 9);
  EXPECT_TRUE(table.HasKind2Range());
  const std::vector<uint8_t> copy = table.GetCopy();
  // The copy reports 80 in word 72, where the server's pointer was, and not the 0x12345678 that
  // was written.
  EXPECT_EQ(Word(copy.data(), 72), 80);

  // Blobs that do not hold themselves are refused and change nothing.
  std::vector<uint8_t> bad = blob;
  // Four ranges need 80 + 4 × 16 = 144 bytes, more than the 128 the blob holds.
  bad[76] = 4;  // 80 + 4 x 16 > 128
  EXPECT_EQ(table.Set(bad.data(), static_cast<uint32_t>(bad.size())), -1);
  EXPECT_EQ(table.Set(blob.data(), static_cast<uint32_t>(blob.size() - 1)), -1);  // length is not the size
  std::vector<uint8_t> tiny(79, 0);
  PutWord(tiny.data(), 0, 79);
  // 79 bytes cannot hold the 80-byte header.
  EXPECT_EQ(table.Set(tiny.data(), 79), -1);
  EXPECT_EQ(table.Set(nullptr, 96), -1);
  // After the refused blobs, the earlier ranges still apply.
  EXPECT_TRUE(table.IsLocalPeer(Addr("10.1.0.5")));
}

TEST(G711TableTest, AddRemoveFull) {
  CG711IPTable t;
  // Address 0 is refused with -2, both when adding and when removing.
  EXPECT_EQ(t.Add(0), -2);
  EXPECT_EQ(t.Remove(0), -2);
  EXPECT_FALSE(t.Contains(0));
  // The table holds 256 addresses; after that, a duplicate gives 1 and a new address gives -1.
  for (uint32_t i = 1; i <= 256; ++i) ASSERT_EQ(t.Add(i), 0) << i;
  EXPECT_EQ(t.Add(5), 1);
  EXPECT_EQ(t.Add(1000), -1);
  EXPECT_EQ(t.Remove(7), 0);
  // Removing an address that is not there gives 2. Removing one frees room for a new one.
  EXPECT_EQ(t.Remove(7), 2);
  EXPECT_FALSE(t.Contains(7));
  EXPECT_EQ(t.Add(1000), 0);
  EXPECT_TRUE(t.Contains(1000));
}
