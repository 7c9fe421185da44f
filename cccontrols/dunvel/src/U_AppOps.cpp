// TApp's operations: commands, requests, assigns and deassigns, getters from the model, cookies,
// and file transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include "U_App.h"
#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "platform/win/paths.h"
#include "untBase64.h"

namespace dunvel {

namespace fs = std::filesystem;

namespace {

// Converted from UTF-8 to the ANSI code page once, on first use, and kept for the life of the
// process. It is the text returned when the link is down or a request gets no answer.
const std::string& ServerErrorText() {
  static const std::string text = platform::win::Utf8ToAnsi("服务器连接错误!");
  return text;
}

// The login mode reported for an extension the model does not hold.
const std::string& NoneText() {
  static const std::string text = "None";
  return text;
}

// Decimal text of a number as request fields carry it; for example -1 becomes "-1".
std::string Num(int32_t v) { return std::to_string(v); }

// Getters pass the result of a model lookup straight in, so a code that is not bound yields the
// fallback instead of dereferencing null. The value is returned by value, so callers get a copy
// that later model changes do not touch.
template <class R, class T>
R Field(const T* record, R T::*field, R fallback) {
  return record != nullptr ? record->*field : fallback;
}

// Entries joined with the separator; empty entries at the start vanish, later ones stay.
template <class List, class Get>
std::string Join(const List& list, const std::string& separator, Get get) {
  // Worked example with separator ",": entries "", "a", "", "b" give "" (out stays empty), then
  // "a", then "a," (out is not empty, so the separator is added), then "a,,b".
  std::string out;
  for (const auto& item : list) {
    const std::string& entry = get(item);
    // Whether to add the separator depends on out being empty, not on the item's position. That is
    // why leading empty entries leave no trace.
    out = out.empty() ? entry : out + separator + entry;
  }
  return out;
}

// The first entry of a record's list whose key equals `id`.
template <class List, class Key>
auto FindEntry(List* list, Key key, const std::string& id) -> decltype(&(*list)[0]) {
  // A null list (the owning record was not found) gives null, so callers can chain the record
  // lookup and the entry lookup without their own check.
  if (list == nullptr) return nullptr;
  for (auto& item : *list) {
    if (item.*key == id) return &item;
  }
  return nullptr;
}

// A remaining size from the server: decimal, else 0.
int32_t RestSize(const std::string& text) { return platform::win::ParseInt32Saturating(text, 0); }

}  // namespace

// ---- Generic forms ----------------------------------------------------------------------------

std::string TApp::Assign(const std::string& op, const Fields& fields, bool bound, const char* boundText,
                         void (TLinkModel::*add)(const TZrForm&)) {
  // Nothing is sent while disconnected.
  if (!connected_) return ServerErrorText();
  // An already-held code is refused locally, with the given UTF-8 text converted to ANSI, and no
  // request goes out; the caller cannot tell this text from a server Result.
  if (bound) return platform::win::Utf8ToAnsi(boundText);
  // The destructor runs on every exit: after a failed request, after the reply is read, and when
  // the add method raises ELinkError. It runs after rt is copied out, so the returned text
  // survives the wipe.
  struct Wipe {
    TZrForm& form;
    ~Wipe() { form.Clear(); }  // the request and the reply may hold a password
  } wipe{form_};
  // No answer gives the server-error text and adds nothing to the model.
  if (!Request(op, fields)) return ServerErrorText();
  // An empty Result means the server accepted. Any other Result is the server's refusal text,
  // handed back unchanged with the model untouched.
  std::string rt = form_.GetValue("Result");
  // A non-decimal number in the reply makes the add method throw. The exception leaves this method
  // with form_ still wiped and nothing appended.
  if (rt.empty()) (model_.*add)(form_);
  return rt;
}

// ---- Cookies ----------------------------------------------------------------------------------

namespace {

// Closes the registry handle on every path out, including the ELinkError throws.
struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key != nullptr) RegCloseKey(key);
  }
};

}  // namespace

