// Parses outside text as a SIP message carrying a challenge or credentials, takes the challenge
// into an authentication block, answers it and judges the credentials' nonce: the answer must be
// 32 lower-case hex digits, and a nonce the stack never issued must never be taken as fresh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_must.h"
#include "SipDigest.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"

namespace {


bool LowerHex32(const CAString& s) {
  if (s.GetLength() != 32) return false;
  for (uint32_t i = 0; i < 32; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CSipParser* parser = [] {
    SipKeywordsCreate();
    SetSipLogHook(&FuzzQuiet);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    return new CSipParser();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<CSipEvt> m(parser->Parse(text.c_str()));
  if (m == nullptr) return 0;
  m->ResolveAddressHeaders();

  sSipAuthBlock a;
  a.m_AuthUser = m->m_Username;
  a.m_Password = "pw";
  a.TakeChallenge(*m);
  if (!a.m_Qop.IsEmpty()) a.NewCnonce("0a4f113b");
  a.MakeDigestResponse("REGISTER", &m->m_RequestUri);
  Must(LowerHex32(a.m_Response));

  const auto verdict = SipNonceTable::Instance().Check(0x0100007F, *m);
  Must(verdict != SipNonceTable::Verdict::kFresh);
  return 0;
}
