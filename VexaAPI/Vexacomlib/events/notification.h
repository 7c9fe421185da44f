// The session's connection point for the dispatch interface IAEventNotification.
//
// It keeps the sinks as the client passed them (the owner list, used on the thread that made the
// session) and, for every other thread, an interface unmarshaled once from a stream made at
// Advise: the sink itself when it may be called from any thread, else a proxy that carries each
// call to the sink's apartment. A sink can be removed from any thread; its proxy goes with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "VexaComLib.h"
#include "platform/com/apartment.h"
#include "platform/com/connection.h"

namespace vexacom {

class CASession;

class CDispatchEventPoint final : public IConnectionPoint {
 public:
  CDispatchEventPoint(IConnectionPointContainer* container, CASession* session);
  ~CDispatchEventPoint();
  CDispatchEventPoint(const CDispatchEventPoint&) = delete;
  CDispatchEventPoint& operator=(const CDispatchEventPoint&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  // The thread whose calls use the owner list.
  void SetOwnerThread(DWORD thread) { ownerThread_ = thread; }
  // Invoke(1, IID_NULL, 1024, DISPATCH_METHOD, {value, type}) on every sink that serves the
  // calling thread.
  void Fire(int32_t type, const VARIANT& value);
  size_t OwnerSlots() const { return owners_.Slots(); }
  // Releases every unmarshaled interface (the event thread leaving its extra apartment); pending
  // streams stay for the next firing thread.
  void ReleaseProxies();
  // Drops every sink (the session's end).
  void Clear();

 private:
  struct Record {
    DWORD cookie = 0;
    IStream* stream = nullptr;   // until a firing thread unmarshals it
    IDispatch* proxy = nullptr;  // afterwards
  };
  // Unmarshals the pending streams on the calling thread (lock held).
  void UnmarshalPendingLocked();

  IConnectionPointContainer* container_;
  CASession* session_;
  DWORD ownerThread_ = 0;
  platform::com::SinkList owners_;
  std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace vexacom
