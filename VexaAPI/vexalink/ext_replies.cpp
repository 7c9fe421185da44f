/*
 * Builds and reads the texts of the server's storage configuration service, and unpacks a few
 * binary answer layouts. A storage data type is an index into a fixed path table. StoragePath
 * looks it up and BuildStorageRequest writes it into a request. ParseConfigServiceEvent maps an
 * event's path back to an index by joining the path's names with JoinPathNames and comparing them
 * with the table. ParsePortEntries, BlockBody and BlockText check each length against the bytes
 * given before they read.
 */
#include "ext_replies.h"

#include <cstdio>
#include <cstring>

#include "platform/win/int_text.h"

namespace vexacom {
namespace {

// The index is the data type, so the order of the entries is part of the protocol.
// ParseConfigServiceEvent returns the first entry that equals an event's joined names.
constexpr const char* kPaths[kStoragePathCount] = {
    "Sys/SysTbl",
    "Sys/SysTbl/General",
    "Sys/SysTbl/NumberPlan",
    "Sys/SysTbl/Restrict",
    "Sys/SysTbl/SMDR",
    "Sys/SysTbl/Messaging",
    "Sys/SysTbl/Country",
    "Sys/DNIS/Entry",
    "Sys/ANI/Entry",
    "Sys/Tenant/Entry",
    "Sys/AccCode/Entry",
    "Sys/Holiday/Profile",
    "Sys/Holiday/Profile/Entry",
    "Sys/Activity/Entry",
    "Sys/Speed/Entry",
    "Sys/LinePark/Entry",
    "Sys/LoginAct/Entry",
    "Sys/FeatProf/Entry",
    "Sys/LogoutReason",
    "Sys/AA/Entry",
    "Sys/BusHour/Entry",
    "Sys/VoIP",
    "Sys/VoIP/Entry",
    "Sys/VMDL/DL",
    "Sys/VMDL/DL/Entry",
    "Sys/AreaCode/Entry",
    "Sys/OCR/DefTbl",
    "Sys/OCR/Rout/Entry",
    "Sys/OCR/Rout/Entry/Trk",
    "Sys/OCR/Table/Entry",
    "Sys/Redund",
    "Sys/BoardCfg",
    "Sys/LogService/Entry",
    "Ext/Gen/Ext",
    "Ext/Gen/Ext/General",
    "Ext/Gen/Ext/Restrict",
    "Ext/Gen/Ext/Handling",
    "Ext/Gen/Ext/Messaging",
    "Ext/Gen/Ext/ONA",
    "Ext/Gen/Ext/MonList",
    "Ext/Gen/Ext/MonList/Entry",
    "Ext/Gen/Ext/Speed/Entry",
    "Ext/Gen/Ext/IPPhone",
    "Ext/Gen/Ext/Grp",
    "Ext/Gen/Ext/Grp/Queue",
    "Ext/Gen/Ext/Grp/Skill",
    "Ext/Gen/Ext/Grp/Answering",
    "Ext/Gen/Ext/Grp/HQ",
    "Ext/Gen/Ext/Grp/Member/Entry",
    "Ext/Gen/Ext/VMDL/DL",
    "Ext/Gen/Ext/VMDL/DL/Entry",
    "Ext/App/Ext",
    "Trk/Board",
    "Trk/Board/Chan",
    "Trk/Board/Chan/General",
    "Trk/Board/Chan/Incoming",
    "Trk/Board/Chan/Outgoing",
};

bool IsSeparator(char c) { return c == '/' || c == '@' || c == '?' || c == '='; }

// Joins the names of a path; qualifiers are checked and left out. False for a malformed one.
bool JoinPathNames(std::string_view path, std::string* joined) {
  joined->clear();
  // Walks the name segments between separators; empty segments, as from "//", add nothing.
  // Example: "Ext/Gen/Ext@i=12/General" joins to "Ext/Gen/Ext/General", with the qualifier i=12
  // checked as a number and then dropped.
  size_t i = 0;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > i) {
      if (!joined->empty()) joined->push_back('/');
      joined->append(path.substr(i, end - i));
    }
    if (end >= path.size()) break;
    const char sep = path[end];
    i = end + 1;
    if (sep == '/') continue;
    if (sep == '=') return false;  // a value without a qualifier name
    // A qualifier: name "=" value, the value running to the next separator.
    size_t eq = i;
    while (eq < path.size() && !IsSeparator(path[eq])) ++eq;
    // Fails when the qualifier reaches the end with no '=', meets another separator first, or has
    // an empty name.
    if (eq >= path.size() || path[eq] != '=' || eq == i) return false;
    const std::string_view name = path.substr(i, eq - i);
    size_t vEnd = eq + 1;
    while (vEnd < path.size() && !IsSeparator(path[vEnd])) ++vEnd;
    const std::string_view value = path.substr(eq + 1, vEnd - eq - 1);
    int32_t number = 0;
    if ((name == "i" || name == "x") && platform::win::ParseInt32(value, number) != platform::win::IntParse::kOk)
      return false;
    // A second '=' in one qualifier, as in "@a=1=2", is malformed.
    if (vEnd < path.size() && path[vEnd] == '=') return false;
    // After a '/' the next name starts. After '@' or '?' i stays on that separator, so the next
    // pass finds an empty name and reads the chained qualifier, as in "@a=1@b=2".
    i = vEnd < path.size() && path[vEnd] == '/' ? vEnd + 1 : vEnd;
  }
  // An empty path joins to an empty string and passes.
  return true;
}

}  // namespace

