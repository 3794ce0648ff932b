/*
 * Chooses the integer colour scale for a layer. A layer key such as "dif" or "unw" comes from a
 * file filter or from words in a path; automatic_range measures a band for that key, and
 * scale_range joins the measured range with the row's settings and rounds it outward. An empty
 * optional means that no key or range was found.
 */
#include "colour_scale_rule.h"

#include "colorbar_range.h"
#include "render_kernels.h"
#include "settings_error.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace colour_scale_rule {

namespace {

// Rounded outward and kept within int.
int floor_int(double v) {
  // Clamped before the cast, since converting a double outside int's range is undefined in C++.
  return int(
      std::clamp(std::floor(v), double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}
int ceil_int(double v) {
  return int(
      std::clamp(std::ceil(v), double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

}  // namespace

std::optional<QString> layer_key_from_filter(const std::optional<FileFilter>& kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case FileFilter::DIF:
      return QStringLiteral("dif");
    case FileFilter::UNW:
      return QStringLiteral("unw");
    case FileFilter::TS:
      return QStringLiteral("ts");
    case FileFilter::AR:
    case FileFilter::DR:
      return QStringLiteral("ar_dr");
    case FileFilter::QE:
    case FileFilter::QU:
      return QStringLiteral("qe_qu");
    case FileFilter::OTHER_TIF:
      return QStringLiteral("other");
  }
  return std::nullopt;
}

std::optional<QString> layer_key_from_path(const std::optional<QString>& path) {
  if (!path) return std::nullopt;
  const QString p = path->trimmed().toLower();
  if (p.isEmpty()) return std::nullopt;
  const QList<std::pair<QString, QString>> tokens = {
      {QStringLiteral("qe|qu"), QStringLiteral("qe_qu")}, {QStringLiteral("ar|dr"), QStringLiteral("ar_dr")},
      {QStringLiteral("ts"), QStringLiteral("ts")},       {QStringLiteral("unw"), QStringLiteral("unw")},
      {QStringLiteral("dif"), QStringLiteral("dif")},
  };
  // List order decides, not position in the path: /ts/ar/x.tif gives ar_dr. A token counts only
  // between slashes, underscores, hyphens or the ends of the path, so "charts" does not match ts.
  for (const auto& [tok, key] : tokens) {
    const QRegularExpression re(QStringLiteral("(^|[/_-])(%1)([/_-]|$)").arg(tok));
    if (re.match(p).hasMatch()) return key;
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> automatic_range(const RasterBand& band, const QString& key) {
  // No-data samples (declared value, NaN, ±Inf) are left out, as the rendering does; the scan is
  // the renderer's parallel one.
  const bool unw = key == QLatin1String("unw");
  auto r = render_kernels::value_minmax(band, unw);
  if (!r || !std::isfinite(r->first) || !std::isfinite(r->second)) return std::nullopt;
  if (unw) {
    if (r->first == r->second) r->second = r->first + 1e-9;
    return r;
  }
  // Keys other than unw get a range symmetric about zero: −3 to 5 becomes −5 to 5.
  const double m = std::max(std::fabs(r->first), std::fabs(r->second));
  return std::pair{-m, m};
}

std::pair<int, int> scale_range(const QString& key, const SettingRowValues& rs,
                                std::optional<std::pair<double, double>> automatic) {
  // A fixed scale that neither the settings nor the data change.
  if (key == QLatin1String("dif")) return {-12, 12};
  if (automatic && !(std::isfinite(automatic->first) && std::isfinite(automatic->second))) automatic.reset();
  double mn, mx;
  try {
    std::tie(mn, mx) = compute_effective_colorbar_minmax(key, rs, automatic);
  } catch (const SettingsError&) {
    // An automatic end without an automatic range: the manual ends where given, a symmetric
    // default otherwise.
    std::optional<double> lo, hi;
    if (rs.min_value) lo = double(*rs.min_value);
    if (rs.max_value) hi = double(*rs.max_value);
    // A missing end mirrors the given one: a maximum of 8 alone gives −8 to 8. A minimum of 5
    // alone gives 5 to 5, which the last test widens to 5 to 6.
    if (!lo && !hi) {
      const double d = key == QLatin1String("qe_qu") ? 3.0 : 1.0;
      lo = -d;
      hi = d;
    } else if (!lo) {
      lo = -std::fabs(*hi);
    } else if (!hi) {
      hi = std::fabs(*lo);
    }
    mn = *lo;
    mx = *hi;
    if (!(mx > mn)) mx = mn + 1;
  }
  // A range of −2.3 to 4.1 becomes −3 to 5.
  return {floor_int(mn), ceil_int(mx)};
}

}  // namespace colour_scale_rule
