// The simulated link server's own decoders: its stream decoder, fed the input in reads whose
// sizes the first byte picks, and its parameter reader; every record found must come back the
// same after encoding it again. The input is also read as a command typed by hand.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_codec.h"
#include "sim_control.h"
#include "sim_pbx.h"

using namespace linksim;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const SimRecord& a, const SimRecord& b) {
  if (a.type != b.type || a.sequenceId != b.sequenceId || a.location != b.location || a.code != b.code ||
      a.params.size() != b.params.size())
    return false;
  if (a.type == 2 && a.result != b.result) return false;
  for (size_t i = 0; i < a.params.size(); ++i)
    if (a.params[i].id != b.params[i].id || a.params[i].type != b.params[i].type ||
        a.params[i].data != b.params[i].data)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const size_t chunk = 1 + data[0] * 3;
  StreamDecoder decoder;
  std::vector<SimRecord> records;
  for (size_t at = 1; at < size; at += chunk) {
    decoder.Feed(data + at, std::min(chunk, size - at));
    for (auto& r : decoder.Take()) records.push_back(std::move(r));
  }
  for (const SimRecord& r : records) {
    std::vector<SimParam> params;
    if (!r.body.empty() && !DecodeParams(r.body.data(), r.body.size(), &params)) continue;
    if (r.body.size() == 1) continue;  // a one-byte body is no parameter list
    SimRecord copy = r;
    copy.rawBody = false;
    copy.body.clear();
    if (copy.type != 2) copy.result = 0;
    StreamDecoder again;
    const std::vector<uint8_t> packet = EncodePacket({copy});
    again.Feed(packet.data(), packet.size());
    const auto back = again.Take();
    Check(back.size() == 1 && Same(back[0], copy));
  }

  static LinkSimServer server;  // never started: commands that need a connection say so
  static SimPbx pbx(server);
  static SimControl& control = *[] {
    static SimControl c(server);
    pbx.AddVerbs(c);
    return &c;
  }();
  const std::string line(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 4096));
  (void)control.Execute(line);
  return 0;
}
