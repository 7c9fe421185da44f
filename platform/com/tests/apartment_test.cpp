// Apartments: counted entry, dispatch sinks of a single-threaded apartment called on their own
// thread through the proxy, free-threaded objects called directly, waits that pump, and the end of
// an apartment with calls still waiting.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/win/win32.h"
#include "toy_objects.h"

namespace {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::CreateObject;
using platform::com::Variant;

constexpr uint32_t kNoHang = 60000;  // a bound on waits that end as soon as their work is done

// A dispatch sink that records each call: the calling thread and its two arguments.
class Sink : public platform::com::ObjectRoot<IDispatch> {
 public:
  struct Call {
    std::thread::id thread;
    LONG a, b;
  };
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back({std::this_thread::get_id(), p->rgvarg[1].lVal, p->rgvarg[0].lVal});
    if (result) *result = Variant(static_cast<int32_t>(calls.size())).Get();
    if (onCall) onCall();
    return S_OK;
  }
  void FinalRelease() { releasedOn = std::this_thread::get_id(); }

  std::mutex mu;
  std::vector<Call> calls;
  std::function<void()> onCall;
  static inline std::thread::id releasedOn;
};

// The same, usable from any thread as it is.
class AgileSink : public Sink {
 public:
  HRESULT FinalConstruct() { return marshaler_.Create(GetUnknown()); }
  HRESULT QueryExtra(REFIID iid, void** out) { return marshaler_.Query(iid, out); }
  void FinalRelease() { marshaler_.Reset(); }

 private:
  platform::com::FreeThreadedMarshaler marshaler_;
};

HRESULT Fire(IDispatch* sink, LONG a, LONG b) {
  VARIANT args[2];
  args[1] = Variant(a).Get();
  args[0] = Variant(b).Get();
  DISPPARAMS p{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = sink->Invoke(1, IID_NULL, 1024, DISPATCH_METHOD, &p, &result, nullptr, nullptr);
  VariantClear(&result);
  return hr;
}

ComPtr<IDispatch> Unmarshal(IStream* stream) {
  ComPtr<IDispatch> p;
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, p.PutVoid()), S_OK);
  return p;
}

TEST(Apartment, EntryIsCountedPerThread) {
  EXPECT_FALSE(platform::com::IsApartmentInitialized());
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_TRUE(platform::com::IsSingleThreadedApartment());
  std::thread([] {
    EXPECT_FALSE(platform::com::IsApartmentInitialized());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED),
              S_FALSE);  // an extra entry, as the event thread makes
    EXPECT_EQ(platform::com::ApartmentFd(), -1);
    CoUninitialize();
    CoUninitialize();
  }).join();
  CoUninitialize();
  EXPECT_TRUE(platform::com::IsSingleThreadedApartment());
  CoUninitialize();
  EXPECT_FALSE(platform::com::IsApartmentInitialized());
  CoUninitialize();  // one too many does nothing
}

TEST(Apartment, EventsFromFourThreadsArriveInOrderOnTheSinksThread) {
  constexpr int kThreads = 4, kEvents = 100;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const std::thread::id home = std::this_thread::get_id();
  ComPtr<ComObject<Sink>> sink;
  ASSERT_EQ(CreateObject(&sink), S_OK);
  std::vector<IStream*> streams(kThreads);
  for (auto& s : streams)
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &s), S_OK);
  std::vector<std::thread> firing;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    firing.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ComPtr<IDispatch> proxy = Unmarshal(streams[t]);
      EXPECT_NE(proxy.Get(), static_cast<IDispatch*>(sink.Get()));
      for (int i = 0; i < kEvents; ++i)
        if (FAILED(Fire(proxy.Get(), t, i))) ++failures;
      proxy.Reset();  // its release is posted to the sink's thread
      CoUninitialize();
    });
  }
  EXPECT_TRUE(platform::com::PumpUntil([&] { return sink->calls.size() == kThreads * kEvents; }, kNoHang));
  for (auto& f : firing) f.join();
  platform::com::PumpPending();
  EXPECT_EQ(failures, 0);
  std::vector<int> next(kThreads, 0);
  for (const Sink::Call& c : sink->calls) {
    EXPECT_EQ(c.thread, home);
    EXPECT_EQ(c.b, next[c.a]++);
  }
  sink.Reset();
  EXPECT_EQ(Sink::releasedOn, home);
  CoUninitialize();
}

