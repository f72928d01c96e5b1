// The encoder's pass control bound to the two shared libraries: the analysis
// object CSonamer from Sonamer and the seven exports of Kernel.
#pragma once

#include "encoder/driver.h"

namespace kest {

// Runs the program with the analysis and kernel libraries.
int RunBlockcoder(int argc, char** argv);
// The same with the driver's options (for tests: a clock, a thread count).
int RunBlockcoder(int argc, char** argv, const DriverOptions& options);

}  // namespace kest
