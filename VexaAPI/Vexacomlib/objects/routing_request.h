// Routing requests and their answers: DDRRequest (one request of the server about a call at a
// routing point, with the call's tag and IVR data) and ADDR (the answer service, which turns each
// answer into a 516-byte action block sent under the request's location and sequence id).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "VexaComLib.h"
#include "com_object.h"
#include "events/event_seams.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"

namespace vexacom {

class CASession;

// The session's routing-request map: call session id -> tag, shared by every request of the
// session. The requests reach their session only through it: `session` is cleared (under `lock`)
// when the session goes, so a request that outlives its session answers E_FAIL instead of
// touching it.
struct RoutingRequestMap {
  std::mutex lock;
  std::map<int32_t, std::string> tags;
  CASession* session = nullptr;

  // Forgets the session; waits for a request that is using it.
  void DetachSession();
  // Drops the call's tag (a request of the call said it is gone).
  void Erase(int32_t callSession);
};

// The routing-request record as the server sends it.
namespace ddr {
inline constexpr size_t kRecordSize = 3466;
inline constexpr size_t kVersion = 0, kVersionSize = 10;
inline constexpr size_t kCallSession = 10;
inline constexpr size_t kState = 14;
inline constexpr size_t kDnis = 18, kDnisSize = 41;
inline constexpr size_t kAni = 59, kAniSize = 41;
inline constexpr size_t kFormData = 100, kFormDataSize = 1025;
inline constexpr size_t kIvrData = 1125, kIvrDataSize = 1025;
inline constexpr size_t kUserData = 2150, kUserDataSize = 129;
inline constexpr size_t kSrcUrl = 2279, kSrcUrlSize = 129;
inline constexpr size_t kUrlHistory = 2408, kUrlHistorySize = 1025;
inline constexpr size_t kAaMenuId = 3433, kAaMenuIdSize = 33;
static_assert(kAaMenuId + kAaMenuIdSize == kRecordSize);
inline constexpr size_t kMenuNameSize = 33;
inline constexpr size_t kTagSize = 32;

// The action block of an answer.
inline constexpr size_t kActionSize = 516;
}  // namespace ddr

class CDDRRequest : public platform::com::ObjectRoot<platform::com::DispatchImpl<IDDRRequest>,
                                                     platform::com::SupportErrorInfo<IDDRRequest>> {
 public:
  CDDRRequest() : conventions_("DDRRequest") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // Copies the record (false for a null one) and keeps the location and sequence id.
  bool Init(int32_t location, int32_t sequenceId, const uint8_t* record);
  // The same, and the menu name (at most 32 characters).
  bool InitV41(int32_t location, int32_t sequenceId, const uint8_t* record, const std::string& menuName);
  // The session's routing-request map. A request never given one has no call tags but its own;
  // one whose session is gone answers E_FAIL where it needs the session.
  void SetSession(std::weak_ptr<RoutingRequestMap> map) {
    map_ = std::move(map);
    hasSession_ = true;
  }

  HRESULT get_CallSession(LONG* pVal) override;
  HRESULT get_Tag(BSTR* pVal) override;
  HRESULT put_Tag(BSTR newVal) override;
  HRESULT get_SequenceId(LONG* pVal) override;
  HRESULT get_Location(LONG* pVal) override;
  HRESULT get_Version(BSTR* pVal) override;
  HRESULT get_State(A_DDR_STATE* pVal) override;
  HRESULT get_DNISNumber(BSTR* pVal) override;
  HRESULT get_ANINumber(BSTR* pVal) override;
  HRESULT get_SrcURL(BSTR* pVal) override;
  HRESULT get_urlHistory(BSTR* pVal) override;
  HRESULT get_FormData(BSTR* pVal) override;
  HRESULT get_FormField(BSTR FieldName, BSTR* pVal) override;
  HRESULT get_UserData(BSTR* pVal) override;
  HRESULT put_UserData(BSTR newVal) override;
  HRESULT get_RawIVRData(BSTR* pVal) override;
  HRESULT get_Digits(BSTR* pVal) override;
  HRESULT get_AAMenuID(BSTR* pVal) override;
  HRESULT get_AAIndex(LONG* pVal) override;
  HRESULT get_MenuID(BSTR* pVal) override;
  HRESULT get_AAMenuName(BSTR* pVal) override;
  HRESULT GetIVRData(BSTR newTag, BSTR* pVal) override;
  HRESULT SetIVRData(BSTR newTag, BSTR newVal) override;

 private:
  int32_t IntAt(size_t offset) const;
  std::string TextAt(size_t offset, size_t size) const;
  HRESULT GiveText(size_t offset, size_t size, BSTR* pVal) const;
  HRESULT IvrValue(const std::string& name, BSTR* pVal) const;

  Conventions conventions_;
  mutable std::mutex mu_;  // the record, the tag and its flag
  uint8_t record_[ddr::kRecordSize] = {};
  char menuName_[ddr::kMenuNameSize] = {};
  char tag_[ddr::kTagSize] = {};
  int32_t tagSet_ = 0;
  int32_t location_ = 0;
  int32_t sequenceId_ = 0;
  std::weak_ptr<RoutingRequestMap> map_;
  bool hasSession_ = false;  // set once, before the request is handed out
};

class CADDR : public platform::com::ObjectRoot<platform::com::DispatchImpl<IADDR>,
                                               platform::com::SupportErrorInfo<IADDR>> {
 public:
  CADDR() : conventions_("ADDR") {}
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  // False when either is null; keeps a counted reference to `owner` while the object lives.
  bool Init(CASession* session, IUnknown* owner);

  HRESULT get_PromptID(LONG* pVal) override;
  HRESULT put_PromptID(LONG newVal) override;
  HRESULT get_PushPage(BSTR* pVal) override;
  HRESULT put_PushPage(BSTR newVal) override;
  HRESULT get_EnablePrompt(VARIANT_BOOL* pVal) override;
  HRESULT put_EnablePrompt(VARIANT_BOOL newVal) override;
  HRESULT get_EnableWebPage(VARIANT_BOOL* pVal) override;
  HRESULT put_EnableWebPage(VARIANT_BOOL newVal) override;
  HRESULT get_PSTNTimeout(LONG* pVal) override;
  HRESULT put_PSTNTimeout(LONG newVal) override;
  HRESULT get_WebTimeout(LONG* pVal) override;
  HRESULT put_WebTimeout(LONG newVal) override;
  HRESULT NoAction(IDDRRequest* request) override;
  HRESULT ToNext(IDDRRequest* request) override;
  HRESULT ToPreVious(IDDRRequest* request) override;
  HRESULT ToTop(IDDRRequest* request) override;
  HRESULT ToMailbox(IDDRRequest* request) override;
  HRESULT ToOperator(IDDRRequest* request) override;
  HRESULT GotoItem(IDDRRequest* request, LONG lAANumber, BSTR item) override;
  HRESULT Repeat(IDDRRequest* request) override;
  HRESULT Transfer(IDDRRequest* request, BSTR DestNum) override;
  HRESULT Record(IDDRRequest* request, BSTR ext) override;
  HRESULT CollectDigit(IDDRRequest* request, LONG minlen, LONG maxlen) override;
  HRESULT Disconnect(IDDRRequest* request) override;
  HRESULT CallBack(IDDRRequest* request) override;
  HRESULT CollectExt(IDDRRequest* request) override;
  HRESULT DialByName(IDDRRequest* request) override;
  HRESULT Directory(IDDRRequest* request) override;
  HRESULT PlayPrompt(IDDRRequest* request, BSTR Prompts) override;
  HRESULT UpdateIVRData(IDDRRequest* request) override;
  HRESULT put_Priority(LONG newVal) override;

 private:
  struct Action;
  // The common steps of the answers with an action code other than 13.
  HRESULT Answer(const char* method, IDDRRequest* request, int32_t code, const Action& own);
  // Sends a filled block under the request's location and sequence id.
  HRESULT Send(IDDRRequest* request, const uint8_t* block);

  Conventions conventions_;
  std::atomic<int32_t> pstnTimeout_{7};
  std::atomic<int32_t> webTimeout_{30};
  std::atomic<int32_t> enableWebPage_{0};
  std::atomic<int32_t> enablePrompt_{0};
  std::atomic<int32_t> promptId_{0};
  std::atomic<int32_t> priority_{0};
  mutable std::mutex pushPageMu_;
  char pushPage_[128] = {};
  CASession* session_ = nullptr;
  platform::com::ComPtr<IUnknown> owner_;
};

// The session's routing service and request objects.
HRESULT CreateDDR(CASession& session, IDispatch** out);
HRESULT MakeDDRRequest(CASession& session, const DdrFields& fields, IDispatch** out);
// Installs both with the session (each session does as it is made; a maker already registered
// stays).
void InstallRoutingObjects();

}  // namespace vexacom
