// Session descriptions (one audio stream over RTP, among the media lines of the description),
// their codecs, and the map of dynamic RTP payload types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AString.h"
#include "SipMsgUnit.h"

class CSipParser;
class SipArena;

constexpr int16_t kSipCodecPcmu = 0;
constexpr int16_t kSipCodecG723 = 4;
constexpr int16_t kSipCodecPcma = 8;
constexpr int16_t kSipCodecG729 = 18;
constexpr int16_t kSipCodecDtmf2833 = 500;

// The media direction attribute of a session description (RFC 3264); kSipSdpDirectionUnstated
// writes none and reads as send-and-receive.
enum : int32_t {
  kSipSdpDirectionUnstated = 0,
  kSipSdpSendRecv = 1,
  kSipSdpSendOnly = 2,
  kSipSdpRecvOnly = 3,
  kSipSdpInactive = 4,
};

// One codec of a session description.
class CSipCodec {
 public:
  CSipCodec(int16_t codecId, int16_t payloadType, const char* name);
  virtual ~CSipCodec() = default;
  CSipCodec(const CSipCodec&) = delete;
  CSipCodec& operator=(const CSipCodec&) = delete;

  virtual CSipCodec* Clone() const;
  // Copies codec id, payload type, packet time, name and annex flag.
  virtual void CopyFrom(const CSipCodec& other);
  virtual uint16_t DefaultPayloadType() const { return 0xFFFF; }
  // "a=rtpmap:<pt> <name>" CR LF.
  virtual void WriteRtpmap(CAString& text) const;
  virtual void WriteFmtp(CAString& text) const {}
  virtual void ParseFmtp(const char* line) {}

  int16_t GetCodecId() const { return m_CodecId; }
  int16_t GetPayloadType() const { return m_PayloadType; }
  void SetPayloadType(int16_t pt) { m_PayloadType = pt; }
  uint16_t GetPacketTime() const { return m_PacketTime; }
  void SetPacketTime(uint16_t ms) { m_PacketTime = ms; }
  uint8_t GetAnnex() const { return m_bAnnex; }
  void SetAnnex(uint8_t on) { m_bAnnex = on; }
  const char* GetName() const { return m_pName; }
  void SetName(const char* name) { m_pName = name; }

 protected:
  int16_t m_CodecId;
  int16_t m_PayloadType;
  uint16_t m_PacketTime = 0;
  uint8_t m_bAnnex = 1;
  const char* m_pName;
};

// G.723.1; annex A is switched off with "a=fmtp:4 annexa=no".
class CSipG723Codec : public CSipCodec {
 public:
  CSipG723Codec();
  CSipCodec* Clone() const override;
  void WriteFmtp(CAString& text) const override;
  void ParseFmtp(const char* line) override;
};

// G.729; annex B is switched off with "a=fmtp:18 annexb=no".
class CSipG729Codec : public CSipCodec {
 public:
  CSipG729Codec();
  CSipCodec* Clone() const override;
  void WriteFmtp(CAString& text) const override;
  void ParseFmtp(const char* line) override;
};

// RFC 2833 telephone events on a dynamic payload type (101 unless the peer chose another).
class CSipDTMF2833Codec : public CSipCodec {
 public:
  explicit CSipDTMF2833Codec(int16_t payloadType);
  CSipCodec* Clone() const override;
  uint16_t DefaultPayloadType() const override { return 101; }
  void WriteFmtp(CAString& text) const override;
};

bool SipIsDynamicPt(uint16_t pt);
// A new codec, or null (with a debugger line) for an unknown id or an invalid payload type.
CSipCodec* SipCreateCodec(int16_t codecId, int16_t payloadType);
// 500 for "telephone-event..." (any case), else 0xFFF0.
int16_t SipCodecIdOfEncoding(const char* encoding);

// Codec ids and the dynamic payload types (96..127) given to them; one entry per codec id.
class CSipPayloadMap {
 public:
  struct Entry {
    int16_t codecId;
    int16_t pt;
  };

  void AddMapping(int16_t codecId, int16_t pt);
  // -1 when the codec has no entry.
  int16_t PtOfCodec(int16_t codecId) const;
  // A static type is its own codec id; a dynamic one gives its entry's codec id, or -1.
  int16_t CodecOfPt(int16_t pt) const;
  // `preferred` when it is dynamic and free, else the lowest free dynamic type; -1 when none.
  int16_t ChooseDynamicPt(int16_t preferred) const;
  void Merge(const CSipPayloadMap& other);
  const std::vector<Entry>& Entries() const { return m_Entries; }

 private:
  std::vector<Entry> m_Entries;
};

// A codec of a call: a dynamic codec takes its payload type from the call's map (adding one
// when the map has none for it).
CSipCodec* SipCreateCallCodec(int16_t codecId, CSipPayloadMap& callMap);

