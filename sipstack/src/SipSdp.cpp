/*
 * Builds and reads the SDP bodies of calls. Each codec object writes its own rtpmap and fmtp lines
 * and reads its own fmtp line. A payload map per call gives each codec that SipCreateCallCodec
 * handles a single dynamic payload type across the call. A CSipSdp's fields describe one chosen
 * audio stream, while m_Lines records every m-line, with a separate description for each other
 * audio stream; SwapStream moves a description between the fields and a line. Parse takes one line
 * at a time, hands c= and m= contents to the parser object and sends a= lines to the stream being
 * read, m_pReading; Build writes the chosen stream in full and every other line refused.
 */
#include "SipSdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "AAssert.h"
#include "LogManager.h"
#include "SipArena.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipWrite.h"

namespace {

// Codecs keep a pointer to their name, and clones and copies share that pointer, so these names
// must last as long as the program.
const char kPcmuName[] = "PCMU/8000";
const char kPcmaName[] = "PCMA/8000";
const char kG723Name[] = "G723/8000";
const char kG729Name[] = "G729/8000";
const char kDtmfName[] = "telephone-event/8000";

// Reads "annexa=" / "annexb=": absent gives 1; else 1 only for a value "yes" (any case).
uint8_t ReadAnnex(const char* line, const char* key) {
  // The value runs from just after the key to the next ';'. Example: "a=fmtp:18 annexb=no" gives 0
  // and "annexb=YES" gives 1. A value of 32 characters or more leaves value empty and gives 0.
  const char* p = SipStrStrNoCase(line, key);
  if (p == nullptr) return 1;
  char value[32];
  SipGetToken(p, ';', value);
  return SipStrCmpNoCase(value, "yes") == 0 ? 1 : 0;
}

void AppendLine(CAString& text, const char* line) {
  text += line;
  text += "\r\n";
}

}  // namespace

// ---- codecs ----

CSipCodec::CSipCodec(int16_t codecId, int16_t payloadType, const char* name)
    : m_CodecId(codecId), m_PayloadType(payloadType), m_pName(name) {}

// Subclasses override Clone to create their own type, so a clone keeps its fmtp behaviour;
// CopyFrom then brings the packet time and annex across.
CSipCodec* CSipCodec::Clone() const {
  auto* c = new CSipCodec(m_CodecId, m_PayloadType, m_pName);
  c->CopyFrom(*this);
  return c;
}

void CSipCodec::CopyFrom(const CSipCodec& other) {
  m_CodecId = other.m_CodecId;
  m_PayloadType = other.m_PayloadType;
  m_PacketTime = other.m_PacketTime;
  m_pName = other.m_pName;
  m_bAnnex = other.m_bAnnex;
}

// Example: payload type 18 named G729/8000 writes a=rtpmap:18 G729/8000 and CRLF; a name too long
// for the 96-byte buffer is cut short.
void CSipCodec::WriteRtpmap(CAString& text) const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s:%d %s\r\n", SipWord(&CSipKeywordTbl::aRtpmap, "a=rtpmap"), m_PayloadType,
                m_pName != nullptr ? m_pName : "");
  text += buf;
}

// G.723 has the fixed payload type 4, and its annex flag is written and read as annexa.
CSipG723Codec::CSipG723Codec() : CSipCodec(kSipCodecG723, 4, kG723Name) {}
CSipCodec* CSipG723Codec::Clone() const {
  auto* c = new CSipG723Codec();
  c->CopyFrom(*this);
  return c;
}
// Only an annex that is turned off is written. ReadAnnex gives 1 for an absent key, so leaving the
// line out states the same as annex on.
void CSipG723Codec::WriteFmtp(CAString& text) const {
  if (m_bAnnex == 0) AppendLine(text, "a=fmtp:4 annexa=no");
}
void CSipG723Codec::ParseFmtp(const char* line) { m_bAnnex = ReadAnnex(line, "annexa="); }

