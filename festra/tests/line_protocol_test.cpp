/*
 * Tests the festra line protocol helpers and the Receiver that reads a server session. The helpers
 * read keys, values, fields and saturating numbers from server lines, build request lines, and
 * decode message names into VMIFMsgInfo. For Receiver tests, ScriptTransport replays a fixed byte
 * string as the server. OnData, registered through VmifIds, records each callback's status and
 * audio into the DataLog that the current fixture's constructor points g_log at. Each Receiver
 * test runs one script to its end and then checks the log, the shared state and the lines sent
 * back.
 */
#include "festra/line_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "treswin/treswin.h"

namespace {

using namespace festra;

TEST(LineProtocol, KeysValuesAndFields) {
  const std::string_view entry =
      "VMLIST=2 EXT=101 FILENAME=0312251030.v.n CALLERID=5551234 CALLERNAME=A\tB CALLERPAD=12 "
      "DURATION=40960 RATE=32 EXTERAL=0";
  EXPECT_EQ(LineKey(entry), "VMLIST");
  EXPECT_EQ(LineValue(entry), '2');
  EXPECT_EQ(ShortField(entry, "FILENAME="), "0312251030.v.n");
  // ShortField ends a value only at a space, so the tab inside CALLERNAME stays part of it.
  EXPECT_EQ(ShortField(entry, "CALLERNAME="), "A\tB");
  EXPECT_EQ(ShortField(entry, "RATE="), "32");
  EXPECT_EQ(ShortField(entry, "EXTERAL="), "");  // no space behind it
  EXPECT_EQ(LongField(entry, "EXTERAL="), "0");
  EXPECT_EQ(ShortField(entry, "MISSING="), "");
  EXPECT_FALSE(HasField(entry, "SIZE="));

  EXPECT_EQ(LineKey("\nVERSION=4"), "VERSION");  // left over from a CR LF server
  EXPECT_EQ(LineKey("DISCONNECT"), "");          // no '=': ignored
  EXPECT_EQ(LineValue("POSTOFFICE="), '\0');
  // LongField keeps spaces and stops at the newline, so the whole path "c:\vm\a b.v.n" comes back.
  EXPECT_EQ(LongField("VMFILENAME=1 SRC=c:\\vm\\a b.v.n\n", "SRC="), "c:\\vm\\a b.v.n");
  // A value that begins with a space reads as empty.
  EXPECT_EQ(LongField("VMFILENAME=1 SRC= leading", "SRC="), "");
}

TEST(LineProtocol, NumbersStopAtTheFirstNonDigitAndSaturate) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {{"123abc", 123},
               {"", 0},
               {"abc", 0},
               {"-5", 0},
               {"2147483647", INT32_MAX},
               {"99999999999999", INT32_MAX},
               {"0042", 42}};
  // "-5" gives 0 because '-' is not a digit, and "99999999999999" clamps to INT32_MAX rather than
  // wrapping.
  for (const auto& c : cases) EXPECT_EQ(LineNumber(c.text), c.value) << c.text;
}

TEST(LineProtocol, RequestValuesThatCouldChangeTheCommandAreRefused) {
  std::string out;
  // Each Field appends " KEY=value", and Finish adds the closing CR.
  ASSERT_TRUE(RequestLine("STATE=5").Field("EXT", "101").Field("FILE", "a.v.n").Finish(&out));
  EXPECT_EQ(out, "STATE=5 EXT=101 FILE=a.v.n\r");
  // The embedded CR would let the value start a second STATE command on the wire, so Finish
  // returns false.
  EXPECT_FALSE(RequestLine("STATE=5").Field("FILE", "a\rSTATE=5 FILE=b").Finish(&out));
  EXPECT_FALSE(RequestLine("STATE=5").Field("FILE", "a\nb").Finish(&out));
  EXPECT_FALSE(RequestLine("STATE=5").Field("FILE", "a b").Finish(&out));
  EXPECT_FALSE(RequestLine("STATE=5").Field("EXT", "1\x7f").Finish(&out));
  // The third argument lets a space through, but a tab is still refused.
  EXPECT_TRUE(RequestLine("STATE=A").Field("WG", "sales team", true).Finish(&out));
  EXPECT_FALSE(RequestLine("STATE=A").Field("WG", "sales\tteam", true).Finish(&out));
  // 259 characters fit; one more is refused rather than cut.
  const std::string prefix = "STATE=5 FILE=";
  // The prefix is 13 characters, so a 246-character value makes 259 characters plus CR, 260 bytes;
  // 247 would make 261 and is refused.
  EXPECT_TRUE(RequestLine("STATE=5").Field("FILE", std::string(259 - prefix.size(), 'f')).Finish(&out));
  EXPECT_EQ(out.size(), 260u);
  EXPECT_FALSE(RequestLine("STATE=5").Field("FILE", std::string(260 - prefix.size(), 'f')).Finish(&out));
}

