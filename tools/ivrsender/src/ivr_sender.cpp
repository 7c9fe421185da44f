// The IVR-data sender.
#include "ivr_sender.h"

#include <algorithm>

#include "platform/win/codepage.h"

namespace ivrsender {

bool IvrSender::Connect(const std::string& host, uint16_t port) {
  // Any earlier connection is closed first, so the same sender can connect again.
  socket_.Close();
  return socket_.Connect(host, port) == 0;
}

bool IvrSender::SendBytes(const std::string& bytes) { return Connected() && socket_.SendData(bytes) == 0; }

bool IvrSender::Send(const std::string& utf8) { return SendBytes(platform::win::Utf8ToAnsi(utf8)); }

std::vector<std::string> IvrSender::Pieces(const std::string& utf8, const std::vector<size_t>& cuts) const {
  const std::string bytes = platform::win::Utf8ToAnsi(utf8);
  std::vector<size_t> at(cuts);
  std::sort(at.begin(), at.end());
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t cut : at) {
    // The cuts are sorted first. A cut at or before the last cut taken, or at or past the end, is
    // skipped, so no piece is empty. For 5 bytes and cuts {4,2,2,9}, the pieces are bytes 0-2, 2-4
    // and 4-5. An empty text still gives one empty piece.
    if (cut <= from || cut >= bytes.size()) continue;
    pieces.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

}  // namespace ivrsender