CSipG729Codec::CSipG729Codec() : CSipCodec(kSipCodecG729, 18, kG729Name) {}
CSipCodec* CSipG729Codec::Clone() const {
  auto* c = new CSipG729Codec();
  c->CopyFrom(*this);
  return c;
}
void CSipG729Codec::WriteFmtp(CAString& text) const {
  if (m_bAnnex == 0) AppendLine(text, "a=fmtp:18 annexb=no");
}
void CSipG729Codec::ParseFmtp(const char* line) { m_bAnnex = ReadAnnex(line, "annexb="); }

// The payload type is whatever the caller passes, -1 included until SipCreateCallCodec sets it;
// the packet time is 10 ms.
CSipDTMF2833Codec::CSipDTMF2833Codec(int16_t payloadType) : CSipCodec(kSipCodecDtmf2833, payloadType, kDtmfName) {
  m_PacketTime = 10;
}
CSipCodec* CSipDTMF2833Codec::Clone() const {
  auto* c = new CSipDTMF2833Codec(m_PayloadType);
  c->CopyFrom(*this);
  return c;
}
// Example: payload type 101 writes a=fmtp:101 0-15, events 0 to 15.
void CSipDTMF2833Codec::WriteFmtp(CAString& text) const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "a=fmtp:%d 0-15\r\n", m_PayloadType);
  text += buf;
}

// The dynamic range is 96 to 127 inclusive, 32 types.
bool SipIsDynamicPt(uint16_t pt) { return pt >= 96 && pt <= 127; }

CSipCodec* SipCreateCodec(int16_t codecId, int16_t payloadType) {
  // A codec id below 500 passes with any payload type. An id of 500 or more, or any negative id
  // through the unsigned cast, needs a type of -1 (to be chosen later) or a dynamic one: such an
  // id with type 0 fails, and with 101 it passes.
  const bool valid = static_cast<uint16_t>(codecId) < 500 || payloadType == -1 ||
                     SipIsDynamicPt(static_cast<uint16_t>(payloadType));
  if (!valid) {
    DebugPrintf("Err! Not a valid PT");
    return nullptr;
  }
  switch (codecId) {
    case kSipCodecPcmu: return new CSipCodec(kSipCodecPcmu, 0, kPcmuName);
    case kSipCodecG723: return new CSipG723Codec();
    case kSipCodecPcma: return new CSipCodec(kSipCodecPcma, 8, kPcmaName);
    case kSipCodecG729: return new CSipG729Codec();
    case kSipCodecDtmf2833: return new CSipDTMF2833Codec(payloadType);
    default:
      DebugPrintf("The codec %d is not supported!\n", codecId);
      return nullptr;
  }
}

int16_t SipCodecIdOfEncoding(const char* encoding) {
  // Only telephone-event is known by name. Just its first 15 characters are compared, so
  // telephone-event/8000 matches in any case.
  if (encoding != nullptr && SipStrNCmpNoCase(encoding, "telephone-event", 15) == 0) return kSipCodecDtmf2833;
  return static_cast<int16_t>(0xFFF0);
}

// ---- payload map ----

void CSipPayloadMap::AddMapping(int16_t codecId, int16_t pt) {
  // A mapping needs a dynamic type and a codec that is not yet mapped; a second mapping for the
  // same codec is logged and dropped, even when its type is the same.
  if (!SipIsDynamicPt(static_cast<uint16_t>(pt))) {
    DebugPrintf("Err! Invalid dyanmic payload!");
    return;
  }
  if (PtOfCodec(codecId) != -1) {
    DebugPrintf("Err! Dup payload type!");
    return;
  }
  m_Entries.push_back({codecId, pt});
}

int16_t CSipPayloadMap::PtOfCodec(int16_t codecId) const {
  for (const Entry& e : m_Entries) {
    if (e.codecId == codecId) return e.pt;
  }
  return -1;
}

