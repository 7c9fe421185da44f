/*
 * Turns records into link packets and finds records again in a received byte stream. EncodePacket
 * gives each record a 24-byte header and a body, masks the records, and wraps them in the magic, a
 * 20-byte header and a trailing checksum. EncodeOptions can override header fields or spoil the
 * checksum, which yields packets the decoder refuses. StreamDecoder buffers the bytes it is fed
 * and keeps pulling whole packets off the front, checking header ranges, checksum and record
 * lengths, and counts each packet it refuses. DecodeParams reverses the parameter layout that
 * EncodeRecordBody writes.
 */
#include "sim_codec.h"

#include <cstring>

#include "link_protocol.h"

namespace linksim {
namespace wire = vexacom::linkwire;
namespace {

// Little-endian writers and readers, the byte order of every multi-byte field in a packet:
// PutLe32(v, 0x01020304) appends 04 03 02 01.
void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutLe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Int stores four little-endian bytes under type 1, so -2 becomes FE FF FF FF.
SimParam SimParam::Int(int32_t id, int32_t value) {
  SimParam p{id, 1, {}};
  PutLe32(p.data, static_cast<uint32_t>(value));
  return p;
}
SimParam SimParam::Byte(int32_t id, uint8_t value) { return SimParam{id, 0, {value}}; }
// The appended zero makes "ab" three bytes long; AsText cuts at the first zero, so this
// round-trips.
SimParam SimParam::Text(int32_t id, const std::string& text) {
  SimParam p{id, 2, std::vector<uint8_t>(text.begin(), text.end())};
  p.data.push_back(0);
  return p;
}
SimParam SimParam::Block(int32_t id, uint8_t type, std::vector<uint8_t> bytes) {
  return SimParam{id, type, std::move(bytes)};
}
// With fewer than four bytes the first byte is the value, so a Byte parameter of 7 reads as 7, and
// empty data reads as 0; otherwise only the first four bytes count, as a signed little-endian
// word.
int32_t SimParam::AsInt() const {
  if (data.size() < 4) return data.empty() ? 0 : data[0];
  return static_cast<int32_t>(Le32(data.data()));
}
std::string SimParam::AsText() const {
  std::string s(data.begin(), data.end());
  const size_t z = s.find('\0');
  return z == std::string::npos ? s : s.substr(0, z);
}

// Sequence id, location and code are copied from the command, so the response pairs with that
// command on the client side.
SimRecord MakeResponse(const SimRecord& command, int32_t result, std::vector<SimParam> params) {
  SimRecord r;
  r.type = wire::kRecordResponse;
  r.sequenceId = command.sequenceId;
  r.location = command.location;
  r.code = command.code;
  r.result = result;
  r.params = std::move(params);
  return r;
}

SimRecord MakeEvent(int32_t code, int32_t location, std::vector<SimParam> params) {
  SimRecord r;
  r.type = wire::kRecordEvent;
  r.location = location;
  r.code = code;
  r.params = std::move(params);
  return r;
}

// A response body starts with its result word even when a raw body is used; each parameter then
// follows as id (4 bytes), type (1), data size (2, cut to 16 bits) and data, the 7-byte head
// DecodeParams expects, so Int(1, 5) takes 11 bytes.
std::vector<uint8_t> EncodeRecordBody(const SimRecord& record) {
  std::vector<uint8_t> body;
  if (record.type == wire::kRecordResponse) PutLe32(body, static_cast<uint32_t>(record.result));
  if (record.rawBody) {
    body.insert(body.end(), record.body.begin(), record.body.end());
    return body;
  }
  for (const SimParam& p : record.params) {
    PutLe32(body, static_cast<uint32_t>(p.id));
    body.push_back(p.type);
    PutLe16(body, static_cast<uint16_t>(p.data.size()));
    body.insert(body.end(), p.data.begin(), p.data.end());
  }
  return body;
}

// Each record's length word counts its 24-byte header plus body and is followed by type, sequence
// id, location, code and a zero word; a command with one Int parameter has an 11-byte body and
// length 35.
std::vector<uint8_t> EncodePacket(const std::vector<SimRecord>& records, const EncodeOptions& options) {
  std::vector<uint8_t> recs;
  for (const SimRecord& r : records) {
    const std::vector<uint8_t> body = EncodeRecordBody(r);
    PutLe32(recs, static_cast<uint32_t>(24 + body.size()));
    PutLe32(recs, static_cast<uint32_t>(r.type));
    PutLe32(recs, static_cast<uint32_t>(r.sequenceId));
    PutLe32(recs, static_cast<uint32_t>(r.location));
    PutLe32(recs, static_cast<uint32_t>(r.code));
    PutLe32(recs, 0);
    recs.insert(recs.end(), body.begin(), body.end());
  }
  // Header after the magic: length 20, record count, instance and total length, where a negative
  // override keeps the computed value; the default total is 20 + records + 4 for the checksum,
  // e.g. 59 for the one-record packet above.
  std::vector<uint8_t> out(wire::kMagic, wire::kMagic + 4);
  PutLe32(out, static_cast<uint32_t>(options.headerLength >= 0 ? options.headerLength : 20));
  PutLe32(out, static_cast<uint32_t>(options.recordCount >= 0 ? options.recordCount
                                                              : static_cast<int32_t>(records.size())));
  PutLe32(out, static_cast<uint32_t>(options.instance));
  PutLe32(out, static_cast<uint32_t>(options.totalLength >= 0 ? options.totalLength
                                                              : static_cast<int32_t>(20 + recs.size() + 4)));
  // Masking comes before the sum, and the sum runs over the masked bytes from offset 4 (just past
  // the magic) to the end, the same span StreamDecoder checks.
  for (uint8_t b : recs) out.push_back(static_cast<uint8_t>(b ^ wire::kBodyMask));
  uint32_t sum = wire::kChecksumStart;
  for (size_t i = 4; i < out.size(); ++i) sum += out[i];
  if (options.badChecksum) sum += 1;
  PutLe32(out, sum);
  return out;
}

// False as soon as an entry's 7-byte head or its data would run past length; entries decoded
// before that remain in out.
bool DecodeParams(const uint8_t* bytes, size_t length, std::vector<SimParam>* out) {
  size_t pos = 0;
  while (pos < length) {
    if (length - pos < 7) return false;
    const size_t size = Le16(bytes + pos + 5);
    if (length - pos - 7 < size) return false;
    SimParam p;
    p.id = static_cast<int32_t>(Le32(bytes + pos));
    p.type = bytes[pos + 4];
    p.data.assign(bytes + pos + 7, bytes + pos + 7 + size);
    out->push_back(std::move(p));
    pos += 7 + size;
  }
  return true;
}

// Each call takes as many complete packets as the buffer holds; an unfinished packet stays in
// pending_ until later Feed calls complete it.
void StreamDecoder::Feed(const uint8_t* bytes, size_t length) {
  pending_.insert(pending_.end(), bytes, bytes + length);
  while (TryOne()) {
  }
}

// Swapping hands over the decoded records and empties out_, so each record is returned only once.
std::vector<SimRecord> StreamDecoder::Take() {
  std::vector<SimRecord> r;
  r.swap(out_);
  return r;
}

bool StreamDecoder::TryOne() {
  // Drop everything in front of the next magic.
  size_t start = 0;
  while (start + 4 <= pending_.size() && std::memcmp(pending_.data() + start, wire::kMagic, 4) != 0) ++start;
  // No magic in the buffer: at most its last three bytes are kept, since a magic split across two
  // Feed calls may begin there.
  if (start + 4 > pending_.size()) {
    const size_t keep = pending_.size() < 3 ? pending_.size() : 3;
    pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(keep));
    return false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start));
  // The 20-byte header must be complete before its fields are read; false waits for more bytes.
  if (pending_.size() < 20) return false;
  const uint8_t* h = pending_.data() + 4;
  const int32_t headerLength = static_cast<int32_t>(Le32(h));
  const int32_t count = static_cast<int32_t>(Le32(h + 4));
  const int32_t total = static_cast<int32_t>(Le32(h + 12));
  // A rejection drops only the first magic byte and returns true, so Feed keeps searching from the
  // next byte and a valid packet lying inside a bad one is still found.
  auto reject = [this] {
    ++rejected_;
    pending_.erase(pending_.begin());  // search again behind this magic
    return true;
  };
  // These bounds are checked before waiting for the body, so a corrupt total never makes the
  // decoder hold more than 65500 bytes while it waits.
  if (headerLength != 20 || count < 1 || count > 20 || total < 24 || total > 65500) return reject();
  if (pending_.size() < static_cast<size_t>(total)) return false;
  uint32_t sum = wire::kChecksumStart;
  for (int32_t i = 4; i < total - 4; ++i) sum += pending_[static_cast<size_t>(i)];
  if (sum != Le32(pending_.data() + total - 4)) return reject();
  std::vector<uint8_t> recs(pending_.begin() + 20, pending_.begin() + total - 4);
  for (uint8_t& b : recs) b ^= wire::kBodyMask;
  std::vector<SimRecord> found;
  size_t pos = 0;
  // Exactly count records are read; too few bytes for a 24-byte header, or a length below 24 or
  // past the end, refuses the whole packet and none of its records is kept.
  for (int32_t i = 0; i < count; ++i) {
    if (recs.size() - pos < 24) return reject();
    const uint8_t* r = recs.data() + pos;
    const uint32_t len = Le32(r);
    if (len < 24 || len > recs.size() - pos) return reject();
    SimRecord rec;
    rec.type = static_cast<int32_t>(Le32(r + 4));
    rec.sequenceId = static_cast<int32_t>(Le32(r + 8));
    rec.location = static_cast<int32_t>(Le32(r + 12));
    rec.code = static_cast<int32_t>(Le32(r + 16));
    size_t bodyAt = 24;
    // The result word is read only when a response record has at least 28 bytes; a shorter one
    // keeps result 0 and its body starts at offset 24.
    if (rec.type == wire::kRecordResponse && len >= 28) {
      rec.result = static_cast<int32_t>(Le32(r + 24));
      bodyAt = 28;
    }
    // The raw body is always kept; params are filled only for bodies longer than one byte and are
    // cleared when they do not parse, so a malformed body still arrives as bytes.
    rec.body.assign(r + bodyAt, r + len);
    if (rec.body.size() > 1 && !DecodeParams(rec.body.data(), rec.body.size(), &rec.params))
      rec.params.clear();
    found.push_back(std::move(rec));
    pos += len;
  }
  // Records reach out_ only once the whole packet has passed every check.
  pending_.erase(pending_.begin(), pending_.begin() + total);
  for (auto& r : found) out_.push_back(std::move(r));
  return true;
}

}  // namespace linksim
