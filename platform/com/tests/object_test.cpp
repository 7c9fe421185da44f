// Objects: QueryInterface answers, reference counts across threads, construction failures, the
// aggregated free-threaded marshaler, enumerators and connection points.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/automation.h"
#include "platform/com/connection.h"
#include "platform/com/enumerator.h"
#include "toy_objects.h"

namespace {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::CreateObject;
using platform::com::Variant;

// Tests the object runtime: QueryInterface results per class, reference counts under threads,
// failed and finishing construction, enumerators and connection points. Answers is the probe the
// conformance test uses. It asks for iid, checks that success and a non-null result agree, and
// lets p release whatever it got.
bool Answers(IUnknown* object, REFIID iid) {
  ComPtr<IUnknown> p;
  const bool yes = SUCCEEDED(object->QueryInterface(iid, p.PutVoid()));
  EXPECT_EQ(yes, p != nullptr);
  return yes;
}

TEST(Object, QueryInterfaceConformance) {
  struct Row {
    const char* cls;
    ComPtr<IUnknown> object;
    bool dual, marshaler, errorInfo, events;
  };
  ComPtr<ComObject<toy::CToy>> toy;
  ComPtr<ComObject<toy::CToyPart>> part;
  ASSERT_EQ(CreateObject(&toy), S_OK);
  ASSERT_EQ(CreateObject(&part), S_OK);
  // Both classes implement a dual IToy. Only CToy adds the marshaler, error support and connection
  // points.
  const Row rows[] = {{"CToy", toy->GetUnknown(), true, true, true, true},
                      {"CToyPart", part->GetUnknown(), true, false, false, false}};
  for (const Row& r : rows) {
    IUnknown* o = r.object.Get();
    EXPECT_TRUE(Answers(o, IID_IUnknown)) << r.cls;
    EXPECT_EQ(Answers(o, IID_IDispatch), r.dual) << r.cls;
    EXPECT_TRUE(Answers(o, IID_IToy)) << r.cls;
    EXPECT_EQ(Answers(o, IID_IMarshal), r.marshaler) << r.cls;
    EXPECT_EQ(Answers(o, IID_ISupportErrorInfo), r.errorInfo) << r.cls;
    EXPECT_EQ(Answers(o, IID_IConnectionPointContainer), r.events) << r.cls;
    EXPECT_FALSE(Answers(o, IID_IClassFactory)) << r.cls;
    // The event interface is outgoing: sinks implement it, and the source never answers for it.
    EXPECT_FALSE(Answers(o, IID__IToyEvents)) << r.cls;
    // One identity: IUnknown from any interface is the same pointer.
    ComPtr<IUnknown> viaToy, identity;
    ComPtr<IToy> asToy;
    o->QueryInterface(IID_IToy, asToy.PutVoid());
    // IUnknown requested from any interface must be the object's single identity pointer.
    asToy->QueryInterface(IID_IUnknown, identity.PutVoid());
    EXPECT_EQ(identity.Get(), o) << r.cls;
  }
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(toy->QueryInterface(IID_ISupportErrorInfo, support.PutVoid()), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IToy), S_OK);
  // Error information is supported only for IToy, so IToyEx gets S_FALSE.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IToyEx), S_FALSE);
  // The marshaler delegates to its outer object: its IUnknown is the object's.
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(toy->QueryInterface(IID_IMarshal, marshal.PutVoid()), S_OK);
  ComPtr<IUnknown> outer;
  marshal->QueryInterface(IID_IUnknown, outer.PutVoid());
  // The marshaler is aggregated with GetUnknown() as its outer object in FinalConstruct, so its
  // IUnknown leads back to the toy.
  EXPECT_EQ(outer.Get(), toy->GetUnknown());
}

TEST(Object, CountsFromManyThreadsAndModuleLock) {
  const long locks = platform::com::ModuleLockCount();
  ComPtr<ComObject<toy::CToy>> toy;
  ASSERT_EQ(CreateObject(&toy), S_OK);
  // Each live object holds one module lock.
  EXPECT_EQ(platform::com::ModuleLockCount(), locks + 1);
  std::vector<std::thread> threads;
  // Four threads each do 2000 QueryInterface and Release pairs on one object. Racing counts would
  // leave it at something other than 1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ComPtr<IToy> p;
        toy->QueryInterface(IID_IToy, p.PutVoid());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only the toy pointer remains, so AddRef reports 2 and Release reports 1.
  EXPECT_EQ(toy->AddRef(), 2u);
  EXPECT_EQ(toy->Release(), 1u);
  toy.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<toy::CToy>(), 0);
  // Destroying the object gives its module lock back.
  EXPECT_EQ(platform::com::ModuleLockCount(), locks);
}

