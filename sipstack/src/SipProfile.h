// Which deliverable this copy of the stack runs in. The service provider and the softphone core
// link the same stack and differ in a few points (CANCEL resends, the start-up result of a port
// that cannot be taken). The owner sets the profile once at start, before the call manager's Init;
// the default is the provider's.
#pragma once
#include <cstdint>

enum class SipBuildProfile : int32_t { kProvider = 0, kSoftphone = 1 };

void SipSetBuildProfile(SipBuildProfile profile);
SipBuildProfile SipGetBuildProfile();
inline bool SipIsSoftphoneBuild() { return SipGetBuildProfile() == SipBuildProfile::kSoftphone; }