// The key under cookieRoot_ is created if it is absent, so a first read makes it. Returns empty
// text when the key cannot be opened or the value does not exist; raises ELinkError for other
// query failures and for types that are not strings.
std::string TApp::Link_ReadClientCookie(const std::string& CookieName) {
  KeyCloser k;
  if (RegCreateKeyExA(cookieRoot_, cookieKey_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &k.key, nullptr) != ERROR_SUCCESS) {
    return std::string();
  }
  // The first query passes no buffer and only learns the type and the byte size the value needs.
  DWORD type = 0;
  DWORD size = 0;
  LONG r = RegQueryValueExA(k.key, CookieName.c_str(), nullptr, &type, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND) return std::string();
  if (r != ERROR_SUCCESS) throw ELinkError("Failed to get data for '" + CookieName + "'");
  // REG_EXPAND_SZ is accepted but returned as stored; RegQueryValueExA does not expand it.
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw ELinkError("Invalid data type for '" + CookieName + "'");
  // A buffer of the reported size, filled by the second query.
  std::string data(size, '\0');
  r = RegQueryValueExA(k.key, CookieName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
  if (r != ERROR_SUCCESS) throw ELinkError("Failed to get data for '" + CookieName + "'");
  // The second query reports the bytes it actually wrote; the buffer is never grown past its first
  // size.
  data.resize(std::min<size_t>(size, data.size()));
  // Stored strings normally end with their own NUL. Cutting at the first NUL drops it and anything
  // after it; for example bytes "abc\0" (size 4) give "abc".
  const size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  return data;
}

// A key that cannot be opened or created makes the write do nothing and report nothing. A failed
// set raises ELinkError.
void TApp::Link_WriteClientCookie(const std::string& CookieName, const std::string& Value) {
  KeyCloser k;
  if (RegCreateKeyExA(cookieRoot_, cookieKey_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &k.key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // A REG_SZ value ends at its first NUL, so the text is cut there before it is stored. When there
  // is no NUL, find gives npos and substr keeps the whole text.
  const std::string value = Value.substr(0, Value.find('\0'));
  // The size counts the terminating NUL that c_str supplies; for example "abc" is written as 4
  // bytes.
  if (RegSetValueExA(k.key, CookieName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS) {
    throw ELinkError("Failed to set data for '" + CookieName + "'");
  }
}

// No answer gives empty text, the same as an empty cookie.
std::string TApp::Link_ReadServerCookie(const std::string& CookieName) {
  if (!Request("Link_ReadServerCookie", {{"CookieName", CookieName}})) return std::string();
  return form_.GetValue("Result");
}

// The answer, and whether one came, is not looked at.
void TApp::Link_WriteServerCookie(const std::string& CookieName, const std::string& Value) {
  Request("Link_WriteServerCookie", {{"CookieName", CookieName}, {"Value", Value}});
}

// ---- Files ------------------------------------------------------------------------------------

namespace {

// The parts of a relative name, split at '/' and '\\', without empty and "." parts; false for a
// ".." part or when no part is left.
bool RelativeParts(const std::string& name, std::vector<std::string>* parts) {
  // Using <= lets the last part, after the final separator, be processed; start then passes the
  // end and stops the loop. Examples: "a//./b\\c" gives a, b, c; "a/../b" gives false; "" and "./"
  // leave no part and give false.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return !parts->empty();
}

// Closes the descriptor on every path out of the enclosing block. A negative value, meaning the
// open failed, is left alone.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The name is converted back to ANSI for the message, because callers work in that code page.
[[noreturn]] void ThroughLink(const std::string& name) {
  throw ELinkError("Local file '" + platform::win::Utf8ToAnsi(name) + "' refused: it lies behind a link");
}

// The file at `fd` when it is a regular one, else -1 (the descriptor closed).
int RegularOnly(int fd) {
  // A -1 passed in comes back unchanged. A directory, device or FIFO is closed and refused, as is
  // a descriptor fstat cannot examine.
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Returns a UTF-8 path, or empty text for an empty name or one holding NUL; OpenLocal then refuses
// the empty name with -1. With a transfer folder, the result is relative to it and uses '/'
// separators; for example "sub\\f.txt" gives "sub/f.txt".
std::string TApp::LocalName(const std::string& localFile) const {
  const std::string name = platform::win::AnsiToUtf8(localFile);
  if (name.empty() || name.find('\0') != std::string::npos) return std::string();
  if (transferFolder_.empty()) {
    // A name starting with '/' and free of backslashes is taken as already native and left
    // unchanged.
    if (name[0] == '/' && name.find('\\') == std::string::npos) return name;  // a native path
    if (platform::win::IsDriveRootedPath(name)) return platform::win::MapDrivePath(name, false);
    return platform::win::ResolvePath(name);
  }
  // Inside the transfer folder: a relative name whose parts never climb.
  std::vector<std::string> parts;
  if (name[0] == '/' || name[0] == '\\' || platform::win::IsDriveRootedPath(name) || !RelativeParts(name, &parts)) {
    // This message quotes the caller's ANSI text as given, while ThroughLink converts the UTF-8
    // name back.
    throw ELinkError("Local file '" + localFile +
                     "' refused: only a relative name inside the transfer folder is taken");
  }
  // Refused before anything is sent when a link already stands on the way (opening checks again).
  std::string relative;
  for (const std::string& part : parts) {
    relative += (relative.empty() ? "" : "/") + part;
    struct stat st {};
    // Each prefix is checked with lstat, which does not follow links, so a link at any depth is
    // caught. A prefix that does not exist yet (lstat fails) is allowed, since a download may
    // create it.
    if (::lstat((transferFolder_ + "/" + relative).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ThroughLink(name);
  }
  return relative;
}

// Returns an open descriptor or -1; raises ELinkError when a link or a hard-linked file stands in
// the way inside the transfer folder.
int TApp::OpenLocal(const std::string& name, int flags, bool makeFolders) const {
  if (name.empty()) return -1;
  if (transferFolder_.empty()) {
    if (makeFolders) {
      // Failure to create parent folders is ignored here; the open that follows then fails and
      // returns -1.
      std::error_code ec;
      const fs::path parent = fs::path(name).parent_path();
      if (!parent.empty()) fs::create_directories(parent, ec);
    }
    // With O_NONBLOCK, opening a FIFO does not wait for a peer before RegularOnly refuses it. New
    // files get 0666, filtered by the process umask.
    return RegularOnly(::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666));
  }
  // The folder itself is opened as a directory, and every later step is resolved against this
  // descriptor.
  FdCloser dir{::open(transferFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0 && makeFolders) {
    std::error_code ec;
    // Owner-only permissions are set only when create_directories reports that it made the folder.
    // An existing folder keeps its permissions.
    if (fs::create_directories(transferFolder_, ec)) fs::permissions(transferFolder_, fs::perms::owner_all, ec);
    dir.fd = ::open(transferFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir.fd < 0) return -1;
  // Part by part from the folder, never through a link, only a regular file with no other name.
  const unsigned options =
      platform::win::kBeneathSoleRegularFile | (makeFolders ? platform::win::kBeneathMakeFolders : 0u);
  // New files inside the folder are created with 0600.
  const int fd = platform::win::OpenBeneath(dir.fd, name, flags, 0600, nullptr, nullptr, options);
  // errno is read only when the open failed. ELOOP and EMLINK become ELinkError; any other failure
  // returns -1.
  if (fd < 0 && errno == ELOOP) ThroughLink(name);
  if (fd < 0 && errno == EMLINK) {
    throw ELinkError("Local file '" + platform::win::Utf8ToAnsi(name) +
                     "' refused: it has other names (hard links)");
  }
  return fd;
}

// Returns the file's byte count, which is the amount left to send, or -1. Each later
// Link_UploadFileRest call sends one chunk.
int32_t TApp::Link_StartUploadFile(const std::string& LocalFile, const std::string& ServerFile) {
  if (!connected_) return -1;
  const std::string name = LocalName(LocalFile);
  FdCloser f{OpenLocal(name, O_RDONLY, false)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return -1;
  // Sizes travel as signed 32-bit numbers.
  if (st.st_size > std::numeric_limits<int32_t>::max()) return -1;
  // The names and the connection are kept for the rest calls, which reopen the local file each
  // time.
  upLocal_ = name;
  upServer_ = ServerFile;
  upHost_ = host_;
  upPort_ = port_;
  // Safe to narrow because of the size check above; for example a 10000-byte file starts with
  // 10000 bytes left.
  uploadRest_ = static_cast<int32_t>(st.st_size);
  // A refusal (a name the server does not take, a file it cannot make) ends the upload as a start
  // without an answer does.
  if (!Request("Link_WriteFile", {{"FileName", ServerFile}, {"FileData", std::string()}}) ||
      !form_.GetValue("Result").empty()) {
    // This marker makes every rest call return -1 until a new start replaces it.
    uploadRest_ = kUploadBroken;
    return -1;
  }
  // A file of 0 bytes returns 0 here, and the rest calls then return 0 at once.
  return uploadRest_;
}

// Returns the bytes still to send after this chunk, 0 when all were sent, or -1. A failed local
// read returns -1 without marking the upload broken, so calling again retries the same chunk.
int32_t TApp::Link_UploadFileRest() {
  if (!connected_) return -1;
  // Disconnection is checked before the broken marker, so both cases return -1.
  if (uploadRest_ == kUploadBroken) return -1;
  if (uploadRest_ <= 0) return 0;
  std::string chunk;
  {
    FdCloser f{OpenLocal(upLocal_, O_RDONLY, false)};
    struct stat st {};
    // A file now shorter than the bytes left cannot supply them, so the call refuses.
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || st.st_size < uploadRest_) return -1;
    // The chunk is the smaller of the bytes left and kUploadChunk.
    chunk.resize(static_cast<size_t>(std::min(uploadRest_, kUploadChunk)));
    // The offset is counted back from the file's current end. For a 10000-byte file with 10000
    // bytes left it is 0; after a first chunk of C bytes it is C. Reads follow on from one another
    // only while the file keeps its size.
    const ssize_t got = ::pread(f.fd, chunk.data(), chunk.size(), st.st_size - uploadRest_);
    // A short read sends nothing and leaves the remaining count unchanged.
    if (got != static_cast<ssize_t>(chunk.size())) return -1;
  }
  // A chunk whose answer did not come may or may not have been stored, and one the server failed
  // to write (its disk full) may have been stored in part: the server's messages carry no
  // position, so neither sending it again nor going on after it can be right. The upload ends
  // there; a new start writes the server's file afresh.
  if (!Request("Link_WriteFile", {{"FileName", upServer_}, {"FileData", ZrBase64Encode(chunk)}}) ||
      !form_.GetValue("Result").empty()) {
    uploadRest_ = kUploadBroken;
    return -1;
  }
  // Only a chunk the server accepted is subtracted. At 0 the next call returns 0 without sending.
  uploadRest_ -= static_cast<int32_t>(chunk.size());
  return uploadRest_;
}

// Returns the byte count the server reports, or -1. Each later Link_DownloadFileRest call fetches
// and writes one chunk.
int32_t TApp::Link_StartDownloadFile(const std::string& LocalFile, const std::string& ServerFile) {
  if (!connected_) return -1;
  const std::string name = LocalName(LocalFile);
  if (name.empty()) return -1;
  downLocal_ = name;
  downServer_ = ServerFile;
  // Reset before the request, so a failed start leaves nothing pending; later rest calls then
  // return 0.
  downloadRest_ = 0;
  downloadPosition_ = 0;
  // The position "-1" marks a start.
  if (!Request("Link_ReadFile", {{"FileName", ServerFile}, {"FilePosition", "-1"}})) return -1;
  if (!form_.GetValue("Result").empty()) return -1;
  // The answer to a start carries no file data: one that does is a repeated or late Return of an
  // earlier read (replies are matched by name), and its remaining size is not this file's.
  if (!form_.GetValue("FileData").empty()) return -1;
  const int32_t rest = RestSize(form_.GetValue("RestDataSize"));
  // The local file is created, with its folders, or emptied only after the server has answered. A
  // refused or misread start therefore leaves any existing local file untouched.
  FdCloser f{OpenLocal(name, O_WRONLY | O_CREAT | O_TRUNC, true)};
  if (f.fd < 0) return -1;
  // Set only once the local file could be opened, so a failed open leaves no download pending.
  downloadRest_ = rest;
  return downloadRest_;
}

// Returns the bytes still to fetch, 0 when done, or -1. On any -1 the position and the remaining
// count stay where they were.
int32_t TApp::Link_DownloadFileRest() {
  if (!connected_) return -1;
  if (downloadRest_ <= 0) return 0;
  if (!Request("Link_ReadFile", {{"FileName", downServer_}, {"FilePosition", Num(downloadPosition_)}})) return -1;
  if (!form_.GetValue("Result").empty()) return -1;
  // The data is decoded before the size check, so the check compares raw bytes.
  const std::string bytes = ZrBase64Decode(form_.GetValue("FileData"));
  const int32_t rest = RestSize(form_.GetValue("RestDataSize"));
  // The remaining size falls by the bytes received, else the answer is not to this read (replies
  // are matched by name: a repeated or late Return of an earlier read). Nothing is written and
  // the position stays, so that the next call reads here again. Position and remaining size
  // therefore always add up to the size the start was given.
  if (rest < 0 || static_cast<int64_t>(downloadRest_) - static_cast<int64_t>(bytes.size()) != rest) return -1;
  {
    FdCloser f{OpenLocal(downLocal_, O_WRONLY, false)};
    struct stat st {};
    // A local file shorter than the position refuses the chunk instead of leaving a hole.
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || st.st_size < downloadPosition_) return -1;
    // The chunk goes at its own place, with the file cut there first: what a write that failed
    // part-way left is written over, never after. A file cut shorter meanwhile is not filled up.
    if (::ftruncate(f.fd, downloadPosition_) != 0) return -1;
    // pwrite may write less than asked, so the loop continues from where it stopped. The offset
    // grows with the bytes done.
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(f.fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(downloadPosition_ + done));
      // A write interrupted by a signal is repeated.
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes ends the loop too, so it cannot spin. The state is not advanced, so the
      // next call fetches this chunk again.
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
  }
  // Advanced only after every byte is on disk; for example, position 4000 with 6000 left becomes
  // 8000 with 2000 left after 4000 more bytes.
  downloadRest_ = rest;
  downloadPosition_ += static_cast<int32_t>(bytes.size());
  return downloadRest_;
}

// ---- Extensions -------------------------------------------------------------------------------

std::string TApp::Ext_GetCodeList(const std::string& Separator) {
  // Empty text when no answer came, unlike the login and logout calls, which return the
  // server-error text.
  return Request("Ext_GetCodeList", {{"Separator", Separator}}) ? form_.GetValue("Result") : std::string();
}

// The password travels in the request, and Assign wipes the form afterwards.
std::string TApp::Ext_Assign(const std::string& ExtCode, const std::string& ExtPassword) {
  return Assign("Ext_Assign", {{"ExtCode", ExtCode}, {"ExtPassword", ExtPassword}}, model_.FindExt(ExtCode) != nullptr,
                "分机已经绑定！", &TLinkModel::AddExtFrom);
}

void TApp::Ext_Deassign(const std::string& ExtCode) {
  // The record is removed whenever an answer came; the answer's Result is not checked.
  if (Request("Ext_Deassign", {{"ExtCode", ExtCode}})) model_.RemoveExt(ExtCode);
}

// The type and the call state read -1 for an extension not held. The other numeric getters read 0
// and the texts read empty, except the login mode.
int32_t TApp::Ext_GetExtType(const std::string& c) { return Field(model_.FindExt(c), &TExtension::ExtType, -1); }
int32_t TApp::Ext_GetCallState(const std::string& c) { return Field(model_.FindExt(c), &TExtension::CallState, -1); }
std::string TApp::Ext_GetLoginMode(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::LoginMode, NoneText());
}
std::string TApp::Ext_GetExtName(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::ExtName, std::string());
}
std::string TApp::Ext_GetExtWorkNo(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::ExtWorkNo, std::string());
}
std::string TApp::Ext_GetExtCaller(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::ExtCaller, std::string());
}
// 0 is returned both for an extension not held and for a stored 0, so the two cannot be told apart
// here.
int32_t TApp::Ext_GetExtDoNotDisturb(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::DoNotDisturb, 0);
}
std::string TApp::Ext_GetCallInfo_CallSessionID(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::CallSessionID, std::string());
}
int32_t TApp::Ext_GetCallInfo_CallIndex(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::CallIndex, 0);
}
int32_t TApp::Ext_GetCallInfo_CallDirect(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::CallDirect, 0);
}
std::string TApp::Ext_GetCallInfo_ANI(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::ANI, std::string());
}
std::string TApp::Ext_GetCallInfo_DNIS(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::DNIS, std::string());
}
std::string TApp::Ext_GetCallInfo_OtherANI(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::OtherANI, std::string());
}
std::string TApp::Ext_GetCallInfo_OtherDNIS(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::OtherDNIS, std::string());
}
std::string TApp::Ext_GetCallInfo_OtherChannelData(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::OtherChannelData, std::string());
}
std::string TApp::Ext_GetCallInfo_CallTime(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::CallTime, std::string());
}
std::string TApp::Ext_GetCallInfo_ConnectTime(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::ConnectTime, std::string());
}
std::string TApp::Ext_GetCallInfo_RecordFile(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::RecordFile, std::string());
}
std::string TApp::Ext_GetCallInfo_OtherCode(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::OtherCode, std::string());
}
int32_t TApp::Ext_GetCallInfo_OtherRole(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::OtherRole, 0);
}
std::string TApp::Ext_GetCallInfo_TransferCode(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::TransferCode, std::string());
}
int32_t TApp::Ext_GetCallInfo_TransferRole(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::TransferRole, 0);
}
std::string TApp::Ext_GetCallInfo_CallData(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::CallData, std::string());
}
int32_t TApp::Ext_GetCallInfo_LastCallResult(const std::string& c) {
  return Field(model_.FindExt(c), &TExtension::LastCallResult, 0);
}

