// Registration and creation through the registry with the toy modules: register, create by ProgID,
// unregister, unload; the type library from the module or from the ".tlb" beside it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/automation.h"
#include "platform/com/registrar.h"
#include "platform/com/typeinfo.h"
#include "platform/win/codepage.h"
#include "platform/win/registry.h"
#include "temp_registry.h"
#include "toy_objects.h"

namespace {

using platform::com::ComPtr;
using platform::com::Variant;

// Registry reads and writes of the test, under HKEY_CLASSES_ROOT.
namespace reg {
// Reads a REG_SZ value, the key's default value when `name` is null, and gives nullopt when the
// key will not open, the query fails or the stored type is anything but REG_SZ.
std::optional<std::string> GetString(HKEY root, const std::string& path, const char* name = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  // The buffer is zeroed and the size passed is one byte short, so the last byte stays zero and
  // the std::string copy always stops at a terminator, even for stored data without one.
  char data[1024] = {};
  DWORD size = sizeof data - 1, type = 0;
  const LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(data);
}
// Opens the key for reading only to learn whether it is there, and closes it again at once.
bool KeyExists(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}
// The size written counts the terminating zero. An ASSERT inside this void helper returns only
// from the helper, so a failed create leaves the calling test running.
void SetString(HKEY root, const std::string& path, const char* name, const std::string& text) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(k);
}
}  // namespace reg

// RTLD_NOLOAD makes dlopen hand back a handle only for a module already in the process, without
// loading it; the dlclose drops the reference that this probe added, so the check itself never
// keeps the module loaded.
bool Loaded(const char* module) {
  void* h = dlopen(module, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Each test runs inside a multithreaded apartment entered in SetUp; TearDown frees unused modules
// before it leaves the apartment.
class Activation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  vxtest::TempRegistry registry_;
};

TEST_F(Activation, RegisterCreateUnregisterUnload) {
  CLSID clsid{};
  // Nothing is registered yet, so the ProgID is unknown.
  EXPECT_EQ(CLSIDFromProgID(u"ToyLib.Toy", &clsid), CO_E_CLASSSTRING);
  ASSERT_EQ(platform::com::RegisterServerModule(TOY_SERVER_SO, true), S_OK);

  const std::string key = "CLSID\\" + platform::com::GuidToString(CLSID_Toy);
  // Registration records the module path, the "Both" threading model, the CurVer link to the
  // versioned ProgID and a Programmable key.
  EXPECT_EQ(reg::GetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32").value_or(""), TOY_SERVER_SO);
  EXPECT_EQ(reg::GetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel").value_or(""),
            "Both");
  EXPECT_EQ(reg::GetString(HKEY_CLASSES_ROOT, "ToyLib.Toy\\CurVer").value_or(""), "ToyLib.Toy.1");
  EXPECT_TRUE(reg::KeyExists(HKEY_CLASSES_ROOT, key + "\\Programmable"));

  // The version-independent ProgID resolves; so does one that has only CurVer.
  ASSERT_EQ(CLSIDFromProgID(u"ToyLib.Toy", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Toy);
  // A ProgID key that holds only CurVer is followed to the versioned ProgID it names.
  reg::SetString(HKEY_CLASSES_ROOT, "ToyLib.Alias\\CurVer", nullptr, "ToyLib.Toy.1");
  ASSERT_EQ(CLSIDFromProgID(u"ToyLib.Alias", &clsid), S_OK);
  LPOLESTR progId = nullptr;
  // The name handed back is the versioned ProgID, allocated for the caller, who frees it with
  // CoTaskMemFree.
  ASSERT_EQ(ProgIDFromCLSID(CLSID_Toy, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"ToyLib.Toy.1");
  CoTaskMemFree(progId);

  {
    // Scoped so that the object is released at the block's end, before the module is asked to
    // unload.
    ComPtr<IDispatch> toy;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, toy.PutVoid()), S_OK);
    EXPECT_EQ(platform::com::CallMethod(toy.Get(), u"Add", {Variant(20), Variant(22)}).value.Get().lVal, 42);
    ComPtr<IUnknown> outer;
    // Asking for aggregation with a non-null outer is refused.
    EXPECT_EQ(CoCreateInstance(clsid, toy.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, outer.PutVoid()),
              CLASS_E_NOAGGREGATION);
    // Only an in-process server is registered, so a local-server request finds no class.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, outer.PutVoid()),
              REGDB_E_CLASSNOTREG);
    // Objects alive keep the module.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded(TOY_SERVER_SO));
  }
  // A class factory held with a server lock keeps it too.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.PutVoid()),
            S_OK);
  // After the lock is taken the factory is released, so no object is left alive and only the lock
  // holds the module.
  factory->LockServer(TRUE);
  factory.Reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(Loaded(TOY_SERVER_SO));
  // The lock is given back through a second class object; after that release nothing holds the
  // module.
  ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.PutVoid()),
            S_OK);
  factory->LockServer(FALSE);
  factory.Reset();

  ASSERT_EQ(platform::com::RegisterServerModule(TOY_SERVER_SO, false), S_OK);
  // Unregistering removes the class key and both ProgID keys but keeps the shared CLSID parent.
  EXPECT_FALSE(reg::KeyExists(HKEY_CLASSES_ROOT, key));
  EXPECT_FALSE(reg::KeyExists(HKEY_CLASSES_ROOT, "ToyLib.Toy"));
  EXPECT_FALSE(reg::KeyExists(HKEY_CLASSES_ROOT, "ToyLib.Toy.1"));
  EXPECT_TRUE(reg::KeyExists(HKEY_CLASSES_ROOT, "CLSID"));  // kept
  EXPECT_EQ(CLSIDFromProgID(u"ToyLib.Toy", &clsid), CO_E_CLASSSTRING);

  CoFreeUnusedLibraries();
  // With no object, factory or lock left, the module is unloaded.
  EXPECT_FALSE(Loaded(TOY_SERVER_SO));
}

