// Multicast real-time-monitor datagrams: the frame tracker's ordering with the socket's check of
// each frame's records (twice, so that held and duplicate frames are seen), the lost-id scan, the
// queued-call unpacking of what was delivered and the walk that queues its records as link events.
// The first input byte sizes the output room.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkt_seq_id_mgr.h"
#include "udp_socket.h"
#include "vexa_link.h"

using namespace vexacom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kUdpDatagramMax + 1) return 0;
  const int32_t capacity = 8 + data[0] * 256;
  const uint8_t* datagram = data + 1;
  const int32_t length = static_cast<int32_t>(size - 1);

  CPktSeqIDMgr tracker(&WholeRtmRecords);
  CAUdpSocket socket;
  CVexaLink link(64, 64, 64);
  std::vector<uint8_t> out(static_cast<size_t>(capacity) * 4);
  for (int round = 0; round < 2; ++round) {
    int32_t room = capacity;
    tracker.Process(out.data(), datagram, &room, length);
    if (room < 0 || room > capacity) __builtin_trap();
    // Each frame gives its whole records only, so what is delivered is whole records back to back.
    if (WholeRtmRecords(out.data(), room) != room) __builtin_trap();
    int32_t ids[64];
    int32_t count = 64;
    tracker.GetLostIds(ids, &count);
    int32_t unpacked = static_cast<int32_t>(out.size());
    socket.UnpackEntries(out.data(), room, &unpacked);
    if (unpacked < 0 || unpacked > static_cast<int32_t>(out.size())) __builtin_trap();
    link.QueueRtmRecords(out.data(), unpacked);
  }
  CLinkParamList params;
  int32_t location, sequence, code;
  while (link.GetEvent(&location, &sequence, &code, &params) != LINK_ERR_NO_EVENT) {
  }
  return 0;
}
