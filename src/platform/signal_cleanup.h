// The process's clean-up on a signal: the temporary files of every staged
// output (and the names given to RemoveOnSignal) are removed when SIGINT,
// SIGTERM, SIGHUP or SIGPIPE ends the program, and steps that must not be
// cut in the middle hold a signal back until they are done.
#pragma once

#include <string>

namespace plat {

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every temporary file of
// the process (and the names given to RemoveOnSignal) and end it with exit
// code 128 + the signal; a signal that comes while files are being created
// or moved into place waits until that step is done, so it never leaves a
// set of outputs half moved. SIGXFSZ (a file-size limit) is ignored, so a
// write past the limit fails like a write to a full disk. Called once by a
// program at its start.
//
// SIGPIPE that the system raises for a write of the program into a pipe
// whose reader has gone does not end it: that write fails with EPIPE. A
// console whose reader went away (`blockcoder ... | head -n 1`) so goes
// quiet and the run goes on; an output whose write fails so ends the
// program through EndForBrokenPipe, as the signal did. SIGPIPE sent by
// another process ends the program as the other signals do.
void InstallSignalCleanup();

// An output's write failed with EPIPE (its pipe's reader has gone): once
// InstallSignalCleanup is in effect, ends the program as SIGPIPE does
// (temporary files removed, exit 141), at once or, while a step above is
// being done, at its end. Otherwise nothing (the write's failure is the
// caller's). StagedOutput calls it for every failure with EPIPE.
void EndForBrokenPipe();

// A name that a signal (above) removes as well, until KeepOnSignal: for
// files of the run that are not staged outputs (a lock file). False when
// no more names can be held.
bool RemoveOnSignal(const std::string& name);
void KeepOnSignal(const std::string& name);

// Holds back the signals above for a scope, for steps that must not be cut
// in the middle (moving several outputs into place); they act at its end.
class SignalCleanupDeferred {
 public:
  SignalCleanupDeferred();
  ~SignalCleanupDeferred();
  SignalCleanupDeferred(const SignalCleanupDeferred&) = delete;
  SignalCleanupDeferred& operator=(const SignalCleanupDeferred&) = delete;
};

}  // namespace plat