// These setters send a request and ignore the answer; the model is not changed by them.
void TApp::Ext_SetLogoutOnLinkDisconnected(const std::string& ExtCode, int32_t Value) {
  Request("Ext_SetLogoutOnLinkDisconnected", {{"ExtCode", ExtCode}, {"Value", Num(Value)}});
}
void TApp::Ext_SetExtName(const std::string& ExtCode, const std::string& Value) {
  Request("Ext_SetExtName", {{"ExtCode", ExtCode}, {"Value", Value}});
}
void TApp::Ext_SetExtWorkNo(const std::string& ExtCode, const std::string& Value) {
  Request("Ext_SetExtWorkNo", {{"ExtCode", ExtCode}, {"Value", Value}});
}
void TApp::Ext_SetExtCaller(const std::string& ExtCode, const std::string& Value) {
  Request("Ext_SetExtCaller", {{"ExtCode", ExtCode}, {"Value", Value}});
}
void TApp::Ext_SetExtDoNotDisturb(const std::string& ExtCode, int32_t Value) {
  Request("Ext_SetExtDoNotDisturb", {{"ExtCode", ExtCode}, {"Value", Num(Value)}});
}
void TApp::Ext_SetCallInfo_OtherChannelData(const std::string& ExtCode, const std::string& OtherChannelData) {
  // The value goes out as "Value" and the model takes the reply's "Result".
  if (!Request("Ext_SetCallInfo_OtherChannelData", {{"ExtCode", ExtCode}, {"Value", OtherChannelData}})) return;
  // Only a held extension is updated, and it takes what the server returned, not the value sent.
  if (TExtension* e = model_.FindExt(ExtCode)) e->OtherChannelData = form_.GetValue("Result");
}
// The server's Result text, or the server-error text when no answer came.
std::string TApp::Ext_LoginToInnerChannel(const std::string& ExtCode, int32_t ChannelNo) {
  return Request("Ext_LoginToInnerChannel", {{"ExtCode", ExtCode}, {"ChannelNo", Num(ChannelNo)}})
             ? form_.GetValue("Result")
             : ServerErrorText();
}
std::string TApp::Ext_LoginToOutLineCode(const std::string& ExtCode, const std::string& OutLineCode) {
  return Request("Ext_LoginToOutLineCode", {{"ExtCode", ExtCode}, {"OutLineCode", OutLineCode}})
             ? form_.GetValue("Result")
             : ServerErrorText();
}
std::string TApp::Ext_Logout(const std::string& ExtCode) {
  return Request("Ext_Logout", {{"ExtCode", ExtCode}}) ? form_.GetValue("Result") : ServerErrorText();
}

