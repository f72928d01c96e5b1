// Class tables of the spectral-line models: every line 0..704 has a class
// that starts at 0 and grows by one at each boundary line.
#pragma once

#include <array>
#include <cstdint>

namespace kest {

inline constexpr int kLineClassLines = 705;
inline constexpr int kLineClassCount[4] = {607, 133, 36, 270};

using LineClassTables = std::array<std::array<uint16_t, kLineClassLines>, 4>;

namespace detail {

// An inclusive run of lines that grow in the fourth table; a single line is written as {n, n}.
struct LineRange {
  int from;
  int to;
};

// Lines 1..704 at which the first table does not grow.
inline constexpr int kC1Exceptions[] = {
    41,  46,  241, 266, 271, 273, 279, 287, 293, 299, 311, 319, 341, 343, 358, 365, 372,
    374, 376, 394, 402, 408, 418, 423, 440, 451, 458, 468, 469, 483, 490, 491, 494, 497,
    499, 506, 507, 511, 515, 517, 519, 529, 531, 538, 544, 545, 547, 549, 554, 555, 557,
    558, 560, 563, 566, 568, 571, 573, 576, 578, 580, 586, 587, 593, 601, 606, 611, 613,
    620, 625, 626, 631, 632, 634, 635, 637, 639, 640, 641, 644, 648, 650, 652, 653, 660,
    661, 662, 665, 675, 676, 684, 687, 690, 694, 697, 698, 701, 704};

inline constexpr int kC2Growth[] = {
    2,   3,   4,   5,   8,   10,  11,  12,  13,  15,  18,  19,  23,  24,  25,  27,  28,  29,  30,
    31,  32,  33,  34,  36,  38,  42,  43,  45,  47,  50,  54,  55,  56,  58,  59,  61,  62,  64,
    66,  67,  70,  75,  76,  80,  82,  83,  84,  85,  87,  91,  93,  96,  99,  100, 101, 104, 106,
    108, 109, 115, 116, 117, 120, 124, 130, 132, 133, 136, 139, 142, 148, 150, 154, 158, 161, 164,
    167, 168, 174, 176, 178, 180, 181, 182, 183, 185, 186, 189, 195, 198, 199, 200, 205, 206, 208,
    210, 217, 225, 233, 239, 240, 244, 251, 256, 272, 276, 306, 318, 337, 345, 361, 363, 372, 382,
    386, 391, 410, 412, 424, 427, 429, 458, 463, 473, 507, 516, 539, 551, 577, 578, 640, 678};

inline constexpr int kC3Growth[] = {122, 149, 170, 256, 318, 401, 413, 451, 454, 465, 502, 506,
                             510, 515, 527, 531, 533, 562, 573, 574, 576, 580, 581, 588,
                             628, 631, 632, 633, 637, 638, 639, 644, 652, 654, 668};

inline constexpr LineRange kC4Growth[] = {
    {1, 27},    {29, 37},   {40, 40},   {42, 45},   {47, 50},   {53, 105},  {107, 118}, {120, 169},
    {171, 183}, {185, 187}, {189, 202}, {207, 207}, {208, 208}, {210, 212}, {216, 227}, {231, 234},
    {237, 243}, {245, 245}, {246, 246}, {248, 248}, {249, 249}, {251, 251}, {252, 252}, {254, 257},
    {263, 263}, {265, 265}, {267, 267}, {271, 271}, {279, 279}, {281, 281}, {285, 285}, {288, 288},
    {290, 290}, {292, 292}, {299, 299}, {305, 305}, {307, 307}, {309, 309}, {313, 313}, {320, 322},
    {327, 327}, {329, 329}, {331, 331}, {333, 333}, {335, 335}, {337, 337}, {338, 338}, {341, 341},
    {345, 345}, {351, 351}, {358, 358}, {359, 359}, {361, 361}, {382, 382}, {384, 384}, {388, 388},
    {389, 389}, {397, 397}, {399, 399}, {409, 412}};

constexpr LineClassTables BuildLineClassTables() {
  std::array<std::array<bool, kLineClassLines>, 4> grows{};
  for (int i = 1; i < kLineClassLines; ++i) grows[0][i] = true;
  for (int i : kC1Exceptions) grows[0][i] = false;
  for (int i : kC2Growth) grows[1][i] = true;
  for (int i : kC3Growth) grows[2][i] = true;
  // Flags, not counts: a line listed twice grows only once.
  for (LineRange r : kC4Growth)
    for (int i = r.from; i <= r.to; ++i) grows[3][i] = true;
  LineClassTables t{};
  for (int k = 0; k < 4; ++k) {
    uint16_t cls = 0;
    for (int i = 0; i < kLineClassLines; ++i) {
      // Increment before the store, so a boundary line already carries its new class.
      if (grows[k][i]) ++cls;
      t[k][i] = cls;
    }
  }
  return t;
}

}  // namespace detail

// kLineClass[t][i]: class of line i (0..704) in the (t + 1)-th class table.
// A constant: ready before any initialiser runs, and usable where the line
// model's contexts are evaluated at compile time.
inline constexpr LineClassTables kLineClass = detail::BuildLineClassTables();
// Any change to a list moves a final class away from kLineClassCount minus one and stops the build
// here.
static_assert(kLineClass[0][704] == 606 && kLineClass[1][704] == 132 && kLineClass[2][704] == 35 &&
              kLineClass[3][704] == 269);

}  // namespace kest
