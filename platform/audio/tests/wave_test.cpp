/*
 * Tests the waveOut and waveIn calls against an in-memory backend with one capture device, "mic",
 * and two playback devices: "spk" and one with a long name. The fixture installs that backend for
 * each test, along with an event whose address CALLBACK_EVENT opens receive. Buffers hands out
 * prepared-ready headers over 16-bit ramps. Tests queue them, wait on the event until
 * WaveHeaderDone holds for each, then compare what the backend played or what capture wrote. The
 * cases cover ordering, reset while playback is held, capture fill and gain, function callbacks,
 * per-device volume, names and capabilities, refusals, failing streams, the no-device backend, and
 * backend choice from the environment.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/backend.h"
#include "platform/audio/memory_backend.h"
#include "platform/audio/mmsystem.h"
#include "platform/win/event.h"

using platform::audio::MemoryBackend;
using platform::audio::ScopedBackend;

namespace {

// Longer than 31 characters, so the capabilities struct holds it cut short while WaveDeviceName
// returns it whole.
constexpr char kLongName[] = "Speakers of the second USB headset (front jack)";

// A PCM format whose block align and byte rate agree with its channels and bits, e.g. 8000 Hz mono
// 16-bit gives 2 and 16000.
WAVEFORMATEX Format(uint32_t rate = 8000, uint16_t channels = 1, uint16_t bits = 16) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Buffers of 16-bit samples counting up from `first`.
struct Buffers {
  // Values run on across buffers: count 2, samples 3 and first 1 give 1,2,3 and 4,5,6.
  // dwBufferLength is in bytes, twice the sample count, and lpData points into data.
  Buffers(size_t count, size_t samples, int16_t first = 1) : data(count), headers(count) {
    int16_t v = first;
    for (size_t i = 0; i < count; ++i) {
      data[i].resize(samples);
      for (auto& s : data[i]) s = v++;
      headers[i] = WAVEHDR{};
      headers[i].lpData = reinterpret_cast<LPSTR>(data[i].data());
      headers[i].dwBufferLength = static_cast<DWORD>(samples * 2);
    }
  }
  std::vector<std::vector<int16_t>> data;
  std::vector<WAVEHDR> headers;
};

// True only when WaveHeaderDone holds for every header; an empty list counts as done.
bool AllDone(const std::vector<WAVEHDR>& headers) {
  for (const auto& h : headers) {
    if (!platform::audio::WaveHeaderDone(h)) return false;
  }
  return true;
}

// Rechecks after each signal, since one signal may cover several buffers. A wait that times out
// after 10 s fails, and the ASSERT returns from this helper only.
void WaitAllDone(platform::win::Event& event, const std::vector<WAVEHDR>& headers) {
  while (!AllDone(headers)) ASSERT_EQ(event.Wait(10000), WAIT_OBJECT_0);
}

class WaveTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>(
      std::vector<std::string>{"mic"}, std::vector<std::string>{"spk", kLongName});
  ScopedBackend scoped_{backend_};
  platform::win::Event event_{false, false};
  // The event's address is the callback value that CALLBACK_EVENT opens take.
  DWORD_PTR Callback() { return reinterpret_cast<DWORD_PTR>(&event_); }
};

TEST_F(WaveTest, PlaysQueuedBuffersInOrderAndClosesAfterPlayingOut) {
  const WAVEFORMATEX f = Format();
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  Buffers b(3, 240);
  for (auto& h : b.headers) {
    // Writing an unprepared header is refused, so each header is written once before and once
    // after preparing.
    ASSERT_EQ(waveOutWrite(out, &h, sizeof h), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);
  }
  WaitAllDone(event_, b.headers);
  std::vector<int16_t> expected;
  for (const auto& d : b.data) expected.insert(expected.end(), d.begin(), d.end());
  EXPECT_EQ(backend_->PlayedSamples("spk"), expected);
  // One backend write per buffer: 240 samples of 2 bytes is 480.
  EXPECT_EQ(backend_->WriteSizes("spk"), (std::vector<uint32_t>{480, 480, 480}));
  for (auto& h : b.headers) EXPECT_EQ(waveOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(backend_->OpenStreams("spk"), 0);
  // The handle is gone after the first close, so a second close is refused.
  EXPECT_EQ(waveOutClose(out), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveTest, ResetReturnsHeldBuffersAndTheDeviceGoesOn) {
  const WAVEFORMATEX f = Format();
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // The backend keeps writes from completing, so queued buffers stay with the device.
  backend_->HoldPlayback(true);
  Buffers b(4, 240);
  for (auto& h : b.headers) {
    waveOutPrepareHeader(out, &h, sizeof h);
    ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);
  }
  // Waits until the stream is blocked in a held write, so the checks below find buffers in play.
  ASSERT_TRUE(backend_->WaitForBlocked("spk", 10000));
  // While buffers are held, a queued header cannot be written again, a queued header cannot be
  // unprepared, and the device cannot close.
  EXPECT_EQ(waveOutWrite(out, &b.headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(out, &b.headers[1], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(out), WAVERR_STILLPLAYING);

  // Reset hands back every queued buffer as done without any sample having been played.
  ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  EXPECT_TRUE(AllDone(b.headers));
  EXPECT_TRUE(backend_->Played("spk").empty());

  backend_->HoldPlayback(false);
  // After reset the same handle still plays; the header is still prepared, so it is queued again
  // directly.
  ASSERT_EQ(waveOutWrite(out, &b.headers[2], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  WaitAllDone(event_, b.headers);
  // Only the third buffer's samples reach the speaker.
  EXPECT_EQ(backend_->PlayedSamples("spk"), b.data[2]);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveTest, CaptureFillsBuffersAndResetReturnsTheRestEmpty) {
  const WAVEFORMATEX f = Format();
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // Three 80-sample buffers of 160 bytes each. Their ramp from 0 differs from the 1000-based
  // speech, so the checks below show the buffers were overwritten.
  Buffers b(3, 80, 0);
  for (auto& h : b.headers) {
    ASSERT_EQ(waveInPrepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
  }
  std::vector<int16_t> spoken(160);
  for (size_t i = 0; i < spoken.size(); ++i) spoken[i] = static_cast<int16_t>(1000 + i);
  // 160 pushed samples fill exactly the first two buffers, 1000..1079 and 1080..1159, and leave
  // the third waiting for more.
  backend_->PushCaptureSamples("mic", spoken);
  ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
  while (!platform::audio::WaveHeaderDone(b.headers[1])) ASSERT_EQ(event_.Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(b.headers[0].dwBytesRecorded, 160u);
  EXPECT_EQ(b.data[0][0], 1000);
  EXPECT_EQ(b.data[1][79], 1159);
  ASSERT_TRUE(backend_->WaitForBlocked("mic", 10000));  // the third waits for samples
  ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  EXPECT_TRUE(AllDone(b.headers));
  // The third buffer comes back done but with nothing recorded.
  EXPECT_EQ(b.headers[2].dwBytesRecorded, 0u);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(WaveTest, CaptureGainScalesRecordedSamplesAndSaturates) {
  struct Case {
    uint32_t gain;
    std::vector<int16_t> expected;
  };
  const std::vector<int16_t> spoken = {1000, -1000, 20000, -20000};
  // Gain is a percentage: 50 halves, and 2 turns 1000 into 20. At 200, 20000 would become 40000,
  // so it saturates to 32767, and -20000 saturates to -32768.
  const Case cases[] = {{100, {1000, -1000, 20000, -20000}},
                        {50, {500, -500, 10000, -10000}},
                        {200, {2000, -2000, 32767, -32768}},
                        {2, {20, -20, 400, -400}}};
  const WAVEFORMATEX f = Format();
  for (const Case& c : cases) {
    // Set before each open; it is restored to 100 after the loop, so later tests record unscaled.
    platform::audio::SetCaptureGain(c.gain);
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    Buffers b(1, spoken.size(), 0);
    ASSERT_EQ(waveInPrepareHeader(in, &b.headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &b.headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    backend_->PushCaptureSamples("mic", spoken);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    WaitAllDone(event_, b.headers);
    EXPECT_EQ(b.data[0], c.expected) << "gain " << c.gain;
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
  }
  platform::audio::SetCaptureGain(100);
}

TEST_F(WaveTest, FunctionCallbackSeesOpenDoneAndClose) {
  struct Seen {
    std::mutex mu;
    std::vector<UINT> messages;
  } seen;
  // A captureless lambda, so the unary + below yields a plain function pointer to pass as
  // DWORD_PTR; instance carries the Seen.
  const auto callback = [](void*, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<Seen*>(instance);
    std::lock_guard<std::mutex> lock(s->mu);
    s->messages.push_back(message);
  };
  const WAVEFORMATEX f = Format();
  HWAVEOUT out = nullptr;
  // Device 1 is the long-named device, which is the name WaitForWrites uses below.
  ASSERT_EQ(waveOutOpen(&out, 1, &f, reinterpret_cast<DWORD_PTR>(+callback), reinterpret_cast<DWORD_PTR>(&seen),
                        CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  Buffers b(2, 40);
  for (auto& h : b.headers) {
    waveOutPrepareHeader(out, &h, sizeof h);
    waveOutWrite(out, &h, sizeof h);
  }
  ASSERT_TRUE(backend_->WaitForWrites(kLongName, 2, 10000));
  while (!AllDone(b.headers)) std::this_thread::yield();
  ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  // Messages arrive in order: open, one done per buffer, then close.
  EXPECT_EQ(seen.messages, (std::vector<UINT>{WOM_OPEN, WOM_DONE, WOM_DONE, WOM_CLOSE}));
}

TEST_F(WaveTest, VolumeIsASoftwareGainPerDevice) {
  DWORD volume = 0;
  // Handle value 0 reads device 0's volume without an open; full volume reads as all ones.
  ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(0), &volume), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0xFFFFFFFFu);
  const WAVEFORMATEX f = Format();
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // The low word is the left channel and the high word the right. At 0x8000 on the left, the mono
  // samples come out halved: 1000 becomes 500, 32767 becomes 16383 and -32768 becomes -16384.
  ASSERT_EQ(waveOutSetVolume(out, 0x00008000), MMSYSERR_NOERROR);  // left half, right silent
  Buffers b(1, 4);
  b.data[0] = {1000, -1000, 32767, -32768};
  waveOutPrepareHeader(out, &b.headers[0], sizeof(WAVEHDR));
  waveOutWrite(out, &b.headers[0], sizeof(WAVEHDR));
  WaitAllDone(event_, b.headers);
  EXPECT_EQ(backend_->PlayedSamples("spk"), (std::vector<int16_t>{500, -500, 16383, -16384}));
  EXPECT_EQ(b.data[0][0], 1000);  // the caller's buffer is not touched
  ASSERT_EQ(waveOutSetVolume(out, 0xFFFFFFFFu), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  // The volume belongs to the device: another device keeps its own.
  ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(1), &volume), MMSYSERR_NOERROR);
  // Device 1 still reads full volume, untouched by the settings made on device 0.
  EXPECT_EQ(volume, 0xFFFFFFFFu);
}

TEST_F(WaveTest, DevicesCapabilitiesAndWholeNames) {
  EXPECT_EQ(waveOutGetNumDevs(), 2u);
  EXPECT_EQ(waveInGetNumDevs(), 1u);
  WAVEOUTCAPSA caps{};
  // szPname holds 31 characters plus the terminator.
  ASSERT_EQ(waveOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(std::string(caps.szPname), std::string(kLongName).substr(0, 31));
  EXPECT_EQ(caps.dwSupport & (WAVECAPS_VOLUME | WAVECAPS_LRVOLUME), WAVECAPS_VOLUME | WAVECAPS_LRVOLUME);
  std::string name;
  ASSERT_TRUE(platform::audio::WaveDeviceName(platform::audio::Direction::kPlayback, 1, &name));
  EXPECT_EQ(name, kLongName);
  EXPECT_FALSE(platform::audio::WaveDeviceName(platform::audio::Direction::kPlayback, 2, &name));
  // WAVE_MAPPER resolves to the first playback device.
  ASSERT_TRUE(platform::audio::WaveDeviceName(platform::audio::Direction::kPlayback, WAVE_MAPPER, &name));
  EXPECT_EQ(name, "spk");
  WAVEINCAPSA inCaps{};
  ASSERT_EQ(waveInGetDevCapsA(0, &inCaps, sizeof inCaps), MMSYSERR_NOERROR);
  EXPECT_STREQ(inCaps.szPname, "mic");
}

TEST_F(WaveTest, RefusalsAndFailures) {
  HWAVEOUT out = nullptr;
  WAVEFORMATEX f = Format();
  // Only playback ids 0 and 1 exist.
  EXPECT_EQ(waveOutOpen(&out, 2, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_BADDEVICEID);
  WAVEFORMATEX bad = f;
  // A block align of 4 disagrees with mono 16-bit, whose frames are 2 bytes.
  bad.nBlockAlign = 4;
  EXPECT_EQ(waveOutOpen(&out, 0, &bad, Callback(), 0, CALLBACK_EVENT), WAVERR_BADFORMAT);
  bad = f;
  bad.wFormatTag = 7;
  EXPECT_EQ(waveOutOpen(&out, 0, &bad, Callback(), 0, CALLBACK_EVENT), WAVERR_BADFORMAT);
  // CALLBACK_EVENT with no event is refused, as is an unknown flag bit.
  EXPECT_EQ(waveOutOpen(&out, 0, &f, 0, 0, CALLBACK_EVENT), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutOpen(&out, 0, &f, Callback(), 0, 0x00020000), MMSYSERR_INVALFLAG);
  // WAVE_FORMAT_QUERY checks the format without needing a handle pointer.
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  // The injected open error is passed back unchanged; setting 0 clears it.
  backend_->FailOpen("spk", MMSYSERR_ALLOCATED);
  EXPECT_EQ(waveOutOpen(&out, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_ALLOCATED);
  backend_->FailOpen("spk", 0);
  // An address that is not a wave handle is refused.
  EXPECT_EQ(waveOutReset(reinterpret_cast<HWAVEOUT>(&f)), MMSYSERR_INVALHANDLE);

  // A device that fails completes what it has and takes nothing more.
  ASSERT_EQ(waveOutOpen(&out, 0, &f, Callback(), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // Once streams fail, the buffer already queued still completes, the next write is refused with
  // MMSYSERR_NODRIVER, and close still succeeds.
  backend_->FailStreams("spk", true);
  Buffers b(2, 80);
  for (auto& h : b.headers) waveOutPrepareHeader(out, &h, sizeof h);
  ASSERT_EQ(waveOutWrite(out, &b.headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  while (!platform::audio::WaveHeaderDone(b.headers[0])) ASSERT_EQ(event_.Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(waveOutWrite(out, &b.headers[1], sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST(WaveNoDevice, NothingToOpen) {
  // With no devices even WAVE_MAPPER has nothing to open, and capabilities for id 0 are refused.
  ScopedBackend none(platform::audio::MakeNoDeviceBackend());
  EXPECT_EQ(waveOutGetNumDevs(), 0u);
  EXPECT_EQ(waveInGetNumDevs(), 0u);
  const WAVEFORMATEX f = Format();
  HWAVEOUT out = nullptr;
  EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  WAVEOUTCAPSA caps{};
  EXPECT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
}

}  // namespace

namespace {

// Checks each VX_AUDIO_BACKEND value against the backend name and playback device count; an
// unknown value falls back to "none". Both variables are unset afterwards so later tests do not
// inherit them.
TEST(AudioBackendSetting, TheEnvironmentChoosesTheDevice) {
  struct Case {
    const char* backend;
    const char* name;
    size_t devices;
  };
  const Case cases[] = {{"none", "none", 0}, {"file", "file", 1}, {"nonsense", "none", 0}};
  for (const Case& c : cases) {
    ::setenv("VX_AUDIO_BACKEND", c.backend, 1);
    ::setenv("VX_AUDIO_SPEED", "50", 1);
    const auto backend = platform::audio::BackendFromEnvironment();
    EXPECT_EQ(backend->Name(), c.name);
    EXPECT_EQ(backend->Devices(platform::audio::Direction::kPlayback).size(), c.devices) << c.backend;
  }
  ::unsetenv("VX_AUDIO_BACKEND");
  ::unsetenv("VX_AUDIO_SPEED");
}

}  // namespace
