// The extension channel's media records, device-specific commands and redundancy operations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SipSdp.h"
#include "selkar/vexaspmedia.h"
#include "sp_test_env.h"
#include "spboard.h"
#include "spcalls.h"
#include "spchannel.h"
#include "spctl.h"
#include "sprecord.h"
#include "spspan.h"
#include "sptables.h"

namespace {

std::vector<uint8_t> Kinds(std::initializer_list<uint16_t> kinds) {
  std::vector<uint8_t> out;
  for (const uint16_t k : kinds) {
    out.push_back(static_cast<uint8_t>(k));
    out.push_back(static_cast<uint8_t>(k >> 8));
  }
  return out;
}

std::vector<uint16_t> ListOf(const uint8_t* list, size_t count) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(SpGetAt<uint16_t>(list, 2 * i));
  return out;
}

}  // namespace

// The merge appends what the target lacks and its count follows the list, up to ten codecs.
TEST(ChannelMediaTest, MergeCodecList) {
  const struct {
    std::vector<uint16_t> target;
    std::vector<uint16_t> source;
    std::vector<uint16_t> merged;
  } cases[] = {
      {{4, 11}, {2, 4, 9}, {4, 11, 2, 9}},
      {{}, {4, 4}, {4}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    uint8_t target[20] = {};
    for (size_t i = 0; i < c.target.size(); ++i) SpPutAt<uint16_t>(target, 2 * i, c.target[i]);
    uint8_t count[2];
    SpPutAt<uint16_t>(count, 0, static_cast<uint16_t>(c.target.size()));
    std::vector<uint16_t> source = c.source;
    std::vector<uint8_t> src(source.size() * 2);
    for (size_t i = 0; i < source.size(); ++i) SpPutAt<uint16_t>(src.data(), 2 * i, source[i]);
    SpMergeCodecList(src.data(), source.size(), target, count);
    EXPECT_EQ(ListOf(target, SpGetAt<uint16_t>(count, 0)), c.merged);
  }
  const std::vector<uint8_t> list = Kinds({4, 11, 7});
  EXPECT_EQ(SpCodecListText(list.data(), 3), "[G711ULAW64K G729 ??? ]");
}

// Preferred codecs in the description's order, unknown payloads skipped, at most ten, and the
// telephone-event payload type.
TEST(ChannelMediaTest, FillPreferredCodecs) {
  CSipSdp sdp;
  for (const int16_t id : {18, 0, 3, 8}) sdp.AddCodec(SipCreateCodec(id, id));
  uint8_t rtp[sprtp::kSize] = {};
  SpFillPreferredCodecs(rtp, sdp);
  EXPECT_EQ(ListOf(rtp + sprtp::kPrefKinds, SpGetAt<uint16_t>(rtp, sprtp::kPrefCount)),
            (std::vector<uint16_t>{11, 4, 2}));
  EXPECT_EQ(rtp[sprtp::kDtmf2833], 0);
  EXPECT_EQ(SpGetAt<uint16_t>(rtp, sprtp::kDtmfPayload), 0xFFFF);
  for (int i = 0; i < 12; ++i) sdp.AddCodec(SipCreateCodec(0, 0));
  sdp.AddCodec(SipCreateCodec(500, 96));
  SpFillPreferredCodecs(rtp, sdp);
  EXPECT_EQ(SpGetAt<uint16_t>(rtp, sprtp::kPrefCount), 10);
  EXPECT_EQ(SpGetAt<uint16_t>(rtp, sprtp::kPrefKinds + 2 * 9), 4);
  EXPECT_EQ(rtp[sprtp::kDtmf2833], 1);
  EXPECT_EQ(SpGetAt<uint16_t>(rtp, sprtp::kDtmfPayload), 96);
}

namespace {

// A running provider with four extension channels; no phone.
class ChannelMediaProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sptest::SeedProps(env_.root(), 4, 0, 0);
    sp_ = CreateSPObject();
    ASSERT_NE(sp_, nullptr);
    ASSERT_EQ(sp_->GetEventSource(&notify_), S_OK);
    ASSERT_EQ(notify_->Advise(0, &sink_, &cookie_), S_OK);
    IVexaSPBoard* board = nullptr;
    ASSERT_EQ(sp_->OpenBoard(0, &board), S_OK);
    board_ = static_cast<CVexaSPBoardControl*>(board);
    ext_ = board_->SpanAt(0)->ChannelAt(2);
    ASSERT_NE(ext_, nullptr);
  }
  void TearDown() override {
    if (notify_ != nullptr) notify_->UnAdvise(cookie_);
    ReleaseSPObject();
  }
  // Extension channel 2's phone: registered from 127.0.0.1 and `port` (network order) behind NAT,
  // probed.
  void PhoneOnChannel2(uint16_t port) {
    std::vector<uint8_t> blob(SpTableBlobSize(kExtChanForm, 4), 0);
    ASSERT_GE(SipExtChanTbl().ToBlob(blob.data(), static_cast<uint32_t>(blob.size())), 0);
    sSipExtChanEntry e;
    uint8_t* at = blob.data() + kExtChanForm.headerSize + 2 * sizeof e;
    std::memcpy(&e, at, sizeof e);
    e.Used = 1;
    std::strcpy(e.ExtNo, "102");
    e.IPAddr = inet_addr("127.0.0.1");
    e.IPPort = port;
    e.UseKeepALive = 1;
    // The probe goes to the NAT address and port (without NAT it goes to port 5060).
    e.BehindNat = 1;
    e.NatIpAddr = e.IPAddr;
    e.NatIpPort = port;
    std::memcpy(at, &e, sizeof e);
    std::vector<int32_t> changes;
    ASSERT_GE(SipExtChanTbl().FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), changes), 0);
  }
  int32_t Status() {
    int32_t s = -1;
    ext_->GetStatus(&s);
    return s;
  }

  sptest::ProviderEnv env_;
  sptest::CopySink sink_;
  IVexaSPNotify* notify_ = nullptr;
  int32_t cookie_ = 0;
  IVexaSP* sp_ = nullptr;
  CVexaSPBoardControl* board_ = nullptr;
  CVexaSPTeleControl* ext_ = nullptr;
};

}  // namespace

