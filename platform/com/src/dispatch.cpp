// The generic IDispatch: names to ids and Invoke, driven by the type description.
#include <new>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/win/codepage.h"
#include "variant_internal.h"

namespace platform::com {
namespace {

// Picks the member with this dispid whose kind the flags allow. Among several matches, the first
// one found is kept unless a later match is a put, which replaces it. For example, flags
// PROPERTYPUT|PROPERTYPUTREF on a property that has both a put and a putref yield the put.
const MemberDesc* FindMember(const InterfaceDesc& desc, DISPID id, WORD flags) {
  const MemberDesc* found = nullptr;
  for (const MemberDesc* m : desc.AllMembers()) {
    if (m->dispid != id) continue;
    const bool wanted = (m->kind == MemberKind::kMethod && (flags & DISPATCH_METHOD)) ||
                        (m->kind == MemberKind::kGet && (flags & DISPATCH_PROPERTYGET)) ||
                        (m->kind == MemberKind::kPut && (flags & DISPATCH_PROPERTYPUT)) ||
                        (m->kind == MemberKind::kPutRef && (flags & DISPATCH_PROPERTYPUTREF));
    if (!wanted) continue;
    // A put is preferred to a putref when the caller allows both.
    if (found == nullptr || m->kind == MemberKind::kPut) found = m;
  }
  return found;
}

// A value for an [in] (or the incoming value of an [in, out]) parameter, in the declared type.
HRESULT ConvertIn(const ParamDesc& p, const VARIANT& value, VARIANT* out) {
  VariantInit(out);
  // A VARIANT parameter takes the argument as it is, with one level of reference stripped.
  if (p.type.vt == VT_VARIANT) return VariantCopyInd(out, &value);
  // Coerces the argument to the declared type; for example, a VT_BSTR "12" for a VT_I4 parameter
  // becomes 12. If the text cannot be converted, the conversion error is returned.
  HRESULT hr = VariantChangeType(out, &value, 0, p.type.vt);
  if (FAILED(hr)) return hr;
  if (p.type.vt != VT_DISPATCH && p.type.vt != VT_UNKNOWN) return S_OK;
  // Interface pointers travel as the declared interface, held in punkVal.
  IUnknown* object = p.type.vt == VT_DISPATCH ? static_cast<IUnknown*>(out->pdispVal) : out->punkVal;
  void* converted = nullptr;
  if (object != nullptr) {
    hr = object->QueryInterface(p.type.iid, &converted);
    // The coerced pointer's reference is dropped; converted holds the reference the method will
    // use.
    object->Release();
    if (FAILED(hr)) {
      VariantInit(out);
      return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    }
  }
  // A null object is passed on as a null VT_UNKNOWN.
  out->vt = VT_UNKNOWN;
  out->punkVal = static_cast<IUnknown*>(converted);
  return S_OK;
}

// The declared type of an [out] parameter as it appears in a by-reference argument.
VARTYPE ByrefType(const ParamDesc& p) { return static_cast<VARTYPE>(VT_BYREF | p.type.vt); }

// Owns the converted arguments, one per declared parameter in declared order, and clears them on
// every exit from InvokeMember.
struct Args {
  std::vector<VARIANT> values;
  explicit Args(size_t n) : values(n) {
    for (auto& v : values) VariantInit(&v);
  }
  ~Args() {
    for (auto& v : values) VariantClear(&v);
  }
};

HRESULT InvokeMember(const MemberDesc& m, void* object, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excepInfo, UINT* argErr) {
  // n counts the declared parameters; for a put, the last one is the value being assigned.
  const size_t n = m.ArgCount();
  const UINT named = params->cNamedArgs;
  const UINT positional = params->cArgs - named;
  const bool put = m.kind == MemberKind::kPut || m.kind == MemberKind::kPutRef;
  // For each declared parameter, the index of its argument in rgvarg, or -1.
  std::vector<long> source(n, -1);
  // Arguments to a property that takes none ask for an element of a collection it is not.
  const auto tooMany = [&](size_t allowed) {
    return allowed == 0 && m.kind != MemberKind::kMethod ? DISP_E_NOTACOLLECTION : DISP_E_BADPARAMCOUNT;
  };
  if (put) {
    // A put must carry exactly one named argument, DISPID_PROPERTYPUT, at rgvarg[0]; it fills the
    // last parameter.
    if (named != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
    source[n - 1] = 0;
    if (positional > n - 1) return tooMany(n - 1);
  } else {
    if (positional > n) return tooMany(n);
    // Named ids are parameter indexes, as DispatchGetIDsOfNames assigns them. An id that is out of
    // range or repeated is rejected, with argErr pointing at it.
    for (UINT j = 0; j < named; ++j) {
      const DISPID d = params->rgdispidNamedArgs[j];
      if (d < 0 || static_cast<size_t>(d) >= n || source[static_cast<size_t>(d)] != -1) {
        if (argErr) *argErr = j;
        return DISP_E_PARAMNOTFOUND;
      }
      source[static_cast<size_t>(d)] = static_cast<long>(j);
    }
  }
  // Positional arguments arrive last to first. With cArgs 3 and no named arguments, parameter 0
  // reads rgvarg[2] and parameter 2 reads rgvarg[0]. A positional slot already claimed by a named
  // argument is an error.
  for (UINT k = 0; k < positional; ++k) {
    if (source[k] != -1) {
      if (argErr) *argErr = static_cast<UINT>(source[k]);
      return DISP_E_PARAMNOTFOUND;
    }
    source[k] = static_cast<long>(params->cArgs - 1 - k);
  }

  Args args(n);
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m.params[i];
    VARIANT* given = source[i] >= 0 ? &params->rgvarg[source[i]] : nullptr;
    // The marker a caller passes for an argument it leaves out.
    const bool marker = given != nullptr && given->vt == VT_ERROR && given->scode == DISP_E_PARAMNOTFOUND;
    auto fail = [&](HRESULT hr) {
      if (argErr && source[i] >= 0) *argErr = static_cast<UINT>(source[i]);
      return hr;
    };
    // A missing argument, or one passed as the marker, takes the declared default. An optional
    // parameter with no default receives the marker instead.
    if (given == nullptr || marker) {
      if (p.flags & PARAMFLAG_FHASDEFAULT) {
        const HRESULT hr = VariantCopy(&args.values[i], &p.defaultValue.Get());
        if (FAILED(hr)) return hr;
      } else if (p.flags & PARAMFLAG_FOPT) {
        args.values[i].vt = VT_ERROR;
        args.values[i].scode = DISP_E_PARAMNOTFOUND;
      } else if (marker) {
        return fail(DISP_E_PARAMNOTOPTIONAL);  // left out where it may not be
      } else {
        return DISP_E_BADPARAMCOUNT;  // too few arguments
      }
      continue;
    }
    if (!p.IsOut()) {
      const HRESULT hr = ConvertIn(p, *given, &args.values[i]);
      if (FAILED(hr)) return fail(hr);
      continue;
    }
    // An [out] argument must be a reference of exactly the declared type, or a reference to a
    // VARIANT, and its pointer must not be null.
    const bool intoVariant = given->vt == (VT_BYREF | VT_VARIANT);
    if ((given->vt != ByrefType(p) && !intoVariant) || given->byref == nullptr)
      return fail(DISP_E_TYPEMISMATCH);
    if (p.flags & PARAMFLAG_FIN) {
      const HRESULT hr = ConvertIn(p, *given, &args.values[i]);
      if (FAILED(hr)) return fail(hr);
      // ConvertIn hands interfaces over in punkVal; the method writes the declared type back.
      if (p.type.vt == VT_DISPATCH) args.values[i].vt = VT_DISPATCH;
    } else if (p.type.vt != VT_VARIANT) {
      // A pure [out] starts as an empty value of the declared type, for the method to fill.
      args.values[i].vt = p.type.vt;
    }
  }

  VARIANT localResult;
  // When the caller wants no result, the method still gets a place to write one, which is cleared
  // afterwards.
  VARIANT* out = result ? result : &localResult;
  VariantInit(out);
  // Clears any stale error info, so only what the method itself sets reaches EXCEPINFO.
  SetErrorInfo(0, nullptr);
  HRESULT hr;
  // Exceptions from the method become HRESULTs, so none of them escapes Invoke.
  try {
    hr = m.thunk(object, args.values.data(), out);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    // An [in, out] referent held the caller's value, which the new one replaces; an [out] one is
    // only written.
    for (size_t i = 0; i < n; ++i)
      if (m.params[i].IsOut() && source[i] >= 0)
        detail::MoveIntoReference(params->rgvarg[source[i]], &args.values[i],
                                  (m.params[i].flags & PARAMFLAG_FIN) != 0);
  }
  if (result == nullptr) VariantClear(&localResult);
  if (SUCCEEDED(hr)) return hr;

  // A failing method never returns its own HRESULT. The call reports DISP_E_EXCEPTION, and the
  // method's code goes into scode, with the source, description and help file taken from the error
  // info the method set.
  VariantClear(out);
  if (excepInfo != nullptr) {
    InitExcepInfo(excepInfo);
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) == S_OK && info) {
      info->GetSource(&excepInfo->bstrSource);
      info->GetDescription(&excepInfo->bstrDescription);
      info->GetHelpFile(&excepInfo->bstrHelpFile);
    }
    excepInfo->scode = hr;
  }
  return DISP_E_EXCEPTION;
}

}  // namespace

