#include "filter/decoder_stream.h"
#include "platform/byte_order.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "decoder/ari_storage.h"
#include "filter/filter_ids.h"

namespace kestfilter {
namespace {

using kest::ByteSource;
using kest::Container;
using kest::Header;

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUnitsPerSecond = 10000000;  // 100-ns units


// Whether a header can be played: the format's magic and "i1" tag, a
// non-zero frame length, block length and sample rate, a table with an
// entry for every block, lying inside the stream.
bool Playable(const Header& h, uint32_t tagSize, int64_t streamLength) {
  if (h.magic != kest::kKestMagic || h.formattag[0] != 'i' || h.formattag[1] != '1') return false;
  if (h.framesize == 0 || h.blocksize == 0 || h.samplerate == 0) return false;
  if (h.tablesize / 4 < h.blockcount) return false;
  const uint64_t tableEnd = uint64_t{tagSize} + h.tableoffset + h.tablesize;
  return streamLength >= 0 && tableEnd <= static_cast<uint64_t>(streamLength);
}

// Reads the header at the tag's end and, when it can be played, its block
// table; false (and `out` untouched) otherwise.
bool ReadContainerAt(StreamSource& source, uint32_t tagSize, Container& out) {
  uint8_t bytes[kest::kHeaderBytes];
  StreamSourceSeek(source, tagSize, 0);
  // A header that cannot be read leaves the defaults, which declare nothing
  // to play.
  const Header h = StreamSourceRead(source, bytes, sizeof bytes) ? kest::LoadHeader(bytes, sizeof bytes)
                                                                 : kest::DefaultHeader();
  if (!Playable(h, tagSize, source.Length())) return false;

  std::vector<uint8_t> raw(h.tablesize);
  StreamSourceSeek(source, int64_t{tagSize} + h.tableoffset, 0);
  if (h.tablesize > 0 && !StreamSourceRead(source, raw.data(), raw.size())) return false;
  out.tagLength = tagSize;
  out.header = h;
  out.table.resize(h.tablesize / 4);
  for (size_t i = 0; i < out.table.size(); ++i) out.table[i] = plat::LoadLe32(raw.data() + 4 * i);
  return true;
}

// Positions the source at block b (left where it is for a block outside
// the table) and starts the coder there with the block's byte limit (0
// outside the table) and a model reset.
void StartBlock(DecoderStream& s, uint32_t b) {
  const Container& c = s.container;
  if (s.source && b < c.UsableBlocks())
    s.source->Seek(static_cast<int64_t>(c.BlockFilePosition(b)), ByteSource::Origin::kStart);
  kest::AriLossyStorage& st = s.decoder->storage;
  kest::ResetModels(st);
  st.byteLimit = c.BlockSize(b);
  kest::init(st, s.source, 2, 0);
}

// Starts decoding afresh at the block of the frame counter: the header and
// table are read again (a stream that no longer reads as playable keeps
// what it had), and the decoder is rebuilt in place, so that everything it
// carries across frames (synthesis overlap, correction history, limiter)
// starts as in a decoder that never decoded anything.
void Restart(DecoderStream& s) {
  if (s.source) ReadContainerAt(*s.source, s.tagSize, s.container);
  s.channels = s.container.header.channels;
  kest::DecoderState* d = s.decoder.get();
  std::destroy_at(d);
  ::new (static_cast<void*>(d)) kest::DecoderState();
  StartBlock(s, s.frameCounter / s.container.header.blocksize);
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
  s->decoder.reset(new (std::nothrow) kest::DecoderState());
  if (!s->decoder) return nullptr;
  s->source = source;
  s->decoder->storage.source = source;
  s->tagSize = PublishId3Tag(*source);
  if (!ReadContainerAt(*source, s->tagSize, s->container)) return nullptr;
  const Header& h = s->container.header;
  s->channels = h.channels;
  s->duration = static_cast<double>(uint64_t{h.framecount} * h.framesize) / h.samplerate;
  s->frameCounter = 0;
  s->reinitialise = 1;
  return s;
}

void DetachStream(DecoderStream& stream) {
  stream.source = nullptr;
  if (stream.decoder) stream.decoder->storage.source = nullptr;
}

int DecodeNextFrame(DecoderStream& s, uint8_t* buffer) {
  const Header& h = s.container.header;
  if (s.frameCounter > h.framecount) {
    std::memset(buffer, 0, kFrameBytes);
    return 0;
  }
  if (s.frameCounter == 0 || s.reinitialise) Restart(s);

  int16_t pcm[2048] = {};
  kest::DecoderState& d = *s.decoder;
  if (kest::DecodeFrame(d, pcm) != 0) {
    // The frame position held the end of the block: the frame is the first
    // of the next block.
    StartBlock(s, s.frameCounter / s.container.header.blocksize);
    kest::DecodeFrame(d, pcm);
  }
  if (s.frameCounter < std::numeric_limits<uint32_t>::max()) ++s.frameCounter;
  PcmToBytes(pcm, buffer);
  return kFrameBytes;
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
