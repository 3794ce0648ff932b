// Viewer window: zoom levels and their list, wheel and key zoom, the status-bar read-out, the
// cross-hair of another window's cursor, and this window's side of synchronisation.
#include "viewer.h"

#include "image_viewer.h"
#include "log.h"
#include "path_utils.h"
#include "colour_scale_rule.h"
#include "setting_row_spec.h"
#include "status_text.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QKeyEvent>
#include <QListWidget>
#include <QScrollBar>
#include <QStatusBar>

#include <cmath>
#include <exception>
#include <limits>

namespace {

constexpr double ZOOM_MIN = 1.0 / 256;
constexpr double ZOOM_MAX = 32.0;

const QString CHAIN_ON = QStringLiteral("icons/05a_chain_on.svg");
const QString CHAIN_OFF = QStringLiteral("icons/05b_chain_off.svg");
const QString CHAIN_DISABLED = QStringLiteral("icons/05c_chain_disabled.svg");

}  // namespace

// ---- zoom levels ---------------------------------------------------------------------------------

const QString Viewer::FIT_NAME = QStringLiteral("全体表示");

double Viewer::fit_zoom(int cols, int rows, const QSize& viewport) {
  const auto& table = zoomlevels();
  double best = table.first().second;
  for (const auto& [name, factor] : table)
    if (cols * factor <= viewport.width() && rows * factor <= viewport.height()) best = factor;
  return best;
}

void Viewer::fit_to_window() {
  if (!center || !tifdata.has_render() || !viewer || !viewer->viewport()) return;
  const auto [rows, cols] = tifdata.shape();
  const double zoom = fit_zoom(int(cols), int(rows), viewer->viewport()->size());
  // One pass at the new zoom, composed about the raster's centre (not about the old view's).
  _pending_zoom.reset();
  _mark_zoom_row(zoom_name_of(zoom));
  zoomlevel = zoom;
  MLOG_STEP(emit zoom_scale_changed(zoomlevel));
  _clear_canvas();
  center_tif();
}

const QList<std::pair<QString, double>>& Viewer::zoomlevels() {
  static const QList<std::pair<QString, double>> levels = {
      {QStringLiteral("1/256"), 1.0 / 256}, {QStringLiteral("1/128"), 1.0 / 128}, {QStringLiteral("1/64"), 1.0 / 64},
      {QStringLiteral("1/32"), 1.0 / 32},   {QStringLiteral("1/16"), 1.0 / 16},   {QStringLiteral("1/8"), 1.0 / 8},
      {QStringLiteral("1/4"), 0.25},        {QStringLiteral("1/2"), 0.5},         {QStringLiteral("1"), 1.0},
      {QStringLiteral("2"), 2.0},           {QStringLiteral("4"), 4.0},           {QStringLiteral("8"), 8.0},
      {QStringLiteral("16"), 16.0},         {QStringLiteral("32"), 32.0},
  };
  return levels;
}

