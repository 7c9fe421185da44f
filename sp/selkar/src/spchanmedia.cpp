// The extension channel's media side: the far end's RTP information, the device-specific
// commands (media settings, digit regeneration, silent monitoring, state dumps) and the
// redundancy operations that let another provider process take a connected call over.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ASipCall.h"
#include "SipCall.h"
#include "SipCallManager.h"
#include "SipLog.h"
#include "SipSdp.h"
#include "selkar/vexaspmedia.h"
#include "spcalls.h"
#include "spchannel.h"
#include "spchanutil.h"
#include "splog.h"
#include "sppaths.h"
#include "sprecord.h"
#include "spspan.h"
#include "sptables.h"

using namespace spchan;

namespace {

// How long SetCallRtpInfo waits, after sending its ModifyCall, for the call to come back to
// ST_CONNECTED.
constexpr uint32_t kModifyWaitMs = 5000;
// SendOobDigits rejects any digit buffer shorter than this many bytes, even when its digits end
// sooner.
constexpr size_t kOobMinSize = 20;
// The accept command only checks that its data holds at least this many bytes. Nothing of it is
// kept.
constexpr size_t kAcceptMinSize = 4;
// Duration passed to SendOBDtmf for the digits that SendOobDigits regenerates.
constexpr uint16_t kOobDurationMs = 200;

// A context text: at most 63 bytes, whatever the field holds.
std::string ContextText(const uint8_t* ctx, size_t offset) {
  return SpFieldText(reinterpret_cast<const char*>(ctx + offset), spctx::kTextSize - 1);
}

// Writes a text into a context field of spctx::kTextSize bytes. LoadCallContext uses it for every
// text field that RedundSetup later reads back with ContextText.
void PutContextText(uint8_t* ctx, size_t offset, const CAString& text) {
  SpSetField(reinterpret_cast<char*>(ctx + offset), spctx::kTextSize, text.GetBuffer());
}

}  // namespace

// ---- Codec lists ----

void SpFillPreferredCodecs(uint8_t* rtp, const CSipSdp& sdp) {
  // The preferred list follows the remote SDP's codec order. The RFC 2833 codec only sets the DTMF
  // flag and payload type, and takes no list slot. For example, an SDP listing a voice codec, RFC
  // 2833 with payload 101, then a second voice codec gives flag 1, payload 101 and a count of 2.
  uint16_t count = 0;
  // Reset first, so an SDP without RFC 2833 leaves flag 0 and payload 0xFFFF.
  rtp[sprtp::kDtmf2833] = 0;
  SpPutAt<uint16_t>(rtp, sprtp::kDtmfPayload, 0xFFFF);
  for (const CSipCodec* codec : sdp.Codecs()) {
    if (codec->GetCodecId() == kDtmf2833CodecId) {
      rtp[sprtp::kDtmf2833] = 1;
      SpPutAt<uint16_t>(rtp, sprtp::kDtmfPayload, static_cast<uint16_t>(codec->GetPayloadType()));
      continue;
    }
    const int32_t kind = SpPayloadToCodecKind(codec->GetCodecId());
    // Ids that map to kind 199 are skipped, and so is every codec after kMaxCodecs are held;
    // neither case stops the DTMF check for later codecs.
    if (kind == 199 || count >= sprtp::kMaxCodecs) continue;
    SpPutAt<uint16_t>(rtp, sprtp::kPrefKinds + 2 * count, static_cast<uint16_t>(kind));
    ++count;
  }
  // The count is written once, after the loop, as the number of kinds actually stored.
  SpPutAt<uint16_t>(rtp, sprtp::kPrefCount, count);
}

// Appends each source kind the target lacks, in source order, until kMaxCodecs. For example,
// target [A B] with count 2 and source [B C] gives target [A B C] with count 3. The starting count
// is clamped, so a stored count above kMaxCodecs adds nothing and is rewritten as kMaxCodecs.
void SpMergeCodecList(const uint8_t* source, size_t count, uint8_t* target, uint8_t* targetCount) {
  size_t n = std::min<size_t>(SpGetAt<uint16_t>(targetCount, 0), sprtp::kMaxCodecs);
  for (size_t i = 0; i < count && n < sprtp::kMaxCodecs; ++i) {
    const auto kind = SpGetAt<uint16_t>(source, 2 * i);
    bool held = false;
    for (size_t j = 0; j < n && !held; ++j) held = SpGetAt<uint16_t>(target, 2 * j) == kind;
    if (!held) SpPutAt<uint16_t>(target, 2 * n++, kind);
  }
  // The count follows what the list holds, so no merged codec is lost.
  SpPutAt<uint16_t>(targetCount, 0, static_cast<uint16_t>(n));
}

