/*
 * Tests a registry emulation behind the Win32 Reg*A calls, backed by store files in store_.dir().
 * Key and value names match without regard to case and keep the first spelling written. Subkeys
 * enumerate in sorted order and values in the order they were first written. The tests also cover
 * buffer sizing, deletion, access rights, the file modes of the store, a read-only store, and
 * concurrent writers. The final test covers the text helpers that split a registry path and parse
 * value data.
 */
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_registry.h"

using platform::win::ParseRegistryData;
using platform::win::SplitRegistryPath;

namespace {

// Each test owns a store_, whose dir() holds the machine.db and user.db files the tests inspect.
class RegistryTest : public ::testing::Test {
 protected:
  vxtest::TempRegistry store_;
};

// Uses EXPECT rather than ASSERT so that it can return a value. On failure the test goes on, and
// the returned key is whatever the call left, initially nullptr.
HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr, REGSAM sam = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, disposition),
            static_cast<LONG>(ERROR_SUCCESS))
      << path;
  return key;
}

// An ASSERT inside this void helper ends only the helper, not the calling test.
void SetDword(HKEY key, const char* name, DWORD v) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            static_cast<LONG>(ERROR_SUCCESS));
}

// Returns 0 when the query fails. Callers that must tell a real 0 from a failure pass rc.
DWORD GetDword(HKEY key, const char* name, LONG* rc = nullptr) {
  DWORD v = 0, size = 4, type = 0;
  const LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  if (rc) *rc = r;
  return v;
}

// Reads subkeys by index until a call fails, and that failure must be ERROR_NO_MORE_ITEMS. chars
// goes in as the buffer size and comes back as the name length without the terminator.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    const LONG rc = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
      EXPECT_EQ(rc, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_EQ(chars, std::strlen(name));
    out.emplace_back(name);
  }
  return out;
}

// Stops at the first failing index, whatever the error is.
std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    if (RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        static_cast<LONG>(ERROR_SUCCESS))
      break;
    out.emplace_back(name);
  }
  return out;
}

// Opening the other spelling reports REG_OPENED_EXISTING_KEY. Rewriting "tracelevel" replaces the
// value but keeps the name "TraceLevel". Under Software, the Classes key is present beside the new
// key. Closing a handle a second time gives ERROR_INVALID_HANDLE.
TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepFirstSpelling) {
  DWORD disp = 0;
  HKEY a = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaApi", &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  SetDword(a, "TraceLevel", 7);
  HKEY b = Create(HKEY_LOCAL_MACHINE, "software\\NORVANE ZIROZIDIDERERI, INC.\\vexaapi", &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(GetDword(b, "TRACELEVEL"), 7u);
  SetDword(b, "tracelevel", 9);  // same value, spelling of the first write is kept
  EXPECT_EQ(GetDword(a, "TraceLevel"), 9u);
  EXPECT_EQ(ValueNames(a), std::vector<std::string>{"TraceLevel"});

  HKEY sw = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &sw),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(SubKeys(sw), (std::vector<std::string>{"Classes", "Norvane Zirozididereri, Inc."}));
  for (HKEY k : {a, b, sw}) EXPECT_EQ(RegCloseKey(k), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(a), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

// A query with null data reports the exact byte count. A buffer one byte short gives
// ERROR_MORE_DATA and the needed size. The final read fills a larger buffer pre-set to 0xAA and
// trims it to the returned size, so any stray extra byte would show up.
TEST_F(RegistryTest, TypesRoundTripAndShortBufferGivesMoreData) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Types");
  struct Case {
    DWORD type;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {REG_SZ, {'h', 'i', 0}},
      {REG_SZ, {'n', 'o', 'z'}},  // a string written without its zero comes back as written
      {REG_EXPAND_SZ, {'%', 'H', '%', 0}},
      {REG_DWORD, {1, 2, 3, 4}},
      {REG_BINARY, {0, 0xFF, 0x10, 0, 7}},
      {REG_BINARY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(RegSetValueExA(key, "v", 0, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
              static_cast<LONG>(ERROR_SUCCESS));
    DWORD type = 99, size = 0;
    ASSERT_EQ(RegQueryValueExA(key, "V", nullptr, &type, nullptr, &size), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    std::vector<uint8_t> buf(c.bytes.size() + 4, 0xAA);
    // An empty value is skipped here because the short buffer size would be 0 - 1 and wrap around.
    if (!c.bytes.empty()) {
      size = static_cast<DWORD>(c.bytes.size() - 1);
      EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type, buf.data(), &size),
                static_cast<LONG>(ERROR_MORE_DATA));
      EXPECT_EQ(size, c.bytes.size());
    }
    size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, &type, buf.data(), &size),
              static_cast<LONG>(ERROR_SUCCESS));
    buf.resize(size);
    EXPECT_EQ(buf, c.bytes);
  }
  // The default value has the empty name; null and "" are the same.
  SetDword(key, nullptr, 5);
  EXPECT_EQ(GetDword(key, ""), 5u);
  // Passing data with a null size pointer is refused with ERROR_INVALID_PARAMETER. size only
  // serves as a four-byte buffer here.
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&size), nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  RegCloseKey(key);
}