TEST(Apartment, FreeThreadedSinksAreCalledDirectly) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<ComObject<AgileSink>> sink;
  ASSERT_EQ(CreateObject(&sink), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &stream), S_OK);
  std::thread::id firedOn;
  std::thread([&] {
    ComPtr<IDispatch> direct = Unmarshal(stream);
    EXPECT_EQ(direct.Get(), static_cast<IDispatch*>(sink.Get()));
    EXPECT_EQ(Fire(direct.Get(), 1, 2), S_OK);  // no pumping on the home thread needed
    firedOn = std::this_thread::get_id();
  }).join();
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].thread, firedOn);
  sink.Reset();
  CoUninitialize();
}

TEST(Apartment, ProxiedCallsCarryArgumentsResultsAndErrors) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<ComObject<toy::CToyPart>> part;  // no marshaler: reached through the proxy
  ASSERT_EQ(CreateObject(&part), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IToy, part->GetUnknown(), &stream), S_OK);
  platform::win::Event done(true, false);
  std::thread caller([&] {
    ComPtr<IDispatch> proxy = Unmarshal(stream);
    if (proxy) {
      // Only IDispatch crosses to another apartment.
      ComPtr<IToy> typed;
      EXPECT_EQ(proxy->QueryInterface(IID_IToy, typed.PutVoid()), E_NOINTERFACE);
      EXPECT_EQ(platform::com::InvokeByName(proxy.Get(), u"Split", DISPATCH_METHOD, {}).hr,
                DISP_E_BADPARAMCOUNT);
      // [out] arguments come back to the caller's memory.
      toy::SplitArgs split(u"a b");
      EXPECT_EQ(proxy->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &split.params, nullptr, nullptr, nullptr),
                S_OK);
      EXPECT_EQ(platform::com::BstrView(split.head.Get().bstrVal), u"a");
      EXPECT_EQ(platform::com::BstrView(split.tail.Get().bstrVal), u"b");
      // What [out] arguments referred to is not read on the way, nor freed on the way back.
      toy::SplitIntoTexts texts(u"c d");
      EXPECT_EQ(proxy->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &texts.params, nullptr, nullptr, nullptr),
                S_OK);
      EXPECT_EQ(platform::com::BstrView(texts.head), u"c");
      EXPECT_EQ(platform::com::BstrView(texts.tail), u"d");
      EXPECT_EQ(platform::com::BstrView(texts.own), u"kept");
      // [in, out] by exact reference: the caller's memory gets the new values.
      toy::SwapArgs swap(5, u"ab");
      EXPECT_EQ(proxy->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &swap.params, nullptr, nullptr, nullptr),
                S_OK);
      EXPECT_EQ(swap.a, -5);
      EXPECT_EQ(platform::com::BstrView(swap.b), u"abx");
      const auto failed =
          platform::com::CallMethod(proxy.Get(), u"Fail", {Variant(static_cast<int32_t>(0x8004A007u))});
      EXPECT_EQ(failed.hr, DISP_E_EXCEPTION);
      EXPECT_EQ(failed.description, "Access has not been connected to ZidoVizu");
      // A caller without EXCEPINFO finds the error object on its own thread.
      VARIANT code = Variant(static_cast<int32_t>(0x8004A007u)).Get();
      DISPPARAMS one{&code, nullptr, 1, 0};
      EXPECT_EQ(proxy->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
                DISP_E_EXCEPTION);
      ComPtr<IErrorInfo> info;
      EXPECT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
      platform::com::Bstr description;
      if (info) info->GetDescription(description.Out());
      EXPECT_EQ(description.Utf8(), "Access has not been connected to ZidoVizu");
    }
    proxy.Reset();
    done.Set();
  });
  platform::win::Event* doneList[] = {&done};
  EXPECT_EQ(platform::com::WaitPumping(doneList, 1, kNoHang), WAIT_OBJECT_0);
  caller.join();
  platform::com::PumpPending();
  part.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<toy::CToyPart>(), 0);
  CoUninitialize();
}

