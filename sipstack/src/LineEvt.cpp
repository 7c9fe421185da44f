/*
 * Implements line events, the holds that stop their call from being deleted, and the delivery path
 * with its per-thread batch. A SipCallHold shares the call's SipCallHolds count: setting or
 * copying a hold adds one, and releasing or destroying it takes one off. SipDeliverLineEvt takes a
 * hold on the event's call. It then either queues the event in the thread's open batch or passes
 * it at once through the sink's filter and notify, via DeliverNow. A batch must have Deliver
 * called before it is destroyed for its events to reach their sinks; otherwise its destructor
 * deletes them.
 */
#include "LineEvt.h"

#include <cstdio>

#include "SipCall.h"
#include "SipEvt.h"
#include "SipHeaderList.h"
#include "SipSdp.h"

namespace {

// Gives a new owned copy, or null for null, so the event copy constructors below need no branch of
// their own.
CSipSdp* CopyOf(const CSipSdp* sdp) {
  if (sdp == nullptr) return nullptr;
  auto* copy = new CSipSdp();
  copy->CopyFrom(*sdp);
  return copy;
}

}  // namespace

// The copy shares the same count object and adds its own unit, so each hold later releases exactly
// one.
SipCallHold::SipCallHold(const SipCallHold& other) : call_(other.call_), holds_(other.holds_) {
  if (holds_ != nullptr) holds_->count.fetch_add(1, std::memory_order_relaxed);
}

SipCallHold& SipCallHold::operator=(const SipCallHold& other) {
  // Equal count objects, including both null, return at once and leave the count untouched.
  if (&other == this || other.holds_ == holds_) return *this;
  if (other.holds_ != nullptr) other.holds_->count.fetch_add(1, std::memory_order_relaxed);
  Release();
  call_ = other.call_;
  holds_ = other.holds_;
  return *this;
}

SipCallHold::~SipCallHold() { Release(); }

void SipCallHold::Set(CSipCall* call) {
  // A call that gives no count object leaves the hold naming the call with nothing counted.
  std::shared_ptr<SipCallHolds> holds = call != nullptr ? call->EventHolds() : nullptr;
  // The count is raised before the old hold is dropped. If the new call's count is the one already
  // held, it therefore never dips to 0 in between, where the manager could take the call as free.
  if (holds != nullptr) holds->count.fetch_add(1, std::memory_order_relaxed);
  Release();
  call_ = call;
  holds_ = std::move(holds);
}

// What the owner did with the call happens before the manager sees the count fall to 0.
void SipCallHold::Release() {
  if (holds_ != nullptr) holds_->count.fetch_sub(1, std::memory_order_release);
  holds_.reset();
  call_ = nullptr;
}

CLineEvt::CLineEvt(int32_t c) : code(c) {}

CLineEvt::CLineEvt(const CLineEvt& other)
    : code(other.code), pCall(other.pCall), text(other.text), hold_(other.hold_) {
  // A null list leaves pHeaders null; otherwise the copy gets its own list, so each destructor
  // deletes only its own.
  SetHeaders(other.pHeaders);
}

CLineEvt::~CLineEvt() { delete pHeaders; }

void CLineEvt::Assign(const CLineEvt& other) {
  if (&other == this) return;
  code = other.code;
  pCall = other.pCall;
  text = other.text;
  hold_ = other.hold_;
  SetHeaders(other.pHeaders);
}

void CLineEvt::SetHeaders(const SipHeaderList* list) {
  // Null keeps the current list, and the event's own list needs no copy.
  if (list == nullptr || list == pHeaders) return;
  // The copy is made before the old list is deleted, so a throwing copy leaves the event with its
  // old list.
  auto* copy = new SipHeaderList(*list);
  delete pHeaders;
  pHeaders = copy;
}

CLineCallModifiedEvt::CLineCallModifiedEvt(const CLineCallModifiedEvt& other)
    : CLineEvt(other), bAnswer(other.bAnswer) {
  pSdp = CopyOf(other.pSdp);
}

