/*
 * Simulates a call centre's link service: a model of extensions, queues, meeting rooms, trunk and
 * IVR channels, server cookies and a file folder, all guarded by the single mutex mu_. The Put
 * methods build the model, and setters change the connect refusal, the file folder, the read chunk
 * size and a disk limit while clients are served. Install registers Handle for every request name
 * in kRequests and a no-reply handler for every name in kCommands. Handle then picks a branch from
 * the name after "Link.", fills the reply, and always sets "Result", which is empty on success.
 * File contents travel base64-encoded in both directions.
 */
#include "call_centre.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "platform/win/paths.h"

namespace ccserver {

namespace fs = std::filesystem;

namespace {

using Fields = CallCentre::Fields;

// Each name is registered as "Link." + name and answered by Handle. A name added here with no
// branch in Handle is still acknowledged, with an empty Result.
const char* const kRequests[] = {
    "Link_ConnectServer",   "Link_ReadServerCookie",  "Link_WriteServerCookie",
    "Link_WriteFile",       "Link_ReadFile",          "Ext_GetCodeList",
    "Queue_GetCodeList",    "MeetingRoom_GetCodeList", "Trunk_GetChannelNoList",
    "IVR_GetChannelNoList", "Ext_LoginToInnerChannel", "Ext_LoginToOutLineCode",
    "Ext_Logout",           "Ext_SetLogoutOnLinkDisconnected", "Ext_SetExtName",
    "Ext_SetExtWorkNo",     "Ext_SetExtCaller",       "Ext_SetExtDoNotDisturb",
    "Ext_SetCallInfo_OtherChannelData", "Ext_RegQueue", "Ext_UnRegQueue",
    "Ext_CheckInQueue",     "Ext_CheckOutQueue",      "Ext_SetRelive",
    "Ext_Assign",           "Queue_Assign",           "MeetingRoom_Assign",
    "Trunk_Assign",         "IVR_Assign",             "Ext_Deassign",
    "Queue_Deassign",       "MeetingRoom_Deassign",   "Trunk_Deassign",
    "IVR_Deassign",
};

// Registered with a handler that returns false. Per Install's comment, the server records these
// and sends no reply.
const char* const kCommands[] = {
    "Ext_AnswerCall",       "Ext_DropCall",           "Ext_MakeCall",        "Ext_Monitor",
    "Ext_ForceInsert",      "Ext_ForceDropCall",      "Ext_PickUp",          "Ext_TransferCall",
    "Ext_CancelTransfer",   "Ext_ThreeParty",         "Ext_SendMessage",     "Ext_PlayVoice",
    "Ext_StopPlayVoice",    "MeetingRoom_MakeCall",   "MeetingRoom_ClearMember", "MeetingRoom_DeleteMember",
    "MeetingRoom_LetSpeak", "MeetingRoom_StopSpeak",  "MeetingRoom_MoveMember",
};

// Literal texts are written in UTF-8 and converted to the ANSI code page, which is how replies
// travel.
std::string Gbk(const char* utf8) { return platform::win::Utf8ToAnsi(utf8); }

// Replaces the first field with this name in place; otherwise the field is added at the end. Field
// order is therefore kept, and replies list fields in the order of the defaults.
void Put(Fields& fields, const std::string& name, const std::string& value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = value;
      return;
    }
  }
  fields.emplace_back(name, value);
}

// A missing name gives an empty string, the same as a field whose value is empty.
std::string Get(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::string();
}

// `base` is taken by value and returned changed. Override fields replace defaults in place, and
// new names go at the end: merging {"ExtName","x"} into ExtensionDefaults leaves ExtName second.
Fields Merge(Fields base, const Fields& over) {
  for (const auto& [n, v] : over) Put(base, n, v);
  return base;
}

