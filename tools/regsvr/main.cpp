// vexa-regsvr: registers or unregisters an in-process server.
//
//   vexa-regsvr [-u] [-s] MODULE.so
//
// Loads the module, attaches it and runs its DllRegisterServer (or, with -u, DllUnregisterServer).
// Prints the outcome unless -s is given; the exit code is 0 on success, else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/activation.h"

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  std::string module;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      unregister = true;
    } else if (std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "/s") == 0) {
      silent = true;
    } else if (module.empty()) {
      module = argv[i];
    } else {
      module.clear();
      break;
    }
  }
  if (module.empty()) {
    std::fprintf(stderr, "usage: vexa-regsvr [-u] [-s] MODULE.so\n");
    return 2;
  }
  // A module is found by its absolute path, which is also what registration records.
  if (module[0] != '/') {
    char* full = realpath(module.c_str(), nullptr);
    if (full != nullptr) {
      module = full;
      std::free(full);
    }
  }
  const HRESULT hr = platform::com::RegisterServerModule(module, !unregister);
  if (!silent) {
    if (SUCCEEDED(hr)) {
      std::printf("%s in %s succeeded.\n", unregister ? "DllUnregisterServer" : "DllRegisterServer", module.c_str());
    } else {
      std::printf("%s in %s failed: 0x%08X\n", unregister ? "DllUnregisterServer" : "DllRegisterServer",
                  module.c_str(), static_cast<unsigned>(hr));
    }
    // Out at once: what runs at exit (a leak check, a module's last cleanup) may end the process
    // without flushing a redirected output.
    std::fflush(stdout);
  }
  return SUCCEEDED(hr) ? 0 : 1;
}
