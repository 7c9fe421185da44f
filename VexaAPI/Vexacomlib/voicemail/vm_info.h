// The voice-mail message objects: the message record, VMInfo (a copy of one record),
// EnumVMMember (a collection of VMInfo), and the two event objects VMEvent and VMCmdResult.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

// One message as the server listed it (texts NUL-terminated, ANSI).
struct VMMessageRecord {
  char fileName[256];
  char messageId[256];  // the file name up to its last "."
  char callerId[128];
  char callerName[128];
  char callerPad[128];
  int32_t duration;  // bytes of audio
  int32_t flags;     // bit 0 external; bits 0-3 any: the caller pad is valid; bits 4-7 attachments
  char extension[32];
  char time[32];  // MM/DD/YY hh:mm:ss
  int32_t type;   // A_VOICEMAIL_TYPE
  int32_t rate;   // 32 ADPCM, 64 mu-law
};

// Copies at most cap - 1 bytes of `text` and a NUL.
void CopyText(char* to, size_t cap, std::string_view text);

// Seconds of audio: bytes / 4096 at rate 32, / 8192 at rate 64, rounded; 0 for a rate below 32.
int32_t MessageSeconds(const VMMessageRecord& r);
// Millions of bytes: four times the listed bytes at rate 32, else the listed bytes.
float MessageSize(const VMMessageRecord& r);

class CVMInfo : public platform::com::ObjectRoot<platform::com::DispatchImpl<IVMInfo>,
                                                 platform::com::SupportErrorInfo<IVMInfo>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  void Set(const VMMessageRecord& record) { r_ = record; }

  HRESULT get_callerID(BSTR* pVal) override;
  HRESULT get_CallerPad(LONG* pVal) override;
  HRESULT get_Duration(LONG* pVal) override;
  HRESULT get_External(VARIANT_BOOL* pVal) override;
  HRESULT get_Type(A_VOICEMAIL_TYPE* pVal) override;
  HRESULT get_Time(VARIANT* pVal) override;
  HRESULT get_AttachCount(LONG* pVal) override;
  HRESULT get_VMID(BSTR* pVal) override;
  HRESULT get_Extension(BSTR* pVal) override;
  HRESULT get_FileName(BSTR* pVal) override;
  HRESULT get_callerName(BSTR* pVal) override;
  HRESULT get_Size(FLOAT* pVal) override;
  HRESULT get_CallerPadString(BSTR* pVal) override;

 private:
  Conventions conventions_{"VMInfo"};
  VMMessageRecord r_{};  // never changes after Set
};

class CEnumVMMember : public platform::com::ObjectRoot<platform::com::DispatchImpl<IEnumVMMember>,
                                                       platform::com::SupportErrorInfo<IEnumVMMember>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Appends an item (a reference is taken).
  void Add(IVMInfo* info);

  HRESULT get_Count(LONG* pVal) override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT item(LONG index, VARIANT* pVal) override;

 private:
  Conventions conventions_{"EnumVMMember"};
  std::mutex lock_;
  std::vector<VARIANT> items_;
};

class CVMEvent : public platform::com::ObjectRoot<platform::com::DispatchImpl<IVMEvent>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  void Set(int32_t state) { state_ = state; }
  HRESULT get_CurState(A_VM_SERVICE_STATE* pVal) override;

 private:
  Conventions conventions_{"VMEvent"};
  int32_t state_ = 1;
};

class CVMCmdResult : public platform::com::ObjectRoot<platform::com::DispatchImpl<IVMCmdResult>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  void Set(int32_t type, int32_t state, const std::string& fileName, const std::string& extension, int32_t value);

  HRESULT get_CmdType(A_VM_COMMAND_TYPE* pVal) override;
  HRESULT get_CmdState(A_VM_COMMAND_STATE* pVal) override;
  HRESULT get_Value(LONG* pVal) override;
  // The texts are handed over once: later reads give a null string.
  HRESULT get_FileName(BSTR* pVal) override;
  HRESULT get_Extension(BSTR* pVal) override;

 private:
  Conventions conventions_{"VMCmdResult"};
  std::mutex lock_;
  int32_t type_ = 1;
  int32_t state_ = 4;
  int32_t value_ = 0;
  std::string fileName_;
  std::string extension_;
  bool fileNameTaken_ = false;
  bool extensionTaken_ = false;
};

}  // namespace vexacom
