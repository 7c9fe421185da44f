// The voice-mail event objects: their first values, the texts a command result hands over once,
// and the durations of messages of every rate.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "voicemail/vm_info.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// A new CVMEvent reports the closed service state and refuses a null out-pointer. A new
// CVMCmdResult reads as a failed save until Set fills it.
TEST(VMEvents, NewObjectsAndTextsHandedOverOnce) {
  ComPtr<ComObject<CVMEvent>> event;
  ASSERT_EQ(platform::com::CreateObject(&event), S_OK);
  A_VM_SERVICE_STATE state{};
  EXPECT_EQ(event->get_CurState(&state), S_OK);
  EXPECT_EQ(state, A_VM_SERVICE_CLOSED_VMSERVICE);
  EXPECT_EQ(event->get_CurState(nullptr), E_POINTER);

  ComPtr<ComObject<CVMCmdResult>> result;
  ASSERT_EQ(platform::com::CreateObject(&result), S_OK);
  A_VM_COMMAND_TYPE type{};
  A_VM_COMMAND_STATE cmdState{};
  result->get_CmdType(&type);
  result->get_CmdState(&cmdState);
  EXPECT_EQ(type, A_VM_CMD_SAVE);
  EXPECT_EQ(cmdState, A_VM_CMDSTATE_ERROR);
  // Set stores the type, state, file name, extension and value. The two texts go to their first
  // reader only; each later read still returns S_OK but gives a null BSTR, while the number can be
  // read as usual.
  result->Set(A_VM_CMD_PLAY, A_VM_CMDSTATE_CONTINUE, "m.v.n", "101", 4000);
  BSTR text = nullptr;
  ASSERT_EQ(result->get_FileName(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "m.v.n");
  ASSERT_EQ(result->get_FileName(&text), S_OK);
  EXPECT_EQ(text, nullptr);  // the second read gives nothing
  ASSERT_EQ(result->get_Extension(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "101");
  ASSERT_EQ(result->get_Extension(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  LONG value = 0;
  result->get_Value(&value);
  EXPECT_EQ(value, 4000);
}

// MessageSeconds turns the byte count in duration into seconds by rate. The rows expect 4096 bytes
// a second at rate 32 (40960 gives 10) and 8192 at rate 64 (40960 gives 5). Halves round up: 6144
// is 1.5 seconds and gives 2, while 6143 gives 1. Rates 16 and 0 give 0.
TEST(VMEvents, DurationsByRate) {
  const struct {
    int32_t bytes, rate, seconds;
  } rows[] = {{40960, 32, 10}, {40960, 64, 5}, {6143, 32, 1}, {6144, 32, 2}, {40960, 16, 0}, {40960, 0, 0}};
  for (const auto& row : rows) {
    VMMessageRecord r{};
    r.duration = row.bytes;
    r.rate = row.rate;
    EXPECT_EQ(MessageSeconds(r), row.seconds) << row.bytes << " " << row.rate;
  }
  // Each CVMInfo getter tried here refuses a null out-pointer with E_POINTER before doing anything
  // else.
  ComPtr<ComObject<CVMInfo>> info;
  ASSERT_EQ(platform::com::CreateObject(&info), S_OK);
  EXPECT_EQ(info->get_callerID(nullptr), E_POINTER);
  EXPECT_EQ(info->get_FileName(nullptr), E_POINTER);
  EXPECT_EQ(info->get_CallerPadString(nullptr), E_POINTER);
  EXPECT_EQ(info->get_Time(nullptr), E_POINTER);
}

}  // namespace
