// Names of the encoder's files: the base name of the input, the side files
// derived from it, and the output name decorated with the versions of the
// modules that lie beside the program or in its installed library folder.
#pragma once

#include <cstddef>
#include <string>

namespace kest {

inline constexpr char kMdctSideSuffix[] = "_mdct.bin";
inline constexpr char kEnvSideSuffix[] = "_env.bin";
inline constexpr char kBitrateLogSuffix[] = "_brt.txt";
// What the side files were made from: the input's format and a CRC-32 of
// its samples.
inline constexpr char kInputRecordSuffix[] = "_src.txt";
// The lock that keeps two encodes from using one set of side files at once.
inline constexpr char kSideLockSuffix[] = "_side.lock";

// Position of the last '.' of the name's file part (after its last '/'),
// searched from its end; a '.' that starts the file part does not count, and
// a '.' in a folder name never does. The name's length when there is none.
size_t LastDotCut(const std::string& name);
// The name cut at its last '.' (the whole name without one).
std::string BaseName(const std::string& path);
// Base name followed by a suffix, e.g. "song" + "_mdct.bin".
std::string DerivedName(const std::string& base, const char* suffix);

// Replaces the extension of `name` by, for every module in the program's
// directory or in its library folder (KEST_PROGRAM_MODULEDIR from the
// program's directory, where the installed program's libraries lie) that
// carries version strings (in module-list order), "_" with its internal name
// and file version, then ".kest". The description of each such
// module is printed after "Found:". Without a module list the name only gets
// ".kest".
void DecorateOutputName(std::string& name);

}  // namespace kest
