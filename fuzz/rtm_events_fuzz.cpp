// The real-time-monitor event objects over records as a server could send them. The first byte
// picks the event type and the server version; the rest is the record. Every count is read and
// every entry it admits is visited.
#include <cstddef>
#include <cstdint>

#include "fuzz_must.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "rtm/rtm_events.h"

using namespace vexacom;
using platform::com::ComPtr;

namespace {

// The first byte picks the type by data[0] % 10 and the version by (data[0] / 10) % 4. For
// example, byte 37 gives type index 7, A_AGENTCUM_RTM_EVENT, and version index 3, 0x2000.
constexpr int32_t kTypes[] = {A_SYSRTM_EVENT,       A_WKGRTM_EVENT,       A_WKGQUEUERTM_EVENT,    A_AGENTRTM_EVENT,
                              A_WKGDIR_RTM_EVENT,   A_WKGCUM_RTM_EVENT,   A_AGENTDIR_RTM_EVENT,   A_AGENTCUM_RTM_EVENT,
                              A_AGENTWKGCUM_RTM_EVENT, A_WKGQUEUERTM_EX_EVENT};
constexpr int32_t kVersions[] = {0x2730, 0x2520, 0x2600, 0x2000};

// Every string a getter returns is freed right away, so the leak check sees each input whole.
void Free(BSTR b) { SysFreeString(b); }

// The result is empty when the object does not give interface I, so the chain below takes the
// first interface the object gives.
template <class I>
ComPtr<I> As(IDispatch* d) {
  ComPtr<I> out;
  d->QueryInterface(I::kIID, out.PutVoid());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  const int32_t type = kTypes[data[0] % 10];
  const int32_t version = kVersions[(data[0] / 10) % 4];
  ComPtr<IDispatch> d;
  if (MakeRtmEvent(type, data + 1, size - 1, version, nullptr, d.GetAddressOf()) != S_OK || !d) return 0;
  // v is shared scratch for every numeric getter, and text for the string getters.
  LONG n = -1, v = 0;
  BSTR text = nullptr;
  if (auto q = As<IWGQueueRTMEvent>(d.Get())) {
    // The count must come back within 0 to 128, and every index below it must then be readable.
    Must(q->get_QueueLength(&n) == S_OK && n >= 0 && n <= 128);
    for (LONG i = 0; i < n; ++i) {
      BSTR id = nullptr, name = nullptr;
      Must(q->GetCallInfo(i, &v, &v, &id, &name) == S_OK);
      Free(id);
      Free(name);
    }
    q->get_WGNum(&text);
    Free(text);
  } else if (auto a = As<IAgentRTMEvent>(d.Get())) {
    // The group counts here and in the branches below are bounded by 64.
    Must(a->get_GroupNum(&n) == S_OK && n >= 0 && n <= 64);
    for (LONG i = 0; i < n; ++i) {
      ComPtr<IAAgentInfo> info;
      Must(a->GetAgentInfo(i, info.GetAddressOf()) == S_OK);
      info->get_WGNum(&text);
      Free(text);
      info->get_LogoutDuration(&v);
    }
    a->get_AgentNum(&text);
    Free(text);
  } else if (auto ad = As<IAgentDirRTMEvent>(d.Get())) {
    Must(ad->get_GroupCount(&n) == S_OK && n >= 0 && n <= 64);
    for (LONG i = 0; i < n; ++i) Must(ad->get_TodayFirstLoginTimeStamp(i, &v) == S_OK);
    // The index one past the last group must be refused with E_INVALIDARG.
    Must(ad->get_ReasonCode(n, &v) == E_INVALIDARG);
  } else if (auto wc = As<IAgentWGCumRTMEvent>(d.Get())) {
    Must(wc->get_nGroups(&n) == S_OK && n >= 0 && n <= 64);
    for (LONG i = 0; i < n; ++i) Must(wc->get_LoginDuration(i, &v) == S_OK);
  } else if (auto qd = As<IWGQueueRTMDirEvent>(d.Get())) {
    Must(qd->get_QueueLength(&n) == S_OK && n >= 0 && n <= 128);
    for (LONG i = 0; i < n; ++i) {
      Must(qd->get_DNIS(i, &text) == S_OK);
      Free(text);
      Must(qd->get_CallType(i, &v) == S_OK);
    }
  } else if (auto w = As<IWGRTMEvent>(d.Get())) {
    w->get_WGNum(&text);
    Free(text);
    w->get_BeforeAnswerDuration(&v);
  } else if (auto s = As<ISysRTMEvent>(d.Get())) {
    s->get_NumDBFail(&v);
  }
  return 0;
}
