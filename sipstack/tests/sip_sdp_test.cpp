#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "AAssert.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/debug_output.h"

namespace {

class SdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyword tables are built before any parse. The local address set next is what SetDefault
    // writes into the o= and c= lines, as the byte-for-byte test shows.
    SipKeywordsCreate();
    SetSipLocalIpStr("10.0.0.1");
  }
  // The address is cleared so that it does not carry over to later tests in the same process.
  void TearDown() override { SetSipLocalIpStr(""); }

  // Feeds a body to the SDP line by line, as a message's parser does.
  void ParseBody(CSipSdp& sdp, const char* body) {
    sdp.SetParser(&parser_);
    // One byte more than the longest line leaves room for the terminating NUL.
    char line[CSipParser::kMaxLine + 1];
    // SetText loads the whole body and writes its first line into line. A non-zero result means
    // there is no first line, and the SDP is left untouched.
    if (parser_.SetText(body, line) != 0) return;
    // The first line comes from SetText, so Parse runs before the first ReadLine, and the loop
    // stops at the first non-zero ReadLine result.
    do {
      sdp.Parse(line);
    } while (parser_.ReadLine(line) == 0);
  }

  // Build writes the Content-Type and Content-Length headers, a blank line and then the body. The
  // result is returned as a std::string so that it can be searched and compared.
  static std::string Built(CSipSdp& sdp) {
    CAString text;
    sdp.Build(text);
    return text.GetBuffer();
  }

  CSipParser parser_;
};

}  // namespace

