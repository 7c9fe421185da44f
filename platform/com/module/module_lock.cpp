// The lock count of one module. This file is linked into every module (each shared object and the
// program) on its own, so each counts its own objects and server locks.
#include <atomic>

#include "platform/com/object.h"

namespace platform::com {
namespace {
std::atomic<long> g_locks{0};
}  // namespace

long ModuleLock() { return g_locks.fetch_add(1) + 1; }
long ModuleUnlock() { return g_locks.fetch_sub(1) - 1; }
long ModuleLockCount() { return g_locks.load(); }

}  // namespace platform::com
