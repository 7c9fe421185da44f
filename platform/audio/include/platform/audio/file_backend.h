// The paced file device: capture comes from a WAV file (any PCM WAV in the stream's format) or a
// raw file (taken as samples in the stream's format), silence after its end or without a file;
// playback goes into a WAV file. Each stream is paced by the project clock: frame k of a stream
// is moved no earlier than k / (rate x speed) seconds after the stream was opened, so a speed of
// 1 is real time and a virtual clock makes pacing free in tests.
//
// The first playback stream of a process starts its file afresh; later ones append to it, so the
// file holds everything played since the process started. A second stream open at the same time
// writes beside it, "name-2.wav", "name-3.wav", ... in the order they opened.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/backend.h"

namespace platform::audio {

struct FileBackendConfig {
  std::string capturePath;   // "" = silence
  std::string playbackPath;  // "" = discard
  double speed = 1.0;        // > 0
  std::string deviceName = "file";
};

std::shared_ptr<Backend> MakeFileBackend(const FileBackendConfig& config);

}  // namespace platform::audio
