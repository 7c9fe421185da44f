// The simulated PBX's answers to the command families of advanced port control, configuration,
// real-time monitoring, monitored extensions, workgroups, agents and voice-mail lists; answers
// queued by a test, and answers held back to go out in reverse order.
#include <algorithm>
#include <cstring>

#include "sim_pbx.h"

namespace linksim {
namespace {

constexpr int32_t kInvalidData = 3007;
constexpr size_t kDefaultExtRecord = 2052;  // room for the largest extension kind
constexpr size_t kMonitorEntry = 17;

int32_t IntAt(const SimRecord& command, size_t index) {
  return index < command.params.size() ? command.params[index].AsInt() : 0;
}

// The configuration block {int32 4, int32 length, record}.
std::vector<uint8_t> ConfigBlock(const std::vector<uint8_t>& record) {
  std::vector<uint8_t> block(8 + record.size(), 0);
  const int32_t head[2] = {4, static_cast<int32_t>(record.size())};
  std::memcpy(block.data(), head, sizeof head);
  std::copy(record.begin(), record.end(), block.begin() + 8);
  return block;
}

}  // namespace

void SimPbx::QueueAnswers(int32_t code, std::vector<SimAnswer> answers) {
  std::lock_guard<std::mutex> g(mu_);
  queued_[code].push_back(std::move(answers));
}

void SimPbx::HoldAnswers(int32_t code, size_t count) {
  std::lock_guard<std::mutex> g(mu_);
  holdCounts_[code] = count;
  held_.erase(code);
}

void SimPbx::SetSysConfig(int32_t mask, std::vector<std::vector<uint8_t>> records) {
  std::lock_guard<std::mutex> g(mu_);
  sysConfig_[mask] = std::move(records);
}

void SimPbx::SetExtConfig(int32_t mask, std::vector<std::vector<uint8_t>> records) {
  std::lock_guard<std::mutex> g(mu_);
  extConfig_[mask] = std::move(records);
}

void SimPbx::SetApcData(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  apcData_ = text;
}

std::vector<SimRecord> SimPbx::Answer(const SimRecord& command) {
  std::vector<SimRecord> replies;
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = queued_.find(command.code);
    if (it != queued_.end() && !it->second.empty()) {
      for (const SimAnswer& a : it->second.front()) {
        SimRecord r = MakeResponse(command, a.result, a.params);
        if (a.location >= 0) r.location = a.location;
        replies.push_back(std::move(r));
      }
      it->second.erase(it->second.begin());
      queued = true;
    }
  }
  if (!queued) replies = AnswerBase(command);
  std::lock_guard<std::mutex> g(mu_);
  auto hold = holdCounts_.find(command.code);
  if (hold == holdCounts_.end()) return replies;
  std::vector<std::vector<SimRecord>>& held = held_[command.code];
  held.push_back(std::move(replies));
  if (held.size() < hold->second) return {};
  std::vector<SimRecord> all;
  for (auto r = held.rbegin(); r != held.rend(); ++r) all.insert(all.end(), r->begin(), r->end());
  held.clear();
  holdCounts_.erase(hold);
  return all;
}

