#include "color_bar_range.h"

#include "settings_error.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// One end of a range and whether the user typed it.
struct End {
  double value = 0;
  bool manual = false;
};

std::pair<End, End> effective_ends(const QString& key, const SettingRowValues& rs,
                                   const std::optional<std::pair<double, double>>& auto_minmax) {
  const bool min_manual = rs.min_value.has_value();
  const bool max_manual = rs.max_value.has_value();
  std::optional<double> mn, mx;
  if (auto_minmax) {
    mn = auto_minmax->first;
    mx = auto_minmax->second;
  }
  if (min_manual) mn = *rs.min_value;
  if (max_manual) mx = *rs.max_value;
  if (!mn || !mx)
    throw SettingsError(
        QStringLiteral("compute_effective_colorbar_minmax: auto_minmax is required when AUTO is selected."));
  End lo{*mn, min_manual}, hi{*mx, max_manual};
  if (key == QLatin1String("qe_qu")) {
    if (!min_manual) lo.value = std::min(lo.value, -3.0);
    if (!max_manual) hi.value = std::max(hi.value, 3.0);
  }
  if ((!min_manual || !max_manual) && hi.value < lo.value) std::swap(lo, hi);
  return {lo, hi};
}

}  // namespace

std::pair<double, double> compute_effective_colorbar_minmax(
    const std::optional<QString>& layer_key, const SettingRowValues& rs,
    const std::optional<std::pair<double, double>>& auto_minmax) {
  const QString key = layer_key.value_or(QString()).trimmed();
  if (key == QLatin1String("dif")) return {-12.0, 12.0};
  const auto [lo, hi] = effective_ends(key, rs, auto_minmax);
  return {lo.value, hi.value};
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
  if (!(mx > mn)) mx = mn + 1;
  return {mn, mx};
}

std::pair<double, double> colorbar_scale_range(const std::optional<QString>& layer_key, const SettingRowValues& rs,
                                               const std::optional<std::pair<double, double>>& auto_minmax) {
  const QString key = layer_key.value_or(QString()).trimmed();
  if (key == QLatin1String("dif")) return {-12.0, 12.0};
  try {
    // A typed end is the user's number and stays as typed; an end that comes from the image is
    // rounded outward, so that the scale reads whole numbers and covers every value.
    const auto [lo, hi] = effective_ends(key, rs, auto_minmax);
    return {lo.manual ? lo.value : std::floor(lo.value), hi.manual ? hi.value : std::ceil(hi.value)};
  } catch (const SettingsError&) {
    // The fall-back is built from the typed ends (mirrored, or one above the minimum) and the whole
    // defaults, so there is nothing to round.
    return fallback_colorbar_minmax(layer_key, rs);
  }
}
