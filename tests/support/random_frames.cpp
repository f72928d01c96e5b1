/*
 * Generates random hit frames whose hit trees follow the frame grammar, and compares frames by
 * what the coder carries. A hit part is two streams: one flag byte per decision (0xFF or 0x00) and
 * one value byte per leaf, both in pre-order. TreeGen writes them, and TreeWalk replays only the
 * flags to count how many bytes of each stream are used, so comparisons can ignore bytes past
 * those. Frames draw band values, lines and side words partly from the previous frame, to reach
 * the reuse cases.
 */
#include "support/random_frames.h"

#include <cstring>

#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/hit_models.h"

namespace kest::test {
namespace {

// nf and nv are the next free flag byte and value byte. splitPercent is fixed for each part and
// sets how deep its trees grow.
struct TreeGen {
  TestRng& rng;
  uint8_t* flags;
  int8_t* values;
  int nf = 0;
  int nv = 0;
  uint32_t splitPercent;

  void Flag(int bit) { flags[nf++] = bit ? 0xFF : 0x00; }
  void Value() {
    int v = rng.Chance(30) ? 0 : rng.Range(-15, 15);
    values[nv++] = static_cast<int8_t>(v);
  }
  bool Split() { return rng.Chance(splitPercent); }

  void Shape(hit_model::HitShape shape) {
    const hit_model::HitShapeRule& r = hit_model::kHitShapeRules[static_cast<int>(shape)];
    // A kGorBlok2_1 node is a leaf pair: two values and no flags.
    if (shape == hit_model::HitShape::kGorBlok2_1) {
      Value();
      Value();
      return;
    }
    int d = 1;
    // A shape with dLevel >= 0 spends a flag to choose childD1 or childD0; otherwise childD1 is
    // used with no flag. TreeWalk::Shape takes exactly the same branches.
    if (r.dLevel >= 0) {
      d = rng.Chance(50);
      Flag(d);
    }
    const hit_model::HitShape child = d ? r.childD1 : r.childD0;
    // Each half has a split flag, followed by either a subtree or one value.
    for (int half = 0; half < 2; ++half) {
      const bool split = Split();
      Flag(split);
      if (split)
        Shape(child);
      else
        Value();
    }
  }
};

struct TreeWalk {
  const uint8_t* flags;
  int nf = 0;
  int nv = 0;
  bool Flag() { return flags[nf++] != 0; }
  void Shape(hit_model::HitShape shape) {
    const hit_model::HitShapeRule& r = hit_model::kHitShapeRules[static_cast<int>(shape)];
    if (shape == hit_model::HitShape::kGorBlok2_1) {
      nv += 2;
      return;
    }
    const bool d = r.dLevel >= 0 ? Flag() : true;
    const hit_model::HitShape child = d ? r.childD1 : r.childD0;
    for (int half = 0; half < 2; ++half) {
      if (Flag())
        Shape(child);
      else
        ++nv;
    }
  }
};

int32_t RandomMagnitudeValue(TestRng& rng, const RandomFrameOptions& o) {
  if (rng.Chance(o.escapePercent)) return RandomEscapeValue(rng, o.maxEscapeBits);
  // The result is never zero. Unless the escape range is chosen, 80% are small magnitudes 1..4 and
  // the rest are 5..60, with a random sign.
  const int32_t m = rng.Chance(80) ? rng.Range(1, 4) : rng.Range(5, 60);
  return rng.Chance(50) ? -m : m;
}

}  // namespace

void RandomHitPart(TestRng& rng, uint8_t flags[512], int8_t values[256]) {
  std::memset(flags, 0, 512);
  std::memset(values, 0, 256);
  // Both buffers are zeroed first, so bytes past the used ones are 0.
  TreeGen g{rng, flags, values, 0, 0, static_cast<uint32_t>(rng.Range(10, 90))};
  // There are four top-level columns, each a split flag followed by a kBlok3Lev tree or one value.
  // HitPartUsage walks this same layout.
  for (int block = 0; block < 4; ++block) {
    const bool split = g.Split();
    g.Flag(split);
    if (split)
      g.Shape(hit_model::HitShape::kBlok3Lev);
    else
      g.Value();
  }
}

int32_t RandomEscapeValue(TestRng& rng, int maxBits) {
  const int j = rng.Range(1, maxBits);
  const uint32_t span = 1u << j;
  uint32_t v;
  switch (rng.Below(3)) {
    case 0: v = 0; break;
    case 1: v = span - 1; break;
    default: v = rng.Below(span); break;
  }
  // The value is 2^j + v + 3, with v at 0, at span - 1 or uniform between. For j = 1 this gives 5
  // or 6, so each j covers 2^j + 3 up to 2^(j+1) + 2.
  const int32_t m = static_cast<int32_t>(span + v + 3);
  return rng.Chance(50) ? -m : m;
}

HitFrame RandomHitFrame(TestRng& rng, const RandomFrameOptions& o, const HitFrame* prev) {
  HitFrame f;
  std::memset(&f, 0, sizeof f);
  const int channels = o.channels < 2 ? 1 : 2;
  f.postHit = channels == 2 && rng.Chance(o.postHitPercent) ? 1 : 0;
  for (int c = 0; c < channels; ++c) {
    // Reuse needs a previous frame, and copying applies only to channel 1. Otherwise each band
    // moves by a delta from the previous frame's value, or from kStartStored for the first frame;
    // the delta is 0 with 40% chance.
    if (prev && rng.Chance(o.bandReusePercent)) {
      std::memcpy(f.bandIndex[c], prev->bandIndex[c], sizeof f.bandIndex[c]);
    } else if (c == 1 && rng.Chance(o.bandCopyPercent)) {
      std::memcpy(f.bandIndex[1], f.bandIndex[0], sizeof f.bandIndex[1]);
    } else {
      for (int b = 0; b < kBandCount; ++b) {
        const int32_t base = prev ? prev->bandIndex[c][b] : band_model::kStartStored;
        int32_t d = 0;
        if (!rng.Chance(40)) d = RandomMagnitudeValue(rng, o);
        // The sum is formed in uint32, so a large delta wraps instead of overflowing a signed int.
        f.bandIndex[c][b] = static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(d));
      }
    }
    // Channel 1 gets the channel-0 line count only when postHit is set.
    const int n = (c == 0 || f.postHit) ? kLinesChannel0 : kLinesChannel1;
    if (!rng.Chance(o.absentLinesPercent)) {
      // Density is drawn per channel, from 0 to lineDensityPercent, so some channels are much
      // sparser than others.
      const uint32_t density = rng.Below(o.lineDensityPercent + 1);
      for (int i = 0; i < n; ++i)
        if (rng.Chance(density)) f.quantLines[c][i] = RandomMagnitudeValue(rng, o);
    }
    HitData& h = f.hitData[c];
    h.hasPart1 = rng.Chance(o.hitPartPercent);
    h.hasPart2 = rng.Chance(o.hitPartPercent);
    if (h.hasPart1) {
      h.slot1 = rng.Range(0, 31);
      RandomHitPart(rng, h.flags1, h.values1);
    }
    if (h.hasPart2) {
      h.slot2 = rng.Range(0, 31);
      RandomHitPart(rng, h.flags2, h.values2);
    }
  }
  if (prev && rng.Chance(o.sideKeepPercent)) {
    f.sideWord[0] = prev->sideWord[0];
    f.sideWord[1] = prev->sideWord[1];
  } else {
    f.sideWord[0] = rng.Range(0, 31);
    // A one-channel frame always stores 31 as its second side word.
    f.sideWord[1] = channels == 2 ? rng.Range(0, 31) : 31;
  }
  return f;
}

