#include "dsp/dsp_tables.h"

#include "decoder/signal/qmf_window.h"

namespace kest {
namespace {

struct PrototypeTables {
  float kbfWindow[640];
  float qmfPrototype[320];
};

// Built on first use; the double table it reads is constant-initialised, so
// there is no dependence on the order in which files are initialised.
const PrototypeTables& Prototypes() {
  static const PrototypeTables tables = [] {
    PrototypeTables t{};
    for (int n = 0; n < 640; ++n) t.kbfWindow[n] = static_cast<float>(kQmfPrototypeWindow[n]);
    for (int n = 0; n < 320; ++n) t.qmfPrototype[n] = static_cast<float>(kQmfPrototypeWindow[2 * n]);
    return t;
  }();
  return tables;
}

}  // namespace

const float* KbfWindow() { return Prototypes().kbfWindow; }
const float* QmfPrototype() { return Prototypes().qmfPrototype; }

}  // namespace kest
