// The monitor control's reading of server messages: the text read as a login answer over a
// snapshot of two channels, two extensions and a queue, then as an event message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TavrelImpl.h"
#include "platform/com/object.h"
#include "platform/ui/message_loop.h"
#include "untZrForm.h"

namespace {

// Returns the encoded text of a form built from the pairs, in the same text form the control is
// given as a login answer.
std::string Encode(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  TZrForm f;
  for (const auto& [k, v] : pairs) f.SetValue(k, v);
  return f.Encode();
}

// Built on the first call and reused for every later input. Channel 11 belongs to extension 8001,
// and queue 100 lists channel 1 as its one call in and extensions 8001 and 8002 as members.
const std::string& Snapshot() {
  static const std::string text = Encode(
      {{"MessageName", "MonitorConnectServerReturn"}, {"ExtCode", "8001"}, {"ExtType", "1"}, {"ChannelCount", "2"},
       {"Channel_ChannelNo[0]", "1"}, {"Channel_ImageIndex[0]", "1"}, {"Channel_ChannelType[0]", "1"},
       {"Channel_ChannelNo[1]", "11"}, {"Channel_ImageIndex[1]", "2"}, {"Channel_ChannelType[1]", "2"},
       {"Channel_Tel[1]", "8001"}, {"Channel_Role[1]", "ext"}, {"ExtCount", "2"}, {"ExtCode[0]", "8001"},
       {"ExtDND[0]", "0"}, {"ExtState[0]", "0"}, {"ExtCode[1]", "8002"}, {"ExtDND[1]", "1"}, {"ExtState[1]", "5"},
       {"QueueCount", "1"}, {"QueueCode[0]", "100"}, {"QueueCode[0].CallInCount", "1"},
       {"QueueCode[0].CallInChNo[0]", "1"}, {"QueueCode[0].ExtensionCount", "2"}, {"QueueCode[0].ExtCode[0]", "8001"},
       {"QueueCode[0].ExtCode[1]", "8002"}});
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the whole process uses one message loop, created with the first input.
  static platform::ui::MessageLoop loop;
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::com::ComPtr<platform::com::ComObject<tavrel::TTavrel>> control;
  if (FAILED(platform::com::CreateObject(&control))) return 0;
  control->SetIniFile("/dev/null");
  // Applied outside any try, so the snapshot itself must load without throwing. Because it comes
  // first, the input's login text and event both reach a control that already holds channels,
  // extensions and a queue.
  control->ApplyLoginText(Snapshot());
  try {
    // Only EMonitorError is swallowed; the event text is still applied after a refused login text.
    control->ApplyLoginText(text);
  } catch (const tavrel::EMonitorError&) {
  }
  try {
    control->ApplyEventText(text);
  } catch (const tavrel::EMonitorError&) {
  }
  return 0;
}
