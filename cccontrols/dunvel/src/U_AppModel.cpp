/*
 * Keeps the client's copy of the server's objects (extensions, queues, meeting rooms, trunk and
 * IVR channels) as five vectors searched by code or channel number. Assign replies build one whole
 * record each through the Add*From methods. ApplyEvent folds an event message into the record it
 * names. EventFor then maps the same message to the event to raise and its arguments. Some of
 * those arguments (call state, do-not-disturb, trunk and IVR state) come from the stored record
 * rather than the message, so they show whatever ApplyEvent last wrote there.
 */
#include "U_AppModel.h"

#include <algorithm>

#include "platform/win/int_text.h"
#include "untZrForm.h"

namespace dunvel {

namespace {

// Indexed by the numeric value of TLinkEvent, so the order must follow the enum's. The bound
// kLinkEventCount rejects extra initializers at compile time, but fewer would leave null pointers
// at the end.
constexpr const char* kEventNames[kLinkEventCount] = {
    "LinkEvent_OnDisconnected",
    "ExtEvent_OnLogin",
    "ExtEvent_OnLogout",
    "ExtEvent_OnCallStateChange",
    "ExtEvent_OnCallIn",
    "ExtEvent_OnConnected",
    "ExtEvent_OnConsultation",
    "ExtEvent_OnDisconnected",
    "ExtEvent_OnCallFinished",
    "ExtEvent_OnReceiveMessage",
    "ExtEvent_OnDoNotDisturbChange",
    "ExtEvent_OnPlayVoiceEnd",
    "QueueEvent_OnAddUser",
    "QueueEvent_OnSubUser",
    "QueueEvent_OnAddExt",
    "QueueEvent_OnSubExt",
    "MeetingRoomEvent_OnAddMember",
    "MeetingRoomEvent_OnDeleteMember",
    "MeetingRoomEvent_OnMemberTypeChange",
    "MeetingRoomEvent_OnAddRoom",
    "MeetingRoomEvent_OnDeleteRoom",
    "TrunkEvent_OnCallStateChange",
    "IVREvent_OnCallStateChange",
};

// The returned pointer points into the vector, so any later push_back or erase on that list can
// invalidate it.
template <class T, class Pred>
T* FindIn(std::vector<T>& list, Pred same) {
  auto it = std::find_if(list.begin(), list.end(), same);
  return it == list.end() ? nullptr : &*it;
}

// Only the first match is erased; a duplicate with the same key stays in the list.
template <class T, class Pred>
bool RemoveFirst(std::vector<T>& list, Pred same) {
  auto it = std::find_if(list.begin(), list.end(), same);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Copies a field into a text or integer member.
struct Reader {
  const TZrForm& form;
  void operator()(std::string& field, const char* key) const { field = form.GetValue(key); }
  // Overload resolution picks the reader by the member's type; integer members go through FormInt,
  // so a value that is not decimal throws ELinkError out of the whole read.
  void operator()(int32_t& field, const char* key) const { field = FormInt(form, key); }
};

// Builds the key of one list entry, e.g. Indexed("ExtList", 2, "Pri") gives "ExtList[2].Pri".
std::string Indexed(const char* list, size_t i, const char* field) {
  return std::string(list) + "[" + std::to_string(i) + "]." + field;
}

// The extension's call fields as "Link.Ext_OnCallStateChange" carries them, in this order.
void ReadCallFields(const Reader& r, TExtension& e) {
  r(e.LoginMode, "LoginMode");
  r(e.CallState, "CallState");
  r(e.CallDirect, "CallDirect");
  r(e.ANI, "ANI");
  r(e.DNIS, "DNIS");
  r(e.ChannelData, "ChannelData");
  r(e.OtherANI, "OtherANI");
  r(e.OtherDNIS, "OtherDNIS");
  r(e.OtherChannelData, "OtherChannelData");
  r(e.CallSessionID, "CallSessionID");
  r(e.CallIndex, "CallIndex");
  r(e.CallTime, "CallTime");
  r(e.ConnectTime, "ConnectTime");
  r(e.RecordFile, "RecordFile");
  r(e.OtherCode, "OtherCode");
  r(e.OtherRole, "OtherRole");
  r(e.TransferCode, "TransferCode");
  r(e.TransferRole, "TransferRole");
  r(e.CallData, "CallData");
}

// ChannelNo is read too, so an event rewrites the record's key with the number it was found by.
void ReadTrunk(const Reader& r, TTrunk& t) {
  r(t.ChannelNo, "ChannelNo");
  r(t.CallState, "CallState");
  r(t.ChannelCode, "ChannelCode");
  r(t.ChannelRole, "ChannelRole");
  r(t.CallSessionID, "CallSessionID");
  r(t.CallDirect, "CallDirect");
  r(t.ANI, "ANI");
  r(t.DNIS, "DNIS");
  r(t.ChannelData, "ChannelData");
  r(t.CallTime, "CallTime");
  r(t.ConnectTime, "ConnectTime");
  r(t.OtherCode, "OtherCode");
  r(t.OtherRole, "OtherRole");
}

void ReadIVR(const Reader& r, TIVR& v) {
  r(v.ChannelNo, "ChannelNo");
  r(v.CallState, "CallState");
  r(v.CallDirect, "CallDirect");
  r(v.CallSessionID, "CallSessionID");
  r(v.CallIndex, "CallIndex");
  r(v.OtherANI, "OtherANI");
  r(v.OtherDNIS, "OtherDNIS");
  r(v.OtherChannelData, "OtherChannelData");
  r(v.CallTime, "CallTime");
  r(v.ConnectTime, "ConnectTime");
  r(v.OtherCode, "OtherCode");
  r(v.OtherRole, "OtherRole");
  r(v.TransferCode, "TransferCode");
  r(v.TransferRole, "TransferRole");
  r(v.CallData, "CallData");
  r(v.IVRCode, "IVRCode");
}

}  // namespace

// A value outside the table yields "" instead of indexing past it.
const char* LinkEventName(TLinkEvent event) {
  const auto i = static_cast<size_t>(event);
  return i < kLinkEventCount ? kEventNames[i] : "";
}

// Only a kInvalid result throws; any other outcome returns v as ParseInt32 left it, starting from
// 0.
int32_t StrToInt(const std::string& text) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) == platform::win::IntParse::kInvalid) {
    throw ELinkError("'" + text + "' is not a valid integer value");
  }
  return v;
}