// Lists kind names, each followed by a space, e.g. two kinds give "[X Y ]"; a count of 0 gives
// "[]".
std::string SpCodecListText(const uint8_t* kinds, size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    text += SpCodecKindName(SpGetAt<uint16_t>(kinds, 2 * i));
    text += ' ';
  }
  return text + "]";
}

// ---- Supporting operations ----

int32_t CVexaSPTeleControl::GetLocalSdp(CSipSdp& sdp) {
  // Returns -1 without a current call. A call that has no local SDP yet gets the default
  // description and 0 rather than an error.
  CAAutoLock g(&callLock_);
  if (curCall_ == nullptr) return -1;
  if (curCall_->HasLocalSdp()) {
    const int32_t rc = curCall_->GetLocalSdp(&sdp);
    if (rc != 0) SpLog("TELE::Err! GetLocalSdp failed, rc=%d", rc);
    return rc;
  }
  sdp.SetDefault();
  return 0;
}

int32_t CVexaSPTeleControl::GetRemoteSdp(CSipSdp& sdp) {
  CAAutoLock g(&callLock_);
  // Passes on the call's own result; -1 when there is no current call.
  return curCall_ != nullptr ? curCall_->GetRemoteSdp(sdp) : -1;
}

// The peer's own list wins when GetPeerCodecList returns 0. Otherwise a fixed list of payload ids
// is chosen by peer type, with a one-entry default for unlisted types. GetChannelRTPInfo later
// converts these ids into kinds.
int32_t CVexaSPTeleControl::GetRemoteCodecList(std::vector<int32_t>& list) {
  CAAutoLock g(&callLock_);
  if (curCall_ == nullptr) return -1;
  if (curCall_->GetPeerCodecList(list) == 0) return 0;
  switch (curCall_->GetPeerType()) {
    case SIP_PEER_WINDOWS_RTC:
    case SIP_PEER_CHAINSEA:
      list = {4, 0};
      break;
    case SIP_PEER_AMERITEC:
      list = {0, 18};
      break;
    default:
      list = {4};
      break;
  }
  return 0;
}

// A block with a zero remote address or port is refused, and the previously saved copy stays as it
// was. GetChannelRTPInfo reads false as "use the saved copy".
bool CVexaSPTeleControl::SaveRtpInfo(const uint8_t* info) {
  if (SpGetAt<uint32_t>(info, sprtp::kRemoteAddr) == 0 || SpGetAt<uint16_t>(info, sprtp::kRemotePort) == 0)
    return false;
  CAAutoLock g(&callLock_);
  std::memcpy(savedRtp_, info, sprtp::kSize);
  return true;
}

// After this, the fallback in GetChannelRTPInfo hands out an all-zero block until a valid one is
// saved again.
void CVexaSPTeleControl::ClearRtpInfo() {
  CAAutoLock g(&callLock_);
  std::memset(savedRtp_, 0, sizeof savedRtp_);
}

bool CVexaSPTeleControl::IsOwnPhonePeer() {
  CAAutoLock g(&callLock_);
  return curCall_ != nullptr && curCall_->GetPeerType() == SIP_PEER_OWN_PHONE;
}

// With a null file (as when DumpStateToFile cannot open its file) the state goes to stderr.
void CVexaSPTeleControl::DumpState(FILE* file) {
  std::fprintf(file != nullptr ? file : stderr, "\n\nTELE control(%s): state = %d, lastCommand = %d, timeCount = %d",
               GetName(), status_.load(), lastCommand_, timeCount_);
}