// Commands return nothing, and no reply is read here.
void TApp::Ext_AnswerCall(const std::string& ExtCode) { Command("Ext_AnswerCall", {{"ExtCode", ExtCode}}); }
void TApp::Ext_DropCall(const std::string& ExtCode) { Command("Ext_DropCall", {{"ExtCode", ExtCode}}); }
void TApp::Ext_MakeCall(const std::string& ExtCode, const std::string& DestCode) {
  Command("Ext_MakeCall", {{"ExtCode", ExtCode}, {"DestCode", DestCode}});
}
void TApp::Ext_Monitor(const std::string& ExtCode, const std::string& DestCode) {
  Command("Ext_Monitor", {{"ExtCode", ExtCode}, {"DestCode", DestCode}});
}
void TApp::Ext_ForceInsert(const std::string& ExtCode, const std::string& DestCode) {
  Command("Ext_ForceInsert", {{"ExtCode", ExtCode}, {"DestCode", DestCode}});
}
void TApp::Ext_ForceDropCall(const std::string& ExtCode, const std::string& DestCode) {
  Command("Ext_ForceDropCall", {{"ExtCode", ExtCode}, {"DestCode", DestCode}});
}
void TApp::Ext_PickUp(const std::string& ExtCode, const std::string& DestCode) {
  Command("Ext_PickUp", {{"ExtCode", ExtCode}, {"DestCode", DestCode}});
}
void TApp::Ext_TransferCall(const std::string& ExtCode, const std::string& DestCode, const std::string& CallData,
                            const std::string& Options) {
  Command("Ext_TransferCall", {{"ExtCode", ExtCode}, {"DestCode", DestCode}, {"CallData", CallData}, {"Options", Options}});
}
void TApp::Ext_CancelTransfer(const std::string& ExtCode) { Command("Ext_CancelTransfer", {{"ExtCode", ExtCode}}); }
void TApp::Ext_ThreeParty(const std::string& ExtCode) { Command("Ext_ThreeParty", {{"ExtCode", ExtCode}}); }
void TApp::Ext_SendMessage(const std::string& ExtCode, const std::string& DestCode, const std::string& Message) {
  Command("Ext_SendMessage", {{"ExtCode", ExtCode}, {"DestCode", DestCode}, {"Message", Message}});
}
void TApp::Ext_PlayVoice(const std::string& ExtCode, const std::string& VoiceContext) {
  Command("Ext_PlayVoice", {{"ExtCode", ExtCode}, {"VoiceContext", VoiceContext}});
}
void TApp::Ext_StopPlayVoice(const std::string& ExtCode) { Command("Ext_StopPlayVoice", {{"ExtCode", ExtCode}}); }

