// The event source: the one sink the server advises, the delivery of event records to it and the
// mapping of board ids through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "selkar/vexasp.h"
#include "spgate.h"

class CVexaSPControl;

constexpr int32_t kSpAdviseCookie = 123;

class CVexaSPNotify : public IVexaSPNotify {
 public:
  explicit CVexaSPNotify(CVexaSPControl* control);
  // Forgets the sink after the deliveries under way have ended.
  virtual ~CVexaSPNotify();
  CVexaSPNotify(const CVexaSPNotify&) = delete;
  CVexaSPNotify& operator=(const CVexaSPNotify&) = delete;

  HRESULT Advise(int32_t value, IVexaSPEventSink* sink, int32_t* cookie) override;
  // Returns once no delivery to the sink is under way on another thread: after it, the sink is
  // never called again. From inside the sink's OnEvent it does not wait for that call itself.
  HRESULT UnAdvise(int32_t cookie) override;
  HRESULT GetErrorString(uint32_t length, char16_t* buffer) override;

  // Hands the record to the sink's OnEvent on the calling thread: its result; E_INVALIDARG for a
  // null record, E_FAIL without a sink, S_OK when the sink threw.
  HRESULT SendEvent(sSPEvent* record);
  // The sink's mapping (entry 4 for event records, entry 5 for information records) of a board's
  // logical id: -1 when the sink writes nothing; `id` itself without a sink.
  int32_t SinkMapBoardId(int32_t id);
  int32_t SinkMapBoardId2(int32_t id);

 private:
  template <class Call>
  int32_t Map(int32_t id, Call call);

  std::mutex mu_;  // guards the advise state (value, cookie, sink, unadvising)
  int32_t value_ = 0;
  int32_t cookie_ = 0;
  [[maybe_unused]] int32_t reserved_ = 0;
  [[maybe_unused]] CVexaSPControl* control_;
  std::atomic<IVexaSPEventSink*> sink_{nullptr};
  int32_t unadvising_ = 0;
  char16_t errorText_[256] = {};
  SpGate delivery_;  // every call of the sink passes it
};

// Copies `text` into `buffer`, cut to `length` characters with the terminator (nothing for a
// length of 0 or a null buffer).
void SpCopyErrorText(const char16_t* text, uint32_t length, char16_t* buffer);
