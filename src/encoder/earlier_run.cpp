#include "encoder/earlier_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "encoder/blockcoder.h"
#include "encoder/input.h"
#include "encoder/side_files.h"

namespace kest {
namespace {

// Whether the side files were made from the input's samples, by the input
// record kept beside them (or, without one, by their times).
int CheckInputRecord(const RunNames& names, const std::string& inputPath, WaveFile& input) {
  std::string text;
  if (ReadText(names.record, text)) {
    InputRecord recorded;
    if (!ParseInputRecord(text, recorded)) return SideFileDamaged(names.record);
    if (!ReadRestOfInput(input)) {
      std::fprintf(stderr, "Cannot read the input file %s: %s\n", inputPath.c_str(),
                   std::strerror(input.readError()));
      return kExitFileFailure;
    }
    if (RecordOfInput(input) == recorded) return kExitOk;
    std::fprintf(stderr,
                 "The side files %s and %s were not made from %s: its samples differ from the ones recorded in %s\n",
                 names.mdct.c_str(), names.env.c_str(), inputPath.c_str(), names.record.c_str());
    return kExitFileFailure;
  }
  if (errno != ENOENT) {
    std::fprintf(stderr, "Cannot read the side file %s: %s\n", names.record.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  // Side files without a record (made before records were kept) go by
  // their times: an input changed after they were made is not theirs.
  struct stat in {}, side {};
  for (const std::string* name : {&names.mdct, &names.env}) {
    if (::stat(inputPath.c_str(), &in) != 0 || ::stat(name->c_str(), &side) != 0) {
      std::fprintf(stderr, "Cannot read %s: %s\n", name->c_str(), std::strerror(errno));
      return kExitFileFailure;
    }
    const bool older = side.st_mtim.tv_sec < in.st_mtim.tv_sec ||
                       (side.st_mtim.tv_sec == in.st_mtim.tv_sec && side.st_mtim.tv_nsec < in.st_mtim.tv_nsec);
    if (older) {
      std::fprintf(stderr, "The side files %s and %s were not made from %s: it changed after they were made\n",
                   names.mdct.c_str(), names.env.c_str(), inputPath.c_str());
      return kExitFileFailure;
    }
  }
  return kExitOk;
}

}  // namespace

int CheckEarlierRun(const RunNames& names, const std::string& inputPath, WaveFile& input, std::string& log) {
  struct stat st {};
  if (::stat(names.output.c_str(), &st) != 0) {
    std::fprintf(stderr, "No earlier output %s to re-code: %s\n", names.output.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    std::fprintf(stderr, "No earlier output %s to re-code: it is empty or not a file\n", names.output.c_str());
    return kExitFileFailure;
  }
  // The side files must be a whole first pass over this input: its Header,
  // one record per chunk it analysed and one envelope per record it coded.
  Header planned = DefaultHeader();
  FillHeader(planned, input.totalFrames());
  uint8_t plannedBytes[kHeaderBytes];
  StoreHeader(planned, plannedBytes);
  File mdct;
  if (!mdct.Open(names.mdct, "rb")) {
    std::fprintf(stderr, "Cannot read the side file %s: %s\n", names.mdct.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  uint8_t headerBytes[kHeaderBytes];
  if (std::fread(headerBytes, 1, sizeof headerBytes, mdct.f) != sizeof headerBytes ||
      std::memcmp(headerBytes, plannedBytes, kHeaderBytes) != 0) {
    std::fprintf(stderr, "The side file %s was not made from %s\n", names.mdct.c_str(), inputPath.c_str());
    return kExitFileFailure;
  }
  if (CountMdctRecords(mdct.f) != int64_t(1 + (planned.framecount + kChunkFrames - 1) / kChunkFrames)) {
    return SideFileDamaged(names.mdct);
  }
  if (::stat(names.env.c_str(), &st) != 0) {
    std::fprintf(stderr, "Cannot read the side file %s: %s\n", names.env.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  if (uint64_t(st.st_size) != (kPrimingRecords + uint64_t(planned.framecount)) * kEnvBlockBytes) {
    return SideFileDamaged(names.env);
  }
  const int rc = CheckInputRecord(names, inputPath, input);
  if (rc != kExitOk) return rc;
  // The log of the earlier runs, which this run continues. Without one the
  // search starts afresh.
  if (!ReadText(names.log, log) && errno != ENOENT) {
    std::fprintf(stderr, "Cannot read the bitrate log %s: %s\n", names.log.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  return kExitOk;
}

}  // namespace kest
