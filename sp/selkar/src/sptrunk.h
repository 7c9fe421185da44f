// The PSTN trunk's registration timer (the trunk classes themselves are with the channel).
#pragma once

#include "spchannel.h"
#include "sptimers.h"

// Refreshes the trunk's registration each period (on the timer thread).
class CSipPstnTrkRegTimer : public CSpTimer {
 public:
  explicit CSipPstnTrkRegTimer(CVexaSPSipPstnTrkCtrl* channel) : channel_(channel) {}
  void OnTimeout() override;

 private:
  CVexaSPSipPstnTrkCtrl* channel_;
};
