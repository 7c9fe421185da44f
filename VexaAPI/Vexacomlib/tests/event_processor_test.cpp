// The event thread's drain of unsolicited line-information responses.
#include <gtest/gtest.h>

#include "events/event_processor.h"
#include "platform/com/object.h"
#include "session/session.h"

namespace {

using namespace vexacom;

TEST(EventProcessor, PendingLineInformationIsForgottenAfterSixEmptyRounds) {
  platform::com::ComPtr<platform::com::ComObject<CASession>> session;
  ASSERT_EQ(platform::com::CreateObject(&session), S_OK);
  auto link = std::make_shared<SessionLink>();
  link->link = std::make_unique<CVexaLink>(8, 8, 8);
  CAEvtProcessor processor(session.Get(), link);
  session->PendingLineInfo().store(7);
  for (int round = 1; round <= 5; ++round) {
    processor.ProcessResp(7);
    EXPECT_EQ(session->PendingLineInfo().load(), 7) << round;
  }
  processor.ProcessResp(7);
  EXPECT_EQ(session->PendingLineInfo().load(), -1);
  // The count starts again: the next five rounds keep a new id.
  session->PendingLineInfo().store(9);
  for (int round = 1; round <= 5; ++round) processor.ProcessResp(9);
  EXPECT_EQ(session->PendingLineInfo().load(), 9);
}

}  // namespace