const char* StoragePath(int32_t type) {
  if (type < 0 || type >= kStoragePathCount) return nullptr;
  return kPaths[type];
}

std::string BuildStorageRequest(int32_t action, int32_t type, std::string_view param, std::string_view value) {
  const char* path = StoragePath(type);
  if (path == nullptr) return {};
  // The param text goes straight after the path, so it carries its own leading separator: action
  // 1, type 7, param "@i=3" and value "5" give "Act:1,Path:Sys/DNIS/Entry@i=3,Data:5".
  std::string r = "Act:" + std::to_string(action) + ",Path:" + path;
  r.append(param);
  r += ",Data:";
  r.append(value);
  return r;
}

StorageReply ParseStorageReply(std::string_view reply) {
  StorageReply r;
  const size_t at = reply.find("Data:");
  // Without "Data:" the reply counts as neither data nor refusal, even when it holds "<RspCode>".
  if (at == std::string_view::npos) return r;
  r.hasData = true;
  r.value = std::string(reply.substr(at + 5));
  // The search covers the whole reply, the data part included.
  r.refused = reply.find("<RspCode>") != std::string_view::npos;
  return r;
}

bool ParseConfigServiceEvent(std::string_view text, ConfigServiceNotice* out) {
  if (out == nullptr) return false;
  int32_t action = 0;
  std::string_view path;
  size_t i = 0;
  while (i < text.size()) {
    // Each pair runs from its key to the next ',' after its colon, and a text with no further
    // colon ends the scan. A key seen twice keeps its last value; keys other than Act and Path are
    // skipped.
    const size_t colon = text.find(':', i);
    if (colon == std::string_view::npos) break;
    const std::string_view key = text.substr(i, colon - i);
    if (key == "Data") break;  // the rest of the text is its value
    size_t end = text.find(',', colon + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view value = text.substr(colon + 1, end - colon - 1);
    if (key == "Act") {
      // An unreadable action becomes 0 and so fails the check below.
      action = platform::win::ParseInt32Saturating(value, 0);
    } else if (key == "Path") {
      path = value;
    }
    i = end + 1;
  }
  if (action == 0 || path.empty()) return false;
  std::string joined;
  if (!JoinPathNames(path, &joined)) return false;
  for (int32_t t = 0; t < kStoragePathCount; ++t) {
    if (joined != kPaths[t]) continue;
    out->action = action;
    out->type = t;
    // The param is the path's text after as many bytes as the joined names hold:
    // "Sys/DNIS/Entry@i=3" joins to "Sys/DNIS/Entry" (14 bytes) and leaves "@i=3".
    out->param = joined.size() <= path.size() ? std::string(path.substr(joined.size())) : std::string();
    return true;
  }
  return false;
}

bool ParsePortEntries(int32_t count, const uint8_t* data, int32_t size, std::vector<PortEntry>* out) {
  if (count <= 0) return true;
  // The product is taken in 64 bits so a large count cannot wrap past the size check. On failure
  // out is left untouched.
  if (data == nullptr || size < 0 || static_cast<int64_t>(count) * kPortEntrySize > size) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = data + static_cast<size_t>(i) * kPortEntrySize;
    int32_t a = 0, b = 0;
    std::memcpy(&a, e, 4);
    std::memcpy(&b, e + 4, 4);
    char number[32];
    // The numbers 3 and 7 give "0307"; wider values print in full, so 123 and 7 give "12307". The
    // 32-byte buffer holds any two int32 values.
    std::snprintf(number, sizeof number, "%02d%02d", a, b);
    // Byte 8 is the in-use flag; bytes 9 to 12 of the entry are not read. Entries are appended, so
    // earlier contents of out stay.
    out->push_back(PortEntry{number, e[8] == 1});
  }
  return true;
}

bool BlockBody(const uint8_t* data, int32_t size, const uint8_t** body, int32_t* length) {
  if (data == nullptr || size < 8) return false;
  int32_t declared = 0;
  // The length word sits at offset 4, behind a tag at 0 that is not checked: a 20-byte block may
  // declare up to 12 body bytes. body and length are written only on success.
  std::memcpy(&declared, data + 4, 4);
  if (declared < 0 || declared > size - 8) return false;
  *body = data + 8;
  *length = declared;
  return true;
}

std::string BlockText(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 0) return {};
  const char* p = reinterpret_cast<const char*>(data);
  // strnlen stops at size when the block has no terminator.
  return std::string(p, strnlen(p, static_cast<size_t>(size)));
}

}  // namespace vexacom