std::optional<double> Viewer::parse_zoom_name(const QString& name) {
  bool ok = false;
  double v = 0;
  if (name.contains(QLatin1Char('/'))) {
    const QStringList parts = name.split(QLatin1Char('/'));
    if (parts.size() != 2) return std::nullopt;
    bool ok_a = false, ok_b = false;
    const double a = parts[0].toDouble(&ok_a);
    const double b = parts[1].toDouble(&ok_b);
    if (!ok_a || !ok_b || b == 0) return std::nullopt;
    v = a / b;
    ok = true;
  } else {
    v = name.toDouble(&ok);
  }
  // A zoom of zero, below zero or not finite would leave the scene without a scale.
  if (!ok || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

QString Viewer::zoom_name_of(double zoom) {
  // nearbyint rounds halves to the even integer in the default rounding mode.
  if (zoom >= 1) return QString::number(static_cast<long long>(std::nearbyint(zoom)));
  return QStringLiteral("1/") + QString::number(static_cast<long long>(std::nearbyint(1.0 / zoom)));
}

int Viewer::_mark_zoom_row(const QString& name, bool scroll) {
  if (!zoom_list) return -1;
  _zoom_selected_name = name;
  int found = -1;
  for (int i = 0; i < zoom_list->count(); ++i) {
    QListWidgetItem* it = zoom_list->item(i);
    const QString n = it->data(Qt::UserRole).toString();
    const bool selected = n == name;
    it->setText((selected ? QStringLiteral("✓ ") : QStringLiteral("     ")) + n);
    if (selected && found < 0) found = i;
  }
  if (found < 0) return -1;
  {
    // The list's own click handler must not run again for a row chosen in code.
    const QSignalBlocker block(zoom_list);
    zoom_list->setCurrentRow(found);
  }
  if (scroll) {
    MLOG_STEP(zoom_list->scrollToItem(zoom_list->item(found)));
  }
  return found;
}

void Viewer::zoom_to(const QString& name) {
  _set_zoom_selected_name(name, true);
}

void Viewer::_set_zoom_selected_name(const QString& name, bool emit_, bool scroll) {
  if (!zoom_list) return;
  if (_mark_zoom_row(name, scroll) < 0) return;
  if (!emit_) return;
  const auto factor = parse_zoom_name(name);
  if (!factor) return;
  // A zoom chosen now replaces one that waits for its pass.
  _pending_zoom.reset();

  if (!_pending_zoom_anchor) {
    // The raster point at the viewport's centre stays at the centre.
    _pending_center_pixel.reset();
    if (viewer && viewer->viewport()) {
      const int vw = viewer->viewport()->width(), vh = viewer->viewport()->height();
      const QPointF s = viewer->mapToScene(QPoint(vw / 2, vh / 2));
      const auto p = scene_to_pixel(s.x(), s.y(), QVariant(zoomlevel));
      if (std::isfinite(p.first) && std::isfinite(p.second)) _pending_center_pixel = QPointF(p.first, p.second);
    }
  } else {
    _pending_center_pixel.reset();
  }

  zoomlevel = *factor;
  MLOG_STEP(emit zoom_scale_changed(zoomlevel));
  _clear_canvas();
  update_view();
}

void Viewer::_report_sync_position() {
  if (sync && vpcenter) emit shiftsync(vid, zoomlevel, vpcenter->second, vpcenter->first);
}

void Viewer::_on_zoom_item_clicked(QListWidgetItem* item) {
  if (!item) return;
  if (item->data(Qt::UserRole).toString() == FIT_NAME) {
    _hide_tool_popup();
    // Centring on the raster reports the new zoom and place to synced windows.
    fit_to_window();
    return;
  }
  _set_zoom_selected_name(item->data(Qt::UserRole).toString(), true);
  _hide_tool_popup();
  _report_sync_position();
}

void Viewer::update_menu3(double steps) {
  // 1. The raster point under the mouse goes back under the mouse after the zoom. Until the
  // waiting pass runs the canvas still shows the zoom of the last one, so the point is read there.
  std::optional<ZoomAnchor> anchor;
  try {
    if (viewer && viewer->viewport()) {
      const QPoint m = viewer->viewport()->mapFromGlobal(QCursor::pos());
      if (viewer->viewport()->rect().contains(m)) {
        const QPointF s = viewer->mapToScene(m);
        const auto p = scene_to_pixel(s.x(), s.y(), QVariant(zoomlevel));
        if (std::isfinite(p.first) && std::isfinite(p.second))
          anchor = ZoomAnchor{p.first, p.second, double(m.x()), double(m.y())};
      }
    }
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
    anchor.reset();
  }
  // 2. Notches that follow one another count from the zoom that waits. At either end the zoom
  // stays, yet the view is still composed anew.
  const double from = _pending_zoom ? _pending_zoom->zoom : zoomlevel;
  _request_zoom(std::clamp(from * std::pow(2.0, steps), ZOOM_MIN, ZOOM_MAX), anchor);
}

void Viewer::step_zoom(int levels) {
  const auto& table = zoomlevels();
  const QString from = zoom_name_of(_pending_zoom ? _pending_zoom->zoom : zoomlevel);
  int current = -1;
  for (int i = 0; i < table.size(); ++i)
    if (table[i].first == from) current = i;
  const int target = current < 0 ? 8 : std::clamp(current + levels, 0, int(table.size()) - 1);
  _request_zoom(table[target].second, std::nullopt);
}

void Viewer::_request_zoom(double zoom, const std::optional<ZoomAnchor>& anchor) {
  const bool posted = _pending_zoom.has_value();
  _pending_zoom = PendingZoom{zoom, anchor};
  // Input that queued up behind a long pass is all delivered before this call runs.
  if (!posted) QMetaObject::invokeMethod(this, &Viewer::_apply_pending_zoom, Qt::QueuedConnection);
}

void Viewer::_apply_pending_zoom() {
  if (!_pending_zoom || _closed) return;
  const PendingZoom wanted = *_pending_zoom;
  _pending_zoom.reset();
  // 3. The composition puts the anchored point back under the mouse and updates vpcenter.
  _pending_zoom_anchor = wanted.anchor;
  _set_zoom_selected_name(zoom_name_of(wanted.zoom), true);
  // A name that matched no row leaves nothing for the next pass to use.
  _pending_zoom_anchor.reset();
  // A zoom from the keyboard moves the map under a mouse that stays put: the read-out follows.
  _read_out_under_cursor();
  // 4.
  _report_sync_position();
}

void Viewer::_read_out_under_cursor() {
  if (!viewer || !statusbar || !tifdata.aff) return;
  const QPoint vp = viewer->viewport()->mapFromGlobal(QCursor::pos());
  if (!viewer->viewport()->rect().contains(vp)) {
    _refresh_read_out();
    return;
  }
  const QPointF s = viewer->mapToScene(vp);
  update_statusbar(int(std::floor(s.x())), int(std::floor(s.y())));
}

void Viewer::set_zlatlon(double zoom, double lat, double lon) {
  if (std::isfinite(zoom) && zoom > 0) _set_zoom_selected_name(zoom_name_of(zoom), true);
  // A window without a centre of its own reports none; the others then only take its zoom.
  if (std::isfinite(lat) && std::isfinite(lon)) center_on_lonlat(lon, lat, false);
}

// ---- status bar and cross-hair -------------------------------------------------------------------

QString Viewer::_reading_unit(const QString& label) const {
  if (label != QStringLiteral("PHS") || !tifdata.phsfilt) return QString();
  // The wrapped phase of an interferogram is read as it is stored; every other kind in the unit of
  // its settings row, the unit its colour bar shows (unw already converted to centimetres).
  if (*tifdata.phsfilt == FileFilter::DIF) return QStringLiteral("rad");
  if (const auto key = colour_scale_rule::layer_key_from_filter(tifdata.phsfilt))
    if (const auto spec = row_spec(*key)) return spec->unit;
  return QString();
}

Viewer::PointReading Viewer::_reading_at(double lon, double lat, long long tx, long long ty) const {
  PointReading r{tx, ty, std::nullopt, QString()};
  const auto [ny, nx] = tifdata.shape();
  DataArray data;
  if (tx >= 0 && tx < nx && ty >= 0 && ty < ny && menu1) {
    const SpecialMenu::Status st = menu1->status();
    data = tifdata.get_data_array(st.phase.on, st.amp.on);
    if (data.present()) {
      r.value = std::make_pair(data.label, data.value(int(ty), int(tx)));
      r.unit = _reading_unit(data.label);
    }
  }
  // The pixel the user can look up in the file: for a file shown through a warp, the shown grid's
  // pixel numbers are not the file's, and its samples were placed through an approximation that
  // near a pixel's edge may take the neighbour's; the value is that of the pixel named, as the
  // series of a location there reads it.
  const QString path =
      data.label == QStringLiteral("AMP") || tifdata.phspath.isEmpty() ? tifdata.amppath : tifdata.phspath;
  if (const FilePixelMap* map = _file_pixel_map(path)) {
    if (const auto f = map->file_pixel(lon, lat)) {
      r.fx = f->first;
      r.fy = f->second;
      if (r.value) {
        const auto sample = map->file_sample(data.band_no, f->first, f->second);
        r.value->second = sample ? data.shown(*sample) : std::nan("");
      }
    }
  }
  return r;
}

const FilePixelMap* Viewer::_file_pixel_map(const QString& path) const {
  if (path.isEmpty() || !tifdata.aff) return nullptr;
  auto it = _file_pixel_maps.find(path);
  if (it == _file_pixel_maps.end()) {
    auto map = FilePixelMap::for_file(path, *tifdata.aff);
    it = _file_pixel_maps.insert(path, map ? std::make_shared<FilePixelMap>(std::move(*map)) : nullptr);
  }
  return *it && (*it)->warped() ? it->get() : nullptr;
}

void Viewer::_show_status(double lon, double lat, long long tx, long long ty) {
  const PointReading r = _reading_at(lon, lat, tx, ty);
  std::optional<status_text::Reading> reading;
  if (r.value) reading = status_text::Reading{r.value->first, r.value->second, r.unit};
  statusbar->showMessage(status_text::read_out(lon, lat, r.fx, r.fy, reading));
  if (read_out_unit) read_out_unit->setText(status_text::unit(reading));
}

void Viewer::copy_position() {
  // The shortcut reaches the active window; the user means the one under the mouse, whose
  // read-out is the point they look at (a synced window's read-out only follows the others).
  const QPoint cursor = QCursor::pos();
  Viewer* under = nullptr;
  if (QWidget* w = QApplication::widgetAt(cursor)) {
    under = qobject_cast<Viewer*>(w->window());
    // Another window (a menu of this one) is in front: the point it was opened for.
    if (!under) under = this;
  } else {
    // A platform that cannot tell the window at a point: the window whose canvas holds it.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* v = qobject_cast<Viewer*>(top);
      if (!v || !v->isVisible() || v->isMinimized() || !v->viewer) continue;
      const QWidget* vp = v->viewer->viewport();
      if (!vp->rect().contains(vp->mapFromGlobal(cursor))) continue;
      under = v;
      if (v == this) break;
    }
  }
  (under && !under->_closed ? under : this)->_copy_read_out();
}

void Viewer::_copy_read_out() {
  if (!_last_read_out) return;
  const ReadOut& at = *_last_read_out;
  const PointReading r = _reading_at(at.lon, at.lat, at.tx, at.ty);
  std::optional<status_text::Reading> reading;
  if (r.value) reading = status_text::Reading{r.value->first, r.value->second, r.unit};
  const auto [rx, ry] = tifdata.resolution();
  const double step = std::min(std::fabs(rx), std::fabs(ry));
  const bool amp = r.value ? r.value->first == QStringLiteral("AMP") : tifdata.phspath.isEmpty();
  const QString name = QFileInfo(amp ? tifdata.amppath : tifdata.phspath).fileName();
  const std::optional<FileFilter> kind = amp ? tifdata.ampfilt : tifdata.phsfilt;
  QGuiApplication::clipboard()->setText(status_text::copy_line(at.lon, at.lat, r.fx, r.fy, reading,
                                                               status_text::position_decimals(step), name,
                                                               status_text::layer_date(name, kind == FileFilter::TS)));
}

QMenu* Viewer::position_context_menu(const QPoint& viewport_pos) {
  // The menu names the point under the mouse, as the status bar does once the mouse is there.
  if (viewer && tifdata.aff) {
    const QPointF s = viewer->mapToScene(viewport_pos);
    update_statusbar(int(std::floor(s.x())), int(std::floor(s.y())));
  }
  auto* menu = new QMenu(this);
  menu->addAction(copy_position_action);
  copy_position_action->setEnabled(_last_read_out.has_value());
  menu->addSeparator();
  menu->addAction(overviews_action());
  return menu;
}

void Viewer::_show_read_out(double lon, double lat, long long tx, long long ty) {
  _last_read_out = ReadOut{lon, lat, tx, ty};
  _show_status(lon, lat, tx, ty);
}

void Viewer::_refresh_read_out() {
  // The switches decide which layer is read: the same position now reads another value.
  if (_last_read_out && statusbar)
    _show_status(_last_read_out->lon, _last_read_out->lat, _last_read_out->tx, _last_read_out->ty);
}

void Viewer::update_statusbar(int x, int y) {
  if (!tifdata.aff) return;
  const auto [tx, ty] = scene_to_pixel_int_round(x, y, QVariant(zoomlevel));
  // The geotransform reaches beyond the raster, so positions outside it read as well.
  const auto g = tifdata.txy(ty, tx);
  if (!g) return;
  const auto [lon, lat] = *g;
  _show_read_out(lon, lat, tx, ty);
  if (sync) emit lonlat_notify(vid, lon, lat);
}

void Viewer::update_lonlat(double lon, double lat) {
  if (!tifdata.aff || !tifdata.has_render()) return;
  if (const auto rc = tifdata.idx(lon, lat)) _show_read_out(lon, lat, rc->second, rc->first);
  const auto p = lonlat_to_pixel(lon, lat, *tifdata.aff);
  if (!p) return;
  const auto [sx, sy] = pixel_to_scene(p->first, p->second, QVariant(zoomlevel));
  viewer->move_crosshair(sx, sy);
}

void Viewer::remove_crosshair() {
  if (viewer) viewer->del_crosshair();
}

// ---- synchronisation -----------------------------------------------------------------------------

void Viewer::set_sync(bool on) {
  if (on == sync) return;
  sync = on;
  if (button5) button5->setIcon(QIcon(const_rc_path(sync ? CHAIN_ON : CHAIN_OFF)));
  if (!sync) remove_crosshair();
}

void Viewer::sync_enable(bool enabled) {
  sync_enabled = enabled;
  if (button5) button5->setIcon(QIcon(const_rc_path(enabled ? CHAIN_OFF : CHAIN_DISABLED)));
}

void Viewer::toolbar_button5_clicked() {
  _hide_tool_popup();
  if (!sync_enabled) return;
  set_sync(!sync);
  // An empty window has no centre to share: NaN tells the others to keep their own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  emit togglesync(vid, zoomlevel, vpcenter ? vpcenter->second : nan, vpcenter ? vpcenter->first : nan, sync);
}

// ---- keys ----------------------------------------------------------------------------------------

// The canvas leaves these keys unhandled (its scene has no focus item and the scroll area only
// takes arrows and page keys), so they reach the window wherever the focus is.
void Viewer::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Home:
    case Qt::Key_H:
      center_tif();
      event->accept();
      return;
    case Qt::Key_Plus:
      step_zoom(1);
      event->accept();
      return;
    case Qt::Key_Minus:
      step_zoom(-1);
      event->accept();
      return;
    case Qt::Key_F:
    case Qt::Key_0:
      if ((event->key() == Qt::Key_F) == !(event->modifiers() & Qt::ControlModifier)) {
        fit_to_window();
        event->accept();
        return;
      }
      QWidget::keyPressEvent(event);
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void Viewer::center_on_lonlat(double lon, double lat, bool sync_) {
  vpcenter = LonLat{lon, lat};
  _pending_center_pixel.reset();
  if (tifdata.aff) {
    if (auto p = lonlat_to_pixel(lon, lat, *tifdata.aff)) _pending_center_pixel = QPointF(p->first, p->second);
  }
  _pending_zoom_anchor.reset();
  update_view();
  if (sync && sync_) emit shiftsync(vid, zoomlevel, lat, lon);
}