// Results of the device-specific commands and RTP information on a channel without a call.
TEST_F(ChannelMediaProviderTest, CommandsWithoutACall) {
  std::vector<uint8_t> buf(1024, 0xEE);
  uint32_t size = 0;
  const struct {
    uint32_t id;
    uint32_t length;
    HRESULT result;
    uint32_t size;  // 0: not written
  } gets[] = {
      {kSpChanIdNone131, 0, S_OK, 0},
      {kSpChanIdUsed, 0, S_FALSE, 0},
      {kSpChanIdCallContext, spctx::kSize, SP_E_BUSY, 0},
      {kSpChanIdKeepAlive, 4, S_OK, 4},
      {4711, 0, S_OK, 1},
  };
  for (const auto& c : gets) {
    size = 0;
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(ext_->GetDevSpecificData(c.id, c.length, &size, buf.data()), c.result) << c.id;
    EXPECT_EQ(size, c.size) << c.id;
  }
  ext_->GetDevSpecificData(4711, 0, &size, buf.data());
  EXPECT_EQ(buf[0], '1');
  ext_->GetDevSpecificData(kSpChanIdKeepAlive, 4, &size, buf.data());
  EXPECT_EQ(SpGetAt<int32_t>(buf.data(), 0), 0);
  EXPECT_EQ(ext_->GetDevSpecificData(4711, 0, nullptr, buf.data()), E_INVALIDARG);
  EXPECT_EQ(ext_->GetDevSpecificData(4711, 0, &size, nullptr), E_INVALIDARG);

  std::fill(buf.begin(), buf.end(), 0);
  const struct {
    uint32_t id;
    uint32_t length;
    HRESULT result;
  } sets[] = {
      {kSpChanIdAccept, 3, E_INVALIDARG},      {kSpChanIdAccept, 4, S_OK},
      {kSpChanIdExtFlag, 1, S_OK},             {kSpChanIdNone103, 0, S_OK},
      {kSpChanIdOobDigit, 19, E_INVALIDARG},   {kSpChanIdOobDigit, 20, E_INVALIDARG},  // no call
      {kSpChanIdMonitor, 23, E_INVALIDARG},    {kSpChanIdMonitor, 24, SP_E_NO_CALL},   // no info call
      {kSpChanIdCallRtpInfo, 71, E_INVALIDARG}, {kSpChanIdCallRtpInfo, 72, E_INVALIDARG},
      {kSpChanIdIntraBoardCodec, 72, E_INVALIDARG}, {4711, 4, E_INVALIDARG},
  };
  for (const auto& c : sets) EXPECT_EQ(ext_->SetDevSpecificData(c.id, c.length, buf.data()), c.result) << c.id;
  EXPECT_EQ(ext_->SetDevSpecificData(kSpChanIdNone103, 4, nullptr), E_INVALIDARG);

  EXPECT_EQ(ext_->GetChannelRTPInfo(nullptr), E_NOTIMPL);
  EXPECT_EQ(ext_->GetChannelRTPInfo(buf.data()), SP_E_BUSY);
  EXPECT_EQ(ext_->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundClear), 0, nullptr), S_OK);
  EXPECT_EQ(ext_->RedundantSipCall(4711, 0, nullptr), E_INVALIDARG);

  // The claim holds until ReleaseCall: the network cannot take the channel meanwhile.
  EXPECT_EQ(ext_->SetDevSpecificData(kSpChanIdClaim, 0, nullptr), S_OK);
  EXPECT_FALSE(ext_->TryOccupy(true));
  ext_->ReleaseCall(0);
  EXPECT_TRUE(ext_->TryOccupy(true));
  ext_->ReleaseCall(0);

  // The state dump goes to its file in the log folder.
  EXPECT_EQ(ext_->SetDevSpecificData(kSpChanIdDumpState, 0, nullptr), S_OK);
  EXPECT_EQ(env_.Log("megacocall0002.txt"), "\n\nTELE control((0,2)): state = 2, lastCommand = 0, timeCount = 0");
}

