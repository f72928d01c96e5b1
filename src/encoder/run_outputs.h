// The files of one encoder run and their publishing as one set. Every file
// of a run (the .kest of each pass, the two side files, the input record,
// the bitrate log) stays staged beside its final name, holding its writer's
// lock, until the run ends. A run that ends normally moves them into place
// together, in one step that a signal waits for, or (when one of them
// cannot be moved) none of them; a run that ends early in any way leaves
// every earlier file of their names as it was (a killed run's temporary
// files are removed by the next run of the same names).
#pragma once

#include <string>

#include "encoder/kest_output.h"
#include "platform/staged_output.h"

namespace kest {

// The final names of a run's files.
struct RunNames {
  std::string output;  // the .kest, its name decorated
  std::string mdct;    // the side files
  std::string env;
  std::string log;     // the bitrate log
  std::string record;  // the record of the input the side files come from
};

// Reports a staged file's failure (its problem names the file); returns the
// exit code for it.
int StagedFailure(const plat::StagedOutput& file);

class RunOutputs {
 public:
  explicit RunOutputs(const RunNames& names) : names_(names) {}
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  KestOutput output;          // the .kest of each pass
  plat::StagedOutput mdct;    // the side files as the first pass writes them
  plat::StagedOutput env;
  plat::StagedOutput record;  // the input record, once the first pass read all the input
  plat::StagedOutput log;     // the bitrate log
  bool recorded = false;      // the input record is staged

  // The output as the run has it now: the staged file of its last finished
  // pass, or (mode 2, before its pass ends) the earlier run's.
  const std::string& CurrentOutput() const { return output.finished() ? output.finishedName() : names_.output; }

  // Moves the run's files into place at its end. `stopped`: the stop event
  // ended the run. `sideFiles`: the run made side files (its first pass
  // ran). `threaded`: the earlier side files may be removed on a thread of
  // their own. Returns an exit code; a failure has been reported.
  int Publish(bool stopped, bool sideFiles, bool threaded);
  // Waits until the earlier side files are removed; false (reported) when
  // one could not be.
  bool WaitForEarlierFiles();

 private:
  int PublishWhole(bool sideFiles, bool threaded);
  int PublishStopped(bool sideFiles);
  // Reports a set that could not be placed, after putting it back; drops
  // the run's files. Returns the exit code.
  int SetFailure(plat::StagedSet& set);

  const RunNames& names_;
  plat::EarlierFileRemoval earlierFiles_;  // side files that the run's new ones replaced
};

}  // namespace kest
