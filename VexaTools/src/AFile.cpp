/*
 * Wraps one C stdio stream per CAFile object: Open replaces any stream still held, Read and Write
 * pass through to fread and fwrite after checking the stream and their arguments, and the
 * destructor closes whatever is left. GetFileLength opens the file on its own and measures it by
 * seeking to the end.
 */
#include "AFile.h"

#include <cstdint>
#include <limits>

CAFile::~CAFile() { Close(); }

bool CAFile::Open(const char* path, const char* mode) {
  // Reopening closes the previous stream first, so an object never holds two; the printed text is
  // only a warning.
  if (m_fp != nullptr) {
    std::printf("Error! Handle Reopen\n");
    Close();
  }
  if (path == nullptr || mode == nullptr) return false;
  m_fp = std::fopen(path, mode);
  return m_fp != nullptr;
}

void CAFile::Close() {
  if (m_fp == nullptr) return;
  if (std::fclose(m_fp) != 0) std::printf("Close file Err!\n");
  // The stream is gone whatever fclose reported; keeping it would close it twice.
  m_fp = nullptr;
}

bool CAFile::IsEof() {
  if (m_fp == nullptr) {
    std::printf("feof is called, but m_fp == NULL!\n");
    return true;
  }
  return std::feof(m_fp) != 0;
}

int32_t CAFile::Read(void* buf, int32_t size, int32_t count) {
  if (m_fp == nullptr) {
    std::printf("Error! File is not open for read\n");
    return 0;
  }
  if (buf == nullptr || size <= 0 || count <= 0) return 0;
  return static_cast<int32_t>(std::fread(buf, static_cast<size_t>(size), static_cast<size_t>(count), m_fp));
}

int32_t CAFile::Write(const void* buf, int32_t size, int32_t count) {
  if (m_fp == nullptr) {
    std::printf("Error! File is not open for write\n");
    return 0;
  }
  if (buf == nullptr || size <= 0 || count <= 0) return 0;
  return static_cast<int32_t>(std::fwrite(buf, static_cast<size_t>(size), static_cast<size_t>(count), m_fp));
}

int32_t GetFileLength(const char* path) {
  if (path == nullptr) return 0;
  FILE* fp = std::fopen(path, "rb");
  if (fp == nullptr) return 0;
  long size = 0;
  // If the seek fails, size stays 0. ftell's -1 on error becomes 0 below, and a file larger than
  // INT32_MAX bytes is reported as INT32_MAX.
  if (std::fseek(fp, 0, SEEK_END) == 0) size = std::ftell(fp);
  std::fclose(fp);
  if (size < 0) return 0;
  if (size > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(size);
}
