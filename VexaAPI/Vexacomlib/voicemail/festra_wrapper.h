// CFestraWrapper: the voice-mail client library Festra.so, loaded at run time from the folder of
// this library, its exports bound by name and every call but the path request made under one
// lock. A missing library or export makes each call through it log "%s is NULL." and return
// E_NOTIMPL.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "festra/vmif.h"
#include "platform/com/types.h"

namespace vexacom {

class CFestraWrapper {
 public:
  // Loads Festra.so from the folder of the module that holds this code.
  CFestraWrapper();
  // Loads Festra.so from `directory`.
  explicit CFestraWrapper(const std::string& directory);
  // Ends the connection (only one this wrapper made: the library holds one connection per
  // process, which may belong to another wrapper) and unloads the library. The lock is not held while the library's
  // receive thread ends, since that thread may be inside a callback waiting for a wrapper call;
  // from then on such calls fail at once.
  virtual ~CFestraWrapper();
  // What the destructor does, for an owner whose callbacks may still use the wrapper meanwhile:
  // afterwards every call fails and nothing of the library runs any more. It waits for the
  // library's receive thread: never call it from within one of the library's callbacks, nor from
  // a thread such a callback waits for. The library is never unmapped once loaded (it is linked
  // so), so a close on a thread of its own may also run while the process exits.
  void Close();
  CFestraWrapper(const CFestraWrapper&) = delete;
  CFestraWrapper& operator=(const CFestraWrapper&) = delete;

  // Each returns the export's result (0 or -1), E_NOTIMPL when it is not bound, E_FAIL once the
  // wrapper is closing.
  HRESULT SetVersion(int32_t version);
  HRESULT Connect(const VMIFConnectBlock* block);
  HRESULT MsgList(VMIFListBlock* block, const char* extension);
  HRESULT MsgData(VMIFDataBlock* block, const char* extension, int32_t save);
  HRESULT MsgDataCancel(VMIFDataBlock* block);
  HRESULT DeleteMsg(const char* fileName, const char* extension);
  // Without the lock: the library only decodes the name, and a list entry on the receive thread
  // must not wait behind a path request that waits for that very thread.
  HRESULT MsgInfo(const char* fileName, VMIFMsgInfo* info);
  // The path request waits (up to the library's path time) for an answer that the library's
  // receive thread reads, and the callbacks on that thread make wrapper calls of their own (news
  // of new data asks for the list). So it does not hold the lock while it waits: path requests
  // wait only for each other, and the library stays loaded until none is under way. Close ends a
  // request still waiting at once (its answer can no longer come).
  HRESULT GetFileName(const char* fileName, char* out, int32_t outSize, const char* extension);
  HRESULT ChangeToSaveMsg(const char* fileName, const char* extension);
  HRESULT MonitorWg(const char* workgroup);

  // The id table of the loaded library, for the callbacks and user values of the blocks; null
  // when nothing was loaded.
  const VmifIds* Ids() const { return ids_.get(); }
  // The folder of the module that holds this code.
  static std::string ModuleDirectory();

 private:
  struct Exports {
    decltype(&VMIFSetVersion) SetVersion = nullptr;
    decltype(&VMIFconnect) connect = nullptr;
    decltype(&VMIFdisconnect) disconnect = nullptr;
    decltype(&VMIFmsglist) msglist = nullptr;
    decltype(&VMIFmsglistCancel) msglistCancel = nullptr;
    decltype(&VMIFmsgdata) msgdata = nullptr;
    decltype(&VMIFmsgdataCancel) msgdataCancel = nullptr;
    decltype(&VMIFdeletemsg) deletemsg = nullptr;
    decltype(&VMIFmsginfo) msginfo = nullptr;
    decltype(&VMIFgetfilename) getfilename = nullptr;
    decltype(&VMIFchangeToSaveMsg) changeToSaveMsg = nullptr;
    decltype(&VMIFMonitorWg) MonitorWg = nullptr;
  };

  void Load(const std::string& directory);
  template <typename F, typename... A>
  HRESULT Call(F Exports::*fn, const char* name, A... args);

  void* module_ = nullptr;
  Exports x_;
  std::unique_ptr<VmifIds> ids_;
  std::recursive_mutex lock_;  // a VMIF call may call back into the wrapper on the same thread
  std::mutex pathMu_;          // one path request at a time
  int pathsUnderWay_ = 0;      // under lock_
  std::condition_variable_any pathsEnded_;
  bool closing_ = false;
  bool connected_ = false;  // this wrapper's Connect succeeded
  std::atomic<bool> unloaded_{false};
};

}  // namespace vexacom