// FinalConstruct fails: creation fails and the object is gone again.
class Refusing : public platform::com::ObjectRoot<toy::ToyImpl<IToy>> {
 public:
  // CreateObject returns this code.
  HRESULT FinalConstruct() { return E_ACCESSDENIED; }
  // This runs even when FinalConstruct fails, before the object is destroyed.
  void FinalRelease() { ++finalReleases; }
  // The counter is shared by the whole test process, and this test expects exactly one creation of
  // Refusing.
  static inline int finalReleases = 0;
};

TEST(Object, FailedFinalConstructDestroys) {
  ComPtr<ComObject<Refusing>> r;
  EXPECT_EQ(CreateObject(&r), E_ACCESSDENIED);
  // On failure the out pointer is left null.
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(Refusing::finalReleases, 1);
  EXPECT_EQ(platform::com::LiveObjectCount<Refusing>(), 0);
}

// An object whose own threads take references only while it lives: none once its last
// reference has gone, also from its final release.
class Winding : public platform::com::ObjectRoot<toy::ToyImpl<IToy>> {
 public:
  // FinalRelease runs once the count has reached zero. The flag starts as true, so it is false
  // afterwards only if this call ran and was refused.
  void FinalRelease() { takenWhileGoing = AddRefIfAlive(); }
  static inline bool takenWhileGoing = true;
};

TEST(Object, NoReferenceIsTakenOnceTheLastHasGone) {
  ComPtr<ComObject<Winding>> w;
  ASSERT_EQ(CreateObject(&w), S_OK);
  // While the object lives, AddRefIfAlive succeeds and adds a reference, so the Release below
  // leaves 1.
  ASSERT_TRUE(w->AddRefIfAlive());
  EXPECT_EQ(w->Release(), 1u);
  w.Reset();
  EXPECT_FALSE(Winding::takenWhileGoing);
  EXPECT_EQ(platform::com::LiveObjectCount<Winding>(), 0);
}

TEST(Enumerator, CopiesAndClones) {
  // Every BSTR created inside the block must be freed by the end of it.
  const long bstrs = platform::com::LiveBstrCount();
  {
    VARIANT items[3];
    for (int i = 0; i < 3; ++i) items[i] = Variant(i + 10).Get();
    BSTR own = SysAllocString(u"text");  // the enumerator takes a copy
    items[2].vt = VT_BSTR;
    items[2].bstrVal = own;
    ComPtr<IEnumVARIANT> e;
    // CreateEnumerator copies the items, so freeing own straight afterwards must not affect what
    // the enumerator holds.
    ASSERT_EQ(platform::com::CreateEnumerator(items, 3, e.GetAddressOf()), S_OK);
    SysFreeString(own);
    VARIANT got[5];
    ULONG fetched = 0;
    // Asking for more than one item requires a fetched pointer.
    EXPECT_EQ(e->Next(2, got, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0].lVal, 10);
    ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(e->Clone(clone.GetAddressOf()), S_OK);
    // Two of the three items remain, so asking for five fetches 2 and returns S_FALSE.
    EXPECT_EQ(e->Next(5, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(platform::com::BstrView(got[1].bstrVal), u"text");
    // The fetched copies belong to the caller. The text copy has to be cleared, or the BSTR count
    // would not return to its starting value.
    VariantClear(&got[0]);
    VariantClear(&got[1]);
    // The clone outlives the original and keeps its own position.
    e.Reset();
    // The clone goes on from where the original was when cloned.
    EXPECT_EQ(clone->Skip(1), S_OK);
    EXPECT_EQ(clone->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(platform::com::BstrView(got[0].bstrVal), u"text");
    VariantClear(&got[0]);
    // Skipping past the end returns S_FALSE.
    EXPECT_EQ(clone->Skip(3), S_FALSE);
    EXPECT_EQ(clone->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // Reset returns to the first item.
    EXPECT_EQ(clone->Reset(), S_OK);
    EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0].lVal, 10);
  }
  EXPECT_EQ(platform::com::LiveBstrCount(), bstrs);
}

TEST(Enumerator, TypedOverInterfaces) {
  ComPtr<ComObject<toy::CToyPart>> a, b;
  ASSERT_EQ(CreateObject(&a), S_OK);
  ASSERT_EQ(CreateObject(&b), S_OK);
  IToy* items[] = {a.Get(), b.Get()};
  ComPtr<IEnumToy> e;
  // The enumerator takes its own references to the parts.
  ASSERT_EQ(platform::com::CreateEnumerator(items, 2, e.GetAddressOf()), S_OK);
  a.Reset();
  b.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<toy::CToyPart>(), 2);  // the enumerator holds them
  IToy* got[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(2, got, &fetched), S_OK);
  // Next returns counted references, which the caller releases.
  for (IToy* t : got) t->Release();
  e.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<toy::CToyPart>(), 0);
}