int16_t CSipPayloadMap::CodecOfPt(int16_t pt) const {
  // Types outside 96 to 127 map to themselves, so CodecOfPt(8) gives 8; an unmapped dynamic type
  // gives -1.
  if (!SipIsDynamicPt(static_cast<uint16_t>(pt))) return pt;
  for (const Entry& e : m_Entries) {
    if (e.pt == pt) return e.codecId;
  }
  return -1;
}

int16_t CSipPayloadMap::ChooseDynamicPt(int16_t preferred) const {
  auto used = [this](int16_t pt) {
    for (const Entry& e : m_Entries) {
      if (e.pt == pt) return true;
    }
    return false;
  };
  // Example: a free preferred 101 gives 101. A preferred 101 that is taken, or a preferred 0 that
  // is not dynamic, gives the lowest free type from 96 up. When all 32 are taken it asserts and
  // gives -1.
  if (SipIsDynamicPt(static_cast<uint16_t>(preferred)) && !used(preferred)) return preferred;
  for (int16_t pt = 96; pt <= 127; ++pt) {
    if (!used(pt)) return pt;
  }
  AAssert("no free dynamic payload type");
  return -1;
}

void CSipPayloadMap::Merge(const CSipPayloadMap& other) {
  for (const Entry& e : other.m_Entries) {
    // A type unknown here is added, though AddMapping still drops a codec already mapped to
    // another type. A type known here, when the other codec maps elsewhere in this map, is only
    // logged, and this map is left as it is.
    if (CodecOfPt(e.pt) == -1) {
      AddMapping(e.codecId, e.pt);
    } else if (PtOfCodec(e.codecId) != e.pt) {
      DebugPrintf("Err! Dynamic PT ID inconsist!!!");
    }
  }
}

CSipCodec* SipCreateCallCodec(int16_t codecId, CSipPayloadMap& callMap) {
  // The codec is created with type -1 so that the validity check passes. An id above 499 then
  // takes the call's type for that codec, or a new one chosen near the codec's default and
  // recorded in the map, so every codec of that id in the call shares one type.
  CSipCodec* codec = SipCreateCodec(codecId, -1);
  if (codec != nullptr && codecId > 499) {
    int16_t pt = callMap.PtOfCodec(codecId);
    if (pt == -1) {
      pt = callMap.ChooseDynamicPt(static_cast<int16_t>(codec->DefaultPayloadType()));
      callMap.AddMapping(codecId, pt);
    }
    codec->SetPayloadType(pt);
  }
  return codec;
}

// ---- session description ----

CSipSdp::CSipSdp() { m_OriginUser = "KvSIP"; }

CSipSdp::CSipSdp(SipArena* arena) : m_pArena(arena) { Keep(m_OriginUser, "KvSIP"); }

void CSipSdp::Keep(CAString& field, const char* text) {
  // Without an arena the field holds its own string; with one, the arena's Keep is given the text
  // and its length.
  if (m_pArena == nullptr) {
    field = text;
  } else {
    m_pArena->Keep(field, text, std::strlen(text));
  }
}

CSipSdp::~CSipSdp() {
  // The codecs and the payload map belong to this object.
  ClearCodecs();
  delete m_pPayloadMap;
}

void CSipSdp::CopyFrom(const CSipSdp& other) {
  // Copying onto itself would clear the codecs before cloning them and leave none.
  if (&other == this) return;
  m_Lines.clear();
  // A single m-line carries nothing the fields lack, so lines are copied only when there are
  // several. Each other stream's description is copied in full into a new object that has no
  // arena.
  if (other.m_Lines.size() > 1) {
    m_Lines.reserve(other.m_Lines.size());
    for (const Line& l : other.m_Lines) {
      Line copy{l.media, l.proto, l.format, nullptr};
      if (l.audio != nullptr) {
        copy.audio = std::make_unique<CSipSdp>();
        copy.audio->CopyFrom(*l.audio);
      }
      m_Lines.push_back(std::move(copy));
    }
  }
  m_Line = other.m_Line;
  // The copy reads into itself; its payload map, parser and arena are not taken from other.
  m_pReading = this;
  m_Version = other.m_Version;
  m_SessionName = other.m_SessionName;
  m_ConnAddr = other.m_ConnAddr;
  m_Timing = other.m_Timing;
  m_RtpPort = other.m_RtpPort;
  m_OriginUser = other.m_OriginUser;
  m_SessionId = other.m_SessionId;
  m_SessionVersion = other.m_SessionVersion;
  m_Direction = other.m_Direction;
  m_PacketTime = other.m_PacketTime;
  ClearCodecs();
  // Each codec is cloned, so both objects own and delete their own codecs.
  for (const CSipCodec* c : other.m_Codecs) m_Codecs.push_back(c->Clone());
}

