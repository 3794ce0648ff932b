#include "axis_ticks.h"

#include <algorithm>
#include <cmath>

double nice_tick_step(double lo, double hi, int max_intervals) {
  const double span = hi - lo;
  if (!std::isfinite(span) || !(span > 0) || max_intervals < 1) return 1;
  // Start one decade below the raw step, so that rounding of the logarithm cannot skip a candidate.
  const double raw = span / max_intervals;
  double decade = std::pow(10.0, std::floor(std::log10(raw)) - 1);
  for (;;) {
    for (const double m : {1.0, 2.0, 5.0}) {
      const double step = m * decade;
      // A hair of tolerance: 0.3 / 0.1 is 2.9999999999999996 intervals, not 3.
      if (span / step <= max_intervals * (1 + 1e-9)) return step;
    }
    decade *= 10;
  }
}

int tick_decimals(double step) {
  if (!std::isfinite(step) || !(step > 0)) return 0;
  for (int d = 0; d < 15; ++d) {
    const double scaled = step * std::pow(10.0, d);
    if (std::abs(scaled - std::round(scaled)) <= 1e-9 * scaled) return d;
  }
  return 15;
}
