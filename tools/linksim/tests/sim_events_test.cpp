// The "family" verb that sends the server's events by name.
#include <gtest/gtest.h>

#include "link_sim_server.h"
#include "sim_control.h"
#include "sim_events.h"

namespace {

using namespace linksim;

// Once AddEventVerbs has registered the family verb, its help lists each named event with its
// arguments. Unknown names and short argument lists are refused before any connection is needed.
// Well-formed commands, a hex location included, fail only for want of a connection.
TEST(SimEvents, FamilyVerbNamesItsEventsAndChecksItsArguments) {
  LinkSimServer server;
  SimControl control(server);
  events::AddEventVerbs(control, server);
  const std::string help = control.Execute("family help");
  for (const char* name : {"park LOCATION TYPE", "vr LOCATION", "tone LOCATION", "service LOCATION TEXT"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  EXPECT_EQ(control.Execute("family nope 1"), "error: unknown family nope");
  EXPECT_EQ(control.Execute("family park 100 1").rfind("error: park LOCATION TYPE", 0), 0u);
  EXPECT_EQ(control.Execute("family connect 100"), "error: no connection");
  EXPECT_EQ(control.Execute("family vr 0x64 1 100 1"), "error: no connection");
}

}  // namespace
