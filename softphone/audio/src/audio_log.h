// Where the log lines of the sound card channel and the codecs go: the softphone's main log once
// the core installs its sink, the debugger output until then.
#pragma once

using AudioLogSink = void (*)(const char* text);

// Installs the sink (nullptr: the debugger output). Returns the previous one.
AudioLogSink SetAudioLogSink(AudioLogSink sink);

// Formats one line (at most 980 characters) and hands it to the sink.
void AudioLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
