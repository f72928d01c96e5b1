// How many threads a run may keep busy. This is the one place that reads the
// setting: OMP_NUM_THREADS (its first entry, as OpenMP programs read it)
// when it holds a positive count, else the processors that the calling
// thread may run on; OMP_THREAD_LIMIT, when set, caps either. Programs read
// it once and hand the count to every library that starts threads (the
// analysis, the kernel, the decoder); one thread means that everything runs
// on the caller's thread.
#pragma once

namespace plat {

// At least 1.
int AllowedThreads();

// The count a library uses for a setting handed to it: the setting when it
// is positive, else AllowedThreads() (a library that was never told).
int ThreadsFor(int setting);

}  // namespace plat
