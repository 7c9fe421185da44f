// TZrForm: the name/value message form exchanged with the call-centre server, and its text
// encoding. Names and values are byte strings in the ANSI code page (GBK text stays GBK here);
// lengths in the encoding are byte counts. Conversions to and from UTF-8 happen at the callers'
// surfaces, never inside the form.
//
// Encoding: "<" name-length "," value-length ">" per pair, one CR, then every name and value
// byte in order. Example: (MessageName, Link.Ext_Assign), (ExtCode, 8001) ->
// "<11,15><7,4>\rMessageNameLink.Ext_AssignExtCode8001".
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TZrForm {
 public:
  TZrForm() = default;
  ~TZrForm() = default;
  TZrForm(const TZrForm& other);
  TZrForm& operator=(const TZrForm& other);

  void Clear();
  // Replaces the value of the first pair with the same name (ASCII letters compared without
  // case; the stored name keeps its spelling and position), or appends a new pair.
  void SetValue(const std::string& name, const std::string& value);
  // The value of the first matching pair; empty when there is none.
  std::string GetValue(const std::string& name) const;
  std::string Encode() const;
  // Replaces the list by what `text` encodes. Never fails: malformed input leaves an empty list
  // or the pairs read before the header stopped matching.
  void Decode(const std::string& text);

  size_t Count() const;
  // A copy of the pairs in list order.
  std::vector<std::pair<std::string, std::string>> Pairs() const;

 private:
  void SetValueLocked(const std::string& name, const std::string& value);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// Name comparison of the form: equal bytes, ASCII letters folded. The bytes of a GBK double-byte
// character are compared exactly (a trail byte in 0x41-0x5A is not a letter).
bool ZrSameName(const std::string& a, const std::string& b);
