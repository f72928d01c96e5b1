// How many threads a run may keep busy: the OpenMP runtime's setting for
// the calling thread (OMP_NUM_THREADS, the runtime's thread limit, or else
// the processors the process may run on). The codec's own threads follow it,
// so one thread means that everything runs on the caller's thread.
#pragma once

namespace plat {

int AllowedThreads();

}  // namespace plat
