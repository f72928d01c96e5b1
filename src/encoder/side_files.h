// The encoder's side files. The first pass keeps per chunk of eight frames
// the spectra, side values and hit data of every record, with the input
// samples that the kernel needs around hits (the mdct file, one MdctRecord per
// chunk after the 48-byte file header), and per coded record its envelope
// (the env file, 256 bytes per record). Correction passes read both back and
// re-code the file without the audio or the analysis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/mdct_interface.h"

namespace kest {

inline constexpr size_t kChunkFrames = 8;
inline constexpr size_t kRecordBufferBytes = 262144;
inline constexpr size_t kEnvBlockBytes = sizeof(MdctInterfaceData::envelope);
static_assert(kEnvBlockBytes == 256);

// Byte sizes of the pieces of an MdctRecord.
inline constexpr size_t kSpectrumBytes = sizeof(MdctInterfaceData::spectrum);
inline constexpr size_t kSideBytes = 3;
inline constexpr size_t kPartFlagBytes = 2;
inline constexpr size_t kPartBytes = 1 + 1024 + 512;
inline constexpr size_t kChannelSamplesBytes = 1024 * sizeof(float);
inline constexpr size_t kLargestMdctRecord =
    4 + kChunkFrames * (kSpectrumBytes + kSideBytes + 2 * (kPartFlagBytes + 2 * kPartBytes + kChannelSamplesBytes));
static_assert(kSpectrumBytes == 8192);
static_assert(kLargestMdctRecord == 180316);
static_assert(kLargestMdctRecord <= kRecordBufferBytes);

// The state that the writer and the reader of the mdct file keep between
// records: the ring of the last four records' input samples (writer only)
// and the per-channel countdown of records that still carry samples.
struct SideFileState {
  // Four slots of float L[1024] then R[1024], reached through rotating pointers.
  float* ring[4];
  int32_t hitCountdown[2] = {0, 0};

  SideFileState();
  SideFileState(const SideFileState&) = delete;
  SideFileState& operator=(const SideFileState&) = delete;

  // Both countdowns to 0: before the first pass writes and before every
  // correction pass reads.
  void ClearCountdowns() { hitCountdown[0] = hitCountdown[1] = 0; }

 private:
  float ringStorage_[4][2048] = {};
};

// Builds the MdctRecord of the chunk just analysed in `buffer`
// (kRecordBufferBytes) and writes it with one write. Also stores in
// `timeSignal` of each record that carries samples the samples it carries.
// `channels` are the two channel buffers the chunk was analysed from (512
// look-back samples, then 8192 new ones). Returns the record's length, 0 when
// the write failed.
uint32_t WriteMdctRecord(SideFileState& state, MdctInterfaceData records[8], uint8_t* buffer, FILE* file,
                         const float* const channels[2]);

// Reads the next MdctRecord and restores the fields it carries into the eight
// records; fields it does not carry keep their values. Returns the record's
// length, 0 when no complete, consistent record could be read (the end of the
// file, or a damaged record).
uint32_t ReadMdctRecord(SideFileState& state, MdctInterfaceData records[8], uint8_t* buffer, FILE* file);

// Write or read the record's 256 envelope bytes. 1 on success; a short read
// leaves the envelope as it was.
int WriteEnvBlock(const MdctInterfaceData& record, FILE* file);
int ReadEnvBlock(MdctInterfaceData& record, FILE* file);

// The number of MdctRecords in an mdct file after its 48-byte header, going
// by their length fields; -1 when a length is impossible or the records do
// not end exactly at the end of the file.
int64_t CountMdctRecords(FILE* file);

// One measurement of the correction loop, as a line of the bitrate log
// "Pass: %i, Bitrate: %lf, Globl quant %lf": the pass number, the bitrate
// measured and the global quantiser the measured file was coded with.
struct LoggedPass {
  int pass = 0;
  double bitrate = 0.0;
  double quant = 0.0;
};

// The log line of a measurement, with its newline.
std::string BitrateLogLine(const LoggedPass& p);

// The quantiser search that a bitrate log holds last: its lines from the
// last one of pass 1 on (a first pass starts a new search), numbered one
// after the other. Empty when the log holds no whole search of that form.
std::vector<LoggedPass> LastLoggedSearch(const std::string& log);

// What the first pass read of its input, kept beside the side files so
// that a later run can tell whether they were made from the input it has:
// the container kind, the sample format, and the frames and CRC-32 of the
// sample bytes read.
struct InputRecord {
  int32_t kind = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint32_t format = 0;
  uint32_t frames = 0;
  uint32_t sampleCrc = 0;
  bool operator==(const InputRecord&) const = default;
};

// The record as the text of its file, and back; false for a text that is
// not such a record.
std::string InputRecordText(const InputRecord& r);
bool ParseInputRecord(const std::string& text, InputRecord& r);

// Reads a small text file (the log, the record) whole: false, with errno
// set, when it cannot be read or holds more than `limit` bytes (EFBIG).
bool ReadText(const std::string& name, std::string& text, size_t limit = 1 << 20);

// Exclusive use of a set of side files among the encodes running at one
// time: an advisory lock on a lock file beside them, held for the life of
// the object and removed with it.
class SideFileLock {
 public:
  enum Result { kTaken, kBusy, kFailed };

  SideFileLock() = default;
  ~SideFileLock();
  SideFileLock(const SideFileLock&) = delete;
  SideFileLock& operator=(const SideFileLock&) = delete;

  // Takes the lock of `lockName` without waiting: kBusy when another holder
  // has it, kFailed (errno set) when the lock file cannot be made.
  Result Take(const std::string& lockName);

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace kest
