// The SIP user-agent library of the SIP phone: instances, lines with registration, calls with
// speech, tones and transfer, and the audio settings, in the shape the phone control calls them.
//
// `SipUa` is the library as an object; its methods carry the library's function names and codes
// so that a caller reads like a user of the C API. Handles are process-unique 32-bit ids, 0 means
// none. Every method returns 0 on success (kSipxSuccess) and one of the other codes on failure.
//
// Threads: listeners are called on the library's own threads, never with a library lock held, so
// a listener may call back into the library (CallDestroy, CallAccept, CallReject, CallStopTone).
// The events of one call reach the listeners in order (new call before offering before alerting).
// Alerting is raised only for an incoming call alerting here, never for the remote ringing of an
// outgoing call. sipxCallDestroy zeroes the caller's handle and the call later yields
// "disconnected". A registration refresh may raise "registered" again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sipua {

using SIPX_INST = uint32_t;
using SIPX_LINE = uint32_t;
using SIPX_CALL = uint32_t;
using SIPX_CONTACT_ID = int32_t;
using SIPX_RESULT = int32_t;

inline constexpr SIPX_RESULT kSipxSuccess = 0;
inline constexpr SIPX_RESULT kSipxFailure = 1;      // the operation failed or is refused now
inline constexpr SIPX_RESULT kSipxInvalidArgs = 2;  // a bad handle, value or text

// Line events (second argument of the line listener).
inline constexpr int32_t kLineEventRegistered = 21000;
inline constexpr int32_t kLineEventUnregistered = 23000;
inline constexpr int32_t kLineEventRegisterFailed = 24000;

// Call events: major codes and the minor codes that go with them.
inline constexpr int32_t kCallEventNewCall = 1000;
inline constexpr int32_t kCallEventConnected = 4000;
inline constexpr int32_t kCallMinorActive = 4001;    // connected, media flowing both ways
inline constexpr int32_t kCallMinorInactive = 4003;  // connected, on hold (either side)
inline constexpr int32_t kCallEventDisconnected = 5000;
inline constexpr int32_t kCallEventOffering = 6000;  // an incoming call waits for accept or reject
inline constexpr int32_t kCallEventAlerting = 7000;  // an accepted incoming call rings here
inline constexpr int32_t kCallEventTransfer = 10000;
inline constexpr int32_t kCallMinorTransferInitiated = 10001;

// Audio outputs of sipxAudioSetVolume / sipxAudioGetVolume.
inline constexpr int32_t kSpeakerOutput = 0;
inline constexpr int32_t kRingerOutput = 1;

// Tone ids of sipxCallStartTone: the character code of the key ('0'..'9', '*', '#').

// Line listener: (line, event, user data). Call listener: (call, line, major, minor, user data).
using SipxLineListener = void (*)(SIPX_LINE line, int32_t event, void* userData);
using SipxCallListener = void (*)(SIPX_CALL call, SIPX_LINE line, int32_t major, int32_t minor,
                                  void* userData);

class SipUa {
 public:
  virtual ~SipUa() = default;

  // An instance: its own SIP transport (UDP on `udpPort` at `bindAddress`; "0.0.0.0" or empty
  // binds every address; TCP and TLS ports < 0 are off), RTP ports from `rtpPortStart` (taken in
  // sequence when `sequentialPorts`), at most `maxConnections` calls, `identity` as the contact
  // user.
  virtual SIPX_RESULT sipxInitialize(SIPX_INST* inst, int32_t udpPort, int32_t tcpPort,
                                     int32_t tlsPort, int32_t rtpPortStart, int32_t maxConnections,
                                     const char* identity, const char* bindAddress,
                                     bool sequentialPorts) = 0;
  // Ends the instance: refused (kSipxFailure) while a call that was not destroyed remains; lines
  // still present are removed (and unregistered), listeners dropped, the ports closed.
  virtual SIPX_RESULT sipxUnInitialize(SIPX_INST inst) = 0;

  // Configuration. The proxy is "host" or "host:port"; every request is sent there.
  virtual SIPX_RESULT sipxConfigSetOutboundProxy(SIPX_INST inst, const char* proxy) = 0;
  virtual SIPX_RESULT sipxConfigEnableRport(SIPX_INST inst, bool enable) = 0;
  // Expiry asked for in REGISTER; the registration is refreshed before it runs out.
  virtual SIPX_RESULT sipxConfigSetRegisterExpiration(SIPX_INST inst, int32_t seconds) = 0;
  // Comma-separated names of "G729A", "G711A", "G711U" in order of preference; empty names
  // (a trailing comma) are skipped; an empty list restores the default list.
  virtual SIPX_RESULT sipxConfigSetAudioCodecByName(SIPX_INST inst, const char* names) = 0;
  // User-Agent header text; `includePlatform` appends the platform name.
  virtual SIPX_RESULT sipxConfigSetUserAgentName(SIPX_INST inst, const char* name,
                                                 bool includePlatform) = 0;