// Provider result codes and the server's HRESULTs; a code without one is E_FAIL.
TEST_F(ChannelMediaProviderTest, ResultTranslation) {
  const std::pair<int32_t, uint32_t> table[] = {
      {0, 0},           {1, 0x80004005u}, {2, 0x80042032u}, {3, 0x0004101Bu}, {6, 0x0004101Au},
      {8, 0x80042017u}, {20, 0x80042033u}, {21, 0x80042034u}, {22, 0x80042035u}, {4, 0x80004005u},
      {-1, 0x80004005u}};
  for (const auto& [code, expected] : table) {
    HRESULT out = 12345;
    ext_->TranslateResult(code, &out);
    EXPECT_EQ(static_cast<uint32_t>(out), expected) << code;
  }
  ext_->TranslateResult(2, nullptr);  // nothing to fill
}

// A saved context restores the dialog: the restored call gives the same context back, its texts
// are cut within their fields whatever the other side sent, and the clear drops it silently.
TEST_F(ChannelMediaProviderTest, RedundancyContextRoundTrip) {
  std::vector<uint8_t> ctx(spctx::kSize, 0);
  SpPutAt<int32_t>(ctx.data(), spctx::kDirection, 2);
  SpPutAt<uint32_t>(ctx.data(), spctx::kDestAddr, inet_addr("127.0.0.1"));
  SpPutAt<uint16_t>(ctx.data(), spctx::kDestPort, htons(5999));
  SpPutAt<uint32_t>(ctx.data(), spctx::kLocalAddr, inet_addr("127.0.0.1"));
  const auto text = [&](size_t at, const std::string& s) { std::memcpy(ctx.data() + at, s.data(), s.size()); };
  text(spctx::kRequestUri, "sip:101@127.0.0.1:5999");
  text(spctx::kCallId, std::string(64, 'c'));  // no terminator within the field
  SpPutAt<uint32_t>(ctx.data(), spctx::kLocalCSeq, 7);
  text(spctx::kLocalTag, "lt1");
  text(spctx::kLocalSipUrl, "sip:200@127.0.0.1");
  text(spctx::kLocalContact, "<sip:guest@127.0.0.1>");
  SpPutAt<uint32_t>(ctx.data(), spctx::kRemoteCSeq, 3);
  text(spctx::kRemoteTag, "rt1");
  text(spctx::kRemoteDisplayName, "Phone");
  text(spctx::kRemoteSipUrl, "sip:101@127.0.0.1:5999");

  const auto setup = static_cast<int32_t>(kSpChanIdRedundSetup);
  EXPECT_EQ(ext_->RedundantSipCall(setup, spctx::kSize - 1, ctx.data()), S_OK);  // wrong size: nothing
  EXPECT_EQ(ext_->GetCurSipCall(), nullptr);
  ASSERT_EQ(ext_->RedundantSipCall(setup, spctx::kSize, ctx.data()), S_OK);
  ASSERT_NE(ext_->GetCurSipCall(), nullptr);
  EXPECT_EQ(Status(), 3);
  EXPECT_EQ(ext_->GetCurSipCall()->GetState(), ST_CONNECTED);
  EXPECT_EQ(ext_->RedundantSipCall(setup, spctx::kSize, ctx.data()), SP_E_BUSY);  // the call stays

  std::vector<uint8_t> out(spctx::kSize, 0xEE);
  uint32_t size = 0;
  EXPECT_EQ(ext_->GetDevSpecificData(kSpChanIdCallContext, spctx::kSize - 1, &size, out.data()), E_FAIL);
  ASSERT_EQ(ext_->GetDevSpecificData(kSpChanIdCallContext, spctx::kSize, &size, out.data()), S_OK);
  EXPECT_EQ(size, spctx::kSize);
  std::vector<uint8_t> expected = ctx;
  expected[spctx::kCallId + 63] = 0;
  EXPECT_EQ(out, expected);

  ASSERT_EQ(ext_->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundClear), 0, nullptr), S_OK);
  EXPECT_EQ(ext_->GetCurSipCall(), nullptr);
  EXPECT_EQ(Status(), 2);
}