CLineCallModifiedEvt::~CLineCallModifiedEvt() { delete pSdp; }

void CLineCallModifiedEvt::SetSdp(const CSipSdp* sdp) {
  if (sdp == nullptr || sdp == pSdp) return;
  // Only the first call allocates; later calls copy into the same object.
  if (pSdp == nullptr) pSdp = new CSipSdp();
  pSdp->CopyFrom(*sdp);
}

CLineRespRedirectedEvt::CLineRespRedirectedEvt(const CLineRespRedirectedEvt& other)
    : CLineRespEvt(other), contact(other.contact), allowMethods(other.allowMethods) {
  pSdp = CopyOf(other.pSdp);
}

CLineRespRedirectedEvt::~CLineRespRedirectedEvt() { delete pSdp; }

void CLineDigitEvt::SetDigits(const char* d) {
  // Cut to 63 characters plus the terminator, so 70 digits keep only the first 63; null gives an
  // empty field.
  std::snprintf(digits, sizeof digits, "%s", d != nullptr ? d : "");
}

void ILineEvtSink::OnLineEvtNotify(CLineEvt* evt) {
  std::printf("Please override OnLineEvtNotify!\n");
  // Deleting the event releases its hold, so the call can still be freed.
  delete evt;
}

namespace {

// The outermost open batch of this thread, or null when none is open.
thread_local SipLineEvtBatch* t_batch = nullptr;

void DeliverNow(ILineEvtSink& sink, CLineEvt* evt) {
  // The filter returns the event itself, a replacement (having deleted the original), or null to
  // swallow it.
  CLineEvt* out = sink.FilterLineEvt(evt);
  if (out == nullptr) return;
  // A filter's replacement holds its call as the event it replaced did.
  out->HoldCall();
  sink.OnLineEvtNotify(out);
}

}  // namespace

void SipDeliverLineEvt(ILineEvtSink& sink, CLineEvt* evt) {
  if (evt == nullptr) return;
  // Taken while the call runs the code that delivers its event: it is alive.
  evt->HoldCall();
  if (t_batch != nullptr) {
    // Only the sink's address is stored, so the sink must still exist when the batch delivers.
    t_batch->items_.push_back({&sink, evt});
    return;
  }
  DeliverNow(sink, evt);
}

SipLineEvtBatch::SipLineEvtBatch() {
  // A nested batch stays closed (open_ false), so its Deliver and destructor do nothing and events
  // collect in the outer one.
  if (t_batch != nullptr) return;
  t_batch = this;
  open_ = true;
}

SipLineEvtBatch::~SipLineEvtBatch() {
  if (!open_) return;
  t_batch = nullptr;
  // Deleting the queued events also releases their holds on their calls.
  for (const Item& i : items_) delete i.evt;
}

void SipLineEvtBatch::Deliver() {
  if (!open_) return;
  // The batch is detached from the thread before delivery, so events that sinks deliver meanwhile
  // go out at once instead of landing in the list being walked.
  t_batch = nullptr;
  open_ = false;
  std::vector<Item> items;
  items.swap(items_);
  for (size_t k = 0; k < items.size(); ++k) {
    try {
      DeliverNow(*items[k].sink, items[k].evt);
    } catch (...) {
      // Events not yet delivered are deleted before rethrowing; the one whose delivery threw is
      // not deleted here.
      for (size_t j = k + 1; j < items.size(); ++j) delete items[j].evt;
      throw;
    }
  }
}

bool CLineRegisterEvt::TakeCredentials(const CSipEvt& msg) {
  // Without either header, false is returned and every credential field keeps its value.
  if (msg.m_bAuthorization == 0 && msg.m_bProxyAuthorization == 0) return false;
  bHasCredentials = 1;
  UserName = msg.m_Username;
  Realm = msg.m_Realm;
  Uri = msg.m_DigestUri;
  Nonce = msg.m_Nonce;
  Response = msg.m_Response;
  return true;
}
