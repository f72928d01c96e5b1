#include "run_decode.h"

int main(int argc, char** argv) { return RunDecode(argc, argv); }
