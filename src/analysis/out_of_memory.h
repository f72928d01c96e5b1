// What the analysis does when one of its fixed-size work buffers cannot be
// allocated: no operation of the analysis object reports an error, and going
// on without the buffer would produce wrong records that look valid, so the
// process ends with a message instead.
#pragma once

namespace kest {

[[noreturn]] void AnalysisOutOfMemory(const char* what);

}  // namespace kest
