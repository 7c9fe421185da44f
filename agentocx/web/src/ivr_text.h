// What the IVR-data listener keeps: the bytes received turned into text by the ANSI code page,
// appended as they come, with the count of bytes taken. A double-byte character cut between two
// arrivals waits for its second byte; beyond `cap` bytes unread, what comes is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qxweb {

class IvrText {
 public:
  explicit IvrText(size_t cap) : cap_(cap) {}
  // Appends one arrival; returns the number of bytes dropped for the cap.
  size_t Append(std::string_view bytes);
  // Everything received since the last Take (the first `count` characters of the text, where
  // the byte count is never below the character count), leaving the rest.
  std::u16string Take();
  // A new connection: a character left cut by the old one is forgotten.
  void NewConnection() { pending_.clear(); }
  const std::u16string& Text() const { return text_; }
  size_t Count() const { return count_; }

 private:
  size_t cap_;
  std::u16string text_;
  size_t count_ = 0;
  std::string pending_;
};

}  // namespace qxweb
