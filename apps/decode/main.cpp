#include "platform/staged_output.h"
#include "run_decode.h"

int main(int argc, char** argv) {
  // Ctrl-C, SIGTERM and SIGHUP remove the temporary file; a file-size limit
  // makes a write fail (and the run end with its message) instead of
  // killing the program with its temporary file left behind; a console
  // whose reader has gone does not end the run, an output's does.
  plat::InstallSignalCleanup();
  return RunDecode(argc, argv);
}