// Requests whose answers are ignored; queue membership in the model is not touched by them.
void TApp::Ext_RegQueue(const std::string& ExtCode, const std::string& QueueList) {
  Request("Ext_RegQueue", {{"ExtCode", ExtCode}, {"QueueList", QueueList}});
}
void TApp::Ext_UnRegQueue(const std::string& ExtCode, const std::string& QueueList) {
  Request("Ext_UnRegQueue", {{"ExtCode", ExtCode}, {"QueueList", QueueList}});
}
void TApp::Ext_CheckInQueue(const std::string& ExtCode) { Request("Ext_CheckInQueue", {{"ExtCode", ExtCode}}); }
void TApp::Ext_CheckOutQueue(const std::string& ExtCode) { Request("Ext_CheckOutQueue", {{"ExtCode", ExtCode}}); }
void TApp::Ext_SetRelive(const std::string& ExtCode, const std::string& IVRCode, const std::string& CallData) {
  Request("Ext_SetRelive", {{"ExtCode", ExtCode}, {"IVRCode", IVRCode}, {"CallData", CallData}});
}

// ---- Queues -----------------------------------------------------------------------------------

std::string TApp::Queue_GetCodeList(const std::string& Separator) {
  return Request("Queue_GetCodeList", {{"Separator", Separator}}) ? form_.GetValue("Result") : std::string();
}
// The code is checked against the model first, so a held queue is refused without a request.
std::string TApp::Queue_Assign(const std::string& QueueCode) {
  return Assign("Queue_Assign", {{"QueueCode", QueueCode}}, model_.FindQueue(QueueCode) != nullptr, "队列已经绑定！",
                &TLinkModel::AddQueueFrom);
}
void TApp::Queue_Deassign(const std::string& QueueCode) {
  // Removed once an answer came, whatever its Result.
  if (Request("Queue_Deassign", {{"QueueCode", QueueCode}})) model_.RemoveQueue(QueueCode);
}
std::string TApp::Queue_GetQueueName(const std::string& c) {
  return Field(model_.FindQueue(c), &TQueue::QueueName, std::string());
}
// The counts come from the model, where they equal the list lengths.
int32_t TApp::Queue_GetExtCount(const std::string& c) { return Field(model_.FindQueue(c), &TQueue::ExtCount, 0); }
int32_t TApp::Queue_GetUserCount(const std::string& c) { return Field(model_.FindQueue(c), &TQueue::UserCount, 0); }
std::string TApp::Queue_GetExtCodeList(const std::string& QueueCode, const std::string& Separator) {
  const TQueue* q = model_.FindQueue(QueueCode);
  if (q == nullptr) return std::string();
  // Extension codes in the model's list order. For example, extensions 801 and 802 with separator
  // ";" give "801;802".
  return Join(q->ExtList, Separator, [](const TQueueExt& x) -> const std::string& { return x.ExtCode; });
}
std::string TApp::Queue_GetUserIDList(const std::string& QueueCode, const std::string& Separator) {
  const TQueue* q = model_.FindQueue(QueueCode);
  if (q == nullptr) return std::string();
  return Join(q->UserList, Separator, [](const TQueueUser& u) -> const std::string& { return u.UserID; });
}

