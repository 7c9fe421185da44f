// The COM module: the type library's contract, the class table, registration of the deliverable,
// error information from the string table, the catch-all and the log lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "collection.h"
#include "com_module.h"
#include "com_object.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/registrar.h"
#include "platform/com/typeinfo.h"
#include "platform/win/codepage.h"
#include "platform/win/debug_output.h"
#include "platform/win/registry.h"
#include "registry_read.h"
#include "temp_registry.h"
#include "trace.h"

namespace {

using platform::com::ComPtr;
using platform::com::LibraryDesc;

// Reads a value under HKEY_CLASSES_ROOT, the default value when name is null, and gives nullopt
// when the key or value is missing. The size handed over is one short of the zero-filled buffer,
// so the last byte stays zero and the result is always terminated.
std::optional<std::string> ClassesValue(const std::string& path, const char* name = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  char data[1024] = {};
  DWORD size = sizeof data - 1, type = 0;
  const LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::string(data);
}

// Tells only whether the key opens for reading.
bool ClassesKey(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Expects 95 classes, 80 enums and 104 interfaces (94 dual, 1 dispatch, 9 custom). Every member of
// each interface reachable through IDispatch must resolve by name to its declared dispid and have
// a thunk to call.
TEST(TypeLibrary, HoldsTheLibrarysTypesAndReachesEveryMemberByName) {
  const std::shared_ptr<const LibraryDesc> lib = VexaComLibDescription();
  EXPECT_EQ(lib->libid, LIBID_VexaComLib);
  EXPECT_EQ(lib->major, 5);
  EXPECT_EQ(lib->minor, 1);
  EXPECT_EQ(lib->help, "VexaComLib 5.1 Type Library");
  EXPECT_EQ(lib->coclasses.size(), 95u);
  EXPECT_EQ(lib->enums.size(), 80u);
  size_t dual = 0, dispatch = 0, custom = 0;
  for (const auto& d : lib->interfaces) {
    dual += d.kind == platform::com::InterfaceKind::kDual;
    dispatch += d.kind == platform::com::InterfaceKind::kDispatch;
    custom += d.kind == platform::com::InterfaceKind::kCustom;
    if (!d.IsDispatchable()) continue;
    for (const platform::com::MemberDesc* m : d.AllMembers()) {
      // GetIDsOfNames takes UTF-16 names, so each UTF-8 name is converted first.
      std::u16string name = platform::win::Utf8ToUtf16(m->name);
      LPOLESTR names[] = {name.data()};
      DISPID id = 0;
      EXPECT_EQ(platform::com::DispatchGetIDsOfNames(d, IID_NULL, names, 1, &id), S_OK)
          << d.name << "." << m->name;
      EXPECT_EQ(id, m->dispid) << d.name << "." << m->name;
      EXPECT_NE(m->thunk, nullptr) << d.name << "." << m->name;
    }
  }
  EXPECT_EQ(dual, 94u);
  EXPECT_EQ(dispatch, 1u);
  EXPECT_EQ(custom, 9u);
  // Every class implements the interface named after it (PushURL: IPushURLEvent).
  for (const auto& c : lib->coclasses) {
    const platform::com::InterfaceDesc* d = c.DefaultInterface(false);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->name, c.name == "PushURL" ? "IPushURLEvent" : "I" + c.name);
  }
  // Identifiers clients and registrations know.
  EXPECT_EQ(platform::com::GuidToString(IID_IAAccess), "{32DD7114-B451-11D4-A14A-0010FFFFFF90}");
  EXPECT_EQ(platform::com::GuidToString(CLSID_ACollection), "{EBE149D1-B7A9-11D4-A151-0010FFFFFF90}");
  EXPECT_EQ(platform::com::GuidToString(IID_IAEventNotification2), "{D49E5471-C9D5-11D4-A172-0010FFFFFF90}");
  EXPECT_EQ(lib->FindCoclass(CLSID_ACollection)->help, "ASessions Class");
}

// Each conventions entry must name a class of the library, and only once, since set::insert
// returns false on a repeat. Each library class must then appear exactly once, except
// ASysRedundancy, which never appears.
TEST(TypeLibrary, ConventionsNameEveryClass) {
  const auto lib = VexaComLibDescription();
  size_t count = 0;
  const vexacom::ClassConventions* all = vexacom::AllConventions(&count);
  std::set<std::string> listed;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(lib->FindCoclass(all[i].name), nullptr) << all[i].name;
    EXPECT_TRUE(listed.insert(all[i].name).second) << all[i].name;
  }
  // Every class the library makes follows one of the lists; ASysRedundancy is never made.
  for (const auto& c : lib->coclasses)
    EXPECT_EQ(listed.count(c.name), c.name == "ASysRedundancy" ? 0u : 1u) << c.name;
}

