// AVMMonitorWGList: the workgroup pads whose voice-mail boxes a client wants watched, in order and
// without duplicates.
#pragma once

#include <mutex>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

class CAVMMonitorWGList : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAVMMonitorWGList>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  HRESULT Clear() override;
  HRESULT AddEntry(LONG nWGPad) override;
  HRESULT RemoveEntry(LONG nWGPad) override;
  HRESULT GetEntry(LONG nIndex, LONG* pnWGPad) override;
  HRESULT get_Count(LONG* pCount) override;

  // A copy of the pads, for the voice-mail manager.
  std::vector<LONG> Pads();

 private:
  Conventions conventions_{"AVMMonitorWGList"};
  std::mutex lock_;
  std::vector<LONG> pads_;
};

}  // namespace vexacom
