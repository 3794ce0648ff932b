#include "axis_ticks.h"

#include <algorithm>
#include <cmath>

namespace {

// 10^e as the double nearest to it: powers up to 10^22 are exact, and one correctly rounded
// division gives the negative ones. Some C libraries' pow (MinGW's among them) are an ulp off,
// which makes a step of 0.5 read 0.5000000000000001 and ticks miss their round values.
double power_of_ten(int e) {
  if (e >= -22 && e <= 22) {
    double p = 1;
    for (int i = 0; i < std::abs(e); ++i) p *= 10;
    return e < 0 ? 1 / p : p;
  }
  return std::pow(10.0, e);
}

}  // namespace

double nice_tick_step(double lo, double hi, int max_intervals) {
  const double span = hi - lo;
  if (!std::isfinite(span) || !(span > 0) || max_intervals < 1) return 1;
  // Start one decade below the raw step, so that rounding of the logarithm cannot skip a candidate.
  const double raw = span / max_intervals;
  for (int e = int(std::floor(std::log10(raw))) - 1;; ++e) {
    const double decade = power_of_ten(e);
    for (const double m : {1.0, 2.0, 5.0}) {
      const double step = m * decade;
      // A hair of tolerance: 0.3 / 0.1 is 2.9999999999999996 intervals, not 3.
      if (span / step <= max_intervals * (1 + 1e-9)) return step;
    }
  }
}

int tick_decimals(double step) {
  if (!std::isfinite(step) || !(step > 0)) return 0;
  for (int d = 0; d < 15; ++d) {
    const double scaled = step * power_of_ten(d);
    if (std::abs(scaled - std::round(scaled)) <= 1e-9 * scaled) return d;
  }
  return 15;
}
