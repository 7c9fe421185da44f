/*
 * Keeps the single event sink the server advises and lets every call into it go through the
 * delivery gate, so that UnAdvise can refuse new calls and wait for those under way. Advise stores
 * the sink under mu_ and then opens the gate. UnAdvise shuts the gate, clears the sink and counts
 * itself in unadvising_ so that no new Advise gets in, then waits for the gate outside the lock.
 * SendEvent and the board-id mappings take a gate pass before loading the sink, and fall back to
 * E_FAIL or the id itself when they get no pass or no sink.
 */
#include "spnotify.h"

#include "splog.h"

// Copies at most length - 1 characters and always terminates. With length 3 and text "abc", n
// stops at 2, so the buffer holds "ab" and a 0. A null text gives just the terminator.
void SpCopyErrorText(const char16_t* text, uint32_t length, char16_t* buffer) {
  if (buffer == nullptr || length == 0) return;
  uint32_t n = 0;
  while (text != nullptr && text[n] != 0 && n + 1 < length) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
}

CVexaSPNotify::CVexaSPNotify(CVexaSPControl* control) : control_(control) {
  try {
    SpLog("CVexaSPNotify::Constructor called");
  } catch (...) {
    SpLog("Exception in CVexaSPNotify constructor.");
  }
}

CVexaSPNotify::~CVexaSPNotify() {
  SpLog("CVexaSPNotify::Destructor called");
  delivery_.Close();
  sink_.store(nullptr);
}

HRESULT CVexaSPNotify::Advise(int32_t value, IVexaSPEventSink* sink, int32_t* cookie) {
  try {
    SpLog("CVexaSPNotify::Advise called");
    if (sink == nullptr || cookie == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    // A sink that is still being let go counts as advised.
    if (sink_.load() != nullptr || unadvising_ > 0) return RPC_E_OUT_OF_RESOURCES;
    // The cookie handed out is always kSpAdviseCookie. UnAdvise only compares against this stored
    // copy.
    value_ = value;
    cookie_ = kSpAdviseCookie;
    *cookie = kSpAdviseCookie;
    sink_.store(sink);
    // The gate opens only after the sink is stored, so the first pass granted already finds it.
    delivery_.Open();
    return S_OK;
  } catch (...) {
    SpLog("Exception in CVexaSPNotify::Advise.");
    // Any exception is logged and still reported as S_OK.
    return S_OK;
  }
}

HRESULT CVexaSPNotify::UnAdvise(int32_t cookie) {
  try {
    SpLog("CVexaSPNotify::UnAdvise called");
    {
      std::lock_guard<std::mutex> g(mu_);
      // After an UnAdvise, cookie_ is 0. A repeat call with the old cookie then gets E_INVALIDARG,
      // and one with 0 gets E_FAIL.
      if (cookie != cookie_) return E_INVALIDARG;
      if (sink_.load() == nullptr) return E_FAIL;
      // The gate is shut while mu_ is held and before the sink is cleared, so no new pass is
      // granted from here. unadvising_ keeps Advise out until the drain below ends.
      delivery_.Shut();
      sink_.store(nullptr);
      value_ = 0;
      cookie_ = 0;
      ++unadvising_;
    }
    // The wait runs without holding mu_, so Advise and UnAdvise on other threads are not held up
    // while a delivery finishes.
    delivery_.WaitDrained();
    std::lock_guard<std::mutex> g(mu_);
    --unadvising_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in CVexaSPNotify::UnAdvise.");
    return S_OK;
  }
}

HRESULT CVexaSPNotify::GetErrorString(uint32_t length, char16_t* buffer) {
  try {
    SpLog("CVexaSPNotify::GetErrorString called");
    if (buffer == nullptr) return E_INVALIDARG;
    SpCopyErrorText(errorText_, length, buffer);
    return S_OK;
  } catch (...) {
    SpLog("Exception in CVexaSPNotify::GetErrorString.");
    return S_OK;
  }
}

HRESULT CVexaSPNotify::SendEvent(sSPEvent* record) {
  if (record == nullptr) return E_INVALIDARG;
  // The pass is held for the whole OnEvent call, so an UnAdvise on another thread waits until that
  // call returns.
  SpGatePass pass(delivery_);
  IVexaSPEventSink* sink = pass ? sink_.load() : nullptr;
  if (sink == nullptr) return E_FAIL;
  try {
    return sink->OnEvent(record);
  } catch (...) {
    SpLog("Exception in CVexaSPNotify::SendEvent.");
    return S_OK;
  }
}

template <class Call>
int32_t CVexaSPNotify::Map(int32_t id, Call call) {
  SpGatePass pass(delivery_);
  IVexaSPEventSink* sink = pass ? sink_.load() : nullptr;
  if (sink == nullptr) return id;
  // mapped starts at -1, so a sink that throws also yields -1.
  int32_t mapped = -1;
  try {
    call(sink, id, &mapped);
  } catch (...) {
  }
  return mapped;
}

int32_t CVexaSPNotify::SinkMapBoardId(int32_t id) {
  return Map(id, [](IVexaSPEventSink* s, int32_t i, int32_t* out) { s->SinkMapBoardId(i, out); });
}

int32_t CVexaSPNotify::SinkMapBoardId2(int32_t id) {
  return Map(id, [](IVexaSPEventSink* s, int32_t i, int32_t* out) { s->SinkMapBoardId2(i, out); });
}
