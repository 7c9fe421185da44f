/*
 * Tests the registry get/set helpers against a store held by the fixture's TempRegistry. Exists
 * and SetRaw reach the same key through the raw registry API: one checks what the helpers wrote,
 * the other plants values of unexpected type or size. A get call returns the stored value when it
 * can read one and otherwise the default. It writes the default back only when its last argument
 * is true.
 */
#include "ARegistry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/registry.h"
#include "temp_registry.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaWare\\Service Providers\\Selkar";

class RegistryHelpers : public ::testing::Test {
 protected:
  vxtest::TempRegistry store_;
};

bool Exists(const char* valueName) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != static_cast<LONG>(ERROR_SUCCESS))
    return false;
  // Null type, data and size pointers ask only whether the value exists.
  const bool found = RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, nullptr) ==
                     static_cast<LONG>(ERROR_SUCCESS);
  RegCloseKey(key);
  return found;
}

void SetRaw(const char* valueName, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  // Stores the bytes exactly as given, including any zero counted in bytes.size(); the result is
  // not checked.
  RegSetValueExA(key, valueName, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                 static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
}

TEST_F(RegistryHelpers, DwordGetOrCreateWritesTheDefaultBackOnlyWhenAsked) {
  EXPECT_EQ(RegGetDword(kKey, "SipPort", 5060, false), 5060u);
  EXPECT_FALSE(Exists("SipPort"));
  EXPECT_EQ(RegGetDword(kKey, "SipPort", 5060, true), 5060u);
  EXPECT_TRUE(Exists("sipport"));
  EXPECT_EQ(RegGetDword(kKey, "SIPPORT", 1, true), 5060u);  // names match without case
  EXPECT_EQ(RegSetDword(kKey, "SipPort", 5070), 0);
  EXPECT_EQ(RegGetDword(kKey, "SipPort", 1, false), 5070u);
  // Four bytes whatever the type; a longer value counts as unreadable and is left alone.
  SetRaw("Text4", REG_SZ, std::string("abc", 4));
  // The bytes 'a','b','c',0 read as a little-endian DWORD give 0x00636261, whatever the stored
  // type.
  EXPECT_EQ(RegGetDword(kKey, "Text4", 7, true), 0x00636261u);
  SetRaw("Text9", REG_SZ, std::string("abcdefgh", 9));
  // Nine bytes is not four, so the default 7 comes back, and the read below shows the value was
  // not overwritten despite the true flag.
  EXPECT_EQ(RegGetDword(kKey, "Text9", 7, true), 7u);
  std::string s;
  RegGetString(kKey, "Text9", s, "", false);
  EXPECT_EQ(s, "abcdefgh");
}

TEST_F(RegistryHelpers, StringGetOrCreateAndTheBufferLimit) {
  std::string s = "stale";
  RegGetString(kKey, "SipHostAddr", s, "10.0.0.1", true);
  EXPECT_EQ(s, "10.0.0.1");
  // The default is written without its terminating zero, and reads back the same.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), static_cast<LONG>(ERROR_SUCCESS));
  DWORD size = 0;
  RegQueryValueExA(key, "SipHostAddr", nullptr, nullptr, nullptr, &size);
  EXPECT_EQ(size, 8u);
  RegCloseKey(key);
  RegGetString(kKey, "siphostaddr", s, "other", true);
  EXPECT_EQ(s, "10.0.0.1");

  EXPECT_EQ(RegSetString(kKey, "Name", "value"), 0);
  RegGetString(kKey, "Name", s, "", false);
  EXPECT_EQ(s, "value");
  struct Case {
    size_t chars;
    bool fits;
  };
  // Up to 255 characters read back. At 256 or more the text no longer fits the helper's read, so
  // the default comes back.
  for (const Case& c : {Case{255, true}, Case{256, false}, Case{300, false}}) {
    const std::string longText(c.chars, 'x');
    RegSetString(kKey, "Long", longText);
    RegGetString(kKey, "Long", s, "dflt", true);
    EXPECT_EQ(s, c.fits ? longText : "dflt") << c.chars;
  }
  RegGetString(kKey, "Missing", s, "dflt", false);
  EXPECT_EQ(s, "dflt");
  EXPECT_FALSE(Exists("Missing"));
}

TEST_F(RegistryHelpers, ReadOnlyStoreGivesStoredValuesAndDefaults) {
  RegSetDword(kKey, "Stored", 42);
  RegSetString(kKey, "StoredText", "abc");
  // Runs as a reader without write access and returns the number of the first failed check.
  // Write-back requests must not change results, and RegSetDword must report -1.
  const int code = vxtest::RunAsUnprivilegedReader(store_.dir(), [] {
    if (RegGetDword(kKey, "Stored", 1, true) != 42) return 1;
    if (RegGetDword(kKey, "Missing", 9, true) != 9) return 2;
    if (RegGetDword("SOFTWARE\\No Such Key", "x", 11, true) != 11) return 3;
    std::string s;
    RegGetString(kKey, "StoredText", s, "d", true);
    if (s != "abc") return 4;
    RegGetString("SOFTWARE\\No Such Key", "x", s, "d", false);
    if (s != "d") return 5;
    if (RegSetDword(kKey, "Stored", 1) != -1) return 6;
    return 0;
  });
  // Where the process cannot switch users the check is skipped, not failed.
  if (code == vxtest::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(code, 0);
}

}  // namespace