void CSipSdp::SetDefault() {
  m_Version = "0";
  m_SessionName = "SIP Call";
  m_ConnAddr = SipLocalIpStr().c_str();
  m_Timing = "0 0";
  // The port is stored in network order, as every m_RtpPort value is.
  m_RtpPort = htons(10062);
  ClearCodecs();
  // This order becomes the order of payload types on the m=audio line: 4 0 8 18.
  const int16_t ids[] = {kSipCodecG723, kSipCodecPcmu, kSipCodecPcma, kSipCodecG729};
  for (int16_t id : ids) {
    CSipCodec* c = SipCreateCodec(id, -1);
    // G.723 is sent with annexa=no.
    if (id == kSipCodecG723) c->SetAnnex(0);
    AddCodec(c);
  }
}

void CSipSdp::SetNullMedia(int32_t peerType) {
  m_Version = "0";
  m_SessionName = "SIP Call";
  m_ConnAddr = "0.0.0.0";
  m_Timing = "0 0";
  // Port 0 where the peer type accepts null media, 4000 otherwise; the codecs are left as they
  // were.
  m_RtpPort = SipAcceptsNullMedia(peerType) ? 0 : htons(4000);
}

void CSipSdp::SetConnAddr(const char* addr) { m_ConnAddr = addr; }

int CSipSdp::SetRtpPort(uint16_t portNetOrder) {
  m_RtpPort = portNetOrder;
  return 0;
}

void CSipSdp::ClearCodecs() {
  for (CSipCodec* c : m_Codecs) delete c;
  m_Codecs.clear();
}

void CSipSdp::AddCodec(CSipCodec* codec) {
  // The object takes ownership of the codec; a null codec is asserted and dropped.
  if (codec == nullptr) {
    AAssert("AddCodec(null)");
    return;
  }
  m_Codecs.push_back(codec);
}

CSipCodec* CSipSdp::FindCodec(int32_t codecId) const {
  for (CSipCodec* c : m_Codecs) {
    if (c->GetCodecId() == codecId) return c;
  }
  return nullptr;
}

void CSipSdp::AnswerTo(const CSipSdp& offer) {
  // Example: own codecs G.723, PCMU, PCMA and G.729 against an offer of PCMA and G.729 leave PCMA
  // and G.729, in this side's order, each with the offer's payload type.
  std::vector<CSipCodec*> kept;
  for (CSipCodec* c : m_Codecs) {
    if (const CSipCodec* offered = offer.FindCodec(c->GetCodecId())) {
      c->SetPayloadType(offered->GetPayloadType());
      kept.push_back(c);
    }
  }
  // With no codec in common the list is kept whole, with its own payload types, rather than
  // emptied.
  if (!kept.empty()) {
    for (CSipCodec* c : m_Codecs) {
      if (std::find(kept.begin(), kept.end(), c) == kept.end()) delete c;
    }
    m_Codecs.swap(kept);
  }
  // The direction mirrors the offer's. A sendrecv offer and one with no direction both leave this
  // side unstated, so no direction line is written.
  switch (offer.m_Direction) {
    case kSipSdpSendOnly:
      m_Direction = kSipSdpRecvOnly;
      break;
    case kSipSdpRecvOnly:
      m_Direction = kSipSdpSendOnly;
      break;
    case kSipSdpInactive:
      m_Direction = kSipSdpInactive;
      break;
    default:
      m_Direction = kSipSdpDirectionUnstated;
      break;
  }
  // The answer takes the offer's m-lines, so every line of the offer other than the chosen stream
  // is answered with port 0.
  LayOutAs(offer);
}

