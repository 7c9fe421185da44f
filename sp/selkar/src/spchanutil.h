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
// A wide text field of `chars` characters, up to its NUL, as narrow text of at most `maxBytes`.
std::string WideField(const uint8_t* info, size_t offset, size_t chars, size_t maxBytes = 127);
// Writes narrow text as wide characters into a field, cut to `chars`; the number written.
uint16_t PutWide(uint8_t* record, size_t offset, size_t chars, const std::string& text);
// The offer of Ring and PlaceCall from the call-information record (codecs and DTMF mode).
void BuildOffer(CSPSipCall* call, const uint8_t* info, CSipSdp& sdp);
// The offer made the call's pending local SDP, with the record's supported codecs.
void SetOffer(CSPSipCall* call, const uint8_t* info, const CSipSdp& sdp);
// The local address toward `host`, as text.
std::string LocalIpFor(const std::string& host);
// The port (host order) the SIP stack's server socket `index` is bound to: 0 the first port (UDP
// and TCP), 1 the second (UDP).
uint16_t ServerPort(int index);
// A Contact URI that reaches this side: "sip:" user "@" addr ":" port, and ";transport=tcp" over
// TCP. `localPortNet` is the port the call sends from, in network order.
std::string ContactUri(const std::string& user, const std::string& addr, uint16_t localPortNet, bool tcp);
// The same from the call's own port and transport.
std::string ContactUriOf(CSipCall* call, const std::string& user, const std::string& addr);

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
