/*
 * Copies sCallPacket deeply: the copy constructor and assignment share CopyFields, and each packet
 * owns its own parameter table, made lazily by GetParamTbl and freed by the destructor.
 */
#include "CallPacket.h"

sCallPacket::sCallPacket(const sCallPacket& other) { CopyFields(other); }

sCallPacket& sCallPacket::operator=(const sCallPacket& other) {
  if (&other != this) {
    // The old table is freed first, so CopyFields makes a fresh one when the source has a table
    // and leaves none when it has not.
    delete pParamTbl;
    pParamTbl = nullptr;
    CopyFields(other);
  }
  return *this;
}

sCallPacket::~sCallPacket() { delete pParamTbl; }

CAParamTbl* sCallPacket::GetParamTbl() {
  if (pParamTbl == nullptr) pParamTbl = new CAParamTbl();
  return pParamTbl;
}

void sCallPacket::CopyFields(const sCallPacket& other) {
  RemoteHost = other.RemoteHost;
  RemoteUser = other.RemoteUser;
  RemotePort = other.RemotePort;
  LocalDomain = other.LocalDomain;
  LocalUser = other.LocalUser;
  DisplayName = other.DisplayName;
  Password = other.Password;
  UserSpecific = other.UserSpecific;
  Contact = other.Contact;
  SessionID = other.SessionID;
  KELDCallType = other.KELDCallType;
  RegExpires = other.RegExpires;
  Transport = other.Transport;
  SessId = other.SessId;
  Diversion = other.Diversion;
  // Only the two known flag bits are copied; any other bits in the source are dropped.
  flags = static_cast<uint8_t>(other.flags & (kNumberComplete | kStdRegistrar));
  if (other.pParamTbl != nullptr) GetParamTbl()->CopyFrom(*other.pParamTbl);
}