// The module attaches on its first use, which starts the trace from the registry: tests of the
// module keep to a registry of their own.
class ComModule : public ::testing::Test {
 protected:
  vxtest::TempRegistry registry_;
};

// The 13 classes of the creatable table must match creatable library classes by id and name, and
// no other class may be marked creatable. ASession is not among them, so its class object is
// refused. A null out pointer gives E_POINTER.
TEST_F(ComModule, ClassTable) {
  ASSERT_EQ(vexacom::CreatableClasses().size(), 13u);
  const auto lib = VexaComLibDescription();
  for (const auto& c : vexacom::CreatableClasses()) {
    const platform::com::CoclassDesc* d = lib->FindCoclass(*c.clsid);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->name, c.name);
    EXPECT_TRUE(d->creatable) << c.name;
  }
  size_t creatable = 0;
  // The bool adds as 0 or 1.
  for (const auto& d : lib->coclasses) creatable += d.creatable;
  EXPECT_EQ(creatable, 13u);
  // Sessions come only from a logon.
  ComPtr<IClassFactory> factory;
  const CLSID session = lib->FindCoclass("ASession")->clsid;
  EXPECT_EQ(vexacom::ComModule().GetClassObject(session, IID_IClassFactory, factory.PutVoid()),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(vexacom::ComModule().GetClassObject(session, IID_IClassFactory, nullptr), E_POINTER);
}

// The module may unload only while no object is alive: one live collection makes CanUnloadNow
// answer S_FALSE until it is released.
TEST_F(ComModule, CanUnloadNowFollowsObjectsAndLocks) {
  EXPECT_EQ(vexacom::ComModule().CanUnloadNow(), S_OK);
  VARIANT collection;
  VariantInit(&collection);
  ASSERT_EQ(vexacom::MakeCollection({}, nullptr, &collection), S_OK);
  EXPECT_EQ(vexacom::ComModule().CanUnloadNow(), S_FALSE);
  VariantClear(&collection);
  EXPECT_EQ(vexacom::ComModule().CanUnloadNow(), S_OK);
}

// ReportError returns the HRESULT it was given. It leaves error information on the thread with the
// string table's text for the id, the class's versioned script id as source, and the interface id.
TEST_F(ComModule, ErrorsCarryTheStringTableText) {
  const HRESULT hr = vexacom::ReportError("AAccess", IID_IAAccess, 116, static_cast<HRESULT>(0x8004A007u));
  EXPECT_EQ(hr, static_cast<HRESULT>(0x8004A007u));
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
  platform::com::Bstr source, description;
  GUID iid{};
  info->GetSource(source.Out());
  info->GetDescription(description.Out());
  info->GetGUID(&iid);
  EXPECT_EQ(description.Utf8(), "Access has not been connected to ZidoVizu");
  EXPECT_EQ(source.Utf8(), "VexaComLib.AAccess.1");
  EXPECT_EQ(iid, IID_IAAccess);
  // HRESULT 0 stands for 0x80040000 + the text id.
  EXPECT_EQ(vexacom::ReportError("ASession", IID_IASession, 117, 0), static_cast<HRESULT>(0x80040075u));
  // 117 is 0x75, hence 0x80040075. GetErrorInfo takes the information the second call left,
  // clearing it from the thread.
  GetErrorInfo(0, info.ReleaseAndGetAddressOf());
  EXPECT_STREQ(vexacom::StringTableText(109), "AMontorEntries Class");
  EXPECT_STREQ(vexacom::StringTableText(125), "Invalid APC event type\n");
  // Id 126 has no entry, so the lookup gives null.
  EXPECT_EQ(vexacom::StringTableText(126), nullptr);
}

class TraceCapture : public ::testing::Test {
 protected:
  // Same trace setup as the wrapper tests: masks 2, 4, 8 and 16 on, output captured.
  void SetUp() override {
    vexacom::CTrace& t = vexacom::TheTrace();
    ASSERT_EQ(t.Init(nullptr, 0), 1);
    for (int32_t mask : {2, 4, 8, 16}) t.SetTraceProperty(mask, 1, "", "VexaComLib", 1048576, 16);
  }
  platform::win::DebugOutputCapture capture_;
};

