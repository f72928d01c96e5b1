#include "filter/decoder_stream.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "filter/filter_ids.h"

namespace kestfilter {
namespace {

using kest::Container;
using kest::Header;

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUnitsPerSecond = 10000000;  // 100-ns units

// Whether a header can be played: a non-zero frame length, block length and
// sample rate, a table with an entry for every block, lying inside the
// stream.
bool Playable(const Container& c) {
  const Header& h = c.header;
  if (h.framesize == 0 || h.samplerate == 0 || h.blocksize == 0) return false;
  if (h.tablesize / 4 < h.blockcount) return false;
  const uint64_t tableEnd = uint64_t{c.tagLength} + h.tableoffset + h.tablesize;
  return c.inputLength >= 0 && tableEnd <= static_cast<uint64_t>(c.inputLength);
}

// Reads the container through the stream's rules: a tag of any version, the
// table where the header says, the "i1" tag. False (and `out` untouched)
// when it cannot be played.
bool ReadPlayable(StreamSource& source, Container& out) {
  kest::ContainerRules rules;
  rules.anyTagVersion = true;
  rules.tableRightAfterHeader = false;
  rules.formatTagI1 = true;
  Container c;
  if (kest::ReadContainer(source, c, rules) != kest::kContainerOk || !Playable(c)) return false;
  out = std::move(c);
  return true;
}

// Starts decoding afresh at the block of the frame counter: the header and
// table are read again (a stream that no longer reads as playable keeps
// what it had), and the walk restarts there with a fresh decoder.
void Restart(DecoderStream& s) {
  if (s.source) ReadPlayable(*s.source, s.container);
  s.channels = s.container.header.channels;
  const uint32_t length = s.walker->BlockLength() ? s.walker->BlockLength() : 1;
  s.walker->Start(s.frameCounter / length);
  s.reinitialise = 0;
}

void PcmToBytes(const int16_t* pcm, uint8_t* out) {
  for (int i = 0; i < 2048; ++i) {
    const auto v = static_cast<uint16_t>(pcm[i]);
    out[2 * i] = static_cast<uint8_t>(v);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

}  // namespace

std::unique_ptr<DecoderStream> OpenStream(StreamSource* source) {
  if (!source) return nullptr;
  std::unique_ptr<DecoderStream> s(new (std::nothrow) DecoderStream());
  if (!s) return nullptr;
  s->source = source;
  s->tagSize = PublishId3Tag(*source);
  if (!ReadPlayable(*source, s->container)) return nullptr;
  s->walker.reset(new (std::nothrow) kest::BlockWalker(source, s->container));
  if (!s->walker) return nullptr;
  const Header& h = s->container.header;
  s->channels = h.channels;
  s->duration = static_cast<double>(uint64_t{h.framecount} * h.framesize) / h.samplerate;
  s->frameCounter = 0;
  s->reinitialise = 1;
  return s;
}

void DetachStream(DecoderStream& stream) {
  stream.source = nullptr;
  if (stream.walker) stream.walker->SetSource(nullptr);
}

int DecodeNextFrame(DecoderStream& s, uint8_t* buffer) {
  if (s.frameCounter <= s.container.header.framecount) {
    if (s.frameCounter == 0 || s.reinitialise) Restart(s);
    int16_t pcm[2048];
    if (s.walker->Next(pcm)) {
      if (s.frameCounter < std::numeric_limits<uint32_t>::max()) ++s.frameCounter;
      PcmToBytes(pcm, buffer);
      return kFrameBytes;
    }
  }
  std::memset(buffer, 0, kFrameBytes);
  return 0;
}

int64_t BlockStartTime(const Header& h, uint32_t block) {
  if (h.samplerate == 0) return 0;
  const unsigned __int128 units =
      static_cast<unsigned __int128>(uint64_t{h.framesize} * h.blocksize) * block * kUnitsPerSecond / h.samplerate;
  return units > static_cast<unsigned __int128>(kMaxTime) ? kMaxTime : static_cast<int64_t>(units);
}

uint32_t BlockOfPosition(const Header& h, int64_t position) {
  if (h.blockcount == 0 || h.samplerate == 0 || position <= 0) return 0;
  const unsigned __int128 perBlock = static_cast<unsigned __int128>(uint64_t{h.framesize} * h.blocksize) * kUnitsPerSecond;
  if (perBlock == 0) return 0;
  // start(i) = floor(i x perBlock / rate) <= p  <=>  i x perBlock < (p + 1) x rate.
  const unsigned __int128 i = ((static_cast<unsigned __int128>(position) + 1) * h.samplerate - 1) / perBlock;
  return i >= h.blockcount ? h.blockcount - 1 : static_cast<uint32_t>(i);
}

int64_t DurationTime(double seconds) {
  const double units = seconds * 1e7;
  if (!(units < 9.2e18)) return kMaxTime;
  if (!(units > 0)) return 0;
  return static_cast<int64_t>(units);
}

int64_t FrameTime(uint64_t frame) {
  return static_cast<int64_t>(static_cast<double>(frame) * 1024 / 44100 * 1e7);
}

}  // namespace kestfilter
