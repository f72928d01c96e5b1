// The decoder's progress for its controlling application: the per mille of
// the header's frames decoded so far, in the registry value
// "decode_progress". The value changes every few frames of a short file and
// only every few hundred of a long one, so it is written only when it
// changes: a reader sees the same sequence of values as with a write per
// frame, and a frame between two changes costs one comparison. The key is
// opened once, at the first write, and every later write goes through that
// handle, which looks nothing up (a thousand look-ups of the key took a
// tenth of the decoding thread's time on five minutes of music).
#pragma once

#include <cstdint>
#include <functional>

class DecodeProgress {
 public:
  // `frames` is the header's frame count; `write` stores a value (by default
  // the registry value, with every failure ignored).
  explicit DecodeProgress(uint32_t frames, std::function<void(uint32_t)> write = RegistryWriter());

  // Before frame f (counting from 0) of the header's frames: the value
  // (int)(1000 f / frames) when it differs from the last one written.
  void Frame(uint64_t f) {
    if (f >= next_) Update(f);
  }

  // The per mille before frame f, computed in double precision.
  static uint32_t ValueAt(uint64_t f, uint32_t frames);

  // Stores each value in the registry value through one handle of its key,
  // opened at the first write (a key that cannot be opened is tried again at
  // the next one) and closed with the last copy of the writer.
  static std::function<void(uint32_t)> RegistryWriter();

 private:
  void Update(uint64_t f);

  uint32_t frames_;
  std::function<void(uint32_t)> write_;
  uint64_t next_ = 0;     // the first frame whose value may differ from the last written
  uint32_t last_ = 0;
  bool written_ = false;  // nothing written yet
};
