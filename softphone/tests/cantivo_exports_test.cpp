// The exports while the core is not started: configuration kinds, the refusals, the checks.
#include <gtest/gtest.h>

#include <cstring>

#include "AAssert.h"
#include "CantivoSettings.h"
#include "cantivo/CantivoCore.h"
#include "platform/win/debug_output.h"
#include "softphone_fakes.h"
#include "temp_registry.h"

namespace {

using sptest::OpLog;

// Each test gets a temporary registry and data root, an operation log that the fake media records
// into, and a capture of debug output. The constructor clears the trace flag before any export
// runs.
class ExportsTest : public ::testing::Test {
 protected:
  ExportsTest() : media_(log_) { cantivo::SetTraceFlag(0); }

  // The config is value-initialised, so every value byte starts at zero and only the kind is set.
  // Each test then fills in the bytes its kind reads.
  sCantivoConfig Config(int32_t kind) {
    sCantivoConfig c{};
    c.kind = kind;
    return c;
  }

  vxtest::TempRegistry registry_;
  sptest::TempDataRoot root_;
  OpLog log_;
  // This member must stay declared after log_, because it is constructed with a reference to it.
  // Members are built in declaration order, so moving it above log_ would hand it a log that is
  // not yet built.
  sptest::FakeSoftphoneMedia media_;
  platform::win::DebugOutputCapture debug_;
};

// One row per kind: the code DLLSetConfig must return, and a text that must appear in the debug
// output.
struct SetRow {
  int32_t kind;
  int32_t result;
  std::string line;  // the request line
};

class SetConfigBeforeStart : public ExportsTest, public ::testing::WithParamInterface<SetRow> {};

// The echo kind gets an enable byte plus a 16-bit threshold of 300 at offset 2, which the expected
// line reads back as "Threshold is 300". Trace gets 0, which is logged as DISABLE.
TEST_P(SetConfigBeforeStart, ResultAndLogLine) {
  const SetRow& r = GetParam();
  sCantivoConfig c = Config(r.kind);
  if (r.kind == CANTIVO_CONFIG_ECHO) {
    c.value[0] = 1;
    const uint16_t threshold = 300;
    std::memcpy(c.value + 2, &threshold, 2);
  } else if (r.kind == CANTIVO_CONFIG_TOS) {
    c.value[0] = 0xB8;
  } else if (r.kind == CANTIVO_CONFIG_TRACE) {
    c.value[0] = 0;
  } else {
    std::memset(c.value, 'a', sizeof c.value);  // no terminator: the read stays in the area
  }
  // Before start, the echo, mute and display kinds return -1. The other kinds, including the
  // unknown 7 and -1, return 0. Rows 2, 3 and 6 expect exactly 259 or 264 'a's followed by CRLF,
  // so the logged text stops at a fixed length.
  EXPECT_EQ(DLLSetConfig(c), r.result);
  EXPECT_TRUE(debug_.Contains(r.line)) << r.line;
  // The failure line is checked only for rows whose expected result is nonzero.
  if (r.result != 0) {
    EXPECT_TRUE(debug_.Contains("Failed, return code of set config is " + std::to_string(r.result)));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, SetConfigBeforeStart,
    ::testing::Values(SetRow{0, -1, "Try to set echo suppress: ENABLE, Threshold is 300"},
                      SetRow{1, -1, "Try to set mute: TRUE"},
                      SetRow{2, 0, "Try to set AudioDevice, " + std::string(259, 'a') + "\r\n"},
                      SetRow{3, -1, "Try to set Display String, " + std::string(264, 'a') + "\r\n"},
                      SetRow{4, 0, "Try to DISABLE trace"}, SetRow{5, 0, "Try to set TOS Byte to 0xB8"},
                      SetRow{6, 0, "Try to set RingDevice, " + std::string(259, 'a') + "\r\n"},
                      SetRow{7, 0, "Err, Unknown type: 7 while set config for Cantivo."},
                      SetRow{-1, 0, "Err, Unknown type: -1 while set config for Cantivo."}));
// clang-format on

TEST_F(ExportsTest, ConfigKindsReachTheirHolders) {
  sCantivoConfig tos = Config(CANTIVO_CONFIG_TOS);
  tos.value[0] = 0xB8;
  EXPECT_EQ(DLLSetConfig(tos), 0);
  EXPECT_EQ(cantivo::TosByte(), 0xB8);
  sCantivoConfig device = Config(CANTIVO_CONFIG_RING_DEVICE);
  std::strcpy(reinterpret_cast<char*>(device.value), "plughw:1");
  EXPECT_EQ(DLLSetConfig(device), 0);
  // Setting deviceRc only after the ring-device call makes the audio-device call return 6. This
  // shows the media layer's code is passed straight back, and the log holds both calls in order.
  media_.deviceRc = 6;
  device.kind = CANTIVO_CONFIG_AUDIO_DEVICE;
  EXPECT_EQ(DLLSetConfig(device), 6);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"SetRingDevice(plughw:1)", "SetAudioDevice(plughw:1)"}));

  // The trace kind writes USEDEBUG for the next start; reading it back says DISABLE.
  sCantivoConfig trace = Config(CANTIVO_CONFIG_TRACE);
  EXPECT_EQ(DLLSetConfig(trace), 0);
  // The default of 9 means a result of 0 proves the setting was written rather than defaulted.
  EXPECT_EQ(cantivo::GetUserSetting(cantivo::kUseDebug, 9), 0u);
  sCantivoConfig got = Config(CANTIVO_CONFIG_TRACE);
  // Seeding 0x55 means a 0 afterwards proves DLLGetConfig overwrote the byte.
  got.value[0] = 0x55;
  EXPECT_EQ(DLLGetConfig(&got), 0);
  EXPECT_EQ(got.value[0], 0);
  EXPECT_TRUE(debug_.Contains("Get Config: trace is DISABLE"));
}

