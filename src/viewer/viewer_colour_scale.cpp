// Viewer window: the colour scale of the active layer. Which product kind is active, which row
// applies (the window's override or its copy of the common settings), the automatic range of the
// image, and what the colour bar and the rendering are given.
#include "viewer.h"

#include "color_bar.h"
#include "color_bar_settings_dialog.h"
#include "colour_scale_rule.h"
#include "location_registration_controller.h"
#include "log.h"
#include "qtutils.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Doubles as a marker: the bar's click title falls back to this text when no path is known, and
// _colorbar_dialog_request compares the path it receives with the same constant to refuse the
// dialog.
const QString NOT_SHOWN = QStringLiteral("未表示");
const QString COLOUR_TITLE = QStringLiteral("カラー設定");

}  // namespace

// Phase wins when both layers are on, and also when neither is. The layer that is on gives only
// the preference: with amplitude alone on and _last_amp_path unset, the result is
// _last_phase_path.
std::optional<QString> Viewer::_determine_current_image_path() const {
  if (!tifdata.has_render()) return std::nullopt;
  const auto st = menu1->status();
  const auto first = [](const std::optional<QString>& a, const std::optional<QString>& b) { return a ? a : b; };
  if (st.phase.on) return first(_last_phase_path, _last_amp_path);
  if (st.amp.on) return first(_last_amp_path, _last_phase_path);
  return first(_last_phase_path, _last_amp_path);
}

// Unlike the path lookup, a layer that is on gets no fallback: with phase on and phsfilt unset the
// result is empty even if ampfilt is set, and _determine_current_layer_key then turns to the path.
std::optional<FileFilter> Viewer::_determine_current_filter() const {
  if (!tifdata.has_render()) return std::nullopt;
  const auto st = menu1->status();
  if (st.phase.on) return tifdata.phsfilt;
  if (st.amp.on) return tifdata.ampfilt;
  return tifdata.phsfilt ? tifdata.phsfilt : tifdata.ampfilt;
}

std::optional<QString> Viewer::_layer_key_from_filter(const std::optional<FileFilter>& kind) {
  return colour_scale_rule::layer_key_from_filter(kind);
}

std::optional<QString> Viewer::_layer_key_from_path(const std::optional<QString>& path) {
  return colour_scale_rule::layer_key_from_path(path);
}

// The stored current_image_path is preferred to a fresh lookup, so a stale one can decide the key
// when the filter gives none. That is why apply_common_settings syncs the click title, which
// refreshes the path, before the layer key.
std::optional<QString> Viewer::_determine_current_layer_key() const {
  if (auto k = _layer_key_from_filter(_determine_current_filter())) return k;
  return _layer_key_from_path(current_image_path ? current_image_path : _determine_current_image_path());
}

void Viewer::_sync_colorbar_click_title() {
  current_image_path = _determine_current_image_path();
  colorbar->set_click_title(current_image_path.value_or(NOT_SHOWN));
}

// Clearing both fields when nothing is rendered keeps the previous image's key from selecting a
// row or a unit later.
void Viewer::_sync_active_layer_key() {
  if (!tifdata.has_render()) {
    current_filter = std::nullopt;
    current_layer_key = std::nullopt;
    return;
  }
  current_filter = _determine_current_filter();
  current_layer_key = _determine_current_layer_key();
}

// The unit is empty while the phase layer is hidden. Otherwise it comes from the key's row
// specification, and a key without one, the empty key included, gets "cm".
QString Viewer::_effective_unit_for_layer_key(const std::optional<QString>& layer_key) const {
  if (!_is_phase_visible()) return QString();
  if (const auto spec = row_spec(layer_key.value_or(QString()).trimmed())) return spec->unit;
  return QStringLiteral("cm");
}

// An argument that is given is final: an empty path_arg yields no range instead of falling back to
// current_image_path, and an empty key_arg is passed on as it is.
std::optional<std::pair<double, double>> Viewer::_current_image_minmax(const std::optional<QString>& path_arg,
                                                                       const std::optional<QString>& key_arg) {
  QString path;
  if (path_arg)
    path = *path_arg;
  else if (current_image_path)
    path = *current_image_path;
  else if (const auto p = _determine_current_image_path())
    path = *p;
  if (path.isEmpty()) return std::nullopt;
  const QString key = key_arg ? key_arg->trimmed() : current_layer_key.value_or(QString()).trimmed();
  return _colour_scale.automatic_range(path, key);
}

std::optional<SettingRowValues> Viewer::_effective_row_values(const std::optional<QString>& layer_key) const {
  return _colour_scale.effective_row(layer_key.value_or(QString()));
}

// The key comes from current_layer_key, not from the row, so rs must be the row of the active
// layer.
std::pair<double, double> Viewer::_effective_scale_range(const SettingRowValues& rs) {
  const QString key = current_layer_key.value_or(QString()).trimmed();
  // The fixed range of interferograms needs no automatic range (no band is scanned).
  if (key == QLatin1String("dif")) return colour_scale_rule::scale_range(key, rs, std::nullopt);
  return colour_scale_rule::scale_range(key, rs, _current_image_minmax(std::nullopt, current_layer_key));
}

void Viewer::_apply_colorbar_widget(const SettingRowValues& rs, const QString& unit,
                                    std::pair<double, double> scale_range) {
  colorbar->set_doubled(rs.doubled);
  colorbar->set_palette(rs.palette);
  colorbar->set_reversed(rs.reversed);
  colorbar->set_scale_enabled(true);
  colorbar->set_scale_range(scale_range.first, scale_range.second, unit);
}