// Every extension starts with all of these fields, so Ext_Assign returns all of them even when the
// model sets only a few.
Fields ExtensionDefaults() {
  return {{"ExtWorkNo", ""},     {"ExtName", ""},       {"ExtCaller", ""},         {"ExtType", "1"},
          {"CallState", "0"},    {"CallDirect", "0"},   {"DoNotDisturb", "0"},     {"LoginMode", "None"},
          {"LastCallResult", "0"}, {"ANI", ""},         {"DNIS", ""},              {"ChannelData", ""},
          {"OtherANI", ""},      {"OtherDNIS", ""},     {"OtherChannelData", ""},  {"CallSessionID", ""},
          {"CallIndex", "0"},    {"CallTime", ""},      {"ConnectTime", ""},       {"RecordFile", ""},
          {"OtherCode", ""},     {"OtherRole", "0"},    {"TransferCode", ""},      {"TransferRole", "0"},
          {"CallData", ""}};
}

Fields TrunkDefaults() {
  return {{"CallState", "0"}, {"ChannelCode", ""}, {"ChannelRole", "0"}, {"CallSessionID", ""},
          {"CallDirect", "0"}, {"ANI", ""},        {"DNIS", ""},         {"ChannelData", ""},
          {"CallTime", ""},   {"ConnectTime", ""}, {"OtherCode", ""},    {"OtherRole", "0"}};
}

Fields IVRDefaults() {
  return {{"CallState", "0"}, {"CallDirect", "0"}, {"CallSessionID", ""}, {"CallIndex", "0"},
          {"OtherANI", ""},   {"OtherDNIS", ""},   {"OtherChannelData", ""}, {"CallTime", ""},
          {"ConnectTime", ""}, {"OtherCode", ""},  {"OtherRole", "0"},   {"TransferCode", ""},
          {"TransferRole", "0"}, {"CallData", ""}, {"IVRCode", ""}};
}

// Puts the separator before each item once `out` is non-empty. Extensions 8001, 8002 and 8003 with
// "|" give "8001|8002|8003", and an empty list gives "".
template <class List, class Key>
std::string Join(const List& list, const std::string& separator, Key key) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += separator;
    out += key(item);
  }
  return out;
}

// Empty parts are dropped: ",100,,200," splits into {"100", "200"}, and an empty text gives an
// empty list.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(by, start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// For example, ("ExtList", 0, "ExtCode") gives "ExtList[0].ExtCode", the key form used for list
// entries in replies.
std::string Indexed(const char* list, size_t i, const char* field) {
  return std::string(list) + "[" + std::to_string(i) + "]." + field;
}

// Local time as "YYYY-MM-DD HH:MM:SS", 19 characters, which fit in the 32-byte buffer.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// ---- base64 -----------------------------------------------------------------------------------

