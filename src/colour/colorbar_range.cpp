/*
 * Turns a row's manual ends and an image's automatic range into the whole-number ends of a colour
 * scale. colorbar_scale_range tries compute_effective_colorbar_minmax first and, on SettingsError,
 * takes fallback_colorbar_minmax, which needs no automatic range. Both work in double; rounding
 * and narrowing to int come last.
 */
#include "colorbar_range.h"

#include "settings_error.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::pair<double, double> compute_effective_colorbar_minmax(
    const std::optional<QString>& layer_key, const SettingRowValues& rs,
    const std::optional<std::pair<double, double>>& auto_minmax) {
  const QString key = layer_key.value_or(QString()).trimmed();
  const bool min_manual = rs.min_value.has_value();
  const bool max_manual = rs.max_value.has_value();
  // Decided before the ends are looked at, so this key ignores manual ends and cannot throw for a
  // missing range.
  if (key == QLatin1String("dif")) return {-12.0, 12.0};
  std::optional<double> mn, mx;
  if (auto_minmax) {
    mn = auto_minmax->first;
    mx = auto_minmax->second;
  }
  if (min_manual) mn = double(*rs.min_value);
  if (max_manual) mx = double(*rs.max_value);
  if (!mn || !mx)
    throw SettingsError(
        QStringLiteral("compute_effective_colorbar_minmax: auto_minmax is required when AUTO is selected."));
  double lo = *mn, hi = *mx;
  if (key == QLatin1String("qe_qu")) {
    // Automatic ends can only widen here: 0.5 to 7 becomes -3 to 7.
    if (!min_manual) lo = std::min(lo, -3.0);
    if (!max_manual) hi = std::max(hi, 3.0);
  }
  // A typed minimum of 10 over an automatic maximum of 4 gives 4 to 10; two typed ends keep their
  // order, even reversed.
  if ((!min_manual || !max_manual) && hi < lo) std::swap(lo, hi);
  return {lo, hi};
}

std::pair<double, double> fallback_colorbar_minmax(const std::optional<QString>& layer_key,
                                                   const SettingRowValues& rs) {
  const QString key = layer_key.value_or(QString()).trimmed();
  std::optional<double> lo, hi;
  if (rs.min_value) lo = double(*rs.min_value);
  if (rs.max_value) hi = double(*rs.max_value);
  if (!lo && !hi) {
    const double d = key == QLatin1String("qe_qu") ? 3.0 : 1.0;
    lo = -d;
    hi = d;
  } else if (!lo) {
    lo = -std::fabs(*hi);
  } else if (!hi) {
    hi = std::fabs(*lo);
  }
  double mn = *lo, mx = *hi;
  // A lone maximum of -5 mirrors to -5 and ends as -5 to -4.
  if (!(mx > mn)) mx = mn + 1;
  return {mn, mx};
}

namespace {
// Kept within int: the scale holds integers.
int clamp_int(double v) {
  // NaN would pass through std::clamp, and converting it to int is undefined.
  if (std::isnan(v)) return 0;
  return int(std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}
}  // namespace

std::pair<int, int> colorbar_scale_range(const std::optional<QString>& layer_key, const SettingRowValues& rs,
                                         const std::optional<std::pair<double, double>>& auto_minmax) {
  std::pair<double, double> r;
  try {
    r = compute_effective_colorbar_minmax(layer_key, rs, auto_minmax);
  } catch (const SettingsError&) {
    r = fallback_colorbar_minmax(layer_key, rs);
  }
  // Rounds outward, typed ends included: -0.5 to 0.5 becomes -1 to 1.
  return {clamp_int(std::floor(r.first)), clamp_int(std::ceil(r.second))};
}
