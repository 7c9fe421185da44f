// The recording links: the mode switch, the call identifier AppID, the lines to the standalone
// recording client (Winsock2) and to the integrated recording server (Winsock3), and their replies.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "debug_log.h"
#include "platform/com/errorinfo.h"
#include "platform/win/codepage.h"
#include "platform/win/debug_output.h"
#include "qxocx.h"

namespace qxocx {

namespace ui = platform::ui;
namespace com = platform::com;
using acd::NumberText;

namespace {

constexpr int kLineStateRounds = 5000;
constexpr int kAgentRounds = 500;

// The extension as the identifier ends: a number of up to four digits gets leading zeros,
// anything else stands as it is.
std::u16string ExtensionPart(const std::u16string& extension) {
  if (extension.empty()) return extension;
  for (char16_t c : extension)
    if (c < u'0' || c > u'9') return extension;
  const size_t first = extension.find_first_not_of(u'0');
  std::u16string digits = first == std::u16string::npos ? u"0" : extension.substr(first);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), u'0');
  return digits;
}

// A socket in the error state stays there until it is closed: it will not connect in any number
// of rounds, so a report gives up at once instead of holding the loop for them.
bool Failed(const ui::SocketControl& socket) { return socket.State() == ui::sckError; }

}  // namespace

std::u16string CQxocx::AgentCut() const { return agentNumber_.substr(0, 15); }

std::u16string CQxocx::NewAppId() const {
  const std::string stamp = CompactStamp(LocalNow());
  return std::u16string(stamp.begin(), stamp.end()) + ExtensionPart(extension_);
}

void CQxocx::UpdateAppId(int16_t lineState) {
  if (lineState == 2) {
    appId_.clear();
  } else if ((lineState == 4 || lineState == 5 || lineState == 6 || lineState == 8) && appId_.empty()) {
    appId_ = NewAppId();
  }
}

acd::RecorderReplies& CQxocx::ReplyOf(const ui::SocketControl& socket) {
  return &socket == winsock2_.get() ? recClientReply_ : recServerReply_;
}

void CQxocx::CloseRecorder(ui::SocketControl& socket) {
  socket.Close();
  ReplyOf(socket).Reset();
}

// Connects again to the remote host and port the socket has; a failure shows as a socket that
// does not connect.
void CQxocx::ReconnectRecorder(ui::SocketControl& socket) {
  CloseRecorder(socket);
  socket.Connect();
}

void CQxocx::SendRecorder(ui::SocketControl& socket, const acd::Lines& line) {
  // Part of a reply still waiting belongs to no report any more: the next reply starts afresh.
  ReplyOf(socket).Reset();
  const int32_t r = socket.SendData(acd::AnsiCodec::Encode(line.Text()));
  if (r != 0) throw SocketFailure{r};
}

void CQxocx::SendWhenConnected(ui::SocketControl& socket, int rounds, const acd::Lines& line, Rounds form) {
  for (int round = 0; round < rounds; ++round) {
    Pass();
    if (Failed(socket)) return;
    if (socket.State() == ui::sckConnected) {
      if (form == Rounds::kPassBeforeSend) Pass();
      SendRecorder(socket, line);
      return;
    }
    if (form == Rounds::kPassAfterRound) Pass();
  }
}

void CQxocx::ReportLineState(int16_t lineState) {
  const std::u16string head = extension_ + u"," + AgentCut() + u"," + NumberText(agentGroup_);
  const bool connectedState = lineState == 6 || lineState == 4;
  std::optional<acd::Lines> line;
  if (!recIntegrated_) {
    if (connectedState && !recordingStarted_) {
      line = lineState == 6 ? acd::ClientLine(u"001", head + u"," + callerId_ + u"," + appId_)
                            : acd::ClientLine(u"002", head + u"," + calledId_ + u"," + appId_);
    }
    if (connectedState) {
      recordingStarted_ = true;
    } else if (lineState == 2) {
      if (recordingStarted_) line = acd::ClientLine(u"003", head);
      recordingStarted_ = false;
    }
  } else {
    if (connectedState) {
      line = acd::ClientLine(u"10000", head + u"," + appId_ + (lineState == 6 ? u",0" : u",1"));
      recordingStarted_ = true;
    } else if (lineState == 2) {
      recordingStarted_ = false;
    }
  }
  if (!line) return;
  NoteAskedRecording(appId_);
  ui::SocketControl& socket = recIntegrated_ ? *winsock3_ : *winsock2_;
  if (recIntegrated_) {
    // A fresh connection for every report.
    CloseRecorder(socket);
    Pass();
    socket.Connect();
  } else if (socket.State() != ui::sckConnected) {
    ReconnectRecorder(socket);
  }
  SendWhenConnected(socket, kLineStateRounds, *line, Rounds::kPassBeforeSend);
}

void CQxocx::ReportAgentState(int16_t state) {
  const std::u16string agent = extension_ + u"," + AgentCut();
  if (recIntegrated_) {
    ui::SocketControl& socket = *winsock3_;
    if (socket.State() != ui::sckConnected) ReconnectRecorder(socket);
    SendWhenConnected(socket, kLineStateRounds,
                      state == 0 ? acd::ClientLine(u"01101", extension_)
                                 : acd::ClientLine(u"01100", extension_ + u"," + agentNumber_ + u"," +
                                                                 NumberText(agentGroup_)),
                      Rounds::kPassAfterRound);
    return;
  }
  ui::SocketControl& socket = *winsock2_;
  if (socket.State() != ui::sckConnected) ReconnectRecorder(socket);
  const char16_t* code = state == 0 ? u"005" : state == 1 ? u"004" : state == 2 ? u"006" : u"007";
  SendWhenConnected(socket, kAgentRounds, acd::ClientLine(code, agent), Rounds::kPlain);
}

