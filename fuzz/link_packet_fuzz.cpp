// Link packet decoding: the bytes after a magic as the receiver hands them on (LoadPacket, every
// record through GetPayload with the queued-call unpacking, every body through the parameter
// list), the same bytes through the link's dispatch and queue readers, and the raw input as a
// parameter body and as an RTM-data event body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link_packet.h"
#include "vexa_link.h"

using namespace vexacom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const int32_t length = static_cast<int32_t>(size);
  CALinkParser::ValidateHeader(length, data);

  CALinkParser parser;
  if (parser.LoadPacket(length, data) > 0) {
    LinkPayload p;
    CLinkParamList params;
    while (parser.GetPayload(&p) == LINK_OK) {
      if (params.Parse(p.DataLength(), p.data.data()) == LINK_OK) {
        int32_t id, type, n;
        const uint8_t* d;
        while (params.Next(&id, &type, &n, &d) == LINK_OK) {
        }
        params.Trace("fuzz", SecretParamMask(p.nCode));
      }
    }
  }

  // A link of its own for every input, so that nothing one input leaves behind changes the next
  // (and the leak check sees each input whole).
  {
    CVexaLink link(64, 64, 64);
    link.DispatchPayload(length, data);
    CLinkParamList out;
    while (link.TakeResponse(-1, nullptr, nullptr, nullptr, &out) != LINK_ERR_NO_RESPONSE) {
    }
    while (link.GetEvent(nullptr, nullptr, nullptr, &out) != LINK_ERR_NO_EVENT) {
    }
    if (link.QueuedResponses() != 0 || link.QueuedEvents() != 0) std::abort();
  }

  CLinkParamList raw;
  raw.Parse(length, data);
  std::vector<uint8_t> body(data, data + size);
  UnpackQueuedCalls(body);
  return 0;
}
