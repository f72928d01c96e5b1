#include "platform/cpu_features.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace plat {

namespace {

constexpr const char* kNames[kIsaCount] = {"c", "sse2", "sse4.1", "avx2", "avx512"};

Isa Detect() {
#if defined(__x86_64__)
  // May run before the runtime's own start-up code has asked.
  __builtin_cpu_init();
  // The compiler's checks include the operating system's support for the
  // wide registers.
  if (__builtin_cpu_supports("sse4.1") == 0) return Isa::kSse2;
  if (__builtin_cpu_supports("avx2") == 0) return Isa::kSse41;
  if (__builtin_cpu_supports("avx512f") == 0 || __builtin_cpu_supports("avx512bw") == 0 ||
      __builtin_cpu_supports("avx512dq") == 0 || __builtin_cpu_supports("avx512vl") == 0)
    return Isa::kAvx2;
  return Isa::kAvx512;
#else
  return Isa::kC;
#endif
}

// The widest level whose bit and every lower level's bit are set.
Isa FromBits(unsigned long bits) {
  int level = 0;
  while (level + 1 < kIsaCount && (bits & (1ul << level)) != 0) ++level;
  return static_cast<Isa>(level);
}

}  // namespace

const char* IsaName(Isa isa) {
  const int i = static_cast<int>(isa);
  return i >= 0 && i < kIsaCount ? kNames[i] : "?";
}

Isa DetectedIsa() {
  static const Isa isa = Detect();
  return isa;
}

Isa IsaAllowedByMask(const char* mask) {
  if (mask == nullptr || *mask == '\0') return Isa::kAvx512;
  for (int i = 0; i < kIsaCount; ++i)
    if (strcasecmp(mask, kNames[i]) == 0) return static_cast<Isa>(i);
  if (strcasecmp(mask, "sse41") == 0) return Isa::kSse41;
  char* end = nullptr;
  errno = 0;
  const unsigned long bits = std::strtoul(mask, &end, 0);
  // Digits only: no sign, no space, nothing after the number.
  if (mask[0] < '0' || mask[0] > '9' || errno != 0 || end == mask || *end != '\0') return Isa::kC;
  return FromBits(bits);
}

Isa UsableIsa() {
  static const Isa isa = [] {
    const Isa allowed = IsaAllowedByMask(std::getenv("KEST_CPU_MASK"));
    return static_cast<Isa>(std::min(static_cast<int>(DetectedIsa()), static_cast<int>(allowed)));
  }();
  return isa;
}

IsaLevels LevelsUpTo(Isa widest) {
  IsaLevels l{};
  for (int i = 0; i <= static_cast<int>(widest) && i < kIsaCount; ++i) l.levels[l.count++] = static_cast<Isa>(i);
  return l;
}

}  // namespace plat
