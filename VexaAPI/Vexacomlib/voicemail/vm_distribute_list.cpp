/*
 * Serves the voice-mail distribution lists to COM clients. CADistributeList keeps a table of
 * headers parsed from fixed-width records, each with a type, a number and a name, and builds
 * CADistributeListEntry objects on demand by asking its DistributionListCommands for a full entry.
 * SessionListCommands passes those requests to the CASession that MakeDistributeList attached.
 * Entries that a client builds are read back through their interface by ReadDistributionEntry and
 * sent with SetList. Each object guards its own data with lock_, and the list copies its commands
 * out of the lock so session calls run without holding it.
 */
#include "voicemail/vm_distribute_list.h"

#include <algorithm>
#include <cstring>

#include "platform/com/bstr.h"
#include "session/session.h"

namespace vexacom {

using platform::com::ComObject;
using platform::com::ComPtr;

namespace {

// Bounds for a list or member number and for a list name: Cut and BstrToAnsi trim text to these,
// and member numbers are copied into records within these bounds.
constexpr size_t kNumberChars = 15;
constexpr size_t kNameChars = 31;

// The text of a fixed field up to its NUL (or its whole width).
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Trims by bytes and keeps the front; a 20-character number keeps its first 15.
std::string Cut(std::string text, size_t chars) {
  if (text.size() > chars) text.resize(chars);
  return text;
}

// Shared by the number and name getters: a null out pointer gives E_POINTER, otherwise the text is
// returned as a new BSTR.
HRESULT GiveText(const std::string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = platform::com::BstrFromAnsi(text);
  return S_OK;
}

// Makes a fresh entry object, held by the ComPtr, for Fetch and GetEntryHeader to fill.
HRESULT NewEntry(ComPtr<ComObject<CADistributeListEntry>>* entry) { return platform::com::CreateObject(entry); }

}  // namespace

// ---- CADistributeListEntry ----

void CADistributeListEntry::SetEntry(int32_t type, const char* number, int32_t count, const char* name,
                                     const DistributionMember* members) {
  // The whole call runs under the lock, so a reader never sees old members mixed with a new number
  // or name.
  std::lock_guard<std::mutex> guard(lock_);
  members_.clear();
  type_ = static_cast<int8_t>(type);
  // Null text is taken as empty, so a header-only entry can be built without a number or name.
  number_ = Cut(number ? number : "", kNumberChars);
  name_ = Cut(name ? name : "", kNameChars);
  // A null member array or a count of zero or less leaves the member list empty.
  for (int32_t i = 0; members != nullptr && i < count; ++i) {
    DistributionMember m = members[i];
    // Forces a terminator into the last byte of each copied record, whatever the source held.
    m.number[sizeof m.number - 1] = '\0';
    members_.push_back(m);
  }
}

// The number and name pass through Cut again, so values from the server are bounded in the same
// way as those from clients.
void CADistributeListEntry::SetEntry(const DistributionListEntry& e) {
  SetEntry(e.type, e.number.c_str(), static_cast<int32_t>(e.members.size()), e.name.c_str(), e.members.data());
}

HRESULT CADistributeListEntry::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *pVal = static_cast<LONG>(members_.size());
  return S_OK;
}

HRESULT CADistributeListEntry::get_Number(BSTR* pVal) {
  std::lock_guard<std::mutex> guard(lock_);
  return GiveText(number_, pVal);
}

HRESULT CADistributeListEntry::put_Number(BSTR newVal) {
  std::lock_guard<std::mutex> guard(lock_);
  number_ = platform::com::BstrToAnsi(newVal, kNumberChars);
  return S_OK;
}

HRESULT CADistributeListEntry::get_Name(BSTR* pVal) {
  std::lock_guard<std::mutex> guard(lock_);
  return GiveText(name_, pVal);
}

HRESULT CADistributeListEntry::put_Name(BSTR newVal) {
  std::lock_guard<std::mutex> guard(lock_);
  name_ = platform::com::BstrToAnsi(newVal, kNameChars);
  return S_OK;
}

HRESULT CADistributeListEntry::get_Type(A_DISTRIBUTE_NUMBER_TYPE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *pVal = static_cast<A_DISTRIBUTE_NUMBER_TYPE>(type_);
  return S_OK;
}

HRESULT CADistributeListEntry::put_Type(A_DISTRIBUTE_NUMBER_TYPE newVal) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the low byte is kept, so 258 is stored as 2.
  type_ = static_cast<int8_t>(newVal);  // the low byte
  return S_OK;
}

HRESULT CADistributeListEntry::get_MemberNumber(LONG nIndex, BSTR* pVal) {
  return Guarded("CADistributeListEntry", "get_MemberNumber", [&]() -> HRESULT {
    std::lock_guard<std::mutex> guard(lock_);
    // Indexes run from 0 to count-1, and anything outside that gives E_INVALIDARG.
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= members_.size()) return E_INVALIDARG;
    const DistributionMember& m = members_[static_cast<size_t>(nIndex)];
    // The number is read up to its first NUL or the field's full width, whichever comes first.
    return GiveText(FieldText(m.number, sizeof m.number), pVal);
  });
}

