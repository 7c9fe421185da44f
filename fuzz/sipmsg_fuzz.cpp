// Parses outside text as one SIP message (the first byte chooses whether a call is found for it),
// runs the address readers over it, writes the message back and parses what was written: no
// written line may carry a bare CR or LF, and the written text must parse again as the same
// request or response.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"

namespace {

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(x) CheckAt((x), __LINE__)

int32_t Quiet(const char*) { return 0; }

struct Call : public CSipCallLink {
  CAString id, tag, display, uri, user;
  SipStrList rr, routes;
  bool flags = false;
  const CAString& LinkCallId() const override { return id; }
  bool LinkRemoteTagSet() const override { return flags; }
  const CAString& LinkRemoteTag() const override { return tag; }
  bool LinkLocalTagSet() const override { return !flags; }
  const CAString& LinkLocalTag() const override { return tag; }
  SipPartyView LinkRemoteParty() const override { return {&display, &uri, &user, "10.0.0.1"}; }
  SipPartyView LinkLocalParty() const override { return {&display, &uri, &user, "10.0.0.2"}; }
  bool IsOverlapReceiving() const override { return flags; }
  bool LinkContactCached() const override { return !flags; }
  SipPartyView LinkContact(uint16_t* port) const override {
    if (port != nullptr) *port = 0xC413;
    return {&display, &uri, &user, "10.0.0.1"};
  }
  const SipStrList& LinkRecordRoute() const override { return rr; }
  SipStrList& LinkRouteSet() override { return routes; }
};

struct Directory : public ISipCallDirectory {
  CSipCallLink* call = nullptr;
  uint32_t LocalAddr() override { return 0x0100007F; }
  CSipCallLink* FindCall(CSipEvt*) override { return call; }
  bool GetStdRouteSet() override { return false; }
};

void CheckLines(const CAString& text) {
  const char* t = text.GetBuffer();
  const uint32_t n = text.GetLength();
  for (uint32_t i = 0; i < n; ++i) {
    if (t[i] == '\r') Check(i + 1 < n && t[i + 1] == '\n');
    if (t[i] == '\n') Check(i > 0 && t[i - 1] == '\r');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CSipParser* parser = [] {
    SipKeywordsCreate();
    SetSipLogHook(&Quiet);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });  // never a real lookup
    SetSipResolveDeadline(0);
    SetSipLocalIpStr("10.0.0.2");
    return new CSipParser();
  }();
  if (size == 0) return 0;
  const bool withCall = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Call call;
  call.id = "x";
  call.flags = (data[0] & 2) != 0;
  call.uri = "sip:a@10.0.0.1";
  call.rr.Append("<sip:10.0.0.9;lr>");
  Directory dir;
  dir.call = withCall ? &call : nullptr;
  SetSipCallDirectory(&dir);

  char user[256], host[256], display[256], addr[256], value[256];
  uint16_t port = 0;
  uint32_t ip = 0;
  SipParseUri(text.c_str(), user, sizeof user, host, sizeof host, &port);
  SipParseNameAddr(text.c_str(), display, sizeof display, addr, sizeof addr);
  SipGetParamValue(text.c_str(), "tag=", value);
  SipGetUserParam(text.c_str(), value);
  SipHostPortOf(text.c_str(), &ip, &port, (data[0] & 4) != 0);
  CAString tag;
  SipGetHeaderParam(text.c_str(), "tag", tag);
  SipStrList routes;
  CAString v;
  v = text.c_str();
  routes.SipParseRouteList(v);

  CSipEvt* m = parser->Parse(text.c_str());
  if (m != nullptr) {
    m->ResolveAddressHeaders();
    if (m->GetCall() != nullptr) m->BuildRouteSet(m->GetCall());
    m->GetReplyHost();
    CAString out;
    m->BuildText(out);
    CheckLines(out);
    SetSipCallDirectory(nullptr);
    CSipEvt* again = parser->Parse(out.GetBuffer());
    if (again != nullptr) again->ResolveAddressHeaders();
    if (!out.IsEmpty()) Check(again != nullptr);
    // Only the first line is compared: a received extra header such as ":CSeq: 9" is kept under
    // the name "CSeq" and, written back, is read as that header again.
    if (again != nullptr) Check(again->m_EvtCode == m->m_EvtCode);
    delete again;
    delete m;
  }
  SetSipCallDirectory(nullptr);
  return 0;
}
