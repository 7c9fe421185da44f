/*
 * Tests that TraceStartUp fills the global trace's settings from per-output subkeys under
 * kTraceRegistryKey in HKEY_LOCAL_MACHINE, writing defaults when the key is missing, and that
 * TraceShutDown writes every setting back. TempRegistry gives each test its own registry state,
 * and the helpers wrap the Win32 registry calls for one value. The outputs General, Warning, Fail
 * and Exception match Settings(2), Settings(4), Settings(8) and Settings(16). Each test ends by
 * restoring the global trace's defaults with SetTraceProperty so later tests start alike.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win/registry.h"
#include "temp_registry.h"
#include "trace.h"

using namespace vexacom;

namespace {

std::string SubKey(const char* output) { return std::string(kTraceRegistryKey) + "\\" + output; }

// Fails if the key or value is missing, or if the value is not a REG_DWORD, so a text value under
// a numeric name reads as absent.
bool ReadDword(const char* output, const char* name, DWORD* value) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SubKey(output).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  DWORD type, size = sizeof *value;
  const bool ok =
      RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD;
  RegCloseKey(k);
  return ok;
}

std::string ReadText(const char* output, const char* name) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SubKey(output).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "<none>";
  // The buffer is zeroed and the size passed is one less than the buffer, so the result is always
  // NUL-terminated even when the stored text is not.
  char buf[512] = {0};
  DWORD type, size = sizeof buf - 1;
  const LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS ? std::string(buf) : "<none>";
}

void Write(const char* output, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SubKey(output).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

void WriteText(const char* output, const char* name, const std::string& text) {
  // The size counts the terminating NUL, as REG_SZ data includes it.
  Write(output, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

}  // namespace

TEST(TraceRegistry, MissingKeyGetsTheDefaultsWritten) {
  vxtest::TempRegistry registry;
  ASSERT_EQ(TraceStartUp(), 1);
  struct Row {
    const char* output;
    DWORD option, length, backups;
  } rows[] = {{"General", 0, 1048576, 16},
              {"Warning", 11, 1048576, 16},
              {"Fail", 11, 1048576, 32},
              {"Exception", 11, 1048576, 32}};
  for (const Row& r : rows) {
    DWORD v = 99;
    ASSERT_TRUE(ReadDword(r.output, "Option", &v)) << r.output;
    EXPECT_EQ(v, r.option) << r.output;
    ASSERT_TRUE(ReadDword(r.output, "File Length", &v));
    EXPECT_EQ(v, r.length);
    ASSERT_TRUE(ReadDword(r.output, "Number of bak files", &v));
    EXPECT_EQ(v, r.backups);
    // Only the presence of Log File Time is checked; its value is not compared.
    ASSERT_TRUE(ReadDword(r.output, "Log File Time", &v));
    EXPECT_EQ(ReadText(r.output, "Log File Title"), "VexaComLib");
    EXPECT_EQ(ReadText(r.output, "Log File Path"), "");
  }
  // Fail (Settings(8)) gets 32 backups, twice the General and Warning default.
  EXPECT_EQ(TheTrace().Settings(8).backups, 32);
  TheTrace().SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
}

TEST(TraceRegistry, StoredSettingsWinAndBadOnesAreIgnored) {
  vxtest::TempRegistry registry;
  const DWORD three = 3, eight = 8;
  Write("Warning", "Option", REG_DWORD, &three, sizeof three);
  WriteText("Warning", "Log File Path", "/var/tmp/vx");
  WriteText("Fail", "Option", "11");  // not a number: keeps the default
  Write("Fail", "Number of bak files", REG_DWORD, &eight, sizeof eight);
  // A 259-character title is dropped to empty while 258 characters are still accepted.
  WriteText("Fail", "Log File Title", std::string(259, 't'));       // too long: emptied
  WriteText("Exception", "Log File Title", std::string(258, 'e'));  // just fits
  ASSERT_EQ(TraceStartUp(), 1);
  CTrace& t = TheTrace();
  EXPECT_EQ(t.Settings(4).option, 3);
  EXPECT_STREQ(t.Settings(4).path, "/var/tmp/vx");
  EXPECT_EQ(t.Settings(8).option, 11);
  EXPECT_EQ(t.Settings(8).backups, 8);
  EXPECT_STREQ(t.Settings(8).title, "");
  EXPECT_EQ(std::string(t.Settings(16).title), std::string(258, 'e'));
  EXPECT_EQ(t.Settings(2).option, 0);  // no General subkey: defaults stand

  // At shut-down every setting goes back, the missing ones included.
  TraceShutDown();
  // General had no subkey before start-up, yet shut-down creates it with the default option 0.
  DWORD v = 0;
  ASSERT_TRUE(ReadDword("General", "Option", &v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(ReadDword("Fail", "Option", &v));
  EXPECT_EQ(v, 11u);
  t.SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
}
