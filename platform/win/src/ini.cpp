/*
 * Reads and writes Win32-style profile files as a list of lines, so comments, blank lines, the
 * line-end style and a UTF-8 BOM survive a rewrite. Every public call holds one process-wide mutex
 * and loads the whole file. It finds the section and key by case-folded name through Classify. A
 * write then edits the line list and saves it through a temporary file that is renamed over the
 * original. The A-suffixed entry points at the end turn null arguments into listing, deleting or
 * flushing, and copy results into caller buffers.
 */
#include "platform/win/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win/codepage.h"
#include "platform/win/paths.h"
#include "platform/win/win32.h"

namespace platform::win {
namespace {

std::mutex& IniMutex() {
  static std::mutex mu;
  return mu;
}

// Newline is not a blank because Load has already split the text on it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Comparison key: ASCII letters folded. Non-ASCII text is compared in UTF-8, where no byte of a
// multi-byte character can pass for an ASCII letter (in the ANSI code page a trail byte can).
std::string Fold(std::string_view s) {
  std::string out;
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure-ASCII names skip the code-page conversion; either way, only 'A'-'Z' are lowered below.
  out = ascii ? std::string(s) : AnsiToUtf8(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class LineKind { kBlank, kComment, kSection, kKey };

struct LineInfo {
  LineKind kind;
  std::string_view name;   // section or key name
  std::string_view value;  // key value, trimmed, quotes kept
};

// Text without '=' counts as a key with an empty value. A header missing its ']' takes the rest of
// the line, so "[ Sec ]x" and "[Sec" both name "Sec".
LineInfo Classify(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty()) return {LineKind::kBlank, {}, {}};
  if (t.front() == ';') return {LineKind::kComment, {}, {}};
  if (t.front() == '[') {
    std::string_view name = t.substr(1);
    const size_t close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close);
    return {LineKind::kSection, Trim(name), {}};
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {LineKind::kKey, t, {}};
  return {LineKind::kKey, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// Strips one matching pair of quotes: "\"a b\"" gives a b, while "'a\"" is returned unchanged.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

struct IniText {
  bool exists = false;
  std::string bom;
  std::string eol = "\n";
  std::vector<std::string> lines;
};

// A missing file yields exists false and no lines, which the writers treat as an empty file.
IniText Load(const std::string& path) {
  IniText ini;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ini;
  ini.exists = true;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  // The BOM is kept aside so Save can write it back in front of the first line.
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    ini.bom = data.substr(0, 3);
    data.erase(0, 3);
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      // One CRLF line is enough for the whole file to be saved with CRLF. "a\nb" and "a\n" both
      // load as ["a","b"] and ["a"], since no empty line follows the last newline.
      ini.eol = "\r\n";
    }
    ini.lines.push_back(std::move(line));
    start = end + 1;
  }
  return ini;
}

// Every line, the last one included, is followed by eol, so a saved file always ends with a line
// break.
bool Save(const std::string& path, const IniText& ini) {
  std::string data = ini.bom;
  for (const auto& l : ini.lines) data += l + ini.eol;
  struct stat st;
  // An existing file keeps its permission bits; a new one gets 0600.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  // The temporary file sits beside the target, so the rename below replaces it in one step and
  // readers see either the old or the new content.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // close is checked even after a failed write, because it can report a write error of its own.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  // On any failure the temporary file is removed and the original is left as it was.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

constexpr size_t kNone = SIZE_MAX;

// With duplicate headers, only the first one is ever found.
size_t FindSection(const IniText& ini, std::string_view section) {
  const std::string want = Fold(Trim(section));
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    const LineInfo li = Classify(ini.lines[i]);
    if (li.kind == LineKind::kSection && Fold(li.name) == want) return i;
  }
  return kNone;
}

// A section runs up to the next header or the end of the file, so blank and comment lines before
// the next header belong to it.
size_t SectionEnd(const IniText& ini, size_t header) {
  size_t i = header + 1;
  while (i < ini.lines.size() && Classify(ini.lines[i]).kind != LineKind::kSection) ++i;
  return i;
}

size_t FindKey(const IniText& ini, size_t header, std::string_view key) {
  const std::string want = Fold(Trim(key));
  const size_t end = SectionEnd(ini, header);
  for (size_t i = header + 1; i < end; ++i) {
    const LineInfo li = Classify(ini.lines[i]);
    if (li.kind == LineKind::kKey && Fold(li.name) == want) return i;
  }
  return kNone;
}

// A path starting with '/' that has no backslash goes to ResolvePath even when IsDriveRootedPath
// accepts it.
std::string PathFor(std::string_view fileName, bool create) {
  if (IsBareFileName(fileName)) return MapDrivePath(WindowsFolder() + "\\" + std::string(fileName), create);
  if (IsDriveRootedPath(fileName) && !(fileName[0] == '/' && fileName.find('\\') == std::string_view::npos))
    return MapDrivePath(fileName, create);
  return ResolvePath(fileName);
}

bool HasLineBreak(std::string_view s) {
  // The explicit length of 3 makes the embedded NUL part of the set.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Parses the leading integer of `s` (after blanks): optional sign, then "0x" and hex digits or decimal
// digits; saturates at the 32-bit bounds; 0 when there are no digits.
int32_t LeadingInt32(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  // "0x" with no hex digits after it yields 0.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  int64_t v = 0;
  // A negative limit is 2147483648, so INT32_MIN is reachable; a positive one is 2147483647.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; i < s.size(); ++i) {
    int d;
    const char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Saturating at each step keeps v bounded. For example, "99999999999" gives 2147483647,
    // "-0x80000000" gives -2147483648, and " -7x" stops at 'x' with -7.
    v = std::min<int64_t>(v * base + d, limit);
  }
  // v is at most 2147483648, so -v fits in int32_t exactly as INT32_MIN.
  return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

std::string IniFilePath(std::string_view fileName) { return PathFor(fileName, false); }

std::optional<std::string> IniRead(std::string_view fileName, std::string_view section,
                                   std::string_view key) {
  std::lock_guard<std::mutex> g(IniMutex());
  const IniText ini = Load(PathFor(fileName, false));
  const size_t header = FindSection(ini, section);
  if (header == kNone) return std::nullopt;
  const size_t line = FindKey(ini, header, key);
  if (line == kNone) return std::nullopt;
  // The raw value is re-read from the stored line and unquoted only here, on read.
  return std::string(Unquote(Classify(ini.lines[line]).value));
}

std::string IniReadString(std::string_view fileName, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
  auto v = IniRead(fileName, section, key);
  // The default is trimmed but, unlike a stored value, never unquoted.
  return v ? *v : std::string(Trim(defaultValue));
}

int32_t IniReadInt(std::string_view fileName, std::string_view section, std::string_view key,
                   int32_t defaultValue) {
  auto v = IniRead(fileName, section, key);
  // An empty value falls back to the default, but non-numeric text such as "abc" yields 0.
  if (!v || v->empty()) return defaultValue;
  return LeadingInt32(*v);
}

std::vector<std::string> IniSectionNames(std::string_view fileName) {
  std::lock_guard<std::mutex> g(IniMutex());
  const IniText ini = Load(PathFor(fileName, false));
  std::vector<std::string> names;
  for (const auto& l : ini.lines) {
    const LineInfo li = Classify(l);
    if (li.kind == LineKind::kSection) names.emplace_back(li.name);
  }
  return names;
}

std::vector<std::string> IniKeyNames(std::string_view fileName, std::string_view section) {
  std::lock_guard<std::mutex> g(IniMutex());
  const IniText ini = Load(PathFor(fileName, false));
  std::vector<std::string> names;
  const size_t header = FindSection(ini, section);
  if (header == kNone) return names;
  const size_t end = SectionEnd(ini, header);
  for (size_t i = header + 1; i < end; ++i) {
    const LineInfo li = Classify(ini.lines[i]);
    if (li.kind == LineKind::kKey) names.emplace_back(li.name);
  }
  return names;
}

bool IniWrite(std::string_view fileName, std::string_view section, std::string_view key,
              std::string_view value) {
  // A section with ']', a key with '=', or any line break would make the line classify differently
  // on the next read.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
      Trim(section).empty() || Trim(key).empty())
    return false;
  std::lock_guard<std::mutex> g(IniMutex());
  const std::string path = PathFor(fileName, true);
  // An empty path means the file's place could not be prepared, and nothing is written.
  if (path.empty()) return false;
  IniText ini = Load(path);
  const size_t header = FindSection(ini, section);
  if (header == kNone) {
    // A new section is preceded by one blank line unless the file already ends with one or is
    // empty.
    if (!ini.lines.empty() && !Trim(ini.lines.back()).empty()) ini.lines.emplace_back();
    ini.lines.push_back("[" + std::string(Trim(section)) + "]");
    ini.lines.push_back(std::string(Trim(key)) + "=" + std::string(value));
    return Save(path, ini);
  }
  const size_t line = FindKey(ini, header, key);
  if (line != kNone) {
    // The stored spelling of the key name is kept; only the value after '=' is replaced.
    ini.lines[line] = std::string(Classify(ini.lines[line]).name) + "=" + std::string(value);
    return Save(path, ini);
  }
  size_t at = SectionEnd(ini, header);
  while (at > header + 1 && Trim(ini.lines[at - 1]).empty()) --at;
  ini.lines.insert(ini.lines.begin() + static_cast<ptrdiff_t>(at),
                   std::string(Trim(key)) + "=" + std::string(value));
  return Save(path, ini);
}

bool IniDeleteKey(std::string_view fileName, std::string_view section, std::string_view key) {
  std::lock_guard<std::mutex> g(IniMutex());
  const std::string path = PathFor(fileName, false);
  IniText ini = Load(path);
  const size_t header = FindSection(ini, section);
  // A missing section or key counts as success and leaves the file untouched, and no file is
  // created.
  if (header == kNone) return true;
  const size_t line = FindKey(ini, header, key);
  if (line == kNone) return true;
  ini.lines.erase(ini.lines.begin() + static_cast<ptrdiff_t>(line));
  return Save(path, ini);
}

bool IniDeleteSection(std::string_view fileName, std::string_view section) {
  std::lock_guard<std::mutex> g(IniMutex());
  const std::string path = PathFor(fileName, false);
  IniText ini = Load(path);
  const size_t header = FindSection(ini, section);
  if (header == kNone) return true;
  // Removes the header and everything up to the next header, blank lines and comments included.
  ini.lines.erase(ini.lines.begin() + static_cast<ptrdiff_t>(header),
                  ini.lines.begin() + static_cast<ptrdiff_t>(SectionEnd(ini, header)));
  return Save(path, ini);
}

}  // namespace platform::win

namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Copies a NUL-separated list, ending it with a second NUL, cut to fit.
DWORD CopyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
  std::string all;
  for (const auto& n : names) {
    all += n;
    all += '\0';
  }
  // Example: {"ab","c"} gives "ab\0c\0", 5 bytes. With size 6 the list fits: the final NUL is
  // added and 5 is returned.
  if (all.size() + 1 <= size) {
    std::memcpy(buffer, all.data(), all.size());
    buffer[all.size()] = '\0';
    return static_cast<DWORD>(all.size());
  }
  // A buffer of size 1 receives only one NUL.
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  // The cut is measured against size - 2 to leave room for the two closing NULs.
  const size_t cut = platform::win::AnsiPrefixLength(all, size - 2);
  std::memcpy(buffer, all.data(), cut);
  buffer[cut] = '\0';
  buffer[cut + 1] = '\0';
  return static_cast<DWORD>(cut);
}

// A null file name means win.ini.
const char* FileOrDefault(LPCSTR fileName) { return fileName ? fileName : "win.ini"; }

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
  namespace pw = platform::win;
  if (buffer == nullptr || size == 0) return 0;
  const char* file = FileOrDefault(fileName);
  // Last error only reports whether the file exists; the default or list is still returned either
  // way.
  SetLastError(FileExists(pw::IniFilePath(file)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  if (section == nullptr) return CopyList(pw::IniSectionNames(file), buffer, size);
  if (key == nullptr) return CopyList(pw::IniKeyNames(file, section), buffer, size);
  // A null default is read as an empty string.
  const std::string v = pw::IniReadString(file, section, key, defaultValue ? defaultValue : "");
  return static_cast<DWORD>(pw::CopyAnsiBounded(buffer, size, v));
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  // A null section or key returns the default without reading the file.
  if (section == nullptr || key == nullptr) return static_cast<UINT>(defaultValue);
  // Negative values wrap, so -1 comes back as 4294967295.
  return static_cast<UINT>(platform::win::IniReadInt(FileOrDefault(fileName), section, key, defaultValue));
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  namespace pw = platform::win;
  const char* file = FileOrDefault(fileName);
  if (section == nullptr) {
    // Any other combination without a section is rejected.
    if (key == nullptr && value == nullptr) return TRUE;  // "flush": nothing is cached
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool ok;
  if (key == nullptr)
    ok = pw::IniDeleteSection(file, section);
  else if (value == nullptr)
    ok = pw::IniDeleteKey(file, section, key);
  else
    ok = pw::IniWrite(file, section, key, value);
  // Every failure, whether of validation, path or save, is reported as ERROR_INVALID_PARAMETER.
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  return ok ? TRUE : FALSE;
}
