// Windows multimedia as the ported code calls it: wave input and output with queued buffers and
// done notifications, the multimedia timer and PlaySound, over the backend of backend.h.
//
// Each open wave device has a worker thread that takes the queued buffers in order, moves them
// through the backend's blocking stream, marks them done and notifies the owner: CALLBACK_EVENT
// sets a platform::win::Event (passed as the callback value), CALLBACK_FUNCTION calls a function
// on the worker thread. Device identifiers are indexes into the backend's device list at the time
// of the call; WAVE_MAPPER is the backend's default device.
//
// The done flag of a header is written by the worker thread: read it with WaveHeaderDone (or
// WaveHeaderFlags) while the header may still be queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/audio/backend.h"
#include "platform/win/types.h"

using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using MMRESULT = uint32_t;

struct HWAVEIN__;
struct HWAVEOUT__;
using HWAVEIN = HWAVEIN__*;
using HWAVEOUT = HWAVEOUT__*;
using LPHWAVEIN = HWAVEIN*;
using LPHWAVEOUT = HWAVEOUT*;
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;

// Results.
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;
constexpr MMRESULT TIMERR_NOERROR = 0;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;
constexpr WORD WAVE_FORMAT_PCM = 1;

// Open flags: how the owner is told about open, done and close.
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
constexpr DWORD CALLBACK_EVENT = 0x00050000;
constexpr DWORD WAVE_FORMAT_QUERY = 0x00000001;

// Messages of CALLBACK_FUNCTION: param1 of a done message is the WAVEHDR*.
constexpr UINT WOM_OPEN = 0x3BB;
constexpr UINT WOM_CLOSE = 0x3BC;
constexpr UINT WOM_DONE = 0x3BD;
constexpr UINT WIM_OPEN = 0x3BE;
constexpr UINT WIM_CLOSE = 0x3BF;
constexpr UINT WIM_DATA = 0x3C0;

// Header flags.
constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;
constexpr DWORD WHDR_INQUEUE = 0x00000010;

// Capabilities of an output device.
constexpr DWORD WAVECAPS_VOLUME = 0x0004;
constexpr DWORD WAVECAPS_LRVOLUME = 0x0008;

constexpr size_t MAXPNAMELEN = 32;

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};
using LPWAVEHDR = WAVEHDR*;

// Device names are cut to MAXPNAMELEN - 1 characters here; WaveDeviceName gives the whole name.
struct WAVEOUTCAPSA {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  CHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
  DWORD dwSupport;
};
struct WAVEINCAPSA {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  CHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
};

using WAVECALLBACK = void (*)(void* device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                              DWORD_PTR param2);

UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCapsA(UINT_PTR deviceIdOrHandle, WAVEOUTCAPSA* caps, UINT size);
MMRESULT waveOutOpen(LPHWAVEOUT handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size);
MMRESULT waveOutWrite(HWAVEOUT handle, LPWAVEHDR header, UINT size);
// Marks every queued buffer done (notifying for each) and stops playing at once.
MMRESULT waveOutReset(HWAVEOUT handle);
// WAVERR_STILLPLAYING while buffers are queued. Buffered audio is played out unless the device
// was reset after its last write.
MMRESULT waveOutClose(HWAVEOUT handle);
// The volume is a software gain of this layer, per output device for the life of the process:
// the low word is the left channel, the high word the right (mono uses the left); 0xFFFF is
// unity, where samples pass unchanged. The system mixer is never touched. The first argument is
// an open handle or a device identifier.
MMRESULT waveOutGetVolume(HWAVEOUT handleOrDeviceId, LPDWORD volume);
MMRESULT waveOutSetVolume(HWAVEOUT handleOrDeviceId, DWORD volume);

UINT waveInGetNumDevs();
MMRESULT waveInGetDevCapsA(UINT_PTR deviceIdOrHandle, WAVEINCAPSA* caps, UINT size);
MMRESULT waveInOpen(LPHWAVEIN handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size);
MMRESULT waveInUnprepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN handle, LPWAVEHDR header, UINT size);
MMRESULT waveInStart(HWAVEIN handle);
// Stops recording; the buffer being filled is marked done with what it holds, the others stay queued.
MMRESULT waveInStop(HWAVEIN handle);
// Stops recording and marks every queued buffer done.
MMRESULT waveInReset(HWAVEIN handle);
MMRESULT waveInClose(HWAVEIN handle);

// Multimedia timer: the callback runs on a thread of the timer, on the project clock.
constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;
constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
using LPTIMECALLBACK = void (*)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                                DWORD_PTR reserved2);
// 0 when the timer could not be made (no callback, a delay of 0, unknown flags).
UINT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);
// Stops the timer; once it returns the callback runs no more (unless called from the callback).
MMRESULT timeKillEvent(UINT timerId);

// PlaySound: SND_MEMORY (a WAV image; it is copied) or SND_FILENAME (a WAV file), played on the
// default output device; SND_ASYNC returns at once, SND_LOOP repeats until the next PlaySound;
// a null sound or SND_PURGE stops what plays. There is no default sound and no resource or alias
// lookup: those are reported as not found (FALSE).
constexpr DWORD SND_SYNC = 0x0000;
constexpr DWORD SND_ASYNC = 0x0001;
constexpr DWORD SND_NODEFAULT = 0x0002;
constexpr DWORD SND_MEMORY = 0x0004;
constexpr DWORD SND_LOOP = 0x0008;
constexpr DWORD SND_NOSTOP = 0x0010;
constexpr DWORD SND_PURGE = 0x0040;
constexpr DWORD SND_ALIAS = 0x00010000;
constexpr DWORD SND_FILENAME = 0x00020000;
constexpr DWORD SND_RESOURCE = 0x00040004;
// SND_MEMORY needs the image's size, which Windows finds in the image itself; here the RIFF size
// field bounds it, so pass images that are whole.
BOOL PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags);

namespace platform::audio {

inline DWORD WaveHeaderFlags(const WAVEHDR& header) {
  return std::atomic_ref<DWORD>(const_cast<DWORD&>(header.dwFlags)).load(std::memory_order_acquire);
}
inline bool WaveHeaderDone(const WAVEHDR& header) { return (WaveHeaderFlags(header) & WHDR_DONE) != 0; }

// The whole name of a device (the capabilities hold at most 31 characters). False for an
// identifier that no device has.
bool WaveDeviceName(Direction direction, UINT deviceId, std::string* name);

}  // namespace platform::audio