bool CSipSdp::SelectStream(size_t i) {
  // With one m-line or none, only stream 0 exists, and it can be selected only while the fields
  // describe it.
  if (m_Lines.size() <= 1) return i == 0 && m_Line == 0;
  if (i >= m_Lines.size()) return false;
  if (static_cast<int32_t>(i) == m_Line) return true;
  std::unique_ptr<CSipSdp> stream = std::move(m_Lines[i].audio);
  // Lines that are not audio, and the current line, hold no description.
  if (stream == nullptr) return false;
  SwapStream(*stream);
  // The description the fields held goes back into its line; with m_Line at -1 there is no such
  // line, and it goes away with stream.
  if (m_Line >= 0) m_Lines[static_cast<size_t>(m_Line)].audio = std::move(stream);
  m_Line = static_cast<int32_t>(i);
  m_pReading = this;
  return true;
}

// The layout is copied without descriptions: the line at m_Line will carry this object's stream,
// and every other line is refused when built.
void CSipSdp::LayOutAs(const CSipSdp& other) {
  m_Lines.clear();
  m_Line = 0;
  m_pReading = this;
  if (other.m_Lines.size() <= 1) return;
  m_Lines.reserve(other.m_Lines.size());
  for (const Line& l : other.m_Lines) m_Lines.push_back(Line{l.media, l.proto, l.format, nullptr});
  m_Line = other.m_Line;
}

void CSipSdp::SwapStream(CSipSdp& other) {
  // Only the per-stream fields move; version, origin, timing and m_PacketTime stay with the
  // session.
  std::swap(m_RtpPort, other.m_RtpPort);
  m_Codecs.swap(other.m_Codecs);
  std::swap(m_ConnAddr, other.m_ConnAddr);
  std::swap(m_Direction, other.m_Direction);
  std::swap(m_pPayloadMap, other.m_pPayloadMap);
}

CSipCodec* CSipSdp::FindCodecByPt(int16_t pt) const {
  for (CSipCodec* c : m_Codecs) {
    if (c->GetPayloadType() == pt) return c;
  }
  return nullptr;
}

int16_t CSipSdp::GetCodecPayloadType(int32_t codecId) const {
  const CSipCodec* c = FindCodec(codecId);
  return c != nullptr ? c->GetPayloadType() : -1;
}

void CSipSdp::GetCodecIds(std::vector<int32_t>& out) const {
  out.clear();
  for (const CSipCodec* c : m_Codecs) out.push_back(c->GetCodecId());
}

void CSipSdp::ContinueSession(const CSipSdp& last, bool raise) {
  // Session id and version are copied first, so the two bodies compared differ only in what the
  // call itself changed. Example: last version 5 with an equal body keeps 5, while a new port
  // makes IncVersion run.
  m_SessionId = last.m_SessionId;
  m_SessionVersion = last.m_SessionVersion;
  if (!raise) return;
  CAString before;
  CAString after;
  last.BuildBody(before);
  BuildBody(after);
  if (!(before == after)) IncVersion();
}

bool CSipSdp::IsSameMedia(const CSipSdp* other) const {
  if (other == nullptr) return false;
  // Codecs and direction are not compared.
  return m_ConnAddr == other->m_ConnAddr && m_RtpPort == other->m_RtpPort;
}

CSipPayloadMap* CSipSdp::GetPayloadMap() {
  // The map is created on first use and kept until destruction.
  if (m_pPayloadMap == nullptr) m_pPayloadMap = new CSipPayloadMap();
  return m_pPayloadMap;
}

void CSipSdp::DumpCodecs(char* out, size_t outSize) const {
  if (out == nullptr || outSize == 0) return;
  std::string pts;
  for (const CSipCodec* c : m_Codecs) {
    char one[16];
    std::snprintf(one, sizeof one, " %d", c->GetPayloadType());
    pts += one;
  }
  std::snprintf(out, outSize, "(%s,%u,RfcPayLoadType=%s)", m_ConnAddr.GetBuffer(), static_cast<unsigned>(ntohs(m_RtpPort)),
                pts.c_str());
}

