// Helpers the channel classes share: address texts, the wide text fields of the call records, the
// offer built from a call-information record and the call manager's calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CSipCallManager;
class CSipSdp;
class CSPSipCall;
class CCallParam;

namespace spchan {

// Dotted text of an IPv4 address in network order.
std::string Dotted(uint32_t addr);
// A wide text field of `chars` characters, up to its NUL, as narrow text of at most `maxBytes`.
std::string WideField(const uint8_t* info, size_t offset, size_t chars, size_t maxBytes = 127);
// Writes narrow text as wide characters into a field, cut to `chars`; the number written.
uint16_t PutWide(uint8_t* record, size_t offset, size_t chars, const std::string& text);
// The offer of Ring and PlaceCall from the call-information record (codecs and DTMF mode).
void BuildOffer(CSPSipCall* call, const uint8_t* info, CSipSdp& sdp);
// The offer made the call's pending local SDP, with the record's supported codecs.
void SetOffer(CSPSipCall* call, const uint8_t* info, const CSipSdp& sdp);
CSipCallManager* Manager();
// A new call from the manager (null when none can be made).
CSPSipCall* AllocateSpCall(CCallParam* param);
// The local address toward `host`, as text.
std::string LocalIpFor(const std::string& host);

}  // namespace spchan
