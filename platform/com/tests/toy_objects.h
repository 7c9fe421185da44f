// The toy classes of the run time's tests, built into the test program and into the toy modules.
#pragma once

#include "ToyLib.h"
#include "platform/com/apartment.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"

namespace toy {

// Every IToy member, over a count, a name, a colour and a flag.
template <class I>
class ToyImpl : public platform::com::DispatchImpl<I> {
 public:
  HRESULT get_Value(LONG* v) override { return get_Count(v); }
  HRESULT get_Count(LONG* v) override;
  HRESULT put_Count(LONG v) override;
  HRESULT get_Name(BSTR* v) override;
  HRESULT put_Name(BSTR v) override;
  HRESULT Add(LONG a, LONG b, LONG* sum) override;
  HRESULT Describe(BSTR prefix, VARIANT suffix, BSTR* out) override;
  HRESULT Scale(DOUBLE factor, LONG times, DOUBLE* out) override;
  HRESULT Swap(LONG* a, BSTR* b) override;
  HRESULT Split(BSTR text, BSTR* head, BSTR* tail) override;
  HRESULT Fail(LONG code) override;
  HRESULT get_Color(TOY_COLOR* v) override;
  HRESULT put_Color(TOY_COLOR v) override;
  HRESULT Echo(VARIANT value, VARIANT* out) override;
  HRESULT get_Flag(VARIANT_BOOL* v) override;
  HRESULT put_Flag(VARIANT_BOOL v) override;
  HRESULT Child(IToy** child) override;
  HRESULT Measure(IToy* other, LONG* count) override;
  HRESULT Throw() override;

 protected:
  // Called after the count changed.
  virtual void CountChanged() {}

  std::atomic<LONG> count_{0};
  platform::com::Bstr name_;
  TOY_COLOR color_ = TOY_RED;
  VARIANT_BOOL flag_ = VARIANT_FALSE;
};

// The creatable class: aggregates the free-threaded marshaler, reports errors for IToy and fires
// _IToyEvents.Changed when the count changes.
class CToy : public platform::com::ObjectRoot<ToyImpl<IToyEx>, platform::com::SupportErrorInfo<IToy>,
                                              platform::com::ConnectionPointContainer> {
 public:
  CToy() { SetConnectionPoints({&events_}); }
  HRESULT FinalConstruct() { return marshaler_.Create(GetUnknown()); }
  void FinalRelease() { marshaler_.Reset(); }
  HRESULT QueryExtra(REFIID iid, void** out) { return marshaler_.Query(iid, out); }

  HRESULT Extra(LONG* v) override;
  platform::com::ConnectionPoint& Events() { return events_; }

 protected:
  void CountChanged() override;

 private:
  platform::com::ConnectionPoint events_{this, IID__IToyEvents};
  platform::com::FreeThreadedMarshaler marshaler_;
};

// A plain object: no marshaler, no error information.
class CToyPart : public platform::com::ObjectRoot<ToyImpl<IToy>> {};

// The arguments of IToy.Split(text, head, tail), the two results going into VARIANTs.
struct SplitArgs {
  explicit SplitArgs(const char16_t* text);
  ~SplitArgs();
  SplitArgs(const SplitArgs&) = delete;
  SplitArgs& operator=(const SplitArgs&) = delete;
  platform::com::Variant head, tail;
  VARIANT args[3];
  DISPPARAMS params;
};

// The arguments of IToy.Split(text, head, tail), the two results going into BSTR slots that hold
// what a caller may have there before an [out] call: its own text (head) and garbage (tail).
struct SplitIntoTexts {
  explicit SplitIntoTexts(const char16_t* text);
  ~SplitIntoTexts();
  SplitIntoTexts(const SplitIntoTexts&) = delete;
  SplitIntoTexts& operator=(const SplitIntoTexts&) = delete;
  BSTR own;  // the caller's text: the call neither frees nor changes it
  BSTR head, tail;
  VARIANT args[3];
  DISPPARAMS params;
};

// The arguments of IToy.Swap(a, b), both by exact reference to the members.
struct SwapArgs {
  SwapArgs(LONG a, const char16_t* b);
  ~SwapArgs();
  SwapArgs(const SwapArgs&) = delete;
  SwapArgs& operator=(const SwapArgs&) = delete;
  LONG a;
  BSTR b;
  VARIANT args[2];
  DISPPARAMS params;
};

}  // namespace toy