void CSipSdp::BuildBody(CAString& body) const {
  body += "v=";
  SipAppendClean(body, m_Version);
  body += "\r\no=";
  SipAppendClean(body, m_OriginUser);
  body += ' ';
  SipAppendInt(body, m_SessionId);
  body += ' ';
  SipAppendInt(body, m_SessionVersion);
  body += " IN IP4 ";
  // The o= line falls back to the local address when the connection address is empty, while the c=
  // line writes the address as it is.
  if (m_ConnAddr.IsEmpty()) {
    SipAppendClean(body, SipLocalIpStr().c_str());
  } else {
    SipAppendClean(body, m_ConnAddr);
  }
  body += "\r\ns=";
  SipAppendClean(body, m_SessionName);
  body += "\r\nc=IN IP4 ";
  SipAppendClean(body, m_ConnAddr);
  body += "\r\nt=";
  SipAppendClean(body, m_Timing);
  body += "\r\n";
  if (m_Lines.size() <= 1) {
    BuildStream(body);
    return;
  }
  // Example: an offer of m=video then m=audio, with audio chosen, gives m=video, port 0, its
  // protocol and first format, followed by the full audio stream.
  for (size_t i = 0; i < m_Lines.size(); ++i) {
    if (static_cast<int32_t>(i) == m_Line) {
      BuildStream(body);
      continue;
    }
    // Refused: its media, port 0, its protocol and one of its formats.
    const Line& l = m_Lines[i];
    body += "m=";
    SipAppendClean(body, l.media);
    body += " 0 ";
    SipAppendClean(body, l.proto);
    if (!l.format.IsEmpty()) {
      body += ' ';
      SipAppendClean(body, l.format);
    }
    body += "\r\n";
  }
}

void CSipSdp::BuildStream(CAString& body) const {
  body += "m=audio ";
  SipAppendUint(body, ntohs(m_RtpPort));
  body += " RTP/AVP";
  // Example: codecs G.723, PCMU, PCMA and G.729 on port 10062 give m=audio 10062 RTP/AVP 4 0 8 18.
  bool allTimed = true;
  for (const CSipCodec* c : m_Codecs) {
    body += ' ';
    SipAppendInt(body, c->GetPayloadType());
    if (c->GetPacketTime() == 0) allTimed = false;
  }
  body += "\r\n";
  // a=xptime is written only when every codec has a packet time. It holds one value per codec, in
  // m-line order with a space after each, the layout ParseAttribute reads back.
  if (allTimed) {
    body += SipWord(&CSipKeywordTbl::aXptime, "a=xptime");
    body += ':';
    for (const CSipCodec* c : m_Codecs) {
      SipAppendUint(body, c->GetPacketTime());
      body += ' ';
    }
    body += "\r\n";
  }
  for (const CSipCodec* c : m_Codecs) {
    c->WriteRtpmap(body);
    c->WriteFmtp(body);
  }
  if (m_PacketTime > 0) {
    body += "a=ptime:";
    SipAppendInt(body, m_PacketTime);
    body += "\r\n";
  }
  // The table is indexed by the direction value, so its entries must follow the order of the
  // direction constants.
  static const char* const kDirections[] = {nullptr, "a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"};
  if (m_Direction > kSipSdpDirectionUnstated && m_Direction <= kSipSdpInactive) {
    body += kDirections[m_Direction];
    body += "\r\n";
  }
}

