// CantivoCoreDLL.so loaded by a host: its exports, the start results, the configuration kinds,
// the logs it writes and the settings it leaves.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "ARegistry.h"
#include "cantivo_e2e.h"

namespace {

using namespace cantivo_e2e;

// The registry key where the core keeps its settings; the tests read and write its USEDEBUG value.
constexpr char kKey[] = "Software\\Norvane Zirozididereri, Inc.\\VexaCantivo";

class CoreSo : public CoreTest {};

// dlsym giving null shows these internal symbols are not exported. The eleven API functions were
// already bound by Load in SetUp, which asserts on any failure.
TEST_F(CoreSo, ExportsTheElevenFunctionsOnly) {
  // Bound by SetUp; the internals stay inside.
  EXPECT_EQ(dlsym(api.lib, "_ZN7cantivo3LogEPKcz"), nullptr);
  EXPECT_EQ(dlsym(api.lib, "_Z8KeepAlivev"), nullptr);
  EXPECT_EQ(dlsym(api.lib, "RegGetDword"), nullptr);
  EXPECT_EQ(dlsym(api.lib, "SipLog"), nullptr);
}

TEST_F(CoreSo, WithoutAPlaybackDeviceTheStartGivesTwo) {
  ::setenv("VX_AUDIO_BACKEND", "none", 1);
  EXPECT_EQ(Start(), CANTIVO_INIT_NO_SOUND_CARD);
  // After a failed start, calls report that the core is not started, rather than a line-state
  // refusal.
  EXPECT_EQ(api.MakeCall(4, "1000", nullptr), CANTIVO_ERR_NOT_STARTED);
  EXPECT_EQ(api.Uninitialize(), 0);
  EXPECT_NE(MainLog().find("### Unable to find Sound card! Cantivo failed to initialize!\r\n"),
            std::string::npos);
}

TEST_F(CoreSo, CheckModeStartsNothingAndKeepsTheInstance) {
  // Check mode returns 0 but starts nothing: MakeCall is refused and id keeps its 9.
  EXPECT_EQ(Start(RecordA, CANTIVO_MODE_CHECK), 0);
  int32_t id = 9;
  EXPECT_EQ(api.MakeCall(4, "1000", &id), CANTIVO_ERR_NOT_STARTED);
  EXPECT_EQ(id, 9);
  // The instance claimed by the check belongs to this process, so a normal start passes the check.
  EXPECT_EQ(Start(), 0);  // the same process passes the instance check
  ASSERT_TRUE(WaitLineReady());
  // E_FAIL means the started core refused the call because of its idle line, which tells it apart
  // from the not-started error.
  EXPECT_EQ(api.AnswerCall(0), CANTIVO_E_FAIL);  // started: refused by the idle line, not -1
  EXPECT_EQ(api.Uninitialize(), 0);
  const std::string log = MainLog();
  EXPECT_NE(log.find("### Check Cantivo successfully! Exit now.\r\n"), std::string::npos);
}

TEST_F(CoreSo, AnotherProcessHoldingTheInstanceGivesOne) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  // The child loads its own copy and runs the check. The ready pipe tells the parent the result,
  // and the release pipe keeps the child holding the instance until the parent has tried to start.
  if (child == 0) {
    // The child holds the instance through the core's own check.
    void* lib = dlopen(CANTIVO_SO, RTLD_NOW | RTLD_LOCAL);
    auto init =
        lib != nullptr ? reinterpret_cast<decltype(&DLLInitialize)>(dlsym(lib, "DLLInitialize")) : nullptr;
    sCantivoInit block{};
    block.mode = CANTIVO_MODE_CHECK;
    // 'x' stands for a failed load or bind. Otherwise the byte is the check's result, which is
    // expected to be 0.
    const char rc = init != nullptr ? static_cast<char>(init(block)) : 'x';
    (void)!write(ready[1], &rc, 1);
    char c;
    (void)!read(release[0], &c, 1);
    // _exit skips the atexit handlers and destructors the child inherited from the test process.
    _exit(0);
  }
  char rc = 'x';
  ASSERT_EQ(read(ready[0], &rc, 1), 1);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Start(), CANTIVO_INIT_ALREADY_RUNNING);
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(api.Uninitialize(), 0);
  EXPECT_NE(MainLog().find("### An instance of Cantivo has already existed, exit now.\r\n"),
            std::string::npos);
  // Once the other process has gone, the start goes through.
  EXPECT_EQ(Start(), 0);
}

