#include "sim_events.h"

#include <algorithm>

namespace linksim::events {
namespace {

void PutInt(std::vector<uint8_t>& v, size_t at, int32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i));
}
void PutText(std::vector<uint8_t>& v, size_t at, size_t size, const std::string& text) {
  std::copy_n(text.begin(), std::min(text.size(), size), v.begin() + static_cast<std::ptrdiff_t>(at));
}
std::vector<uint8_t> Tagged(int32_t handle, int32_t skip, const SimCall& call) {
  std::vector<uint8_t> b(static_cast<size_t>(skip), 0);
  PutInt(b, 0, handle);
  const std::vector<uint8_t> info = SimPbx::CallInfo(call);
  b.insert(b.end(), info.begin(), info.end());
  return b;
}

}  // namespace

SimParam TaggedBlock(int32_t id, const std::vector<uint8_t>& data, int32_t tag) {
  std::vector<uint8_t> b(8, 0);
  PutInt(b, 0, tag);
  PutInt(b, 4, static_cast<int32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return SimParam::Block(id, 5, std::move(b));
}

SimParam Words(int32_t id, const std::vector<int32_t>& words) {
  std::vector<uint8_t> b(words.size() * 4, 0);
  for (size_t i = 0; i < words.size(); ++i) PutInt(b, i * 4, words[i]);
  return SimParam::Block(id, 4, std::move(b));
}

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

Params ConfigChange(int32_t bit, int32_t value, int32_t dataFlag, const std::string* text) {
  Params out{SimParam::Int(1, bit), SimParam::Int(2, value), SimParam::Int(3, dataFlag)};
  if (text) out.push_back(TaggedBlock(4, std::vector<uint8_t>(text->begin(), text->end())));
  return out;
}

Params ConfigChange2(int32_t kind, int32_t value) { return {SimParam::Int(1, kind), SimParam::Int(2, value)}; }

Params Ddr(int32_t sequenceId, int32_t location, const std::string* extra) {
  std::vector<uint8_t> b(3490, 0);
  PutInt(b, 8, sequenceId);
  PutInt(b, 12, location);
  Params out{SimParam::Block(1, 4, b)};
  if (extra) out.push_back(SimParam::Text(2, *extra));
  return out;
}

Params OcExProc(const OcMessage& m) {
  std::vector<uint8_t> b(73, 0);
  const int32_t words[] = {m.ownerPad, m.urgentVoice, m.urgentMime, m.voice, m.mime, m.senderType, m.msgType,
                           m.recvTime};
  for (size_t i = 0; i < 8; ++i) PutInt(b, i * 4, words[i]);
  PutText(b, 32, 40, m.callerId);
  return {SimParam::Block(1, 4, b)};
}

Params ApcCallPresent(int32_t handle, const SimCall& call) { return {SimParam::Block(1, 4, Tagged(handle, 8, call))}; }
Params ApcRingBack(int32_t handle, const SimCall& call) { return {SimParam::Block(1, 4, Tagged(handle, 4, call))}; }
Params ApcHandle(int32_t handle) { return {SimParam::Int(1, handle)}; }
Params ApcDigit(int32_t handle, char digit) {
  std::vector<uint8_t> b(5, 0);
  PutInt(b, 0, handle);
  b[4] = static_cast<uint8_t>(digit);
  return {SimParam::Block(1, 4, b)};
}
Params Tone(int32_t pad, int32_t tone, int32_t direction) {
  return {SimParam::Int(1, pad), SimParam::Int(2, tone), SimParam::Int(3, direction)};
}

Params MmcDispatch(int32_t sessionId, int32_t agentPad, int32_t mmcType) {
  std::vector<uint8_t> b(12, 0);
  PutInt(b, 0, sessionId);
  PutInt(b, 4, agentPad);
  PutInt(b, 8, mmcType);
  return {SimParam::Int(1, 1), TaggedBlock(2, b)};
}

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

}  // namespace linksim::events
