// The readers of what the server tells about lines and calls: a line-information answer (the
// input as a parameter list) entered into a line table for each record form, the call-information
// block and the remote-extension records read from the raw input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "call_info.h"
#include "line_info.h"
#include "remote_ext.h"

using namespace vexacom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const int32_t length = static_cast<int32_t>(size);
  CLinkParamList params;
  if (size >= 8 && params.Parse(length, data) == LINK_OK) {
    for (const int32_t generation : {0x2000, 0x2510, 0x2730}) {
      const CServerVersion version{generation, 0, 0};
      CLineTable table;
      table.Init();
      params.Rewind();
      ApplyLineInfo(table, &version, params, nullptr);
      LineTableLock lock(table);
      int32_t index = 0;
      while (CLineRecord* line = table.Next(&index))
        if (line->Number[sizeof line->Number - 1] != '\0' || line->FirstName[sizeof line->FirstName - 1] != '\0')
          std::abort();
      table.Free();
    }
  }
  if (size >= static_cast<size_t>(callinfo::kSize)) {
    CallRecord record;
    for (const int32_t direction : {kCalledDirection, kCallingDirection}) {
      FillCallRecord(&record, data, direction, nullptr, 1);
      if (record.OtherName[sizeof record.OtherName - 1] != '\0' || record.ANINum[sizeof record.ANINum - 1] != '\0')
        std::abort();
    }
  }
  RemoteExtMap map;
  for (size_t at = 0; at + kRemoteExtWireSize <= size; at += kRemoteExtWireSize) ApplyRemoteExt(map, data + at);
  return 0;
}