TEST_F(SdpTest, DefaultSdpByteForByte) {
  CSipSdp sdp;
  sdp.SetDefault();
  const std::string body =
      "v=0\r\n"
      "o=KvSIP 0 0 IN IP4 10.0.0.1\r\n"
      "s=SIP Call\r\n"
      "c=IN IP4 10.0.0.1\r\n"
      "t=0 0\r\n"
      "m=audio 10062 RTP/AVP 4 0 8 18\r\n"
      "a=rtpmap:4 G723/8000\r\n"
      "a=fmtp:4 annexa=no\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:18 G729/8000\r\n";
  // Content-Length is taken from the expected body's size, so it counts only the bytes after the
  // blank line.
  EXPECT_EQ(Built(sdp), "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
}

TEST_F(SdpTest, BuildVariants) {
  struct Case {
    const char* name;
    std::vector<int16_t> ids;
    std::vector<uint16_t> ptimes;  // empty: leave as created
    const char* connAddr;
    std::vector<std::string> expectLines;
    std::vector<std::string> absentLines;
  };
  // In the first case both codecs get a packet time, so xptime lists them in codec order, 30 then
  // 20, each followed by a blank. In the last case the CR LF inside the address is dropped, and
  // the rest of the value joins the c= line.
  const Case cases[] = {
      {"xptime when every codec has one", {0, 8}, {30, 20}, "1.2.3.4", {"a=xptime:30 20 \r\n"}, {}},
      {"telephone event without the others' ptime suppresses xptime",
       {0, 500},
       {},
       "1.2.3.4",
       {"m=audio 10062 RTP/AVP 0 101\r\n", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"},
       {"a=xptime"}},
      {"empty address: origin has the host's, c= line none",
       {0},
       {},
       "",
       {"o=KvSIP 0 0 IN IP4 10.0.0.1\r\n", "c=IN IP4 \r\n"},
       {}},
      {"no codecs writes a bare xptime line", {}, {}, "1.2.3.4", {"m=audio 10062 RTP/AVP\r\na=xptime:\r\n"}, {}},
      {"line breaks in values never reach the text", {0}, {}, "1.2.3.4\r\nX: y", {"c=IN IP4 1.2.3.4X: y\r\n"}, {}},
  };
  for (const Case& c : cases) {
    CSipSdp sdp;
    sdp.SetDefault();
    // The default codec set is removed so that only the case's codecs appear in the m= line.
    sdp.ClearCodecs();
    CSipPayloadMap map;
    // 500 is the codec id that SipCodecIdOfEncoding gives telephone-event. It goes through the
    // call factory with a fresh map, which gives it payload type 101 here. Every other id gets
    // SipCreateCodec with -1, so static codecs keep their own type.
    for (int16_t id : c.ids) sdp.AddCodec(id == 500 ? SipCreateCallCodec(id, map) : SipCreateCodec(id, -1));
    // Packet times are matched to codecs by position, so a case must not list more packet times
    // than it has codecs.
    for (size_t i = 0; i < c.ptimes.size(); ++i) sdp.m_Codecs[i]->SetPacketTime(c.ptimes[i]);
    sdp.SetConnAddr(c.connAddr);
    const std::string text = Built(sdp);
    // Each failure message carries the case name and the whole built text.
    for (const auto& l : c.expectLines) EXPECT_NE(text.find(l), std::string::npos) << c.name << "\n" << text;
    for (const auto& l : c.absentLines) EXPECT_EQ(text.find(l), std::string::npos) << c.name << "\n" << text;
  }
}

TEST_F(SdpTest, ParsesTypicalOffers) {
  struct Case {
    const char* name;
    const char* body;
    const char* conn;
    uint16_t port;
    std::vector<int32_t> ids;
    std::vector<int16_t> pts;
  };
  // ids are codec ids, with 500 for telephone-event, while pts are the payload types on the wire.
  // So the event shows up as 101 in the first case and as 96 in the second. iLBC at 97 has no
  // codec and is missing from both lists. With port 70000 the whole m= line is ignored, so the
  // port stays 0 and no codecs are read.
  const Case cases[] = {
      {"telephone-event at 101 with annexb=no",
       "v=0\r\no=- 3344 3344 IN IP4 192.168.0.7\r\ns=-\r\nc=IN IP4 192.168.0.7\r\nt=0 0\r\n"
       "m=audio 4000 RTP/AVP 18 0 101\r\na=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\n"
       "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n",
       "192.168.0.7", 4000, {18, 0, 500}, {18, 0, 101}},
      {"telephone-event at 96, unknown dynamic type left out",
       "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 5004 RTP/AVP 0 97 96\r\na=rtpmap:97 iLBC/8000\r\n"
       "a=rtpmap:96 telephone-event/8000\r\n",
       "10.2.2.2", 5004, {0, 500}, {0, 96}},
      {"port 0 (stream off)", "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 0 RTP/AVP 8\r\n", "10.2.2.2", 0, {8}, {8}},
      {"several media lines: the first audio stream that sends is the description's",
       "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 1000 RTP/AVP 0\r\nm=video 2000 RTP/AVP 31\r\nm=audio 3000 RTP/AVP 8 4\r\n",
       "10.2.2.2", 1000, {0}, {0}},
      {"media-level c= line", "v=0\r\nm=audio 49170 RTP/AVP 0\r\nc=IN IP4 224.2.17.12/127\r\n",
       "224.2.17.12/127", 49170, {0}, {0}},
      {"payload types outside 0..127 are no codecs", "m=audio 7000 RTP/AVP 65536 65544 -1 0\r\n", "", 7000, {0}, {0}},
      {"port outside 0..65535 leaves the media line unread", "m=audio 70000 RTP/AVP 0\r\n", "", 0, {}, {}},
  };
  for (const Case& c : cases) {
    CSipSdp sdp;
    ParseBody(sdp, c.body);
    // The address is kept as written, including the /127 of the media-level c= line.
    EXPECT_STREQ(sdp.m_ConnAddr.GetBuffer(), c.conn) << c.name;
    // m_RtpPort is held in network byte order, so it is converted before comparing.
    EXPECT_EQ(ntohs(sdp.m_RtpPort), c.port) << c.name;
    std::vector<int32_t> ids;
    sdp.GetCodecIds(ids);
    EXPECT_EQ(ids, c.ids) << c.name;
    std::vector<int16_t> pts;
    // Codecs() keeps the order of the m= line.
    for (const CSipCodec* codec : sdp.Codecs()) pts.push_back(codec->GetPayloadType());
    EXPECT_EQ(pts, c.pts) << c.name;
  }
}

// Several media lines: the description takes the first audio stream that sends with a codec it
// knows (without one, the first audio stream); each line keeps its own port, codecs, connection
// address and direction, which SelectStream makes the description's.
TEST_F(SdpTest, SeveralMediaLinesEachKeepTheirOwn) {
  // What each media line is expected to hold once SelectStream has made it the description's
  // stream. Non-audio lines are only checked for SelectStream returning false.
  struct Stream {
    bool audio;
    uint16_t port;
    std::vector<int32_t> ids;
    const char* conn;
    int32_t direction;
  };
  struct Case {
    const char* name;
    const char* body;
    size_t taken;
    std::vector<Stream> streams;
  };
  const Case cases[] = {
      {"video, a declined audio stream, then one that sends",
       "v=0\r\nc=IN IP4 10.2.2.2\r\nt=0 0\r\nm=video 2000 RTP/AVP 31\r\nc=IN IP4 10.9.9.9\r\na=inactive\r\n"
       "m=audio 0 RTP/AVP 0\r\nm=audio 3000 RTP/AVP 96 8\r\nc=IN IP4 10.3.3.3\r\na=rtpmap:96 telephone-event/8000\r\n"
       "a=sendonly\r\n",
       2,
       {{false, 0, {}, "", 0},
        {true, 0, {0}, "10.2.2.2", kSipSdpDirectionUnstated},
        {true, 3000, {500, 8}, "10.3.3.3", kSipSdpSendOnly}}},
      {"two that send: the first, and the session's direction for both",
       "v=0\r\nc=IN IP4 10.2.2.2\r\na=recvonly\r\nm=audio 1000 RTP/AVP 0\r\na=fmtp:0 x\r\nm=audio 3000 RTP/AVP 18\r\n"
       "a=fmtp:18 annexb=no\r\n",
       0,
       {{true, 1000, {0}, "10.2.2.2", kSipSdpRecvOnly}, {true, 3000, {18}, "10.2.2.2", kSipSdpRecvOnly}}},
      {"none sends: the first audio stream",
       "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 0 RTP/AVP 0\r\nm=audio 0 RTP/AVP 8\r\nm=audio 4000 RTP/AVP 97\r\n",
       0,
       {{true, 0, {0}, "10.2.2.2", 0}, {true, 0, {8}, "10.2.2.2", 0}, {true, 4000, {}, "10.2.2.2", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSipSdp sdp;
    ParseBody(sdp, c.body);
    // This is an ASSERT because the loop below indexes c.streams by stream number.
    ASSERT_EQ(sdp.StreamCount(), c.streams.size());
    // After parsing, m_Line holds the index of the stream the description took.
    EXPECT_EQ(sdp.m_Line, static_cast<int32_t>(c.taken));
    // Each line in turn, then the first audio stream again: nothing is lost on the way.
    std::vector<size_t> order;
    for (size_t i = 0; i < c.streams.size(); ++i) order.push_back(i);
    // The taken stream is selected again at the end. This shows that selecting the other lines did
    // not overwrite its fields.
    order.push_back(c.taken);
    for (size_t i : order) {
      SCOPED_TRACE(i);
      const Stream& want = c.streams[i];
      // SelectStream returns false for a non-audio line, and then the description's fields are not
      // compared.
      ASSERT_EQ(sdp.SelectStream(i), want.audio);
      if (!want.audio) continue;
      EXPECT_EQ(ntohs(sdp.m_RtpPort), want.port);
      std::vector<int32_t> ids;
      sdp.GetCodecIds(ids);
      EXPECT_EQ(ids, want.ids);
      EXPECT_STREQ(sdp.m_ConnAddr.GetBuffer(), want.conn);
      EXPECT_EQ(sdp.m_Direction, want.direction);
    }
  }
}

// An answer to an offer of several media lines has one line for each, in the offer's order: its
// own stream in the place of the offer's, every other line refused with port 0. An offer of one
// line is answered as before; a copy keeps the lines.
TEST_F(SdpTest, AnAnswerHasALineForEachOfferedOne) {
  CSipSdp offer;
  // The offer has four media lines: video with two formats, two audio lines and an application
  // line whose format is "*".
  ParseBody(offer,
            "v=0\r\nc=IN IP4 10.2.2.2\r\nt=0 0\r\nm=video 2000 RTP/AVP 31 34\r\nm=audio 1000 RTP/AVP 0\r\n"
            "m=audio 3000 RTP/AVP 8\r\nm=application 9 TCP/BFCP *\r\n");
  CSipSdp answer;
  answer.m_Version = "0";
  answer.m_OriginUser = "0";
  answer.m_SessionName = "SIP Call";
  answer.SetConnAddr("10.0.0.1");
  answer.m_Timing = "0 0";
  // The port is given in network byte order, as m_RtpPort holds it.
  answer.SetRtpPort(htons(30000));
  answer.AddCodec(SipCreateCodec(kSipCodecPcmu, -1));
  CAString one;
  // This is the answer's body before any layout, used as the reference for the single-line case.
  answer.BuildBody(one);
  CSipSdp single;
  ParseBody(single, "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 1000 RTP/AVP 0\r\n");
  // Laying the answer out as an offer of one audio line must leave its body exactly as it was.
  answer.LayOutAs(single);
  CAString same;
  answer.BuildBody(same);
  EXPECT_STREQ(same.GetBuffer(), one.GetBuffer());

  // The answer's stream takes the place of the offer's first audio line, index 1. Every other line
  // is refused with port 0 and keeps only its first format: video "31 34" becomes "31", and "*"
  // stays "*".
  answer.AnswerTo(offer);
  CAString body;
  answer.BuildBody(body);
  EXPECT_STREQ(body.GetBuffer(),
               "v=0\r\no=0 0 0 IN IP4 10.0.0.1\r\ns=SIP Call\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 31\r\n"
               "m=audio 30000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
               "m=audio 0 RTP/AVP 8\r\n"
               "m=application 0 TCP/BFCP *\r\n");
  CSipSdp copy;
  // A copy keeps the refused lines as well as the answer's own stream.
  copy.CopyFrom(answer);
  CAString copied;
  copy.BuildBody(copied);
  EXPECT_STREQ(copied.GetBuffer(), body.GetBuffer());
  // Read back, the answer's own stream is the one that sends.
  CSipSdp again;
  ParseBody(again, body.GetBuffer());
  EXPECT_EQ(again.StreamCount(), 4u);
  EXPECT_EQ(again.m_Line, 1);
  EXPECT_EQ(ntohs(again.m_RtpPort), 30000);
}

TEST_F(SdpTest, OriginAttributesAndAnnex) {
  CSipSdp sdp;
  ParseBody(sdp,
            "v=0\r\no=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\r\ns=Talk\r\nt=0 0\r\n"
            "c=IN IP4 10.1.1.1\r\nm=audio 49170 RTP/AVP 4 18 0\r\na=fmtp:4 annexa=YES\r\na=fmtp:18 annexb=no;x=1\r\n"
            "a=xptime:20\r\n");
  EXPECT_STREQ(sdp.m_OriginUser.GetBuffer(), "alice");
  // Both origin numbers exceed the int32_t range and are held at its maximum.
  EXPECT_EQ(sdp.m_SessionId, 2147483647);  // saturated, not wrapped
  EXPECT_EQ(sdp.m_SessionVersion, 2147483647);
  EXPECT_STREQ(sdp.m_SessionName.GetBuffer(), "Talk");
  EXPECT_STREQ(sdp.m_Timing.GetBuffer(), "0 0");
  ASSERT_EQ(sdp.Codecs().size(), 3u);
  // The annex is read from fmtp without regard to letter case, so annexa=YES gives 1 and annexb=no
  // gives 0. PCMU has no fmtp line at all and still reports 1.
  EXPECT_EQ(sdp.FindCodec(4)->GetAnnex(), 1);
  EXPECT_EQ(sdp.FindCodec(18)->GetAnnex(), 0);
  EXPECT_EQ(sdp.FindCodec(0)->GetAnnex(), 1);
  EXPECT_EQ(sdp.Codecs()[0]->GetPacketTime(), 20);  // only the first codec gets the one number
  EXPECT_EQ(sdp.Codecs()[1]->GetPacketTime(), 0);

  CSipSdp g723;
  // annexa=no turns the annex off, while an fmtp line without any annex setting leaves it at 1.
  ParseBody(g723, "m=audio 1 RTP/AVP 4\r\na=fmtp:4 annexa=no\r\n");
  EXPECT_EQ(g723.FindCodec(4)->GetAnnex(), 0);
  CSipSdp plain;
  ParseBody(plain, "m=audio 1 RTP/AVP 4\r\na=fmtp:4 bitrate=6.3\r\n");
  EXPECT_EQ(plain.FindCodec(4)->GetAnnex(), 1);

  CSipSdp bad;
  // An o= line with nothing after the user still yields the user.
  ParseBody(bad, "o=onlyuser\r\n");
  EXPECT_STREQ(bad.m_OriginUser.GetBuffer(), "onlyuser");
}

TEST_F(SdpTest, CopyCompareAndDump) {
  CSipSdp a;
  a.SetDefault();
  CSipPayloadMap map;
  // This adds the telephone-event codec after the four default codecs, giving it payload type 101
  // from the fresh map.
  a.AddCodec(SipCreateCallCodec(500, map));
  a.m_Codecs[0]->SetPacketTime(30);
  CSipSdp b;
  b.CopyFrom(a);
  ASSERT_EQ(b.Codecs().size(), 5u);
  // The copy holds new codec objects, not the original's pointers.
  EXPECT_NE(b.Codecs()[0], a.Codecs()[0]);
  // The default G.723 codec carries annexa=no, so its copy keeps annex 0 and the packet time of
  // 30.
  EXPECT_EQ(b.Codecs()[0]->GetAnnex(), 0);
  EXPECT_EQ(b.Codecs()[0]->GetPacketTime(), 30);
  EXPECT_EQ(b.Codecs()[4]->GetPayloadType(), 101);
  // The copy keeps the event codec's derived type.
  EXPECT_EQ(dynamic_cast<CSipDTMF2833Codec*>(b.Codecs()[4]) != nullptr, true);
  b.ClearCodecs();
  // IsSameMedia ignores the codec lists: b still matches after losing all its codecs. A port
  // change makes it differ, and null never matches.
  EXPECT_TRUE(a.IsSameMedia(&b));
  b.SetRtpPort(htons(1));
  EXPECT_FALSE(a.IsSameMedia(&b));
  EXPECT_FALSE(a.IsSameMedia(nullptr));
  // This maps a codec id to the payload type that codec has in this description, with -1 for a
  // codec that is not present.
  EXPECT_EQ(a.GetCodecPayloadType(500), 101);
  EXPECT_EQ(a.GetCodecPayloadType(99), -1);

  char out[128];
  a.DumpCodecs(out, sizeof out);
  // This lists the address, the port in host order and the payload types in codec order.
  EXPECT_STREQ(out, "(10.0.0.1,10062,RfcPayLoadType= 4 0 8 18 101)");
  char small[12];
  a.DumpCodecs(small, sizeof small);
  // A 12-byte buffer takes the first 11 characters and the terminating NUL.
  EXPECT_STREQ(small, "(10.0.0.1,1");

  CSipSdp n;
  n.SetNullMedia(3);
  EXPECT_STREQ(n.m_ConnAddr.GetBuffer(), "0.0.0.0");
  EXPECT_EQ(n.m_RtpPort, 0);
}

TEST_F(SdpTest, CodecFactoryAndPayloadMap) {
  // The captures collect debugger text and count assertion raises for the checks below.
  platform::win::DebugOutputCapture out;
  vexa::AssertCapture asserts;
  // The event codec is refused with type 50 and with a message, and codec id 3 is refused as
  // unsupported.
  EXPECT_EQ(SipCreateCodec(500, 50), nullptr);
  EXPECT_TRUE(out.Contains("Err! Not a valid PT"));
  EXPECT_EQ(SipCreateCodec(3, -1), nullptr);
  EXPECT_TRUE(out.Contains("The codec 3 is not supported!"));
  CSipCodec* dtmf = SipCreateCodec(500, -1);
  ASSERT_NE(dtmf, nullptr);
  // With -1 the event codec has no payload type yet, and its packet time is 10.
  EXPECT_EQ(dtmf->GetPayloadType(), -1);
  EXPECT_EQ(dtmf->GetPacketTime(), 10);
  delete dtmf;
  // Encoding names match without regard to letter case, and a name that is only a prefix does not
  // match.
  EXPECT_EQ(SipCodecIdOfEncoding("TELEPHONE-EVENT/8000"), 500);
  EXPECT_EQ(SipCodecIdOfEncoding("telephone"), static_cast<int16_t>(0xFFF0));

  CSipPayloadMap map;
  // A static type maps to the codec of the same number, while the dynamic 101 has no codec until
  // it is mapped.
  EXPECT_EQ(map.CodecOfPt(8), 8);
  EXPECT_EQ(map.CodecOfPt(101), -1);
  map.AddMapping(500, 101);
  // With 101 in use, the lowest free dynamic type is 96.
  EXPECT_EQ(map.ChooseDynamicPt(101), 96);
  // A second type for codec 500 and a mapping of static codec 7 to 50 are both refused with a
  // message, so only the first entry remains.
  map.AddMapping(500, 102);
  EXPECT_TRUE(out.Contains("Err! Dup payload type!"));
  map.AddMapping(7, 50);
  EXPECT_TRUE(out.Contains("Err! Invalid dyanmic payload!"));
  EXPECT_EQ(map.PtOfCodec(500), 101);
  EXPECT_EQ(map.Entries().size(), 1u);

  CSipPayloadMap other;
  other.AddMapping(502, 101);  // 101 is 500's here
  other.AddMapping(501, 97);
  // On 101, where the two maps disagree, map keeps its own codec 500 and 502 is not added, while
  // the non-conflicting 501 at 97 is merged in.
  map.Merge(other);
  EXPECT_TRUE(out.Contains("Err! Dynamic PT ID inconsist!!!"));
  EXPECT_EQ(map.PtOfCodec(500), 101);
  EXPECT_EQ(map.PtOfCodec(502), -1);
  EXPECT_EQ(map.PtOfCodec(501), 97);

  CSipPayloadMap full;
  // This fills all 32 types from 96 to 127, so no dynamic type is left to choose.
  for (int16_t pt = 96; pt <= 127; ++pt) full.AddMapping(static_cast<int16_t>(600 + pt), pt);
  EXPECT_EQ(asserts.Count(), 0u);
  // With nothing free, the result is -1 and one assertion is raised.
  EXPECT_EQ(full.ChooseDynamicPt(101), -1);
  EXPECT_EQ(asserts.Count(), 1u);

  CSipSdp sdp;
  // A null codec raises an assertion and is not added.
  sdp.AddCodec(nullptr);
  EXPECT_EQ(asserts.Count(), 2u);
  EXPECT_TRUE(sdp.Codecs().empty());

  CSipPayloadMap call;
  call.AddMapping(501, 101);
  CSipCodec* c = SipCreateCallCodec(500, call);
  // The call map remembers the type it hands out, so the next codec for 500 in the same call gets
  // 96 again rather than a new type.
  EXPECT_EQ(c->GetPayloadType(), 96);  // 101 taken: the lowest free type
  delete c;
  c = SipCreateCallCodec(500, call);
  EXPECT_EQ(c->GetPayloadType(), 96);  // the same type for the rest of the call
  delete c;
}

// The answer to an offer keeps only the offered formats, in its own order and with the offer's
// payload types, and its direction answers the offer's; with no format in common it keeps its
// own.
TEST_F(SdpTest, AnswerToAnOffer) {
  struct Case {
    const char* name;
    const char* offer;
    std::vector<int16_t> pts;
    int32_t direction;
  };
  // The answer direction mirrors the offer's: sendonly gets recvonly, recvonly gets sendonly,
  // inactive stays inactive, and sendrecv gets no direction line. The answer's own recvonly is
  // replaced in every case, even when it has no format in common with the offer.
  const Case cases[] = {
      {"a hold: send-only PCMU", "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 4000 RTP/AVP 0\r\na=sendonly\r\n", {0},
       kSipSdpRecvOnly},
      {"receive-only, G.729 and PCMU", "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 4000 RTP/AVP 0 18\r\na=recvonly\r\n",
       {0, 18}, kSipSdpSendOnly},
      {"inactive", "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 4000 RTP/AVP 8\r\na=inactive\r\n", {8}, kSipSdpInactive},
      {"a resume, events at 96", "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 4000 RTP/AVP 8 96\r\na=sendrecv\r\n"
       "a=rtpmap:96 telephone-event/8000\r\n", {8, 96}, kSipSdpDirectionUnstated},
      {"nothing in common", "v=0\r\nc=IN IP4 10.2.2.2\r\nm=audio 4000 RTP/AVP 3\r\n", {4, 0, 8, 18, 101},
       kSipSdpDirectionUnstated},
  };
  for (const Case& c : cases) {
    CSipSdp offer;
    ParseBody(offer, c.offer);
    CSipSdp answer;
    answer.SetDefault();
    // The event codec at 101 goes after the four default codecs, so the answer's own order is 4 0
    // 8 18 101. In the fourth case it takes the offer's 96.
    answer.AddCodec(SipCreateCodec(kSipCodecDtmf2833, 101));
    answer.m_Direction = kSipSdpRecvOnly;
    answer.AnswerTo(offer);
    std::vector<int16_t> pts;
    for (const CSipCodec* codec : answer.Codecs()) pts.push_back(codec->GetPayloadType());
    EXPECT_EQ(pts, c.pts) << c.name;
    EXPECT_EQ(answer.m_Direction, c.direction) << c.name;
  }
}
