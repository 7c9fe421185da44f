// A connection to the events of a hosted control: a sink that answers the one event interface it
// serves and hands each event (dispatch id and parameters) to a function, connected to the
// control's connection point for that interface. Disconnect stops the hand-over at once and lets
// go of the point.
#pragma once

#include <functional>

#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"

namespace qxocx {

class EventSink : public platform::com::ObjectRoot<IDispatch> {
 public:
  using Handler = std::function<void(DISPID id, const DISPPARAMS& params)>;

  void Serve(REFIID iid, Handler handler) {
    iid_ = iid;
    handler_ = std::move(handler);
  }
  void Detach() { handler_ = nullptr; }

  HRESULT QueryExtra(REFIID iid, void** out) {
    if (iid != iid_) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (result != nullptr) VariantInit(result);
    const DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (Handler h = handler_) h(id, params != nullptr ? *params : none);
    return S_OK;
  }

 private:
  IID iid_{};
  Handler handler_;
};

class EventConnection {
 public:
  EventConnection() = default;
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;
  ~EventConnection() { Disconnect(); }

  // Connects a new sink for `iid` of `source`; false when the source has no such point.
  bool Connect(IUnknown* source, REFIID iid, EventSink::Handler handler) {
    Disconnect();
    platform::com::ComPtr<platform::com::ComObject<EventSink>> sink;
    if (FAILED(platform::com::CreateObject<EventSink>(&sink))) return false;
    sink->Serve(iid, std::move(handler));
    platform::com::ComPtr<IConnectionPointContainer> points;
    if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, points.PutVoid())) ||
        FAILED(points->FindConnectionPoint(iid, point_.ReleaseAndGetAddressOf())) ||
        FAILED(point_->Advise(static_cast<IDispatch*>(sink.Get()), &cookie_))) {
      point_ = nullptr;
      return false;
    }
    sink_ = sink;
    return true;
  }
  void Disconnect() {
    if (sink_) sink_->Detach();
    if (point_) point_->Unadvise(cookie_);
    point_ = nullptr;
    sink_ = nullptr;
  }

 private:
  platform::com::ComPtr<platform::com::ComObject<EventSink>> sink_;
  platform::com::ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

}  // namespace qxocx
