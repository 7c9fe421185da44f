// CAEvtProcessor, the session's event thread: it waits for the link's events, the unsolicited
// line-information responses, apartment switches, the multicast receivers' stop and the link's
// break, and after a silence fires the heartbeat (or recovers a link that broke unnoticed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cathread.h"
#include "link_packet.h"
#include "platform/win/event.h"

namespace vexacom {

class CASession;
class SessionAnchor;
struct LineEventContext;
struct SessionLink;

class CAEvtProcessor final : public CAThread {
 public:
  // The thread touches the session only while it holds it through the session's anchor.
  CAEvtProcessor(CASession* session, std::shared_ptr<SessionLink> link);
  ~CAEvtProcessor() override;

  // Drains the link's event queue.
  void ProcessEvent();
  // Drains the unsolicited responses queued for `sequenceId`.
  void ProcessResp(int32_t sequenceId);

  platform::win::Event& UnsolicitedResponse() { return unsolicited_; }
  platform::win::Event& ApartmentSwitch() { return apartmentSwitch_; }
  // Set by the thread each time it has entered or left its extra apartment.
  platform::win::Event& ApartmentChanged() { return apartmentChanged_; }
  bool InExtraApartment() const { return apartment_.load(); }

 protected:
  int Run() override;

 private:
  void Recover();
  // One handler per event code; codes without one are traced as unknown.
  void Dispatch(int32_t location, int32_t code, CLinkParamList& params);
  void Process_RESET(int32_t location);
  using LineRule = int (*)(LineEventContext&, int32_t, CLinkParamList&);
  // Applies a line or call event under the line table's lock, then tells the client.
  void ProcessLineEvent(const char* handler, LineRule rule, int32_t location, CLinkParamList& params);

  CASession* session_;
  std::shared_ptr<SessionAnchor> anchor_;
  uint32_t silenceMs_;  // the heartbeat's period
  std::shared_ptr<SessionLink> link_;
  platform::win::Event unsolicited_{false, false};
  platform::win::Event apartmentSwitch_{false, false};
  platform::win::Event apartmentChanged_{false, false};
  std::atomic<bool> apartment_{false};
  int32_t missCount_ = 0;
  CLinkParamList params_;
};

}  // namespace vexacom