std::vector<HitFrame> RandomHitFrames(TestRng& rng, size_t n, const RandomFrameOptions& o) {
  std::vector<HitFrame> frames;
  frames.reserve(n);
  // The first frame has no previous frame; each later one builds on the frame just pushed.
  for (size_t i = 0; i < n; ++i) frames.push_back(RandomHitFrame(rng, o, i ? &frames.back() : nullptr));
  return frames;
}

void HitPartUsage(const uint8_t flags[512], int* flagBytes, int* valueBytes) {
  TreeWalk w{flags};
  for (int block = 0; block < 4; ++block) {
    if (w.Flag())
      w.Shape(hit_model::HitShape::kBlok3Lev);
    else
      ++w.nv;
  }
  *flagBytes = w.nf;
  *valueBytes = w.nv;
}

namespace {

bool SamePart(const uint8_t* fa, const int8_t* va, const uint8_t* fb, const int8_t* vb, std::string* why,
              const std::string& what) {
  int nfa, nva, nfb, nvb;
  HitPartUsage(fa, &nfa, &nva);
  HitPartUsage(fb, &nfb, &nvb);
  // Two parts are equal only when both use the same number of flag bytes and value bytes and those
  // bytes match. Unused tail bytes are not compared.
  if (nfa != nfb || nva != nvb || std::memcmp(fa, fb, nfa) != 0 || std::memcmp(va, vb, nva) != 0) {
    if (why) *why = what + " streams differ";
    return false;
  }
  return true;
}

}  // namespace

bool SameCodedFrame(const HitFrame& a, const HitFrame& b, int channels, std::string* why) {
  auto fail = [&](const std::string& m) {
    if (why) *why = m;
    return false;
  };
  const int nc = channels < 2 ? 1 : 2;
  // postHit is compared only when there are two channels.
  if (nc == 2 && a.postHit != b.postHit) return fail("postHit");
  for (int c = 0; c < nc; ++c) {
    const std::string ch = " of channel " + std::to_string(c);
    for (int i = 0; i < kBandCount; ++i)
      if (a.bandIndex[c][i] != b.bandIndex[c][i]) return fail("band " + std::to_string(i) + ch);
    for (int i = 0; i < 1024; ++i)
      if (a.quantLines[c][i] != b.quantLines[c][i]) return fail("line " + std::to_string(i) + ch);
    if (a.sideWord[c] != b.sideWord[c]) return fail("side word" + ch);
    const HitData& x = a.hitData[c];
    const HitData& y = b.hitData[c];
    if ((x.hasPart1 != 0) != (y.hasPart1 != 0)) return fail("hasPart1" + ch);
    // Part 2 counts as present only when hasPart2 is positive, and part 1 when hasPart1 is
    // non-zero. Slots and streams are compared only for parts that are present.
    if ((x.hasPart2 > 0) != (y.hasPart2 > 0)) return fail("hasPart2" + ch);
    if (x.hasPart1) {
      if (x.slot1 != y.slot1) return fail("slot1" + ch);
      if (!SamePart(x.flags1, x.values1, y.flags1, y.values1, why, "part 1" + ch)) return false;
    }
    if (x.hasPart2 > 0) {
      if (x.slot2 != y.slot2) return fail("slot2" + ch);
      if (!SamePart(x.flags2, x.values2, y.flags2, y.values2, why, "part 2" + ch)) return false;
    }
  }
  return true;
}

}  // namespace kest::test
