// blockcoder <input> <output> [mode [debug]]: the console encoder.
#include <cstdio>

#include "library_backend.h"
#include "platform/staged_output.h"

int main(int argc, char** argv) {
  // Standard output unbuffered: with both streams sent to one file, its
  // lines land between the progress lines in the order they happened.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Ctrl-C, SIGTERM and SIGHUP remove the run's temporary files; a file-size
  // limit makes a write fail (and the run end with its message); a console
  // whose reader has gone does not end the run.
  plat::InstallSignalCleanup();
  return kest::RunBlockcoder(argc, argv);
}
