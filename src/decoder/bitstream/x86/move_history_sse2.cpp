// The SSE2 form of the coder's history step (bitstream_forms.h): sixteen
// entries a step, the rest one by one; the same entries as the plain form.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/bitstream_forms.h"
#include "decoder/bitstream/frame_syntax.h"

namespace kest {

void MoveHistory_sse2(HistEntry* newer, HistEntry* older, const int32_t* values, int n) {
  static_assert(sizeof(HistEntry) == 2 && offsetof(HistEntry, mag) == 1);
  std::memcpy(older, newer, sizeof(HistEntry) * static_cast<size_t>(n));
  int i = 0;
  const __m128i low = _mm_set1_epi16(-127);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i* v = reinterpret_cast<const __m128i*>(values + i);
    // Saturated to 16 bits, then to -127..127.
    const __m128i a = _mm_max_epi16(_mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)), low);
    const __m128i b = _mm_max_epi16(_mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)), low);
    const __m128i value = _mm_packs_epi16(a, b);
    const __m128i mag = _mm_packs_epi16(_mm_max_epi16(a, _mm_sub_epi16(zero, a)), _mm_max_epi16(b, _mm_sub_epi16(zero, b)));
    __m128i* out = reinterpret_cast<__m128i*>(newer + i);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(value, mag));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(value, mag));
  }
  for (; i < n; ++i) newer[i] = detail::HistOf(values[i]);
}

}  // namespace kest
#endif
