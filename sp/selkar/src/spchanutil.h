// Helpers the channel's source files share: address text, the offer's codecs, call allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "spchannel.h"
#include "splog.h"

class CSipCall;
class CSipSdp;
class CSipCallManager;
class CCallParam;
class CSPSipCall;

namespace spchan {

// The stack's codec id of telephone events.
constexpr int16_t kDtmf2833CodecId = 500;

// An IPv4 address (network order) as dotted text.
std::string Dotted(uint32_t addr);
// Replaces the description's codecs by the codec kinds at `kinds` (32-bit each), with the packet
// times at `packets` (16-bit each) when given; the annex flags apply to G.723.1 and G.729.
void SetCodecPreference(CSipCall* call, CSipSdp& sdp, const uint8_t* kinds, size_t count, const uint8_t* packets);
// The process-wide G.723.1 Annex A and G.729 Annex B flags of codecs added from now on.
void SetAnnexFlags(bool g723AnnexA, bool g729AnnexB);
CSipCallManager* Manager();
CSPSipCall* AllocateSpCall(CCallParam* param);

// Runs an operation in a catch-all: a caught exception gives "Exception in TELE(name)::op" and
// SP_E_EXCEPTION.
template <class F>
HRESULT Guarded(const CVexaSPTeleControl* channel, const char* op, F f) {
  try {
    return f();
  } catch (...) {
    SpLog("Exception in TELE(%s)::%s", channel->GetName(), op);
    return SP_E_EXCEPTION;
  }
}

}  // namespace spchan