  // Audio devices and levels (gain and volume on a 1..100 scale).
  virtual SIPX_RESULT sipxAudioGetNumOutputDevices(SIPX_INST inst, int32_t* count) = 0;
  // `name` points at text owned by the instance, valid until sipxUnInitialize.
  virtual SIPX_RESULT sipxAudioGetOutputDevice(SIPX_INST inst, int32_t index,
                                               const char** name) = 0;
  virtual SIPX_RESULT sipxAudioSetRingerOutputDevice(SIPX_INST inst, const char* name) = 0;
  virtual SIPX_RESULT sipxAudioSetGain(SIPX_INST inst, int32_t gain) = 0;
  virtual SIPX_RESULT sipxAudioGetGain(SIPX_INST inst, int32_t* gain) = 0;
  virtual SIPX_RESULT sipxAudioSetVolume(SIPX_INST inst, int32_t output, int32_t volume) = 0;
  virtual SIPX_RESULT sipxAudioGetVolume(SIPX_INST inst, int32_t output, int32_t* volume) = 0;

  // Lines. `lineUrl` is "sip:user@host[:port]"; contact id 0 picks the instance's own contact.
  virtual SIPX_RESULT sipxLineAdd(SIPX_INST inst, const char* lineUrl, SIPX_LINE* line,
                                  SIPX_CONTACT_ID contactId) = 0;
  virtual SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user,
                                            const char* password, const char* realm) = 0;
  // TRUE registers (and keeps refreshing); FALSE unregisters.
  virtual SIPX_RESULT sipxLineRegister(SIPX_LINE line, bool registerLine) = 0;
  // Removes the line; a registered line is unregistered (kLineEventUnregistered follows).
  virtual SIPX_RESULT sipxLineRemove(SIPX_LINE line) = 0;

  // Listeners; removal needs the same callback and user data that were added.
  virtual SIPX_RESULT sipxLineListenerAdd(SIPX_INST inst, SipxLineListener listener,
                                          void* userData) = 0;
  virtual SIPX_RESULT sipxLineListenerRemove(SIPX_INST inst, SipxLineListener listener,
                                             void* userData) = 0;
  virtual SIPX_RESULT sipxListenerAdd(SIPX_INST inst, SipxCallListener listener,
                                      void* userData) = 0;
  virtual SIPX_RESULT sipxListenerRemove(SIPX_INST inst, SipxCallListener listener,
                                         void* userData) = 0;

  // Calls. `display` is the video display of the library's API; pass nullptr.
  virtual SIPX_RESULT sipxCallCreate(SIPX_INST inst, SIPX_LINE line, SIPX_CALL* call) = 0;
  virtual SIPX_RESULT sipxCallConnect(SIPX_CALL call, const char* address,
                                      SIPX_CONTACT_ID contactId, const void* display) = 0;
  virtual SIPX_RESULT sipxCallAccept(SIPX_CALL call, const void* display) = 0;
  virtual SIPX_RESULT sipxCallReject(SIPX_CALL call, int32_t statusCode,
                                     const char* statusText) = 0;
  virtual SIPX_RESULT sipxCallAnswer(SIPX_CALL call) = 0;
  virtual SIPX_RESULT sipxCallHold(SIPX_CALL call) = 0;
  virtual SIPX_RESULT sipxCallUnhold(SIPX_CALL call) = 0;
  virtual SIPX_RESULT sipxCallBlindTransfer(SIPX_CALL call, const char* address) = 0;
  virtual SIPX_RESULT sipxCallStartTone(SIPX_CALL call, int32_t toneId, bool local,
                                        bool remote) = 0;
  virtual SIPX_RESULT sipxCallStopTone(SIPX_CALL call) = 0;
  // The far party's name-addr text, cut to fit `size` with its terminator.
  virtual SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL call, char* buffer, size_t size) = 0;
  // Ends the call (CANCEL, BYE or a refusal as its state asks) and sets *call to 0; the call
  // then yields kCallEventDisconnected.
  virtual SIPX_RESULT sipxCallDestroy(SIPX_CALL* call) = 0;
};

// The library on the project's SIP stack and the softphone media (sound devices from the audio
// layer's current backend).
std::unique_ptr<SipUa> CreateSipUa();

}  // namespace sipua
