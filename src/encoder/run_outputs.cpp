#include "encoder/run_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "encoder/driver.h"

namespace kest {

int StagedFailure(const plat::StagedOutput& file) {
  std::fprintf(stderr, "%s\n", file.problem().c_str());
  return kExitFileFailure;
}

int RunOutputs::Publish(bool stopped, bool sideFiles, bool threaded) {
  if (!log.Flush()) return StagedFailure(log);
  // A signal that comes meanwhile waits until the set is in place.
  plat::SignalCleanupDeferred whole;
  return stopped ? PublishStopped(sideFiles) : PublishWhole(sideFiles, threaded);
}

int RunOutputs::PublishWhole(bool sideFiles, bool threaded) {
  if (sideFiles) {
    // The record of an earlier run goes before the side files it speaks for
    // are replaced, and the new one comes once the new side files are in
    // place: a record never speaks for side files made from other samples
    // (side files left without one go by their times).
    if (::unlink(names_.record.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "Cannot remove %s: %s\n", names_.record.c_str(), std::strerror(errno));
      return kExitFileFailure;
    }
    // Side files of an earlier run are traded for the new ones and removed
    // beside the rest of the run's end.
    std::string earlier[2];
    const bool mdctPlaced = mdct.PublishKeepingEarlier(earlier[0]);
    const bool envPlaced = mdctPlaced && env.PublishKeepingEarlier(earlier[1]);
    earlierFiles_.Start({earlier[0], earlier[1]}, threaded);
    if (!mdctPlaced) return StagedFailure(mdct);
    if (!envPlaced) return StagedFailure(env);
    if (!record.Publish()) return StagedFailure(record);
  }
  if (!log.Publish()) return StagedFailure(log);
  // Mode 2 may end without a pass: its earlier output stays.
  return output.finished() ? output.Publish() : kExitOk;
}

int RunOutputs::PublishStopped(bool sideFiles) {
  // A stopped run never replaces a finished file. With an earlier output
  // (always there in mode 2) every file of the run goes; without one the
  // last finished pass is the output, and the run's other files go into
  // place only where no file of their names exists. The side files and the
  // record go in only where none of the three exists, so that a record
  // never speaks for side files made from other samples.
  bool placed = false;
  if (!output.finished()) return kExitOk;
  const int rc = output.PublishUnlessPresent(placed);
  if (rc != kExitOk || !placed) return rc;
  if (sideFiles) {
    bool noneThere = true;
    for (const std::string* name : {&names_.mdct, &names_.env, &names_.record}) {
      struct stat st {};
      if (::lstat(name->c_str(), &st) == 0 || errno != ENOENT) noneThere = false;
    }
    if (noneThere) {
      for (plat::StagedOutput* file : {&mdct, &env}) {
        if (!file->PublishUnlessPresent(placed)) return StagedFailure(*file);
      }
      if (recorded && !record.PublishUnlessPresent(placed)) return StagedFailure(record);
    }
  }
  if (!log.PublishUnlessPresent(placed)) return StagedFailure(log);
  return kExitOk;
}

bool RunOutputs::WaitForEarlierFiles() {
  if (earlierFiles_.Wait()) return true;
  std::fprintf(stderr, "%s\n", earlierFiles_.problem().c_str());
  return false;
}

}  // namespace kest
