#include "acd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/win/int_text.h"

namespace acdpeers {

namespace ui = platform::ui;

namespace {

// Codes five characters long; CodeOf recognises them only when the whole text is exactly that
// code.
const char* const kFiveCharacterCodes[] = {"00090", "00091", "00100", "00101", "00160", "00161"};

// The first field of a payload, up to `separator`.
std::string Before(const std::string& text, char separator) { return text.substr(0, text.find(separator)); }

// With entries a and b this gives "2;a;b;", and with none it gives "0;".
std::string CountedList(const std::vector<std::string>& entries) {
  std::string out = std::to_string(entries.size()) + ";";
  for (const auto& e : entries) out += e + ";";
  return out;
}

}  // namespace

AcdServer::AcdServer(Options options)
    : LinePeer(LinePeer::Options{options.bind, options.port, true}), serverOptions_(std::move(options)) {
  // Until changed, each of these requests is answered with result 0.
  for (const char* r : {"0007", "0005", "0006", "00091"}) results_[r] = "0";
}

AcdServer::~AcdServer() {
  // Stops the timer first, so its callback, which holds `this`, cannot run after the server is
  // gone.
  SetKeepAlive(0);
  if (unansweredFd_ >= 0) ::close(unansweredFd_);
  if (fillerFd_ >= 0) ::close(fillerFd_);
}

// "00091" gives "00091", but "00091x" fails the size test and gives "0009", and "0007A" gives
// "0007".
std::string AcdServer::CodeOf(const std::string& text) {
  for (const char* c : kFiveCharacterCodes)
    if (text.rfind(c, 0) == 0 && text.size() == 5) return c;
  return text.substr(0, 4);
}

void AcdServer::SetCallResult(const std::string& request, std::optional<std::string> result) {
  results_[request] = std::move(result);
}

void AcdServer::OnConnected(int) {
  // A running keep-alive goes on for the new client.
}

void AcdServer::OnLine(const ReceivedLine& line) {
  if (mute_) return;
  const std::string code = CodeOf(line.text);
  // Whatever follows the code is the payload, e.g. the group number of a 0012 request.
  Answer(code, line.text.substr(code.size()));
}

void AcdServer::Reply(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& l : lines) {
    bytes += ToWire(l) + "\r\n";
    Say("-> " + l);
  }
  SendBytes(bytes);
}

void AcdServer::Answer(const std::string& code, const std::string& payload) {
  if (auto r = results_.find(code); r != results_.end()) {
    // An empty result was set by "none" and means the request gets no answer.
    if (!r->second) return;
    // 0007 is answered with 0008, 00091 with 0006, and the others with their own code; a result of
    // "0" for 0007 sends "00080".
    const std::string answer = code == "0007" ? "0008" : code == "00091" ? "0006" : code;
    Reply({answer + *r->second});
  } else if (code == "0011") {
    Reply({"0011" + CountedList(groups_)});
  } else if (code == "0012") {
    const auto a = agents_.find(platform::win::ParseInt32Saturating(payload));
    // An unknown group is answered with an empty list, "00120;".
    Reply({"0012" + CountedList(a == agents_.end() ? std::vector<std::string>{} : a->second)});
  } else if (code == "0020") {
    // 2011, one 2013 line per node, then 2012, all in one write.
    std::vector<std::string> lines = {"2011"};
    for (const auto& n : nodes_) lines.push_back("2013" + n);
    lines.push_back("2012");
    Reply(lines);
  } else if (code == "0030" && park_) {
    Reply({"2020" + *park_});
  } else if (code == "0031" && unpark_) {
    Reply({"2021" + *unpark_});
  } else if (code == "0032" && return_) {
    Reply({"2022" + *return_});
  } else if (code == "0061" && conference_) {
    // With conference code "5" and payload "123,x", this sends "30015,123".
    Reply({"3001" + *conference_ + "," + Before(payload, ',')});
  } else if (code == "00160" && !dtmf_.empty()) {
    Reply({"0007" + dtmf_});
  }
}