// A session description. Its fields describe one audio stream over RTP. A description with
// several media lines (m=) keeps each of them: a received one takes as its stream the first audio
// stream that sends with a codec it knows (without one, the first audio stream), and can take
// another (SelectStream); an answer lays its lines out as the offer's (LayOutAs), its stream in the
// place of the offer's and every other line refused with port 0 (RFC 3264 6).
class CSipSdp : public CSipMsgUnit {
 public:
  // One media line of a description with several: what a refusal of it repeats, and, for an audio
  // stream that the fields do not describe, its own description.
  struct Line {
    CAString media;   // "audio", "video", ...
    CAString proto;   // "RTP/AVP", ...
    CAString format;  // the first format it lists
    std::unique_ptr<CSipSdp> audio;
  };

  CSipSdp();
  // A description of a message whose arena keeps its texts (see SetArena).
  explicit CSipSdp(SipArena* arena);
  ~CSipSdp() override;

  void CopyFrom(const CSipSdp& other);
  // v=0, s=SIP Call, the local address, t=0 0, port 10062, G.723.1 (annex A off), PCMU, PCMA,
  // G.729.
  void SetDefault();
  void SetNullMedia(int32_t peerType);
  void SetConnAddr(const char* addr);
  int SetRtpPort(uint16_t portNetOrder);
  void IncVersion() { ++m_SessionVersion; }
  // Carries the session on from `last`, the call's previous description of it: its session id
  // and version, the version raised by one when `raise` and this description says something else
  // (RFC 3264 8).
  void ContinueSession(const CSipSdp& last, bool raise);
  void SetParser(CSipParser* parser) { m_pParser = parser; }
  CSipParser* GetParser() const { return m_pParser; }
  // The arena of the message that holds this description: the texts read from a received one are
  // kept there (null: each field has a block of its own).
  void SetArena(SipArena* arena) { m_pArena = arena; }
  // Sets a field read from a received description.
  void Keep(CAString& field, const char* text);

  void ClearCodecs();
  void AddCodec(CSipCodec* codec);
  CSipCodec* FindCodec(int32_t codecId) const;
  CSipCodec* FindCodecByPt(int16_t pt) const;
  int16_t GetCodecPayloadType(int32_t codecId) const;
  void GetCodecIds(std::vector<int32_t>& out) const;
  const std::vector<CSipCodec*>& Codecs() const { return m_Codecs; }
  bool IsSameMedia(const CSipSdp* other) const;
  // Makes this description the answer to `offer` (RFC 3264): of its codecs it keeps those the
  // offer lists, in its own order and with the offer's payload types (all of them when the two
  // have none in common), its direction answers the offer's: receive-only to send-only,
  // send-only to receive-only, inactive to inactive, none (send and receive) to the others; and
  // its media lines are laid out as the offer's (LayOutAs).
  void AnswerTo(const CSipSdp& offer);
  // The number of media lines: 1 for a description of one (or of none).
  size_t StreamCount() const { return m_Lines.size() > 1 ? m_Lines.size() : 1; }
  // Makes the fields describe media line `i`: true when it is an audio stream; the stream the
  // fields described before stays with its line.
  bool SelectStream(size_t i);
  // Lays the media lines out as `other`'s: this description's stream in the place of the other's,
  // each other line refused (port 0, the line's media, protocol and first format). A description
  // of one line leaves this one line.
  void LayOutAs(const CSipSdp& other);
  CSipPayloadMap* GetPayloadMap();
  bool HasPayloadMap() const { return m_pPayloadMap != nullptr; }
  // "(%s,%u,RfcPayLoadType=%s)" with the address, the port and " %d" per payload type; cut to
  // `outSize` bytes.
  void DumpCodecs(char* out, size_t outSize) const;

  int Parse(const char* line) override;
  void Build(CAString& text) override;
  // The body text alone (what follows the empty line).
  void BuildBody(CAString& body) const;

  CAString m_Version;
  CAString m_SessionName;
  CAString m_ConnAddr;
  CAString m_Timing;
  uint16_t m_RtpPort = 0;  // network order
  std::vector<CSipCodec*> m_Codecs;
  CSipParser* m_pParser = nullptr;
  SipArena* m_pArena = nullptr;
  CSipPayloadMap* m_pPayloadMap = nullptr;
  CAString m_OriginUser;
  int32_t m_SessionId = 0;
  int32_t m_SessionVersion = 0;
  int32_t m_Direction = kSipSdpDirectionUnstated;
  // Milliseconds of media per packet, written as a=ptime when above 0 (never read from a body).
  int32_t m_PacketTime = 0;
  // Each media line, in order: as read, or as an answer lays them out. Empty, or one line, for a
  // description of one.
  std::vector<Line> m_Lines;
  // The media line the fields describe; -1 when none does (no audio stream was read).
  int32_t m_Line = 0;

 private:
  void ParseOrigin(const char* line);
  void ParseAttribute(const char* line);
  void ReadMediaLine(const char* line);
  // The audio block of the body: the m= line of the fields and its attributes.
  void BuildStream(CAString& body) const;
  // Exchanges the fields of the stream with those of `other`.
  void SwapStream(CSipSdp& other);

  // While a body is read: the description that takes the lines of the current media line (null:
  // one that is no audio stream), and the session's own connection address and direction, which
  // every stream starts from.
  CSipSdp* m_pReading = this;
  CAString m_SessionConnAddr;
  int32_t m_SessionDirection = kSipSdpDirectionUnstated;
};
