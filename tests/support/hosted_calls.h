// Late-bound calls on a control hosted in a test container, each expected to succeed; for test
// rigs that host one control.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/variant.h"
#include "platform/ui/test_container.h"

namespace vxtest {

class HostedCalls {
 protected:
  platform::com::Variant Call(std::string_view name, const std::vector<platform::com::Variant>& args = {}) {
    platform::com::Variant result;
    EXPECT_EQ(box_->Invoke(ctl_.Get(), name, args, &result), S_OK) << name << ": " << box_->LastError();
    return result;
  }
  int16_t Short(std::string_view name, const std::vector<platform::com::Variant>& args = {}) {
    platform::com::Variant r = Call(name, args);
    EXPECT_EQ(r.ChangeType(VT_I2), S_OK) << name;
    return r.Get().iVal;
  }
  std::string Text(std::string_view name, const std::vector<platform::com::Variant>& args = {}) {
    return Call(name, args).Utf8();
  }
  void Put(std::string_view name, const platform::com::Variant& value) {
    EXPECT_EQ(box_->Put(ctl_.Get(), name, value), S_OK) << name << ": " << box_->LastError();
  }
  platform::com::Variant Get(std::string_view name) {
    platform::com::Variant v;
    EXPECT_EQ(box_->Get(ctl_.Get(), name, &v), S_OK) << name;
    return v;
  }
  static platform::com::Variant S(std::string_view utf8) { return platform::com::Variant::FromUtf8(utf8); }
  static platform::com::Variant I(int16_t v) { return platform::com::Variant(v); }

  // The container and the control it hosts; the rig makes and ends both.
  std::unique_ptr<platform::ui::TestContainer> box_;
  platform::com::ComPtr<IDispatch> ctl_;
};

}  // namespace vxtest