TEST_F(CoreSo, ATakenSipPortGivesThree) {
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  // The exact port the fixture passed to the core through VX_CANTIVO_SIP_PORT.
  a.sin_port = htons(sipPort);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(Start(), CANTIVO_INIT_VOIP_FAILED);
  close(taken);
  EXPECT_EQ(api.MakeCall(4, "1000", nullptr), CANTIVO_ERR_NOT_STARTED);
  const std::string log = MainLog();
  EXPECT_NE(log.find("### Err in SIPLib! Open sock error when init CSipCallManager!\r\n"), std::string::npos);
  EXPECT_NE(log.find("### Initialize VOIP failed.\r\n"), std::string::npos);
  // The failed start was undone: a new one succeeds.
  EXPECT_EQ(Start(), 0);
}

TEST_F(CoreSo, ConfigurationKindsOfAStartedCore) {
  ASSERT_EQ(Start(), 0);
  sCantivoConfig c{};
  c.kind = CANTIVO_CONFIG_MUTE;
  c.value[0] = 1;
  EXPECT_EQ(api.SetConfig(c), 0);
  // Filled with 0x7F so that only the bytes GetConfig writes change.
  std::memset(c.value, 0x7F, sizeof c.value);
  EXPECT_EQ(api.GetConfig(&c), 0);
  int32_t mute = 0;
  // memcpy reads the first four bytes as an int32 without breaking aliasing rules.
  std::memcpy(&mute, c.value, 4);
  EXPECT_EQ(mute, 1);

  c = {};
  c.kind = CANTIVO_CONFIG_DISPLAY;
  std::strcpy(reinterpret_cast<char*>(c.value), "2001@Front Desk");
  EXPECT_EQ(api.SetConfig(c), 0);
  std::memset(c.value, 0x7F, sizeof c.value);
  EXPECT_EQ(api.GetConfig(&c), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(c.value), "2001@Front Desk");
  // The display field is 261 bytes, zero-filled after the text; byte 261 keeps its 0x7F.
  for (size_t i = std::strlen("2001@Front Desk"); i < 261; ++i) ASSERT_EQ(c.value[i], 0) << i;
  EXPECT_EQ(c.value[261], 0x7F);  // beyond the 261 bytes nothing is touched

  // Device names go to the sound card: a name no device has gives its 6.
  for (int32_t kind : {CANTIVO_CONFIG_AUDIO_DEVICE, CANTIVO_CONFIG_RING_DEVICE}) {
    c = {};
    c.kind = kind;
    std::strcpy(reinterpret_cast<char*>(c.value), "no such device");
    // An unknown device name gives the sound card's result, 6, for both the audio and the ring
    // device.
    EXPECT_EQ(api.SetConfig(c), 6) << kind;
  }

  c = {};
  c.kind = CANTIVO_CONFIG_ECHO;
  EXPECT_EQ(api.SetConfig(c), 0);
  // Unknown kinds such as 7 and -1 still return 0; they are only logged.
  for (int32_t kind : {7, -1}) {
    c.kind = kind;
    EXPECT_EQ(api.SetConfig(c), 0);
  }
  c.kind = CANTIVO_CONFIG_AUDIO_DEVICE;
  EXPECT_EQ(api.GetConfig(&c), 0);

  c = {};
  // TRACE with value 0 turns tracing off and stores USEDEBUG as 0. Reading with a default of 9
  // tells a stored 0 apart from a missing value.
  c.kind = CANTIVO_CONFIG_TRACE;  // off: from here on the main log goes to the debugger output
  EXPECT_EQ(api.SetConfig(c), 0);
  EXPECT_EQ(RegGetDwordAt(HKEY_CURRENT_USER, kKey, "USEDEBUG", 9, false), 0u);
  c.value[0] = 1;
  // Preset to 1, so reading back 0 shows GetConfig wrote the field.
  EXPECT_EQ(api.GetConfig(&c), 0);
  EXPECT_EQ(c.value[0], 0);

  EXPECT_EQ(api.Uninitialize(), 0);
  const std::string log = MainLog();
  for (const char* line :
       {"### Try to set mute: TRUE\r\n", "### Get Config: mute is set to TRUE\r\n",
        "### Try to set Display String, 2001@Front Desk\r\n",
        "### Get Config: display name is 2001@Front Desk\r\n",
        "### Try to set echo suppress: DISABLE, Threshold is 0\r\n",
        "### Try to set AudioDevice, no such device\r\n", "### Failed, return code of set config is 6\r\n",
        "### Err, Unknown type: 7 while set config for Cantivo.\r\n",
        "### Err, Unknown type: -1 while set config for Cantivo.\r\n",
        "### Err, Unknown type: 2 while get config from Cantivo.\r\n", "### Try to DISABLE trace\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // With tracing off, this message goes to the debugger output rather than the main log.
  EXPECT_EQ(log.find("Get Config: trace is"), std::string::npos);
}

TEST_F(CoreSo, NumbersAndDigitsBeyondTheFieldAreRefused) {
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());
  const std::string longNumber(200, '1');
  int32_t id = 5;
  // A length of 63 is outside 0 to 62 and is refused, and the id is cleared from 5 to 0. A length
  // of -1 is refused as well.
  EXPECT_EQ(api.MakeCall(63, longNumber.c_str(), &id), CANTIVO_E_FAIL);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(api.MakeCall(-1, longNumber.c_str(), &id), CANTIVO_E_FAIL);
  // Digit counts of 64 and -2 are both refused.
  EXPECT_EQ(api.SendDigits(longNumber.c_str(), 64), CANTIVO_E_FAIL);
  EXPECT_EQ(api.SendDigits(longNumber.c_str(), -2), CANTIVO_E_FAIL);
  // Not ringing: the answer is refused.
  EXPECT_EQ(api.AnswerCall(0), CANTIVO_E_FAIL);
  // Endpoint -1 gives -1. For endpoint 0, 1 starts the ring and 0 stops it.
  EXPECT_EQ(api.RingEP(-1, 1), -1);
  EXPECT_EQ(api.RingEP(0, 1), 0);
  EXPECT_EQ(api.RingEP(0, 0), 0);
  EXPECT_EQ(api.Uninitialize(), 0);
  const std::string log = MainLog();
  EXPECT_NE(log.find("### ERROR! MakeCall refused: length 63 is not within 0 to 62.\r\n"), std::string::npos);
  EXPECT_NE(
      log.find("### ERROR! AnswerCall failed because there is no any call in my line(state=ST_IDLE).\r\n"),
      std::string::npos);
  EXPECT_NE(log.find("### Try to START ringing endpoint of 0.\r\n"), std::string::npos);
}

// The strongest line of sox's spectrum of `wav` over its first `seconds`: its frequency (Hz), or
// -1 without sox.
double SpectrumPeak(const std::string& wav, double seconds) {
  // The path is quoted for the shell, and 2>&1 is needed because sox writes its stat output to
  // stderr.
  const std::string command = "sox '" + wav + "' -n trim 0 " + std::to_string(seconds) + " stat -freq 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double peak = -1;
  double peakPower = -1;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    double freq = 0;
    double power = 0;
    char rest = 0;
    // Only lines of exactly two numbers are frequency and power pairs; a third token rejects the
    // line. The pair with the highest power wins.
    if (std::sscanf(line, "%lf %lf %c", &freq, &power, &rest) == 2 && power > peakPower) {
      peak = freq;
      peakPower = power;
    }
  }
  // A failed or missing sox makes pclose non-zero, which gives -1.
  return pclose(pipe) == 0 ? peak : -1;
}

