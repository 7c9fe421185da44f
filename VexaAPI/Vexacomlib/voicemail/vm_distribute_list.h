// ADistributeList (the headers of the voice-mail distribution lists the server gave) and
// ADistributeListEntry (one list: its type, number, name and members; clients can make their own).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "session/session_records.h"

namespace vexacom {

class CASession;

// The list commands as the list object asks them of its session.
class DistributionListCommands {
 public:
  virtual ~DistributionListCommands() = default;
  virtual HRESULT GetListEntry(int32_t type, const char* number, const char* name, DistributionListEntry* entry,
                               bool* found) = 0;
  virtual HRESULT SetList(int32_t type, const char* number, const DistributionListEntry* entry) = 0;
};

class CADistributeListEntry
    : public platform::com::ObjectRoot<platform::com::DispatchImpl<IADistributeListEntry>,
                                       platform::com::SupportErrorInfo<IADistributeListEntry>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Empties the members, then takes the type, the number (at most 15 characters), the name (at
  // most 31) and the member records in order.
  void SetEntry(int32_t type, const char* number, int32_t count, const char* name, const DistributionMember* members);
  void SetEntry(const DistributionListEntry& entry);

  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Number(BSTR* pVal) override;
  HRESULT put_Number(BSTR newVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_Type(A_DISTRIBUTE_NUMBER_TYPE* pVal) override;
  HRESULT put_Type(A_DISTRIBUTE_NUMBER_TYPE newVal) override;
  HRESULT get_MemberNumber(LONG nIndex, BSTR* pVal) override;
  HRESULT get_MemberType(LONG nIndex, A_DISTRIBUTE_NUMBER_TYPE* pVal) override;
  HRESULT Add(A_DISTRIBUTE_NUMBER_TYPE nType, BSTR bstrName) override;
  HRESULT Remove(BSTR bstrName) override;

 private:
  Conventions conventions_{"ADistributeListEntry"};
  std::mutex lock_;
  int8_t type_ = 0;
  std::string number_;
  std::string name_;
  std::vector<DistributionMember> members_;
};

// The entry a client hands over, read through its interface: type, number, name and members.
HRESULT ReadDistributionEntry(IADistributeListEntry* entry, DistributionListEntry* out);

class CADistributeList : public platform::com::ObjectRoot<platform::com::DispatchImpl<IADistributeList>,
                                                          platform::com::SupportErrorInfo<IADistributeList>>,
                         public IDistributionLists {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // The commands the list asks (kept for its life), and the object they belong to (a reference
  // on it is kept).
  void SetSession(std::unique_ptr<DistributionListCommands> commands, IUnknown* owner);
  // Appends `count` 38-byte headers in order.
  void AddEntries(int32_t count, const uint8_t* headers);
  void Append(const uint8_t* header) override { AddEntries(1, header); }

  HRESULT get_Count(LONG* pVal) override;
  HRESULT GetEntry(LONG nIndex, IADistributeListEntry** pVal) override;
  HRESULT SetPersonalEntry(IADistributeListEntry* pVal) override;
  HRESULT GetEntryEx(A_DISTRIBUTE_NUMBER_TYPE Type, BSTR bstrNumber, IADistributeListEntry** pVal) override;
  HRESULT GetEntryHeader(LONG nIndex, IDispatch** pVal) override;

 private:
  struct Header {
    int8_t type;
    std::string number;
    std::string name;
  };
  bool HeaderAt(LONG index, Header* out);
  HRESULT Fetch(int32_t type, const std::string& number, const std::string& name, IADistributeListEntry** pVal);

  Conventions conventions_{"ADistributeList"};
  std::mutex lock_;
  std::vector<Header> headers_;
  std::shared_ptr<DistributionListCommands> commands_;
  platform::com::ComPtr<IUnknown> owner_;
};

// The list commands of a session.
class SessionListCommands final : public DistributionListCommands {
 public:
  explicit SessionListCommands(CASession* session) : session_(session) {}
  HRESULT GetListEntry(int32_t type, const char* number, const char* name, DistributionListEntry* entry,
                       bool* found) override;
  HRESULT SetList(int32_t type, const char* number, const DistributionListEntry* entry) override;

 private:
  CASession* session_;
};

// The list headers of the session's server (CMD_GET_VMDLISTID) as an ADistributeList in *out.
HRESULT MakeDistributeList(CASession* session, IDispatch** out);

}  // namespace vexacom
