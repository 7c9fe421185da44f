/*
 * Parses typed parameters written as words and runs control commands. ParseSimParam turns an
 * ID:TYPE:VALUE word into a SimParam. SimControl keeps a table of verbs whose handlers receive the
 * words of a line and return the reply text. The constructor registers event, drop and help
 * against the server it is given; their handlers keep a reference to it, so the server must
 * outlive the SimControl.
 */
#include "sim_control.h"

#include "platform/win/int_text.h"
#include "standin.h"

namespace linksim {
namespace {

bool Number(const std::string& text, int32_t* out) {
  return platform::win::ParseInt32(text, *out) == platform::win::IntParse::kOk;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only the first two colons split the word, so the value may hold colons: "3:text:a:b" gives id 3
// and the text "a:b".
bool ParseSimParam(const std::string& text, SimParam* out, std::string* error) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  int32_t id = 0;
  if (second == std::string::npos || !Number(text.substr(0, first), &id)) {
    *error = "not ID:TYPE:VALUE: " + text;
    return false;
  }
  const std::string type = text.substr(first + 1, second - first - 1);
  const std::string value = text.substr(second + 1);
  int32_t n = 0;
  if (type == "int" && Number(value, &n)) {
    *out = SimParam::Int(id, n);
  } else if (type == "byte" && Number(value, &n) && n >= 0 && n <= 255) {
    *out = SimParam::Byte(id, static_cast<uint8_t>(n));
  } else if (type == "text") {
    *out = SimParam::Text(id, value);
  } else if (type == "block" && value.size() % 2 == 0) {
    // Each pair of hex digits makes one byte, high digit first: "0aFF" gives 0x0A 0xFF, and an
    // empty value gives an empty block.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < value.size(); i += 2) {
      const int hi = HexDigit(value[i]), lo = HexDigit(value[i + 1]);
      if (hi < 0 || lo < 0) {
        *error = "not hexadecimal: " + value;
        return false;
      }
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    *out = SimParam::Block(id, 5, std::move(bytes));
  } else {
    *error = "bad parameter (int, byte 0-255, text or block in hex): " + text;
    return false;
  }
  // Checked after the parameter is built, against the 16-bit size field of the encoding; text
  // counts its added zero, so 65535 characters are already refused.
  if (out->data.size() > 0xFFFF) {
    *error = "parameter too long: " + text.substr(0, 40);
    return false;
  }
  return true;
}

SimControl::SimControl(LinkSimServer& server) {
  Add("event", "event CODE [LOCATION] [ID:TYPE:VALUE ...]  push an event to the newest connection",
      [&server](const std::vector<std::string>& w) -> std::string {
        int32_t code = 0, location = 0;
        if (w.size() < 2 || !Number(w[1], &code)) return "error: event needs a code";
        size_t next = 2;
        // A third word without a colon is the location; otherwise parameters start right after the
        // code and the location stays 0.
        if (w.size() > 2 && w[2].find(':') == std::string::npos) {
          if (!Number(w[2], &location)) return "error: bad location " + w[2];
          next = 3;
        }
        std::vector<SimParam> params;
        for (size_t i = next; i < w.size(); ++i) {
          SimParam p;
          std::string error;
          // One word that does not parse fails the whole command, and no event is sent.
          if (!ParseSimParam(w[i], &p, &error)) return "error: " + error;
          params.push_back(std::move(p));
        }
        if (params.size() > 1000) return "error: too many parameters";
        return server.SendEvent(code, location, std::move(params)) ? "ok" : "error: no connection";
      });
  Add("drop", "drop [reset]  close the newest connection (with a reset)",
      [&server](const std::vector<std::string>& w) -> std::string {
        server.Drop(w.size() > 1 && w[1] == "reset");
        return "ok";
      });
  // The handler reads verbs_ each time it runs, so verbs added later are listed too, in the map's
  // alphabetical order.
  Add("help", "help  list the commands", [this](const std::vector<std::string>&) {
    std::string out;
    for (const auto& [verb, v] : verbs_) out += (out.empty() ? "" : "\n") + v.usage;
    return out;
  });
}

// Adding a verb that already exists replaces its usage and handler.
void SimControl::Add(const std::string& verb, const std::string& usage, Handler handler) {
  verbs_[verb] = Verb{usage, std::move(handler)};
}

// The handler receives every word, the verb included, so its own arguments start at words[1].
std::string SimControl::Execute(const std::string& line) const {
  const std::vector<std::string> words = standin::Words(line);
  if (words.empty()) return {};
  auto it = verbs_.find(words[0]);
  if (it == verbs_.end()) return "error: unknown command " + words[0] + " (help lists them)";
  return it->second.handler(words);
}

}  // namespace linksim
