// A script host's walk of the library by name against the simulated PBX: the access object made
// through the module's class factory, the session it logs on, every service object the session
// hands out and every object those hand out, each member of each dual interface resolved by its
// name and invoked through IDispatch. At the end nothing of the module is alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com_module.h"
#include "platform/com/automation.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimPbx;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::InvokeOutcome;
using platform::com::Variant;

// What a member reached by name must not answer: the dispatch layer did not find it or could
// not pass its arguments.
bool DispatchFailure(HRESULT hr) {
  return hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_TYPEMISMATCH ||
         hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_UNKNOWNNAME;
}

// A plain argument of a parameter type: index 1, an empty text, false, no object.
Variant Argument(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return Variant(u"");
    case VT_BOOL: return Variant::Bool(false);
    case VT_DISPATCH: return Variant(static_cast<IDispatch*>(nullptr));
    case VT_UNKNOWN: return Variant(static_cast<IUnknown*>(nullptr));
    case VT_VARIANT: return Variant();
    default: return Variant(1);
  }
}

struct Member {
  std::u16string name;
  MEMBERID id = 0;
  INVOKEKIND kind = INVOKE_FUNC;
  std::vector<VARTYPE> params;
};

std::vector<Member> MembersOf(IDispatch* object) {
  std::vector<Member> members;
  ComPtr<ITypeInfo> info;
  if (FAILED(object->GetTypeInfo(0, 0, info.GetAddressOf())) || !info) return members;
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return members;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    Member m;
    m.id = f->memid;
    m.kind = f->invkind;
    for (SHORT p = 0; p < f->cParams; ++p) m.params.push_back(f->lprgelemdescParam[p].vt);
    BSTR name = nullptr;
    UINT n = 0;
    if (SUCCEEDED(info->GetNames(f->memid, &name, 1, &n)) && n == 1) m.name = std::u16string(platform::com::BstrView(name));
    SysFreeString(name);
    info->ReleaseFuncDesc(f);
    members.push_back(std::move(m));
  }
  info->ReleaseTypeAttr(attr);
  return members;
}

class LibraryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    timing_.responseWaitMs = 300;
    timing_.heartbeatMs = 600000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    ASSERT_NE(server_.Start(), 0);
    for (const auto& [pad, number] : {std::pair{100, "100"}, {101, "101"}}) {
      SimLine l;
      l.pad = pad;
      l.number = number;
      pbx_.AddLine(l);
    }
  }
  void TearDown() override {
    server_.Stop();
    SetSessionTiming(nullptr);
    CoUninitialize();
  }

  // Resolves every member by name; invokes the getters without parameters, or every member when
  // `all` (a put writes back what its getter read). Objects that come back are collected.
  void Walk(IDispatch* object, const std::string& path, bool all, std::vector<ComPtr<IDispatch>>* found) {
    const std::vector<Member> members = MembersOf(object);
    EXPECT_FALSE(members.empty()) << path;
    for (const Member& m : members) {
      const std::string where = path + "." + platform::win::Utf16ToUtf8(m.name);
      SCOPED_TRACE(where);
      DISPID id = 0;
      ASSERT_EQ(platform::com::GetDispId(object, m.name, &id), S_OK);
      EXPECT_EQ(id, m.id);
      ++resolved_;
      const bool simpleGet = m.kind == INVOKE_PROPERTYGET && m.params.empty();
      if (!all && !simpleGet) continue;
      std::vector<Variant> args;
      for (VARTYPE vt : m.params) args.push_back(Argument(vt));
      InvokeOutcome out;
      if (m.kind == INVOKE_PROPERTYPUT || m.kind == INVOKE_PROPERTYPUTREF) {
        std::vector<Variant> index(args.begin(), args.end() - (args.empty() ? 0 : 1));
        InvokeOutcome current = platform::com::InvokeByName(object, m.name, DISPATCH_PROPERTYGET, index);
        if (current.ok()) {
          index.push_back(current.value);
          args = index;
        }
        out = platform::com::InvokeByName(object, m.name, m.kind == INVOKE_PROPERTYPUT ? DISPATCH_PROPERTYPUT
                                                                                       : DISPATCH_PROPERTYPUTREF,
                                          args);
      } else {
        out = platform::com::InvokeByName(object, m.name,
                                          m.kind == INVOKE_FUNC ? DISPATCH_METHOD : DISPATCH_PROPERTYGET, args);
      }
      EXPECT_FALSE(DispatchFailure(out.hr)) << std::hex << out.hr;
      ++invoked_;
      const VARIANT& v = out.value.Get();
      if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) found->push_back(ComPtr<IDispatch>(v.pdispVal));
    }
  }

  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer server_;
  SimPbx pbx_{server_};
  int resolved_ = 0, invoked_ = 0;
};

