// The command-line tool against the store the library writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/registry.h"
#include "temp_registry.h"

namespace {

// code stays -1 when the pipe cannot be made or the tool did not end by exiting; out holds only
// the tool's standard output.
struct Result {
  int code = -1;
  std::string out;
};

// Runs the tool at VX_REGTOOL_PATH with args and collects its standard output through a pipe; the
// parent reads to end of file before waitpid, so a tool writing more than the pipe holds cannot
// block.
Result Tool(std::vector<std::string> args) {
  args.insert(args.begin(), VX_REGTOOL_PATH);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = ::fork();
  // In the child, standard output becomes the pipe's write end; the parent closes its own copy so
  // that its read loop sees end of file once the child is gone.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails, so a missing tool shows up as code 127.
    _exit(127);
  }
  ::close(pipefd[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal reports -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(RegTool, ReadsWhatTheLibraryWroteAndTheLibraryReadsWhatItWrote) {
  vxtest::TempRegistry store;
  HKEY key = nullptr;
  // The key and its two values are written through the library, so the tool must read the
  // library's store.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vexa Test\\Sel", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  const DWORD port = 5060;
  RegSetValueExA(key, "SipPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
  // The 6 bytes are the five characters a, quote, b, backslash, c and the terminating zero.
  RegSetValueExA(key, "Host", 0, REG_SZ, reinterpret_cast<const BYTE*>("a\"b\\c"), 6);
  RegCloseKey(key);

  // Key path and value name are spelled in other letter cases than written; 5060 is 0x13c4, so the
  // query prints both forms.
  Result q = Tool({"query", "HKLM\\software\\vexa test\\SEL", "sipport"});
  EXPECT_EQ(q.code, 0);
  EXPECT_NE(q.out.find("REG_DWORD    0x000013c4 (5060)"), std::string::npos) << q.out;

  // The hex argument 0x10 must be stored as 16, checked below through the lowercase name "mode".
  EXPECT_EQ(Tool({"add", "HKLM\\SOFTWARE\\Vexa Test\\Sel", "Mode", "REG_DWORD", "0x10"}).code, 0);
  EXPECT_EQ(
      Tool({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vexa Test\\Sel\\Sub", "Blob", "REG_BINARY", "01,02"}).code,
      0);
  // 99999999999 does not fit a 32-bit DWORD, and the add ends with code 2.
  EXPECT_EQ(Tool({"add", "HKLM\\SOFTWARE\\Vexa Test", "Bad", "REG_DWORD", "99999999999"}).code, 2);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vexa Test\\Sel", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_SUCCESS));
  DWORD mode = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "mode", nullptr, nullptr, reinterpret_cast<BYTE*>(&mode), &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(mode, 16u);
  RegCloseKey(key);

  const std::string file = store.dir() + "/out.reg";
  // The expected text lists keys parent first and values in the order written; the quote and
  // backslash in Host come out escaped.
  ASSERT_EQ(Tool({"export", "HKLM\\SOFTWARE\\Vexa Test", file}).code, 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "REGEDIT4\n\n"
            "[HKLM\\SOFTWARE\\Vexa Test]\n\n"
            "[HKLM\\SOFTWARE\\Vexa Test\\Sel]\n"
            "\"SipPort\"=dword:000013c4\n"
            "\"Host\"=\"a\\\"b\\\\c\"\n"
            "\"Mode\"=dword:00000010\n\n"
            "[HKLM\\SOFTWARE\\Vexa Test\\Sel\\Sub]\n"
            "\"Blob\"=hex:01,02\n\n");

  EXPECT_EQ(Tool({"delete", "HKLM\\SOFTWARE\\Vexa Test\\Sel", "Host"}).code, 0);
  // The value just deleted is no longer found, giving code 1.
  EXPECT_EQ(Tool({"query", "HKLM\\SOFTWARE\\Vexa Test\\Sel", "Host"}).code, 1);
  EXPECT_EQ(Tool({"delete", "HKLM\\SOFTWARE\\Vexa Test"}).code, 0);  // the whole tree
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vexa Test", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // Deleting the root itself exits 1, while an unknown command exits 2.
  EXPECT_EQ(Tool({"delete", "HKLM"}).code, 1);
  EXPECT_EQ(Tool({"frobnicate", "HKLM"}).code, 2);
}

}  // namespace