// A dispatch sink that records what it is called with.
class Recorder : public platform::com::ObjectRoot<IDispatch> {
 public:
  // Beyond what ObjectRoot answers, only the event interface, so the connection point accepts this
  // sink.
  HRESULT QueryExtra(REFIID iid, void** out) {
    if (iid != IID__IToyEvents) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    // A successful query returns a counted reference.
    AddRef();
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // Records the DISPID and, when there are two arguments, the first one in call order
    // (rgvarg[1]); otherwise -1.
    calls.push_back({id, p->cArgs == 2 ? p->rgvarg[1].lVal : -1});
    // Lets a test act in the middle of an event being fired.
    if (onCall) onCall();
    return S_OK;
  }
  std::vector<std::pair<DISPID, LONG>> calls;
  std::function<void()> onCall;
};

TEST(ConnectionPoint, AdviseFireUnadvise) {
  ComPtr<ComObject<toy::CToy>> toy;
  ASSERT_EQ(CreateObject(&toy), S_OK);
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(toy->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  // Only _IToyEvents has a connection point.
  EXPECT_EQ(container->FindConnectionPoint(IID_IToy, point.GetAddressOf()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID__IToyEvents, point.GetAddressOf()), S_OK);
  IID iid{};
  point->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID__IToyEvents);
  ComPtr<IConnectionPointContainer> back;
  point->GetConnectionPointContainer(back.GetAddressOf());
  // The point leads back to the same container pointer.
  EXPECT_EQ(back.Get(), container.Get());

  ComPtr<ComObject<Recorder>> first, second;
  ASSERT_EQ(CreateObject(&first), S_OK);
  ASSERT_EQ(CreateObject(&second), S_OK);
  DWORD c1 = 0, c2 = 0, bad = 7;
  ASSERT_EQ(point->Advise(first->GetUnknown(), &c1), S_OK);
  ASSERT_EQ(point->Advise(second->GetUnknown(), &c2), S_OK);
  EXPECT_NE(c1, c2);
  // The toy does not implement the event interface, so it is refused and the cookie is set to 0.
  EXPECT_EQ(point->Advise(toy->GetUnknown(), &bad), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(point->Advise(nullptr, &bad), E_POINTER);
  EXPECT_EQ(toy->Events().Sinks().Slots(), 4u);  // 0, 1, then 4

  // The first sink unadvises the second while the event is being fired: the second is not called.
  first->onCall = [&] { point->Unadvise(c2); };
  ComPtr<IDispatch> disp;
  toy->QueryInterface(IID_IDispatch, disp.PutVoid());
  // Setting Count fires Changed, DISPID 1, with the new count 3.
  platform::com::PutProperty(disp.Get(), u"Count", Variant(3));
  EXPECT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0], std::make_pair(DISPID{1}, LONG{3}));
  EXPECT_TRUE(second->calls.empty());
  // Both an already removed cookie and one never given are refused.
  EXPECT_EQ(point->Unadvise(c2), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);

  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.GetAddressOf()), S_OK);
  CONNECTDATA cd[2];
  ULONG n = 0;
  // Only the first sink remains, so asking for two returns one and S_FALSE.
  EXPECT_EQ(connections->Next(2, cd, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(cd[0].dwCookie, c1);
  // Each CONNECTDATA holds a reference the caller must release.
  cd[0].pUnk->Release();
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.GetAddressOf()), S_OK);
  IConnectionPoint* p = nullptr;
  // The toy has a single connection point.
  EXPECT_EQ(points->Next(1, &p, nullptr), S_OK);
  EXPECT_EQ(p, point.Get());
  p->Release();
  first->onCall = nullptr;
  EXPECT_EQ(point->Unadvise(c1), S_OK);
  EXPECT_EQ(toy->Events().Sinks().Slots(), 4u);  // a four-slot list keeps its slots
}

// Unlike the four-slot list above, a list holding one slot releases it once its only sink leaves.
TEST(ConnectionPoint, SoleSinkOfOneSlotShrinksToNone) {
  ComPtr<ComObject<toy::CToy>> toy;
  ComPtr<ComObject<Recorder>> sink;
  ASSERT_EQ(CreateObject(&toy), S_OK);
  ASSERT_EQ(CreateObject(&sink), S_OK);
  platform::com::SinkList& list = toy->Events().Sinks();
  DWORD cookie = 0;
  ASSERT_EQ(toy->Events().Advise(sink->GetUnknown(), &cookie), S_OK);
  EXPECT_EQ(list.Slots(), 1u);
  EXPECT_EQ(toy->Events().Unadvise(cookie), S_OK);
  EXPECT_EQ(list.Slots(), 0u);
}

}  // namespace
