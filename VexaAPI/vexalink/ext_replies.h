// Texts and records of the server's later features, kept apart from the session so they can be
// checked on their own: the storage configuration paths and request text, the storage reply, the
// configuration-service event text, the line-port entries and the body and text of answer blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexacom {

// A_CONFIG_DATA_TYPE runs from 0 to 56; each names one storage path.
inline constexpr int32_t kStoragePathCount = 57;
// The path of a data type, or null outside 0..56.
const char* StoragePath(int32_t type);
// "Act:<action>,Path:<path><param>,Data:<value>"; empty when the type has no path.
std::string BuildStorageRequest(int32_t action, int32_t type, std::string_view param, std::string_view value);

// The storage service's reply: the text after the first "Data:" (empty without one), whether
// there was a "Data:" and whether the reply names a "<RspCode>" (a refusal).
struct StorageReply {
  std::string value;
  bool hasData = false;
  bool refused = false;
};
StorageReply ParseStorageReply(std::string_view reply);

// A configuration-service event: its action (the "Act" value), the data type whose path the
// event's path names, and the rest of the path behind that name (its qualifiers).
struct ConfigServiceNotice {
  int32_t action = 0;
  int32_t type = -1;
  std::string param;
};
// Reads "Key:Value,..." pairs (Sess, Seq, Cnt, Resp and Flag read and ignored; Act; Path; Data
// ends the scan), then splits the path into names ("/") and qualifiers ("@" or "?" name "="
// value, the value of "i" and "x" a number). False when the action is 0, the path is empty, a
// qualifier is malformed, or the joined names are no storage path.
bool ParseConfigServiceEvent(std::string_view text, ConfigServiceNotice* out);

// One entry of the line-port list (13 bytes on the wire): the port's number "%02d%02d" of its two
// numbers and whether the in-use byte is 1.
struct PortEntry {
  std::string number;
  bool used = false;
};
inline constexpr int32_t kPortEntrySize = 13;
// Reads `count` entries from `size` bytes. False (and nothing read) when the bytes hold fewer
// than `count` entries; a count of 0 or less reads nothing and succeeds.
bool ParsePortEntries(int32_t count, const uint8_t* data, int32_t size, std::vector<PortEntry>* out);

// The body of a type-5 block of a response: {int32 tag, int32 length, body}. False when the block
// is shorter than its head or its length word names more bytes than follow the head.
bool BlockBody(const uint8_t* data, int32_t size, const uint8_t** body, int32_t* length);

// The text at the start of a block that may lack its terminator, at most `size` bytes.
std::string BlockText(const uint8_t* data, int32_t size);

}  // namespace vexacom
