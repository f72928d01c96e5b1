// blockcoder <input> <output> [mode [debug]]: the console encoder.
#include "library_backend.h"

int main(int argc, char** argv) { return kest::RunBlockcoder(argc, argv); }