void CSipSdp::Build(CAString& text) {
  CAString body;
  body.Reserve(400);
  // The body is built first because Content-Length needs its length: a 300-character body gives
  // Content-Length: 300, a blank line, and then the body.
  BuildBody(body);
  text += SipWord(&CSipKeywordTbl::contentType, "Content-Type");
  text += SipWord(&CSipKeywordTbl::separator, ": ");
  text += SipWord(&CSipKeywordTbl::appSdp, "application/sdp");
  text += "\r\n";
  text += SipWord(&CSipKeywordTbl::contentLength, "Content-Length");
  text += SipWord(&CSipKeywordTbl::separator, ": ");
  SipAppendUint(text, body.GetLength());
  text += "\r\n\r\n";
  text += body;
}

int CSipSdp::Parse(const char* line) {
  if (line == nullptr) return 0;
  switch (line[0]) {
    case 'v':
    case 's':
    case 't': {
      // The value starts after the letter and '='; a bare letter gives an empty value.
      const char* value = line[1] == '\0' ? line + 1 : line + 2;
      CAString& field = line[0] == 'v' ? m_Version : (line[0] == 's' ? m_SessionName : m_Timing);
      Keep(field, value);
      break;
    }
    case 'o': ParseOrigin(line); break;
    case 'c':
      // c= lines go to the stream being read. After a non-audio m-line m_pReading is null, so its
      // c= and a= lines are dropped.
      if (m_pParser != nullptr && m_pReading != nullptr) m_pParser->ParseSdpConn(m_pReading, line);
      break;
    case 'm': ReadMediaLine(line); break;
    case 'a':
      if (m_pReading != nullptr) m_pReading->ParseAttribute(line);
      break;
    default: break;
  }
  // The result is 0 for every line, known or not.
  return 0;
}

namespace {

// A stream that sends, with a codec this side knows.
bool Sends(const CSipSdp& sdp) { return sdp.m_RtpPort != 0 && !sdp.Codecs().empty(); }

}  // namespace

void CSipSdp::ReadMediaLine(const char* line) {
  // A line that starts with m but not m= is ignored.
  if (line[1] != '=') return;  // no media line
  if (m_Lines.empty()) {
    // What the session says before its first media line holds for every stream.
    m_SessionConnAddr = m_ConnAddr;
    m_SessionDirection = m_Direction;
  }
  const size_t index = m_Lines.size();
  m_Lines.emplace_back();
  Line& l = m_Lines.back();
  // "m=<media> <port> <proto> <format> ...": what a refusal of the line repeats. The media is the
  // text right after "m=", so that a refusal reads as audio exactly when the line did.
  char word[64];
  const char* space = SipFindChar(line + 2, ' ');
  // Without a space the media is the rest of the line; a media of 64 characters or more leaves
  // l.media empty.
  const size_t n = space != nullptr ? static_cast<size_t>(space - (line + 2)) : strnlen(line + 2, sizeof word);
  if (n < sizeof word) {
    std::memcpy(word, line + 2, n);
    word[n] = '\0';
    Keep(l.media, word);
  }
  // The first call skips the port. A null space gives null here, and empty proto and format below.
  // Example: m=audio 49170 RTP/AVP 0 8 101 records audio, RTP/AVP and 0.
  const char* p = SipGetToken(space, ' ', nullptr, 0);
  p = SipGetToken(p, ' ', word);
  Keep(l.proto, word);
  SipGetToken(p, ' ', word);
  Keep(l.format, word);
  if (!SipStartsWith(line, "m=audio")) {
    SipLog("The media type is not 'audio' ignored!\n");
    // A non-audio first line leaves no stream chosen until an audio line arrives.
    if (index == 0) m_Line = -1;
    m_pReading = nullptr;
    return;
  }
  if (index == 0 || m_Line < 0) {
    // The first audio stream: the fields describe it.
    m_Line = static_cast<int32_t>(index);
    m_pReading = this;
    if (m_pParser != nullptr) m_pParser->ParseSdpMedia(this, line);
    return;
  }
  // A later audio stream gets its own description in the same arena, starting from the connection
  // address and direction stated before the first m-line.
  auto stream = std::make_unique<CSipSdp>(m_pArena);
  stream->m_pParser = m_pParser;
  stream->m_ConnAddr = m_SessionConnAddr;
  stream->m_Direction = m_SessionDirection;
  if (m_pParser != nullptr) m_pParser->ParseSdpMedia(stream.get(), line);
  // The fields keep the first audio stream unless it has port 0 or no codec and the new stream has
  // both.
  if (!Sends(*this) && Sends(*stream)) {
    // The first stream that sends with a known codec: the fields take it, the one they described
    // keeps its own description.
    SwapStream(*stream);
    m_Lines[static_cast<size_t>(m_Line)].audio = std::move(stream);
    m_Line = static_cast<int32_t>(index);
    m_pReading = this;
    return;
  }
  // Otherwise the new stream stays with its line and takes the a= lines that follow it.
  m_pReading = stream.get();
  l.audio = std::move(stream);
}