int32_t FormInt(const TZrForm& form, const std::string& name) { return StrToInt(form.GetValue(name)); }

// ---- Lookups and removals ---------------------------------------------------------------------

TExtension* TLinkModel::FindExt(const std::string& code) {
  // A linear search that returns the first record with this code, so a later duplicate is never
  // found.
  return FindIn<TExtension>(exts_, [&](const TExtension& e) { return e.ExtCode == code; });
}
TQueue* TLinkModel::FindQueue(const std::string& code) {
  return FindIn<TQueue>(queues_, [&](const TQueue& q) { return q.QueueCode == code; });
}
TMeetingRoom* TLinkModel::FindMeetingRoom(const std::string& code) {
  return FindIn<TMeetingRoom>(rooms_, [&](const TMeetingRoom& m) { return m.MeetingRoomCode == code; });
}
TTrunk* TLinkModel::FindTrunk(int32_t no) {
  return FindIn<TTrunk>(trunks_, [&](const TTrunk& t) { return t.ChannelNo == no; });
}
TIVR* TLinkModel::FindIVR(int32_t no) {
  return FindIn<TIVR>(ivrs_, [&](const TIVR& v) { return v.ChannelNo == no; });
}
// The const lookups share the non-const search; FindIn only reads the list, so the cast does not
// change the model.
const TExtension* TLinkModel::FindExt(const std::string& code) const {
  return const_cast<TLinkModel*>(this)->FindExt(code);
}
const TQueue* TLinkModel::FindQueue(const std::string& code) const {
  return const_cast<TLinkModel*>(this)->FindQueue(code);
}
const TMeetingRoom* TLinkModel::FindMeetingRoom(const std::string& code) const {
  return const_cast<TLinkModel*>(this)->FindMeetingRoom(code);
}
const TTrunk* TLinkModel::FindTrunk(int32_t no) const { return const_cast<TLinkModel*>(this)->FindTrunk(no); }
const TIVR* TLinkModel::FindIVR(int32_t no) const { return const_cast<TLinkModel*>(this)->FindIVR(no); }

