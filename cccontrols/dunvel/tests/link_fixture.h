// The engine on a virtual clock, its session driven by its own waits (no worker thread), against
// the in-test server, with every event recorded as "Name(arg,arg)".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "U_App.h"
#include "link_server_testlib.h"
#include "platform/ui/message_loop.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"

namespace linktest {

inline std::string Ansi(const std::string& utf8) { return platform::win::Utf8ToAnsi(utf8); }

inline std::string Describe(dunvel::TLinkEvent event, const dunvel::TEventArgs& args) {
  std::string out = std::string(dunvel::LinkEventName(event)) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ",";
    if (const auto* s = std::get_if<std::string>(&args[i])) {
      out += *s;
    } else {
      out += std::to_string(std::get<int32_t>(args[i]));
    }
  }
  return out + ")";
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    app = std::make_unique<dunvel::TApp>(server.MakeStream(), false);
    for (size_t i = 0; i < dunvel::kLinkEventCount; ++i) {
      const auto event = static_cast<dunvel::TLinkEvent>(i);
      app->SetHandler(event, [this, event](const dunvel::TEventArgs& args) { events.push_back(Describe(event, args)); });
    }
  }

  void Connect() {
    ASSERT_EQ(app->Link_ConnectServer("127.0.0.1", 10001, 0), "");
    ASSERT_EQ(app->Link_GetState(), 1);
  }
  // Lets the loop run: timer ticks take messages from the session, posted events are raised.
  void Pump(uint64_t ms = 500) { loop.RunFor(ms); }
  std::vector<std::string> TakeEvents() { return std::exchange(events, {}); }
  // The pairs of the last message the client sent.
  std::vector<std::pair<std::string, std::string>> LastRequest() {
    auto r = server.Requests();
    return r.empty() ? decltype(r.back().Pairs()){} : r.back().Pairs();
  }

  platform::win::VirtualClock clock{1000000, true};
  platform::win::ScopedClock scoped{&clock};
  platform::ui::MessageLoop loop;
  FakeServer server;
  std::unique_ptr<dunvel::TApp> app;
  std::vector<std::string> events;
};

}  // namespace linktest
