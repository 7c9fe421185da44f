// The readers of the system and extension configuration kinds over one answer's parameters (after
// the echoed mask), on a session that is not logged on. The first byte picks the kind (and, for
// the AA-menu names, the server generation); the rest is the parameter list as the server sends
// it. Every object a reader makes is read back through its getters and released.
#include <cstddef>
#include <cstdint>

#include "config/config_kinds.h"
#include "config/ext_config.h"
#include "config/sys_config.h"
#include "platform/com/object.h"
#include "session/session.h"

using namespace vexacom;

namespace {

constexpr int32_t kSysKinds[] = {0, 1, 3, 4, 5, 6, 7, 10, 11};
constexpr int32_t kExtKinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14};
constexpr int32_t kGenerations[] = {0, 0x2000, 0x2520};
constexpr size_t kSys = sizeof kSysKinds / sizeof kSysKinds[0];
constexpr size_t kExt = sizeof kExtKinds / sizeof kExtKinds[0];
constexpr size_t kAA = sizeof kGenerations / sizeof kGenerations[0];

// Reads a few properties of whatever was made, by name, to touch the copied records.
void Touch(IDispatch* object) {
  for (const char16_t* name : {u"Count", u"Number", u"AreaCode", u"Enable", u"TransmittedCID"}) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) continue;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    VariantClear(&result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  CLinkParamList params;
  if (params.Parse(static_cast<int32_t>(size - 1), data + 1) != LINK_OK) return 0;
  static platform::com::ComPtr<platform::com::ComObject<CASession>> session = [] {
    InstallConfigurationObjects();
    platform::com::ComPtr<platform::com::ComObject<CASession>> s;
    platform::com::CreateObject(&s);
    return s;
  }();
  const size_t pick = data[0] % (kSys + kExt + kAA);
  IDispatch* out = nullptr;
  int32_t done = 1;
  if (pick < kSys) {
    SysConfigParser(kSysKinds[pick])(*session.Get(), params, &out, &done);
  } else if (pick < kSys + kExt) {
    ExtConfigParser(kExtKinds[pick - kSys])(*session.Get(), params, &out, &done);
  } else {
    // A series: the same answer read again while it says it is not the last.
    for (int round = 0; round < 3; ++round) {
      params.Rewind();
      done = 1;
      if (ReadAAMenuNames(kGenerations[pick - kSys - kExt], params, &out, &done) != 0 || done == 1) break;
    }
  }
  if (out != nullptr) {
    Touch(out);
    out->Release();
  }
  return 0;
}
