// Mode 2's checks of the earlier run it continues: the run re-codes an
// earlier output from that run's side files, so they must be a whole first
// pass over this input's samples as they are now.
#pragma once

#include <string>

#include "encoder/run_outputs.h"
#include "encoder/wave_file.h"

namespace kest {

// The earlier output must be a non-empty file; the side files must hold the
// Header this input plans, one record per chunk and one envelope per frame,
// and be made from the input's samples (by the input record, or without one
// by their times). The earlier runs' bitrate log, where there is one, is
// read into `log`. Returns an exit code; a refusal has been reported.
int CheckEarlierRun(const RunNames& names, const std::string& inputPath, WaveFile& input, std::string& log);

}  // namespace kest