namespace {

// A phone that answers every request with 200 while `answer` is set (the request's Via, From,
// To, Call-ID and CSeq lines copied).
class AnsweringPhone {
 public:
  AnsweringPhone() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = a.sin_port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~AnsweringPhone() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }  // network order
  std::atomic<bool> answer{true};
  std::atomic<int> requests{0};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++requests;
      if (!answer) continue;
      std::istringstream in(std::string(buf, static_cast<size_t>(n)));
      std::string line, reply = "SIP/2.0 200 OK\r\n";
      while (std::getline(in, line) && line != "\r" && !line.empty()) {
        for (const char* h : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
          if (line.rfind(h, 0) == 0) reply += line + "\n";
      }
      reply += "Content-Length: 0\r\n\r\n";
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// The keep-alive probe of an idle channel: a phone that does not answer is unregistered and the
// server hears CONFIG_MODIFIED for the channel.
TEST_F(ChannelMediaProviderTest, KeepAliveProbe) {
  AnsweringPhone phone;
  phone.answer = false;
  ASSERT_NO_FATAL_FAILURE(PhoneOnChannel2(phone.Port()));
  EXPECT_EQ(ext_->DoKeepALive(), 0);
  EXPECT_GE(phone.requests.load(), 1);
  EXPECT_EQ(SipExtChanTbl().GetIPAddr(2), 0u);
  std::lock_guard<std::mutex> g(sink_.mu);
  bool configModified = false;
  for (const auto& r : sink_.records)
    configModified |= sptest::Word(r.data(), 32) == SP_EVCLASS_TELE &&
                      sptest::Word(r.data(), 36) == SP_TELE_CONFIG_MODIFIED && sptest::Word(r.data(), 12) == 2;
  EXPECT_TRUE(configModified);
}

// During a call the registration expiry waits (the timer re-armed) and the keep-alive probe is not
// sent; once the call is gone the expiry unregisters the phone.
TEST_F(ChannelMediaProviderTest, RegistrationExpiryWaitsForTheCall) {
  AnsweringPhone phone;
  ASSERT_NO_FATAL_FAILURE(PhoneOnChannel2(phone.Port()));
  std::vector<uint8_t> ctx(spctx::kSize, 0);
  SpPutAt<int32_t>(ctx.data(), spctx::kDirection, 2);
  SpPutAt<uint32_t>(ctx.data(), spctx::kDestAddr, inet_addr("127.0.0.1"));
  SpPutAt<uint16_t>(ctx.data(), spctx::kDestPort, phone.Port());
  ASSERT_EQ(ext_->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundSetup), spctx::kSize, ctx.data()), S_OK);
  EXPECT_EQ(ext_->DoKeepALive(), 0);
  EXPECT_EQ(phone.requests.load(), 0);
  EXPECT_EQ(ext_->OnSipRegExpire(), 0);
  EXPECT_EQ(SipExtChanTbl().GetIPAddr(2), inet_addr("127.0.0.1"));
  ASSERT_EQ(ext_->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundClear), 0, nullptr), S_OK);
  ext_->OnSipRegExpire();
  EXPECT_EQ(SipExtChanTbl().GetIPAddr(2), 0u);
  EXPECT_EQ(phone.requests.load(), 0);  // the call was dropped without a word
}
