/*
 * Loads Festra.so with dlopen, looks up each named export into x_ with dlsym, and forwards the
 * wrapper's methods to those exports. Most methods go through Call, which holds the recursive
 * lock_ across the export. Call returns E_FAIL once closing_ is set and E_NOTIMPL for an export
 * that was not found. Connect records connected_, so Close disconnects only a connection this
 * wrapper made. GetFileName runs its export outside lock_ and counts itself in pathsUnderWay_, and
 * Close waits for that count to reach zero before dlclose. MsgInfo checks only the atomic
 * unloaded_.
 */
#include "voicemail/festra_wrapper.h"

#include <dlfcn.h>

#include "com_object.h"
#include "trace.h"

namespace vexacom {

std::string CFestraWrapper::ModuleDirectory() {
  // dladdr on one of this class's own functions names the shared object that holds this code; for
  // a path like a/b/lib.so the result is a/b. The result is "." when the lookup fails or the name
  // has no slash.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&CFestraWrapper::ModuleDirectory), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

CFestraWrapper::CFestraWrapper() : CFestraWrapper(ModuleDirectory()) {}

CFestraWrapper::CFestraWrapper(const std::string& directory) {
  // Any exception from Load is only traced. The wrapper then works with whatever was bound, so
  // each call through an unbound export returns E_NOTIMPL.
  try {
    Load(directory);
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CFestraWrapper Construction Failed.");
  }
}

void CFestraWrapper::Load(const std::string& directory) {
  // By its full path; Treswin.so beside it is found through the library's own run path, so
  // neither the working directory nor PATH changes.
  module_ = dlopen((directory + "/Festra.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // Without the library every export stays null and ids_ stays null.
  if (module_ == nullptr) return;
  // The dlsym result is cast to the field's own function pointer type; a name that is not found
  // leaves the field null.
  auto bind = [this](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(module_, name)); };
  bind(x_.SetVersion, "VMIFSetVersion");
  bind(x_.connect, "VMIFconnect");
  bind(x_.disconnect, "VMIFdisconnect");
  bind(x_.msglist, "VMIFmsglist");
  bind(x_.msglistCancel, "VMIFmsglistCancel");
  bind(x_.msgdata, "VMIFmsgdata");
  bind(x_.msgdataCancel, "VMIFmsgdataCancel");
  bind(x_.deletemsg, "VMIFdeletemsg");
  bind(x_.msginfo, "VMIFmsginfo");
  bind(x_.getfilename, "VMIFgetfilename");
  bind(x_.changeToSaveMsg, "VMIFchangeToSaveMsg");
  bind(x_.MonitorWg, "VMIFMonitorWg");
  // The id table is built from any one bound export: connect if it was found, otherwise a fresh
  // lookup of VMIFSetVersion. With neither, Ids() returns null.
  const void* any = x_.connect ? reinterpret_cast<const void*>(x_.connect) : dlsym(module_, "VMIFSetVersion");
  if (any != nullptr) ids_ = std::make_unique<VmifIds>(any);
}

CFestraWrapper::~CFestraWrapper() { Close(); }

void CFestraWrapper::Close() {
  decltype(&VMIFdisconnect) disconnect;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A second Close, for example the destructor after an explicit Close, returns at once;
    // closing_ also makes every later Call and GetFileName fail.
    if (closing_) return;
    closing_ = true;
    // The pointer is copied under the lock so that disconnect can run after the lock is released.
    disconnect = x_.disconnect;
  }
  if (disconnect == nullptr) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "%s is NULL.", "VMIFdisconnect");
  } else if (connected_) {
    disconnect();  // ends and joins the receive thread; another wrapper's connection stays
  }
  // condition_variable_any releases lock_ while it waits, so a GetFileName that is still finishing
  // can take the lock to decrement its count.
  std::unique_lock<std::recursive_mutex> guard(lock_);  // a call still under way ends first
  pathsEnded_.wait(guard, [this] { return pathsUnderWay_ == 0; });
  // Set before dlclose so that MsgInfo, which takes no lock, refuses from here on.
  unloaded_ = true;
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
}

template <typename F, typename... A>
HRESULT CFestraWrapper::Call(F Exports::*fn, const char* name, A... args) {
  // Recursive, so an export that calls back into the wrapper on the same thread can enter Call
  // again without deadlock.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (closing_) return E_FAIL;
  if (x_.*fn == nullptr) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "%s is NULL.", name);
    return E_NOTIMPL;
  }
  return (x_.*fn)(args...);
}

HRESULT CFestraWrapper::SetVersion(int32_t version) { return Call(&Exports::SetVersion, "VMIFSetVersion", version); }
HRESULT CFestraWrapper::Connect(const VMIFConnectBlock* block) {
  // Holding lock_ here makes the call and the update of connected_ one step with respect to Close;
  // Call locks the same recursive mutex again.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const HRESULT hr = Call(&Exports::connect, "VMIFconnect", block);
  if (hr == 0) connected_ = true;
  return hr;
}
HRESULT CFestraWrapper::MsgList(VMIFListBlock* block, const char* extension) {
  return Call(&Exports::msglist, "VMIFmsglist", block, extension);
}
HRESULT CFestraWrapper::MsgData(VMIFDataBlock* block, const char* extension, int32_t save) {
  return Call(&Exports::msgdata, "VMIFmsgdata", block, extension, save);
}
HRESULT CFestraWrapper::MsgDataCancel(VMIFDataBlock* block) {
  return Call(&Exports::msgdataCancel, "VMIFmsgdataCancel", block);
}
HRESULT CFestraWrapper::DeleteMsg(const char* fileName, const char* extension) {
  return Call(&Exports::deletemsg, "VMIFdeletemsg", fileName, extension);
}
HRESULT CFestraWrapper::MsgInfo(const char* fileName, VMIFMsgInfo* info) {
  // The pointer is set at construction and the library stays loaded until the receive thread
  // has ended, so no lock is needed to use it.
  if (unloaded_) return E_FAIL;
  if (x_.msginfo == nullptr) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "%s is NULL.", "VMIFmsginfo");
    return E_NOTIMPL;
  }
  return x_.msginfo(fileName, info);
}
HRESULT CFestraWrapper::GetFileName(const char* fileName, char* out, int32_t outSize, const char* extension) {
  HRESULT hr;
  {
    // pathMu_ lets only one path request run at a time. lock_ is held only to read the pointer and
    // to count the request, never while the export waits.
    std::lock_guard<std::mutex> one(pathMu_);
    decltype(&VMIFgetfilename) getfilename;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (closing_) return E_FAIL;
      getfilename = x_.getfilename;
      if (getfilename == nullptr) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "%s is NULL.", "VMIFgetfilename");
        return E_NOTIMPL;
      }
      // Counted before lock_ is released, so Close cannot unload the library between this point
      // and the call below.
      ++pathsUnderWay_;
    }
    hr = getfilename(fileName, out, outSize, extension);
  }
  // The last use of the wrapper here: Close may unload the library as soon as this is seen.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only the last request to finish wakes Close.
  if (--pathsUnderWay_ == 0) pathsEnded_.notify_all();
  return hr;
}
HRESULT CFestraWrapper::ChangeToSaveMsg(const char* fileName, const char* extension) {
  return Call(&Exports::changeToSaveMsg, "VMIFchangeToSaveMsg", fileName, extension);
}
HRESULT CFestraWrapper::MonitorWg(const char* workgroup) {
  return Call(&Exports::MonitorWg, "VMIFMonitorWg", workgroup);
}

}  // namespace vexacom
