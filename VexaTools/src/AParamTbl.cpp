/*
 * Keeps named entries of three kinds (byte, int32 and string) in a vector kept in insertion order
 * and searched linearly by exact name. Setters go through Slot, which appends a missing entry and
 * refuses a name already held with another type. Getters go through Typed, which never appends.
 * String entries own a CAString that the destructor frees, and CopyFrom replays another table's
 * entries through the setters.
 */
#include "AParamTbl.h"

#include <cstring>

#include "AString.h"
#include "LogManager.h"

namespace {

void Report100(const char* text) {
  for (int i = 0; i < 100; ++i) DebugPrintf("%s", text);
}

// Names of 23 characters or more are refused with the report.
bool NameAcceptable(const char* szEntry) {
  if (szEntry == nullptr) return false;
  // strnlen reads at most 23 bytes, so a long or unterminated name is never scanned past that. A
  // 22-character name plus its zero fills 23 of szEntry's 24 bytes.
  if (strnlen(szEntry, CAParamTbl::kMaxNameChars + 1) > CAParamTbl::kMaxNameChars) {
    Report100("Err!!szEntry too long\n");
    return false;
  }
  return true;
}

void ReportMismatch() { Report100("Err!!szEntry TypeMismatch\n"); }

}  // namespace

CAParamTbl::~CAParamTbl() {
  for (sAParamEntry* e : entries_) {
    // Only string entries own heap memory in the union; for the other types stringValue is not the
    // active member.
    if (e->type == kTypeString) delete e->value.stringValue;
    delete e;
  }
}

sAParamEntry* CAParamTbl::Find(const char* szEntry) {
  if (szEntry == nullptr) return nullptr;
  for (sAParamEntry* e : entries_) {
    if (std::strcmp(e->szEntry, szEntry) == 0) return e;
  }
  return nullptr;
}

sAParamEntry* CAParamTbl::Slot(const char* szEntry, int32_t type) {
  if (!NameAcceptable(szEntry)) return nullptr;
  sAParamEntry* e = Find(szEntry);
  if (e == nullptr) {
    // A new entry takes the requested type, so the mismatch check below can only fail for an entry
    // that already existed with another type.
    e = new sAParamEntry{};
    std::memcpy(e->szEntry, szEntry, std::strlen(szEntry) + 1);
    e->type = type;
    e->size = type == kTypeByte ? 1 : 4;
    if (type == kTypeString) e->value.stringValue = new CAString();
    entries_.push_back(e);
  }
  if (e->type != type) {
    ReportMismatch();
    return nullptr;
  }
  return e;
}

sAParamEntry* CAParamTbl::Typed(const char* szEntry, int32_t type) {
  if (!NameAcceptable(szEntry)) return nullptr;
  sAParamEntry* e = Find(szEntry);
  if (e == nullptr) return nullptr;
  if (e->type != type) {
    ReportMismatch();
    return nullptr;
  }
  return e;
}

void CAParamTbl::SetInt(const char* szEntry, int32_t value) {
  if (sAParamEntry* e = Slot(szEntry, kTypeInt)) e->value.intValue = value;
}

void CAParamTbl::SetByte(const char* szEntry, char value) {
  if (sAParamEntry* e = Slot(szEntry, kTypeByte)) e->value.byteValue = value;
}

void CAParamTbl::SetString(const char* szEntry, const char* value) {
  if (sAParamEntry* e = Slot(szEntry, kTypeString)) *e->value.stringValue = value != nullptr ? value : "";
}

bool CAParamTbl::GetInt(const char* szEntry, int32_t* out) {
  sAParamEntry* e = Typed(szEntry, kTypeInt);
  if (e == nullptr || out == nullptr) return false;
  *out = e->value.intValue;
  return true;
}

bool CAParamTbl::GetByte(const char* szEntry, char* out) {
  sAParamEntry* e = Typed(szEntry, kTypeByte);
  if (e == nullptr || out == nullptr) return false;
  *out = e->value.byteValue;
  return true;
}

const char* CAParamTbl::GetString(const char* szEntry) {
  sAParamEntry* e = Typed(szEntry, kTypeString);
  return e != nullptr ? e->value.stringValue->GetBuffer() : nullptr;
}

void CAParamTbl::CopyFrom(const CAParamTbl& other) {
  if (&other == this) return;
  // Entries whose name exists here with another type are reported and skipped by the setters; the
  // others are added or overwritten in `other`'s order.
  for (const sAParamEntry* e : other.entries_) {
    switch (e->type) {
      case kTypeByte:
        SetByte(e->szEntry, e->value.byteValue);
        break;
      case kTypeInt:
        SetInt(e->szEntry, e->value.intValue);
        break;
      case kTypeString:
        SetString(e->szEntry, e->value.stringValue != nullptr ? e->value.stringValue->GetBuffer() : "");
        break;
      default:
        break;
    }
  }
}
