/*
 * Keeps the build profile in an atomic with relaxed loads and stores, starting as the provider's.
 */
#include "SipProfile.h"

#include <atomic>

namespace {
std::atomic<SipBuildProfile> g_Profile{SipBuildProfile::kProvider};
}

void SipSetBuildProfile(SipBuildProfile profile) { g_Profile.store(profile, std::memory_order_relaxed); }
SipBuildProfile SipGetBuildProfile() { return g_Profile.load(std::memory_order_relaxed); }
