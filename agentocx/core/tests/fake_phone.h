// A recording stand-in for the SIP phone control's dispatch surface, for tests that must force
// the phone's answers: it records every call (dispatch id and arguments in declared order),
// answers each method with a chosen Boolean (True unless told otherwise) and fires the phone's
// events on request.
#pragma once

#include <map>
#include <vector>

#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

namespace qxocx::testing {

class FakePhone : public platform::com::ObjectRoot<IDispatch, platform::com::ConnectionPointContainer> {
 public:
  static constexpr IID kEvents = platform::com::MakeGuid("{F8C094AE-2619-4811-90D0-96F36E357821}");
  struct Call {
    DISPID id;
    std::vector<platform::com::Variant> args;
  };

  FakePhone() { SetConnectionPoints({&events_}); }
  void Answer(DISPID id, bool result) { answers_[id] = result; }
  void Fire(DISPID id, std::vector<platform::com::Variant> args = {}) { events_.FireInvoke(id, args); }
  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<DISPID> Ids() const {
    std::vector<DISPID> ids;
    for (const Call& c : calls_) ids.push_back(c.id);
    return ids;
  }
  void Clear() { calls_.clear(); }

  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override {
    Call c{id, {}};
    for (UINT i = p != nullptr ? p->cArgs : 0; i > 0; --i) c.args.emplace_back(p->rgvarg[i - 1]);
    calls_.push_back(std::move(c));
    if (result != nullptr) {
      VariantInit(result);
      result->vt = VT_BOOL;
      auto a = answers_.find(id);
      result->boolVal = a == answers_.end() || a->second ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
  }

 private:
  platform::com::ConnectionPoint events_{this, kEvents};
  std::vector<Call> calls_;
  std::map<DISPID, bool> answers_;
};

}  // namespace qxocx::testing
