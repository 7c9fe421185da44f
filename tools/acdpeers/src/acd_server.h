// The ACD server stand-in: the server side of the ACD line protocol. It takes one client at a time
// (a new connection replaces the old), records every line with the read it came in, answers the
// requests by its rules, pushes any server line, and misbehaves on request: lines cut at any
// byte (inside a double-byte character too), several lines in one write, silence, a closed
// connection, connects left unanswered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "line_peer.h"

namespace acdpeers {

class AcdServer : public LinePeer {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 8080;  // 0: a free port
  };

  explicit AcdServer(Options options);
  ~AcdServer() override;

  // ---- rules for the answers ----
  // The result character of the answer to "0007" (by "0008"), "0005", "0006" and "00091" (by
  // "0006"); nullopt: no answer. All answer "0" at first.
  void SetCallResult(const std::string& request, std::optional<std::string> result);
  // Entries of the group list ("0011") and of a group's agent list ("0012"), sent as the count,
  // ";", and each entry followed by ";".
  void SetGroups(std::vector<std::string> entries) { groups_ = std::move(entries); }
  void SetAgents(int group, std::vector<std::string> entries) { agents_[group] = std::move(entries); }
  // IVR nodes ("file;caption;id") sent for "0020" between "2011" and "2012".
  void SetIvrNodes(std::vector<std::string> nodes) { nodes_ = std::move(nodes); }
  // The numbers answering "0030" ("2020"), "0031" ("2021") and "0032" ("2022"); nullopt: none.
  void SetParkResult(std::optional<std::string> n) { park_ = std::move(n); }
  void SetUnparkResult(std::optional<std::string> n) { unpark_ = std::move(n); }
  void SetReturnResult(std::optional<std::string> n) { return_ = std::move(n); }
  // The code answering "0061" ("3001" code,telephone); nullopt: none.
  void SetConferenceResult(std::optional<std::string> code) { conference_ = std::move(code); }
  // Digits sent as "0007" after "00160"; empty: none.
  void SetDtmf(std::string digits) { dtmf_ = std::move(digits); }
  // Answers nothing at all.
  void SetMute(bool mute) { mute_ = mute; }

  // ---- pushes (lines in UTF-8 without CR LF; GBK on the wire) ----
  bool Push(const std::string& line);
  // Several lines in one write.
  bool PushJoined(const std::vector<std::string>& lines);
  // One line in pieces: the wire bytes are cut at the given byte offsets and the pieces sent
  // `gapMs` apart (the first at once).
  void PushSplit(const std::string& line, const std::vector<size_t>& cuts, uint32_t gapMs = 20);
  // "9999" every `periodMs` while a client is connected; 0: silence.
  void SetKeepAlive(uint32_t periodMs);
  // Closes the client's connection.
  void Close() { CloseConnection(); }
  // Leaves connects unanswered (the client stays connecting), or answers them again.
  void SetAnswerConnects(bool answer);

  // The lines of the current client whose code (four characters, five for "00090", "00091",
  // "00100", "00101", "00160", "00161") is `code`, in order.
  std::vector<ReceivedLine> LinesWithCode(const std::string& code) const;
  static std::string CodeOf(const std::string& text);

 protected:
  void OnLine(const ReceivedLine& line) override;
  void OnConnected(int connection) override;

 private:
  void Answer(const std::string& code, const std::string& payload);
  void Reply(const std::vector<std::string>& lines);

  Options serverOptions_;
  std::map<std::string, std::optional<std::string>> results_;
  std::vector<std::string> groups_;
  std::map<int, std::vector<std::string>> agents_;
  std::vector<std::string> nodes_;
  std::optional<std::string> park_ = "100";
  std::optional<std::string> unpark_ = "1";
  std::optional<std::string> return_ = "100";
  std::optional<std::string> conference_ = "0";
  std::string dtmf_;
  bool mute_ = false;
  uint32_t keepAliveTimer_ = 0;
  int unansweredFd_ = -1;  // real network: a listener whose queue is kept full
  int fillerFd_ = -1;
};

}  // namespace acdpeers
