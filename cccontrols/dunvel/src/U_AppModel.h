// The link engine's copy of the part of the call-centre server's model that the container has
// bound: extensions, queues, meeting rooms, trunk channels and IVR channels, each list in the order
// of assignment; how the server's event messages change it; and which of the engine's 23 events
// a message raises.
//
// Texts are byte strings in the ANSI code page, as on the wire; numbers are signed 32-bit integers
// read from decimal text. A number that is not decimal raises ELinkError at that point: what was
// copied before stays changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

class TZrForm;

namespace dunvel {

// An unexpected error of an engine operation (the operation then reports failure).
class ELinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number in a message field: plain decimal, saturated to 32 bits; anything else (an absent
// field reads as empty text) raises ELinkError.
int32_t StrToInt(const std::string& text);
// The field `name` of `form` read as a number.
int32_t FormInt(const TZrForm& form, const std::string& name);

// The server's echo of the extension's password ("ExtPassWD") is not kept: nothing reads it.
struct TExtension {
  std::string ExtCode;
  std::string ExtWorkNo;
  std::string ExtName;
  std::string ExtCaller;
  int32_t ExtType = 0;
  int32_t CallState = 0;
  int32_t CallDirect = 0;
  int32_t DoNotDisturb = 0;
  std::string LoginMode;
  int32_t LastCallResult = 0;
  std::string ANI;
  std::string DNIS;
  std::string ChannelData;
  std::string OtherANI;
  std::string OtherDNIS;
  std::string OtherChannelData;
  std::string CallSessionID;
  int32_t CallIndex = 0;
  std::string CallTime;
  std::string ConnectTime;
  std::string RecordFile;
  std::string OtherCode;
  int32_t OtherRole = 0;
  std::string TransferCode;
  int32_t TransferRole = 0;
  std::string CallData;
};

struct TQueueExt {
  std::string ExtCode;
  int32_t Pri = 0;
};

struct TQueueUser {
  std::string UserID;
  std::string UserCode;
  int32_t UserRole = 0;
  std::string UserEnterTime;
};

// ExtCount and UserCount always equal the lengths of the lists.
struct TQueue {
  std::string QueueCode;
  std::string QueueName;
  int32_t ExtCount = 0;
  std::vector<TQueueExt> ExtList;
  int32_t UserCount = 0;
  std::vector<TQueueUser> UserList;
};

struct TMeetingRoomMember {
  std::string MemberID;
  std::string MemberCode;
  int32_t MemberRole = 0;
  int32_t MemberType = 0;
  std::string EnterTime;
  std::string ChannelData;
};

struct TMeetingRoom {
  std::string MeetingRoomCode;
  std::string MeetingRoomName;
  int32_t MeetingRoomMode = 0;
  int32_t MemberCount = 0;
  std::vector<TMeetingRoomMember> MemberList;
};

struct TTrunk {
  int32_t ChannelNo = 0;
  int32_t CallState = 0;
  std::string ChannelCode;
  int32_t ChannelRole = 0;
  std::string CallSessionID;
  int32_t CallDirect = 0;
  std::string ANI;
  std::string DNIS;
  std::string ChannelData;
  std::string CallTime;
  std::string ConnectTime;
  std::string OtherCode;
  int32_t OtherRole = 0;
};

struct TIVR {
  int32_t ChannelNo = 0;
  int32_t CallState = 0;
  int32_t CallDirect = 0;
  std::string CallSessionID;
  int32_t CallIndex = 0;
  std::string OtherANI;
  std::string OtherDNIS;
  std::string OtherChannelData;
  std::string CallTime;
  std::string ConnectTime;
  std::string OtherCode;
  int32_t OtherRole = 0;
  std::string TransferCode;
  int32_t TransferRole = 0;
  std::string CallData;
  std::string IVRCode;
};

// The engine's events, in the order of their handler slots.
enum class TLinkEvent {
  LinkEvent_OnDisconnected,
  ExtEvent_OnLogin,
  ExtEvent_OnLogout,
  ExtEvent_OnCallStateChange,
  ExtEvent_OnCallIn,
  ExtEvent_OnConnected,
  ExtEvent_OnConsultation,
  ExtEvent_OnDisconnected,
  ExtEvent_OnCallFinished,
  ExtEvent_OnReceiveMessage,
  ExtEvent_OnDoNotDisturbChange,
  ExtEvent_OnPlayVoiceEnd,
  QueueEvent_OnAddUser,
  QueueEvent_OnSubUser,
  QueueEvent_OnAddExt,
  QueueEvent_OnSubExt,
  MeetingRoomEvent_OnAddMember,
  MeetingRoomEvent_OnDeleteMember,
  MeetingRoomEvent_OnMemberTypeChange,
  MeetingRoomEvent_OnAddRoom,
  MeetingRoomEvent_OnDeleteRoom,
  TrunkEvent_OnCallStateChange,
  IVREvent_OnCallStateChange,
};
constexpr size_t kLinkEventCount = 23;
const char* LinkEventName(TLinkEvent event);

// One argument of an event: a text (ANSI bytes) or a 32-bit integer.
using TEventArg = std::variant<std::string, int32_t>;
using TEventArgs = std::vector<TEventArg>;
// A handler slot; an empty one fires nothing.
using TLinkHandler = std::function<void(const TEventArgs& args)>;

// An event chosen for one message, with its arguments in order.
struct TFiredEvent {
  TLinkEvent Event;
  TEventArgs Args;
};

class TLinkModel {
 public:
  const std::vector<TExtension>& Extensions() const { return exts_; }
  const std::vector<TQueue>& Queues() const { return queues_; }
  const std::vector<TMeetingRoom>& MeetingRooms() const { return rooms_; }
  const std::vector<TTrunk>& Trunks() const { return trunks_; }
  const std::vector<TIVR>& IVRs() const { return ivrs_; }

  // Lookups: the first record with that key (texts compared exactly), or nullptr.
  TExtension* FindExt(const std::string& extCode);
  TQueue* FindQueue(const std::string& queueCode);
  TMeetingRoom* FindMeetingRoom(const std::string& meetingRoomCode);
  TTrunk* FindTrunk(int32_t channelNo);
  TIVR* FindIVR(int32_t channelNo);
  const TExtension* FindExt(const std::string& extCode) const;
  const TQueue* FindQueue(const std::string& queueCode) const;
  const TMeetingRoom* FindMeetingRoom(const std::string& meetingRoomCode) const;
  const TTrunk* FindTrunk(int32_t channelNo) const;
  const TIVR* FindIVR(int32_t channelNo) const;

  // Removals of the first record with that key; the others keep their order.
  bool RemoveExt(const std::string& extCode);
  bool RemoveQueue(const std::string& queueCode);
  bool RemoveMeetingRoom(const std::string& meetingRoomCode);
  bool RemoveTrunk(int32_t channelNo);
  bool RemoveIVR(int32_t channelNo);

  // Appends the record an assign's reply describes (the code stored is the reply's). Raises
  // ELinkError, appending nothing, when a number in it is not decimal.
  void AddExtFrom(const TZrForm& reply);
  void AddQueueFrom(const TZrForm& reply);
  void AddMeetingRoomFrom(const TZrForm& reply);
  void AddTrunkFrom(const TZrForm& reply);
  void AddIVRFrom(const TZrForm& reply);

  void Clear();

  // Applies one event message to the copy. Messages for records not held, and other names,
  // change nothing.
  void ApplyEvent(const TZrForm& message);
  // The event one message raises, judged against the copy as it now is; false for none.
  bool EventFor(const TZrForm& message, TFiredEvent& out) const;

 private:
  std::vector<TExtension> exts_;
  std::vector<TQueue> queues_;
  std::vector<TMeetingRoom> rooms_;
  std::vector<TTrunk> trunks_;
  std::vector<TIVR> ivrs_;
};

}  // namespace dunvel