namespace {
// A null queue passes through as a null list, so a missing queue or user both fall back in Field.
const TQueueUser* FindUser(const TQueue* q, const std::string& id) {
  return FindEntry(q != nullptr ? &q->UserList : nullptr, &TQueueUser::UserID, id);
}
const TMeetingRoomMember* FindMember(const TMeetingRoom* m, const std::string& id) {
  return FindEntry(m != nullptr ? &m->MemberList : nullptr, &TMeetingRoomMember::MemberID, id);
}
}  // namespace

std::string TApp::Queue_GetUserInfo_Code(const std::string& QueueCode, const std::string& UserID) {
  // Empty text when either the queue or the user is not held.
  return Field(FindUser(model_.FindQueue(QueueCode), UserID), &TQueueUser::UserCode, std::string());
}
int32_t TApp::Queue_GetUserInfo_Role(const std::string& QueueCode, const std::string& UserID) {
  return Field(FindUser(model_.FindQueue(QueueCode), UserID), &TQueueUser::UserRole, 0);
}
std::string TApp::Queue_GetUserInfo_EnterTime(const std::string& QueueCode, const std::string& UserID) {
  return Field(FindUser(model_.FindQueue(QueueCode), UserID), &TQueueUser::UserEnterTime, std::string());
}

// ---- Meeting rooms ----------------------------------------------------------------------------