// The host's ring reaches the ring device: the file device records the ring's cadence, a 400 Hz
// tone by sox.
TEST_F(CoreSo, TheRingSoundsOnTheRingDevice) {
  const std::string wav = registry_.dir() + "/ring.wav";
  SetEnv("VX_AUDIO_PLAYBACK", wav);
  SetEnv("VX_AUDIO_SPEED", "40");
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());
  // The first on time of the ring: 66 chunks of 240 samples. The line's first entry into its idle
  // state stops the players; a ring asked for just before it is asked for again.
  constexpr size_t kOnSamples = 66 * 240;
  bool sounded = false;
  // Up to five tries, because the line's first entry into its idle state stops the players and can
  // cut off a ring asked for just before it.
  for (int attempt = 0; attempt < 5 && !sounded; ++attempt) {
    EXPECT_EQ(api.RingEP(0, 1), 0);
    sounded = e2e::Eventually(
        [&] { return fs::exists(wav) && fs::file_size(wav) >= 44 + 2 * kOnSamples; }, 4000);
  }
  ASSERT_TRUE(sounded);
  EXPECT_EQ(api.RingEP(0, 0), 0);
  const std::string text = ReadFile(wav);
  ASSERT_GE(text.size(), 44 + 2 * kOnSamples);
  std::vector<int16_t> on(kOnSamples);
  // Skips the 44-byte header and copies the first on time as 16-bit samples.
  std::memcpy(on.data(), text.data() + 44, 2 * kOnSamples);
  EXPECT_EQ(*std::max_element(on.begin(), on.end()), 7771);
  EXPECT_EQ(*std::min_element(on.begin(), on.end()), -7771);
  const double peak = SpectrumPeak(wav, 1.98);
  // Skipped when sox is not available.
  if (peak < 0) GTEST_SKIP() << "sox is needed for the spectrum";
  EXPECT_NEAR(peak, 400.0, 4.0);
  EXPECT_EQ(api.Uninitialize(), 0);
  // No device-failure notifications were raised during the run.
  EXPECT_EQ(Recorder::Instance().DeviceEvents(), std::vector<int32_t>{});
}

