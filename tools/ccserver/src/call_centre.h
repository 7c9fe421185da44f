// The call-centre server's side of the link control's messages, on top of Server: a model of
// extensions, queues, meeting rooms, trunk channels and IVR channels that requests are answered
// from (code lists, assign snapshots, log-ins, settings, queue registration), a cookie store, and
// a folder that uploads are stored in and downloads served from. Commands are recorded and get no
// answer. Events are pushed by whoever drives the server (Server::PushEvent).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ccserver.h"

namespace ccserver {

class CallCentre {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct QueueExt {
    std::string code;
    int32_t pri = 0;
  };
  struct QueueUser {
    std::string id, code;
    int32_t role = 0;
    std::string enterTime;
  };
  struct Member {
    std::string id, code;
    int32_t role = 0, type = 0;
    std::string enterTime, channelData;
  };

  static constexpr size_t kDefaultReadChunk = 102400;
  static constexpr uintmax_t kNoFilesLimit = UINTMAX_MAX;

  CallCentre() = default;
  CallCentre(const CallCentre&) = delete;
  CallCentre& operator=(const CallCentre&) = delete;

  // Answers every link request and command of `server` from this model.
  void Install(Server& server);

  // ---- The model (texts are GBK, as on the wire) ----------------------------------------------
  // An empty password accepts any.
  void PutExtension(const std::string& code, const std::string& password, const Fields& fields = {});
  void PutQueue(const std::string& code, const std::string& name, std::vector<QueueExt> exts,
                std::vector<QueueUser> users = {});
  void PutMeetingRoom(const std::string& code, const std::string& name, const std::string& password,
                      std::vector<Member> members = {});
  void PutTrunk(int32_t channelNo, const Fields& fields = {});
  void PutIVR(int32_t channelNo, const Fields& fields = {});
  // A few of each, for a server started without a model.
  void PutDemoModel();
  // The field of an extension as the server holds it ("" when there is none).
  std::string ExtensionField(const std::string& code, const std::string& field) const;
  std::vector<std::string> QueueExtCodes(const std::string& code) const;

  // ---- Connect ----------------------------------------------------------------------------------
  void SetClientIP(const std::string& ip);
  // A non-empty result refuses every connect; with `updateFile` the refusal carries that file as
  // an update ("Data" in base64, "FileName").
  void SetConnectRefusal(const std::string& result, const std::string& updateFile = "",
                         const std::string& updateContent = "");

  // ---- Files ------------------------------------------------------------------------------------
  // Server file names are bare names inside `folder` (created when missing). Empty: no file store.
  void SetFilesFolder(const std::string& folder);
  // The most bytes one read returns.
  void SetReadChunk(size_t bytes);
  // The files in the folder hold at most `bytes` in all, as on a full disk: a write stores what
  // fits and fails. kNoFilesLimit (the default): no limit.
  void SetFilesLimit(uintmax_t bytes);

  std::map<std::string, std::string> Cookies() const;

 private:
  struct Queue {
    std::string code, name;
    std::vector<QueueExt> exts;
    std::vector<QueueUser> users;
  };
  struct Room {
    std::string code, name, password;
    int32_t mode = 0;
    std::vector<Member> members;
  };
  struct Channel {
    int32_t no = 0;
    Fields fields;
  };
  struct Extension {
    std::string code, password;
    Fields fields;  // ExtWorkNo to CallData
  };

  bool Handle(const Message& request, Message& reply);
  std::string Connect(const Message& request, Message& reply);
  std::string Files(const std::string& op, const Message& request, Message& reply);
  Extension* FindExt(const std::string& code);
  Queue* FindQueue(const std::string& code);
  Room* FindRoom(const std::string& code);
  std::string FilePath(const std::string& name) const;
  uintmax_t FolderBytes() const;

  mutable std::mutex mu_;
  std::vector<Extension> exts_;
  std::vector<Queue> queues_;
  std::vector<Room> rooms_;
  std::vector<Channel> trunks_;
  std::vector<Channel> ivrs_;
  std::map<std::string, std::string> cookies_;
  std::string clientIP_ = "127.0.0.1";
  std::string refusal_;
  std::string updateFile_;
  std::string updateContent_;
  std::string folder_;
  size_t readChunk_ = kDefaultReadChunk;
  uintmax_t filesLimit_ = kNoFilesLimit;
};

// The server's own base64 (MIME alphabet, "=" padding, no line breaks); decoding skips what is
// not in the alphabet.
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);

}  // namespace ccserver
