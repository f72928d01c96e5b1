// Constant filter-bank tables of the signal-processing library, derived from
// the project's one QMF prototype window (decoder/signal/qmf_window.h).
#pragma once

namespace kest {

// The 640-coefficient prototype window c[0..639] in single precision: the
// window of the complex filter bank (which uses its even coefficients).
const float* KbfWindow();
// The 320 taps of the 32-band real QMF bank, P[n] = c[2n] in single
// precision, read as ten rows of 32. Stored directly behind KbfWindow.
const float* QmfPrototype();

}  // namespace kest