TEST_F(CoreSo, LogLinesAndDefaultsOfAStartAndStop) {
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());
  EXPECT_EQ(api.Uninitialize(), 0);
  // After a plain start and stop, USEDEBUG reads 1.
  EXPECT_EQ(RegGetDwordAt(HKEY_CURRENT_USER, kKey, "USEDEBUG", 9, false), 1u);

  const std::string log = MainLog();
  // A main-log line is a timestamp with milliseconds, a hex thread id and "### " before the
  // message. The trailing \r remains because getline strips only the \n of \r\n.
  const std::regex main(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\[Tid 0x[0-9a-f]+\]### (.*)\r)");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, main)) messages.push_back(m[1]);
  }
  // At least the first, the last and the eight checked messages below.
  ASSERT_GE(messages.size(), 8u) << log;
  EXPECT_EQ(messages.front(), "Begin to initialize Cantivo Core module, USETRACE:TRUE");
  EXPECT_EQ(messages.back(), "Un-Init Cantivo Core module successfully");
  const auto has = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  };
  EXPECT_TRUE(has("Soundcard has been found."));
  EXPECT_TRUE(has("New SipMan log file is SIPMan_Cantivo.log"));
  EXPECT_TRUE(has("Begin to Init VoIP in CSIPCallMgr."));
  EXPECT_TRUE(has("Version is 1, 0, 0, 1"));
  EXPECT_TRUE(has("Load Cantivo Core DLL in " + std::string(CANTIVO_SO)));
  EXPECT_TRUE(has("Un-init Cantivo Core modules."));
  EXPECT_TRUE(has("Try to terminate line thread."));
  EXPECT_TRUE(has("Flush SipMan log file."));

  const std::string line = LineLog();
  // The line log uses a comma before the milliseconds and ends its lines with a bare \n.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\*\* Line Thread\[0\])")));
  EXPECT_NE(line.find("** Got (EV_CALL_TERMINATE)\n"), std::string::npos);
}

TEST_F(CoreSo, TraceOffWritesNeitherLogButTheLineLog) {
  // USEDEBUG 0 before the start: neither the main log nor the SIP log file is created, but the
  // line log still records the state change.
  ASSERT_EQ(RegSetDwordAt(HKEY_CURRENT_USER, kKey, "USEDEBUG", 0), 0);
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLineReady());
  EXPECT_EQ(api.Uninitialize(), 0);
  EXPECT_FALSE(fs::exists(TraceFolder() / "Cantivo.log"));
  EXPECT_FALSE(fs::exists(TraceFolder() / "SIPMan_Cantivo.log"));
  EXPECT_NE(LineLog().find("State Change (ST_INIT->ST_IDLE)"), std::string::npos);
}

}  // namespace