// Maps the internal result codes to HRESULTs. Codes not listed are logged and become E_FAIL. A
// null out pointer does nothing.
void CVexaSPTeleControl::TranslateResult(int32_t code, HRESULT* out) {
  if (out == nullptr) return;
  switch (code) {
    case 0: *out = S_OK; break;
    case 1: *out = E_FAIL; break;
    case 2: *out = static_cast<HRESULT>(0x80042032); break;
    case 3: *out = static_cast<HRESULT>(0x0004101B); break;
    case 6: *out = static_cast<HRESULT>(0x0004101A); break;
    case 8: *out = static_cast<HRESULT>(0x80042017); break;
    case 20: *out = static_cast<HRESULT>(0x80042033); break;
    case 21: *out = static_cast<HRESULT>(0x80042034); break;
    case 22: *out = static_cast<HRESULT>(0x80042035); break;
    default:
      SpLog("TELE(%s): translation not available for 0x%x. Returning E_FAIL", GetName(),
            static_cast<unsigned>(code));
      *out = E_FAIL;
  }
}

void CVexaSPTeleControl::DumpStateToFile() {
  char name[64];
  // Span and channel are printed with two digits each; for example span 3, channel 7 gives
  // "MEGACOcall0307.txt" after the log folder. snprintf cuts the name at 63 characters.
  std::snprintf(name, sizeof name, "%sMEGACOcall%02d%02d.txt", kSpLogFolder, spanNo_, chanIndex_);
  const std::string path = SpPath(name);
  // An empty path or a failed fopen leaves f null, so the dump goes to stderr instead.
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "w+");
  DumpState(f);
  if (f != nullptr) std::fclose(f);
}

// ---- RTP information ----

