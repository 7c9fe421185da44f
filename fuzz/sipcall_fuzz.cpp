// Feeds a received SIP message into a call the way the message thread does: its Via list, its
// Record-Route entries as the route set and its Contact. The call then reads the top Via's
// sent-by, forms its Request-URI and destinations and answers with a response and an ACK.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "SipCall.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"

namespace {

int32_t Quiet(const char*) { return 0; }

struct Host : ISipCallHost {
  CACritiSec lock;
  void NewCallId(CAString& out) override { out = "c"; }
  void NewTag(CAString& out) override { out = "t"; }
  void NewBranch(CAString& out) override { out = "b"; }
  uint32_t GetLocalAddrFor(uint32_t) override { return inet_addr("10.0.0.1"); }
  int32_t SendForCall(CSipCall*, const char*, int32_t len, const sockaddr_in&) override { return len; }
  void CloseCallTransport(CSipCall*) override {}
  void FreeCall(CSipCall*) override {}
  bool GetStdRouteSet() override { return false; }
  CACritiSec& StackLock() override { return lock; }
  bool TakePacketLoss() override { return false; }
  uint32_t ResolveHost(const char* host) override { return inet_addr(host); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CSipParser* parser = [] {
    SipKeywordsCreate();
    SetSipLogHook(&Quiet);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    static Host host;
    SetSipCallHost(&host);
    return new CSipParser();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<CSipEvt> m(parser->Parse(text.c_str()));
  if (m == nullptr) return 0;
  m->ResolveAddressHeaders();
  CSipCall call(nullptr);
  call.m_ViaList = m->m_ViaList;
  call.m_RouteSet = m->m_RecordRoute;
  call.m_RemoteSipUrl = m->m_FromUri;
  call.m_RemoteUser = m->m_FromUser;
  call.m_RemoteAddrText = m->m_ContactHost;
  call.StoreRemoteContact(m.get());
  call.ParseTopVia();
  CAString uri;
  call.GetRequestUriText(uri);
  uint16_t port = 0;
  call.GetDestination(&port);
  call.AcceptRemoteCSeq(m->m_CSeq);
  call.GenSendResp(401, SIP_EVT_REGISTER, nullptr);
  call.BuildVia(uri);
  call.GenSendAck(false);
  return 0;
}
