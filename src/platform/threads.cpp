#include "platform/threads.h"

#include <omp.h>

#include <algorithm>

namespace plat {

int AllowedThreads() { return std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit())); }

}  // namespace plat