HRESULT CVexaSPTeleControl::GetChannelRTPInfo(void* rtpInfo) {
  // Builds the RTP block in steps: the remote SDP gives preferred codecs, the DTMF setting,
  // direction, address, NAT and port. The remote codec list then gives the supported kinds, and
  // the preferred kinds are merged into them. Last, the block is checked against, or replaced by,
  // the saved one.
  return Guarded(this, "GetChannelRTPInfo", [&]() -> HRESULT {
    SpLog("TELE(%s)::GetChannelRTPInfo called", GetName());
    if (rtpInfo == nullptr) return E_NOTIMPL;
    auto* info = static_cast<uint8_t*>(rtpInfo);
    CAAutoLock g(&callLock_);
    if (curCall_ == nullptr) {
      SpLog("TELE(%s)::Error GetChannelRTPInfo called, m_pCurSipCall is NULL ", GetName());
      // Without a current call the caller's buffer is left untouched.
      return SP_E_BUSY;
    }
    // Zeroed first, so fields not set below, such as the NAT flag, read 0 when no remote SDP is
    // available.
    std::memset(info, 0, sprtp::kSize);
    CSipSdp sdp;
    const int32_t rc = curCall_->GetRemoteSdp(sdp);
    if (rc == 0) {
      SpFillPreferredCodecs(info, sdp);
      const size_t prefCount = SpGetAt<uint16_t>(info, sprtp::kPrefCount);
      if (SpTraceOn()) {
        SpLog("TELE(%s)::GetChannelRTPInfo RPreferCodecLst->%s", GetName(),
              SpCodecListText(info + sprtp::kPrefKinds, prefCount).c_str());
        SpLog("TELE(%s)::GetChannelRTPInfo RUseDtmf2833=%d,PT=%d", GetName(), info[sprtp::kDtmf2833],
              SpGetAt<uint16_t>(info, sprtp::kDtmfPayload));
      }
      // Only direction 1 is reported as incoming.
      info[sprtp::kIncoming] = curCall_->GetCallDirection() == 1 ? 1 : 0;
      SpPutAt<int32_t>(info, sprtp::kFirst, -1);
      in_addr media{};
      // A connection address that is not dotted IPv4 stores address 0. For peers other than own
      // phones, that later brings in the saved block.
      if (inet_pton(AF_INET, sdp.m_ConnAddr.GetBuffer(), &media) != 1) media.s_addr = 0;
      SpPutAt<uint32_t>(info, sprtp::kRemoteAddr, media.s_addr);
      uint32_t natAddr = media.s_addr;
      // A trunk call whose remote user contains "VexaWeb" is treated as NATed, with the call's
      // remote IP. An extension marked behind NAT in the table uses the table's NAT address. Every
      // other call keeps the media address.
      if (IsTrunk()) {
        CAString user;
        curCall_->GetRemoteUser(user);
        if (std::strstr(user.GetBuffer(), "VexaWeb") != nullptr) {
          info[sprtp::kNat] = 1;
          natAddr = curCall_->GetRemoteIp();
        }
      } else if (SipExtChanTbl().IsBehindNat(chanIndex_)) {
        info[sprtp::kNat] = 1;
        natAddr = SipExtChanTbl().GetNatIpAddr(chanIndex_);
      }
      SpPutAt<uint32_t>(info, sprtp::kNatAddr, natAddr);
      // The port is stored as the SDP holds it; the trace converts it with ntohs for display.
      SpPutAt<uint16_t>(info, sprtp::kRemotePort, sdp.m_RtpPort);
      if (SpTraceOn())
        SpLog("TELE(%s)::GetChannelRTPInfo remote IP=%s,RTP=%d,NAT=%d,NATAddr=0x%08x", GetName(),
              sdp.m_ConnAddr.GetBuffer(), ntohs(sdp.m_RtpPort), info[sprtp::kNat], natAddr);
    } else if (SpTraceOn()) {
      SpLog("TELE(%s)::GetChannelRTPInfo No RemoteSdp this time!! rc=%d", GetName(), rc);
    }
    // The supported list is built even when the remote SDP was missing; GetRemoteCodecList's
    // result is not checked.
    std::vector<int32_t> ids;
    GetRemoteCodecList(ids);
    uint16_t supported = 0;
    for (const int32_t id : ids) {
      const int32_t kind = SpPayloadToCodecKind(id);
      if (kind == 199 || supported >= sprtp::kMaxCodecs) continue;
      SpPutAt<uint16_t>(info, sprtp::kSuppKinds + 2 * supported++, static_cast<uint16_t>(kind));
    }
    SpPutAt<uint16_t>(info, sprtp::kSuppCount, supported);
    // Every preferred kind thus also appears in the supported list, within kMaxCodecs. For
    // example, supported [A] and preferred [B A] give supported [A B].
    SpMergeCodecList(info + sprtp::kPrefKinds, SpGetAt<uint16_t>(info, sprtp::kPrefCount), info + sprtp::kSuppKinds,
                     info + sprtp::kSuppCount);
    SpLog("TELE(%s)::RemoteSupportedCodecLst=%s", GetName(),
          SpCodecListText(info + sprtp::kSuppKinds, SpGetAt<uint16_t>(info, sprtp::kSuppCount)).c_str());
    // Own-phone peers get the block as built, even with zero address or port. For others, a valid
    // block is saved, and an invalid one is overwritten by the last saved block.
    if (!IsOwnPhonePeer() && !SaveRtpInfo(info)) {
      std::memcpy(info, savedRtp_, sprtp::kSize);
      SpLog("TELE(%s)::!!! Non Norvane device does not allow remote ip or port = 0. Use previous valid RTPInfo",
            GetName());
    }
    // S_OK is returned even when no remote SDP could be read.
    return S_OK;
  });
}

// ---- Device-specific data ----

HRESULT CVexaSPTeleControl::GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) {
  return Guarded(this, "GetDevSpecificData.", [&]() -> HRESULT {
    SpLog("TELE(%s)::GetDevSpecificData called", GetName());
    // Unknown ids still answer one byte '1' with S_OK, so both size and data must be given.
    if (size == nullptr || data == nullptr) return E_INVALIDARG;
    auto* out = static_cast<uint8_t*>(data);
    switch (id) {
      case kSpChanIdNone131:
        return S_OK;
      case kSpChanIdUsed:
        // S_FALSE for a negative index or a slot the table does not mark as used.
        return chanIndex_ >= 0 && SipExtChanTbl().IsUsedAt(static_cast<size_t>(chanIndex_)) ? S_OK : S_FALSE;
      case kSpChanIdCallContext:
        return LoadCallContext(length, size, out);
      case kSpChanIdKeepAlive:
        return CheckAliveOfCall(size, out);
      default:
        *size = 1;
        out[0] = '1';
        return S_OK;
    }
  });
}