HRESULT CADistributeListEntry::get_MemberType(LONG nIndex, A_DISTRIBUTE_NUMBER_TYPE* pVal) {
  std::lock_guard<std::mutex> guard(lock_);
  // The index is checked before the out pointer, so a bad index with a null pointer gives
  // E_INVALIDARG.
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= members_.size()) return E_INVALIDARG;
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<A_DISTRIBUTE_NUMBER_TYPE>(static_cast<int8_t>(members_[static_cast<size_t>(nIndex)].type));
  return S_OK;
}

// The BSTR here is the member's number. It is converted before the lock is taken, and duplicates
// are appended without any check.
HRESULT CADistributeListEntry::Add(A_DISTRIBUTE_NUMBER_TYPE nType, BSTR bstrName) {
  return Guarded("CADistributeListEntry", "Add", [&]() -> HRESULT {
    // Zero-initialised, so the bytes after a short number stay NUL.
    DistributionMember m{};
    m.type = static_cast<uint8_t>(nType);
    const std::string number = platform::com::BstrToAnsi(bstrName, kNumberChars);
    std::memcpy(m.number, number.data(), std::min(number.size(), kNumberChars));
    std::lock_guard<std::mutex> guard(lock_);
    members_.push_back(m);
    return S_OK;
  });
}

HRESULT CADistributeListEntry::Remove(BSTR bstrName) {
  return Guarded("CADistributeListEntry", "Remove", [&]() -> HRESULT {
    // Converted without a length bound, so a string longer than the stored field can never match a
    // member.
    const std::string number = platform::com::BstrToAnsi(bstrName);
    std::lock_guard<std::mutex> guard(lock_);
    // An empty string clears every member.
    if (number.empty()) {
      members_.clear();
      return S_OK;
    }
    // Only the first member with an equal number is removed; if none matches, the result is
    // E_INVALIDARG.
    const auto it = std::find_if(members_.begin(), members_.end(), [&](const DistributionMember& m) {
      return FieldText(m.number, sizeof m.number) == number;
    });
    if (it == members_.end()) return E_INVALIDARG;
    members_.erase(it);
    return S_OK;
  });
}

// Goes through the interface only, so it accepts an entry of any implementation, not just
// CADistributeListEntry.
HRESULT ReadDistributionEntry(IADistributeListEntry* entry, DistributionListEntry* out) {
  if (entry == nullptr || out == nullptr) return E_INVALIDARG;
  *out = DistributionListEntry{};
  A_DISTRIBUTE_NUMBER_TYPE type{};
  LONG count = 0;
  BSTR number = nullptr;
  HRESULT hr = entry->get_Type(&type);
  if (SUCCEEDED(hr)) hr = entry->get_Count(&count);
  if (SUCCEEDED(hr)) hr = entry->get_Number(&number);
  if (FAILED(hr)) return hr;
  out->type = static_cast<int8_t>(type);
  out->number = platform::com::BstrToAnsi(number, kNumberChars);
  // Each BSTR the getters hand back is freed here once converted.
  SysFreeString(number);
  // The count is read once at the start, and each member is then asked for by index; a count of
  // zero or less reads no members.
  for (LONG i = 0; i < count; ++i) {
    DistributionMember m{};
    A_DISTRIBUTE_NUMBER_TYPE memberType{};
    BSTR memberNumber = nullptr;
    hr = entry->get_MemberType(i, &memberType);
    if (SUCCEEDED(hr)) hr = entry->get_MemberNumber(i, &memberNumber);
    if (FAILED(hr)) return hr;
    m.type = static_cast<uint8_t>(memberType);
    const std::string text = platform::com::BstrToAnsi(memberNumber, kNumberChars);
    SysFreeString(memberNumber);
    std::memcpy(m.number, text.data(), std::min(text.size(), kNumberChars));
    out->members.push_back(m);
  }
  return S_OK;
}

// ---- CADistributeList ----

void CADistributeList::SetSession(std::unique_ptr<DistributionListCommands> commands, IUnknown* owner) {
  std::lock_guard<std::mutex> guard(lock_);
  commands_ = std::move(commands);
  // owner_ keeps a reference on the owner for as long as the list holds the commands.
  owner_ = owner;
}

// Each record is 38 bytes: byte 0 is the type, bytes 1 to 5 the number, and bytes 6 to 37 the
// name. Record 2 starts at 2 * kDistributionListSize.
void CADistributeList::AddEntries(int32_t count, const uint8_t* headers) {
  std::lock_guard<std::mutex> guard(lock_);
  for (int32_t i = 0; headers != nullptr && i < count; ++i) {
    const uint8_t* h = headers + static_cast<size_t>(i) * kDistributionListSize;
    headers_.push_back({static_cast<int8_t>(h[0]), FieldText(reinterpret_cast<const char*>(h + 1), 5),
                        FieldText(reinterpret_cast<const char*>(h + 6), 32)});
  }
}

// Returns a copy, so callers then work without holding the lock.
bool CADistributeList::HeaderAt(LONG index, Header* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || static_cast<size_t>(index) >= headers_.size()) return false;
  *out = headers_[static_cast<size_t>(index)];
  return true;
}

