// A named, typed table of small values carried with a call's set-up parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CAString;

struct sAParamEntry {
  char szEntry[24];  // at most 22 characters and the terminating zero
  int32_t type;      // 0 one byte, 1 int32, 2 string
  int32_t size;      // 1 for a byte, 4 for an int32 and for a string (the reference)
  union {
    char byteValue;
    int32_t intValue;
    CAString* stringValue;  // owned by the entry
  } value;
};

class CAParamTbl {
 public:
  static constexpr int32_t kTypeByte = 0;
  static constexpr int32_t kTypeInt = 1;
  static constexpr int32_t kTypeString = 2;
  static constexpr size_t kMaxNameChars = 22;

  CAParamTbl() = default;
  virtual ~CAParamTbl();
  CAParamTbl(const CAParamTbl&) = delete;
  CAParamTbl& operator=(const CAParamTbl&) = delete;

  // The first entry whose name equals `szEntry` exactly, else null.
  sAParamEntry* Find(const char* szEntry);
  void SetInt(const char* szEntry, int32_t value);
  void SetByte(const char* szEntry, char value);
  void SetString(const char* szEntry, const char* value);
  bool GetInt(const char* szEntry, int32_t* out);
  bool GetByte(const char* szEntry, char* out);
  // The entry's text, or null.
  const char* GetString(const char* szEntry);
  // Sets every entry of `other` in this table (its own copies of the texts).
  void CopyFrom(const CAParamTbl& other);

 private:
  // Finds or appends an entry of `type`; null (after the report) for a bad name or another type.
  sAParamEntry* Slot(const char* szEntry, int32_t type);
  // An entry of `type`; null when missing, for a bad name or another type (reported).
  sAParamEntry* Typed(const char* szEntry, int32_t type);

  std::vector<sAParamEntry*> entries_;
};