// A thrown value of any type becomes E_FAIL plus a line naming class and method; without a throw,
// the callable's result passes through.
TEST_F(TraceCapture, CatchAllLogsTheExceptionLine) {
  const HRESULT hr = vexacom::Guarded("CAAccess", "get_Server", []() -> HRESULT { throw 42; });
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_TRUE(capture_.Contains("Exception in CAAccess::get_Server()")) << capture_.Text();
  EXPECT_EQ(vexacom::Guarded("CAAccess", "Logon", [] { return S_FALSE; }), S_FALSE);
}

TEST_F(TraceCapture, ConstructionAndReleaseLines) {
  VARIANT collection;
  VariantInit(&collection);
  ASSERT_EQ(vexacom::MakeCollection({}, nullptr, &collection), S_OK);
  // The object's first interface sits at its start, so the line names the dispatch pointer's address.
  char expected[64];
  // The address is printed in upper-case hex after "0X", the form the trace line uses.
  std::snprintf(expected, sizeof expected, "Construct CACollection object 0X%lX",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(collection.pdispVal)));
  EXPECT_TRUE(capture_.Contains(expected)) << capture_.Text();
  VariantClear(&collection);
  // Only the prefix of the release line is checked.
  EXPECT_TRUE(capture_.Contains("Release CACollection object 0X")) << capture_.Text();
}

class Deliverable : public ::testing::Test {
 protected:
  // The multithreaded apartment lets CoCreateInstance run in these tests; TearDown frees unused
  // libraries before leaving the apartment.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  vxtest::TempRegistry registry_;
};