void CSipSdp::ParseOrigin(const char* line) {
  // Expects o=<user> <id> <version>. The user is kept even when the rest is missing; a missing id
  // or version is logged and the old value stays. Example: o=user 2890844526 7 IN IP4 host gives
  // id 2147483647, the most SipAtoi holds, and version 7.
  const char* p = SipStrStrNoCase(line, "o=");
  if (p == nullptr) {
    SipLog("Invalid Sdp o=!!");
    return;
  }
  char word[256];
  const char* next = SipGetToken(p, ' ', word);
  Keep(m_OriginUser, word);
  if (next == nullptr || *next == '\0') {
    SipLog("Invalid Sdp o=!!");
    return;
  }
  next = SipGetToken(next, ' ', word);
  m_SessionId = SipAtoi(word);
  if (next == nullptr || *next == '\0') {
    SipLog("Invalid Sdp o=!!");
    return;
  }
  SipGetToken(next, ' ', word);
  m_SessionVersion = SipAtoi(word);
}

void CSipSdp::ParseAttribute(const char* line) {
  static const struct {
    const char* text;
    int32_t direction;
  } kDirections[] = {{"a=sendrecv", kSipSdpSendRecv},
                     {"a=sendonly", kSipSdpSendOnly},
                     {"a=recvonly", kSipSdpRecvOnly},
                     {"a=inactive", kSipSdpInactive}};
  for (const auto& d : kDirections) {
    const size_t n = 10;  // "a=" and the direction's eight letters
    // The word must end there, so a=sendrecvx is not a direction; each of the four texts is ten
    // characters long.
    if (SipStartsWith(line, d.text) && (line[n] == '\0' || line[n] == ' ' || line[n] == '\t')) {
      m_Direction = d.direction;
      return;
    }
  }
  // Example: a=fmtp:18 annexb=no goes to the codec with payload type 18; types outside 0 to 127,
  // and types no codec has, are ignored.
  if (SipStartsWith(line, "a=fmtp")) {
    const char* colon = SipFindChar(line, ':');
    if (colon == nullptr) return;
    char number[32];
    SipGetToken(colon + 1, ' ', number);
    if (number[0] == '\0') return;
    const int32_t pt = SipAtoi(number);
    if (pt < 0 || pt > 127) return;
    CSipCodec* codec = FindCodecByPt(static_cast<int16_t>(pt));
    if (codec != nullptr) codec->ParseFmtp(line);
    return;
  }
  // Values go to the codecs in list order, held to 0 to 65535. Example: a=xptime:30 20 with three
  // codecs sets 30 and 20 and leaves the third as it was, and extra values are ignored. Any other
  // attribute is ignored here.
  if (SipStartsWith(line, "a=xptime")) {
    const char* p = SipFindChar(line, ':');
    if (p == nullptr) return;
    ++p;
    for (CSipCodec* codec : m_Codecs) {
      char number[32];
      const char* next = SipGetToken(p, ' ', number);
      if (number[0] == '\0') break;
      const int32_t ms = SipAtoi(number);
      codec->SetPacketTime(static_cast<uint16_t>(ms < 0 ? 0 : (ms > 0xFFFF ? 0xFFFF : ms)));
      if (next == nullptr || *next == '\0') break;
      p = next;
    }
  }
}
