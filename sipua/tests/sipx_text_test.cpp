/*
 * Checks the text rules of the SIP user-agent library and how its handle API refuses bad input,
 * then drives its audio side through an in-memory backend. The pure parsers and formatters (URIs,
 * codec lists, DTMF keys, name-addr quoting, bounded copies, resend schedules) are tested case by
 * case with no instance. The API tests create a user agent, initialise its single instance, and
 * tear down in the order call, line, instance. The audio tests install a MemoryBackend for their
 * scope, so device lists, waveOut volumes and captured samples can be read back through the
 * platform's mmsystem layer.
 */
#include "sipx_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/audio/memory_backend.h"
#include "platform/audio/mmsystem.h"
#include "sipua/sipx.h"

namespace {

using namespace sipua;

// Each row gives the text and, when valid, the parts expected; a URI with no port reports port 0,
// as the first and third rows show.
TEST(SipxText, SipUriGrammar) {
  struct Row {
    std::string text;
    bool valid;
    std::string user, host;
    uint16_t port;
  };
  // Valid rows show the scheme matched without regard to case and parameters after ';' kept out of
  // the host; invalid rows cover ports 0 and 65536, a non-digit port, an empty user, no host,
  // another scheme, CR/LF, spaces, '>', quotes, an empty label, an empty parameter and an
  // over-long host.
  const Row rows[] = {
      {"sip:2001@192.168.1.5", true, "2001", "192.168.1.5", 0},
      {"SIP:2001@pbx.example.com:5080", true, "2001", "pbx.example.com", 5080},
      {"sip:a.b-c_d@host;transport=udp", true, "a.b-c_d", "host", 0},
      {"sip:2001@host:0", false, "", "", 0},
      {"sip:2001@host:65536", false, "", "", 0},
      {"sip:2001@host:5o60", false, "", "", 0},
      {"sip:@host", false, "", "", 0},
      {"sip:2001", false, "", "", 0},
      {"tel:2001@host", false, "", "", 0},
      {"sip:2001@host\r\nX-Injected: 1", false, "", "", 0},
      {"sip:20 01@host", false, "", "", 0},
      {"sip:2001@ho st", false, "", "", 0},
      {"sip:2001@host>", false, "", "", 0},
      {"sip:\"2001\"@host", false, "", "", 0},
      {"sip:2001@host..x", false, "", "", 0},
      {"sip:2001@host;", false, "", "", 0},
      {"sip:2001@" + std::string(1100, 'h'), false, "", "", 0},
  };
  // ASSERT ends the test at the first row whose validity is wrong, so the field checks never run
  // on a missing value.
  for (const Row& row : rows) {
    const auto uri = ParseSipUri(row.text);
    ASSERT_EQ(uri.has_value(), row.valid) << row.text;
    if (!uri) continue;
    EXPECT_EQ(uri->user, row.user) << row.text;
    EXPECT_EQ(uri->host, row.host) << row.text;
    EXPECT_EQ(uri->port, row.port) << row.text;
  }
  // A NUL inside the text is never passed over.
  EXPECT_FALSE(ParseSipUri(std::string("sip:2001@host\0x", 15)).has_value());
}

// An empty string gives an empty list rather than a refusal, and one trailing comma is dropped; an
// unknown name, a repeat or a lower-case name refuses the whole list.
TEST(SipxText, CodecListsTrailingCommaEmptyAndRefusals) {
  using V = std::vector<Codec>;
  EXPECT_EQ(ParseCodecList("G729A,G711A,G711U"), (V{Codec::kG729A, Codec::kG711A, Codec::kG711U}));
  EXPECT_EQ(ParseCodecList("G711A,G711U,"), (V{Codec::kG711A, Codec::kG711U}));
  EXPECT_EQ(ParseCodecList(""), V{});
  EXPECT_FALSE(ParseCodecList("G711A,PCMX").has_value());
  EXPECT_FALSE(ParseCodecList("G711A,G711A").has_value());
  EXPECT_FALSE(ParseCodecList("g711a").has_value());
}

TEST(SipxText, TonesNamesAndBoundedCopies) {
  // Digits, '*' and '#' map to themselves; any other letter or raw value gives 0.
  EXPECT_EQ(DtmfKeyOfTone('0'), '0');
  EXPECT_EQ(DtmfKeyOfTone('9'), '9');
  EXPECT_EQ(DtmfKeyOfTone('*'), '*');
  EXPECT_EQ(DtmfKeyOfTone('#'), '#');
  EXPECT_EQ(DtmfKeyOfTone('A'), 0);
  EXPECT_EQ(DtmfKeyOfTone(5), 0);

  // An empty display name gives only the bracketed URI; otherwise the name is quoted and its own
  // quotes are backslash-escaped.
  EXPECT_EQ(NameAddr("", "sip:1@h"), "<sip:1@h>");
  EXPECT_EQ(NameAddr("Al \"B\"", "sip:1@h"), "\"Al \\\"B\\\"\" <sip:1@h>");

  // CopyText cuts to size - 1 characters plus a NUL and still reports true, so "123456" in 5 bytes
  // leaves "1234"; a zero-size buffer is refused.
  char buf[5];
  EXPECT_TRUE(CopyText("123456", buf, sizeof buf));
  EXPECT_STREQ(buf, "1234");
  EXPECT_FALSE(CopyText("x", buf, 0));
}

// What the library refuses before it touches the network.
TEST(SipxText, ResendTimesDoubleUpToT2AndStopAt64T1) {
  // T1 500, T2 4000: the waits are 500, 1000, 2000, then 4000 each; the cumulative times end at
  // 31500 because the next, 35500, is past 64 * T1 = 32000.
  EXPECT_EQ(ResendTimes(500, 4000),
            (std::vector<uint32_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  // Here the doubling never reaches T2: waits 20 to 640 add up to 1260, and the next wait of 1280
  // would end at 2540, past 64 * 20 = 1280.
  EXPECT_EQ(ResendTimes(20, 4000), (std::vector<uint32_t>{20, 60, 140, 300, 620, 1260}));
  // The times run 100 to 6300 in steps of 100; 6400 equals 64 * T1 and is left out, so the limit
  // is strict.
  EXPECT_EQ(ResendTimes(100, 100).size(), 63u);  // a T2 no longer than T1 keeps the wait at T1
  // A zero T1 yields no resends at all.
  EXPECT_TRUE(ResendTimes(0, 4000).empty());
}

TEST(SipxUa, BadHandlesAndArgumentsAreRefused) {
  auto ua = CreateSipUa();
  // Handle 77 was never issued; the destroy call refuses it yet still zeroes the caller's handle.
  SIPX_CALL call = 77;
  EXPECT_EQ(ua->sipxCallDestroy(&call), kSipxInvalidArgs);
  EXPECT_EQ(call, 0u);
  EXPECT_EQ(ua->sipxCallHold(0), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxUnInitialize(12345), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxLineRegister(9, true), kSipxInvalidArgs);
  // A null out-pointer is refused before any instance exists, since the next call still succeeds.
  EXPECT_EQ(ua->sipxInitialize(nullptr, 0, -1, -1, 0, 32, "x", "127.0.0.1", true), kSipxInvalidArgs);

  SIPX_INST inst = 0;
  ASSERT_EQ(ua->sipxInitialize(&inst, 0, -1, -1, 0, 32, "SP8100-ST", "127.0.0.1", true), kSipxSuccess);
  // The stack serves one instance in a process.
  SIPX_INST second = 0;
  // The second initialise reports kSipxFailure, not invalid arguments, and leaves the out handle
  // at 0.
  EXPECT_EQ(ua->sipxInitialize(&second, 0, -1, -1, 0, 32, "SP8100-ST", "127.0.0.1", true), kSipxFailure);
  EXPECT_EQ(second, 0u);

  SIPX_LINE line = 0;
  // CR/LF in a line URI, a user-agent name or a call target is refused, as in ParseSipUri; port
  // 99999 exceeds 16 bits.
  EXPECT_EQ(ua->sipxLineAdd(inst, "sip:2001@127.0.0.1\r\nX: 1", &line, 0), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxConfigSetOutboundProxy(inst, "127.0.0.1:99999"), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxConfigSetAudioCodecByName(inst, "G711A,OPUS"), kSipxInvalidArgs);
  // The codec setting follows ParseCodecList: an unknown name refuses the list, a trailing comma
  // is accepted.
  EXPECT_EQ(ua->sipxConfigSetAudioCodecByName(inst, "G711A,"), kSipxSuccess);
  EXPECT_EQ(ua->sipxConfigSetUserAgentName(inst, "a\r\nb", false), kSipxInvalidArgs);
  // Gain 0 is out of range; 100 is accepted and read back unchanged.
  EXPECT_EQ(ua->sipxAudioSetGain(inst, 0), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxAudioSetGain(inst, 100), kSipxSuccess);
  int32_t gain = 0;
  EXPECT_EQ(ua->sipxAudioGetGain(inst, &gain), kSipxSuccess);
  EXPECT_EQ(gain, 100);
  // 7 names no output type, and a volume above 100 is refused.
  EXPECT_EQ(ua->sipxAudioSetVolume(inst, 7, 50), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxAudioSetVolume(inst, kSpeakerOutput, 101), kSipxInvalidArgs);

  ASSERT_EQ(ua->sipxLineAdd(inst, "sip:2001@127.0.0.1", &line, 0), kSipxSuccess);
  ASSERT_EQ(ua->sipxCallCreate(inst, line, &call), kSipxSuccess);
  EXPECT_EQ(ua->sipxCallConnect(call, "sip:3@127.0.0.1\n", 0, nullptr), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxCallHold(call), kSipxFailure);  // not connected
  // A call not destroyed keeps the instance.
  EXPECT_EQ(ua->sipxUnInitialize(inst), kSipxFailure);
  // Teardown must go call, then line, then instance.
  EXPECT_EQ(ua->sipxCallDestroy(&call), kSipxSuccess);
  EXPECT_EQ(ua->sipxLineRemove(line), kSipxSuccess);
  EXPECT_EQ(ua->sipxUnInitialize(inst), kSipxSuccess);
}

// The output devices come from the audio layer; the speaker volume is the output gain of the
// calls' device (here the default one), 1..100 onto the range up to unity.
TEST(SipxUa, DevicesAndSpeakerVolumeComeFromTheAudioLayer) {
  // One capture device "mic"; output index 0 is "spk" and index 1 is "bell".
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{"mic"},
                                                                  std::vector<std::string>{"spk", "bell"});
  // The backend stays installed until the test ends, and the user agent is created while it is.
  platform::audio::ScopedBackend scoped(backend);
  auto ua = CreateSipUa();
  SIPX_INST inst = 0;
  ASSERT_EQ(ua->sipxInitialize(&inst, 0, -1, -1, 0, 32, "SP8100-ST", "127.0.0.1", true), kSipxSuccess);
  int32_t count = 0;
  ASSERT_EQ(ua->sipxAudioGetNumOutputDevices(inst, &count), kSipxSuccess);
  ASSERT_EQ(count, 2);
  const char* name = nullptr;
  ASSERT_EQ(ua->sipxAudioGetOutputDevice(inst, 1, &name), kSipxSuccess);
  EXPECT_STREQ(name, "bell");
  // An index equal to the count is invalid; an unknown ringer name fails with kSipxFailure
  // instead.
  EXPECT_EQ(ua->sipxAudioGetOutputDevice(inst, 2, &name), kSipxInvalidArgs);
  EXPECT_EQ(ua->sipxAudioSetRingerOutputDevice(inst, "bell"), kSipxSuccess);
  EXPECT_EQ(ua->sipxAudioSetRingerOutputDevice(inst, "horn"), kSipxFailure);

  ASSERT_EQ(ua->sipxAudioSetVolume(inst, kSpeakerOutput, 50), kSipxSuccess);
  DWORD volume = 0;
  // Device 0 carries the calls; 50 of 100 gives half of 0xFFFF, 0x7FFF, in each 16-bit channel
  // half.
  ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(uintptr_t{0}), &volume), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0x7FFF7FFFu);
  ASSERT_EQ(ua->sipxAudioSetVolume(inst, kRingerOutput, 100), kSipxSuccess);
  // The ringer volume lands on device 1, "bell", the ringer device chosen above; 100 gives full
  // scale in both halves.
  ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(uintptr_t{1}), &volume), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0xFFFFFFFFu);
  int32_t got = 0;
  ASSERT_EQ(ua->sipxAudioGetVolume(inst, kSpeakerOutput, &got), kSipxSuccess);
  EXPECT_EQ(got, 50);
  EXPECT_EQ(ua->sipxUnInitialize(inst), kSipxSuccess);
}