TEST_F(Deliverable, LoadingAndUnloadingLosesNothing) {
  // The registration tool loads the module, registers it and unloads it again, in a process of its
  // own that has loaded nothing else; a sanitizer build ends it with a failure if anything was
  // lost on the way.
  auto run = [](const std::string& args) {
    // std::system returns a wait status; a normal exit gives the tool's exit code, and anything
    // else gives -1. Output is discarded.
    const int status = std::system((std::string(VEXA_REGSVR) + " " + args + " > /dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(VEXACOMLIB_SO), 0);
  EXPECT_EQ(run(std::string("-u ") + VEXACOMLIB_SO), 0);
}

// Registers into a registry holding only the standard class keys, then checks ProgIDs, CurVer,
// server path, threading model, type library and Programmable keys, and creates objects from the
// registered module. It then unregisters and requires the classes root to match the snapshot taken
// before registering. AMonitorEntries gets no CurVer, TypeLib or Programmable key.
TEST_F(Deliverable, RegistersItsClassesAndTypeLibrary) {
  vxtest::MakeStandardClassKeys();
  const std::string before = vxtest::ClassesRoot();
  ASSERT_EQ(platform::com::RegisterServerModule(VEXACOMLIB_SO, true), S_OK);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"VexaComLib.AsyncCmdResultEvent", &clsid), S_OK);
  EXPECT_EQ(platform::com::GuidToString(clsid), "{60088BEB-257E-42D4-A3F2-3A9150AAE956}");
  ASSERT_EQ(CLSIDFromProgID(u"VexaComLib.AAccess.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_AAccess);
  EXPECT_EQ(ClassesValue("VexaComLib.AAccess\\CurVer").value_or(""), "VexaComLib.AAccess.1");
  EXPECT_EQ(ClassesValue("VexaComLib.AAccess").value_or(""), "AAccess Class");
  EXPECT_FALSE(ClassesKey("VexaComLib.AMonitorEntries\\CurVer"));
  const std::string access = "CLSID\\" + platform::com::GuidToString(CLSID_AAccess);
  EXPECT_EQ(ClassesValue(access + "\\InprocServer32").value_or(""), VEXACOMLIB_SO);
  EXPECT_EQ(ClassesValue(access + "\\InprocServer32", "ThreadingModel").value_or(""), "Both");
  EXPECT_EQ(ClassesValue(access + "\\TypeLib").value_or(""), "{32DD7108-B451-11D4-A14A-0010FFFFFF90}");
  EXPECT_TRUE(ClassesKey(access + "\\Programmable"));
  const std::string monitor = "CLSID\\" + platform::com::GuidToString(CLSID_AMonitorEntries);
  EXPECT_FALSE(ClassesKey(monitor + "\\TypeLib"));
  EXPECT_FALSE(ClassesKey(monitor + "\\Programmable"));
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadRegTypeLib(LIBID_VexaComLib, 5, 1, 0, lib.GetAddressOf()), S_OK);
  // One type info per class, interface and enum: 95 + 104 + 80.
  EXPECT_EQ(lib->GetTypeInfoCount(), 95u + 104u + 80u);
  // The access object is made by its script id from the registered module.
  ASSERT_EQ(CLSIDFromProgID(u"VexaComLib.AAccess", &clsid), S_OK);
  {
    // The scope releases the object before the module is unregistered below; an access object with
    // no settings reports port 10025.
    ComPtr<IAAccess> access;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAAccess, access.PutVoid()), S_OK);
    LONG port = 0;
    EXPECT_EQ(access->get_Port(&port), S_OK);
    EXPECT_EQ(port, 10025);
  }
  // The lists a client fills are made by class id from the registered module.
  {
    ComPtr<IAMonitorEntries> monitor;
    ASSERT_EQ(CoCreateInstance(CLSID_AMonitorEntries, nullptr, CLSCTX_INPROC_SERVER, IID_IAMonitorEntries,
                               monitor.PutVoid()),
              S_OK);
    LONG index = -1;
    // The first entry added to an empty list gets index 0.
    EXPECT_EQ(monitor->AddEntry(101, VARIANT_TRUE, &index), S_OK);
    EXPECT_EQ(index, 0);
    ComPtr<IARTMEntries> rtm;
    ASSERT_EQ(CoCreateInstance(CLSID_ARTMEntries, nullptr, CLSCTX_INPROC_SERVER, IID_IARTMEntries, rtm.PutVoid()),
              S_OK);
  }

  ASSERT_EQ(platform::com::RegisterServerModule(VEXACOMLIB_SO, false), S_OK);
  EXPECT_FALSE(ClassesKey(access));
  EXPECT_FALSE(ClassesKey("VexaComLib.AAccess"));
  EXPECT_FALSE(ClassesKey("VexaComLib.AAccess.1"));
  // The shared CLSID key stays; only the module's own keys go.
  EXPECT_TRUE(ClassesKey("CLSID"));
  EXPECT_EQ(LoadRegTypeLib(LIBID_VexaComLib, 5, 1, 0, lib.ReleaseAndGetAddressOf()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(vxtest::ClassesRoot(), before);
}

// objcopy removes the embedded type library section from a copy, and the test is skipped if it
// cannot run. LoadTypeLib on the copy then fails, so RegisterModuleTypeLib can only succeed from
// the .tlb beside it, whose path the registration records under the linux64 key.
TEST_F(Deliverable, TypeLibraryFromTheFileBesideAModuleWithoutOne) {
  // A copy of the module without its built-in type library, with VexaComLib.tlb beside it.
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(registry_.dir()) / "module";
  fs::create_directories(dir);
  const fs::path copy = dir / "VexaComLib.so";
  // Both paths are single-quoted for the shell.
  const std::string strip =
      "objcopy --remove-section vx_typelib '" + std::string(VEXACOMLIB_SO) + "' '" + copy.string() + "'";
  if (std::system(strip.c_str()) != 0) GTEST_SKIP() << "objcopy is not available";
  fs::copy_file(fs::path(VEXACOMLIB_SO).parent_path() / "VexaComLib.tlb", dir / "VexaComLib.tlb");
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLib(platform::win::Utf8ToUtf16(copy.string()).c_str(), lib.GetAddressOf()),
            TYPE_E_CANTLOADLIBRARY);
  // What DllRegisterServer does after the class scripts.
  ASSERT_EQ(platform::com::RegisterModuleTypeLib(copy.string()), S_OK);
  ASSERT_EQ(LoadRegTypeLib(LIBID_VexaComLib, 5, 1, 0, lib.GetAddressOf()), S_OK);
  EXPECT_EQ(lib->GetTypeInfoCount(), 95u + 104u + 80u);
  EXPECT_EQ(ClassesValue("TypeLib\\{32DD7108-B451-11D4-A14A-0010FFFFFF90}\\5.1\\0\\linux64").value_or(""),
            (dir / "VexaComLib.tlb").string());
}

}  // namespace
