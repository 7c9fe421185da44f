// Records the owner of the SIP stack hands down to it: the parameter record of the call factory,
// the release parameter, the description of a call, registration, subscription or keep-alive
// probe to place, and one out-of-band DTMF digit.
#pragma once

#include <cstdint>

#include "AParamTbl.h"
#include "AString.h"
#include "CallParam.h"

class CSipEvt;

// What the call factory is given for each call it makes.
class CNewCallParam : public CCallParam {
 public:
  static constexpr uint8_t kOutgoing = 0x01;
  static constexpr uint8_t kStdRegistrar = 0x02;

  CNewCallParam() = default;
  ~CNewCallParam() override = default;

  uint8_t flags = kOutgoing;
  CSipEvt* pMsg = nullptr;  // the received request for which an incoming call is made; not owned
};

// Parameter of ReleaseCall: when bNoWait is set the operation returns as soon as its request is sent.
class CReleaseCallParam : public CCallParam {
 public:
  CReleaseCallParam() = default;
  ~CReleaseCallParam() override = default;

  uint8_t bNoWait = 0;
};

// An outgoing call, registration, subscription or keep-alive probe as the owner describes it.
// A copy has its own parameter table; two packets never share one.
//
// `Password` is kept for the owner's convenience only: the stack answers challenges with digest
// credentials and never writes a password into a URI.
struct sCallPacket {
  static constexpr uint8_t kNumberComplete = 0x01;
  static constexpr uint8_t kStdRegistrar = 0x02;

  sCallPacket() = default;
  sCallPacket(const sCallPacket& other);
  sCallPacket& operator=(const sCallPacket& other);
  virtual ~sCallPacket();

  // The table of named set-up values, made on first use.
  CAParamTbl* GetParamTbl();
  // The table, or null when none has been made.
  CAParamTbl* PeekParamTbl() const { return pParamTbl; }

  CAString RemoteHost;
  CAString RemoteUser;
  uint16_t RemotePort = 0;  // network order; 0 = the default destination
  CAString LocalDomain;
  CAString LocalUser;
  CAString DisplayName;
  CAString Password;
  CAString UserSpecific;
  CAString Contact;
  CAString SessionID;
  CAString KELDCallType;
  int32_t RegExpires = -1;
  int32_t Transport = 0;  // 1 = TCP, anything else = UDP
  int32_t SessId = 0;
  CAString Diversion;
  uint8_t flags = kNumberComplete;
  CAParamTbl* pParamTbl = nullptr;  // owned

 private:
  void CopyFields(const sCallPacket& other);
};

// The registration packet that the vendor call class expects.
struct sASipRegisterCallPacket : public sCallPacket {
  sASipRegisterCallPacket() = default;
  sASipRegisterCallPacket(const sASipRegisterCallPacket&) = default;
  sASipRegisterCallPacket& operator=(const sASipRegisterCallPacket&) = default;
  ~sASipRegisterCallPacket() override = default;

  uint8_t bSupportInfoCall = 0;
  uint8_t bSupportKeepAlive = 0;
};

// One out-of-band DTMF digit; bUsed 0 means no digit (an INFO without DTMF body).
struct sSipDtmfDigit {
  uint8_t bUsed = 0;
  char digit = 0;
  uint16_t durationMs = 250;
};
static_assert(sizeof(sSipDtmfDigit) == 4);