std::vector<SimRecord> SimPbx::AnswerFamilies(const SimRecord& command) {
  switch (command.code) {
    case 1049:    // APC_RING_EXT
    case 1050: {  // APC_MAKE_CALL: the new call's handle
      std::lock_guard<std::mutex> g(mu_);
      return {MakeResponse(command, 0, {SimParam::Int(1, nextHandle_++)})};
    }
    case 1059: {  // APC_GET_DATA
      std::lock_guard<std::mutex> g(mu_);
      return {MakeResponse(command, 0,
                           {SimParam::Int(1, IntAt(command, 1)), SimParam::Int(2, 0), SimParam::Text(3, apcData_)})};
    }
    case 1062:  // APC_SNATCH_LINE: the pad left on the other side
      return {MakeResponse(command, 0, {SimParam::Int(1, IntAt(command, 0) + 1000)})};
    case 1027:    // GET_SYSCONFIG of a kind
    case 1022: {  // GET_LINECONFIG
      const int32_t mask = IntAt(command, 0);
      // Outbound-call routing queries (a number in text after the mask) are answered with the
      // extended commands.
      if (command.code == 1022 && (mask == 0x4000 || mask == 0x8000) && command.params.size() > 1 &&
          command.params[1].type == 2)
        return AnswerExtended(command);
      std::lock_guard<std::mutex> g(mu_);
      const auto& table = command.code == 1027 ? sysConfig_ : extConfig_;
      const bool series = command.code == 1022 && mask == 256;
      std::vector<std::vector<uint8_t>> records;
      auto it = table.find(mask);
      if (it != table.end()) {
        records = it->second;
      } else if (command.code == 1022 && !series) {
        records.emplace_back(kDefaultExtRecord, 0);
      }
      std::vector<SimRecord> replies;
      for (const auto& r : records)
        replies.push_back(MakeResponse(command, 0, {SimParam::Int(1, mask), SimParam::Block(2, 5, ConfigBlock(r))}));
      if (series) replies.push_back(MakeResponse(command, kSimListEnd));
      if (replies.empty()) replies.push_back(MakeResponse(command, 0, {SimParam::Int(1, mask)}));
      return replies;
    }
    case 1023: {  // SET_LINECONFIG: what was saved is what a later read of the kind answers
      const int32_t mask = IntAt(command, 0);
      if (command.params.size() > 1 && command.params[1].data.size() >= 8) {
        const std::vector<uint8_t>& block = command.params[1].data;
        std::lock_guard<std::mutex> g(mu_);
        extConfig_[mask] = {std::vector<uint8_t>(block.begin() + 8, block.end())};
      }
      return {MakeResponse(command, 0)};
    }
    case 1015:  // REALTIMEMONITOR
      return AnswerRealTimeMonitor(command);
    case 1032: {  // GET_MONITORENTRY: every line, enabled, then the list end
      std::lock_guard<std::mutex> g(mu_);
      std::vector<uint8_t> entries;
      for (const auto& [pad, line] : lines_) {
        std::vector<uint8_t> e(kMonitorEntry, 0);
        e[0] = 1;
        std::memcpy(e.data() + 1, line.number.data(), std::min<size_t>(line.number.size(), 15));
        entries.insert(entries.end(), e.begin(), e.end());
      }
      const int32_t n = static_cast<int32_t>(entries.size() / kMonitorEntry);
      return {MakeResponse(command, 0, {SimParam::Int(1, n), SimParam::Block(2, 2, entries)}),
              MakeResponse(command, kSimListEnd)};
    }
    case 1028:  // GET_WORKGROUPINFO: no members; the whole list is a series with its end
      if (command.location == 0) return {MakeResponse(command, kSimListEnd)};
      return {MakeResponse(command, 0)};
    default:
      return AnswerExtended(command);
  }
}

// One answer per start of the older form; one per entry of the command form, or one for the whole
// request when its first entry is a multicast subscription and the server says it answers once.
std::vector<SimRecord> SimPbx::AnswerRealTimeMonitor(const SimRecord& command) {
  const int32_t count = IntAt(command, 0);
  if (count <= 0 || command.params.size() < 2) return {MakeResponse(command, kInvalidData)};
  const std::vector<uint8_t>& entries = command.params[1].data;
  const size_t size = entries.size() / static_cast<size_t>(count);
  if ((size != 9 && size != 10) || entries.size() % static_cast<size_t>(count) != 0)
    return {MakeResponse(command, kInvalidData)};
  bool once = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    once = (systemOptions_ & 1) != 0;
  }
  std::vector<SimRecord> replies;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t operation = entries[static_cast<size_t>(i) * size + 4];
    if (size == 9 && operation != 0) continue;
    replies.push_back(MakeResponse(command, 0));
    if (size == 10 && i == 0 && once && entries[4] >= 4 && entries[4] <= 10) break;
  }
  return replies;
}

}  // namespace linksim