// Subkeys sort without regard to case, so "Alpha", "mid", "zeta". Values keep the order they were
// first written in, and rewriting "SECOND" keeps its place.
TEST_F(RegistryTest, EnumerationOrderAndShortNameBuffers) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum");
  for (const char* sub : {"zeta", "Alpha", "mid"}) RegCloseKey(Create(key, sub));
  EXPECT_EQ(SubKeys(key), (std::vector<std::string>{"Alpha", "mid", "zeta"}));
  SetDword(key, "second", 2);
  SetDword(key, "First", 1);
  SetDword(key, "third", 3);
  SetDword(key, "SECOND", 22);  // rewriting keeps the place
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"second", "First", "third"}));

  // A 4-byte buffer cannot hold "Alpha" plus its terminator, which needs 6, so that name gives
  // ERROR_MORE_DATA. "mid" fits, and chars comes back as 3.
  char name[4];
  DWORD chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_MORE_DATA));
  chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_STREQ(name, "mid");
  EXPECT_EQ(chars, 3u);
  char vname[16];
  // A 2-byte data buffer is too short for a DWORD. The call fails with ERROR_MORE_DATA and reports
  // size 4.
  DWORD vchars = sizeof vname, type = 0, v = 0, size = 2;
  EXPECT_EQ(RegEnumValueA(key, 0, vname, &vchars, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 4u);
  vchars = sizeof vname;
  size = 4;
  EXPECT_EQ(RegEnumValueA(key, 0, vname, &vchars, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_STREQ(vname, "second");
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(v, 22u);
  vchars = sizeof vname;
  // Index 3 is one past the three values.
  EXPECT_EQ(RegEnumValueA(key, 3, vname, &vchars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletionAndAccessRights) {
  HKEY parent = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child");
  SetDword(parent, "x", 1);
  // A key that still has a subkey cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\del\\CHILD"), static_cast<LONG>(ERROR_SUCCESS));
  LONG rc = 0;
  // A handle to a deleted key stays open, but reads through it give ERROR_KEY_DELETED.
  GetDword(parent, "x", &rc);
  EXPECT_EQ(rc, static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child"),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(parent);
  // The handle starts non-null to show that a failed open sets it to nullptr.
  HKEY none = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", 0, KEY_READ, &none),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(none, nullptr);
  // The predefined roots and HKEY_CLASSES_ROOT's key stay.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes"), static_cast<LONG>(ERROR_ACCESS_DENIED));

  // A KEY_READ handle refuses setting and deleting values and creating subkeys.
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &ro),
            static_cast<LONG>(ERROR_SUCCESS));
  const DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(ro, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueA(ro, "x"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(ro, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  RegCloseKey(ro);
  HKEY w = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\W");
  EXPECT_EQ(RegDeleteValueA(w, "missing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(w);
}

// Machine and user keys with the same path hold separate values. HKEY_CLASSES_ROOT keys are
// reached as HKEY_LOCAL_MACHINE\SOFTWARE\Classes keys, with any spelling. Each scope's file has
// mode 0600.
TEST_F(RegistryTest, ScopesAreSeparateFilesOfMode0600AndClassesRootIsMachineClasses) {
  HKEY m = Create(HKEY_LOCAL_MACHINE, "Software\\S");
  HKEY u = Create(HKEY_CURRENT_USER, "Software\\S");
  SetDword(m, "v", 1);
  SetDword(u, "v", 2);
  EXPECT_EQ(GetDword(m, "v"), 1u);
  EXPECT_EQ(GetDword(u, "v"), 2u);
  HKEY c = Create(HKEY_CLASSES_ROOT, "CLSID\\{X}");
  SetDword(c, "v", 3);
  HKEY viaMachine = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\CLASSES\\clsid\\{x}", 0, KEY_READ, &viaMachine),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(GetDword(viaMachine, "v"), 3u);
  for (HKEY k : {m, u, c, viaMachine}) RegCloseKey(k);
  for (const char* f : {"machine.db", "user.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((store_.dir() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(RegistryTest, ReadOnlyStoreRefusesWritesButReads) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO");
  SetDword(key, "v", 42);
  RegCloseKey(key);
  // The lambda runs as a user who can only read the store. Its codes 1 to 4 name the step that
  // failed. Opening with KEY_ALL_ACCESS is denied, while creating an existing key with KEY_READ
  // just opens it. Creating a missing key is denied, because that would need a write.
  const int code = vxtest::RunAsUnprivilegedReader(store_.dir(), [] {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != static_cast<LONG>(ERROR_ACCESS_DENIED))
      return 1;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) !=
        static_cast<LONG>(ERROR_SUCCESS))
      return 2;
    DWORD v = 0, size = 4;
    if (RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) !=
            static_cast<LONG>(ERROR_SUCCESS) ||
        v != 42)
      return 3;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, nullptr, 0, KEY_READ, nullptr, &k,
                        nullptr) != static_cast<LONG>(ERROR_ACCESS_DENIED))
      return 4;
    return 0;
  });
  if (code == vxtest::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(code, 0);
}

// Two forked children each write 150 uniquely named values spread over seven subkeys. A total of
// 300 shows that no write from either process was lost.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerProcess = 150;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"));  // the parent has the store open too
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // read blocks until the parent closes both ends, and then returns 0, which releases both
      // children together. Any other result exits with 9.
      if (::read(go[0], &c, 1) != 0) _exit(9);  // wait for the parent to let both go
      int bad = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        HKEY k = nullptr;
        // i % 7 gives the names K0 to K6. For example, i = 8 writes to K1.
        const std::string sub = "SOFTWARE\\Shared\\K" + std::to_string(i % 7);
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr) != static_cast<LONG>(ERROR_SUCCESS)) {
          ++bad;
          continue;
        }
        const std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        const DWORD v = static_cast<DWORD>(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
            static_cast<LONG>(ERROR_SUCCESS))
          ++bad;
        RegCloseKey(k);
      }
      // _exit leaves the child without running the test framework's exit handlers, which belong to
      // the parent.
      _exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY shared = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &shared),
            static_cast<LONG>(ERROR_SUCCESS));
  const auto subs = SubKeys(shared);
  EXPECT_EQ(subs.size(), 7u);
  size_t total = 0;
  for (const std::string& s : subs) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(shared, s.c_str(), 0, KEY_READ, &k), static_cast<LONG>(ERROR_SUCCESS));
    total += ValueNames(k).size();
    RegCloseKey(k);
  }
  EXPECT_EQ(total, 2u * kPerProcess);
  RegCloseKey(shared);
}

