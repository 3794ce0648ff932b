/*
 * Decides which range of values a raster's colours span. A layer key comes from the product kind
 * or from the path; the key steers how a band's minimum and maximum become an automatic range, and
 * scale_range() joins that range with the values of a settings row. The functions share no state,
 * and an absent result means that there is no key or no usable range.
 */
#include "colour_scale_rule.h"

#include "color_bar_range.h"
#include "render_kernels.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace colour_scale_rule {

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

// The order of the table decides, not the position in the path: "/ts/qu/x.tif" gives qe_qu, as
// that pair is tried first. A dot is no separator, so "a.ts.tif" names no key.
std::optional<QString> layer_key_from_path(const std::optional<QString>& path) {
  if (!path) return std::nullopt;
  const QString p = path->trimmed().toLower();
  if (p.isEmpty()) return std::nullopt;
  const QList<std::pair<QString, QString>> tokens = {
      {QStringLiteral("qe|qu"), QStringLiteral("qe_qu")}, {QStringLiteral("ar|dr"), QStringLiteral("ar_dr")},
      {QStringLiteral("ts"), QStringLiteral("ts")},       {QStringLiteral("unw"), QStringLiteral("unw")},
      {QStringLiteral("dif"), QStringLiteral("dif")},
  };
  for (const auto& [tok, key] : tokens) {
    const QRegularExpression re(QStringLiteral("(^|[/_-])(%1)([/_-]|$)").arg(tok));
    if (re.match(p).hasMatch()) return key;
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> automatic_range(const RasterBand& band, const QString& key,
                                                         render_kernels::Figures figures, bool* provisional) {
  // No-data samples (declared value, NaN, ±Inf) are left out, as the rendering does; the scan is
  // the renderer's parallel one.
  const bool unw = key == QLatin1String("unw");
  auto r = render_kernels::value_minmax(band, unw, figures, provisional);
  if (!r || !std::isfinite(r->first) || !std::isfinite(r->second)) return std::nullopt;
  if (unw) {
    // A constant band gets ends a hair apart: 3 gives 3 and 3.000000001.
    if (r->first == r->second) r->second = r->first + 1e-9;
    return r;
  }
  // Samples from -3 to 8 give (-8, 8), which keeps zero in the middle of the colours.
  const double m = std::max(std::fabs(r->first), std::fabs(r->second));
  return std::pair{-m, m};
}

std::optional<std::pair<double, double>> file_automatic_range(const QString& path, const QString& key, QString* error) {
  // Read whole or by windows within the memory budget: a file of any size gives its range.
  const auto file = TifData::open(path, error);
  // The band is asked for only once the file has opened, so a reason left by open() is not
  // overwritten here.
  const auto band = file ? TifData::band_of(*file, 1, error) : std::nullopt;
  if (!band) {
    // A failure always gives a reason, so that callers can tell it from a band without a range.
    if (error && error->isEmpty()) *error = QStringLiteral("band 1 cannot be read");
    return std::nullopt;
  }
  return automatic_range(*band, key);
}

std::optional<std::pair<double, double>> layers_automatic_range(const TifData& layers, const QString& path,
                                                                const QString& key, QString* error,
                                                                render_kernels::Figures figures, bool* provisional) {
  // Cleared first because the file branch below does not pass the flag on; that branch also
  // ignores `figures` and asks for exact ones.
  if (provisional) *provisional = false;
  // Paths are compared as plain text: another spelling of the same file misses the loaded layer
  // and is read from disk.
  if (layers.oth && path == layers.phspath) return automatic_range(*layers.oth, key, figures, provisional);
  if (layers.amp && path == layers.amppath) return automatic_range(*layers.amp, key, figures, provisional);
  return file_automatic_range(path, key, error);
}

std::pair<double, double> scale_range(const QString& key, const SettingRowValues& rs,
                                      std::optional<std::pair<double, double>> automatic) {
  // Neither the row nor the automatic range has a say for this key.
  if (key == QLatin1String("dif")) return {-12, 12};
  // One end that is NaN or infinite discards the whole pair, so colorbar_scale_range() treats it
  // like a band without a range.
  if (automatic && !(std::isfinite(automatic->first) && std::isfinite(automatic->second))) automatic.reset();
  return colorbar_scale_range(key, rs, automatic);
}

}  // namespace colour_scale_rule
