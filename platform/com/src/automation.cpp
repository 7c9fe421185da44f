/*
 * Calls IDispatch members by id or by name, building DISPPARAMS from vectors of Variant.
 * InvokeByName resolves the member and all its named arguments in one GetIDsOfNames call, then
 * passes the ids to InvokeById. InvokeById orders the arguments the way Invoke expects and runs
 * the call. When the member raised an exception, it copies the exception's code and its source and
 * description text into the outcome.
 */
#include "platform/com/automation.h"

#include "platform/win/codepage.h"

namespace platform::com {

HRESULT GetDispId(IDispatch* object, std::u16string_view name, DISPID* id) {
  if (object == nullptr || id == nullptr) return E_POINTER;
  std::u16string text(name);
  // GetIDsOfNames takes non-const name pointers, so the view is first copied into a string the
  // array can point into.
  LPOLESTR names[1] = {text.data()};
  return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

InvokeOutcome InvokeById(IDispatch* object, DISPID id, WORD flags, const std::vector<Variant>& args,
                         const std::vector<std::pair<DISPID, Variant>>& named) {
  InvokeOutcome out;
  if (object == nullptr) {
    out.hr = E_POINTER;
    return out;
  }
  // rgvarg: the named arguments first, then the positional ones last to first.
  std::vector<VARIANT> rgvarg;
  std::vector<DISPID> ids;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  size_t positional = args.size();
  // For a property put, the last positional argument is the value being assigned, and it travels
  // as the named argument DISPID_PROPERTYPUT. For example, args {a, b, value} give rgvarg {value,
  // b, a} and ids {DISPID_PROPERTYPUT}.
  if (put && !args.empty()) {
    rgvarg.push_back(args.back().Get());
    ids.push_back(DISPID_PROPERTYPUT);
    --positional;
  }
  for (const auto& [d, v] : named) {
    rgvarg.push_back(v.Get());
    ids.push_back(d);
  }
  for (size_t i = positional; i > 0; --i) rgvarg.push_back(args[i - 1].Get());
  DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), ids.empty() ? nullptr : ids.data(),
                    static_cast<UINT>(rgvarg.size()), static_cast<UINT>(ids.size())};
  EXCEPINFO excep{};
  VARIANT result;
  VariantInit(&result);
  out.hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &excep, &out.argErr);
  out.value = Variant::Adopt(&result);
  if (out.hr == DISP_E_EXCEPTION) {
    out.scode = excep.scode;
    out.source = BstrToUtf8(excep.bstrSource);
    out.description = BstrToUtf8(excep.bstrDescription);
  }
  ClearExcepInfo(&excep);
  return out;
}

InvokeOutcome InvokeByName(IDispatch* object, std::u16string_view name, WORD flags,
                           const std::vector<Variant>& args,
                           const std::vector<std::pair<std::u16string, Variant>>& named) {
  InvokeOutcome out;
  if (object == nullptr) {
    out.hr = E_POINTER;
    return out;
  }
  std::vector<std::u16string> texts{std::u16string(name)};
  for (const auto& n : named) texts.push_back(n.first);
  std::vector<LPOLESTR> names;
  for (auto& t : texts) names.push_back(t.data());
  // ids[0] is the member's id and ids[i + 1] is the id of named[i], because the names were listed
  // in that order.
  std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
  out.hr = object->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), LOCALE_USER_DEFAULT,
                                 ids.data());
  // If any name is unknown, the whole call fails here without invoking.
  if (FAILED(out.hr)) return out;
  std::vector<std::pair<DISPID, Variant>> byId;
  for (size_t i = 0; i < named.size(); ++i) byId.emplace_back(ids[i + 1], named[i].second);
  return InvokeById(object, ids[0], flags, args, byId);
}

}  // namespace platform::com
