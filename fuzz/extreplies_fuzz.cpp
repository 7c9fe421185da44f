// The readers of the answers and events of the server's later features: the configuration-service
// event text and the storage reply (the input as text), the port list and the answer blocks (the
// input as a parameter list).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ext_replies.h"
#include "fuzz_must.h"
#include "link_packet.h"

using namespace vexacom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigServiceNotice notice;
  if (ParseConfigServiceEvent(text, &notice)) {
    Must(notice.action != 0);
    Must(StoragePath(notice.type) != nullptr);
    Must(notice.param.size() <= size);
  }
  const StorageReply reply = ParseStorageReply(text);
  Must(reply.value.size() <= size);

  CLinkParamList params;
  if (size < 8 || params.Parse(static_cast<int32_t>(size), data) != LINK_OK) return 0;
  int32_t id = 0, type = 0, length = 0, count = 0;
  const uint8_t* p = nullptr;
  while (params.Next(&id, &type, &length, &p) == LINK_OK) {
    if (type == 1 && length >= 4) count = p[0] | p[1] << 8 | p[2] << 16 | static_cast<int32_t>(p[3]) << 24;
    std::vector<PortEntry> ports;
    if (ParsePortEntries(count, p, length, &ports)) Must(ports.size() * kPortEntrySize <= static_cast<size_t>(length));
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0;
    if (BlockBody(p, length, &body, &bodyLength)) {
      Must(body >= p && body + bodyLength <= p + length);
      Must(BlockText(body, bodyLength).size() <= static_cast<size_t>(bodyLength));
    }
  }
  return 0;
}
