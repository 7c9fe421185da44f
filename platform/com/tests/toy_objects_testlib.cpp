/*
 * Implements an Automation object template, ToyImpl<I>, whose count, name, color and flag live in
 * members behind property getters and setters, plus methods that exercise strings, optional and
 * by-reference arguments, child objects, error reporting and a thrown exception. Setting the count
 * calls the CountChanged hook, which CToy answers by firing event 1 with the new count and name.
 * Each getter returns E_POINTER on a null out pointer before it writes anything. The helper
 * structs build DISPPARAMS blocks shaped like the parameters of Split and Swap, and their
 * destructors free what they or the callee allocated.
 */
#include "toy_objects.h"

#include <stdexcept>

namespace toy {

using platform::com::Bstr;
using platform::com::BstrView;

template <class I>
HRESULT ToyImpl<I>::get_Count(LONG* v) {
  if (v == nullptr) return E_POINTER;
  *v = count_;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::put_Count(LONG v) {
  count_ = v;
  // Runs after the store, so the hook already sees the new count.
  CountChanged();
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::get_Name(BSTR* v) {
  if (v == nullptr) return E_POINTER;
  *v = name_.Copy();
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::put_Name(BSTR v) {
  name_ = Bstr(BstrView(v));
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Add(LONG a, LONG b, LONG* sum) {
  if (sum == nullptr) return E_POINTER;
  *sum = a + b;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Describe(BSTR prefix, VARIANT suffix, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::u16string text(BstrView(prefix));
  if (suffix.vt == VT_ERROR && suffix.scode == DISP_E_PARAMNOTFOUND) {
    text += u"!";
  } else {
    // Converts a copy, so the caller's VARIANT keeps its own type.
    platform::com::Variant s(suffix);
    if (FAILED(s.ChangeType(VT_BSTR))) return DISP_E_TYPEMISMATCH;
    text += BstrView(s.Get().bstrVal);
  }
  *out = platform::com::BstrFrom(text);
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Scale(DOUBLE factor, LONG times, DOUBLE* out) {
  if (out == nullptr) return E_POINTER;
  *out = factor * times;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Swap(LONG* a, BSTR* b) {
  if (a == nullptr || b == nullptr) return E_POINTER;
  *a = -*a;
  const std::u16string text = std::u16string(BstrView(*b)) + u"x";
  // SysReAllocString frees the caller's old string and stores the new one through b.
  SysReAllocString(b, text.c_str());
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Split(BSTR text, BSTR* head, BSTR* tail) {
  if (head == nullptr || tail == nullptr) return E_POINTER;
  const std::u16string_view t = BstrView(text);
  // Only the first space splits: "ab cd ef" gives "ab" and "cd ef". With no space, substr(0, npos)
  // puts all of the text in head and tail is empty.
  const size_t space = t.find(u' ');
  *head = platform::com::BstrFrom(t.substr(0, space));
  *tail = platform::com::BstrFrom(space == std::u16string_view::npos ? u"" : t.substr(space + 1));
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Fail(LONG code) {
  // Only this one code gets rich error information through ReportError. Every other code comes
  // back unchanged as the HRESULT.
  if (code == static_cast<LONG>(0x8004A007u))
    return platform::com::ReportError(IID_IToy, u"ToyLib.Toy.1", u"Access has not been connected to ZidoVizu",
                                      code);
  return code;
}
template <class I>
HRESULT ToyImpl<I>::get_Color(TOY_COLOR* v) {
  if (v == nullptr) return E_POINTER;
  *v = color_;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::put_Color(TOY_COLOR v) {
  color_ = v;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Echo(VARIANT value, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  // VariantCopy clears its destination first, so *out must be initialized even when the caller
  // passed garbage.
  VariantInit(out);
  return VariantCopy(out, &value);
}
template <class I>
HRESULT ToyImpl<I>::get_Flag(VARIANT_BOOL* v) {
  if (v == nullptr) return E_POINTER;
  *v = flag_;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::put_Flag(VARIANT_BOOL v) {
  flag_ = v;
  return S_OK;
}
template <class I>
HRESULT ToyImpl<I>::Child(IToy** child) {
  if (child == nullptr) return E_POINTER;
  *child = nullptr;
  // The child is a CToyPart whose count is one more than this object's.
  platform::com::ComPtr<platform::com::ComObject<CToyPart>> part;
  const HRESULT hr = platform::com::CreateObject(&part);
  if (FAILED(hr)) return hr;
  part->put_Count(count_ + 1);
  // The caller's reference comes from QueryInterface; *child stays null if that fails.
  return part->QueryInterface(IID_IToy, reinterpret_cast<void**>(child));
}
template <class I>
HRESULT ToyImpl<I>::Measure(IToy* other, LONG* count) {
  if (other == nullptr || count == nullptr) return E_POINTER;
  return other->get_Count(count);
}
template <class I>
HRESULT ToyImpl<I>::Throw() {
  // Never returns normally: every call throws std::runtime_error.
  throw std::runtime_error("toy");
}

// The template's members are defined only in this file, so only these two interfaces can be
// instantiated.
template class ToyImpl<IToy>;
template class ToyImpl<IToyEx>;

HRESULT CToy::Extra(LONG* v) {
  if (v == nullptr) return E_POINTER;
  *v = 42;
  return S_OK;
}

void CToy::CountChanged() {
  // Fires event 1 with two arguments, the count as a 32-bit integer and the name.
  events_.FireInvoke(
      1, {platform::com::Variant(static_cast<int32_t>(count_)), platform::com::Variant(name_.View())});
}

// DISPPARAMS lists arguments last first, so args[2] is the text and args[1] and args[0] are the
// by-reference head and tail.
SplitArgs::SplitArgs(const char16_t* text) : params{args, nullptr, 3, 0} {
  // Arguments in reverse order.
  VariantInit(&args[2]);
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(text);
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = head.Ptr();
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = tail.Ptr();
}

// Only the text string is owned here; head and tail hold whatever the callee stored in them.
SplitArgs::~SplitArgs() { VariantClear(&args[2]); }

// head starts as the string in own, and tail starts as a fixed marker value that is never freed.
// The destructor can then tell which of the two the callee replaced.
SplitIntoTexts::SplitIntoTexts(const char16_t* text)
    : own(SysAllocString(u"kept")),
      head(own),
      tail(reinterpret_cast<BSTR>(uintptr_t{0xDEADBEE0})),
      params{args, nullptr, 3, 0} {
  VariantInit(&args[2]);
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(text);
  args[1].vt = VT_BYREF | VT_BSTR;
  args[1].pbstrVal = &head;
  args[0].vt = VT_BYREF | VT_BSTR;
  args[0].pbstrVal = &tail;
}

SplitIntoTexts::~SplitIntoTexts() {
  VariantClear(&args[2]);
  // A head still equal to own is freed once, through own below.
  if (head != own) SysFreeString(head);
  if (tail != reinterpret_cast<BSTR>(uintptr_t{0xDEADBEE0})) SysFreeString(tail);
  SysFreeString(own);
}

// args[1] is the first parameter, a by-reference LONG; args[0] points at b.
SwapArgs::SwapArgs(LONG first, const char16_t* second)
    : a(first), b(SysAllocString(second)), params{args, nullptr, 2, 0} {
  args[1].vt = VT_BYREF | VT_I4;
  args[1].plVal = &a;
  args[0].vt = VT_BYREF | VT_BSTR;
  args[0].pbstrVal = &b;
}

// b may have been reallocated by the callee through pbstrVal; the string it holds now is the one
// freed.
SwapArgs::~SwapArgs() { SysFreeString(b); }

}  // namespace toy
