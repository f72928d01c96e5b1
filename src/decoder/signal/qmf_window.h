// The 640-coefficient QMF prototype window c[0..639] shared by the float
// filter banks and the decoder's fixed-point bank (which takes every second
// coefficient in Q31).
#pragma once

namespace kest {

extern const double kQmfPrototypeWindow[640];

}  // namespace kest