TEST(Apartment, TwoApartmentsCallingEachOtherDoNotDeadlock) {
  // A calls B's sink, whose handler calls back into A's sink while A waits. Each handler knows
  // the threads that wait for it: B's A, the one back in A both (A waits for B's call).
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const DWORD aId = GetCurrentThreadId();
  std::atomic<DWORD> bId{0};
  std::vector<bool> waitingInA, waitingInB;
  ComPtr<ComObject<Sink>> sinkA;
  ASSERT_EQ(CreateObject(&sinkA), S_OK);
  sinkA->onCall = [&] {
    waitingInA = {platform::com::IsServingCallFrom(aId), platform::com::IsServingCallFrom(bId)};
  };
  IStream* toA = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sinkA->GetUnknown(), &toA), S_OK);
  IStream* toB = nullptr;
  std::atomic<bool> bReady{false};
  platform::win::Event bDone(true, false);
  std::thread b([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bId = GetCurrentThreadId();
    ComPtr<ComObject<Sink>> sinkB;
    CreateObject(&sinkB);
    ComPtr<IDispatch> backToA = Unmarshal(toA);
    sinkB->onCall = [&] {
      waitingInB = {platform::com::IsServingCallFrom(aId), platform::com::IsServingCallFrom(bId)};
      EXPECT_EQ(Fire(backToA.Get(), 2, 0), S_OK);
    };
    CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sinkB->GetUnknown(), &toB);
    bReady = true;
    platform::win::Event* doneList[] = {&bDone};
    platform::com::WaitPumping(doneList, 1, kNoHang);
    backToA.Reset();
    sinkB->onCall = nullptr;
    sinkB.Reset();
    CoUninitialize();
  });
  while (!bReady) std::this_thread::yield();
  {
    ComPtr<IDispatch> toBProxy = Unmarshal(toB);
    EXPECT_EQ(Fire(toBProxy.Get(), 1, 0), S_OK);  // pumps A's queue while waiting for B
  }
  EXPECT_EQ(sinkA->calls.size(), 1u);
  EXPECT_EQ(waitingInB, (std::vector<bool>{true, false}));
  EXPECT_EQ(waitingInA, (std::vector<bool>{true, true}));
  EXPECT_FALSE(platform::com::IsServingCallFrom(bId)) << "once the call has returned";
  bDone.Set();
  b.join();
  platform::com::PumpPending();
  sinkA->onCall = nullptr;
  sinkA.Reset();
  CoUninitialize();
}

TEST(Apartment, ACallNoLongerWantedWhenItsTurnComesIsNotMade) {
  // The sink's thread is busy while a call for it waits; the caller's condition has changed by
  // the time the call's turn comes.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<ComObject<Sink>> sink;
  ASSERT_EQ(CreateObject(&sink), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &stream), S_OK);
  std::atomic<bool> wanted{true};
  // The second call is made once this thread has run the first and wants calls again: made any
  // earlier, it could meet the first round's condition.
  std::atomic<bool> secondMayGo{false};
  std::vector<HRESULT> results;
  std::thread caller([&] {
    ComPtr<IDispatch> proxy = Unmarshal(stream);
    platform::com::CallCondition condition([&] { return wanted.load(); });
    results.push_back(Fire(proxy.Get(), 1, 0));
    while (!secondMayGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    results.push_back(Fire(proxy.Get(), 2, 0));
  });
  for (const bool stillWanted : {false, true}) {
    pollfd queued{platform::com::ApartmentFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, kNoHang), 1) << "a call waits";
    wanted = stillWanted;
    platform::com::PumpPending();
    wanted = true;
    secondMayGo = true;
  }
  caller.join();
  EXPECT_EQ(results, (std::vector<HRESULT>{RPC_E_CALL_CANCELED, S_OK}));
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].a, 2);
  sink.Reset();
  CoUninitialize();
}