// Writes the current call's dialog state in the spctx layout that RedundSetup restores. A missing
// call gives SP_E_BUSY; a length other than spctx::kSize gives E_FAIL. Both return before anything
// is written.
HRESULT CVexaSPTeleControl::LoadCallContext(uint32_t length, uint32_t* size, uint8_t* ctx) {
  CAAutoLock g(&callLock_);
  if (curCall_ == nullptr) {
    SpLog("TELE(%s)::Load Call Context For Redund fail since CurSipCall is empty!", GetName());
    return SP_E_BUSY;
  }
  if (length != spctx::kSize) return E_FAIL;
  std::memset(ctx, 0, spctx::kSize);
  CSipCall* call = curCall_;
  SpPutAt<int32_t>(ctx, spctx::kDirection, call->GetCallDirection());
  uint16_t port = 0;
  // GetDestination returns the address and fills the port through its pointer.
  SpPutAt<uint32_t>(ctx, spctx::kDestAddr, call->GetDestination(&port));
  SpPutAt<uint16_t>(ctx, spctx::kDestPort, port);
  SpPutAt<uint32_t>(ctx, spctx::kLocalAddr, call->GetLocalIp());
  SpPutAt<uint32_t>(ctx, spctx::kLocalCSeq, call->GetLocalCSeq());
  SpPutAt<uint32_t>(ctx, spctx::kRemoteCSeq, call->GetRemoteCSeq());
  // Offset and getter pairs, so every text field is read and cut within its field the same way.
  static constexpr struct {
    size_t offset;
    void (CSipCall::*get)(CAString&);
  } kTexts[] = {
      {spctx::kRequestUri, &CSipCall::GetRequestUri},
      {spctx::kCallId, &CSipCall::GetCallId},
      {spctx::kLocalTag, &CSipCall::GetLocalTag},
      {spctx::kLocalDisplayName, &CSipCall::GetLocalDisplayName},
      {spctx::kLocalUriParams, &CSipCall::GetLocalUriParams},
      {spctx::kLocalSipUrl, &CSipCall::GetLocalSipUrl},
      {spctx::kLocalContact, &CSipCall::GetLocalContact},
      {spctx::kRemoteTag, &CSipCall::GetRemoteTag},
      {spctx::kRemoteDisplayName, &CSipCall::GetRemoteDisplayName},
      {spctx::kRemoteUriParams, &CSipCall::GetRemoteUriParams},
      {spctx::kRemoteSipUrl, &CSipCall::GetRemoteSipUrl},
  };
  for (const auto& t : kTexts) {
    CAString text;
    (call->*t.get)(text);
    PutContextText(ctx, t.offset, text);
  }
  *size = spctx::kSize;
  SpLog("TELE(%s)::Load Call Context For Redundancy OK!", GetName());
  return S_OK;
}

// Writes a four-byte int: 1 when ACheckAlive returns 0, otherwise 0, and also 0 without a call.
// The result is always S_OK with *size 4.
HRESULT CVexaSPTeleControl::CheckAliveOfCall(uint32_t* size, uint8_t* data) {
  *size = 4;
  CSPSipCall* call = GetCurSipCall();
  int32_t alive = 0;
  if (call == nullptr)
    SpLog("TELE(%s)::Current Sip Call is NULL!", GetName());
  else
    alive = call->ACheckAlive() == 0 ? 1 : 0;
  SpPutAt<int32_t>(data, 0, alive);
  return S_OK;
}

HRESULT CVexaSPTeleControl::SetDevSpecificData(uint32_t id, uint32_t length, void* data) {
  return Guarded(this, "SetDevSpecificData.", [&]() -> HRESULT {
    SpLog("TELE(%s)::SetDevSpecificData(id=%d) called", GetName(), static_cast<int32_t>(id));
    // Zero-length commands may pass null data; every case that reads data checks for null itself.
    if (length != 0 && data == nullptr) return E_INVALIDARG;
    const auto* in = static_cast<const uint8_t*>(data);
    switch (id) {
      case kSpChanIdAccept:
        return in != nullptr && length >= kAcceptMinSize ? S_OK : E_INVALIDARG;
      case kSpChanIdExtFlag:
        // The flag is the first data byte; without data there is nothing to keep.
        if (in == nullptr || length == 0) return E_INVALIDARG;
        extFlag_ = in[0];
        return S_OK;
      case kSpChanIdCallRtpInfo:
        return SetCallRtpInfo(in, length);
      case kSpChanIdIntraBoardCodec:
        return SetIntraBoardCodec(in, length);
      case kSpChanIdClaim:
        // TryOccupy failing means the channel is already taken: SP_E_GLARE.
        return TryOccupy(false) ? S_OK : SP_E_GLARE;
      case kSpChanIdDumpState:
      case kSpChanIdDumpState2:
        DumpStateToFile();
        return S_OK;
      case kSpChanIdNone103:
        return S_OK;
      case kSpChanIdMonitor:
        return SendMonitor(in, length);
      case kSpChanIdOobDigit:
        return SendOobDigits(in, length);
      default:
        return E_INVALIDARG;
    }
  });
}

