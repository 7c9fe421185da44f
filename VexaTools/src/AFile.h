// CAFile, a small wrapper of a buffered C file stream.
#pragma once

#include <cstdint>
#include <cstdio>

class CAFile {
 public:
  CAFile() = default;
  ~CAFile();
  CAFile(const CAFile&) = delete;
  CAFile& operator=(const CAFile&) = delete;

  bool Open(const char* path, const char* mode);
  void Close();
  bool IsEof();
  int32_t Read(void* buf, int32_t size, int32_t count);
  int32_t Write(const void* buf, int32_t size, int32_t count);
  FILE* GetFp() const { return m_fp; }

 private:
  FILE* m_fp = nullptr;
};

// Size in bytes of the file at `path`; 0 when it cannot be opened.
int32_t GetFileLength(const char* path);
