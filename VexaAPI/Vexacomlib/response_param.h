// One parameter of a response as the parameter list hands it out, with bounded readers, and the
// optional text of a request.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "link_packet.h"

namespace vexacom {

struct Param {
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  bool IsInt() const { return type == 1 && size >= 4; }
  int32_t Int() const {
    return static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
  }
  // A text without trusting its terminator.
  std::string Text() const {
    if (data == nullptr || size <= 0) return {};
    const char* p = reinterpret_cast<const char*>(data);
    return std::string(p, strnlen(p, static_cast<size_t>(size)));
  }
};

// The empty four-byte text sent in place of an absent optional text.
inline int AddTextOrEmpty(CLinkParamList& list, int32_t id, const char* text) {
  if (text != nullptr && text[0] != '\0') return list.AddString(id, text);
  static const uint8_t kEmpty[4] = {};
  return list.Add(id, 2, 4, kEmpty);
}

inline int NextParam(CLinkParamList& list, Param* p) { return list.Next(&p->id, &p->type, &p->size, &p->data); }

}  // namespace vexacom
