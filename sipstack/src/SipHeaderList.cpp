/*
 * Stores extra headers in fixed-size name and value fields and writes them back out. Entries come
 * from received lines (AddFromText) or from the stack's own callers (Add), and both go through
 * FillEntry, which cuts and logs text that is too long. WriteHeaders turns the list back into
 * header lines. Lookup and removal act only on the first entry whose name matches exactly.
 */
#include "SipHeaderList.h"

#include <cstring>

#include "LogManager.h"
#include "SipScan.h"
#include "SipWrite.h"

namespace {

// Length of `text` within the scanners' window.
size_t BoundedLength(const char* text) { return strnlen(text, kSipScanLimit); }

// Copies `len` characters into `field` of `size` bytes, cutting what does not fit. True when cut.
bool CopyCut(char* field, size_t size, const char* text, size_t len) {
  // Both fields are at least 64 bytes, so size - 1 cannot wrap. A 70-character name put into the
  // 64-byte name field keeps 63 characters and reports the cut.
  const bool cut = len > size - 1;
  if (cut) len = size - 1;
  std::memcpy(field, text, len);
  field[len] = '\0';
  return cut;
}

void FillEntry(sSipHeaderEntry& e, const char* name, size_t nameLen, const char* value, size_t valueLen) {
  if (CopyCut(e.name, sizeof(e.name), name, nameLen)) {
    DebugPrintf("Extra header name longer than %d characters, cut to \"%s\"",
                static_cast<int>(SipHeaderList::kMaxName), e.name);
  }
  if (CopyCut(e.value, sizeof(e.value), value, valueLen)) {
    DebugPrintf("Value of extra header \"%s\" longer than %d characters, cut", e.name,
                static_cast<int>(SipHeaderList::kMaxValue));
  }
}

}  // namespace

void SipHeaderList::WriteHeaders(CAString& text) const {
  // A line break inside a name or value would start a header of its own.
  for (const sSipHeaderEntry& e : entries_) {
    SipAppendClean(text, e.name);
    text += ": ";
    SipAppendClean(text, e.value);
    text += "\r\n";
  }
}

void SipHeaderList::AddFromText(const char* line) {
  if (line == nullptr) line = "";
  // strnlen stops at kSipScanLimit, so a line with no NUL inside the scanners' window is read only
  // that far.
  const size_t len = BoundedLength(line);
  size_t start = 0;
  while (start < len && line[start] == ':') ++start;
  size_t colon = start;
  while (colon < len && line[colon] != ':') ++colon;
  // With no colon, value stays at len: the whole line after any leading colons becomes the name
  // and the value is empty. For "X-Id:: 42" the name is "X-Id" and the value is "42".
  size_t value = colon;
  if (colon < len) {
    value = colon + 1;
    while (value < len && line[value] == ':') ++value;
    while (value < len && line[value] == ' ') ++value;
  }
  sSipHeaderEntry e;
  FillEntry(e, line + start, colon - start, line + value, len - value);
  entries_.push_back(e);
}

const char* SipHeaderList::FindValue(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const sSipHeaderEntry& e : entries_) {
    if (std::strcmp(e.name, name) == 0) return e.value;
  }
  return nullptr;
}

void SipHeaderList::Remove(const char* name) {
  if (name == nullptr) return;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (std::strcmp(it->name, name) == 0) {
      entries_.erase(it);
      return;
    }
  }
}

void SipHeaderList::Add(const char* name, const char* value) {
  if (name == nullptr) name = "";
  if (value == nullptr) value = "";
  sSipHeaderEntry e;
  FillEntry(e, name, BoundedLength(name), value, BoundedLength(value));
  entries_.push_back(e);
}

void SipHeaderList::Add(const sSipHeaderEntry& entry) {
  sSipHeaderEntry e = entry;
  // Terminates the last byte of both copied fields, so an entry handed in without a NUL still
  // keeps the rule that both fields end in one.
  e.name[kMaxName] = '\0';
  e.value[kMaxValue] = '\0';
  entries_.push_back(e);
}

void SipHeaderList::Append(const SipHeaderList& other) {
  // Copies the entries first when a list is appended to itself, because inserting a vector's own
  // range into it can reallocate and invalidate the source iterators.
  if (&other == this) {
    const std::vector<sSipHeaderEntry> copy = other.entries_;
    entries_.insert(entries_.end(), copy.begin(), copy.end());
    return;
  }
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

// The param owns pHeaders, and deleting null does nothing when the owner never created a list.
CSipCallParam::~CSipCallParam() { delete pHeaders; }
