#include "platform/threads.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>

namespace plat {
namespace {

// More than any machine this runs on; keeps a mistyped setting from asking
// for millions of threads.
constexpr long kMostThreads = 1024;

// The leading positive count of an environment value ("4" or "4,2"), or 0
// when it is unset, empty, not a number or not positive.
long LeadingCount(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || n <= 0) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' && *end != ',') return 0;
  return n;
}

long ProcessorsOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

int AllowedThreads() {
  long n = LeadingCount("OMP_NUM_THREADS");
  if (n == 0) n = ProcessorsOfThisThread();
  const long limit = LeadingCount("OMP_THREAD_LIMIT");
  if (limit > 0 && n > limit) n = limit;
  if (n > kMostThreads) n = kMostThreads;
  return n < 1 ? 1 : int(n);
}

int ThreadsFor(int setting) { return setting > 0 ? setting : AllowedThreads(); }

}  // namespace plat
