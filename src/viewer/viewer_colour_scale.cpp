// Viewer window: the colour-scale refresh of the active layer. Until the colour bar and the
// per-kind settings exist, the layer is rendered with the default values of its kind's row.
#include "viewer.h"

#include "log.h"
#include "render_kernels.h"

#include <QLabel>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

// Automatic range of band values: (min, max) in cm for unw, symmetric (−m, m) otherwise. The scan
// is the renderer's own (parallel, same notion of valid samples), not a second pass of ours.
std::optional<std::pair<double, double>> band_range(const RasterBand& band, const QString& key) {
  const bool unw = key == QLatin1String("unw");
  auto r = render_kernels::value_minmax(band, unw);
  if (!r) return std::nullopt;
  if (unw) {
    if (r->first == r->second) r->second = r->first + 1e-9;
    return r;
  }
  const double m = std::max(std::fabs(r->first), std::fabs(r->second));
  return std::pair{-m, m};
}

}  // namespace

std::optional<QString> Viewer::_determine_current_image_path() const {
  if (!tifdata.has_render()) return std::nullopt;
  const auto st = menu1->status();
  const auto first = [](const std::optional<QString>& a, const std::optional<QString>& b) { return a ? a : b; };
  if (st.phase.on) return first(_last_phase_path, _last_amp_path);
  if (st.amp.on) return first(_last_amp_path, _last_phase_path);
  return first(_last_phase_path, _last_amp_path);
}

std::optional<FileFilter> Viewer::_determine_current_filter() const {
  if (!tifdata.has_render()) return std::nullopt;
  const auto st = menu1->status();
  if (st.phase.on) return tifdata.phsfilt;
  if (st.amp.on) return tifdata.ampfilt;
  return tifdata.phsfilt ? tifdata.phsfilt : tifdata.ampfilt;
}

std::optional<QString> Viewer::_layer_key_from_filter(const std::optional<FileFilter>& kind) {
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

std::optional<QString> Viewer::_layer_key_from_path(const std::optional<QString>& path) {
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

std::optional<QString> Viewer::_determine_current_layer_key() const {
  if (auto k = _layer_key_from_filter(_determine_current_filter())) return k;
  return _layer_key_from_path(current_image_path ? current_image_path : _determine_current_image_path());
}

void Viewer::_sync_colorbar_click_title() {
  current_image_path = _determine_current_image_path();
  colorbar_click_title = current_image_path.value_or(QStringLiteral("未表示"));
  if (colorbar) colorbar->setToolTip(colorbar_click_title);
}

void Viewer::_sync_active_layer_key() {
  if (!tifdata.has_render()) {
    current_filter = std::nullopt;
    current_layer_key = std::nullopt;
    return;
  }
  current_filter = _determine_current_filter();
  current_layer_key = _determine_current_layer_key();
}

RenderOptions Viewer::_default_render_options() const {
  RenderOptions o;
  const QString key = current_layer_key.value_or(QString()).trimmed();
  if (key == QLatin1String("dif")) {
    o.palette_name = QStringLiteral("default");
    o.reversed = false;
    o.doubled = true;
    o.min_value = -12;
    o.max_value = 12;
    return o;
  }
  o.palette_name = QStringLiteral("bcyr2");
  o.reversed = key == QLatin1String("unw") || key == QLatin1String("ts") || key == QLatin1String("ar_dr");
  // Both ends automatic: the range of the active layer's values, rounded outward.
  std::optional<std::pair<double, double>> r;
  const RasterBand* band = tifdata.oth ? &*tifdata.oth : (tifdata.amp ? &*tifdata.amp : nullptr);
  if (band) r = band_range(*band, key);
  double mn, mx;
  if (r && std::isfinite(r->first) && std::isfinite(r->second)) {
    mn = r->first;
    mx = r->second;
    if (key == QLatin1String("qe_qu")) {
      mn = std::min(mn, -3.0);
      mx = std::max(mx, 3.0);
    }
    if (mx < mn) std::swap(mn, mx);
  } else {
    mn = key == QLatin1String("qe_qu") ? -3 : -1;
    mx = -mn;
  }
  o.min_value = std::floor(mn);
  o.max_value = std::ceil(mx);
  return o;
}

void Viewer::_apply_effective_colorbar_for_active() {
  if (!tifdata.has_render()) return;
  const QString key = current_layer_key.value_or(QString()).trimmed();
  if (key.isEmpty()) return;
  const RenderOptions o = _default_render_options();
  if (colorbar)
    colorbar->setText(
        QStringLiteral("%1  %2 … %3").arg(o.palette_name.value_or(QString())).arg(*o.min_value).arg(*o.max_value));
  tifdata.prepare_data(o);
  ++_render_gen;
}
