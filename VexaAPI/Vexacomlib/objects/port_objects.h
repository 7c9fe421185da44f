// A port of an extension (APort: its number and whether it is in use) and the list the line-port
// query fills (EnumPort).
#pragma once

#include <string>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "objects/variant_list.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "platform/com/variant.h"

namespace vexacom {

class CAPort : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAPort>> {
 public:
  void Set(const std::string& number, bool used) {
    number_ = number;
    used_ = used ? 1 : 0;
  }
  HRESULT get_Number(BSTR* pVal) override;
  HRESULT get_IsUsed(VARIANT_BOOL* pVal) override;

 private:
  std::string number_;
  int16_t used_ = 0;
};

// IDispatch over the members of the port list, whose own interface is not dispatchable: a script
// reaches it late-bound by name (Count [1], _NewEnum [-4], item [3], numbered as the workgroup
// member list, its twin, numbers them).
class PortListDispatch : public IDispatch {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

 protected:
  ~PortListDispatch() = default;
  virtual IEnumPort* List() = 0;
};

class CEnumPort : public VariantList<platform::com::ObjectRoot<IEnumPort, PortListDispatch>> {
 public:
  CEnumPort() : VariantList("CEnumPort") {}
  // Copies of the elements' ports, in order (each with a reference for the caller).
  std::vector<IAPort*> Ports() { return Objects<IAPort>(); }

 protected:
  IEnumPort* List() override { return this; }
};

}  // namespace vexacom
