// Datagrams from the network through the RTP session's receive checks and its RTCP decoding, as
// the receive loop hands them over, with the session's state carried from one to the next. The
// input is a run of records: a flags byte (bit 0: RTCP, else RTP; bit 1: from another host than
// the peer; bit 2: from another port), a 16-bit length, then that many bytes (cut at the end of
// the input).
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CantivoSettings.h"
#include "RtpSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // The trace flag on, so that what is logged of a report is read too; the logs go to a
    // folder of this process.
    char dir[] = "/tmp/vx_rtp_fuzz.XXXXXX";
    if (mkdtemp(dir) != nullptr) setenv("VX_DATA_ROOT", dir, 1);
    cantivo::ResetTraceFolder();
    cantivo::SetTraceFlag(1);
    return true;
  }();
  (void)ready;
  const uint32_t peer = inet_addr("10.0.0.2");
  const uint32_t other = inet_addr("10.0.0.3");
  CRTPSession session;
  session.SetAddresses(inet_addr("10.0.0.1"), 30000, 30001, peer, 40000, 40001);
  CRTPPacket packet(2048);
  CRTPPacket small(240);
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    const size_t n = std::min<size_t>((static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2], size - pos - 3);
    const uint8_t* d = data + pos + 3;
    const uint32_t from = (flags & 2) != 0 ? other : peer;
    const bool rtcp = (flags & 1) != 0;
    const uint16_t port = htons((flags & 4) != 0 ? 50000 : (rtcp ? 40001 : 40000));
    if (rtcp) {
      session.HandleControl(d, static_cast<int32_t>(n), from, port);
    } else {
      const size_t copy = std::min<size_t>(n, static_cast<size_t>(packet.BufferSize()));
      std::memset(packet.Buffer(), 0, static_cast<size_t>(packet.BufferSize()));
      std::memcpy(packet.Buffer(), d, copy);
      if (session.AcceptData(packet, static_cast<int32_t>(copy), from, port)) {
        if (packet.PacketBytes() > packet.BufferSize()) std::abort();
        small = packet;
        if (small.PacketBytes() > small.BufferSize() || small.GetPayloadLength() < 0) std::abort();
      }
    }
    pos += 3 + n;
  }
  return 0;
}
