// Commands given by hand to the simulated link server.
#include "sim_control.h"

#include <gtest/gtest.h>

#include <string>

using namespace linksim;

// Each case is one ID:TYPE:VALUE text with its expected type code and bytes. An int is four bytes,
// low byte first, so -1 gives four 0xFF. A text keeps its terminating zero, even when empty. A
// block takes pairs of hex digits, so an odd count or a non-hex digit fails, as do an out-of-range
// value, an unknown type and a missing value.
TEST(SimControl, ParametersAreWrittenIdTypeValue) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"1:int:7", true, 1, {7, 0, 0, 0}},
      {"2:int:-1", true, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"3:byte:255", true, 0, {255}},
      {"4:text:hi", true, 2, {'h', 'i', 0}},
      {"5:text:", true, 2, {0}},
      {"6:block:0aFF", true, 5, {0x0A, 0xFF}},
      {"7:byte:256", false, 0, {}},
      {"8:int:99999999999", false, 0, {}},
      {"9:block:abc", false, 0, {}},
      {"9:block:zz", false, 0, {}},
      {"x:int:1", false, 0, {}},
      {"1:float:1", false, 0, {}},
      {"1:int", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SimParam p;
    std::string error;
    ASSERT_EQ(ParseSimParam(c.text, &p, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(p.type, c.type);
      EXPECT_EQ(p.data, c.data);
    } else {
      // Every refused case must leave a message in error.
      EXPECT_FALSE(error.empty());
    }
  }
}

// An empty line gets an empty reply. The event verb fails for want of a client, or for a missing
// code or bad parameter. A verb added with Add is found despite extra spaces and appears in help
// beside the built-in ones.
TEST(SimControl, VerbsAnswerAndTheTableGrows) {
  LinkSimServer server;
  SimControl control(server);
  EXPECT_EQ(control.Execute(""), "");
  EXPECT_EQ(control.Execute("event 5001 101 1:int:7"), "error: no connection");
  EXPECT_EQ(control.Execute("event"), "error: event needs a code");
  EXPECT_EQ(control.Execute("event 5001 1:nope:1").rfind("error: ", 0), 0u);
  EXPECT_EQ(control.Execute("frobnicate").rfind("error: unknown command frobnicate", 0), 0u);
  control.Add("answer", "answer CODE  (a later command)", [](const std::vector<std::string>& w) {
    return "answer to " + (w.size() > 1 ? w[1] : std::string("?"));
  });
  EXPECT_EQ(control.Execute("  answer   1016 "), "answer to 1016");
  const std::string help = control.Execute("help");
  for (const char* verb : {"event CODE", "drop", "help", "answer CODE"})
    EXPECT_NE(help.find(verb), std::string::npos) << verb;
}
