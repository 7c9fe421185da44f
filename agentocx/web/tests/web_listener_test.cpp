// The IVR-data listener against the IVR-data sender on the in-memory network, and the text it
// keeps.
#include "ivr_sender.h"
#include "ivr_text.h"
#include "web_rig.h"

namespace qxweb::testing {
namespace {

class Listener : public WebRig {
 protected:
  std::unique_ptr<ivrsender::IvrSender> Sender() {
    auto s = std::make_unique<ivrsender::IvrSender>();
    EXPECT_TRUE(s->Connect("127.0.0.1", web_->IvrListenPort()));
    box_->RunUntil([&] { return s->Connected(); }, 1000);
    EXPECT_TRUE(s->Connected());
    return s;
  }
};

TEST_F(Listener, TextArrivesWholeAndIsTakenOnce) {
  EXPECT_EQ(Text("GetIVRSendData"), "");
  ASSERT_EQ(Short("ConnectACD"), 1);
  EXPECT_EQ(web_->IvrListenPort(), kIvrDataPort);
  auto ivr = Sender();
  ASSERT_TRUE(ivr->Send("AB"));
  box_->Advance(20);
  ASSERT_TRUE(ivr->Send("CD"));
  box_->Advance(20);
  EXPECT_EQ(Text("GetIVRSendData"), "ABCD");
  EXPECT_EQ(Text("GetIVRSendData"), "");
  // Double-byte text comes back as its characters, also when a character is cut between reads.
  ASSERT_TRUE(ivr->Send("客户号码"));
  box_->Advance(20);
  EXPECT_EQ(web_->ivrData().Count(), 8u);
  for (const std::string& piece : ivr->Pieces("张三x", {1, 3})) {
    ASSERT_TRUE(ivr->SendBytes(piece));
    box_->Advance(20);
  }
  EXPECT_EQ(Text("GetIVRSendData"), "客户号码张三x");
  // A second ConnectACD restarts the listener; the text stays.
  ASSERT_TRUE(ivr->Send("E"));
  box_->Advance(20);
  ASSERT_EQ(Short("ConnectACD"), 1);
  EXPECT_EQ(Text("GetIVRSendData"), "E");
}

TEST_F(Listener, ASecondSenderTakesOver) {
  ASSERT_EQ(Short("ConnectACD"), 1);
  auto first = Sender();
  ASSERT_TRUE(first->Send("one"));
  box_->Advance(20);
  auto second = Sender();
  box_->Advance(20);
  EXPECT_FALSE(first->Connected());
  ASSERT_TRUE(second->Send("two"));
  box_->Advance(20);
  EXPECT_EQ(Text("GetIVRSendData"), "onetwo");
}

TEST_F(Listener, TextOfAConnectionThatIsReplacedIsKept) {
  ASSERT_EQ(Short("ConnectACD"), 1);
  // Senders one after the other, each sending before the toolbar has read anything: each new
  // connection replaces the one before, whose text is still unread.
  std::vector<std::shared_ptr<ui::FakeNetwork::Peer>> senders;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    senders.push_back(box_->network()->ConnectPeer(web_->IvrListenPort()));
    ASSERT_TRUE(senders.back());
    const std::string text = "t" + std::to_string(i) + ";";
    senders.back()->Send(text);
    expected += text;
  }
  box_->Advance(20);
  EXPECT_EQ(Text("GetIVRSendData"), expected);
  EXPECT_FALSE(senders.front()->IsOpen());
}

TEST(IvrTextTest, CapAndCutCharacters) {
  IvrText text(10);
  EXPECT_EQ(text.Append("\xD5"), 0u);  // the first byte of a GBK character waits
  EXPECT_EQ(text.Count(), 0u);
  EXPECT_EQ(text.Append("\xC5" "abc"), 0u);
  EXPECT_EQ(text.Take(), u"张abc");
  EXPECT_EQ(text.Append("0123456789AB"), 2u);
  EXPECT_EQ(text.Take(), u"0123456789");
  // Cut at the cap inside a character: the whole character goes.
  EXPECT_EQ(text.Append("123456789\xD5\xC5"), 2u);
  EXPECT_EQ(text.Take(), u"123456789");
  // A new connection forgets a cut character of the old one.
  text.Append("\xD5");
  text.NewConnection();
  text.Append("a");
  EXPECT_EQ(text.Take(), u"a");
}

}  // namespace
}  // namespace qxweb::testing
