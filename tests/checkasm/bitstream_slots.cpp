// The checks of the block coder's forms (bitstream_forms.h).
#include <cstdint>
#include <vector>

#include "checkasm/checkasm.h"
#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/bitstream_forms.h"

namespace kest::checkasm {
namespace {

// Every length from 0 to 64 (around the sixteen entries a step), the lengths
// the coder uses (29 bands, 256 and 704 lines) and some beyond, with values
// at and beyond every clamp; the entries past n and the guards untouched.
void CheckMoveHistory(Check& c, const BitstreamForms& plain, const BitstreamForms& fast) {
  std::vector<int> lengths;
  for (int n = 0; n <= 64; ++n) lengths.push_back(n);
  for (int n : {29, 127, 128, 129, 255, 256, 257, 703, 704, 1000, 1023, 1024}) lengths.push_back(n);
  for (int round = 0; round < static_cast<int>(lengths.size()) * 3 && c.Ok(); ++round) {
    const int n = lengths[round % lengths.size()];
    c.Case(Describe("round %d, n %d", round, n));
    std::vector<int32_t> values = Words(c.rng, 1024, round % 40);
    if (round % 3 == 1)  // mostly within the clamp, as the coder's values are
      for (auto& v : values) v = static_cast<int32_t>(c.rng.Range(-300, 300));
    std::vector<HistEntry> newer(1024), older(1024);
    for (int i = 0; i < 1024; ++i) {
      newer[i] = HistEntry{static_cast<int8_t>(c.rng.Next()), static_cast<uint8_t>(c.rng.Next())};
      older[i] = HistEntry{static_cast<int8_t>(c.rng.Next()), static_cast<uint8_t>(c.rng.Next())};
    }
    Guarded<HistEntry> newerWant(newer, HistEntry{0x5A, 0xA5}), newerGot(newer, HistEntry{0x5A, 0xA5});
    Guarded<HistEntry> olderWant(older, HistEntry{0x5A, 0xA5}), olderGot(older, HistEntry{0x5A, 0xA5});
    plain.moveHistory(newerWant.data(), olderWant.data(), values.data(), n);
    fast.moveHistory(newerGot.data(), olderGot.data(), values.data(), n);
    c.Same("newer", newerWant, newerGot);
    c.Same("older", olderWant, olderGot);
    if (n == 704 && round >= 2 * static_cast<int>(lengths.size()))
      c.Bench(plain.moveHistory, fast.moveHistory,
              [&](MoveHistoryFn fn) { fn(newerGot.data(), olderGot.data(), values.data(), 704); });
  }
}

}  // namespace

int RunBitstreamChecks(const Options& o) {
  using T = BitstreamForms;
  const std::vector<Slot<T>> slots = {
      KEST_SLOT(T, moveHistory, CheckMoveHistory),
  };
  return RunTable("bitstream", FillBitstreamForms, slots, o);
}

}  // namespace kest::checkasm