TEST_F(ExportsTest, GetConfigBeforeStart) {
  vexa::AssertCapture asserts;
  for (int32_t kind : {1, 3}) {
    sCantivoConfig c = Config(kind);
    EXPECT_EQ(DLLGetConfig(&c), -1);
    EXPECT_TRUE(
        debug_.Contains("Failed in getting config(type:" + std::to_string(kind) + "), return code is -1"));
  }
  sCantivoConfig c = Config(2);
  EXPECT_EQ(DLLGetConfig(&c), 0);
  EXPECT_TRUE(debug_.Contains("Err, Unknown type: 2 while get config from Cantivo."));
  // Three assertions are counted: one for each of kinds 1 and 3, and one for the unknown kind 2,
  // which still returns 0.
  EXPECT_EQ(asserts.Asserts(), 3u);
  EXPECT_EQ(DLLGetConfig(nullptr), CANTIVO_ERR_EXCEPTION);
  EXPECT_TRUE(debug_.Contains("Exception occurs while get config in Cantivo Core module."));
}

TEST_F(ExportsTest, CallOperationsNeedAStartedCore) {
  vexa::AssertCapture asserts;
  // The id is seeded with 77, so an unchanged value shows the refused call never wrote it.
  int32_t id = 77;
  EXPECT_EQ(DLLMakeCall(4, "1000", &id), -1);
  EXPECT_EQ(id, 77);  // written only when a manager exists
  EXPECT_EQ(DLLAnswerCall(0), -1);
  EXPECT_EQ(DLLDropCall(0), -1);
  EXPECT_EQ(DLLRejectCall(0), -1);
  EXPECT_EQ(DLLSendDigits("12", 2), -1);
  // One assertion is counted for each of the five refused call operations.
  EXPECT_EQ(asserts.Asserts(), 5u);
  EXPECT_TRUE(debug_.Contains("Try to make call to 1000."));
  EXPECT_TRUE(debug_.Contains("Try to reject call of 0."));
  EXPECT_TRUE(debug_.Contains("Try to send digits: 12."));
  // The ring: a negative endpoint says nothing; without a manager no assertion.
  debug_.Clear();
  EXPECT_EQ(DLLRingEP(-1, 1), -1);
  EXPECT_EQ(debug_.Text(), "");
  // Endpoint 3 is logged but adds no assertion, so the count stays at 5.
  EXPECT_EQ(DLLRingEP(3, 1), -1);
  EXPECT_TRUE(debug_.Contains("Try to START ringing endpoint of 3."));
  EXPECT_EQ(asserts.Asserts(), 5u);
}

TEST_F(ExportsTest, CallersTextsAreReadWithinTheirBounds) {
  // A number that is not terminated within its length is cut to the length; a length beyond the
  // field shows at most 62 characters.
  const char unterminated[4] = {'1', '2', '3', '4'};
  // With a length of 3, the four unterminated bytes are logged as "123".
  EXPECT_EQ(DLLMakeCall(3, unterminated, nullptr), -1);
  EXPECT_TRUE(debug_.Contains("Try to make call to 123."));
  const std::string longNumber(300, '7');
  EXPECT_EQ(DLLMakeCall(300, longNumber.c_str(), nullptr), -1);
  EXPECT_TRUE(debug_.Contains("Try to make call to " + std::string(62, '7') + "."));
  // A negative length, and null digits below, are still refused with -1.
  EXPECT_EQ(DLLMakeCall(-5, longNumber.c_str(), nullptr), -1);
  EXPECT_EQ(DLLSendDigits(nullptr, 3), -1);
}

TEST_F(ExportsTest, KeepAliveArgumentsAreChecked) {
  // Each call leaves one argument out of range: a zero fourth argument, a null number, a zero
  // length or a zero address. Every one returns -1.
  EXPECT_EQ(DLLSIPKARegister("2001", 4, 0x0100007F, 0, 1), -1);
  EXPECT_EQ(DLLSIPKARegister(nullptr, 4, 0x0100007F, 30, 1), -1);
  EXPECT_EQ(DLLSIPKARegister("2001", 0, 0x0100007F, 30, 1), -1);
  EXPECT_EQ(DLLSIPKARegister("2001", 4, 0, 30, 1), -1);
  EXPECT_TRUE(debug_.Contains("Error parameter in starting SIP Register."));
}

}  // namespace
