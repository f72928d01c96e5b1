// Prints the levels of routine forms that this process uses, lowest first,
// one name a line: every level the processor has, lowered by KEST_CPU_MASK.
// .ci/run runs the known-answer and program tests once per level it lists.
#include <cstdio>

#include "platform/cpu_features.h"

int main() {
  for (plat::Isa isa : plat::LevelsUpTo(plat::UsableIsa())) std::printf("%s\n", plat::IsaName(isa));
  return 0;
}
