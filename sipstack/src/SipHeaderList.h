// Extra headers of a SIP message: every header the stack does not know by name, and the headers a
// call's owner adds to what it sends. They are carried unchanged, as "name: value".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AString.h"
#include "CallParam.h"

// One extra header. Both fields are always NUL-terminated.
struct sSipHeaderEntry {
  char name[64];
  char value[256];
};
static_assert(sizeof(sSipHeaderEntry) == 320);

// Extra headers in insertion order. Duplicate names are allowed; lookups find the first.
class SipHeaderList {
 public:
  static constexpr size_t kMaxName = sizeof(sSipHeaderEntry::name) - 1;    // 63
  static constexpr size_t kMaxValue = sizeof(sSipHeaderEntry::value) - 1;  // 255

  // Appends every entry as name, ": ", value and CR LF; CR and LF inside names and values are
  // left out.
  void WriteHeaders(CAString& text) const;
  // Appends one entry made from a received header line: the name is the text before the first
  // colon (leading colons skipped), the value the rest after it with further colons and then
  // blanks skipped. A longer name or value is cut to its field, and the cut is logged.
  void AddFromText(const char* line);
  // The value of the first entry whose name equals `name` exactly (case matters), or null.
  const char* FindValue(const char* name) const;
  // Removes the first entry whose name equals `name` exactly.
  void Remove(const char* name);

  // Appends a header of our own; a longer name or value is cut to its field, and logged.
  void Add(const char* name, const char* value);
  void Add(const sSipHeaderEntry& entry);
  // Appends copies of all entries of `other`, in order.
  void Append(const SipHeaderList& other);

  // Makes room for `n` entries in one block.
  void Reserve(size_t n) { entries_.reserve(n); }
  size_t Count() const { return entries_.size(); }
  bool IsEmpty() const { return entries_.empty(); }
  const sSipHeaderEntry& At(size_t i) const { return entries_.at(i); }
  const std::vector<sSipHeaderEntry>& Entries() const { return entries_; }

 private:
  std::vector<sSipHeaderEntry> entries_;
};

// The call parameter through which extra headers travel between a call and its owner. It owns
// its list, which stays null until the owner creates one.
class CSipCallParam : public CCallParam {
 public:
  CSipCallParam() = default;
  ~CSipCallParam() override;

  SipHeaderList* pHeaders = nullptr;
};
