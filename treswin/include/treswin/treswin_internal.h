// Seams of the socket handle library for its own tests (not exported from Treswin.so).
#pragma once

#include <cstddef>
#include <cstdint>

namespace treswin {

// Looks a host name up; true with the first IPv4 address in host order. May block for as long
// as it likes: TSWNAddrtoDWORD runs it on a worker thread and waits only until its deadline.
using Resolver = bool (*)(const char* name, uint32_t* address);
// Installs a resolver (nullptr restores the system's) and returns the previous one.
Resolver SetResolver(Resolver resolver);

// Number of handles currently in the table.
size_t LiveHandleCount();
// Number of host-name lookups whose worker thread has not finished yet.
size_t RunningLookups();
// Waits until every host-name lookup's thread has ended, however long the lookups take; the
// library's unload does so, since those threads run its code.
void WaitForLookups();

}  // namespace treswin
