/*
 * Builds the parameter lists of the events the simulated PBX pushes, and a control verb that sends
 * them by name. Each builder either wraps values as Int and Text parameters or lays fields into a
 * zero-filled byte buffer at fixed offsets, with integers in little-endian order. Such a buffer
 * goes out as a type-4 block, or through TaggedBlock as a type-5 block behind an 8-byte tag and
 * length head. AddEventVerbs ties family names to event codes and argument counts and hands the
 * built list to LinkSimServer::SendEvent, which sends to the newest connection.
 */
#include "sim_events.h"

#include "platform/win/int_text.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

namespace linksim::events {
namespace {

// Overwrites four bytes at `at` in place; the buffer must already reach at + 4, which every caller
// ensures by sizing it first.
void PutInt(std::vector<uint8_t>& v, size_t at, int32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i));
}
// Copies at most `size` characters and writes no terminator; the buffer's zero fill ends a shorter
// text, while a text of `size` characters or more fills the field and is cut.
void PutText(std::vector<uint8_t>& v, size_t at, size_t size, const std::string& text) {
  std::copy_n(text.begin(), std::min(text.size(), size), v.begin() + static_cast<std::ptrdiff_t>(at));
}
// A head of `skip` zero bytes with the handle in its first four, then the call's info; skip must
// be at least 4, and with skip 8 bytes 4 to 7 stay zero.
std::vector<uint8_t> Tagged(int32_t handle, int32_t skip, const SimCall& call) {
  std::vector<uint8_t> b(static_cast<size_t>(skip), 0);
  PutInt(b, 0, handle);
  const std::vector<uint8_t> info = SimPbx::CallInfo(call);
  b.insert(b.end(), info.begin(), info.end());
  return b;
}

}  // namespace

