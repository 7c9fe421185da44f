// The simulated PBX's own codec for link packets, written from the wire tables independently of
// the client library's parser, so that a mistake cannot hide on both sides at once. It shares only
// the protocol constants with the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linksim {

struct SimParam {
  int32_t id = 0;
  uint8_t type = 0;
  std::vector<uint8_t> data;

  static SimParam Int(int32_t id, int32_t value);
  static SimParam Byte(int32_t id, uint8_t value);
  static SimParam Text(int32_t id, const std::string& text);  // with its terminating zero
  static SimParam Block(int32_t id, uint8_t type, std::vector<uint8_t> bytes);
  int32_t AsInt() const;
  std::string AsText() const;
};

struct SimRecord {
  int32_t type = 0;  // 1 command, 2 response, 3 event
  int32_t sequenceId = 0;
  int32_t location = 0;
  int32_t code = 0;
  int32_t result = 0;  // responses only
  std::vector<SimParam> params;
  // Raw body bytes after the record header (and result word); used instead of params when set.
  bool rawBody = false;
  std::vector<uint8_t> body;
};

SimRecord MakeResponse(const SimRecord& command, int32_t result, std::vector<SimParam> params = {});
SimRecord MakeEvent(int32_t code, int32_t location, std::vector<SimParam> params = {});

struct EncodeOptions {
  int32_t instance = 0;
  bool badChecksum = false;
  // Overrides of header fields (-1 keeps the computed value).
  int32_t headerLength = -1;
  int32_t recordCount = -1;
  int32_t totalLength = -1;
};

std::vector<uint8_t> EncodeRecordBody(const SimRecord& record);
// Magic, header, masked records and checksum.
std::vector<uint8_t> EncodePacket(const std::vector<SimRecord>& records, const EncodeOptions& options = {});

// Finds packets in a byte stream, skipping anything that is not a valid packet.
class StreamDecoder {
 public:
  void Feed(const uint8_t* bytes, size_t length);
  // Records of every complete packet found so far.
  std::vector<SimRecord> Take();
  size_t RejectedPackets() const { return rejected_; }

 private:
  bool TryOne();
  std::vector<uint8_t> pending_;
  std::vector<SimRecord> out_;
  size_t rejected_ = 0;
};

// Splits a parameter body into entries; false when it is malformed.
bool DecodeParams(const uint8_t* bytes, size_t length, std::vector<SimParam>* out);

}  // namespace linksim
