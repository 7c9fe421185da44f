// The session's workgroup members: one workgroup's members or every workgroup's, as a member
// collection or as a typed enumerator.
#include "objects/info_objects.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {

using platform::com::ComObject;
using platform::com::ComPtr;

// With a null or empty name, it gathers every workgroup's members into one enumerator and returns
// it in pVal as VT_DISPATCH. With a name, it looks the line up, requires a workgroup, and lets
// Process_GET_WGMEMBERINFO fill pVal from the server's answer.
HRESULT CASession::get_WGMember(BSTR Workgroup, VARIANT* pVal) {
  return Guarded("CASession", "get_WGMember", [&]() -> HRESULT {
    if (pVal == nullptr) return E_INVALIDARG;
    const std::string name = Workgroup ? platform::com::BstrToAnsi(Workgroup) : std::string();
    if (name.empty()) {
      std::vector<WGMemberRecord> members;
      const HRESULT hr = Cmd_GET_ALLWORKGROUPINFO(&members);
      // A failure, or no members at all, returns hr with pVal untouched.
      if (FAILED(hr) || members.empty()) return hr;
      ComPtr<ComObject<CEnumWGMemberInfo>> list;
      if (FAILED(platform::com::CreateObject(&list))) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::Cmd_GET_ALLWORKGROUPINFO() create objEnumWGMemberInfo failed.");
        return E_FAIL;
      }
      for (const WGMemberRecord& m : members) {
        ComPtr<ComObject<CWGMemberInfo>> info;
        if (FAILED(platform::com::CreateObject(&info))) continue;  // a member that cannot be made is skipped
        info->Set(m.bytes, m.workgroupPad);
        list->Append(info.Get());
      }
      IEnumWGMemberInfo* e = nullptr;
      const HRESULT q = list->QueryInterface(IID_IEnumWGMemberInfo, reinterpret_cast<void**>(&e));
      if (FAILED(q)) return q;
      // The old content of pVal is released first; the reference QueryInterface added passes to
      // the caller.
      VariantClear(pVal);
      pVal->vt = VT_DISPATCH;
      pVal->pdispVal = e;
      return q;
    }
    ComPtr<IALine> line;
    HRESULT hr = FindLine(Workgroup, line.GetAddressOf());
    if (FAILED(hr)) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Workgroup name is not valid .");
      return hr;
    }
    A_LINE_TYPE type{};
    LONG pad = 0;
    line->get_Type(&type);
    line->get_Pad(&pad);
    // A line that is not a workgroup returns S_OK with pVal untouched.
    if (static_cast<int32_t>(type) != vexacom::A_LINE_WORKGROUP) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "%s is not a workgroup name", name.c_str());
      return S_OK;
    }
    HRESULT parsed = S_OK;
    hr = Cmd_GET_WORKGROUPINFO(pad, [&](int32_t location, CLinkParamList& params) {
      parsed = Process_GET_WGMEMBERINFO(location, params, pVal);
    });
    // A failed command wins over the parse result; the parse result is returned only when the
    // command succeeded.
    return FAILED(hr) ? hr : parsed;
  });
}

// Runs get_WGMember and turns its member list into a typed enumerator. Any failure, or a result
// that is not an IEnumWGMemberInfo, returns E_INVALIDARG with *ppEnum null.
HRESULT CASession::EnumWGMember(BSTR Workgroup, IEnumWGMember** ppEnum) {
  try {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = get_WGMember(Workgroup, &v);
    ComPtr<IEnumWGMemberInfo> list;
    if (FAILED(hr) || v.vt != VT_DISPATCH || v.pdispVal == nullptr ||
        FAILED(v.pdispVal->QueryInterface(IID_IEnumWGMemberInfo, list.PutVoid()))) {
      VariantClear(&v);
      VXTRACE(TRACE_GENERAL, kComTraceModule, "WorkGroup is empty");
      return E_INVALIDARG;
    }
    VariantClear(&v);
    std::vector<IWGMemberInfo*> members =
        static_cast<ComObject<CEnumWGMemberInfo>*>(list.Get())->Objects<IWGMemberInfo>();
    const HRESULT made = platform::com::CreateEnumerator(members.data(), members.size(), ppEnum);
    // The vector's references are released once the enumerator is made, whether or not
    // CreateEnumerator succeeded.
    for (IWGMemberInfo* m : members) m->Release();
    if (FAILED(made)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::EnumWGInfo: Init method of CComEnum failed. hr = 0X%0X",
              static_cast<unsigned>(made));
      return E_FAIL;
    }
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Exception on CASession::EnumWGInfo");
    return E_FAIL;
  }
}

}  // namespace vexacom