// The data gets an 8-byte head holding the tag and then the data length, so 3 data bytes make an
// 11-byte block.
SimParam TaggedBlock(int32_t id, const std::vector<uint8_t>& data, int32_t tag) {
  std::vector<uint8_t> b(8, 0);
  PutInt(b, 0, tag);
  PutInt(b, 4, static_cast<int32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return SimParam::Block(id, 5, std::move(b));
}

// Each word becomes four little-endian bytes, so {7, 1} yields an 8-byte type-4 block.
SimParam Words(int32_t id, const std::vector<int32_t>& words) {
  std::vector<uint8_t> b(words.size() * 4, 0);
  for (size_t i = 0; i < words.size(); ++i) PutInt(b, i * 4, words[i]);
  return SimParam::Block(id, 4, std::move(b));
}

// Types other than 2 carry six parameters; type 2 adds four more, ids 7 to 10.
Params ParkEvent(const Park& p) {
  Params out{SimParam::Int(1, p.type),          SimParam::Int(2, p.action),     SimParam::Int(3, p.callerPad),
             SimParam::Text(4, p.extension),     SimParam::Text(5, p.callerId),  SimParam::Text(6, p.text)};
  if (p.type == 2) {
    out.push_back(SimParam::Text(7, p.callerName));
    out.push_back(SimParam::Text(8, p.dnis));
    out.push_back(SimParam::Int(9, p.time));
    out.push_back(SimParam::Int(10, p.parkerPad));
  }
  return out;
}

// Six bytes: state at 0, the pad unaligned in bytes 1 to 4, flags at 5.
Params Recording(uint8_t state, int32_t pad, uint8_t flags) {
  std::vector<uint8_t> b(6, 0);
  b[0] = state;
  PutInt(b, 1, pad);
  b[5] = flags;
  return {SimParam::Block(1, 4, b)};
}

Params ConfMute(int32_t callPad, int32_t mute) { return {Words(1, {callPad, mute})}; }
Params ConfHost(int32_t pad) { return {Words(1, {pad})}; }
Params Digit(const std::string& digits) { return {SimParam::Text(1, digits)}; }
Params TrunkDigit(const std::string& digits, int32_t trunkPad, int32_t flag) {
  return {SimParam::Text(1, digits), SimParam::Int(2, trunkPad), SimParam::Int(3, flag)};
}

// The record block is added only when a record is given.
Params Mwi(int32_t value, const std::vector<uint8_t>* record) {
  Params out{SimParam::Int(1, value)};
  if (record) out.push_back(SimParam::Block(2, 4, *record));
  return out;
}

Params InQueue(int32_t sessionId, int32_t wgPad, const std::string& wgNumber, int32_t callPad,
               const std::string& callerId, const std::string& callerName, int32_t priority) {
  return {SimParam::Int(1, sessionId), SimParam::Int(2, wgPad),       SimParam::Text(3, wgNumber),
          SimParam::Int(4, callPad),   SimParam::Text(5, callerId),   SimParam::Text(6, callerName),
          SimParam::Int(7, priority)};
}

// Each text field is followed by one byte that stays zero: wgNumber fills 8 to 23 with byte 24
// zero before callPad at 25, callerId 29 to 68, callerName 70 to 134; bytes 136 to 139 hold up to
// three digit characters for kind 1, the extra word otherwise.
Params Queue(int32_t kind, const QueueRecord& r) {
  std::vector<uint8_t> b(140, 0);
  PutInt(b, 0, r.sessionId);
  PutInt(b, 4, r.wgPad);
  PutText(b, 8, 16, r.wgNumber);
  PutInt(b, 25, r.callPad);
  PutText(b, 29, 40, r.callerId);
  PutText(b, 70, 65, r.callerName);
  if (kind == 1)
    PutText(b, 136, 3, r.digits);
  else
    PutInt(b, 136, r.extra);
  return {SimParam::Int(1, kind), TaggedBlock(2, b)};
}

Params Url(const std::string& url) { return {SimParam::Text(1, url)}; }
Params AgentState(int32_t a, int32_t b) { return {SimParam::Int(1, a), SimParam::Int(2, b)}; }

// The text, when given, goes without a terminator inside a tagged block whose head carries its
// length.
Params ConfigChange(int32_t bit, int32_t value, int32_t dataFlag, const std::string* text) {
  Params out{SimParam::Int(1, bit), SimParam::Int(2, value), SimParam::Int(3, dataFlag)};
  if (text) out.push_back(TaggedBlock(4, std::vector<uint8_t>(text->begin(), text->end())));
  return out;
}

Params ConfigChange2(int32_t kind, int32_t value) { return {SimParam::Int(1, kind), SimParam::Int(2, value)}; }

// A 3490-byte block with only the sequence id at 8 and the location at 12 set; the rest stays zero
// unless the overload below fills it.
Params Ddr(int32_t sequenceId, int32_t location, const std::string* extra) {
  std::vector<uint8_t> b(3490, 0);
  PutInt(b, 8, sequenceId);
  PutInt(b, 12, location);
  Params out{SimParam::Block(1, 4, b)};
  if (extra) out.push_back(SimParam::Text(2, *extra));
  return out;
}

// Every field starts one byte past the end of the one before, e.g. version in 0 to 8, byte 9 zero,
// callSession at 10.
std::vector<uint8_t> DdrRecordBytes(const DdrRecord& r) {
  std::vector<uint8_t> b(3466, 0);
  // Each text keeps its terminator within its field.
  PutText(b, 0, 9, r.version);
  PutInt(b, 10, r.callSession);
  PutInt(b, 14, r.state);
  PutText(b, 18, 40, r.dnis);
  PutText(b, 59, 40, r.ani);
  PutText(b, 100, 1024, r.formData);
  PutText(b, 1125, 1024, r.ivrData);
  PutText(b, 2150, 128, r.userData);
  PutText(b, 2279, 128, r.srcUrl);
  PutText(b, 2408, 1024, r.urlHistory);
  PutText(b, 3433, 32, r.aaMenuId);
  return b;
}

// The 3466-byte record is copied in at offset 24, which fills the 3490-byte block exactly to its
// end.
Params Ddr(int32_t sequenceId, int32_t location, const DdrRecord& r, const std::string* extra) {
  Params out = Ddr(sequenceId, location, extra);
  const std::vector<uint8_t> record = DdrRecordBytes(r);
  std::copy(record.begin(), record.end(), out[0].data.begin() + 24);
  return out;
}

// Eight words fill bytes 0 to 31 and callerId fills 32 to 71, leaving byte 72 zero.
Params OcExProc(const OcMessage& m) {
  std::vector<uint8_t> b(73, 0);
  const int32_t words[] = {m.ownerPad, m.urgentVoice, m.urgentMime, m.voice, m.mime, m.senderType, m.msgType,
                           m.recvTime};
  for (size_t i = 0; i < 8; ++i) PutInt(b, i * 4, words[i]);
  PutText(b, 32, 40, m.callerId);
  return {SimParam::Block(1, 4, b)};
}

// Call present uses an 8-byte head, ring-back and trunk ring a 4-byte one; in each the handle
// comes first.
Params ApcCallPresent(int32_t handle, const SimCall& call) { return {SimParam::Block(1, 4, Tagged(handle, 8, call))}; }
Params ApcRingBack(int32_t handle, const SimCall& call) { return {SimParam::Block(1, 4, Tagged(handle, 4, call))}; }
Params ApcHandle(int32_t handle) { return {SimParam::Int(1, handle)}; }
// The handle fills bytes 0 to 3 and the digit character byte 4.
Params ApcDigit(int32_t handle, char digit) {
  std::vector<uint8_t> b(5, 0);
  PutInt(b, 0, handle);
  b[4] = static_cast<uint8_t>(digit);
  return {SimParam::Block(1, 4, b)};
}
Params Tone(int32_t pad, int32_t tone, int32_t direction) {
  return {SimParam::Int(1, pad), SimParam::Int(2, tone), SimParam::Int(3, direction)};
}

// The kind parameter is always 1 here; MmcRemove takes it as an argument.
Params MmcDispatch(int32_t sessionId, int32_t agentPad, int32_t mmcType) {
  std::vector<uint8_t> b(12, 0);
  PutInt(b, 0, sessionId);
  PutInt(b, 4, agentPad);
  PutInt(b, 8, mmcType);
  return {SimParam::Int(1, 1), TaggedBlock(2, b)};
}

// 81 bytes: session in 0 to 3, callerId in 4 to 43, dest in 45 to 75 and type in 77 to 80, with
// bytes 44 and 76 left zero.
Params MmcRemove(int32_t kind, int32_t sessionId, const std::string& callerId, const std::string& dest,
                 int32_t mmcType) {
  std::vector<uint8_t> b(81, 0);
  PutInt(b, 0, sessionId);
  PutText(b, 4, 40, callerId);
  PutText(b, 45, 31, dest);
  PutInt(b, 77, mmcType);
  return {SimParam::Int(1, kind), TaggedBlock(2, b)};
}

Params TrunkRing(int32_t handle, const SimCall& call) { return {SimParam::Block(1, 4, Tagged(handle, 4, call))}; }
Params Redundancy(int32_t state, int32_t other) { return {SimParam::Int(1, state), SimParam::Int(2, other)}; }
Params ConfigService(const std::string& text) { return {SimParam::Text(1, text)}; }

void AddEventVerbs(SimControl& control, LinkSimServer& server) {
  using Words = std::vector<std::string>;
  struct Family {
    int32_t code;
    size_t args;  // after the location
    const char* usage;
    std::function<Params(const Words&)> make;
  };
  // Decimal (saturating) or 0x-prefixed hexadecimal; 0 for anything else.
  auto n = [](const std::string& w) -> int32_t {
    // A hex value above 0x7FFFFFFF wraps, so "0xFFFFFFFF" gives -1; from_chars stops at the first
    // character that is not hex, so "0x1g" gives 1, and an out-of-range value or one with no digit
    // leaves 0. "0x" alone is too short and goes to the decimal parser.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
      uint32_t v = 0;
      std::from_chars(w.data() + 2, w.data() + w.size(), v, 16);
      return static_cast<int32_t>(v);
    }
    return platform::win::ParseInt32Saturating(w);
  };
  // Built once, on the first call, and shared by all later calls; the builders capture only n,
  // never the server.
  static const std::map<std::string, Family> families = {
      {"park", {5006, 5, "TYPE ACTION CALLERPAD EXT CALLERID", [n](const Words& w) {
                  // Arguments come in the order of the usage text; caller name, DNIS and the other
                  // park fields stay empty or zero.
                  Park p;
                  p.type = n(w[0]);
                  p.action = n(w[1]);
                  p.callerPad = n(w[2]);
                  p.extension = w[3];
                  p.callerId = w[4];
                  return ParkEvent(p);
                }}},
      {"vr", {5040, 3, "STATE PAD FLAGS", [n](const Words& w) {
                return Recording(static_cast<uint8_t>(n(w[0])), n(w[1]), static_cast<uint8_t>(n(w[2])));
              }}},
      {"mute", {5058, 2, "CALLPAD MUTE", [n](const Words& w) { return ConfMute(n(w[0]), n(w[1])); }}},
      {"host", {5059, 1, "PAD", [n](const Words& w) { return ConfHost(n(w[0])); }}},
      {"connect", {5053, 0, "", [](const Words&) { return Params{}; }}},
      {"digit", {5004, 1, "DIGITS", [](const Words& w) { return Digit(w[0]); }}},
      {"mwi", {5005, 1, "VALUE", [n](const Words& w) { return Mwi(n(w[0])); }}},
      {"url", {5014, 1, "URL", [](const Words& w) { return Url(w[0]); }}},
      {"agent", {5015, 2, "STATE WORKGROUP", [n](const Words& w) { return AgentState(n(w[0]), n(w[1])); }}},
      {"extcfg", {5017, 2, "BIT VALUE", [n](const Words& w) { return ConfigChange(n(w[0]), n(w[1])); }}},
      {"syscfg", {5018, 2, "BIT VALUE", [n](const Words& w) { return ConfigChange(n(w[0]), n(w[1])); }}},
      {"apcdrop", {5025, 1, "HANDLE", [n](const Words& w) { return ApcHandle(n(w[0])); }}},
      {"apcfarend", {5027, 1, "HANDLE", [n](const Words& w) { return ApcHandle(n(w[0])); }}},
      {"apcdigit", {5022, 2, "HANDLE DIGIT", [n](const Words& w) { return ApcDigit(n(w[0]), w[1][0]); }}},
      {"tone", {5032, 3, "PAD TONE DIRECTION", [n](const Words& w) { return Tone(n(w[0]), n(w[1]), n(w[2])); }}},
      {"mmcdispatch", {5052, 3, "SESSION AGENTPAD TYPE",
                       [n](const Words& w) { return MmcDispatch(n(w[0]), n(w[1]), n(w[2])); }}},
      {"redund", {5055, 2, "STATE OTHER", [n](const Words& w) { return Redundancy(n(w[0]), n(w[1])); }}},
      {"service", {5056, 1, "TEXT", [](const Words& w) { return ConfigService(w[0]); }}},
      {"ddr", {5019, 6, "SEQUENCE PAD CALLSESSION STATE IVRDATA MENUNAME", [n](const Words& w) {
                 DdrRecord r;
                 r.callSession = n(w[2]);
                 r.state = n(w[3]);
                 r.ivrData = w[4];
                 // Word 0 becomes the block's sequence id and word 1 its location field; the last
                 // word goes out as an extra text parameter after the block.
                 return Ddr(n(w[0]), n(w[1]), r, &w[5]);
               }}},
  };
  control.Add("family", "family NAME LOCATION ARGS...  send an event by name (family help lists them)",
              [&server, n](const Words& w) -> std::string {
                // With no family name, or with "help", each family is listed with its usage.
                if (w.size() < 2 || w[1] == "help") {
                  std::string out;
                  for (const auto& [name, f] : families)
                    out += (out.empty() ? "" : "\n") + name + " LOCATION " + f.usage;
                  return out;
                }
                auto it = families.find(w[1]);
                if (it == families.end()) return "error: unknown family " + w[1];
                // The count covers the verb, the name and the location before the arguments:
                // "family mute 0 12 1" has 5 words for 2 arguments.
                if (w.size() != it->second.args + 3) return "error: " + w[1] + " LOCATION " + it->second.usage;
                const Words args(w.begin() + 3, w.end());
                // The location word goes through the same n as the arguments, so it may also be
                // written in hex.
                return server.SendEvent(it->second.code, n(w[2]), it->second.make(args)) ? "ok" : "error: no connection";
              });
}

}  // namespace linksim::events
