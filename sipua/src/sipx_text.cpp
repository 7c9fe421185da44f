/*
 * Checks and splits the texts the SIP user-agent library is given, and builds a few derived values
 * from them. ParseSipUri checks the scheme and the user, cuts off any parameters, then passes the
 * rest to ParseHostPort, which uses the file-local host and port checks. The codec, DTMF,
 * name-addr, copy and resend helpers each stand alone and share no state.
 */
#include "sipx_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace sipua {

namespace {

// The '\0' test is needed because strchr also finds the set's own terminator, which would let a
// NUL byte pass as a valid character.
bool IsUserChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::strchr("-_.!~*'()&=+$,?/%", c) != nullptr && c != '\0';
}

bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-'; }

bool IsParamChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::strchr("-_.!~*'()%[]/:&+$=;", c) != nullptr && c != '\0';
}

// A host name or dotted address: labels of letters, digits and '-', separated by single dots.
bool ValidHost(const std::string& host) {
  // 253 is the longest host text accepted; an empty host is refused, so "sip:u@" and ":5060" fail.
  if (host.empty() || host.size() > 253) return false;
  if (!std::all_of(host.begin(), host.end(), IsHostChar)) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) return false;
  return host.front() != '-';
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  // At most five digits keeps v under 100000, so the uint32_t cannot overflow before the range
  // check; "0" and "65536" are both refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// A port of 0 means none was given, so no ":0" is ever written.
std::string SipUri::HostPort() const {
  return port == 0 ? host : host + ":" + std::to_string(port);
}

std::optional<HostPort> ParseHostPort(const std::string& text) {
  HostPort out;
  // Only the first ':' splits host from port, so "h:1:2" fails in ParsePort, and "h:" fails
  // because the port text is empty.
  const size_t colon = text.find(':');
  out.host = text.substr(0, colon);
  if (!ValidHost(out.host)) return std::nullopt;
  if (colon != std::string::npos) {
    const auto port = ParsePort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

std::optional<SipUri> ParseSipUri(const std::string& text) {
  // The scheme is compared case-insensitively, so "SIP:" and "Sip:" are accepted.
  if (text.size() < 4 || text.size() > 1024) return std::nullopt;
  std::string scheme = text.substr(0, 4);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "sip:") return std::nullopt;
  const std::string rest = text.substr(4);
  const size_t at = rest.find('@');
  // The user runs up to the first '@' and must be non-empty.
  if (at == std::string::npos || at == 0) return std::nullopt;
  SipUri uri;
  uri.user = rest.substr(0, at);
  if (!std::all_of(uri.user.begin(), uri.user.end(), IsUserChar)) return std::nullopt;
  std::string hostPart = rest.substr(at + 1);
  const size_t semi = hostPart.find(';');
  if (semi != std::string::npos) {
    uri.params = hostPart.substr(semi);
    hostPart.resize(semi);
    // A lone ";" is refused; the parameters are kept with their leading ';' and checked only for
    // allowed characters.
    if (uri.params.size() < 2 || !std::all_of(uri.params.begin(), uri.params.end(), IsParamChar)) {
      return std::nullopt;
    }
  }
  const auto hp = ParseHostPort(hostPart);
  if (!hp) return std::nullopt;
  uri.host = hp->host;
  uri.port = hp->port;
  return uri;
}

std::optional<std::vector<Codec>> ParseCodecList(const std::string& text) {
  static const struct {
    const char* name;
    Codec codec;
  } kNames[] = {{"G729A", Codec::kG729A}, {"G711A", Codec::kG711A}, {"G711U", Codec::kG711U}};
  std::vector<Codec> out;
  size_t start = 0;
  // Using <= lets a trailing empty entry be read and skipped, so "G711A,,G729A," gives {kG711A,
  // kG729A}; an empty text gives an empty list, not a failure.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string name = text.substr(start, comma - start);
    if (!name.empty()) {
      bool known = false;
      for (const auto& n : kNames) {
        if (name == n.name) {
          if (std::find(out.begin(), out.end(), n.codec) != out.end()) return std::nullopt;
          out.push_back(n.codec);
          known = true;
        }
      }
      if (!known) return std::nullopt;
    }
    start = comma + 1;
  }
  return out;
}

char DtmfKeyOfTone(int32_t toneId) {
  // A tone id is the character code of its key, so 53 gives '5'.
  if (toneId >= '0' && toneId <= '9') return static_cast<char>(toneId);
  if (toneId == '*' || toneId == '#') return static_cast<char>(toneId);
  return 0;
}

std::string NameAddr(const std::string& displayName, const std::string& uri) {
  std::string out;
  if (!displayName.empty()) {
    out += '"';
    for (char c : displayName) {
      // A quote or backslash in the name gets a backslash, so a"b becomes "a\"b" <uri>.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\" ";
  }
  out += '<';
  out += uri;
  out += '>';
  return out;
}

bool CopyText(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  // Text that is too long is cut and the call still returns true; a size of 1 gives an empty
  // string.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return true;
}

std::vector<uint32_t> ResendTimes(uint32_t t1Ms, uint32_t t2Ms) {
  std::vector<uint32_t> times;
  if (t1Ms == 0) return times;
  // 64-bit values keep 64 x t1 and the doubling from overflowing. With t1 = 20 and a large t2 the
  // times are 20, 60, 140, 300, 620 and 1260; the next, 2540, is past 1280.
  const uint64_t end = uint64_t{64} * t1Ms;
  uint64_t wait = t1Ms;
  uint64_t at = wait;
  while (at < end) {
    times.push_back(static_cast<uint32_t>(at));
    // The cap is never below t1, even when t2 is smaller.
    wait = std::min<uint64_t>(wait * 2, std::max(t2Ms, t1Ms));
    at += wait;
  }
  return times;
}

bool DtmfFrequencies(char key, uint32_t* low, uint32_t* high) {
  static constexpr char kKeys[] = "123456789*0#";
  static constexpr uint32_t kRows[] = {697, 770, 852, 941};
  static constexpr uint32_t kColumns[] = {1209, 1336, 1477};
  // A '\0' key would match the table's terminator at index 12 and read past kRows, so it is
  // refused first.
  const char* at = key != '\0' ? std::strchr(kKeys, key) : nullptr;
  if (at == nullptr) return false;
  // The keys are laid out as a 4x3 keypad: '5' is index 4, which gives row 1 (770 Hz) and column 1
  // (1336 Hz).
  const auto index = static_cast<size_t>(at - kKeys);
  *low = kRows[index / 3];
  *high = kColumns[index % 3];
  return true;
}

}  // namespace sipua
