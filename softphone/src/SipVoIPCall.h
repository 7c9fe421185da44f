// The softphone's calls on the SIP stack: the plain call of the line, which carries the call's
// media session and hands every event of the stack to the line, and the control dialog that the
// PBX opens with the user "LineInfo", whose INFO messages drive the tone players. Also the call
// factory, the codec choice and the INFO tone map.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "ASipCall.h"
#include "CallPacket.h"
#include "MediaSeams.h"

class CCallMgr;
class CSIPCallMgr;
class CSipLine;
class CSipSdp;

// The road from the calls to the line. The VoIP manager attaches the line once it runs and
// detaches it before the line goes; events that find no line are dropped.
class CLineLink {
 public:
  void Attach(CSipLine* line);
  void Detach();
  // Queues the event for the line: true, or false (the event untouched) without a line.
  bool Post(CLineEvt* evt);

 private:
  std::mutex mu_;
  CSipLine* line_ = nullptr;
};

// The plain call of the line.
class CSipVoIPCall : public CASipCall {
 public:
  CSipVoIPCall(CNewCallParam* param, CLineLink* link, CSIPCallMgr* manager,
               std::unique_ptr<cantivo::IMediaSession> media);
  // The media session goes first (its threads stop), then the call.
  ~CSipVoIPCall() override;

  // Hands the event to the line, which owns it from here. Without a line: the assertion, and
  // the event is deleted.
  void OnLineEvtNotify(CLineEvt* evt) override;
  // A registration packet of the vendor class travels with its capability headers.
  using CASipCall::Register;
  int32_t Register(sCallPacket* pkt, CSipCallParam* extra) override;

  // Prepares the media session from `local` (its port is where the media listen) and the peer's
  // `remote`; `send` false while the peer only sends (it holds the call): nothing is sent then.
  // kReady when the media can start, kNoCodec (the assertion) when the two share no codec,
  // kNoAddress when the peer's address is not a dotted one. The line starts the media after it.
  enum class MediaPrep { kReady, kNoCodec, kNoAddress };
  MediaPrep SetupMedia(const CSipSdp& local, const CSipSdp& remote, bool send);
  cantivo::IMediaSession* Media() { return media_.get(); }
  // What the last SetupMedia gave the media session.
  const cantivo::MediaSetup& LastSetup() const { return setup_; }

 private:
  CLineLink* link_;
  CSIPCallMgr* manager_;
  std::unique_ptr<cantivo::IMediaSession> media_;
  cantivo::MediaSetup setup_;
};

// The PBX's control dialog: answered at once, its INFO control messages play and stop tones.
// `pbxAddr` (network order, 0 when unknown) is the PBX that may drive it; a dialog opened by
// another host is declined (603) when `refused`.
class CInfoCall : public CASipCall {
 public:
  CInfoCall(CNewCallParam* param, CCallMgr* manager, uint32_t pbxAddr, bool refused);
  ~CInfoCall() override = default;

  void OnLineEvtNotify(CLineEvt* evt) override;

 private:
  // The source of the request being delivered: from the PBX, or any when none is known.
  bool FromPbx();

  CCallMgr* manager_;
  uint32_t pbxAddr_;
  bool refused_;
};

namespace cantivo {

// The user of the PBX's control dialog.
inline constexpr char kLineInfoUser[] = "LineInfo";

// The tone of the softphone's tone table for a tone id of the INFO control messages: 1 to 9, 0
// for NULL (stop both players), -1 for a tone that is not played.
int32_t ToneForInfo(int32_t infoToneId);
constexpr int32_t kToneStopAll = 0;
constexpr int32_t kToneNotPlayed = -1;

// The media codec type both SDPs share, in the order G.723.1 (9), G.711 u-law (4), G.729 (11);
// -1 when they share none.
int32_t ChooseCodecType(const CSipSdp& local, const CSipSdp& remote);

// What the factory needs to make a call.
struct CallFactoryContext {
  CLineLink* link = nullptr;
  CSIPCallMgr* manager = nullptr;
  CCallMgr* callMgr = nullptr;
  uint32_t pbxAddr = 0;    // network order; 0 when not known
  uint32_t localAddr = 0;  // network order; the address the stack is bound to, 0 = any
  uint16_t localPort = 0;  // host order; the stack's first port, 0 = leave the call's own
};

// The softphone's call factory: a CInfoCall for a received request to "LineInfo" (refused when
// a PBX is known and the request came from elsewhere), else a CSipVoIPCall.
CSipCall* CreateSoftphoneCall(CCallParam* param, const CallFactoryContext& ctx);

}  // namespace cantivo
