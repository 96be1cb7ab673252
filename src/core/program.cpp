// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/program.h"

#include <limits>

namespace tonvirke {

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // On overflow, differing signs mean the true product was negative, so it clamps to min.
  // Otherwise it clamps to max. Example: 3 times 2^62 gives max.
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // An addition can only overflow in the direction b pushes: a negative b clamps to min, and any
  // other b clamps to max.
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::min()
               : std::numeric_limits<std::int64_t>::max();
}

void RebuildMainScreen(Program&) {
  throw RebuildRequest{};
}

void EndProgram(Program&) {
  throw EndRequest{};
}

}  // namespace tonvirke
