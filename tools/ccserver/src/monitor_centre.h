// The server's side of the monitor control: the login ("MonitorConnectServer", answered with the
// snapshot of channels, extensions and queues, all names without the "Link." prefix), the five
// monitor commands recorded without an answer, and the monitor's events built from the snapshot's
// terms. Texts are GBK, as on the wire.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ccserver.h"

namespace ccserver {

class MonitorCentre {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Channel {
    int32_t No = 0;
    int32_t Type = 1;  // 2: an extension channel
    int32_t Image = 1;
    // ChannelInfo, Role, Tel, Name, OtherCode, WorkState
    std::string Cells[6];
  };
  struct Extension {
    std::string Code;
    std::string Name;
    std::string Password;  // empty: any
    int32_t Type = 0;      // 1: may monitor
    int32_t State = 0;
    int32_t Dnd = 0;
    std::string DndStatu;
  };
  struct Queue {
    std::string Code;
    std::string Name;
    std::vector<std::string> CallIns;
    std::vector<std::pair<std::string, std::string>> Exts;  // code, name
  };

  void PutChannel(Channel c);
  void PutExtension(Extension e);
  void PutQueue(Queue q);
  // Trunks 1 and 2, extension channels 11 to 13 (8001 to 8003), one queue "100".
  void PutDemoModel();
  // The login answer carries this text instead of "ChannelCount" (a count that is not decimal).
  void SetBadChannelCount(const std::string& text);
  // Refuses logins with `result`, "Data" (base64) and "FileName" (a self-update); empty: accept.
  void SetUpdate(const std::string& result, const std::string& fileName, const std::string& dataBase64);

  void Install(Server& server);
  // The answer to one login request (tests).
  void Login(const Message& request, Message& reply);

 private:
  mutable std::mutex mu_;
  std::vector<Channel> channels_;
  std::vector<Extension> exts_;
  std::vector<Queue> queues_;
  std::string badCount_;
  std::string updateResult_;
  std::string updateName_;
  std::string updateData_;
};

}  // namespace ccserver
