// The simulated call-centre server's own codec against the client's, which were written apart:
// the input as a message text must decode to the same pairs and encode to the same bytes on both
// sides, and as a byte stream fed in reads of sizes the first byte picks it must be cut into the
// same frames. The decoded pairs are then looked up by their names (as written and with the letters'
// case flipped) and set again, last first, into empty messages on both sides: lookups, replacements
// and additions must agree, and what is built must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cc_wire.h"
#include "untZrForm.h"
#include "untZrSocketConst.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  TZrForm client;
  client.Decode(text);
  const ccserver::Message server = ccserver::Message::Decode(text);
  Check(server.Pairs() == client.Pairs());
  Check(server.Encode() == client.Encode());
  Check(server.Count() == client.Count());

  // Decoding keeps one pair per name, letters folded, so each name below is a new one until the
  // second round replaces them all under the other spelling.
  const auto pairs = server.Pairs();
  TZrForm clientBuilt;
  ccserver::Message serverBuilt;
  std::vector<std::string> flipped;
  for (const auto& p : pairs) {
    std::string name = p.first;
    for (size_t i = 0; i < name.size(); ++i) {
      char& c = name[i];
      if (static_cast<unsigned char>(c) >= 0x81 && static_cast<unsigned char>(c) <= 0xFE) {
        ++i;  // a GBK character of two bytes has no letter in it
      } else if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    Check(ccserver::SameName(p.first, name));
    Check(server.GetValue(name) == client.GetValue(name) && server.GetValue(name) == p.second);
    flipped.push_back(std::move(name));
  }
  for (size_t i = pairs.size(); i-- > 0;) {
    const std::string& name = i % 2 == 0 ? pairs[i].first : flipped[i];
    clientBuilt.SetValue(name, pairs[i].second);
    serverBuilt.SetValue(name, pairs[i].second);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string& name = i % 2 == 0 ? flipped[i] : pairs[i].first;
    const std::string& value = pairs[(i + 1) % pairs.size()].second;
    clientBuilt.SetValue(name, value);
    serverBuilt.SetValue(name, value);
    Check(serverBuilt.GetValue(pairs[i].first) == value && clientBuilt.GetValue(flipped[i]) == value);
  }
  Check(serverBuilt.Pairs() == clientBuilt.Pairs());
  Check(serverBuilt.Count() == pairs.size() && clientBuilt.Count() == pairs.size());
  const std::string built = serverBuilt.Encode();
  Check(built == clientBuilt.Encode());
  // What is built has no empty name, so it reads back whole on both sides.
  Check(ccserver::Message::Decode(built).Pairs() == serverBuilt.Pairs());
  TZrForm clientBack;
  clientBack.Decode(built);
  Check(clientBack.Pairs() == serverBuilt.Pairs());
  clientBuilt.Clear();
  serverBuilt.Clear();
  Check(clientBuilt.Count() == 0 && clientBuilt.Encode() == serverBuilt.Encode());

  const size_t chunk = 1 + data[0] * 5;
  TZrFrameDecoder clientReader;
  ccserver::FrameReader serverReader(1 << 20);
  bool stopped = false;
  for (size_t at = 0; at < text.size() && !stopped; at += chunk) {
    const size_t n = std::min(chunk, text.size() - at);
    clientReader.Append(text.data() + at, n);
    serverReader.Feed(text.data() + at, n);
    for (;;) {
      TSocketMessage m;
      ccserver::WireFrame f;
      const auto c = clientReader.Next(m);
      const auto s = serverReader.Next(f);
      if (s == ccserver::FrameReader::kTooLong) {  // only the server has this limit
        Check(c != TZrFrameDecoder::kBad);
        stopped = true;
        break;
      }
      Check((c == TZrFrameDecoder::kFrame) == (s == ccserver::FrameReader::kFrame));
      Check((c == TZrFrameDecoder::kBad) == (s == ccserver::FrameReader::kBadLength));
      if (c != TZrFrameDecoder::kFrame) {
        stopped = c == TZrFrameDecoder::kBad;
        break;
      }
      Check(m.Id == f.id && m.Kind == f.kind && m.Text == f.body);
      Check(ccserver::EncodeFrame(f.id, f.kind, f.body) == ZrEncodeFrame(m.Id, m.Kind, m.Text));
    }
  }
  return 0;
}