TEST_F(Activation, TypeLibraryFromTheModuleOrTheFileBesideIt) {
  // The server module carries its own type library, while the bare one is expected to have a .tlb
  // file beside it.
  for (const char* module : {TOY_SERVER_SO, TOY_BARE_SO}) {
    ASSERT_EQ(platform::com::RegisterServerModule(module, true), S_OK) << module;
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadRegTypeLib(LIBID_ToyLib, 1, 0, 0, lib.GetAddressOf()), S_OK) << module;
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_Toy, coclass.GetAddressOf()), S_OK);
    // The class's default source interface, as a container finds its events.
    INT flags = 0;
    HREFTYPE ref = 0;
    // The test expects implemented type 2 of the coclass to carry the default and source flags.
    ASSERT_EQ(coclass->GetImplTypeFlags(2, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    ASSERT_EQ(coclass->GetRefTypeOfImplType(2, &ref), S_OK);
    ComPtr<ITypeInfo> events;
    ASSERT_EQ(coclass->GetRefTypeInfo(ref, events.GetAddressOf()), S_OK);
    platform::com::Bstr name;
    events->GetDocumentation(DISPID_UNKNOWN, name.Out(), nullptr, nullptr, nullptr);
    EXPECT_EQ(name.View(), u"_IToyEvents");
    const std::string path =
        reg::GetString(HKEY_CLASSES_ROOT,
                       "TypeLib\\" + platform::com::GuidToString(LIBID_ToyLib) + "\\1.0\\0\\linux64")
            .value_or("");
    const std::string bare(TOY_BARE_SO);
    // For the bare module the registered path is its own path with the last three characters
    // swapped for ".tlb", for example "/x/Bare.so" becoming "/x/Bare.tlb".
    EXPECT_EQ(path, module == bare ? bare.substr(0, bare.size() - 3) + ".tlb" : std::string(module));
    ASSERT_EQ(platform::com::RegisterServerModule(module, false), S_OK);
    // ReleaseAndGetAddressOf drops the library loaded earlier before the failed lookup writes to
    // it.
    EXPECT_EQ(LoadRegTypeLib(LIBID_ToyLib, 1, 0, 0, lib.ReleaseAndGetAddressOf()), TYPE_E_LIBNOTREGISTERED);
  }
  // The bare module has no type library of its own.
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLib(platform::win::Utf8ToUtf16(TOY_BARE_SO).c_str(), lib.GetAddressOf()),
            TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(u"/nonexistent.tlb", lib.GetAddressOf()), TYPE_E_CANTLOADLIBRARY);
}

TEST_F(Activation, LoaderFailures) {
  ComPtr<IUnknown> object;
  // With an empty registry the class is not registered at all.
  EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
            REGDB_E_CLASSNOTREG);
  const std::string key = "CLSID\\" + platform::com::GuidToString(CLSID_Toy) + "\\InprocServer32";
  reg::SetString(HKEY_CLASSES_ROOT, key, nullptr, "/nonexistent/Toy.so");
  // A registered path to a missing file fails as a module that cannot be found.
  EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
            CO_E_DLLNOTFOUND);
  // A module whose attach fails is not used.
  reg::SetString(HKEY_CLASSES_ROOT, key, nullptr, TOY_SERVER_SO);
  // The last argument 1 overwrites any earlier value of the variable.
  setenv("VX_TOY_ATTACH_FAIL", "1", 1);
  EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
            CO_E_DLLNOTFOUND);
  unsetenv("VX_TOY_ATTACH_FAIL");
  // The module whose attach failed is not left in the process.
  EXPECT_FALSE(Loaded(TOY_SERVER_SO));
  // The class table answers only its classes.
  EXPECT_EQ(
      CoGetClassObject(CLSID_ToyPart, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, object.PutVoid()),
      REGDB_E_CLASSNOTREG);
  // Now the module loads, but its class table does not hold ToyPart, which gives a different error
  // from the unregistered case.
  reg::SetString(HKEY_CLASSES_ROOT,
                 "CLSID\\" + platform::com::GuidToString(CLSID_ToyPart) + "\\InprocServer32", nullptr,
                 TOY_SERVER_SO);
  EXPECT_EQ(
      CoGetClassObject(CLSID_ToyPart, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, object.PutVoid()),
      CLASS_E_CLASSNOTAVAILABLE);
  // The real class still works after those failures, since its key points at the real module
  // again.
  EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()), S_OK);
}

TEST_F(Activation, ClassesRegisteredInTheProcessComeFirst) {
  // A factory of the program stands in for the module's class.
  class Factory : public platform::com::ObjectRoot<IClassFactory> {
   public:
    // The outer object is ignored, and each call makes a ToyPart, which the test later tells apart
    // from a real Toy by the missing IToyEx.
    HRESULT CreateInstance(IUnknown*, REFIID iid, void** out) override {
      return platform::com::CreateInstance<toy::CToyPart>(iid, out);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
  };
  ComPtr<platform::com::ComObject<Factory>> factory;
  ASSERT_EQ(platform::com::CreateObject(&factory), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Toy, factory->GetUnknown(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  ComPtr<IToy> toy;
  EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IToy, toy.PutVoid()), S_OK);
  ComPtr<IToyEx> ex;
  EXPECT_EQ(toy.As(&ex), E_NOINTERFACE);  // a ToyPart
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // The cookie is valid only once; revoking it a second time is refused.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
}

// A plain test without the fixture, so this thread never entered an apartment.
TEST(ActivationThread, NeedsAnApartment) {
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
            CO_E_NOTINITIALIZED);
}

}  // namespace