bool TLinkModel::RemoveExt(const std::string& code) {
  return RemoveFirst(exts_, [&](const TExtension& e) { return e.ExtCode == code; });
}
bool TLinkModel::RemoveQueue(const std::string& code) {
  return RemoveFirst(queues_, [&](const TQueue& q) { return q.QueueCode == code; });
}
bool TLinkModel::RemoveMeetingRoom(const std::string& code) {
  return RemoveFirst(rooms_, [&](const TMeetingRoom& m) { return m.MeetingRoomCode == code; });
}
bool TLinkModel::RemoveTrunk(int32_t no) {
  return RemoveFirst(trunks_, [&](const TTrunk& t) { return t.ChannelNo == no; });
}
bool TLinkModel::RemoveIVR(int32_t no) {
  return RemoveFirst(ivrs_, [&](const TIVR& v) { return v.ChannelNo == no; });
}

// Every pointer handed out by the Find methods dangles after this.
void TLinkModel::Clear() {
  exts_.clear();
  queues_.clear();
  rooms_.clear();
  trunks_.clear();
  ivrs_.clear();
}

// ---- Assign replies ---------------------------------------------------------------------------

void TLinkModel::AddExtFrom(const TZrForm& reply) {
  // A record that fails part-way is dropped whole, so the order of the fields does not matter.
  const Reader r{reply};
  TExtension e;
  // No check for a record with the same code already in the list: a second add appends another
  // record, and FindExt keeps returning the first.
  r(e.ExtCode, "ExtCode");
  r(e.ExtWorkNo, "ExtWorkNo");
  r(e.ExtName, "ExtName");
  r(e.ExtCaller, "ExtCaller");
  r(e.ExtType, "ExtType");
  r(e.DoNotDisturb, "DoNotDisturb");
  r(e.LastCallResult, "LastCallResult");
  ReadCallFields(r, e);
  exts_.push_back(std::move(e));
}

void TLinkModel::AddQueueFrom(const TZrForm& reply) {
  const Reader r{reply};
  TQueue q;
  r(q.QueueCode, "QueueCode");
  r(q.QueueName, "QueueName");
  // The stored count is the list's size, not the sent number. ExtCount "2" reads ExtList[0] and
  // ExtList[1]; "0" or a negative number leaves the list empty.
  const int32_t exts = FormInt(reply, "ExtCount");
  // Every entry needs its numeric field in the message, so a count larger than what was sent
  // stops at the first missing entry.
  for (int32_t i = 0; i < exts; ++i) {
    TQueueExt x;
    x.ExtCode = reply.GetValue(Indexed("ExtList", i, "ExtCode"));
    x.Pri = FormInt(reply, Indexed("ExtList", i, "Pri"));
    q.ExtList.push_back(std::move(x));
  }
  q.ExtCount = static_cast<int32_t>(q.ExtList.size());
  const int32_t users = FormInt(reply, "UserCount");
  for (int32_t i = 0; i < users; ++i) {
    TQueueUser u;
    u.UserID = reply.GetValue(Indexed("UserList", i, "UserID"));
    u.UserCode = reply.GetValue(Indexed("UserList", i, "UserCode"));
    u.UserRole = FormInt(reply, Indexed("UserList", i, "UserRole"));
    u.UserEnterTime = reply.GetValue(Indexed("UserList", i, "UserEnterTime"));
    q.UserList.push_back(std::move(u));
  }
  q.UserCount = static_cast<int32_t>(q.UserList.size());
  queues_.push_back(std::move(q));
}