HRESULT CADistributeList::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *pVal = static_cast<LONG>(headers_.size());
  return S_OK;
}

HRESULT CADistributeList::Fetch(int32_t type, const std::string& number, const std::string& name,
                                IADistributeListEntry** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The commands are copied out under the lock, so the session call runs unlocked and the commands
  // stay alive even if SetSession replaces them meanwhile.
  std::shared_ptr<DistributionListCommands> commands;
  {
    std::lock_guard<std::mutex> guard(lock_);
    commands = commands_;
  }
  if (commands == nullptr) return E_FAIL;
  DistributionListEntry got;
  bool found = false;
  const HRESULT hr = commands->GetListEntry(type, number.c_str(), name.c_str(), &got, &found);
  // When the entry is not found, the command's success code is returned with *pVal still null.
  if (FAILED(hr) || !found) return hr;
  ComPtr<ComObject<CADistributeListEntry>> entry;
  const HRESULT made = NewEntry(&entry);
  if (FAILED(made)) return made;
  entry->SetEntry(got);
  entry->QueryInterface(IID_IADistributeListEntry, reinterpret_cast<void**>(pVal));
  // The command's result is returned, not the result of QueryInterface.
  return hr;
}

HRESULT CADistributeList::GetEntry(LONG nIndex, IADistributeListEntry** pVal) {
  try {
    Header h;
    if (!HeaderAt(nIndex, &h)) return E_INVALIDARG;
    // Header types other than 1 and 2 return S_OK without asking the session.
    if (h.type != 1 && h.type != 2) return S_OK;
    return Fetch(h.type, h.number, h.name, pVal);
  } catch (...) {
    LogException("CADistributeList", "GetSystemEntry");
    return E_FAIL;
  }
}

HRESULT CADistributeList::SetPersonalEntry(IADistributeListEntry* pVal) {
  try {
    if (pVal == nullptr) return E_INVALIDARG;
    DistributionListEntry entry;
    const HRESULT read = ReadDistributionEntry(pVal, &entry);
    if (FAILED(read)) return read;
    // Only type 2 entries are accepted, and they are sent with the entry's own number.
    if (entry.type != 2) return E_INVALIDARG;
    std::shared_ptr<DistributionListCommands> commands;
    {
      std::lock_guard<std::mutex> guard(lock_);
      commands = commands_;
    }
    if (commands == nullptr) return E_FAIL;
    return commands->SetList(2, entry.number.c_str(), &entry);
  } catch (...) {
    LogException("CCADistributeList", "SetPersonalEntry");
    return E_FAIL;
  }
}

HRESULT CADistributeList::GetEntryEx(A_DISTRIBUTE_NUMBER_TYPE Type, BSTR bstrNumber, IADistributeListEntry** pVal) {
  try {
    // Looks the number up directly with an empty name, without using the header table.
    return Fetch(Type, platform::com::BstrToAnsi(bstrNumber), "", pVal);
  } catch (...) {
    LogException("CADistributeList", "GetEntryEx");
    return E_FAIL;
  }
}

// Builds an entry from the stored header alone, with no members and no server call.
HRESULT CADistributeList::GetEntryHeader(LONG nIndex, IDispatch** pVal) {
  try {
    Header h;
    if (!HeaderAt(nIndex, &h)) return E_INVALIDARG;
    // The type is checked before the out pointer, so a header of another type returns S_OK even
    // when pVal is null.
    if (h.type != 1 && h.type != 2) return S_OK;
    if (pVal == nullptr) return E_POINTER;
    ComPtr<ComObject<CADistributeListEntry>> entry;
    const HRESULT made = NewEntry(&entry);
    if (FAILED(made)) return made;
    entry->SetEntry(h.type, h.number.c_str(), 0, h.name.c_str(), nullptr);
    return entry->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  } catch (...) {
    LogException("CADistributeList", "GetEntryHeader");
    return E_FAIL;
  }
}

// ---- SessionListCommands ----

HRESULT SessionListCommands::GetListEntry(int32_t type, const char* number, const char* name,
                                          DistributionListEntry* entry, bool* found) {
  return session_->Cmd_GET_VMDLISTENTRY(type, number, name, entry, found);
}

HRESULT SessionListCommands::SetList(int32_t type, const char* number, const DistributionListEntry* entry) {
  return session_->Cmd_SET_VMDLIST(type, number, entry);
}

// Attaches the session commands before running CMD_GET_VMDLISTID with the list. *out is set only
// when every step succeeds; otherwise it stays null.
HRESULT MakeDistributeList(CASession* session, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (session == nullptr) return E_FAIL;
  ComPtr<ComObject<CADistributeList>> list;
  HRESULT hr = platform::com::CreateObject(&list);
  if (FAILED(hr)) return hr;
  list->SetSession(std::make_unique<SessionListCommands>(session), session->GetUnknown());
  hr = session->CMD_GET_VMDLISTID(list.Get());
  if (FAILED(hr)) return hr;
  return list->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

}  // namespace vexacom