// What the microphone gives, read through one capture buffer.
std::vector<int16_t> Captured(platform::audio::MemoryBackend& backend, const std::vector<int16_t>& spoken) {
  // 8 kHz mono 16-bit PCM: 2 bytes a block, 16000 bytes a second.
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 16000;
  // One slot per spoken sample, so the header completes once all of them are captured.
  std::vector<int16_t> got(spoken.size());
  WAVEHDR h{};
  h.lpData = reinterpret_cast<LPSTR>(got.data());
  h.dwBufferLength = static_cast<DWORD>(got.size() * 2);
  HWAVEIN in = nullptr;
  // CALLBACK_NULL means completion is polled through WaveHeaderDone below; a failed open returns
  // an empty vector, which fails the comparison.
  if (waveInOpen(&in, 0, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return {};
  waveInPrepareHeader(in, &h, sizeof h);
  waveInAddBuffer(in, &h, sizeof h);
  backend.PushCaptureSamples("mic", spoken);
  waveInStart(in);
  while (!platform::audio::WaveHeaderDone(h)) std::this_thread::yield();
  waveInClose(in);
  return got;
}

// The gain scales the captured samples: 50 passes them unchanged, 100 doubles them (saturating),
// and the microphone is back to unchanged once the instance ends.
TEST(SipxUa, GainScalesTheMicrophone) {
  auto backend = std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{"mic"},
                                                                  std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped(backend);
  auto ua = CreateSipUa();
  SIPX_INST inst = 0;
  ASSERT_EQ(ua->sipxInitialize(&inst, 0, -1, -1, 0, 32, "SP8100-ST", "127.0.0.1", true), kSipxSuccess);
  const std::vector<int16_t> spoken = {1000, -1000, 20000, -20000};
  struct Case {
    int32_t gain;
    std::vector<int16_t> expected;
  };
  // Gain 25 halves the samples, 1000 to 500; gain 100 doubles them, and 20000 * 2 = 40000 clamps
  // to 32767, -40000 to -32768.
  const Case cases[] = {{50, spoken}, {25, {500, -500, 10000, -10000}}, {100, {2000, -2000, 32767, -32768}}};
  for (const Case& c : cases) {
    ASSERT_EQ(ua->sipxAudioSetGain(inst, c.gain), kSipxSuccess);
    EXPECT_EQ(Captured(*backend, spoken), c.expected) << "gain " << c.gain;
  }
  EXPECT_EQ(ua->sipxUnInitialize(inst), kSipxSuccess);
  // Capturing after UnInitialize gives the spoken samples back unchanged.
  EXPECT_EQ(Captured(*backend, spoken), spoken);
}

}  // namespace
