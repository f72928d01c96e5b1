/*
 * Puts the plain line quantiser in the table, then the SSE2 form on x86-64 from that level.
 */
#include "kernel/kernel_forms.h"

namespace kest::kernel {

void FillKernelForms(KernelForms& f, plat::Isa isa) {
  f.quantiseLines = QuantiseLines_c;
#if defined(__x86_64__)
  if (isa >= plat::Isa::kSse2) f.quantiseLines = QuantiseLines_sse2;
#else
  (void)isa;
#endif
}

}  // namespace kest::kernel
