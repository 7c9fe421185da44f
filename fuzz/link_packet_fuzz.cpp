// Link packet decoding: the bytes after a magic as the receiver hands them on (LoadPacket, every
// record through GetPayload with the queued-call unpacking, every body through the parameter
// list), the same bytes through the link's dispatch and queue readers, and the raw input as a
// parameter body and as an RTM-data event body. Inputs are mutated as whole packets too (below).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link_packet.h"
#include "link_protocol.h"
#include "vexa_link.h"

using namespace vexacom;

// libFuzzer's own mutation; absent (and never called) in the replay program.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

namespace {

// Masks the body of a packet of `plain` bytes (header and records), sets its total length and
// writes its checksum after it: the bytes as a peer sends them after the magic. `data` has room for
// the checksum.
size_t Seal(uint8_t* data, size_t plain) {
  namespace w = linkwire;
  const int32_t total = static_cast<int32_t>(plain) + w::kChecksumSize + w::kMagicLength;
  std::memcpy(data + 12, &total, 4);
  uint32_t sum = w::kChecksumStart;
  for (size_t i = 0; i < plain; ++i) {
    if (i >= static_cast<size_t>(w::kPacketHeaderSize)) data[i] ^= w::kBodyMask;
    sum += data[i];
  }
  std::memcpy(data + plain, &sum, 4);
  return plain + w::kChecksumSize;
}

}  // namespace

// A packet's body is masked and the whole of it summed, so that a mutation of its bytes as they
// come nearly always spoils the sum and stops the parser at the header. Every other mutation
// therefore unmasks the packet, mutates its header and records as they are meant, and seals it
// again; the others mutate the bytes as they come, for the checks of the header and the sum.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  namespace w = linkwire;
  constexpr size_t kHeader = w::kPacketHeaderSize;
  constexpr size_t kSum = w::kChecksumSize;
  if (seed % 2 == 0 || size < kHeader + kSum || maxSize < kHeader + kSum + w::kRecordHeaderSize)
    return LLVMFuzzerMutate(data, size, maxSize);
  const size_t plain = size - kSum;
  for (size_t i = kHeader; i < plain; ++i) data[i] ^= w::kBodyMask;
  size_t mutated = LLVMFuzzerMutate(data, plain, maxSize - kSum);
  if (mutated < kHeader) {
    std::memset(data + mutated, 0, kHeader - mutated);
    mutated = kHeader;
  }
  return Seal(data, mutated);
}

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
