#include "platform/cpu_features.h"

namespace plat {

namespace {

#if defined(__x86_64__)
struct Features {
  bool sse41;
  bool avx2;
  bool avx512;
  Features() {
    // May run before the runtime's own start-up code has asked.
    __builtin_cpu_init();
    sse41 = __builtin_cpu_supports("sse4.1") != 0;
    // The compiler's checks include the operating system's support for the
    // wide registers.
    avx2 = sse41 && __builtin_cpu_supports("avx2") != 0;
    avx512 = avx2 && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
             __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  }
};
#else
struct Features {
  bool sse41 = false;
  bool avx2 = false;
  bool avx512 = false;
};
#endif

const Features& Get() {
  static const Features f;
  return f;
}

}  // namespace

bool CpuHasSse41() { return Get().sse41; }
bool CpuHasAvx2() { return Get().avx2; }
bool CpuHasAvx512() { return Get().avx512; }

}  // namespace plat
