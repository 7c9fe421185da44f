#include "LineEvt.h"

#include <cstdio>

#include "SipHeaderList.h"
#include "SipSdp.h"

namespace {

CSipSdp* CopyOf(const CSipSdp* sdp) {
  if (sdp == nullptr) return nullptr;
  auto* copy = new CSipSdp();
  copy->CopyFrom(*sdp);
  return copy;
}

}  // namespace

CLineEvt::CLineEvt(int32_t c) : code(c) {}

CLineEvt::CLineEvt(const CLineEvt& other) : code(other.code), pCall(other.pCall), text(other.text) {
  SetHeaders(other.pHeaders);
}

CLineEvt::~CLineEvt() { delete pHeaders; }

void CLineEvt::Assign(const CLineEvt& other) {
  if (&other == this) return;
  code = other.code;
  pCall = other.pCall;
  text = other.text;
  SetHeaders(other.pHeaders);
}

void CLineEvt::SetHeaders(const SipHeaderList* list) {
  if (list == nullptr || list == pHeaders) return;
  auto* copy = new SipHeaderList(*list);
  delete pHeaders;
  pHeaders = copy;
}

CLineCallModifiedEvt::CLineCallModifiedEvt(const CLineCallModifiedEvt& other) : CLineEvt(other) {
  pSdp = CopyOf(other.pSdp);
}

CLineCallModifiedEvt::~CLineCallModifiedEvt() { delete pSdp; }

void CLineCallModifiedEvt::SetSdp(const CSipSdp* sdp) {
  if (sdp == nullptr || sdp == pSdp) return;
  if (pSdp == nullptr) pSdp = new CSipSdp();
  pSdp->CopyFrom(*sdp);
}

CLineRespRedirectedEvt::CLineRespRedirectedEvt(const CLineRespRedirectedEvt& other)
    : CLineRespEvt(other), contact(other.contact), allowMethods(other.allowMethods) {
  pSdp = CopyOf(other.pSdp);
}

CLineRespRedirectedEvt::~CLineRespRedirectedEvt() { delete pSdp; }

void CLineDigitEvt::SetDigits(const char* d) {
  std::snprintf(digits, sizeof digits, "%s", d != nullptr ? d : "");
}

void ILineEvtSink::OnLineEvtNotify(CLineEvt* evt) {
  std::printf("Please override OnLineEvtNotify!\n");
  delete evt;
}

void SipDeliverLineEvt(ILineEvtSink& sink, CLineEvt* evt) {
  if (evt == nullptr) return;
  CLineEvt* out = sink.FilterLineEvt(evt);
  if (out != nullptr) sink.OnLineEvtNotify(out);
}