std::string Base64Encode(const std::string& bytes) {
  // Standard alphabet with '=' padding. Each group of up to 3 bytes is packed into 24 bits and
  // gives n + 1 digits, then '=' up to 4. "M" (0x4D) gives group 0x4D0000, whose digits are 19 and
  // 16, so the output is "TQ==".
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves exactly the output length: 4 characters for every started group of 3 bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// Skips any character outside the alphabet, '=' and line breaks included, so malformed text
// decodes to something instead of failing. Leftover bits fewer than 8 are dropped.
std::string Base64Decode(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;
    }
    // Only the low bits + 8 bits of acc (at most 14) are ever read, so bits shifted out of the top
    // do not matter. For "TQ", acc becomes 19<<6|16 = 0x4D0 with bits 12; 12 >= 8 leaves bits 4,
    // and the byte emitted is 0x4D0 >> 4 = 0x4D.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// ---- Model ------------------------------------------------------------------------------------

void CallCentre::PutExtension(const std::string& code, const std::string& password, const Fields& fields) {
  // Putting a code that already exists replaces the whole record, so its fields go back to the
  // defaults plus the new ones. New codes are added at the end, which sets the order
  // Ext_GetCodeList reports.
  std::lock_guard<std::mutex> g(mu_);
  Extension e{code, password, Merge(ExtensionDefaults(), fields)};
  if (Extension* old = FindExt(code)) {
    *old = std::move(e);
  } else {
    exts_.push_back(std::move(e));
  }
}

void CallCentre::PutQueue(const std::string& code, const std::string& name, std::vector<QueueExt> exts,
                          std::vector<QueueUser> users) {
  std::lock_guard<std::mutex> g(mu_);
  Queue q{code, name, std::move(exts), std::move(users)};
  if (Queue* old = FindQueue(code)) {
    *old = std::move(q);
  } else {
    queues_.push_back(std::move(q));
  }
}

void CallCentre::PutMeetingRoom(const std::string& code, const std::string& name, const std::string& password,
                                std::vector<Member> members) {
  std::lock_guard<std::mutex> g(mu_);
  // A room always starts in mode 0 and keeps the members it is given.
  Room r{code, name, password, 0, std::move(members)};
  if (Room* old = FindRoom(code)) {
    *old = std::move(r);
  } else {
    rooms_.push_back(std::move(r));
  }
}

// Trunk and IVR channels are added without a duplicate check. With two channels of one number,
// Trunk_Assign and IVR_Assign answer from the first.
void CallCentre::PutTrunk(int32_t no, const Fields& fields) {
  std::lock_guard<std::mutex> g(mu_);
  trunks_.push_back(Channel{no, Merge(TrunkDefaults(), fields)});
}

void CallCentre::PutIVR(int32_t no, const Fields& fields) {
  std::lock_guard<std::mutex> g(mu_);
  ivrs_.push_back(Channel{no, Merge(IVRDefaults(), fields)});
}

// Each Put call takes the lock itself, which is why this method does not. The demo extensions and
// room have empty passwords, so their Assign requests accept any password.
void CallCentre::PutDemoModel() {
  PutExtension("8001", "", {{"ExtName", Gbk("张三")}, {"ExtWorkNo", "1001"}});
  PutExtension("8002", "", {{"ExtName", Gbk("李四")}, {"ExtWorkNo", "1002"}});
  PutExtension("8003", "", {{"ExtName", Gbk("王五")}, {"ExtWorkNo", "1003"}});
  PutQueue("100", Gbk("销售"), {{"8001", 1}, {"8002", 2}});
  PutQueue("200", Gbk("服务"), {{"8003", 1}});
  PutMeetingRoom("1", Gbk("会议室一"), "");
  PutTrunk(1, {{"ChannelCode", "T1"}});
  PutTrunk(2, {{"ChannelCode", "T2"}});
  PutIVR(1, {{"IVRCode", "welcome"}});
  PutIVR(2, {{"IVRCode", "welcome"}});
}

// Gives an empty string both for an unknown extension and for a field it does not have.
std::string CallCentre::ExtensionField(const std::string& code, const std::string& field) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : exts_) {
    if (e.code == code) return Get(e.fields, field);
  }
  return std::string();
}

std::vector<std::string> CallCentre::QueueExtCodes(const std::string& code) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> codes;
  for (const auto& q : queues_) {
    if (q.code != code) continue;
    for (const auto& x : q.exts) codes.push_back(x.code);
  }
  return codes;
}

void CallCentre::SetClientIP(const std::string& ip) {
  std::lock_guard<std::mutex> g(mu_);
  clientIP_ = ip;
}

void CallCentre::SetConnectRefusal(const std::string& result, const std::string& updateFile,
                                   const std::string& updateContent) {
  std::lock_guard<std::mutex> g(mu_);
  refusal_ = result;
  updateFile_ = updateFile;
  updateContent_ = updateContent;
}

void CallCentre::SetFilesFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(mu_);
  folder_ = folder;
  std::error_code ec;
  // Errors are kept in `ec` and not reported. A folder that cannot be made shows up later as
  // failed file writes and missing files.
  if (!folder_.empty()) fs::create_directories(folder_, ec);
}

void CallCentre::SetReadChunk(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // 0 is raised to 1, so a read always returns at least one byte while data remains.
  readChunk_ = bytes > 0 ? bytes : 1;
}

void CallCentre::SetFilesLimit(uintmax_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  filesLimit_ = bytes;
}

// Returns a copy made under the lock, so the caller can read it while requests keep changing the
// store.
std::map<std::string, std::string> CallCentre::Cookies() const {
  std::lock_guard<std::mutex> g(mu_);
  return cookies_;
}