// Needs the config block and a current call, but keeps only the preferred kind, in codecKind_. It
// holds mediaLock_ like SetCallRtpInfo.
HRESULT CVexaSPTeleControl::SetIntraBoardCodec(const uint8_t* data, uint32_t length) {
  CAAutoLock m(&mediaLock_);
  if (data == nullptr || length < sprtpcfg::kMinSize) return E_INVALIDARG;
  if (GetCurSipCall() == nullptr) {
    SpLog("TELE(%s)::Error VALCORVOIP_SET_INTRABRD_CODEC_INFO called, m_pCurSipCall is NULL ", GetName());
    return E_INVALIDARG;
  }
  SpLog("TELE(%s)::VALCORVOIP_SET_INTRABRD_CODEC_INFO called", GetName());
  codecKind_ = SpGetAt<int32_t>(data, sprtpcfg::kPrefKind);
  return S_OK;
}

// Builds a new local SDP from the current one with the given address, codec, packet time, port and
// optional RFC 2833, and stores it on the call. Before the call is connected it stops there. After
// that it sends a ModifyCall and waits for the call to connect again.
HRESULT CVexaSPTeleControl::SetCallRtpInfo(const uint8_t* data, uint32_t length) {
  CAAutoLock m(&mediaLock_);
  if (data == nullptr || length < sprtpcfg::kMinSize) return E_INVALIDARG;
  CSPSipCall* call = GetCurSipCall();
  if (call == nullptr) {
    SpLog("TELE(%s)::Error VALCORVOIP_DEVSPEC_CMD_SET_CALLRTPINFO called, m_pCurSipCall is NULL ", GetName());
    return E_INVALIDARG;
  }
  SpLog("TELE(%s)::VALCORVOIP_DEVSPEC_CMD_SET_CALLRTPINFO called", GetName());
  CSipSdp sdp;
  // GetLocalSdp's result is not checked; with no local SDP on the call the default description is
  // used.
  GetLocalSdp(sdp);
  const std::string addr = Dotted(SpGetAt<uint32_t>(data, sprtpcfg::kMediaAddr));
  sdp.SetConnAddr(addr.c_str());
  SetCodecPreference(call, sdp, data + sprtpcfg::kPrefKind, 1, data + sprtpcfg::kPacketTime);
  sdp.SetRtpPort(SpGetAt<uint16_t>(data, sprtpcfg::kMediaPort));
  if (data[sprtpcfg::kDtmf2833] != 0) {
    // RFC 2833 is always offered with payload type 101 here.
    if (CSipCodec* codec = SipCreateCodec(kDtmf2833CodecId, 101)) sdp.AddCodec(codec);
  }
  SetAnnexFlags(data[sprtpcfg::kG723AnnexA] != 0, data[sprtpcfg::kG729AnnexB] != 0);
  call->SetLocalSdp(&sdp);
  if (data[sprtpcfg::kSuppGiven] != 0) {
    // As many kinds as the count says, within the data.
    const size_t count = std::min<size_t>(SpGetAt<uint16_t>(data, sprtpcfg::kSuppCount),
                                          (length - sprtpcfg::kSuppKinds) / 2);
    // With a stated count of 10 but only 8 bytes after kSuppKinds, 4 kinds are read.
    std::vector<int32_t> ids;
    for (size_t i = 0; i < count; ++i)
      ids.push_back(SpCodecKindToPayload(SpGetAt<uint16_t>(data, sprtpcfg::kSuppKinds + 2 * i)));
    call->SetSupportedCodecList(ids);
  }
  const int32_t direction = call->GetCallDirection();
  const uint8_t answered = call->IsAnswered();
  SpLog("TELE(%s)::Current Call State is %s,dir=%d,AnswerCall=%d", GetName(), SipStateName(call->GetState()),
        direction, answered);
  // Only outgoing-direction (2) or answered calls go on to a ModifyCall.
  if (direction != 2 && answered == 0) {
    SpLog("TELE(%s)::SET_CALLRTPINFO..Call is not in connected state.. ignore for now.", GetName());
    // The answer carries the new description.
    call->SetLocalSdpPending(true);
    return SP_S_MEDIA_STORED;
  }
  // When no ModifyCall can be sent now, E_FAIL is returned and the call is not marked pending.
  if (call->WaitToSendModifyCall() != 0) {
    SpLog("TELE(%s)::Error! Invalid State ModifyCall2 (ask remote connect to %s)", GetName(), addr.c_str());
    return E_FAIL;
  }
  // Marked pending so the ModifyCall carries the description just stored.
  call->SetLocalSdpPending(true);
  const int32_t rc = call->ModifyCall(nullptr);
  SpLog("TELE(%s)::Issued ModifyCall2 (ask remote connect to %s),rc=%d", GetName(), addr.c_str(), rc);
  // A failed ModifyCall still reports the media as stored: the SDP stays on the call.
  if (rc != 0) return SP_S_MEDIA_STORED;
  // Only a return to ST_CONNECTED within 5000 ms gives S_OK. A dropped call (-4), a timeout (-2)
  // and other failures are only logged differently.
  const int32_t wait = call->WaitForState(ST_CONNECTED, kModifyWaitMs);
  if (wait == 0) return S_OK;
  if (wait == -4)
    SpLog("TELE(%s)::Issue ModifyCall2 WaitForState.. CallDropped already!!", GetName());
  else if (wait == -2)
    SpLog("TELE(%s)::Issue ModifyCall2 WaitForState.. TIMEOUT !!", GetName());
  else
    SpLog("TELE(%s)::Issue ModifyCall2 WaitForState failed rc=%d", GetName(), wait);
  return SP_S_MEDIA_STORED;
}

