// Checks and pieces of the texts the user-agent library is given: SIP URIs, host:port, codec
// lists, remote identities and tone ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sipua {

// A SIP URI as the library takes it: "sip:" (any case), a user, "@", a host (name or dotted
// IPv4), an optional port 1..65535 and optional ";name[=value]" parameters. Control characters,
// blanks, angle brackets, quotes and anything else outside the grammar make it invalid.
struct SipUri {
  std::string user;
  std::string host;
  uint16_t port = 0;  // 0: none given
  std::string params;  // ";..." as given, or empty
  // "host" or "host:port".
  std::string HostPort() const;
};
std::optional<SipUri> ParseSipUri(const std::string& text);

// "host" or "host:port" (port 1..65535), host a name or dotted IPv4.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> ParseHostPort(const std::string& text);

// Codec names "G729A", "G711A", "G711U" separated by commas; empty entries are skipped, an
// unknown name or a repeated one makes the list invalid. The result keeps the order given.
enum class Codec { kG729A, kG711A, kG711U };
std::optional<std::vector<Codec>> ParseCodecList(const std::string& text);

// The DTMF key of a tone id: the character code of '0'..'9', '*' or '#'; 0 for any other id.
char DtmfKeyOfTone(int32_t toneId);

// The two frequencies (Hz) of a DTMF key '0'..'9', '*', '#'; false for any other.
bool DtmfFrequencies(char key, uint32_t* low, uint32_t* high);

// The name-addr text of a party: "\"Name\" <uri>" or "<uri>".
std::string NameAddr(const std::string& displayName, const std::string& uri);

// When a request sent over UDP and not yet answered goes out again, in ms after its first send:
// after `t1Ms`, then after twice the last wait each time, the wait growing no longer than `t2Ms`,
// as long as the time is before 64 x `t1Ms`, when the request is given up.
std::vector<uint32_t> ResendTimes(uint32_t t1Ms, uint32_t t2Ms);

// Copies `text` into `buffer` of `size` bytes, cut to fit with its terminator; false for no room.
bool CopyText(const std::string& text, char* buffer, size_t size);

}  // namespace sipua
