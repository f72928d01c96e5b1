// The kernel's routines that have faster forms beside their plain
// reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The kernel uses ChosenKernelForms(); the tests
// fill one table per level the processor has and compare each form with the
// plain one.
#pragma once

#include <cstdint>

#include "kernel/kernel_state.h"
#include "platform/cpu_features.h"

namespace kest::kernel {

struct KernelForms {
  // The line quantiser of QuantizeFrame (kernel_state.h).
  void (*quantiseLines)(const float* s0, const float* s1, LineSteps step0, LineSteps step1, int n, int32_t* q0,
                        int32_t* q1);

  // Every member is one routine's slot; a new slot raises the count (and
  // tests/checkasm then asks for its check).
  static constexpr int kSlotCount = 1;
};
static_assert(sizeof(KernelForms) == KernelForms::kSlotCount * sizeof(void (*)()));

// The plain forms, then the forms of every level up to `isa`.
void FillKernelForms(KernelForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const KernelForms& ChosenKernelForms() { return plat::ChosenForms<KernelForms, FillKernelForms>(); }

}  // namespace kest::kernel
