// A host's binding of CantivoCoreDLL.so: loads it by path and binds the eleven exports by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include "cantivo/CantivoCore.h"

// Holds the library handle and one typed pointer per export; each pointer's type comes from the
// matching declaration in CantivoCore.h, so a changed signature there changes the binding type
// here as well.
struct CantivoApi {
  void* lib = nullptr;
  decltype(&DLLInitialize) Initialize = nullptr;
  decltype(&DLLUninitialize) Uninitialize = nullptr;
  decltype(&DLLMakeCall) MakeCall = nullptr;
  decltype(&DLLAnswerCall) AnswerCall = nullptr;
  decltype(&DLLDropCall) DropCall = nullptr;
  decltype(&DLLRejectCall) RejectCall = nullptr;
  decltype(&DLLSendDigits) SendDigits = nullptr;
  decltype(&DLLRingEP) RingEP = nullptr;
  decltype(&DLLSetConfig) SetConfig = nullptr;
  decltype(&DLLGetConfig) GetConfig = nullptr;
  decltype(&DLLSIPKARegister) SIPKARegister = nullptr;

  // Loads the core and binds every export: "" when all are there, else what went wrong.
  std::string Load(const std::string& path) {
    // RTLD_NOW resolves every symbol of the library at load time, so a library with unresolved
    // symbols fails here and not at its first call; RTLD_LOCAL keeps its symbols out of other
    // libraries' lookups.
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      return "cannot load " + path + ": " + (why != nullptr ? why : "?");
    }
    // Binding goes on past a missing export, so the error text names every absent one, e.g. "
    // DLLRingEP DLLGetConfig"; pointers already bound stay set even then.
    std::string missing;
    Bind(Initialize, "DLLInitialize", missing);
    Bind(Uninitialize, "DLLUninitialize", missing);
    Bind(MakeCall, "DLLMakeCall", missing);
    Bind(AnswerCall, "DLLAnswerCall", missing);
    Bind(DropCall, "DLLDropCall", missing);
    Bind(RejectCall, "DLLRejectCall", missing);
    Bind(SendDigits, "DLLSendDigits", missing);
    Bind(RingEP, "DLLRingEP", missing);
    Bind(SetConfig, "DLLSetConfig", missing);
    Bind(GetConfig, "DLLGetConfig", missing);
    Bind(SIPKARegister, "DLLSIPKARegister", missing);
    return missing.empty() ? "" : "missing exports:" + missing;
  }

 private:
  template <typename F>
  void Bind(F*& f, const char* name, std::string& missing) {
    f = reinterpret_cast<F*>(dlsym(lib, name));
    if (f == nullptr) missing += std::string(" ") + name;
  }
};