std::string TApp::MeetingRoom_GetCodeList(const std::string& Separator) {
  return Request("MeetingRoom_GetCodeList", {{"Separator", Separator}}) ? form_.GetValue("Result") : std::string();
}
// Refused locally when the room is held already; the password is wiped with the form after the
// request.
std::string TApp::MeetingRoom_Assign(const std::string& MeetingRoomCode, const std::string& MeetingRoomPassword) {
  return Assign("MeetingRoom_Assign", {{"MeetingRoomCode", MeetingRoomCode}, {"MeetingRoomPassword", MeetingRoomPassword}},
                model_.FindMeetingRoom(MeetingRoomCode) != nullptr, "会议室已经绑定！", &TLinkModel::AddMeetingRoomFrom);
}
void TApp::MeetingRoom_Deassign(const std::string& MeetingRoomCode) {
  // The room is removed once an answer came, whatever its Result.
  if (Request("MeetingRoom_Deassign", {{"MeetingRoomCode", MeetingRoomCode}})) {
    model_.RemoveMeetingRoom(MeetingRoomCode);
  }
}
std::string TApp::MeetingRoom_GetMeetingRoomName(const std::string& c) {
  return Field(model_.FindMeetingRoom(c), &TMeetingRoom::MeetingRoomName, std::string());
}
int32_t TApp::MeetingRoom_GetMeetingRoomMode(const std::string& c) {
  return Field(model_.FindMeetingRoom(c), &TMeetingRoom::MeetingRoomMode, 0);
}
std::string TApp::MeetingRoom_GetMeetingRoomMemberIDList(const std::string& MeetingRoomCode,
                                                         const std::string& Separator) {
  const TMeetingRoom* m = model_.FindMeetingRoom(MeetingRoomCode);
  if (m == nullptr) return std::string();
  // Member IDs in the model's list order, joined by Join's rule.
  return Join(m->MemberList, Separator, [](const TMeetingRoomMember& p) -> const std::string& { return p.MemberID; });
}
std::string TApp::MeetingRoom_GetMeetingRoomInfo_MemberCode(const std::string& c, const std::string& id) {
  // Both the room and the member are looked up; if either is missing, the fallback is returned.
  return Field(FindMember(model_.FindMeetingRoom(c), id), &TMeetingRoomMember::MemberCode, std::string());
}
int32_t TApp::MeetingRoom_GetMeetingRoomInfo_MemberType(const std::string& c, const std::string& id) {
  return Field(FindMember(model_.FindMeetingRoom(c), id), &TMeetingRoomMember::MemberType, 0);
}
int32_t TApp::MeetingRoom_GetMeetingRoomInfo_MemberRole(const std::string& c, const std::string& id) {
  return Field(FindMember(model_.FindMeetingRoom(c), id), &TMeetingRoomMember::MemberRole, 0);
}
std::string TApp::MeetingRoom_GetMeetingRoomInfo_EnterTime(const std::string& c, const std::string& id) {
  return Field(FindMember(model_.FindMeetingRoom(c), id), &TMeetingRoomMember::EnterTime, std::string());
}
std::string TApp::MeetingRoom_GetMeetingRoomInfo_ChannelData(const std::string& c, const std::string& id) {
  return Field(FindMember(model_.FindMeetingRoom(c), id), &TMeetingRoomMember::ChannelData, std::string());
}
// The timeout, in seconds, is sent as decimal text in the "TimeOut" field.
void TApp::MeetingRoom_MakeCall(const std::string& MeetingRoomCode, const std::string& DestCode, int32_t secTimeOut) {
  Command("MeetingRoom_MakeCall",
          {{"MeetingRoomCode", MeetingRoomCode}, {"DestCode", DestCode}, {"TimeOut", Num(secTimeOut)}});
}
void TApp::MeetingRoom_ClearMember(const std::string& MeetingRoomCode) {
  Command("MeetingRoom_ClearMember", {{"MeetingRoomCode", MeetingRoomCode}});
}
void TApp::MeetingRoom_DeleteMember(const std::string& MeetingRoomCode, const std::string& MemberID) {
  Command("MeetingRoom_DeleteMember", {{"MeetingRoomCode", MeetingRoomCode}, {"MemberID", MemberID}});
}
void TApp::MeetingRoom_LetSpeak(const std::string& MeetingRoomCode, const std::string& MemberID) {
  Command("MeetingRoom_LetSpeak", {{"MeetingRoomCode", MeetingRoomCode}, {"MemberID", MemberID}});
}
void TApp::MeetingRoom_StopSpeak(const std::string& MeetingRoomCode, const std::string& MemberID) {
  Command("MeetingRoom_StopSpeak", {{"MeetingRoomCode", MeetingRoomCode}, {"MemberID", MemberID}});
}
void TApp::MeetingRoom_MoveMember(const std::string& MeetingRoomCode, const std::string& MemberID,
                                  const std::string& NewMeetingRoomCode) {
  Command("MeetingRoom_MoveMember",
          {{"MeetingRoomCode", MeetingRoomCode}, {"MemberID", MemberID}, {"NewMeetingRoomCode", NewMeetingRoomCode}});
}

