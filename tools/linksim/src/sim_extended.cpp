// The simulated PBX's answers to the later features: the extension's ports, the storage service,
// workgroup settings, multimedia contacts, outbound-call routing, the APC call and the line's
// voice-mail information.
#include <algorithm>
#include <cstring>

#include "platform/win/int_text.h"
#include "sim_pbx.h"

namespace linksim {
namespace {

// Answers the simulated PBX's commands for the later features, and adds the control verbs that set
// those answers. AnswerExtended switches on the command code, and each case reads the state that
// the setters and the port, storage-reply and wg-config verbs keep under mu_. Put packs int32
// values little-endian, and HeadedBlock puts an {0, length} header in front of the byte answers.
// The storage service either repeats a fixed reply or acts as a small store keyed by path. The
// port list goes out in replies of at most kLinesPerReply entries, with an optional list-end
// record after them.
void Put(std::vector<uint8_t>& v, size_t at, int32_t x) {
  for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i));
}
// A type-5 answer block: {int32 0, int32 length, bytes}.
std::vector<uint8_t> HeadedBlock(const std::vector<uint8_t>& bytes) {
  // Bytes 0..3 stay zero and bytes 4..7 get the length, so 3 data bytes make an 11-byte block: 00
  // 00 00 00 03 00 00 00, then the data.
  std::vector<uint8_t> b(8 + bytes.size(), 0);
  Put(b, 4, static_cast<int32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), b.begin() + 8);
  return b;
}
bool Number(const std::string& text, int32_t* out) {
  return platform::win::ParseInt32(text, *out) == platform::win::IntParse::kOk;
}
int32_t IntAt(const SimRecord& command, size_t index) {
  // A missing parameter reads as 0, so a short command still gets an answer instead of an error.
  return index < command.params.size() ? command.params[index].AsInt() : 0;
}
// The value of `key` in "Key:Value,..." text; the "Data" value runs to the end.
std::string Field(const std::string& text, const std::string& key) {
  const std::string tag = key + ":";
  size_t at = 0;
  for (;;) {
    at = text.find(tag, at);
    if (at == std::string::npos) return {};
    // A match counts only at the start of the text or right after a comma. For "Path" in
    // "SubPath:x,Path:y", the hit at 3 follows 'b' and is skipped, the search resumes at 8, finds
    // index 10 after a comma, and returns "y".
    if (at == 0 || text[at - 1] == ',') break;
    at += tag.size();
  }
  const size_t from = at + tag.size();
  // Data may itself hold commas, so it is taken whole to the end of the text, which only works
  // when Data is the last key.
  if (key == "Data") return text.substr(from);
  const size_t end = text.find(',', from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

void SimPbx::SetPorts(const std::vector<SimPort>& ports) {
  std::lock_guard<std::mutex> g(mu_);
  ports_ = ports;
}

void SimPbx::SetPortListEnd(bool send) {
  std::lock_guard<std::mutex> g(mu_);
  portListEnd_ = send;
}

void SimPbx::SetStorageReply(const std::string& reply) {
  std::lock_guard<std::mutex> g(mu_);
  storageReply_ = reply;
}

void SimPbx::SetWorkgroupConfig(int32_t pad, int32_t kind, int32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  wgConfig_[{pad, kind}] = value;
}

std::vector<SimRecord> SimPbx::AnswerStorage(const SimRecord& command) {
  // With no first parameter the request is empty, so every Field lookup gives "" and the command
  // acts as a GET of the empty path.
  const std::string request = command.params.empty() ? std::string() : command.params[0].AsText();
  std::lock_guard<std::mutex> g(mu_);
  // A nonempty storageReply_ overrides the store: the command gets that text and storage_ is not
  // touched.
  if (!storageReply_.empty()) return {MakeResponse(command, 0, {SimParam::Text(1, storageReply_)})};
  // A small store: SET (2) and ADD (3) keep the data under the path, GET (1) reads it back,
  // DELETE (4) removes it.
  const std::string action = Field(request, "Act");
  const std::string path = Field(request, "Path");
  std::string data = Field(request, "Data");
  // The action is compared as text, so "02" is not a SET; any other or missing action falls to the
  // GET branch.
  if (action == "2" || action == "3") {
    storage_[path] = data;
  } else if (action == "4") {
    storage_.erase(path);
    data.clear();
  } else {
    auto it = storage_.find(path);
    data = it == storage_.end() ? std::string() : it->second;
  }
  // The reply echoes the request with the stored data, for example "Act:1,Path:p,Data:v" after p
  // was set to v.
  return {MakeResponse(command, 0, {SimParam::Text(1, "Act:" + action + ",Path:" + path + ",Data:" + data)})};
}

void SimPbx::AddExtendedVerbs(SimControl& control) {
  control.Add("port", "port FIRST SECOND USED | port clear  add a port to the extension's port list",
              [this](const std::vector<std::string>& w) -> std::string {
                if (w.size() == 2 && w[1] == "clear") {
                  SetPorts({});
                  return "ok";
                }
                SimPort p;
                int32_t used = 0;
                if (w.size() < 4 || !Number(w[1], &p.first) || !Number(w[2], &p.second) || !Number(w[3], &used))
                  return "error: port needs FIRST SECOND USED";
                // The count is cut to one byte, so 300 is stored as 44.
                p.used = static_cast<uint8_t>(used);
                std::lock_guard<std::mutex> g(mu_);
                // Appends under the lock instead of calling SetPorts, which would replace the
                // whole list.
                ports_.push_back(p);
                return "ok";
              });
  control.Add("storage-reply", "storage-reply TEXT | storage-reply off  answer the storage service with TEXT",
              [this](const std::vector<std::string>& w) -> std::string {
                if (w.size() < 2) return "error: storage-reply needs TEXT or off";
                // "off" empties the reply, and the storage service goes back to the store.
                SetStorageReply(w[1] == "off" ? std::string() : w[1]);
                return "ok";
              });
  control.Add("wg-config", "wg-config PAD KIND VALUE  a workgroup setting (kind 1, 8 or 64)",
              [this](const std::vector<std::string>& w) -> std::string {
                int32_t pad = 0, kind = 0, value = 0;
                if (w.size() < 4 || !Number(w[1], &pad) || !Number(w[2], &kind) || !Number(w[3], &value))
                  return "error: wg-config needs PAD KIND VALUE";
                SetWorkgroupConfig(pad, kind, value);
                return "ok";
              });
}

std::vector<SimRecord> SimPbx::AnswerExtended(const SimRecord& command) {
  switch (command.code) {
    case 1125: {  // GET_LINEPORT
      std::lock_guard<std::mutex> g(mu_);
      std::vector<SimRecord> replies;
      // Each reply packs up to kLinesPerReply ports as 13-byte entries: first at 0, second at 4,
      // used at 8, and bytes 9..12 left zero.
      for (size_t at = 0; at < ports_.size(); at += kLinesPerReply) {
        const size_t n = std::min(ports_.size() - at, static_cast<size_t>(kLinesPerReply));
        std::vector<uint8_t> block(13 * n, 0);
        for (size_t i = 0; i < n; ++i) {
          Put(block, 13 * i, ports_[at + i].first);
          Put(block, 13 * i + 4, ports_[at + i].second);
          block[13 * i + 8] = ports_[at + i].used;
        }
        replies.push_back(MakeResponse(command, 0, {SimParam::Int(1, static_cast<int32_t>(n)), SimParam::Block(2, 4, block)}));
      }
      // With no ports and portListEnd_ off, the command gets no reply at all.
      if (portListEnd_) replies.push_back(MakeResponse(command, kSimListEnd));
      return replies;
    }
    case 1086:  // STORAGE
      return AnswerStorage(command);
    case 1123: {  // GET_WG_CONFIG
      const int32_t pad = IntAt(command, 0), kind = IntAt(command, 1);
      std::lock_guard<std::mutex> g(mu_);
      auto it = wgConfig_.find({pad, kind});
      std::vector<uint8_t> value(4, 0);
      // An unset (pad, kind) pair answers 0, and the 4-byte value goes out as a 12-byte headed
      // block.
      Put(value, 0, it == wgConfig_.end() ? 0 : it->second);
      return {MakeResponse(command, 0, {SimParam::Int(1, kind), SimParam::Int(2, pad), SimParam::Block(3, 5, HeadedBlock(value))})};
    }
    case 1126: {  // MMC: a dispatch is answered with the new contact's session
      // Only kind 1 gets a session; other kinds get a plain success.
      if (IntAt(command, 0) != 1) return {MakeResponse(command, 0)};
      std::lock_guard<std::mutex> g(mu_);
      // The post-increment gives each dispatch a new session number.
      return {MakeResponse(command, 0, {SimParam::Int(1, 1), SimParam::Int(2, nextMmcSession_++)})};
    }
    case 1022: {  // GET_LINECONFIG: the outbound-call routing answers name the number they route
      const int32_t mask = IntAt(command, 0);
      if (mask != 0x4000 && mask != 0x8000) return {MakeResponse(command, 0, {SimParam::Int(1, mask)})};
      const std::string number = command.params.size() > 1 ? command.params[1].AsText() : std::string();
      const std::string text = "OCR:" + number;
      std::vector<uint8_t> bytes(text.begin(), text.end());
      // The terminating zero is part of the data, so number "100" gives the 8 bytes "OCR:100\0"
      // and a header length of 8.
      bytes.push_back(0);
      return {MakeResponse(command, 0, {SimParam::Int(1, mask), SimParam::Block(2, 5, HeadedBlock(bytes))})};
    }
    case 1050:  // APC_MAKE_CALL
      return {MakeResponse(command, 0, {SimParam::Int(1, 1)})};
    case 1134: {  // GET_LINE_VMINFO: one new and two old messages
      std::vector<uint8_t> word(4, 0);
      // The same word is sent whatever line or parameters the command names.
      Put(word, 0, 0x00020001);
      return {MakeResponse(command, 0, {SimParam::Block(1, 4, word)})};
    }
    default:
      return {MakeResponse(command, 0)};
  }
}

}  // namespace linksim
