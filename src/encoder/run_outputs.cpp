#include "encoder/run_outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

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
  // The files go into place as one set: the earlier files of their names
  // are kept aside until every new one is in place, and return should one
  // of them fail to.
  plat::StagedSet set;
  bool whole = true;
  if (sideFiles) {
    // The record of an earlier run goes before the side files it speaks for
    // are replaced, and the new one comes once the new side files are in
    // place: a record never speaks for side files made from other samples
    // (side files left without one go by their times).
    whole = set.MoveEarlierAside(record) && set.Replace(mdct) && set.Replace(env) && set.Replace(record);
  }
  // Mode 2 may end without a pass: its earlier output stays.
  whole = whole && set.Replace(log) && (!output.finished() || set.Replace(output.finishedFile()));
  if (!whole) return SetFailure(set);
  // Side files of an earlier run are removed beside the rest of the run's
  // end.
  set.Commit(earlierFiles_, threaded);
  return kExitOk;
}

int RunOutputs::PublishStopped(bool sideFiles) {
  // A stopped run never replaces a finished file. With an earlier output
  // (always there in mode 2) every file of the run goes; without one the
  // last finished pass is the output, and the run's other files go into
  // place only where no file of their names exists. The side files and the
  // record go in only where none of the three exists, so that a record
  // never speaks for side files made from other samples. What is placed is
  // one set: should one file fail, the ones placed before it are taken back.
  if (!output.finished()) return kExitOk;
  plat::StagedSet set;
  bool placed = false;
  if (!set.PlaceUnlessPresent(output.finishedFile(), placed)) return SetFailure(set);
  if (!placed) return kExitOk;
  if (sideFiles) {
    bool noneThere = true;
    for (const std::string* name : {&names_.mdct, &names_.env, &names_.record}) {
      struct stat st {};
      if (::lstat(name->c_str(), &st) == 0 || errno != ENOENT) noneThere = false;
    }
    if (noneThere) {
      for (plat::StagedOutput* file : {&mdct, &env}) {
        if (!set.PlaceUnlessPresent(*file, placed)) return SetFailure(set);
      }
      if (recorded && !set.PlaceUnlessPresent(record, placed)) return SetFailure(set);
    }
  }
  if (!set.PlaceUnlessPresent(log, placed)) return SetFailure(set);
  set.Commit(earlierFiles_, false);
  return kExitOk;
}

int RunOutputs::SetFailure(plat::StagedSet& set) {
  // The earlier files go back to their names; the new ones are dropped.
  set.Undo();
  std::fprintf(stderr, "%s\n", set.problem().c_str());
  for (plat::StagedOutput* file : {&mdct, &env, &record, &log}) file->Drop();
  output.Drop();
  return kExitFileFailure;
}

bool RunOutputs::WaitForEarlierFiles() {
  if (earlierFiles_.Wait()) return true;
  std::fprintf(stderr, "%s\n", earlierFiles_.problem().c_str());
  return false;
}

}  // namespace kest
