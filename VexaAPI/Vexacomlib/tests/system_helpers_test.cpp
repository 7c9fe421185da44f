// The machine helpers: service states, the voice-mail player's device and PATH entries.
#include "host/system_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/audio/backend.h"
#include "platform/audio/memory_backend.h"

namespace {

using namespace vexacom;

TEST(SystemHelpers, ServiceStatesCountAsRunningUnlessStopped) {
  std::map<std::string, std::optional<int32_t>> states;
  // The installed lookup reads the map with operator[], so any unit the test leaves out comes back
  // as std::nullopt, just like a unit the machine does not know.
  SetServiceStatus([&](const std::string& unit) { return states[unit]; });
  // Only a stopped state or no state at all counts as not running; the pending and paused states
  // count as running.
  const struct {
    std::optional<int32_t> state;
    bool running;
  } rows[] = {
      {kServiceStopped, false},     {std::nullopt, false},           {kServiceStopPending, true},
      {kServiceStartPending, true}, {kServiceRunning, true},         {kServicePaused, true},
  };
  for (const auto& row : rows) {
    // Each row is checked on both services, and the server's state must not leak into the
    // gateway's answer.
    states = {{"ZIDOVIZU", row.state}, {"VexaGateway", std::nullopt}};
    EXPECT_EQ(IsServerServiceRunning(), row.running) << row.state.value_or(0);
    EXPECT_FALSE(IsGatewayServiceRunning());
    states = {{"VexaGateway", row.state}};
    EXPECT_EQ(IsGatewayServiceRunning(), row.running) << row.state.value_or(0);
  }
  ::setenv("VX_PBX_SERVICE_UNIT", "pbx-here", 1);
  states = {{"pbx-here", kServiceRunning}};
  EXPECT_TRUE(IsServerServiceRunning()) << "the unit name is a setting";
  ::unsetenv("VX_PBX_SERVICE_UNIT");
  // Clears the installed lookup so that later tests do not read this test's map.
  SetServiceStatus(nullptr);
}

TEST(SystemHelpers, SystemdAnswersMapToServiceStates) {
  const struct {
    const char* answer;
    std::optional<int32_t> state;
  } rows[] = {
      {"loaded\nactive\n", kServiceRunning},        {"loaded\nreloading\n", kServiceRunning},
      {"loaded\nactivating\n", kServiceStartPending}, {"loaded\ndeactivating\n", kServiceStopPending},
      {"loaded\ninactive\n", kServiceStopped},       {"loaded\nfailed\n", kServiceStopped},
      {"not-found\ninactive\n", std::nullopt},       {"", std::nullopt},
      {"loaded\n", std::nullopt},
  };
  // The first line of the answer is the load state and the second the active state. A unit that is
  // not found, or an answer missing its second line, maps to std::nullopt; "reloading" counts as
  // running and "failed" as stopped.
  for (const auto& row : rows) EXPECT_EQ(ServiceStateOfSystemd(row.answer), row.state) << row.answer;
  // Without systemd (or with no such unit) the service does not run.
  EXPECT_FALSE(IsServiceRunning("vx-no-such-unit-here"));
}

// In these rows the count equals the shorter of the two device lists, e.g. one microphone and two
// speakers give 1.
TEST(SystemHelpers, PlaybackDeviceIsDeviceZeroOnlyWithTwoOfEachKind) {
  const struct {
    std::vector<std::string> capture, playback;
    int32_t count, id;
  } rows[] = {
      {{}, {}, 0, -1},
      {{"mic"}, {"speaker"}, 1, -1},
      {{"mic"}, {"speaker", "headset"}, 1, -1},
      {{"mic", "headset-mic"}, {"speaker", "headset"}, 2, 0},
  };
  for (const auto& row : rows) {
    platform::audio::ScopedBackend backend(std::make_shared<platform::audio::MemoryBackend>(row.capture, row.playback));
    EXPECT_EQ(GetWaveDeviceCount(), row.count);
    EXPECT_EQ(GetPlaybackDeviceId(), row.id);
    std::vector<std::string> names;
    // The listing returns 1 even when there are no devices.
    EXPECT_EQ(ListPlaybackDevices(&names), 1);
    EXPECT_EQ(names, row.playback);
  }
  // A 300-character device name comes back cut to its first 260 characters.
  const std::string longName(300, 'n');
  platform::audio::ScopedBackend backend(std::make_shared<platform::audio::MemoryBackend>(
      std::vector<std::string>{}, std::vector<std::string>{longName}));
  std::vector<std::string> names;
  ListPlaybackDevices(&names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], longName.substr(0, 260));
}

// Entries are split on ';' and compared whole, so "/opt/ab" or "/x/opt/a" does not match "/opt/a".
// A trailing ';' is not doubled, and an empty directory leaves the path unchanged.
TEST(SystemHelpers, AddToPathComparesWholeEntries) {
  const struct {
    const char* path;
    const char* directory;
    const char* want;
  } rows[] = {
      {"", "/opt/a", "/opt/a"},
      {"/usr/bin", "/opt/a", "/usr/bin;/opt/a"},
      {"/usr/bin;", "/opt/a", "/usr/bin;/opt/a"},
      {"/usr/bin;/opt/a", "/opt/a", "/usr/bin;/opt/a"},
      {"/opt/a;/usr/bin", "/opt/a", "/opt/a;/usr/bin"},
      {"/opt/ab", "/opt/a", "/opt/ab;/opt/a"},
      {"/x/opt/a", "/opt/a", "/x/opt/a;/opt/a"},
      {"/usr/bin", "", "/usr/bin"},
  };
  for (const auto& row : rows) EXPECT_EQ(AddToPath(row.path, row.directory), row.want) << row.path;
}

TEST(SystemHelpers, EnvironmentReadAndWrite) {
  ::unsetenv("VX_HELPER_PROBE");
  // An unset variable and a null name both read as an empty string, and SetEnv returns the value
  // it stored.
  EXPECT_EQ(GetEnv("VX_HELPER_PROBE"), "");
  EXPECT_EQ(SetEnv("VX_HELPER_PROBE", "a;b"), "a;b");
  EXPECT_EQ(GetEnv("VX_HELPER_PROBE"), "a;b");
  EXPECT_EQ(GetEnv(nullptr), "");
  ::unsetenv("VX_HELPER_PROBE");
}

}  // namespace
