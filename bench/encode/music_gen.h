// Generated test audio for the benchmarks: 16-bit stereo 44100 Hz WAV files
// of a few kinds of signal, deterministic for a given kind and length.
#pragma once

#include <string>

namespace bench {

// Kinds: "music" (two voices of tones with vibrato and swells over light
// noise, a drum-like noise hit on every beat, a click every few beats and a
// soft hi-hat; the encoder takes two correction passes on it, as on real
// music),
// "transients" (sparse sharp bursts over silence), "silence", "noise".
// Returns false when the kind is unknown or the file cannot be written whole.
bool WriteGeneratedWav(const std::string& path, const std::string& kind, long samples);

}  // namespace bench