void TLinkModel::AddMeetingRoomFrom(const TZrForm& reply) {
  const Reader r{reply};
  TMeetingRoom m;
  r(m.MeetingRoomCode, "MeetingRoomCode");
  r(m.MeetingRoomName, "MeetingRoomName");
  r(m.MeetingRoomMode, "MeetingRoomMode");
  // Same scheme as the queue lists: MemberCount "3" reads MemberList[0] to MemberList[2], and
  // MemberCount is then set from the list.
  const int32_t members = FormInt(reply, "MemberCount");
  for (int32_t i = 0; i < members; ++i) {
    TMeetingRoomMember p;
    p.MemberID = reply.GetValue(Indexed("MemberList", i, "MemberID"));
    p.MemberCode = reply.GetValue(Indexed("MemberList", i, "MemberCode"));
    p.MemberRole = FormInt(reply, Indexed("MemberList", i, "MemberRole"));
    p.MemberType = FormInt(reply, Indexed("MemberList", i, "MemberType"));
    p.EnterTime = reply.GetValue(Indexed("MemberList", i, "EnterTime"));
    p.ChannelData = reply.GetValue(Indexed("MemberList", i, "ChannelData"));
    m.MemberList.push_back(std::move(p));
  }
  m.MemberCount = static_cast<int32_t>(m.MemberList.size());
  rooms_.push_back(std::move(m));
}

// Reads the same fields a trunk call-state event rewrites, so an assigned record and an updated
// one hold the same set.
void TLinkModel::AddTrunkFrom(const TZrForm& reply) {
  TTrunk t;
  ReadTrunk(Reader{reply}, t);
  trunks_.push_back(std::move(t));
}

void TLinkModel::AddIVRFrom(const TZrForm& reply) {
  TIVR v;
  ReadIVR(Reader{reply}, v);
  ivrs_.push_back(std::move(v));
}

// ---- Events -----------------------------------------------------------------------------------

void TLinkModel::ApplyEvent(const TZrForm& m) {
  // Dispatches by the name's prefix. Unknown names, and messages about an object this client has
  // not assigned, change nothing.
  const std::string name = m.GetValue("MessageName");
  const Reader r{m};
  // rfind with position 0 can only match at the start, so this is a prefix test.
  if (name.rfind("Link.Ext_On", 0) == 0) {
    TExtension* e = FindExt(m.GetValue("ExtCode"));
    if (e == nullptr) return;
    // Login and logout only refresh LoginMode; the call fields stay until the next call-state
    // message.
    if (name == "Link.Ext_OnLogin" || name == "Link.Ext_OnLogout") {
      r(e->LoginMode, "LoginMode");
    } else if (name == "Link.Ext_OnCallStateChange") {
      ReadCallFields(r, *e);
    } else if (name == "Link.Ext_OnDoNotDisturbChange") {
      r(e->DoNotDisturb, "DoNotDisturb");
    } else if (name == "Link.Ext_OnExtNameChange") {
      r(e->ExtName, "ExtName");
    } else if (name == "Link.Ext_OnExtWorkNoChange") {
      r(e->ExtWorkNo, "ExtWorkNo");
    } else if (name == "Link.Ext_OnCallDataChange") {
      r(e->CallData, "CallData");
    }
  } else if (name.rfind("Link.Queue_On", 0) == 0) {
    TQueue* q = FindQueue(m.GetValue("QueueCode"));
    if (q == nullptr) return;
    // Appends without looking for the extension first, so a repeated add leaves two entries; a
    // later sub removes one of them.
    if (name == "Link.Queue_OnAddExt") {
      TQueueExt x;
      r(x.ExtCode, "ExtCode");
      r(x.Pri, "Pri");
      q->ExtList.push_back(std::move(x));
    } else if (name == "Link.Queue_OnSubExt") {
      const std::string code = m.GetValue("ExtCode");
      RemoveFirst(q->ExtList, [&](const TQueueExt& x) { return x.ExtCode == code; });
    } else if (name == "Link.Queue_OnAddUser") {
      TQueueUser u;
      r(u.UserID, "UserID");
      r(u.UserCode, "UserCode");
      r(u.UserRole, "UserRole");
      r(u.UserEnterTime, "UserEnterTime");
      q->UserList.push_back(std::move(u));
    } else if (name == "Link.Queue_OnSubUser") {
      const std::string id = m.GetValue("UserID");
      RemoveFirst(q->UserList, [&](const TQueueUser& u) { return u.UserID == id; });
    }
    // The counts follow the lists: a removal that finds nothing leaves them as they are.
    q->ExtCount = static_cast<int32_t>(q->ExtList.size());
    q->UserCount = static_cast<int32_t>(q->UserList.size());
  } else if (name.rfind("Link.MeetingRoom_On", 0) == 0) {
    // DeleteRoom is handled before the lookup, so deleting a room that is not held is a no-op.
    const std::string code = m.GetValue("MeetingRoomCode");
    if (name == "Link.MeetingRoom_OnDeleteRoom") {
      RemoveMeetingRoom(code);
      return;
    }
    TMeetingRoom* room = FindMeetingRoom(code);
    if (room == nullptr) return;
    if (name == "Link.MeetingRoom_OnAddMember") {
      TMeetingRoomMember p;
      r(p.MemberID, "MemberID");
      r(p.MemberCode, "MemberCode");
      r(p.MemberRole, "MemberRole");
      r(p.MemberType, "MemberType");
      r(p.EnterTime, "EnterTime");
      r(p.ChannelData, "ChannelData");
      room->MemberList.push_back(std::move(p));
    } else if (name == "Link.MeetingRoom_OnDeleteMember") {
      const std::string id = m.GetValue("MemberID");
      RemoveFirst(room->MemberList, [&](const TMeetingRoomMember& p) { return p.MemberID == id; });
    } else if (name == "Link.MeetingRoom_OnMemberTypeChange") {
      const std::string id = m.GetValue("MemberID");
      auto it = std::find_if(room->MemberList.begin(), room->MemberList.end(),
                             [&](const TMeetingRoomMember& p) { return p.MemberID == id; });
      // Only MemberType is changed; a member ID that is not in the room is ignored.
      if (it != room->MemberList.end()) r(it->MemberType, "MemberType");
    }
    room->MemberCount = static_cast<int32_t>(room->MemberList.size());
  } else if (name == "Link.Trunk_OnCallStateChange") {
    // The channel number is parsed before the lookup, so a non-decimal ChannelNo throws even when
    // no such trunk is held.
    if (TTrunk* t = FindTrunk(FormInt(m, "ChannelNo"))) ReadTrunk(r, *t);
  } else if (name == "Link.IVR_OnCallStateChange") {
    if (TIVR* v = FindIVR(FormInt(m, "ChannelNo"))) ReadIVR(r, *v);
  }
}