// ---- Trunk channels ---------------------------------------------------------------------------

std::string TApp::Trunk_GetChannelNoList(const std::string& Separator) {
  // Empty text when no answer came.
  return Request("Trunk_GetChannelNoList", {{"Separator", Separator}}) ? form_.GetValue("Result") : std::string();
}
std::string TApp::Trunk_Assign(int32_t ChannelNo) {
  // The channel number goes out as decimal text, and the model is checked by number first.
  return Assign("Trunk_Assign", {{"ChannelNo", Num(ChannelNo)}}, model_.FindTrunk(ChannelNo) != nullptr, "中继已经绑定！",
                &TLinkModel::AddTrunkFrom);
}
void TApp::Trunk_Deassign(int32_t ChannelNo) {
  // Removed by channel number once an answer came.
  if (Request("Trunk_Deassign", {{"ChannelNo", Num(ChannelNo)}})) model_.RemoveTrunk(ChannelNo);
}
// An unbound trunk reads state 0, not -1 as an extension's call state does.
int32_t TApp::Trunk_GetChannelState(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::CallState, 0); }
std::string TApp::Trunk_GetChannelCode(int32_t n) {
  return Field(model_.FindTrunk(n), &TTrunk::ChannelCode, std::string());
}
int32_t TApp::Trunk_GetChannelRole(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::ChannelRole, 0); }
std::string TApp::Trunk_GetCallSessionID(int32_t n) {
  return Field(model_.FindTrunk(n), &TTrunk::CallSessionID, std::string());
}
int32_t TApp::Trunk_GetCallDirect(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::CallDirect, 0); }
std::string TApp::Trunk_GetANI(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::ANI, std::string()); }
std::string TApp::Trunk_GetDNIS(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::DNIS, std::string()); }
std::string TApp::Trunk_GetCallTime(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::CallTime, std::string()); }
std::string TApp::Trunk_GetConnectTime(int32_t n) {
  return Field(model_.FindTrunk(n), &TTrunk::ConnectTime, std::string());
}
std::string TApp::Trunk_GetOtherCode(int32_t n) {
  return Field(model_.FindTrunk(n), &TTrunk::OtherCode, std::string());
}
int32_t TApp::Trunk_GetOtherRole(int32_t n) { return Field(model_.FindTrunk(n), &TTrunk::OtherRole, 0); }

// ---- IVR channels -----------------------------------------------------------------------------

std::string TApp::IVR_GetChannelNoList(const std::string& Separator) {
  // Empty text when no answer came.
  return Request("IVR_GetChannelNoList", {{"Separator", Separator}}) ? form_.GetValue("Result") : std::string();
}
std::string TApp::IVR_Assign(int32_t ChannelNo) {
  // Refused locally when that channel is already held; otherwise the record is added from the
  // reply.
  return Assign("IVR_Assign", {{"ChannelNo", Num(ChannelNo)}}, model_.FindIVR(ChannelNo) != nullptr, "IVR已经绑定！",
                &TLinkModel::AddIVRFrom);
}
void TApp::IVR_Deassign(int32_t ChannelNo) {
  // Removed by channel number once an answer came, whatever its Result.
  if (Request("IVR_Deassign", {{"ChannelNo", Num(ChannelNo)}})) model_.RemoveIVR(ChannelNo);
}
// An unbound IVR channel reads 0 for its numbers and empty text for its texts.
int32_t TApp::IVR_GetCallState(int32_t n) { return Field(model_.FindIVR(n), &TIVR::CallState, 0); }
std::string TApp::IVR_GetCallInfo_CallSessionID(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::CallSessionID, std::string());
}
int32_t TApp::IVR_GetCallInfo_CallIndex(int32_t n) { return Field(model_.FindIVR(n), &TIVR::CallIndex, 0); }
int32_t TApp::IVR_GetCallInfo_CallDirect(int32_t n) { return Field(model_.FindIVR(n), &TIVR::CallDirect, 0); }
std::string TApp::IVR_GetCallInfo_OtherANI(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::OtherANI, std::string());
}
std::string TApp::IVR_GetCallInfo_OtherDNIS(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::OtherDNIS, std::string());
}
std::string TApp::IVR_GetCallInfo_CallTime(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::CallTime, std::string());
}
std::string TApp::IVR_GetCallInfo_ConnectTime(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::ConnectTime, std::string());
}
std::string TApp::IVR_GetCallInfo_OtherCode(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::OtherCode, std::string());
}
int32_t TApp::IVR_GetCallInfo_OtherRole(int32_t n) { return Field(model_.FindIVR(n), &TIVR::OtherRole, 0); }
std::string TApp::IVR_GetCallInfo_TransferCode(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::TransferCode, std::string());
}
int32_t TApp::IVR_GetCallInfo_TransferRole(int32_t n) { return Field(model_.FindIVR(n), &TIVR::TransferRole, 0); }
std::string TApp::IVR_GetCallInfo_CallData(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::CallData, std::string());
}
std::string TApp::IVR_GetCallInfo_IVRCode(int32_t n) {
  return Field(model_.FindIVR(n), &TIVR::IVRCode, std::string());
}

}  // namespace dunvel