// The Find methods do not lock: every caller already holds mu_. The pointers they return stay
// valid only until the next push_back on that vector.
CallCentre::Extension* CallCentre::FindExt(const std::string& code) {
  for (auto& e : exts_) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

CallCentre::Queue* CallCentre::FindQueue(const std::string& code) {
  for (auto& q : queues_) {
    if (q.code == code) return &q;
  }
  return nullptr;
}

CallCentre::Room* CallCentre::FindRoom(const std::string& code) {
  for (auto& r : rooms_) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

// ---- Requests ---------------------------------------------------------------------------------

void CallCentre::Install(Server& server) {
  for (const char* op : kRequests) {
    // The handlers capture `this`, so the CallCentre must outlive the server's use of them.
    server.SetHandler(std::string("Link.") + op, [this](const Message& req, Message& reply) { return Handle(req, reply); });
  }
  // Commands are recorded by the server and get no answer.
  for (const char* op : kCommands) {
    server.SetHandler(std::string("Link.") + op, [](const Message&, Message&) { return false; });
  }
}

bool CallCentre::Handle(const Message& req, Message& reply) {
  std::lock_guard<std::mutex> g(mu_);
  // Every name registered in Install starts with "Link.", so the 5-character cut always yields the
  // bare request name.
  const std::string op = req.GetValue("MessageName").substr(5);  // after "Link."
  const std::string extCode = req.GetValue("ExtCode");
  // The reply's name is the request name plus "Return"; the server matches replies to requests by
  // this name.
  reply.SetValue("MessageName", req.GetValue("MessageName") + "Return");
  std::string result;
  auto noExt = [&] { return Gbk("分机不存在"); };
  if (op == "Link_ConnectServer") {
    result = Connect(req, reply);
  } else if (op == "Link_ReadServerCookie") {
    // An unknown cookie gives an empty Result, the same as a cookie stored empty.
    auto it = cookies_.find(req.GetValue("CookieName"));
    result = it == cookies_.end() ? std::string() : it->second;
  } else if (op == "Link_WriteServerCookie") {
    // Writing a cookie overwrites any earlier value under that name and is acknowledged with an
    // empty Result.
    cookies_[req.GetValue("CookieName")] = req.GetValue("Value");
  } else if (op == "Link_WriteFile" || op == "Link_ReadFile") {
    result = Files(op, req, reply);
  } else if (op == "Ext_GetCodeList") {
    result = Join(exts_, req.GetValue("Separator"), [](const Extension& e) { return e.code; });
  } else if (op == "Queue_GetCodeList") {
    result = Join(queues_, req.GetValue("Separator"), [](const Queue& q) { return q.code; });
  } else if (op == "MeetingRoom_GetCodeList") {
    result = Join(rooms_, req.GetValue("Separator"), [](const Room& r) { return r.code; });
  } else if (op == "Trunk_GetChannelNoList") {
    result = Join(trunks_, req.GetValue("Separator"), [](const Channel& c) { return std::to_string(c.no); });
  } else if (op == "IVR_GetChannelNoList") {
    result = Join(ivrs_, req.GetValue("Separator"), [](const Channel& c) { return std::to_string(c.no); });
  } else if (op == "Ext_Assign") {
    Extension* e = FindExt(extCode);
    if (e == nullptr) {
      result = noExt();
    } else if (!e->password.empty() && e->password != req.GetValue("ExtPassword")) {
      result = Gbk("密码错误");
    } else {
      reply.SetValue("ExtCode", e->code);
      // The reply carries the extension's password and then every field, in the model's order.
      reply.SetValue("ExtPassWD", e->password);
      for (const auto& [n, v] : e->fields) reply.SetValue(n, v);
    }
  } else if (op == "Queue_Assign") {
    if (const Queue* q = FindQueue(req.GetValue("QueueCode"))) {
      reply.SetValue("QueueCode", q->code);
      reply.SetValue("QueueName", q->name);
      reply.SetValue("ExtCount", std::to_string(q->exts.size()));
      for (size_t i = 0; i < q->exts.size(); ++i) {
        reply.SetValue(Indexed("ExtList", i, "ExtCode"), q->exts[i].code);
        reply.SetValue(Indexed("ExtList", i, "Pri"), std::to_string(q->exts[i].pri));
      }
      reply.SetValue("UserCount", std::to_string(q->users.size()));
      for (size_t i = 0; i < q->users.size(); ++i) {
        reply.SetValue(Indexed("UserList", i, "UserID"), q->users[i].id);
        reply.SetValue(Indexed("UserList", i, "UserCode"), q->users[i].code);
        reply.SetValue(Indexed("UserList", i, "UserRole"), std::to_string(q->users[i].role));
        reply.SetValue(Indexed("UserList", i, "UserEnterTime"), q->users[i].enterTime);
      }
    } else {
      result = Gbk("队列不存在");
    }
  } else if (op == "MeetingRoom_Assign") {
    const Room* r = FindRoom(req.GetValue("MeetingRoomCode"));
    if (r == nullptr) {
      result = Gbk("会议室不存在");
    } else if (!r->password.empty() && r->password != req.GetValue("MeetingRoomPassword")) {
      result = Gbk("密码错误");
    } else {
      reply.SetValue("MeetingRoomCode", r->code);
      reply.SetValue("MeetingRoomName", r->name);
      reply.SetValue("MeetingRoomMode", std::to_string(r->mode));
      reply.SetValue("MemberCount", std::to_string(r->members.size()));
      for (size_t i = 0; i < r->members.size(); ++i) {
        const Member& m = r->members[i];
        reply.SetValue(Indexed("MemberList", i, "MemberID"), m.id);
        reply.SetValue(Indexed("MemberList", i, "MemberCode"), m.code);
        reply.SetValue(Indexed("MemberList", i, "MemberRole"), std::to_string(m.role));
        reply.SetValue(Indexed("MemberList", i, "MemberType"), std::to_string(m.type));
        reply.SetValue(Indexed("MemberList", i, "EnterTime"), m.enterTime);
        reply.SetValue(Indexed("MemberList", i, "ChannelData"), m.channelData);
      }
    }
  } else if (op == "Trunk_Assign" || op == "IVR_Assign") {
    const auto& list = op == "Trunk_Assign" ? trunks_ : ivrs_;
    // The result starts as the not-found text and is cleared only when a channel with this number
    // exists.
    const int32_t no = platform::win::ParseInt32Saturating(req.GetValue("ChannelNo"), -1);
    result = Gbk("通道不存在");
    for (const auto& c : list) {
      if (c.no != no) continue;
      result.clear();
      reply.SetValue("ChannelNo", std::to_string(c.no));
      for (const auto& [n, v] : c.fields) reply.SetValue(n, v);
      break;
    }
  } else if (op.rfind("Ext_", 0) == 0 && op.find("Deassign") == std::string::npos) {
    // The extension's own requests.
    Extension* e = FindExt(extCode);
    if (e == nullptr) {
      result = noExt();
    } else if (op == "Ext_LoginToInnerChannel") {
      Put(e->fields, "LoginMode", "Inner");
    } else if (op == "Ext_LoginToOutLineCode") {
      Put(e->fields, "LoginMode", "OutLine");
    } else if (op == "Ext_Logout") {
      Put(e->fields, "LoginMode", "None");
    } else if (op == "Ext_SetExtName" || op == "Ext_SetExtWorkNo" || op == "Ext_SetExtCaller" ||
               op == "Ext_SetExtDoNotDisturb") {
      // substr(7) removes "Ext_Set", so "Ext_SetExtName" writes "ExtName". DoNotDisturb is named
      // directly because the cut would give "ExtDoNotDisturb".
      Put(e->fields, op == "Ext_SetExtDoNotDisturb" ? "DoNotDisturb" : op.substr(7), req.GetValue("Value"));
    } else if (op == "Ext_SetCallInfo_OtherChannelData") {
      Put(e->fields, "OtherChannelData", req.GetValue("Value"));
      result = req.GetValue("Value");  // what the client keeps
    } else if (op == "Ext_RegQueue" || op == "Ext_UnRegQueue") {
      // Unknown queue codes are skipped. The extension is removed first, so registering twice adds
      // no duplicate; registering always puts it at the end of the queue with priority 0.
      for (const std::string& code : Split(req.GetValue("QueueList"), ',')) {
        Queue* q = FindQueue(code);
        if (q == nullptr) continue;
        std::erase_if(q->exts, [&](const QueueExt& x) { return x.code == extCode; });
        if (op == "Ext_RegQueue") q->exts.push_back(QueueExt{extCode, 0});
      }
    }
  }
  // Deassigns, check-ins and the rest are acknowledged with an empty "Result".
  reply.SetValue("Result", result);
  // True means a reply is sent. Every request reaches this line, including those that failed with
  // a non-empty Result.
  return true;
}

std::string CallCentre::Connect(const Message& req, Message& reply) {
  // The version is checked before the refusal, so a wrong version is reported even while connects
  // are refused.
  if (req.GetValue("Version") != "2.0") return "version 2.0 expected";
  // While a refusal is set, no connect succeeds. The update file is attached only when a file name
  // was given with the refusal.
  if (!refusal_.empty()) {
    if (!updateFile_.empty()) {
      reply.SetValue("Data", Base64Encode(updateContent_));
      reply.SetValue("FileName", updateFile_);
    }
    return refusal_;
  }
  // ClientIP is whatever SetClientIP last stored, or empty if it was never called.
  reply.SetValue("ClientIP", clientIP_);
  reply.SetValue("CurrentTime", Now());
  return std::string();
}

// Names arrive in the ANSI code page and are checked as UTF-8. Without a folder, or for a name
// that is not a bare file name, the empty result makes Files answer with its invalid-name text.
std::string CallCentre::FilePath(const std::string& name) const {
  const std::string utf8 = platform::win::AnsiToUtf8(name);
  if (folder_.empty() || !platform::win::IsBareFileName(utf8) || utf8 == ".") return std::string();
  return (fs::path(folder_) / utf8).string();
}

// Counts only regular files directly in the folder and skips any whose size cannot be read; a
// missing folder counts 0.
uintmax_t CallCentre::FolderBytes() const {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    std::error_code sizeEc;
    if (entry.is_regular_file(sizeEc)) {
      const uintmax_t size = entry.file_size(sizeEc);
      if (!sizeEc) total += size;
    }
  }
  return total;
}

std::string CallCentre::Files(const std::string& op, const Message& req, Message& reply) {
  const std::string path = FilePath(req.GetValue("FileName"));
  if (path.empty()) return Gbk("文件名无效");
  if (op == "Link_WriteFile") {
    const std::string data = req.GetValue("FileData");
    // An empty FileData starts the file afresh (creates or truncates it), and each non-empty write
    // appends. This is how a client writes a file in chunks.
    std::ofstream out(path, data.empty() ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
    bool full = false;
    if (!data.empty()) {
      std::string bytes = Base64Decode(data);
      if (filesLimit_ != kNoFilesLimit) {
        // The file being appended to is already open, so its current size is part of `used`.
        const uintmax_t used = FolderBytes();
        // Example: with a limit of 100 and 80 bytes used, a 30-byte write stores 20 and is
        // answered with the write-failed text.
        const uintmax_t room = used < filesLimit_ ? filesLimit_ - used : 0;
        full = bytes.size() > room;
        if (full) bytes.resize(static_cast<size_t>(room));
      }
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out.flush();
    // Fails both on a stream error and when the data was cut to fit the limit.
    return out && !full ? std::string() : Gbk("写文件失败");
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // Files larger than INT32_MAX are reported as missing, because positions travel as 32-bit
  // numbers.
  if (ec || size > static_cast<uintmax_t>(INT32_MAX)) return Gbk("文件不存在");
  int32_t position = 0;
  // The position must be between -1 and the file size. A position equal to the size is accepted
  // and gives an empty chunk with RestDataSize 0.
  if (platform::win::ParseInt32(req.GetValue("FilePosition"), position) != platform::win::IntParse::kOk ||
      position < -1 || static_cast<uintmax_t>(std::max(position, 0)) > size) {
    return Gbk("位置无效");
  }
  // Position -1 asks only for the file's size: no data is sent, and RestDataSize holds the whole
  // size.
  if (position == -1) {
    reply.SetValue("RestDataSize", std::to_string(size));
    return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  in.seekg(position);
  // Example: a 250000-byte file with the default 102400-byte chunk. Position 0 reads 102400 and
  // leaves RestDataSize 147600; position 204800 reads 45200 and leaves 0.
  std::string chunk(std::min<uintmax_t>(readChunk_, size - position), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // A short read fails the whole request; no partial chunk is sent.
  if (!in) return Gbk("读文件失败");
  reply.SetValue("FileData", Base64Encode(chunk));
  reply.SetValue("RestDataSize", std::to_string(size - position - chunk.size()));
  return std::string();
}

}  // namespace ccserver