HRESULT CVexaSPTeleControl::SendOobDigits(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kOobMinSize) return E_INVALIDARG;
  CSPSipCall* call = GetCurSipCall();
  if (call == nullptr) {
    SpLog("TELE(%s)::Error SPI_OOB_REGEN_DIGIT called, m_pCurSipCall is NULL ", GetName());
    return E_INVALIDARG;
  }
  // The digits end at the first NUL or at the end of the data, whichever comes first.
  const std::string digits = SpFieldText(reinterpret_cast<const char*>(data), std::min<size_t>(length, kSpMaxDigitBytes));
  call->SendOBDtmf(digits.c_str(), kOobDurationMs, nullptr);
  return S_OK;
}

// Monitoring goes through the channel's INFO call under infoLock_, not through the current call.
// Without one the answer is SP_E_NO_CALL. Any nonzero on-field turns monitoring on.
HRESULT CVexaSPTeleControl::SendMonitor(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < spmon::kMinSize) return E_INVALIDARG;
  SpLog("TELE(%s):: SPI_SIP_MON_CMD called", GetName());
  CAAutoLock g(&infoLock_);
  if (infoCall_ == nullptr) return SP_E_NO_CALL;
  sAMonitorCmd cmd{};
  cmd.cmd = SpGetAt<int32_t>(data, spmon::kOn) != 0 ? sAMonitorCmd::kOn : sAMonitorCmd::kOff;
  cmd.targetAddr = SpGetAt<uint32_t>(data, spmon::kTargetAddr);
  cmd.targetPort = SpGetAt<uint16_t>(data, spmon::kTargetPort);
  cmd.otherAddr = SpGetAt<uint32_t>(data, spmon::kOtherAddr);
  cmd.otherPort = SpGetAt<uint16_t>(data, spmon::kOtherPort);
  infoCall_->AMonitor(&cmd);
  return S_OK;
}

// ---- Redundancy ----