TEST(Apartment, AWaitThatPumpsLetsTheFiringThreadFinish) {
  // The sink's thread stops a worker that fires to it, and waits for the worker's end; a plain
  // wait would deadlock, since the worker's call waits for the sink's thread.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<ComObject<Sink>> sink;
  ASSERT_EQ(CreateObject(&sink), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &stream), S_OK);
  platform::win::Event stop(true, false), ended(true, false), started(true, false);
  std::thread worker([&] {
    ComPtr<IDispatch> proxy = Unmarshal(stream);
    for (LONG i = 0; stop.Wait(0) != WAIT_OBJECT_0; ++i) {
      Fire(proxy.Get(), 0, i);
      started.Set();
    }
    proxy.Reset();
    ended.Set();
  });
  platform::win::Event* startedList[] = {&started};
  EXPECT_EQ(platform::com::WaitPumping(startedList, 1, kNoHang), WAIT_OBJECT_0);
  stop.Set();
  platform::win::Event* endedList[] = {&ended};
  EXPECT_EQ(platform::com::WaitPumping(endedList, 1, kNoHang), WAIT_OBJECT_0);
  worker.join();
  platform::com::PumpPending();
  EXPECT_FALSE(sink->calls.empty());
  sink.Reset();
  CoUninitialize();
}

TEST(Apartment, AConditionWaitRunsTheCallsThatLetItEnd) {
  // A worker tells the sink's thread of its end only after a call to the sink returned: the
  // thread's wait on the condition must run that call.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<ComObject<Sink>> sink;
  ASSERT_EQ(CreateObject(&sink), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &stream), S_OK);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread worker([&] {
    ComPtr<IDispatch> proxy = Unmarshal(stream);
    EXPECT_EQ(Fire(proxy.Get(), 1, 2), S_OK);
    proxy.Reset();
    std::lock_guard<std::mutex> g(mu);
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(platform::com::WaitPumpingUntil(cv, lock, platform::win::DeadlineAfter(kNoHang),
                                                [&] { return finished; }));
  }
  worker.join();
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].thread, std::this_thread::get_id());
  // Nothing to run and nothing that ends it: the wait ends at its deadline.
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(
        platform::com::WaitPumpingUntil(cv, lock, platform::win::DeadlineAfter(20), [] { return false; }));
  }
  platform::com::PumpPending();
  sink.Reset();
  CoUninitialize();
}

TEST(Apartment, EndWithCallsWaitingDisconnects) {
  std::atomic<bool> homeReady{false};
  IStream* stream = nullptr;
  std::thread::id home;
  std::thread sta([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    home = std::this_thread::get_id();
    ComPtr<ComObject<Sink>> sink;
    CreateObject(&sink);
    CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &stream);
    sink.Reset();  // only the stream keeps it now
    homeReady = true;
    // Never pumps: waits until a call is queued, then ends the apartment.
    pollfd p{platform::com::ApartmentFd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kNoHang));
    CoUninitialize();
  });
  while (!homeReady) std::this_thread::yield();
  ComPtr<IDispatch> proxy = Unmarshal(stream);
  EXPECT_EQ(Fire(proxy.Get(), 0, 0), RPC_E_DISCONNECTED);  // waiting when the apartment ended
  sta.join();
  EXPECT_EQ(Sink::releasedOn, home);  // released by the apartment's end, on its thread
  EXPECT_EQ(Fire(proxy.Get(), 0, 1), RPC_E_DISCONNECTED);
  UINT n = 0;
  EXPECT_EQ(proxy->GetTypeInfoCount(&n), RPC_E_DISCONNECTED);
  proxy.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<Sink>(), 0);
}

TEST(Apartment, StreamsOfAnEndedApartment) {
  IStream* stream = nullptr;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ComPtr<ComObject<Sink>> sink;
    CreateObject(&sink);
    CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink->GetUnknown(), &stream);
    CoUninitialize();
  }).join();
  ComPtr<IDispatch> p;
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, p.PutVoid()), RPC_E_DISCONNECTED);
  EXPECT_EQ(platform::com::LiveObjectCount<Sink>(), 0);
}

}  // namespace