TEST(LineProtocol, MessageNamesGiveTimeTextAndType) {
  const struct {
    const char* name;
    const char* time;
    int32_t type;
  } cases[] = {
      {"031225103015.v.u", "12/25/03 10:30:15", 1},
      {"1031225103015.v.u", "12/25/03 10:30:15", 1},
      {"031225103015.wav", "12/25/03 10:30:15", 0},
      {"031225103015.v.z", "12/25/03 10:30:15", 0},
      {"0312", "", 0},  // too short for a time stamp
      {"1.v.x", "", 12},
      {"x.v.", "", 0},
  };
  for (const auto& c : cases) {
    VMIFMsgInfo info;
    // Filling with 0xAA first shows that DecodeMessageName writes every field, including the zero
    // bytes and an empty timeText.
    std::memset(&info, 0xAA, sizeof(info));
    DecodeMessageName(c.name, &info);
    EXPECT_STREQ(info.timeText, c.time) << c.name;
    EXPECT_EQ(info.type, c.type) << c.name;
    for (uint8_t z : info.zero) EXPECT_EQ(z, 0);
  }
  const char* letters = "unsprdehmikx";
  // The letter after ".v." picks the type as its index plus one, so 'u' gives 1 and 'x' gives 12.
  for (int i = 0; i < 12; ++i) {
    VMIFMsgInfo info;
    DecodeMessageName(std::string("031225103015.v.") + letters[i], &info);
    EXPECT_EQ(info.type, i + 1);
  }
}

