// An in-test call-centre server for the engine's tests: answers the session's frames (handshake,
// acknowledgements, keep-alives, close) over an in-memory stream, answers requests by name from
// handlers, pushes events, and records what the client sent. Safe to use from the test thread
// while the session's worker runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "untZrForm.h"
#include "untZrSocketClient.h"

namespace linktest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  int32_t Id = 0;
  int32_t Kind = 0;
  int32_t Length = 0;
  std::string Body;
};

// The encoded form of a message named `name` with `fields` after its name.
std::string Message(const std::string& name, const Pairs& fields = {});
// The link control's commands: sent without waiting for anything.
bool IsCommand(const std::string& messageName);

class FakeServer {
 public:
  // Builds the reply fields (after "MessageName") to a request; nullopt withholds the reply.
  using Handler = std::function<std::optional<Pairs>(const TZrForm& request)>;

  // Answers "Link.Link_ConnectServer" with an empty "Result", "ClientIP" 10.1.2.3 and a
  // "CurrentTime"; any other request "X" with "XReturn" and an empty "Result". Commands (which
  // expect nothing) are recorded only.
  FakeServer();

  // The handler of requests named `name` (the full "MessageName"). Handlers run under the
  // server's lock and must not call it.
  void On(const std::string& name, Handler handler);
  // Never answers requests named `name`.
  void Withhold(const std::string& name);
  // Messages that go out just before the reply to the next request named `name`.
  void Before(const std::string& name, std::vector<std::string> bodies);

  // Sends a data frame to the client now; false without a connection.
  bool Push(const std::string& body);
  bool PushEvent(const std::string& name, const Pairs& fields) { return Push(Message(name, fields)); }
  // Ends the connection as a network failure would.
  void Cut();
  // Ends the session (kind 4).
  void SendClose();
  // Answers kind 1 with kind 4 instead of the handshake.
  void SetRefuseHandshake(bool refuse);

  std::vector<Frame> ClientFrames() const;
  // The client's data messages, each once, in order.
  std::vector<TZrForm> Requests() const;
  std::vector<std::string> RequestNames() const;
  size_t Connects() const;
  void ClearRecords();

  // A client-side byte stream into this server.
  std::unique_ptr<IByteStream> MakeStream();

 private:
  class Stream;
  struct Pipe {
    std::string toClient;
    bool closed = false;
    bool interrupted = false;
  };

  void OnClientBytes(const std::shared_ptr<Pipe>& pipe, const std::string& bytes);
  void HandleLocked(Pipe& pipe, const TSocketMessage& frame);
  void WriteLocked(Pipe& pipe, int32_t id, int32_t kind, const std::string& body);

  mutable std::mutex mu_;
  std::shared_ptr<Pipe> current_;
  TZrFrameDecoder decoder_;
  bool refuseHandshake_ = false;
  int32_t nextOwnId_ = 1;
  int32_t lastClientId_ = 0;
  size_t connects_ = 0;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<std::string>> before_;
  std::vector<Frame> frames_;
  std::vector<TZrForm> requests_;
};

}  // namespace linktest
