// The simulated server's monitor centre: the login answer and its refusals.
#include "monitor_centre.h"

#include <gtest/gtest.h>

#include "platform/win/codepage.h"

namespace {

// Converts a UTF-8 literal to the ANSI code page, so expected text compares byte for byte with the
// values the centre puts in its replies.
std::string Gbk(const char* utf8) { return platform::win::Utf8ToAnsi(utf8); }

// Sends a MonitorConnectServer request for the given extension, always with password "pw", and
// returns the centre's reply; the version defaults to "2.0", which the demo model accepts.
ccserver::Message Login(ccserver::MonitorCentre& centre, const std::string& ext, const std::string& version = "2.0") {
  ccserver::Message req, reply;
  req.SetValue("MessageName", "MonitorConnectServer");
  req.SetValue("ExtCode", ext);
  req.SetValue("ExtPassWD", "pw");
  req.SetValue("Version", version);
  centre.Login(req, reply);
  return reply;
}

TEST(MonitorCentre, LoginAnswersWithTheSnapshot) {
  ccserver::MonitorCentre centre;
  centre.PutDemoModel();
  const ccserver::Message r = Login(centre, "8001");
  EXPECT_EQ(r.GetValue("MessageName"), "MonitorConnectServerReturn");
  // An empty Result is the success answer; refusals put their reason here.
  EXPECT_EQ(r.GetValue("Result"), "");
  struct Field {
    const char* name;
    std::string value;
  };
  // Indexed names address one entry of a list: with ChannelCount 5, Channel_…[4] is the last
  // channel, and QueueCode[0].… nests the first queue's own lists under its entry.
  for (const Field& f : {Field{"ExtCode", "8001"}, Field{"ExtType", "1"}, Field{"ChannelCount", "5"},
                         Field{"ExtCount", "3"}, Field{"QueueCount", "1"}, Field{"Channel_ChannelNo[4]", "13"},
                         Field{"Channel_ChannelType[4]", "2"}, Field{"Channel_WorkState[4]", Gbk("监听")},
                         Field{"ExtState[1]", "5"}, Field{"QueueCode[0]", "100"}, Field{"QueueName[0]", Gbk("销售")},
                         Field{"QueueCode[0].CallInCount", "1"}, Field{"QueueCode[0].CallInChNo[0]", "2"},
                         Field{"QueueCode[0].ExtensionCount", "2"}, Field{"QueueCode[0].ExtName[1]", Gbk("李四")}})
    EXPECT_EQ(r.GetValue(f.name), f.value) << f.name;
  // No field of the reply may carry a password, whatever its case or prefix.
  for (const auto& [n, v] : r.Pairs()) EXPECT_EQ(n.find("PassWD"), std::string::npos) << n;

  // The bad count goes out verbatim, even though it is not a number.
  centre.SetBadChannelCount("x");
  EXPECT_EQ(Login(centre, "8001").GetValue("ChannelCount"), "x");
}

TEST(MonitorCentre, RefusalsAndUpdate) {
  ccserver::MonitorCentre centre;
  centre.PutDemoModel();
  // Extension 9000 exists, but its password is not the "pw" that Login sends.
  centre.PutExtension({"9000", "", "secret", 1, 0, 0, ""});
  EXPECT_EQ(Login(centre, "8001", "1.0").GetValue("Result"), Gbk("版本不符"));
  EXPECT_EQ(Login(centre, "7777").GetValue("Result"), Gbk("分机或密码错误"));
  EXPECT_EQ(Login(centre, "9000").GetValue("Result"), Gbk("分机或密码错误"));  // wrong password
  // With an update set, a login that would succeed is answered with Result "update" plus FileName
  // and Data as given.
  centre.SetUpdate("update", "Tavrel2008.so", "QUJD");
  const ccserver::Message u = Login(centre, "8001");
  EXPECT_EQ(u.GetValue("Result"), "update");
  EXPECT_EQ(u.GetValue("FileName"), "Tavrel2008.so");
  EXPECT_EQ(u.GetValue("Data"), "QUJD");
}

}  // namespace