// Four threads each add 40 names to one key. A total of 160 shows that no write was lost, while a
// failed create, which is skipped, would lower the count.
TEST_F(RegistryTest, ThreadsShareTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        HKEY k = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Threads", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr) != static_cast<LONG>(ERROR_SUCCESS))
          continue;
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        const DWORD v = static_cast<DWORD>(i);
        RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        RegCloseKey(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Threads", 0, KEY_READ, &k),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(ValueNames(k).size(), 160u);
  RegCloseKey(k);
}

// SplitRegistryPath accepts the short root name in any case, and the full name. A bare root gives
// an empty subpath, and HKEY_USERS is refused. ParseRegistryData reads a DWORD as decimal or 0x
// hex that must fit 32 bits, with no sign, stored little-endian. Binary is two-digit hex bytes
// separated by commas or spaces. A string gets a terminating zero, so "" becomes {0}.
TEST(RegistryText, PathsTypesAndData) {
  HKEY root = nullptr;
  std::string sub;
  ASSERT_TRUE(SplitRegistryPath("hklm\\SOFTWARE\\X", &root, &sub));
  EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(sub, "SOFTWARE\\X");
  ASSERT_TRUE(SplitRegistryPath("HKEY_CURRENT_USER", &root, &sub));
  EXPECT_EQ(root, HKEY_CURRENT_USER);
  EXPECT_EQ(sub, "");
  EXPECT_FALSE(SplitRegistryPath("HKEY_USERS\\x", &root, &sub));

  struct Case {
    DWORD type;
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {REG_DWORD, "10", true, {10, 0, 0, 0}},
      {REG_DWORD, "0xFFFFFFFF", true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {REG_DWORD, "4294967296", false, {}},
      {REG_DWORD, "0x100000000", false, {}},
      {REG_DWORD, "-1", false, {}},
      {REG_DWORD, "", false, {}},
      {REG_DWORD, "0x", false, {}},
      {REG_BINARY, "01,ff 7A", true, {1, 0xFF, 0x7A}},
      {REG_BINARY, "0", false, {}},
      {REG_BINARY, "zz", false, {}},
      {REG_SZ, "abc", true, {'a', 'b', 'c', 0}},
      {REG_EXPAND_SZ, "", true, {0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ParseRegistryData(c.type, c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

}  // namespace
