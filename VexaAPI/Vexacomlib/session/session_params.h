// Reading response parameters, adding request parameters and holding the session mutex, shared by
// the session's commands.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "link_packet.h"
#include "platform/com/types.h"
#include "platform/win/mutex.h"
#include "session/session.h"

namespace vexacom {

inline constexpr HRESULT kSendFailed = static_cast<HRESULT>(0x8004A001u);
inline constexpr HRESULT kNoResponse = static_cast<HRESULT>(0x8004A002u);
inline constexpr HRESULT kBadResponse = static_cast<HRESULT>(0x8004A003u);
inline constexpr HRESULT kParseError = static_cast<HRESULT>(0x8004A004u);
inline constexpr int32_t kListEnd = 3024;

// One response parameter as Next hands it out.
struct Param {
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  bool IsInt() const { return type == 1 && size >= 4; }
  int32_t Int() const { return IntAt(0); }
  // The little-endian int32 at `offset`; the caller has checked that it lies inside.
  int32_t IntAt(int32_t offset) const {
    const uint8_t* d = data + offset;
    return static_cast<int32_t>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24);
  }
  // A text without trusting its terminator.
  std::string Text() const {
    if (data == nullptr) return {};
    const char* p = reinterpret_cast<const char*>(data);
    return std::string(p, strnlen(p, static_cast<size_t>(size)));
  }
};

inline int NextParam(CLinkParamList& list, Param* p) { return list.Next(&p->id, &p->type, &p->size, &p->data); }

// The empty four-byte text sent in place of an absent optional text.
inline int AddTextOrEmpty(CLinkParamList& list, int32_t id, const char* text) {
  if (text != nullptr && text[0] != '\0') return list.AddString(id, text);
  static const uint8_t kEmpty[4] = {};
  return list.Add(id, 2, 4, kEmpty);
}

inline const char* Safe(const char* text) { return text ? text : ""; }

class CASession::MutexHold {
 public:
  explicit MutexHold(platform::win::Mutex* m) : m_(m) {
    if (m_) m_->Lock(INFINITE);
  }
  ~MutexHold() {
    if (m_) m_->Unlock();
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  platform::win::Mutex* m_;
};

}  // namespace vexacom
