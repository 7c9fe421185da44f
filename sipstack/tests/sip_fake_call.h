// A call as the message code sees it, and a call directory, for tests.
#pragma once

#include <string>

#include "SipEvt.h"

// Stands in for a live call: each accessor returns a public field that the test sets directly, so
// a test shapes the call before passing it to the code under test.
struct FakeCall : public CSipCallLink {
  CAString callId, remoteTag, localTag;
  bool remoteTagSet = false, localTagSet = false;
  CAString rDisplay, rUri, rUser;
  std::string rHost;
  CAString lDisplay, lUri, lUser;
  std::string lHost;
  bool overlap = false, contactCached = false;
  CAString cDisplay, cUri, cUser;
  std::string cHost;
  uint16_t cPort = 0;
  SipStrList recordRoute, routeSet;

  const CAString& LinkCallId() const override { return callId; }
  bool LinkRemoteTagSet() const override { return remoteTagSet; }
  const CAString& LinkRemoteTag() const override { return remoteTag; }
  bool LinkLocalTagSet() const override { return localTagSet; }
  const CAString& LinkLocalTag() const override { return localTag; }
  // The party views point into this object's own fields, so they stay valid only while the
  // FakeCall lives and its host strings are not reassigned.
  SipPartyView LinkRemoteParty() const override { return {&rDisplay, &rUri, &rUser, rHost.c_str()}; }
  SipPartyView LinkLocalParty() const override { return {&lDisplay, &lUri, &lUser, lHost.c_str()}; }
  bool IsOverlapReceiving() const override { return overlap; }
  bool LinkContactCached() const override { return contactCached; }
  SipPartyView LinkContact(uint16_t* port) const override {
    // Writes the port only when the caller passes somewhere to put it; a null pointer just skips
    // it.
    if (port != nullptr) *port = cPort;
    return {&cDisplay, &cUri, &cUser, cHost.c_str()};
  }
  const SipStrList& LinkRecordRoute() const override { return recordRoute; }
  SipStrList& LinkRouteSet() override { return routeSet; }
};

struct FakeDirectory : public ISipCallDirectory {
  uint32_t localAddr = 0;
  CSipCallLink* call = nullptr;
  bool stdRouteSet = false;
  int lookups = 0;
  uint32_t LocalAddr() override { return localAddr; }
  // Ignores the event: each lookup is counted and returns whatever call the test stored, which is
  // null by default.
  CSipCallLink* FindCall(CSipEvt*) override {
    ++lookups;
    return call;
  }
  bool GetStdRouteSet() override { return stdRouteSet; }
};

// Installs a directory for the lifetime of a scope.
struct ScopedDirectory {
  explicit ScopedDirectory(ISipCallDirectory* d) { SetSipCallDirectory(d); }
  // Clears the directory rather than restoring the previous one, so nested scopes leave no
  // directory installed once the inner one ends.
  ~ScopedDirectory() { SetSipCallDirectory(nullptr); }
};