// Returns false, leaving out unwritten, when the message raises no event or names an object this
// client does not hold. The arguments are built before fire runs, so an ELinkError from FormInt
// also leaves out untouched.
bool TLinkModel::EventFor(const TZrForm& m, TFiredEvent& out) const {
  const std::string name = m.GetValue("MessageName");
  // Always returns true, so each `return fire(...)` both fills out and reports that an event is
  // due.
  auto fire = [&](TLinkEvent event, TEventArgs args) {
    out.Event = event;
    out.Args = std::move(args);
    return true;
  };
  if (name.rfind("Link.Ext_On", 0) == 0) {
    const TExtension* e = FindExt(m.GetValue("ExtCode"));
    if (e == nullptr) return false;
    // The arguments shared by the call-in, connected and consultation events: the extension, then
    // the other party's code and role, the transfer code and role, and the call data, all taken
    // from the message.
    auto call = [&](TLinkEvent event) {
      return fire(event, {e->ExtCode, m.GetValue("OtherCode"), FormInt(m, "OtherRole"), m.GetValue("TransferCode"),
                          FormInt(m, "TransferRole"), m.GetValue("CallData")});
    };
    if (name == "Link.Ext_OnLogin") return fire(TLinkEvent::ExtEvent_OnLogin, {e->ExtCode});
    if (name == "Link.Ext_OnLogout") return fire(TLinkEvent::ExtEvent_OnLogout, {e->ExtCode});
    if (name == "Link.Ext_OnCallStateChange") {
      // CallState comes from the record, so it is the new state only once ApplyEvent has read this
      // message into the model.
      return fire(TLinkEvent::ExtEvent_OnCallStateChange, {e->ExtCode, e->CallState});
    }
    if (name == "Link.Ext_OnCallIn") return call(TLinkEvent::ExtEvent_OnCallIn);
    if (name == "Link.Ext_OnConnected") return call(TLinkEvent::ExtEvent_OnConnected);
    if (name == "Link.Ext_OnConsultation") return call(TLinkEvent::ExtEvent_OnConsultation);
    if (name == "Link.Ext_OnDisConnected") return fire(TLinkEvent::ExtEvent_OnDisconnected, {e->ExtCode});
    if (name == "Link.Ext_OnCallFinished") {
      return fire(TLinkEvent::ExtEvent_OnCallFinished, {e->ExtCode, FormInt(m, "CallResult")});
    }
    if (name == "Link.Ext_OnReceiveMessage") {
      return fire(TLinkEvent::ExtEvent_OnReceiveMessage, {e->ExtCode, m.GetValue("OtherCode"), m.GetValue("Message")});
    }
    if (name == "Link.Ext_OnDoNotDisturbChange") {
      // Like the call state, DoNotDisturb is taken from the record that ApplyEvent refreshed from
      // this message.
      return fire(TLinkEvent::ExtEvent_OnDoNotDisturbChange, {e->ExtCode, e->DoNotDisturb});
    }
    if (name == "Link.Ext_OnPlayVoiceEnd") return fire(TLinkEvent::ExtEvent_OnPlayVoiceEnd, {e->ExtCode});
    return false;
  }
  if (name.rfind("Link.Queue_On", 0) == 0) {
    const std::string code = m.GetValue("QueueCode");
    if (FindQueue(code) == nullptr) return false;
    if (name == "Link.Queue_OnAddUser") {
      return fire(TLinkEvent::QueueEvent_OnAddUser,
                  {code, m.GetValue("UserID"), m.GetValue("UserCode"), FormInt(m, "UserRole")});
    }
    if (name == "Link.Queue_OnSubUser") return fire(TLinkEvent::QueueEvent_OnSubUser, {code, m.GetValue("UserID")});
    if (name == "Link.Queue_OnAddExt") {
      return fire(TLinkEvent::QueueEvent_OnAddExt, {code, m.GetValue("ExtCode"), FormInt(m, "Pri")});
    }
    if (name == "Link.Queue_OnSubExt") return fire(TLinkEvent::QueueEvent_OnSubExt, {code, m.GetValue("ExtCode")});
    return false;
  }
  if (name.rfind("Link.MeetingRoom_On", 0) == 0) {
    const std::string code = m.GetValue("MeetingRoomCode");
    // AddRoom and DeleteRoom are raised without a known room: ApplyEvent has already removed a
    // deleted room, so a lookup first would suppress that event.
    if (name == "Link.MeetingRoom_OnAddRoom") return fire(TLinkEvent::MeetingRoomEvent_OnAddRoom, {code});
    if (name == "Link.MeetingRoom_OnDeleteRoom") return fire(TLinkEvent::MeetingRoomEvent_OnDeleteRoom, {code});
    if (FindMeetingRoom(code) == nullptr) return false;
    if (name == "Link.MeetingRoom_OnAddMember") {
      return fire(TLinkEvent::MeetingRoomEvent_OnAddMember,
                  {code, m.GetValue("MemberID"), m.GetValue("MemberCode"), FormInt(m, "MemberType")});
    }
    if (name == "Link.MeetingRoom_OnDeleteMember") {
      return fire(TLinkEvent::MeetingRoomEvent_OnDeleteMember, {code, m.GetValue("MemberID")});
    }
    if (name == "Link.MeetingRoom_OnMemberTypeChange") {
      return fire(TLinkEvent::MeetingRoomEvent_OnMemberTypeChange,
                  {code, m.GetValue("MemberID"), FormInt(m, "MemberType")});
    }
    return false;
  }
  if (name == "Link.Trunk_OnCallStateChange") {
    const TTrunk* t = FindTrunk(FormInt(m, "ChannelNo"));
    // The && short-circuits, so the event is raised only for a trunk that is held.
    return t != nullptr && fire(TLinkEvent::TrunkEvent_OnCallStateChange, {t->ChannelNo, t->CallState});
  }
  if (name == "Link.IVR_OnCallStateChange") {
    const TIVR* v = FindIVR(FormInt(m, "ChannelNo"));
    return v != nullptr && fire(TLinkEvent::IVREvent_OnCallStateChange, {v->ChannelNo, v->CallState});
  }
  return false;
}

}  // namespace dunvel
