// Fields of the little-endian records the provider exchanges with the server, read and written at
// their byte offsets (the records need not be aligned).
#pragma once

#include <cstddef>
#include <cstring>

template <class T>
T SpGetAt(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}

template <class T>
void SpPutAt(void* record, size_t offset, T value) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}