// The server's bytes as a script; the end of the script is a closed connection.
class ScriptTransport final : public Transport {
 public:
  explicit ScriptTransport(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies bytes up to and including a CR. At the end of the script a partial line reports a
  // timeout, and nothing read reports a closed peer; the timeout argument is ignored.
  uint32_t RecvLine(char* buffer, uint32_t size, uint32_t* received, uint32_t) override {
    *received = 0;
    while (*received < size) {
      if (pos_ >= bytes_.size()) return *received ? TSWN_TIMEOUT : TSWN_PEER_CLOSED;
      const char c = bytes_[pos_++];
      buffer[(*received)++] = c;
      if (c == '\r') return TSWN_OK;
    }
    return TSWN_OK;
  }
  // A short read reports a timeout, which is how a truncated chunk reaches the Receiver.
  uint32_t RecvAll(void* buffer, uint32_t size, uint32_t* received, uint32_t) override {
    const size_t n = std::min<size_t>(size, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    *received = static_cast<uint32_t>(n);
    return n == size ? TSWN_OK : TSWN_TIMEOUT;
  }
  uint32_t Send(const std::string& line) override {
    sent.push_back(line);
    return TSWN_OK;
  }
  std::vector<std::string> sent;

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

struct DataLog {
  std::vector<int32_t> statuses;
  std::vector<int32_t> lengths;
  std::string audio;
};
DataLog* g_log = nullptr;
// Every callback's status is logged, but only positive lengths add audio.
void OnData(const uint8_t* data, int32_t length, VMIFDataBlock* b) {
  g_log->statuses.push_back(b->status);
  if (length > 0) {
    g_log->lengths.push_back(length);
    g_log->audio.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
}

struct ReceiverFixture : ::testing::Test {
  VmifIds ids{&VMIFconnect};  // the library's own table, found as its callers find it
  SharedState shared;
  VMIFDataBlock block{};
  DataLog log;
  // shared.data points at the fixture's block, so the Receiver reports through the registered
  // OnData.
  ReceiverFixture() {
    g_log = &log;
    block.dataCallback = ids.RegisterFunction(&OnData);
    shared.version = 5;
    shared.dataSince = platform::win::CurrentClock().NowMs();
    shared.data = &block;
  }
  ~ReceiverFixture() override { ids.Release(block.dataCallback); }
  // The transport lives in the fixture, so the pointer handed back stays valid after the Receiver
  // is gone.
  void Run(const std::string& script, ScriptTransport** used = nullptr) {
    transport = std::make_unique<ScriptTransport>(script);
    Receiver r(shared, *transport, Timing{});
    r.Run(nullptr);
    r.End();
    if (used) *used = transport.get();
  }
  std::unique_ptr<ScriptTransport> transport;
};

// A chunk is the header line "VMDATA=2 SIZE=n RATE=64" and then n raw bytes.
std::string Chunk(const std::string& bytes) {
  return "VMDATA=2 SIZE=" + std::to_string(bytes.size()) + " RATE=64\r" + bytes;
}

TEST_F(ReceiverFixture, ChunksAccumulateAndLargeOnesAreReadInPieces) {
  const std::string a(1500, 'a'), b(1500, 'b'), big(5000, 'c');
  Run("VMDATA=1\r" + Chunk(a) + Chunk(b) + Chunk(big) + "VMDATA=0\rDISCONNECT=1\r");
  EXPECT_EQ(log.audio, a + b + big);
  ASSERT_GE(log.lengths.size(), 2u);
  // The two 1500-byte chunks are delivered together as one 3000-byte piece.
  EXPECT_EQ(log.lengths[0], 3000);
  for (int32_t n : log.lengths) EXPECT_LE(n, 2048 + 2048);
  EXPECT_EQ(log.statuses.front(), VMIF_DATA_START);
  EXPECT_EQ(log.statuses.back(), VMIF_DATA_END);
  // When the session ends, the Receiver clears the data pointer.
  EXPECT_EQ(shared.data.load(), nullptr);
}

TEST_F(ReceiverFixture, AudioAfterCancelIsDroppedAndTheEndReportsStop) {
  shared.dataCancel = true;
  Run("VMDATA=1\r" + Chunk(std::string(1500, 'a')) + Chunk(std::string(1500, 'b')) + "VMDATA=0\r");
  EXPECT_TRUE(log.audio.empty());
  EXPECT_EQ(log.statuses.back(), VMIF_DATA_STOP);
  // The Receiver resets the cancel flag once it has reported the stop.
  EXPECT_FALSE(shared.dataCancel);
}

TEST_F(ReceiverFixture, ATruncatedChunkEndsTheSessionWithoutAudio) {
  ScriptTransport* t = nullptr;
  // SIZE asks for 1500 bytes, but only 709 remain (700 audio plus "VMDATA=0\r"), so RecvAll comes
  // up short.
  Run("VMDATA=1\rVMDATA=2 SIZE=1500 RATE=64\r" + std::string(700, 'a') + "VMDATA=0\r", &t);
  EXPECT_TRUE(log.audio.empty());
  EXPECT_EQ(log.statuses.back(), VMIF_DATA_STOP);
}

TEST_F(ReceiverFixture, OverlongLinesAreDroppedWholeAndIdleTimeSendsKeepAlive) {
  ScriptTransport* t = nullptr;
  // A line of 3000 bytes would otherwise be read as three lines, the last of them "VMDATA=1".
  Run(std::string(2048, 'x') + "VMDATA=1\rVMDATA=0\rVMDATA=1", &t);
  ASSERT_EQ(log.statuses.size(), 1u);  // only the end: the start was inside the long line
  EXPECT_EQ(log.statuses[0], VMIF_DATA_END);
  ASSERT_FALSE(t->sent.empty());
  EXPECT_EQ(t->sent.back(), "KEEPALIVE=0\r");  // the unfinished last line timed out
}

}  // namespace