bool AcdServer::Push(const std::string& line) {
  Say("-> " + line);
  return SendBytes(ToWire(line) + "\r\n");
}

bool AcdServer::PushJoined(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& l : lines) {
    Say("-> " + l);
    bytes += ToWire(l) + "\r\n";
  }
  return SendBytes(bytes);
}

void AcdServer::PushSplit(const std::string& line, const std::vector<size_t>& cuts, uint32_t gapMs) {
  Say("-> " + line + " (in " + std::to_string(cuts.size() + 1) + " pieces)");
  const std::string bytes = ToWire(line) + "\r\n";
  // The connection is taken once, so later pieces go to the client that was current at the start.
  const int connection = Current();
  size_t from = 0;
  uint32_t delay = 0;
  std::vector<size_t> at = cuts;
  at.push_back(bytes.size());
  // Cuts past the end are clamped and cuts that do not move forward are skipped. The delay grows
  // only for pieces that are actually sent, so cuts 2,2,9 on 6 wire bytes send [0,2) at once and
  // [2,6) gapMs later.
  for (size_t cut : at) {
    cut = std::min(cut, bytes.size());
    if (cut <= from) continue;
    std::string piece = bytes.substr(from, cut - from);
    if (delay == 0) {
      SendBytes(piece, connection);
    } else {
      SendBytesLater(std::move(piece), delay, connection);
    }
    from = cut;
    delay += gapMs;
  }
}

void AcdServer::SetKeepAlive(uint32_t periodMs) {
  ui::MessageLoop* loop = ui::MessageLoop::Current();
  // A timer id of 0 means no timer is running. Without a message loop, no timer can be stopped or
  // started.
  if (keepAliveTimer_ != 0 && loop != nullptr) loop->StopTimer(keepAliveTimer_);
  keepAliveTimer_ = 0;
  if (periodMs != 0 && loop != nullptr) {
    keepAliveTimer_ = loop->StartTimer(periodMs, [this] {
      // The keep-alive is sent only while a client is connected.
      if (Current() != 0) SendBytes("9999\r\n");
    });
  }
}

void AcdServer::SetAnswerConnects(bool answer) {
  ui::MessageLoop* loop = ui::MessageLoop::Current();
  // Under the fake network the listener stays as it is, and the fake is told to leave connects to
  // this port unanswered.
  if (auto* fake = dynamic_cast<ui::FakeNetwork*>(loop != nullptr ? loop->network() : nullptr)) {
    fake->LeaveConnectsUnanswered(Port(), !answer);
    return;
  }
  if (answer) {
    // Restoring drops the filler connection and the stalled listener, then listens again through
    // Start.
    if (unansweredFd_ < 0) return;
    ::close(fillerFd_);
    ::close(unansweredFd_);
    fillerFd_ = unansweredFd_ = -1;
    Start();
    return;
  }
  if (unansweredFd_ >= 0) return;
  // A listener with no room in its queue: the system drops further connection requests, so a
  // client's connect is never answered. One connection of our own fills the queue.
  const uint16_t port = Port();
  // The peer's own listener is stopped first so that the stalled one can bind the same address and
  // port.
  Stop();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, serverOptions_.bind.c_str(), &addr.sin_addr) != 1) return;
  unansweredFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(unansweredFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(unansweredFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(unansweredFd_, 0) != 0) {
    ::close(unansweredFd_);
    unansweredFd_ = -1;
    return;
  }
  // A non-blocking connect of our own takes the only place in the backlog-0 queue.
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

std::vector<ReceivedLine> AcdServer::LinesWithCode(const std::string& code) const {
  // Only lines from the current connection are returned, or lines from every connection when no
  // client is connected.
  std::vector<ReceivedLine> out;
  const int current = Current();
  for (const auto& l : Lines())
    if ((current == 0 || l.connection == current) && CodeOf(l.text) == code) out.push_back(l);
  return out;
}

}  // namespace acdpeers
