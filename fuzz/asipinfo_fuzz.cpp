// Outside text as a received SIP message whose extra headers carry the vendor dialect: the
// headers go through the vendor call's filter as an INFO, a call-present, a connect or a
// modified event, and every TargetIP / OtherIP / ARepCount value through its reader directly.
// A monitoring endpoint is either complete or all zero and reads back as written; a command
// always gives an event; nothing is resolved outside this process.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_must.h"
#include "ASipCall.h"
#include "SipEvt.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"

namespace {


uint32_t DottedOnly(const char* host) {
  uint32_t a = 0;
  return SipParseIpLiteral(host, &a) ? a : kSipAddrNone;
}

class FuzzCall : public CASipCall {
 public:
  FuzzCall() : CASipCall(nullptr) { SetLogHook(&FuzzQuiet); }
  int answers = 0;

 protected:
  int32_t BaseRespondInfo(int32_t status, CSipCallParam* extra) override {
    Must(status == 200 && extra == nullptr);
    ++answers;
    return 0;
  }
};

void CheckEndpoint(const char* value) {
  uint32_t addr = 1;
  uint16_t port = 1;
  SipParseMonitorEndpoint(value, DottedOnly, &addr, &port);
  Must((addr == 0) == (port == 0));
  if (addr == 0) return;
  char text[32];
  SipFormatMonitorEndpoint(addr, port, text, sizeof text);
  uint32_t addr2 = 0;
  uint16_t port2 = 0;
  SipParseMonitorEndpoint(text, DottedOnly, &addr2, &port2);
  Must(addr2 == addr && port2 == port);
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
  const SipHeaderList* headers = m->GetExtraHeaders();
  if (headers == nullptr) return 0;

  for (const sSipHeaderEntry& e : headers->Entries()) {
    Must(std::memchr(e.value, '\r', std::strlen(e.value)) == nullptr);
    Must(std::memchr(e.value, '\n', std::strlen(e.value)) == nullptr);
    if (std::strcmp(e.name, kAHdrTargetIp) == 0 || std::strcmp(e.name, kAHdrOtherIp) == 0)
      CheckEndpoint(e.value);
    if (std::strcmp(e.name, kAHdrRepCount) == 0) SipRepCountOf(e.value);
    const char* name = SipToneName(SipToneIdOf(e.value));
    Must(SipToneIdOf(name) == SipToneIdOf(e.value));
  }

  for (int32_t code : {EV_INFO, EV_CALL_PRESENT, EV_CONNECT, EV_CALL_MODIFYED}) {
    FuzzCall call;
    auto* evt = code == EV_CALL_PRESENT ? new CLineCallPresentEvt() : new CLineEvt(code);
    evt->SetHeaders(headers);
    call.SetInfoSource(0x0100007F, htons(5060));
    std::unique_ptr<CLineEvt> out(call.FilterLineEvt(evt));
    Must(out != nullptr);
    Must(call.answers <= 1);
    if (code == EV_CALL_PRESENT) {
      Must(dynamic_cast<CALineCallPresentEvt*>(out.get()) != nullptr);
    } else if (code != EV_INFO) {
      Must(out.get() == evt);
    }
    if (auto* monitor = dynamic_cast<CALineMonitorEvt*>(out.get())) {
      const sAMonitorCmd& c = monitor->monitor;
      Must(c.cmd == sAMonitorCmd::kOn || c.cmd == sAMonitorCmd::kOff);
      Must((c.targetAddr == 0) == (c.targetPort == 0));
      Must((c.otherAddr == 0) == (c.otherPort == 0));
      Must(monitor->srcAddr == 0x0100007F);
    }
    if (out->code != EV_INFO && code == EV_INFO) Must(call.answers == 1);
    std::vector<int32_t> ids;
    if (call.GetPeerCodecList(ids) == 0) {
      // What was taken writes out again within one header value.
      char value[SipHeaderList::kMaxValue + 1];
      SipFormatCodecList(ids.data(), ids.size(), value, sizeof value);
      Must(std::strlen(value) <= SipHeaderList::kMaxValue);
    }
  }
  return 0;
}
