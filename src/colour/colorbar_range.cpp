#include "colorbar_range.h"

#include "settings_error.h"

#include <algorithm>

std::pair<double, double> compute_effective_colorbar_minmax(
    const std::optional<QString>& layer_key, const SettingRowValues& rs,
    const std::optional<std::pair<double, double>>& auto_minmax) {
  const QString key = layer_key.value_or(QString()).trimmed();
  const bool min_manual = rs.min_value.has_value();
  const bool max_manual = rs.max_value.has_value();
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
    if (!min_manual) lo = std::min(lo, -3.0);
    if (!max_manual) hi = std::max(hi, 3.0);
  }
  if ((!min_manual || !max_manual) && hi < lo) std::swap(lo, hi);
  return {lo, hi};
}
