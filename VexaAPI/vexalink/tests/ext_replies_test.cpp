// The storage request and reply, the configuration-service text, the port entries and the answer
// blocks of the server's later features.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ext_replies.h"

namespace {

using namespace vexacom;

// StoragePath gives paths for indexes 0 to 56 and null outside that range. BuildStorageRequest
// puts the parameter straight after the path and yields an empty string for an unknown table.
TEST(StorageText, RequestsAndReplies) {
  EXPECT_STREQ(StoragePath(0), "Sys/SysTbl");
  EXPECT_STREQ(StoragePath(33), "Ext/Gen/Ext");
  EXPECT_STREQ(StoragePath(56), "Trk/Board/Chan/Outgoing");
  EXPECT_EQ(StoragePath(57), nullptr);
  EXPECT_EQ(StoragePath(-1), nullptr);
  EXPECT_EQ(BuildStorageRequest(3, 7, "abc", ""), "Act:3,Path:Sys/DNIS/Entryabc,Data:");
  EXPECT_EQ(BuildStorageRequest(2, 34, "@x=100", "a,b:c"), "Act:2,Path:Ext/Gen/Ext/General@x=100,Data:a,b:c");
  EXPECT_EQ(BuildStorageRequest(1, 57, "", "x"), "");

  // Each row gives a reply, the text expected after its first "Data:" to the end, whether a
  // "Data:" is present, and whether an "<RspCode>" refusal is expected.
  const struct {
    const char* reply;
    const char* value;
    bool hasData, refused;
  } rows[] = {
      {"Sess:1,Resp:0,Data:abc", "abc", true, false},
      {"Data:x,Data:y", "x,Data:y", true, false},  // the first "Data:" counts
      {"<RspCode>3005</RspCode>,Data:", "", true, true},
      {"Resp:0", "", false, false},
      {"<RspCode>1</RspCode>", "", false, true},
      {"", "", false, false},
  };
  for (const auto& r : rows) {
    const StorageReply got = ParseStorageReply(r.reply);
    EXPECT_EQ(got.value, r.value) << r.reply;
    EXPECT_EQ(got.hasData, r.hasData) << r.reply;
    // A refusal counts only beside a "Data:".
    EXPECT_EQ(got.hasData && got.refused, r.hasData && r.refused) << r.reply;
  }
}

// "Act:" and "Path:" may come in either order, and the type matches StoragePath's index. The path
// must name a whole table, and any rest must be an @ or ? parameter with a name=value pair. An "i"
// value must be a number, since "@i=abc" fails while "@name=Ann" passes.
TEST(ConfigServiceText, Table) {
  const struct {
    const char* text;
    bool valid;
    int32_t action, type;
    const char* param;
  } rows[] = {
      {"Sess:1,Seq:2,Cnt:1,Resp:0,Flag:0,Act:2,Path:Sys/DNIS/Entry@i=5,Data:x,Path:Sys/SysTbl", true, 2, 7, "@i=5"},
      {"Act:1,Path:Ext/Gen/Ext?x=100", true, 1, 33, "?x=100"},
      {"Path:Ext/Gen/Ext/General,Act:3", true, 3, 34, ""},
      {"Act:4,Path:Trk/Board/Chan/Incoming@i=3?x=7", true, 4, 55, "@i=3?x=7"},
      {"Act:2,Path:Ext/Gen/Ext/Grp/Member/Entry@name=Ann", true, 2, 48, "@name=Ann"},
      {"Act:0,Path:Sys/SysTbl", false, 0, -1, ""},         // no action
      {"Act:1,Path:", false, 0, -1, ""},                   // no path
      {"Act:1", false, 0, -1, ""},                         // no path at all
      {"Act:1,Path:Sys/Unknown/Entry", false, 0, -1, ""},  // no such table
      {"Act:1,Path:Sys/DNIS", false, 0, -1, ""},           // a path's prefix only
      {"Act:1,Path:Sys/DNIS/Entry@i=abc", false, 0, -1, ""},
      {"Act:1,Path:Sys/DNIS/Entry@i", false, 0, -1, ""},
      {"Act:1,Path:Sys/DNIS/Entry@=5", false, 0, -1, ""},
      {"Act:1,Path:Sys/DNIS/Entry=5", false, 0, -1, ""},
      {"Act:1,Data:Path:Sys/SysTbl", false, 0, -1, ""},  // "Data" ends the scan
      {"Act:x,Path:Sys/SysTbl", false, 0, -1, ""},
      {"", false, 0, -1, ""},
  };
  for (const auto& r : rows) {
    ConfigServiceNotice n;
    ASSERT_EQ(ParseConfigServiceEvent(r.text, &n), r.valid) << r.text;
    if (!r.valid) continue;
    EXPECT_EQ(n.action, r.action) << r.text;
    EXPECT_EQ(n.type, r.type) << r.text;
    EXPECT_EQ(n.param, r.param) << r.text;
  }
}

// Packs each {a, b, use} into 13 bytes: a and b as host-order int32 at offsets 0 and 4, the use
// byte at 8, and zeros after it.
std::vector<uint8_t> Ports(std::initializer_list<std::array<int32_t, 3>> entries) {
  std::vector<uint8_t> b;
  for (const auto& e : entries) {
    uint8_t r[13] = {};
    std::memcpy(r, &e[0], 4);
    std::memcpy(r + 4, &e[1], 4);
    r[8] = static_cast<uint8_t>(e[2]);
    b.insert(b.end(), r, r + 13);
  }
  return b;
}

// The number is a then b, two digits each: 3 and 5 give "0305", 12 and 0 give "1200".
TEST(PortEntries, NumbersUseAndCounts) {
  const std::vector<uint8_t> b = Ports({{3, 5, 1}, {12, 0, 2}, {1, 2, 0}});
  std::vector<PortEntry> got;
  ASSERT_TRUE(ParsePortEntries(3, b.data(), static_cast<int32_t>(b.size()), &got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].number, "0305");
  EXPECT_TRUE(got[0].used);
  EXPECT_EQ(got[1].number, "1200");
  EXPECT_FALSE(got[1].used) << "only 1 means in use";
  EXPECT_FALSE(got[2].used);

  got.clear();
  const std::vector<uint8_t> forty(40, 1);
  // Four entries need 52 bytes, so 40 fails and leaves the output empty. A zero or negative count
  // succeeds with nothing read. 0x7FFFFFFF entries, whose 13-byte total overflows int32, must fail
  // too.
  EXPECT_FALSE(ParsePortEntries(4, forty.data(), 40, &got)) << "4 entries need 52 bytes";
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(ParsePortEntries(0, nullptr, 0, &got));
  EXPECT_TRUE(ParsePortEntries(-3, forty.data(), 40, &got));
  EXPECT_FALSE(ParsePortEntries(0x7FFFFFFF, forty.data(), 40, &got));
  EXPECT_TRUE(got.empty());
}

// A block is four leading bytes, an int32 body length at offset 4 and the body from offset 8. A
// length of 5 fits in the 8 bytes left, and 9 does not.
TEST(AnswerBlocks, BodyIsHeldToItsBlock) {
  uint8_t b[16] = {0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const uint8_t* body = nullptr;
  int32_t length = 0;
  ASSERT_TRUE(BlockBody(b, sizeof b, &body, &length));
  EXPECT_EQ(body, b + 8);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(BlockText(body, length), "abcde") << "no terminator: the text ends with the block";
  b[4] = 9;
  EXPECT_FALSE(BlockBody(b, sizeof b, &body, &length)) << "a length past the block";
  // Bytes 4 and 7 set to 0xFF give 0xFF0000FF, a negative length. A 7-byte block cannot hold the
  // 8-byte head.
  b[4] = 0xFF, b[7] = 0xFF;
  EXPECT_FALSE(BlockBody(b, sizeof b, &body, &length)) << "a negative length";
  EXPECT_FALSE(BlockBody(b, 7, &body, &length));
  // BlockText ends at the first zero byte or at the given length, whichever comes first.
  const uint8_t text[] = {'h', 'i', 0, 'x'};
  EXPECT_EQ(BlockText(text, 4), "hi");
  EXPECT_EQ(BlockText(text, 0), "");
}

}  // namespace