// Resolves names[0] to a member and names[1..] to that member's parameter indexes, comparing names
// with NamesEqual. Every id starts as DISPID_UNKNOWN, so an unknown parameter name stays marked
// while the other names still resolve.
HRESULT DispatchGetIDsOfNames(const InterfaceDesc& desc, REFIID iid, LPOLESTR* names, UINT count,
                              DISPID* ids) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_INVALIDARG;
  try {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (names[0] == nullptr) return DISP_E_UNKNOWNNAME;
    const std::string member = platform::win::Utf16ToUtf8(names[0]);
    const MemberDesc* found = nullptr;
    for (const MemberDesc* m : desc.AllMembers()) {
      if (!NamesEqual(m->name, member)) continue;
      // Among members that share the name, a method or get, once found, is kept; any other kind is
      // replaced by a later match. So a property resolves to its get's dispid when it has a get.
      if (found == nullptr || (found->kind != MemberKind::kMethod && found->kind != MemberKind::kGet))
        found = m;
    }
    if (found == nullptr) return DISP_E_UNKNOWNNAME;
    ids[0] = found->dispid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
      const std::string param = names[i] ? platform::win::Utf16ToUtf8(names[i]) : std::string();
      for (size_t k = 0; k < found->ArgCount(); ++k) {
        if (NamesEqual(found->params[k].name, param)) {
          ids[i] = static_cast<DISPID>(k);
          break;
        }
      }
      // If any parameter name is unknown, the call reports DISP_E_UNKNOWNNAME, but the ids that
      // were found are still filled in.
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT DispatchInvoke(const InterfaceDesc& desc, void* object, DISPID id, REFIID iid, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{};
  // A null params is treated as a call with no arguments.
  if (params == nullptr) params = &none;
  // Rejects inconsistent counts and null arrays before anything reads them.
  if (params->cNamedArgs > params->cArgs || (params->cArgs != 0 && params->rgvarg == nullptr) ||
      (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  const MemberDesc* m = FindMember(desc, id, flags);
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  // The member is described but has no implementation.
  if (m->thunk == nullptr) return E_NOTIMPL;
  try {
    return InvokeMember(*m, object, params, result, excepInfo, argErr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace platform::com
