// What the call-control tests share: a sink of line states and the shape of a command.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "sim_codec.h"

namespace vxtest {

// A command's parameters: "i5" for an int32, "t..." for a text, "b<size>" for other bytes.
std::string Shape(const linksim::SimRecord& r);

// The line-state events a session fires, as "pad prev>cur".
class LineStateSink final : public IAEventNotification2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT value) override;
  std::vector<std::string> Heard();
  // True once a line event with this current state came, within `ms`.
  bool WaitFor(int32_t state, int ms = 10000);

 private:
  std::mutex mu_;
  std::vector<std::string> heard_;
  std::vector<int32_t> states_;
};

}  // namespace vxtest
