// CAString, the growable byte string of the SIP stack and the service provider, and the
// formatting helpers that fill a standard string.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "AFile.h"
#include "vexaStrcpy.h"

class CAString {
 public:
  // The largest number of characters a string can hold.
  static constexpr uint32_t kMaxLength = 32767;

  // Construction and destruction are inline: a message object holds dozens of strings, most of
  // them never set.
  CAString() : data_(s_emptyText), capacity_(0), length_(0) {}
  CAString(const CAString& other);
  ~CAString() {
    if (Allocated()) std::free(data_);
  }

  const char* GetBuffer() const { return data_; }
  uint32_t GetLength() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  // Bytes allocated (0 while the string still uses the shared empty text or a lent text).
  int32_t GetCapacity() const { return capacity_; }

  // Makes room for `n` characters. A request beyond kMaxLength is reported and refused.
  void Reserve(uint32_t n);
  void Empty();
  void Truncate(uint32_t pos);
  void Delete(uint32_t pos, uint32_t count);
  void TrimRight();
  void SubStr(uint32_t from, uint32_t to, CAString& out) const;

  void Assign(const char* text, int32_t n);
  // Refers to the `n` characters at `text`, which end with a terminator and belong to someone
  // else who keeps them while this string refers to them (a message's arena). The string may
  // change them in place but never grows into them: the first change that needs more room copies
  // them into a block of its own. Any block the string held is freed.
  void Lend(char* text, uint32_t n) {
    if (text == nullptr || n > kMaxLength) {
      Empty();
      return;
    }
    if (Allocated()) std::free(data_);
    data_ = text;
    capacity_ = 0;
    length_ = n;
  }
  CAString& operator=(const char* text);
  CAString& operator=(const CAString& other);
  CAString& operator=(const std::string& text);

  CAString& operator+=(const char* text);
  CAString& operator+=(const CAString& other);
  CAString& operator+=(char c);

  bool operator==(const CAString& other) const;
  bool operator==(const char* text) const;
  bool operator!=(const CAString& other) const { return !(*this == other); }
  bool operator!=(const char* text) const { return !(*this == text); }

  // Out of range: reported, and the process-wide spare character is returned.
  char& operator[](uint32_t i);
  const char& operator[](uint32_t i) const;

 private:
  bool Grow(uint64_t n);
  void AssignBytes(const char* text, uint64_t n);
  void AppendBytes(const char* text, uint64_t n);
  bool Allocated() const { return capacity_ > 0; }

  // The text of every string that has not stored anything yet; never written or freed.
  static inline char s_emptyText[1] = {'\0'};

  char* data_;
  int32_t capacity_;
  uint32_t length_;
};

// Formatting into a standard string. The text is cut to the buffer: 2047 characters for
// StrFormat and StrAssignF, 19999 for StrFormatLong; a text over 800 (18000) characters is
// warned about and raises the debug trap.
void StrFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void StrAssignF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void StrFormatLong(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
