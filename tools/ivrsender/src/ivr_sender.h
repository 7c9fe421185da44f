// The IVR-data sender: connects to the toolbar's listener and writes text (typed in UTF-8, sent
// in the ANSI code page) with no framing, as an IVR hands the page what it collected. It works on
// the calling thread's message loop, over the real network or a test's in-memory one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/socket_control.h"

namespace ivrsender {

class IvrSender {
 public:
  // False when the connection cannot be started.
  bool Connect(const std::string& host, uint16_t port);
  bool Connected() const { return socket_.State() == platform::ui::sckConnected; }
  bool Failed() const { return socket_.State() == platform::ui::sckError; }
  // One write of `utf8` in the ANSI code page; false when not connected or the write fails.
  bool Send(const std::string& utf8);
  // The text's bytes cut at `cuts` (byte offsets of the ANSI text), one write per piece.
  std::vector<std::string> Pieces(const std::string& utf8, const std::vector<size_t>& cuts) const;
  bool SendBytes(const std::string& bytes);
  void Close() { socket_.Close(); }

 private:
  platform::ui::SocketControl socket_;
};

}  // namespace ivrsender
