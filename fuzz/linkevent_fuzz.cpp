// The link engine's reading of server messages: an event message applied to a model that holds
// one entity of each kind and the event chosen for it; the same text read as the reply of each
// assign; base64 of file data; and the server's time.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "U_AppModel.h"
#include "untBase64.h"
#include "untZrForm.h"
#include "untZrHost.h"

namespace {

// Builds a form by calling SetValue once per pair, in the order given.
TZrForm Form(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  TZrForm f;
  for (const auto& [k, v] : pairs) f.SetValue(k, v);
  return f;
}

// Gives the model one extension, one queue, one meeting room, one trunk channel and one IVR
// channel, each added from a form shaped as the server's; list entries use indexed keys such as
// ExtList[0].ExtCode.
void Seed(dunvel::TLinkModel& m) {
  m.AddExtFrom(Form({{"ExtCode", "8001"}, {"ExtType", "1"}, {"CallState", "0"}, {"CallDirect", "0"},
                     {"DoNotDisturb", "0"}, {"LastCallResult", "0"}, {"CallIndex", "0"}, {"OtherRole", "0"},
                     {"TransferRole", "0"}}));
  // The queue's one listed member is extension 8001, the extension seeded just above, with
  // priority 1.
  m.AddQueueFrom(Form({{"QueueCode", "Q1"}, {"ExtCount", "1"}, {"ExtList[0].ExtCode", "8001"}, {"ExtList[0].Pri", "1"},
                       {"UserCount", "0"}}));
  m.AddMeetingRoomFrom(Form({{"MeetingRoomCode", "R1"}, {"MeetingRoomMode", "0"}, {"MemberCount", "1"},
                             {"MemberList[0].MemberID", "m1"}, {"MemberList[0].MemberRole", "0"},
                             {"MemberList[0].MemberType", "0"}}));
  m.AddTrunkFrom(Form({{"ChannelNo", "5"}, {"CallState", "0"}, {"ChannelRole", "0"}, {"CallDirect", "0"},
                       {"OtherRole", "0"}}));
  m.AddIVRFrom(Form({{"ChannelNo", "7"}, {"CallState", "0"}, {"CallDirect", "0"}, {"CallIndex", "0"},
                     {"OtherRole", "0"}, {"TransferRole", "0"}}));
}

}  // namespace

// The input is decoded once and the same form goes to every reader. An ELinkError is the accepted
// refusal and is swallowed; any other exception escapes and counts as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TZrForm message;
  message.Decode(text);

  // A fresh model for each input, so nothing one input changes carries into the next.
  dunvel::TLinkModel model;
  Seed(model);
  try {
    model.ApplyEvent(message);
  } catch (const dunvel::ELinkError&) {
  }
  try {
    dunvel::TFiredEvent event;
    model.EventFor(message, event);
  } catch (const dunvel::ELinkError&) {
  }
  using Add = void (dunvel::TLinkModel::*)(const TZrForm&);
  // The message is offered as the source of each entity kind in turn, through member pointers of
  // one signature; each call has its own try, so one refusal does not skip the later kinds.
  for (Add add : {&dunvel::TLinkModel::AddExtFrom, &dunvel::TLinkModel::AddQueueFrom,
                  &dunvel::TLinkModel::AddMeetingRoomFrom, &dunvel::TLinkModel::AddTrunkFrom,
                  &dunvel::TLinkModel::AddIVRFrom}) {
    try {
      (model.*add)(message);
    } catch (const dunvel::ELinkError&) {
    }
  }
  const std::string decoded = ZrBase64Decode(text);
  // Whatever bytes the text decodes to must survive an encode and decode unchanged.
  if (ZrBase64Decode(ZrBase64Encode(decoded)) != decoded) __builtin_trap();
  // Zeroed first, so any field the parser leaves alone stays zero; the parse result is not
  // checked.
  std::tm t{};
  ZrParseServerTime(text, kZrServerTimeFormat, t);
  return 0;
}
