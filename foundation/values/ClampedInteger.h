#pragma once
// A real turned into an integer type without undefined behaviour: a real
// from a peer, a server or a file may be 1e300, -inf or NaN, and a plain
// conversion of a value the type cannot hold is undefined. The fraction is
// dropped (toward zero), as a conversion does; a value past either end of
// the type gives that end, infinities included; NaN gives `ifNotANumber`.
// Every conversion of an outside real to an integer goes through here.

#include <cmath>
#include <limits>
#include <type_traits>

namespace tarsel {

template <class Int>
Int clampedInteger(double value, Int ifNotANumber = 0) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  using Limits = std::numeric_limits<Int>;
  if (std::isnan(value)) return ifNotANumber;
  // One past the largest value: a power of two, so the double holds it exactly
  // (the largest value itself it may not).
  const double end = std::ldexp(1.0, Limits::digits);
  if (value >= end) return Limits::max();
  // The smallest value (0, or minus a power of two) is exact as well.
  if (value <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<Int>(value);
}

}  // namespace tarsel
