/*
 * Shape turns a simulator command record into a short string the tests compare: "i" with the
 * number for integer parameters, "t" with the text for text parameters and "b" with the byte count
 * for the rest. LineStateSink records each line-state event as "pad prev>cur" under a mutex, and
 * lets tests read the record or poll for a state.
 */
#include "call_control_testlib.h"

#include <chrono>
#include <thread>

#include "platform/com/comptr.h"

namespace vxtest {

using platform::com::ComPtr;

std::string Shape(const linksim::SimRecord& r) {
  std::string out;
  for (const linksim::SimParam& p : r.params) {
    if (!out.empty()) out += ' ';
    // A type-2 parameter counts as text only if it has more than one byte, ends in zero and does
    // not start with zero, so an empty string shows as "b1".
    const bool text = p.type == 2 && p.data.size() > 1 && p.data.back() == 0 && p.data[0] != 0;
    if (p.type == 1) {
      out += "i" + std::to_string(p.AsInt());
    } else if (text) {
      out += "t" + p.AsText();
    } else {
      out += "b" + std::to_string(p.data.size());
    }
  }
  return out;
}

HRESULT LineStateSink::QueryInterface(REFIID iid, void** out) {
  if (iid != IID_IUnknown && iid != IID_IAEventNotification2) return E_NOINTERFACE;
  *out = static_cast<IAEventNotification2*>(this);
  return S_OK;
}

HRESULT LineStateSink::VCEvent(A_EVENT_TYPE type, VARIANT value) {
  if (type != A_LINE_STATE_CHANGED || value.vt != VT_DISPATCH || value.pdispVal == nullptr) return S_OK;
  ComPtr<ILineEvent> line;
  if (FAILED(value.pdispVal->QueryInterface(IID_ILineEvent, line.PutVoid()))) return S_OK;
  LONG pad = 0;
  A_LINE_STATE prev{}, cur{};
  line->get_LinePad(&pad);
  line->get_PrevState(&prev);
  line->get_CurState(&cur);
  std::lock_guard<std::mutex> g(mu_);
  heard_.push_back(std::to_string(pad) + " " + std::to_string(prev) + ">" + std::to_string(cur));
  states_.push_back(cur);
  return S_OK;
}

std::vector<std::string> LineStateSink::Heard() {
  std::lock_guard<std::mutex> g(mu_);
  return heard_;
}

// Polls ms/10 + 1 times at 10 ms and matches any state recorded so far, not only the latest.
bool LineStateSink::WaitFor(int32_t state, int ms) {
  for (int i = 0; i <= ms / 10; ++i) {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int32_t s : states_)
        if (s == state) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vxtest