void CQxocx::OpenRecordingLink() {
  if (recIntegrated_) {
    ui::SocketControl& socket = *winsock3_;
    if (socket.State() == ui::sckConnected) return;
    CloseRecorder(socket);
    socket.SetRemoteHost(platform::win::Utf16ToUtf8(recServerIp_));
    // A port outside the TCP range leaves the socket without one: it cannot connect.
    socket.SetRemotePort(recServerPort_ > 0 && recServerPort_ <= 65535 ? static_cast<uint16_t>(recServerPort_)
                                                                       : 0);
    socket.Connect();
    return;
  }
  ui::SocketControl& socket = *winsock2_;
  if (socket.State() != ui::sckConnected) ReconnectRecorder(socket);
  SendWhenConnected(socket, kAgentRounds, acd::ClientLine(u"004", extension_ + u"," + AgentCut()),
                    Rounds::kPlain);
}

void CQxocx::ReportLogout() {
  if (recIntegrated_) {
    if (winsock3_->State() == ui::sckConnected)
      SendRecorder(*winsock3_, acd::ClientLine(u"01101", extension_));
    return;
  }
  ui::SocketControl& socket = *winsock2_;
  if (socket.State() != ui::sckClosed) CloseRecorder(socket);
  socket.Connect();
  Pass();
  SendWhenConnected(socket, kAgentRounds, acd::ClientLine(u"005", extension_ + u"," + AgentCut()),
                    Rounds::kPlain);
}

void CQxocx::NoteAskedRecording(const std::u16string& appId) {
  if (appId.empty() || AskedRecording(appId)) return;
  if (askedRecordings_.size() == kAskedRecordings) askedRecordings_.pop_front();
  askedRecordings_.push_back(appId);
}

bool CQxocx::AskedRecording(const std::u16string& appId) const {
  return std::find(askedRecordings_.begin(), askedRecordings_.end(), appId) != askedRecordings_.end();
}

// Each whole record of a reply that names a recording this control asked for raises
// RecordSuccessed with its identifier; a reply that is not whole records of its form raises
// nothing, and neither does a record naming anything else (bytes of a garbled reply cut into
// records).
void CQxocx::OnRecorderData(bool integrated) {
  ui::SocketControl& socket = integrated ? *winsock3_ : *winsock2_;
  // Taken before any handler runs: a handler may start another report, which begins a new reply.
  const std::vector<std::u16string> ids = ReplyOf(socket).Append(socket.GetData());
  std::vector<std::u16string> asked;
  for (const std::u16string& id : ids) {
    if (AskedRecording(id)) {
      asked.push_back(id);
    } else {
      platform::win::WriteDebugOutput("QXOCXPRJ: recording confirmation for an identifier not asked for dropped\n");
    }
  }
  for (const std::u16string& id : asked) Fire(event::kRecordSuccessed, {com::Variant(std::u16string_view(id))});
}

// ---- members -----------------------------------------------------------------------------------

HRESULT CQxocx::RecordingMode(BSTR ip, SHORT canRec, std::optional<LONG> port, bool log, VARIANT* result) {
  if (result == nullptr) return E_POINTER;
  const std::u16string address(com::BstrView(ip));
  int16_t r = 1;
  if (canRec < 1) {
    if (log) Log(u"SetRecAgentMode() 设置独立录音客户端");
    recIntegrated_ = false;
  } else {
    if (log) Log(u"SetRecAgentMode() 设置集成录音客户端 rec_server_ip=" + address);
    recIntegrated_ = true;
    recServerIp_ = address;
    recServerPort_ = port.value_or(kIntegratedRecorderPort);
    if (address.empty()) {
      recIntegrated_ = false;
      r = 0;
    }
  }
  VariantInit(result);
  result->vt = VT_I2;
  result->iVal = r;
  return S_OK;
}

HRESULT CQxocx::SetRecAgentMode(BSTR rec_server_ip, SHORT can_rec, VARIANT* result) {
  return RecordingMode(rec_server_ip, can_rec, std::nullopt, true, result);
}

HRESULT CQxocx::SetRecAgentModeEx(BSTR rec_server_ip, SHORT can_rec, LONG rec_server_port, VARIANT* result) {
  return RecordingMode(rec_server_ip, can_rec, rec_server_port, false, result);
}

HRESULT CQxocx::GetAppID(BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = com::BstrFrom(appId_);
  return S_OK;
}

HRESULT CQxocx::SetAppID(BSTR* StrID, SHORT* result) {
  if (StrID == nullptr || result == nullptr) return E_POINTER;
  std::u16string id = acd::Trim(com::BstrView(*StrID));
  *result = 0;
  // An identifier is digits: no sign, point or exponent, which would go into the lines as they are.
  if (!id.empty() && std::all_of(id.begin(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
    if (id.size() > 18) id.resize(18);
    appId_ = std::u16string(18 - id.size(), u'0') + id;
    *result = 1;
  }
  // The trimmed (and cut) text goes back into the caller's variable.
  SysFreeString(*StrID);
  *StrID = com::BstrFrom(id);
  return S_OK;
}

}  // namespace qxocx
