// ALSA: the sound devices of the machine. Devices are the PCM names ALSA's hints list for the
// direction, "default" first; ALSA's "null" PCM, which discards everything, is no sound card and
// is left out. Streams are S16_LE (or the asked format) with a period of 30 ms and eight periods
// of buffer; waits are sliced so that Interrupt is seen within one slice. ALSA's own error
// messages go to the debugger output.
#pragma once

#include <memory>

#include "platform/audio/backend.h"

namespace platform::audio {

std::shared_ptr<Backend> MakeAlsaBackend();

}  // namespace platform::audio