HRESULT CVexaSPTeleControl::RedundantSipCall(int32_t id, uint32_t length, void* data) {
  return Guarded(this, "RedundantSipCall.", [&]() -> HRESULT {
    SpLog("TELE(%s)::RedundantSipCall(id=%d) called", GetName(), id);
    if (length != 0 && data == nullptr) return E_INVALIDARG;
    // The id is compared as unsigned with the channel id constants.
    switch (static_cast<uint32_t>(id)) {
      case kSpChanIdRedundSetup:
        return RedundSetup(static_cast<const uint8_t*>(data), length);
      case kSpChanIdRedundClear:
        return RedundClear();
      default:
        return E_INVALIDARG;
    }
  });
}

// Takes a connected call over from a context written by LoadCallContext. It holds releaseLock_, as
// RedundClear does, so the two cannot interleave.
HRESULT CVexaSPTeleControl::RedundSetup(const uint8_t* ctx, uint32_t length) {
  CAAutoLock r(&releaseLock_);
  SpLog("TELE(%s)::Redund Setup Context called", GetName());
  if (length != spctx::kSize) {
    SpLog("TELE(%s)::Wrong BUffer Size", GetName());
    // A block of any other size is ignored, and the caller still gets S_OK.
    return S_OK;
  }
  if (GetCurSipCall() != nullptr) {
    // A channel holds one call: the present one is neither lost nor replaced.
    SpLog("TELE(%s)::Redund Setup Invalid State.", GetName());
    return SP_E_BUSY;
  }
  // The channel is marked busy before the new call is allocated.
  status_ = kSpChanStatusBusy;
  CSPSipCall* call = NewCurrentCall();
  if (call == nullptr) {
    SpLog("TELE(%s)::Aloocate Call failed!.", GetName());
    return SP_E_NO_CALL;
  }
  CSipSdp sdp;
  sdp.SetDefault();
  call->SetLocalSdp(&sdp);
  // The default description is marked pending in the same way SetCallRtpInfo marks a new one.
  call->SetLocalSdpPending(true);
  // The call is named after the channel in parentheses, e.g. "(ext5)".
  call->SetName(("(" + name_ + ")").c_str());
  // The texts come from another process: each is cut within its field.
  call->RestoreCallContext(
      SpGetAt<int32_t>(ctx, spctx::kDirection), SpGetAt<uint32_t>(ctx, spctx::kLocalAddr),
      SpGetAt<uint32_t>(ctx, spctx::kDestAddr), SpGetAt<uint16_t>(ctx, spctx::kDestPort),
      ContextText(ctx, spctx::kRequestUri).c_str(), ContextText(ctx, spctx::kCallId).c_str(),
      SpGetAt<uint32_t>(ctx, spctx::kLocalCSeq), ContextText(ctx, spctx::kLocalTag).c_str(),
      ContextText(ctx, spctx::kLocalDisplayName).c_str(), ContextText(ctx, spctx::kLocalUriParams).c_str(),
      ContextText(ctx, spctx::kLocalSipUrl).c_str(), ContextText(ctx, spctx::kLocalContact).c_str(),
      SpGetAt<uint32_t>(ctx, spctx::kRemoteCSeq), ContextText(ctx, spctx::kRemoteTag).c_str(),
      ContextText(ctx, spctx::kRemoteDisplayName).c_str(), ContextText(ctx, spctx::kRemoteUriParams).c_str(),
      ContextText(ctx, spctx::kRemoteSipUrl).c_str());
  return S_OK;
}

HRESULT CVexaSPTeleControl::RedundClear() {
  // Without a current call nothing changes, not even the status, and the lock is not taken.
  if (GetCurSipCall() == nullptr) return S_OK;
  CAAutoLock r(&releaseLock_);
  // Out-of-service and unregistered channels keep their status; every other status becomes idle.
  if (status_ != kSpChanStatusOutOfService && status_ != kSpChanStatusUnregistered) status_ = kSpChanStatusIdle;
  SpLog("TELE(%s)::Redund Clear Context called", GetName());
  if (CSPSipCall* call = TakeCurSipCall()) {
    // The call is marked destroyed before the channel lets it go.
    call->MarkCallDestroyed();
    LetCallGo(call, "");
  }
  return S_OK;
}
