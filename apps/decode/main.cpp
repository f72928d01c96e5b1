#include <csignal>

#include "run_decode.h"

int main(int argc, char** argv) {
  // A file-size limit makes a write fail (and the run end with its message)
  // instead of killing the program with its temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  return RunDecode(argc, argv);
}
