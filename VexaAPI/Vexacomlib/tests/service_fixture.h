// A session logged on at the simulated PBX as a virtual extension (the line that may answer
// routing requests and control ports), with a sink that keeps every event, for the tests of the
// session's service objects.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/win/clock.h"
#include "session/session.h"
#include "sim_events.h"
#include "sim_pbx.h"
#include "temp_registry.h"

namespace vxtest {

constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }

// A sink that keeps every event with its value.
class EventKeeper final : public IAEventNotification2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IAEventNotification2) return E_NOINTERFACE;
    *out = static_cast<IAEventNotification2*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT value) override {
    std::lock_guard<std::mutex> g(mu_);
    heard_.emplace_back(static_cast<int32_t>(type), platform::com::Variant(value));
    cv_.notify_all();
    return S_OK;
  }
  bool WaitForCount(int32_t type, size_t n, uint32_t ms) {
    std::unique_lock<std::mutex> g(mu_);
    return platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(ms), [&] {
      size_t seen = 0;
      for (const auto& h : heard_) seen += h.first == type;
      return seen >= n;
    });
  }
  size_t Count(int32_t type) {
    std::lock_guard<std::mutex> g(mu_);
    size_t seen = 0;
    for (const auto& h : heard_) seen += h.first == type;
    return seen;
  }
  // The values of one type, in order.
  std::vector<platform::com::Variant> Of(int32_t type) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<platform::com::Variant> out;
    for (const auto& h : heard_)
      if (h.first == type) out.push_back(h.second);
    return out;
  }
  // The objects of `type` once there are `n` (or the time is up), each as interface I.
  template <class I>
  std::vector<platform::com::ComPtr<I>> WaitForObjects(int32_t type, size_t n, uint32_t ms = 10000) {
    WaitForCount(type, n, ms);
    std::vector<platform::com::ComPtr<I>> out;
    for (const platform::com::Variant& v : Of(type)) {
      if (v.Get().vt != VT_DISPATCH || v.Get().pdispVal == nullptr) continue;
      platform::com::ComPtr<I> object;
      v.Get().pdispVal->QueryInterface(I::kIID, object.PutVoid());
      out.push_back(object);
    }
    return out;
  }
  // The object of the index-th event of this type, as interface I.
  template <class I>
  platform::com::ComPtr<I> Object(int32_t type, size_t index) {
    platform::com::ComPtr<I> out;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& h : heard_) {
      if (h.first != type) continue;
      if (index-- != 0) continue;
      const VARIANT& v = h.second.Get();
      if (v.vt == VT_DISPATCH && v.pdispVal) v.pdispVal->QueryInterface(I::kIID, out.PutVoid());
      break;
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    heard_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, platform::com::Variant>> heard_;
};

// The object follows the library's conventions: one identity, IDispatch, error information for
// its own interface, the free-threaded marshaler, and no interface it does not implement.
inline void ExpectComObject(IUnknown* object, REFIID own, REFIID foreign) {
  using platform::com::ComPtr;
  ComPtr<IUnknown> a, b;
  ComPtr<IDispatch> d;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, a.PutVoid()), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, d.PutVoid()), S_OK);
  ASSERT_EQ(d->QueryInterface(IID_IUnknown, b.PutVoid()), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(object->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid()), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(own), S_OK);
  ComPtr<IMarshal> marshal;
  EXPECT_EQ(object->QueryInterface(IID_IMarshal, marshal.PutVoid()), S_OK);
  ComPtr<IUnknown> none;
  EXPECT_EQ(object->QueryInterface(foreign, none.PutVoid()), E_NOINTERFACE);
}

// A member's DISPID by its name, as a script finds it.
inline DISPID DispId(IDispatch* d, const char16_t* name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(name))};
  DISPID dispid = DISPID_UNKNOWN;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid), S_OK);
  return dispid;
}

class ServiceFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kOwnPad = 120;

  // `lines` beside the own virtual extension 120.
  void LogOn(const std::vector<linksim::SimLine>& lines = {}) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    coInit_ = true;
    timing_.responseWaitMs = 3000;
    timing_.heartbeatMs = 60000;
    timing_.connectSettleMs = 0;
    vexacom::SetSessionTiming(&timing_);
    ASSERT_NE(server_.Start(), 0);
    linksim::SimLine own;
    own.pad = kOwnPad;
    own.type = A_LINE_VIRTUALEXT;
    own.number = "120";
    pbx_.AddLine(own);
    for (const linksim::SimLine& l : lines) pbx_.AddLine(l);
    using platform::com::Bstr;
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"120").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session_.GetAddressOf()), S_OK);
    platform::com::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(session_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(IID_IAEventNotification2, point_.GetAddressOf()), S_OK);
    ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);
    ASSERT_EQ(session_->put_EventFilter1(-1), S_OK);
    ASSERT_EQ(session_->put_EventFilter2(0x08), S_OK);  // connect-OK, which SendAndSettle waits for
  }
  void TearDown() override {
    sink_.Clear();
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    vexacom::SetSessionTiming(nullptr);
    if (coInit_) CoUninitialize();
  }
  vexacom::CASession* Session() { return static_cast<vexacom::CASession*>(session_.Get()); }
  template <class I>
  platform::com::ComPtr<I> Service(A_SERVICE_TYPE type) {
    platform::com::ComPtr<IDispatch> d;
    platform::com::ComPtr<I> out;
    EXPECT_EQ(session_->GetServiceObj(type, d.GetAddressOf()), S_OK);
    if (d) d->QueryInterface(I::kIID, out.PutVoid());
    return out;
  }
  // Sends an event and a connect-OK behind it, and waits for the latter: the event has been
  // processed then.
  void SendAndSettle(int32_t code, int32_t location, const linksim::events::Params& params) {
    ASSERT_TRUE(server_.SendEvent(code, location, params)) << code;
    const size_t n = sink_.Count(A_LINE_CONNECTOK_EVENT2) + 1;
    ASSERT_TRUE(server_.SendEvent(5053, kOwnPad));
    ASSERT_TRUE(sink_.WaitForCount(A_LINE_CONNECTOK_EVENT2, n, 10000));
  }

  TempRegistry registry_;
  vexacom::SessionTiming timing_;
  linksim::LinkSimServer server_;
  linksim::SimPbx pbx_{server_};
  platform::com::ComPtr<platform::com::ComObject<vexacom::CAAccess>> access_;
  platform::com::ComPtr<IASession> session_;
  platform::com::ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  EventKeeper sink_;
  bool coInit_ = false;
};

}  // namespace vxtest