TEST_F(LibraryWalk, EveryServiceObjectAndWhatItHandsOutByName) {
  const long bstrsBefore = platform::com::LiveBstrCount();
  {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(ComModule().GetClassObject(CLSID_AAccess, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IDispatch> access;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, access.PutVoid()), S_OK);
    ASSERT_TRUE(platform::com::CallMethod(access.Get(), u"Connect", {Variant(u"127.0.0.1")}).ok());
    ASSERT_TRUE(platform::com::PutProperty(access.Get(), u"Port", Variant(static_cast<int32_t>(server_.Port()))).ok());
    InvokeOutcome logon = platform::com::CallMethod(access.Get(), u"Logon",
                                                    {Variant(u"100"), Variant(u""), Variant(A_LOGON_TYPE_EXT)});
    ASSERT_TRUE(logon.ok());
    ASSERT_EQ(logon.value.Get().vt, VT_DISPATCH);
    ComPtr<IDispatch> session(logon.value.Get().pdispVal);
    logon = InvokeOutcome{};
    ASSERT_TRUE(server_.WaitForCommand(1024, 3000));

    std::vector<ComPtr<IDispatch>> objects;
    Walk(access.Get(), "AAccess", false, &objects);
    Walk(session.Get(), "ASession", false, &objects);
    objects.clear();

    // The service objects, and every kind the configuration services read (the server holds a
    // record of each system kind).
    for (const auto& [mask, size] : {std::pair{1, 80}, {2, 17}, {8, 81}, {16, 1144}, {32, 1144}, {64, 1144}, {128, 8},
                                     {512, 92}, {1024, 132}, {2048, 297}, {8192, 12704}})
      pbx_.SetSysConfig(mask, {std::vector<uint8_t>(static_cast<size_t>(size), 0)});
    pbx_.SetSysConfig(4, {{0, 0, 0, 0, 1, 0, 0, 0}});
    pbx_.QueueAnswers(1037, {{0, {linksim::SimParam::Block(1, 2, std::vector<uint8_t>(1304, 0))}}});
    std::vector<std::pair<std::string, ComPtr<IDispatch>>> walk;
    for (int32_t type = A_SERVICE_CALLCONTROL; type <= A_SERVICE_QUEUE; ++type) {
      InvokeOutcome service = platform::com::CallMethod(session.Get(), u"GetServiceObj", {Variant(type)});
      EXPECT_FALSE(DispatchFailure(service.hr)) << type;
      if (!service.ok() || service.value.Get().vt != VT_DISPATCH) continue;
      IDispatch* s = service.value.Get().pdispVal;
      // Services whose members act on calls and media: their members are resolved by name and
      // their getters read; the configuration and queue services are walked whole.
      if (type != A_SERVICE_SYSCFG && type != A_SERVICE_EXTCFG && type != A_SERVICE_QUEUE) {
        std::vector<ComPtr<IDispatch>> ignored;
        Walk(s, "service " + std::to_string(type), false, &ignored);
        continue;
      }
      walk.emplace_back("service " + std::to_string(type), ComPtr<IDispatch>(s));
      const char16_t* getter = type == A_SERVICE_SYSCFG ? u"GetSysCfgObj" : type == A_SERVICE_EXTCFG ? u"GetExtCfgObj" : nullptr;
      for (int32_t kind = 0; getter != nullptr && kind <= 14; ++kind) {
        InvokeOutcome made = platform::com::CallMethod(s, getter, {Variant(kind)});
        EXPECT_FALSE(DispatchFailure(made.hr)) << kind;
        if (made.ok() && made.value.Get().vt == VT_DISPATCH && made.value.Get().pdispVal != nullptr)
          walk.emplace_back("kind " + std::to_string(type) + "/" + std::to_string(kind),
                            ComPtr<IDispatch>(made.value.Get().pdispVal));
      }
    }
    // Three services; the system kinds but redundancy; the extension kinds but the two routing
    // queries.
    EXPECT_EQ(walk.size(), 3u + 12u + 13u);
    // Two levels: what the objects hand out (ONA schedules and targets, ...) is walked too.
    for (int level = 0; level < 2 && !walk.empty(); ++level) {
      std::vector<ComPtr<IDispatch>> next;
      for (auto& [path, object] : walk) Walk(object.Get(), path, true, &next);
      walk.clear();
      for (auto& o : next) walk.emplace_back("handed out", o);
    }
    walk.clear();
    // The walk reached the members it was built to reach (382 resolved, 322 invoked when written).
    EXPECT_GE(resolved_, 380);
    EXPECT_GE(invoked_, 320);
    EXPECT_TRUE(platform::com::CallMethod(session.Get(), u"Dispose").ok());
  }
  EXPECT_EQ(platform::com::ModuleLockCount(), 0) << "an object of the module is still alive";
  EXPECT_EQ(ComModule().CanUnloadNow(), S_OK);
  EXPECT_EQ(platform::com::LiveBstrCount(), bstrsBefore);
}

}  // namespace