void Viewer::_apply_colorbar_render(const SettingRowValues& rs, std::pair<double, double> scale_range) {
  if (!tifdata.has_render()) return;
  RenderOptions o;
  o.palette_name = rs.palette;
  o.reversed = rs.reversed;
  o.doubled = rs.doubled;
  o.min_value = scale_range.first;
  o.max_value = scale_range.second;
  tifdata.prepare_data(o);
  // _compose_band reuses its scaled layer image only while the generation it was stored with
  // equals this one. Without the step, a pass at the same zoom would draw the old colours.
  ++_render_gen;
}

void Viewer::_apply_effective_colorbar_for_active() {
  const bool shown = tifdata.has_render();
  const bool grey = shown && _is_amp_only_visible();
  // Set before the row is looked up, so that grey mode and clickability are right even when the
  // function leaves early without a row.
  MLOG_STEP(colorbar->set_grayscale_enabled(grey));
  MLOG_STEP(colorbar->set_clickable(!grey));
  const QString key = current_layer_key.value_or(QString()).trimmed();
  const auto rs = shown && !key.isEmpty() ? _effective_row_values(key) : std::nullopt;
  if (!rs) {
    colorbar->set_scale_enabled(false);
    return;
  }
  const QString unit = _effective_unit_for_layer_key(key);
  // Computed once and given to both the bar and the rendering, so the figures on the bar match the
  // colours in the image.
  const auto range = _effective_scale_range(*rs);
  MLOG_STEP(_apply_colorbar_widget(*rs, unit, range));
  // A failure of the rendering is not caught here: it ends the handling of the event.
  _apply_colorbar_render(*rs, range);
}

// Only stores the settings; unlike apply_common_settings it touches neither the map type, the bar
// nor the canvas.
void Viewer::init_common_settings(const CommonSettings& settings) {
  _colour_scale.set_common(settings);
}

void Viewer::apply_common_settings(const CommonSettings& settings, bool overwrite_overrides) {
  // Taken before set_common replaces the settings, so that set_maptype runs only on a real change
  // of map type.
  const QString before = _colour_scale.common().map_type;
  _colour_scale.set_common(settings);
  // The session is marked changed only when clear_overrides reports true; without
  // overwrite_overrides the window's own rows stay in force over the new common ones.
  if (overwrite_overrides && _colour_scale.clear_overrides() && locreg) locreg->session()->changed();
  const QString map_type = _colour_scale.common().map_type;
  if (map_type != before) set_maptype(map_type);
  try {
    _sync_colorbar_click_title();
    _sync_active_layer_key();
    _apply_effective_colorbar_for_active();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
  // A separate try, so the canvas is redrawn even if the colour step above failed. Clearing comes
  // first because a pass makes layer tiles only for positions the canvas does not hold; tiles in
  // the old colours would otherwise stay.
  if (tifdata.has_render()) {
    try {
      _clear_canvas();
      update_view();
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
    }
  }
}

std::optional<Viewer::ColorBarDialogRequest> Viewer::_colorbar_dialog_request(const QString& image_path) {
  // Amplitude alone is shown in grey, so the request is dropped without a message, unlike the two
  // refusals below.
  if (_is_amp_only_visible()) return std::nullopt;
  const QString path = image_path.trimmed();
  if (path.isEmpty() || path == NOT_SHOWN) {
    show_warning(this, COLOUR_TITLE, QStringLiteral("画像が表示されていないため設定できません．"));
    return std::nullopt;
  }
  // Refreshes the key before it is read, so the dialog opens for the layer visible now.
  _sync_active_layer_key();
  const QString key = current_layer_key.value_or(QString()).trimmed();
  if (key.isEmpty()) {
    show_warning(this, COLOUR_TITLE, QStringLiteral("画像の種類を識別できないため設定できません．"));
    return std::nullopt;
  }
  ColorBarDialogRequest r;
  r.title = QFileInfo(image_path).fileName() + QStringLiteral(" - カラー設定");
  r.layer_key = key;
  r.initial = _colour_scale.initial_row(key);
  r.unit = _effective_unit_for_layer_key(key);
  r.auto_minmax = _current_image_minmax(image_path, key);
  r.grayscale = _is_amp_only_visible();
  return r;
}

void Viewer::_on_colorbar_clicked(const QString& image_path) {
  const auto r = _colorbar_dialog_request(image_path);
  if (!r) return;
  ColorBarSettingsDialog dlg(r->title, r->initial, r->unit, r->layer_key, r->auto_minmax, this);
  MLOG_STEP(dlg.preview_bar->set_grayscale_enabled(r->grayscale));
  if (dialogs().exec_dialog(dlg) != QDialog::Accepted) return;
  const auto values = dlg.result_values();
  if (!values) return;
  // Uses the key captured before the dialog opened, so the values are stored for the kind the user
  // was editing.
  _apply_colorbar_override(r->layer_key, *values);
}

// The override is stored first because the refresh of the bar and the rendering reads the
// effective row back from _colour_scale. That refresh stands outside the try: if rendering throws,
// the exception leaves this function and the canvas is not cleared.
void Viewer::_apply_colorbar_override(const QString& layer_key, const SettingRowValues& values) {
  _colour_scale.set_override(layer_key, values);
  if (locreg) locreg->session()->changed();
  _apply_effective_colorbar_for_active();
  try {
    _clear_canvas();
    update_view();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}
