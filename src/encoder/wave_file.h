// The encoder's audio file class: opens RIFF/WAVE, AIFF and AIFC ("sowt")
// files and hands out sample frames channel by channel, as floats scaled to
// [-1, 1) or as left-aligned 32-bit integers. It also writes RIFF/WAVE files
// with LIST/INFO tags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace kest {

class WaveFile {
 public:
  // Sample formats: the WAV format tag, or an extensible file's sub-format.
  static constexpr uint16_t kFormatPcm = 1;
  static constexpr uint16_t kFormatFloat = 3;
  // Container kinds found by Open.
  enum Kind : int32_t { kRiffWave = 0, kAifcSowt = 1, kAiff = 2, kUnknown = 3 };
  // INFO tags, in the order of their identifiers.
  enum Tag : int { kArtist, kComment, kCopyright, kDate, kGenre, kName, kSubject, kSoftware, kTagCount };

  static constexpr uint32_t kTransferBytes = 65536;

  WaveFile();
  ~WaveFile();
  WaveFile(const WaveFile&) = delete;
  WaveFile& operator=(const WaveFile&) = delete;

  // Opens `path` for reading and parses its header. 1 on success, 0 on
  // failure (the file is then closed).
  int Open(const char* path);
  // Zero-fills n entries of each array, then fills the first
  // min(n, totalFrames - framesDone) frames: channel 0 into `left`, channel 1
  // into `right` (further channels are skipped). Returns the frames delivered.
  int ReadFloat(float* left, float* right, int n);
  // The same with samples left-aligned in 32 bits.
  int ReadInt(int32_t* left, int32_t* right, int n);
  // Where the notes of the reads go (a line when the data runs out):
  // standard output, or, while a sink is set, the end of *sink.
  void SetNoteSink(std::string* sink) { noteSink_ = sink; }

  // Writing half.
  int Create(const char* path);
  int SetRate(int rate);
  int SetChannels(int channels);
  int SetBits(int bits);
  void SetLength(int32_t length);
  void Rewind();
  // Writes n frames from the two arrays (right is ignored for one channel).
  int WriteFloat(const float* left, const float* right, int n);
  int WriteInt(const int32_t* left, const int32_t* right, int n);
  int WriteHeader();

  // Writes the header when writing, frees the transfer buffer, closes.
  void Close();

  // Tags: a copy of the tag, or nothing. Setting an empty text clears it.
  std::optional<std::string> GetTag(Tag tag) const;
  void SetTag(Tag tag, const std::string& text);
  void SetDate(int year, int month, int day);

  uint16_t formatTag() const { return formatTag_; }
  // kFormatPcm or kFormatFloat for samples this class reads; anything else is
  // a coded format (ADPCM, A-law, ...) that it would misread. AIFF is PCM.
  uint16_t sampleFormat() const { return sampleFormat_; }
  // Whether Open found the format ("fmt " or COMM); without it the channel
  // count, rate and width are only the construction defaults.
  bool formatFound() const { return formatFound_; }
  // The errno of a failed open (0 after a successful one).
  int openError() const { return openError_; }
  // What the path named in the last Open is when it is not a regular file
  // ("a FIFO", "a directory", ...), which Open refuses without waiting for
  // data; null otherwise. The reader seeks from chunk to chunk, which only
  // a regular file allows.
  const char* notRegular() const { return notRegular_; }
  // The errno of the first sample read that failed (0 while none has): the
  // frames from there on read as zeros, so a caller must not take them as
  // the input's.
  int readError() const { return readError_; }
  // CRC-32 of the sample bytes read so far (whole frames, as the file holds
  // them): after every frame has been read, a fingerprint of the samples.
  uint32_t sampleCrc() const { return sampleCrc_; }
  // For tests: reads of the samples fail, as on a damaged disk, once
  // `bytes` bytes of sample data have been read.
  void FailReadsAfter(uint32_t bytes) { failReadsAfter_ = bytes; }
  uint16_t channels() const { return channels_; }
  uint32_t sampleRate() const { return sampleRate_; }
  uint32_t byteRate() const { return byteRate_; }
  uint16_t blockAlign() const { return blockAlign_; }
  uint16_t bitsPerSample() const { return bitsPerSample_; }
  int32_t kind() const { return kind_; }
  uint32_t fileLength() const { return fileLength_; }
  uint32_t framesDone() const { return framesDone_; }
  uint32_t totalFrames() const { return totalFrames_; }
  uint32_t dataStart() const { return dataStart_; }
  uint32_t dataSize() const { return dataSize_; }
  uint32_t id3Position() const { return id3Position_; }
  bool reading() const { return reading_; }
  bool writing() const { return writing_; }

 private:
  int OpenRiff();
  int OpenForm();
  // Checks the format and positions the file at the first sample.
  int Finish();
  int Fail();
  // End of the chunk walk for a RIFF or FORM size: 8 + size, held at the
  // file's length; the file's length when the writer left the size unknown.
  uint64_t ContainerEnd(uint32_t size) const;
  bool FormatUsable() const;
  bool FormatLocked() const;
  // Reads n bytes at pos; missing bytes read as zero. False on a short read.
  bool ReadAt(uint64_t pos, void* out, size_t n);
  uint32_t BytesPerSample() const { return (bitsPerSample_ + 7u) / 8u; }
  // Refills the transfer buffer with whole frames; returns the frames now
  // buffered (0 when the data is used up).
  uint32_t RefillRead();
  // The next sample's bytes from the buffer, in the file's byte order.
  uint64_t TakeRaw();
  uint32_t LeftAligned(uint64_t raw) const;
  float SampleAsFloat(uint64_t raw) const;
  int32_t SampleAsInt(uint64_t raw) const;
  template <typename Out, typename Convert>
  int ReadFrames(Out* left, Out* right, int n, Convert convert);
  void PutSample(uint32_t value);
  bool FlushWrite();
  bool EnsureBuffer();
  void RecomputeFormat();

  uint32_t dataBytesRead_ = 0;
  uint32_t sampleCrc_ = 0;
  int readError_ = 0;
  std::optional<uint32_t> failReadsAfter_;
  uint16_t formatTag_ = 1;
  uint16_t channels_ = 2;
  uint32_t sampleRate_ = 44100;
  uint32_t byteRate_ = 0;
  uint16_t blockAlign_ = 0;
  uint16_t bitsPerSample_ = 16;
  uint32_t id3Position_ = 0;
  int32_t kind_ = kRiffWave;
  uint32_t fileLength_ = 0;
  uint32_t framesDone_ = 0;
  uint32_t totalFrames_ = 0;
  FILE* file_ = nullptr;
  bool reading_ = false;
  bool writing_ = false;
  int32_t length_ = 0;
  uint16_t sampleFormat_ = kFormatPcm;
  int openError_ = 0;
  const char* notRegular_ = nullptr;
  bool formatFound_ = false;
  bool floatSamples_ = false;  // IEEE float WAV data (format tag 3)
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t bufPos_ = 0;
  uint32_t bufCapacity_ = 0;
  uint32_t bufFill_ = 0;
  uint32_t bytesWritten_ = 0;  // sample bytes already written to the file
  std::optional<std::string> tags_[kTagCount];
  static const char* const kTagIds[kTagCount];
  uint32_t dataStart_ = 0;
  uint32_t dataSize_ = 0;
  std::string* noteSink_ = nullptr;
};

}  // namespace kest
