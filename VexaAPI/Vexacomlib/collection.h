// ACollection: the library's one collection of objects, with a count, indexed access and a
// VARIANT enumerator. Made by the library's own objects over a list of interface pointers.
#pragma once

#include <mutex>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

// A locked vector of interface pointers, each holding one reference while the vector owns them.
struct ComPtrArray {
  std::mutex lock;
  std::vector<IUnknown*> items;
};

class CACollection : public platform::com::ObjectRoot<platform::com::DispatchImpl<IACollection>,
                                                      platform::com::SupportErrorInfo<IACollection>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Hands the collection its items (each with one reference for it), its owner (a reference is
  // taken) and the owning flag. The items never change afterwards, so readers need no lock; a
  // second call is refused with E_UNEXPECTED.
  HRESULT SetItems(ComPtrArray* items, IUnknown* owner, bool owning);

  HRESULT get_Count(LONG* count) override;
  HRESULT get__NewEnum(IUnknown** enumerator) override;
  HRESULT item(VARIANT index, IDispatch** item) override;

 private:
  HRESULT ItemOfVector(const VARIANT& index, IDispatch** item);
  HRESULT NewEnumFromVector(IUnknown** enumerator);

  Conventions conventions_{"ACollection"};
  ComPtrArray* items_ = nullptr;
  platform::com::ComPtr<IUnknown> owner_;
  bool owning_ = false;
};

// Makes a collection over `items` (a reference is taken on each), holding `owner`, and hands it out
// as a VT_DISPATCH VARIANT in `out` (cleared first).
HRESULT MakeCollection(const std::vector<IUnknown*>& items, IUnknown* owner, VARIANT* out);

}  // namespace vexacom
