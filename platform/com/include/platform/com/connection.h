// Connection points: an object's outgoing interfaces, to which clients connect their sinks.
//
// An object that fires events embeds one ConnectionPoint per outgoing interface and derives from
// ConnectionPointContainer:
//
//   class CThing : public ObjectRoot<DispatchImpl<IThing>, ConnectionPointContainer> {
//    public:
//     CThing() { SetConnectionPoints({&events_}); }
//     void Changed(LONG value) { events_.FireInvoke(1, {Variant(value)}); }
//    private:
//     ConnectionPoint events_{this, IID__ThingEvents};
//   };
//
// A point lives as long as its object: its references are the object's.
#pragma once

#include <initializer_list>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/enumerator.h"

struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{B837AAFD-4DE8-5896-8D06-21B2E6C7AC5D}");
  virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** copy) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{568EC18F-6E81-5DF4-B975-75ED8D7FCFE1}");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{489D664B-E6BD-5C29-A9DB-7501741D35C8}");
  virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{21CF7E4E-002B-538E-8873-9162D8FA736C}");
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  // CONNECT_E_NOCONNECTION when the object has no point for `iid`.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

inline constexpr IID IID_IEnumConnections = IEnumConnections::kIID;
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIID;
inline constexpr IID IID_IEnumConnectionPoints = IEnumConnectionPoints::kIID;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIID;

namespace platform::com {

template <>
struct EnumCopy<CONNECTDATA> {
  static void Init(CONNECTDATA* p) { *p = {}; }
  static HRESULT Copy(CONNECTDATA* to, const CONNECTDATA* from) {
    *to = *from;
    if (to->pUnk) to->pUnk->AddRef();
    return S_OK;
  }
  static void Destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
    *p = {};
  }
};

// The sinks of one point, each with one reference and a process-unique cookie. Slots grow from 0
// to 1, then 4, 8, 16 ... when no slot is free; a removed sink leaves its slot empty, and only the
// removal of the sole sink of a one-slot list shrinks it back to none. Firing loops walk the slots.
class VXCOM_API SinkList {
 public:
  SinkList() = default;
  ~SinkList();
  SinkList(const SinkList&) = delete;
  SinkList& operator=(const SinkList&) = delete;

  // Takes a reference on `sink`.
  HRESULT Add(IUnknown* sink, DWORD* cookie);
  // Releases the sink of `cookie`; CONNECT_E_NOCONNECTION for an unknown cookie.
  HRESULT Remove(DWORD cookie);
  size_t Slots() const;
  // The sink in `slot` with a new reference; null for an empty or missing slot.
  ComPtr<IUnknown> At(size_t slot) const;
  // The same as the interface `I` the sink was asked for: the very pointer its QueryInterface
  // gave, never a cast from IUnknown to a class the sink's object may not be (a sink of a
  // dispatch interface is often a plain dispatch object, called through IDispatch).
  template <class I>
  ComPtr<I> AtAs(size_t slot) const {
    ComPtr<I> sink;
    sink.Attach(static_cast<I*>(static_cast<void*>(At(slot).Detach())));
    return sink;
  }
  // Every connection, each with a reference.
  std::vector<CONNECTDATA> Connections() const;

 private:
  struct Slot {
    IUnknown* sink = nullptr;
    DWORD cookie = 0;
  };
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

class VXCOM_API ConnectionPoint final : public IConnectionPoint {
 public:
  // `container` is the object the point belongs to; the point's references are its references.
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  // E_POINTER for a null sink or cookie; a sink that does not answer the point's interface gives
  // CONNECT_E_CANNOTCONNECT; on failure the cookie is 0.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  const IID& Iid() const { return iid_; }
  SinkList& Sinks() { return sinks_; }

  // Calls fn(sink) for every connected sink (as `I`, the point's interface or IDispatch for a
  // dispatch interface, through the pointer the sink gave for it; a reference held during the
  // call), slot by slot; no lock is held while a sink runs.
  template <class I = IUnknown, class F>
  void ForEachSink(F&& fn) {
    const size_t slots = sinks_.Slots();
    for (size_t i = 0; i < slots; ++i) {
      ComPtr<I> sink = sinks_.AtAs<I>(i);
      if (sink) fn(sink.Get());
    }
  }
  // For a dispatch interface: Invoke(id, DISPATCH_METHOD) on every sink with `args` in declared
  // order. Returns the first failure of a sink (every sink is called), else S_OK.
  HRESULT FireInvoke(DISPID id, std::initializer_list<Variant> args);
  HRESULT FireInvoke(DISPID id, const std::vector<Variant>& args);
  // Runs on the advising thread after every successful Advise and Unadvise, with no lock held
  // (an object that follows its sinks, as a control does with its event sink).
  void SetSinksChanged(std::function<void()> fn) { sinksChanged_ = std::move(fn); }
  bool HasSinks() const;

 private:
  IConnectionPointContainer* container_;
  IID iid_;
  SinkList sinks_;
  std::function<void()> sinksChanged_;
};

class VXCOM_API ConnectionPointContainer : public IConnectionPointContainer {
 public:
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

 protected:
  ConnectionPointContainer() = default;
  ~ConnectionPointContainer() = default;
  // The object's points, in the order EnumConnectionPoints gives them.
  void SetConnectionPoints(std::vector<ConnectionPoint*> points) { points_ = std::move(points); }

 private:
  std::vector<ConnectionPoint*> points_;
};

}  // namespace platform::com
