#include "location_registration_controller.h"

#include "coordinate_transform.h"
#include "image_viewer.h"
#include "location_input_dialog.h"
#include "log.h"
#include "qtutils.h"
#include "time_series_window.h"
#include "user_state.h"
#include "window_placement.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGraphicsScene>
#include <QStatusBar>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace {
const QString EXIT_TEXT = QStringLiteral("地点登録モードを解除しました．");

// What the worker makes of a location CSV.
struct CsvRead {
  QList<CsvLocation> rows;  // the new locations, in file order
  qsizetype total = 0;      // records in the file
  qsizetype skipped = 0;    // already registered, or repeating an earlier record
  std::optional<QString> error;
};

// Off the GUI thread: reads and parses the file, and drops the records whose id is registered or
// came earlier in the file, so that the GUI thread only registers what is new.
CsvRead read_csv(const QString& path, QSet<QString> seen) {
  CsvRead out;
  try {
    const QList<CsvLocation> all = LocationModel::read_locations_from_csv(path);
    out.total = all.size();
    out.rows.reserve(all.size());
    for (const CsvLocation& r : all) {
      const QString id = LocationId(r.lat, r.lon).text();
      if (seen.contains(id)) {
        ++out.skipped;
        continue;
      }
      seen.insert(id);
      out.rows.append(r);
    }
  } catch (const LocationCsvError& e) {
    out.error = e.message;
  } catch (const std::exception& e) {
    out.error = QStringLiteral("CSV の読み込みに失敗しました．") + QString::fromUtf8(e.what());
  }
  return out;
}

}  // namespace

// One CSV import: the file is read by a worker, then its new locations are registered in one batch
// and charted in slices by the chart window, the progress box showing how far it got.
struct LocationRegistrationController::CsvImport {
  QFutureWatcher<CsvRead> watcher;
  std::unique_ptr<ProgressBox> progress;
  QTimer tick;
  QStringList ids;  // registered by this import
  qsizetype skipped = 0;
  bool registered = false;
};

LocationRegistrationController::LocationRegistrationController(QWidget* window, ImageViewer* viewer,
                                                               LayerGeometry layer, QStatusBar* statusbar,
                                                               QAction* pin_action)
    : QObject(window),
      _window(window),
      _viewer(viewer),
      _layer(std::move(layer)),
      _statusbar(statusbar),
      _pin_action(pin_action),
      _overlay(_pin_screen_px) {
  _model = new LocationModel(this);
  _session_timer.setSingleShot(true);
  _session_timer.setInterval(SESSION_DELAY_MS);
  connect(&_session_timer, &QTimer::timeout, this, &LocationRegistrationController::_write_session);
  // Every change of the locations is a change of the session.
  connect(_model, &LocationModel::location_added, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::location_removed, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::location_updated, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::location_visibility_changed, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::reset, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::locations_added, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::locations_removed, this, &LocationRegistrationController::session_changed);
  connect(_model, &LocationModel::location_added, this, [this](const QString& id) {
    _dirty_ids.insert(id);
    schedule_redraw();
  });
  connect(_model, &LocationModel::location_removed, this, [this](const QString& id) {
    _pixel_cache.remove(id);
    _removed_ids.insert(id);
    schedule_redraw();
  });
  connect(_model, &LocationModel::location_updated, this, [this](const QString& id) {
    _dirty_style_ids.insert(id);
    schedule_redraw();
  });
  connect(_model, &LocationModel::location_visibility_changed, this, [this](const QString& id, bool) {
    _dirty_ids.insert(id);
    schedule_redraw();
  });
  connect(_model, &LocationModel::locations_added, this, [this](const QStringList& ids) {
    for (const QString& id : ids) _dirty_ids.insert(id);
    schedule_redraw();
  });
  connect(_model, &LocationModel::locations_removed, this, [this](const QStringList& ids) {
    for (const QString& id : ids) {
      _pixel_cache.remove(id);
      _removed_ids.insert(id);
    }
    schedule_redraw();
  });
  connect(_model, &LocationModel::reset, this, [this] {
    _dirty_full_rebuild = true;
    _dirty_ids.clear();
    _dirty_style_ids.clear();
    _removed_ids.clear();
    for (auto it = _pixel_cache.begin(); it != _pixel_cache.end();)
      it = _model->get(it.key()) ? std::next(it) : _pixel_cache.erase(it);
    schedule_redraw();
  });
}

LocationRegistrationController::~LocationRegistrationController() {
  // Gone without the window's close (the program's own end): what is pending is kept all the same.
  end_session();
  // A worker still reading keeps its own copy of what it needs; nobody takes its result.
  if (_import) _import->watcher.disconnect();
  _import.reset();
  if (_tsw) {
    // The chart shares our model: it goes with us, silently and without a second teardown.
    disconnect(_tsw, nullptr, this, nullptr);
    _tsw->set_die_silent(true);
    delete _tsw.data();
  }
  _overlay.clear(_viewer ? _viewer->scene() : nullptr);
}

void LocationRegistrationController::set_datadir(const std::optional<QString>& path) {
  // Another date of the stack already shown: the folder, its session and its chart stay.
  if (path && _model->data_dir() && QFileInfo(*path).absolutePath() == *_model->data_dir()) {
    _model->set_main_data_path(*path);
    return;
  }
  // A change still pending belongs to the folder shown so far.
  flush_session();
  _session_path.reset();
  _session_ok = false;
  if (!path) {
    _model->set_data_dir(std::nullopt);
    _model->set_main_data_path(std::nullopt);
    return;
  }
  _model->set_data_dir(QFileInfo(*path).absolutePath());
  _model->set_main_data_path(*path);
  if (_session_folder.isEmpty() || _session_ended) return;
  _session_path = session_file::path_for(_session_folder, *_model->data_dir());
  // After the load that set the folder has finished: the window's rendering and view come first.
  QTimer::singleShot(0, this, &LocationRegistrationController::_restore_session);
}

void LocationRegistrationController::set_map_date(const QString& date) {
  _map_date = date;
  if (_tsw) _tsw->set_map_date(date);
}

// ---- sessions ------------------------------------------------------------------------------------

Session LocationRegistrationController::current_session() const {
  Session s;
  s.data_dir = _model->data_dir().value_or(QString());
  for (const LocationEntry* e : std::as_const(*_model).entries())
    s.locations.append({e->lat, e->lon, e->name, e->color, e->marker_shape, e->visible});
  s.reference_id = _tsw ? _tsw->reference_id() : _reference_id;
  s.model = _tsw ? _tsw->model_spec() : _model_spec;
  if (_session_hooks.overrides) s.overrides = _session_hooks.overrides();
  return s;
}

void LocationRegistrationController::session_changed() {
  if (_restoring || _session_ended) return;
  _session_dirty = true;
  _session_ok = false;
  if (_session_path) _session_timer.start();
}

void LocationRegistrationController::_write_session() {
  _session_timer.stop();
  if (!_session_path) return;
  QString error;
  const bool ok = session_file::save(current_session(), *_session_path, &error);
  if (!ok) MLOG_WARNING(QStringLiteral("セッションを保存できませんでした．path=%1 理由=%2").arg(*_session_path, error));
  _session_ok = ok;
  _session_dirty = !ok;
  emit session_written(ok);
}

bool LocationRegistrationController::flush_session() {
  if (_session_dirty && _session_path && !_session_ended) _write_session();
  return _model->size() == 0 || (_session_path && _session_ok && !_session_dirty);
}

void LocationRegistrationController::end_session() {
  if (_session_ended) return;
  flush_session();
  _session_timer.stop();
  _session_ended = true;
}

void LocationRegistrationController::_restore_session() {
  if (!_session_path || _session_ended || _model->size() > 0 || _tsw || !_model->data_dir()) return;
  const std::optional<Session> s = session_file::load(*_session_path, *_model->data_dir());
  if (!s) return;
  _restoring = true;
  if (_session_hooks.apply_overrides) {
    try {
      _session_hooks.apply_overrides(s->overrides);
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
    }
  }
  _reference_id = s->reference_id;
  _model_spec = s->model;
  for (const SessionLocation& l : s->locations) {
    AddOptions options;
    options.color = l.color;
    options.marker_shape = l.marker_shape;
    options.visible = l.visible;
    // Added quietly: the pins are rebuilt once and the chart builds itself from the model.
    options.emit_signal = false;
    // An empty name would get the next default name, as a name saved blank was given one.
    _model->add_location(l.lat, l.lon, l.name, options);
  }
  if (_model->size() > 0) {
    _dirty_full_rebuild = true;
    schedule_redraw();
    _ensure_time_series_window(true);
    _tsw->set_model_spec(_model_spec);
    // The reference needs its series: set once every location is built.
    const auto apply_reference = [this, ref = _reference_id] {
      if (_tsw && ref) {
        const bool was = _restoring;
        _restoring = true;
        _tsw->set_reference(ref);
        _restoring = was;
      }
    };
    if (_tsw->pending_builds() == 0) {
      apply_reference();
    } else {
      auto conn = std::make_shared<QMetaObject::Connection>();
      *conn = connect(_tsw, &TimeSeriesWindow::built, this, [conn, apply_reference] {
        disconnect(*conn);
        apply_reference();
      });
    }
    _status(QStringLiteral("前回の地点を復元しました（%1 件）．").arg(_model->size()));
  }
  _restoring = false;
  _session_ok = true;
  _session_dirty = false;
  emit session_restored();
}

void LocationRegistrationController::_status(const QString& text) {
  if (!_statusbar) {
    MLOG_ERROR(QStringLiteral("statusbar is not accesible. (already deleted?)"));
    return;
  }
  _statusbar->showMessage(text);
}

bool LocationRegistrationController::_require_image_loaded(const QString& purpose) {
  try {
    if (!_layer.shown || !_layer.shown()) {
      show_information(
          _window, QStringLiteral("注意"),
          QStringLiteral("画像が未表示のため，%1 は実行できません．AMP/PHASE を読み込んでから実行してください．")
              .arg(purpose));
      return false;
    }
    if (!_layer.affine || !_layer.affine()) {
      show_information(_window, QStringLiteral("注意"),
                       QStringLiteral("座標変換情報が未準備のため，%1 は実行できません．画像を読み込み直してください．")
                           .arg(purpose));
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void LocationRegistrationController::enter_click_mode() {
  if (!_require_image_loaded(QStringLiteral("地点登録"))) {
    exit_click_mode();
    return;
  }
  _click_mode = true;
  if (_pin_action) {
    _pin_action->setCheckable(true);
    _pin_action->setChecked(true);
  }
  _status(QStringLiteral("地点登録モード: 画像上をクリックして地点を追加します．再度ピンアイコンで解除します．"));
}

void LocationRegistrationController::exit_click_mode() {
  _click_mode = false;
  if (_pin_action) _pin_action->setChecked(false);
  _status(EXIT_TEXT);
}

std::optional<std::pair<double, double>> LocationRegistrationController::_lonlat_to_pixel(double lon,
                                                                                          double lat) const {
  const std::optional<GeoTransform> aff = _layer.affine ? _layer.affine() : std::nullopt;
  if (!aff) return std::nullopt;
  return lonlat_to_pixel(lon, lat, *aff);
}

std::optional<QString> LocationRegistrationController::_register_location(
    double lat, double lon, const std::optional<QString>& name, std::optional<std::pair<double, double>> pixel,
    bool ensure_window, bool report_duplicate, const QString& origin) {
  if (_model->size() >= LocationModel::MAX_LOCATIONS) {
    _status(QStringLiteral("%1: 地点は %2 件まで登録できます．").arg(origin).arg(LocationModel::MAX_LOCATIONS));
    return std::nullopt;
  }
  const auto id = _model->add_location(lat, lon, name);
  if (!id) {
    if (report_duplicate)
      _status(QStringLiteral("%1: 既に登録済み（%2,%3）")
                  .arg(origin, QString::number(lat, 'f', 7), QString::number(lon, 'f', 7)));
    return std::nullopt;
  }
  if (!pixel) pixel = _lonlat_to_pixel(lon, lat);
  if (pixel && std::isfinite(pixel->first) && std::isfinite(pixel->second))
    _pixel_cache.insert(*id, {int(std::nearbyint(pixel->first)), int(std::nearbyint(pixel->second))});
  if (ensure_window) _ensure_time_series_window(true);
  return id;
}

void LocationRegistrationController::add_location_at(double lon, double lat) {
  if (!_click_mode) return;
  if (!_layer.shown || !_layer.shown()) return;
  const std::optional<GeoTransform> aff = _layer.affine ? _layer.affine() : std::nullopt;
  if (!aff) return;
  // Beside a raster near a pole or the antimeridian a click can fall off the globe.
  if (!LocationModel::coord_in_range(lat, lon)) {
    _status(QStringLiteral("クリック追加: 範囲外の座標です（%1,%2）")
                .arg(QString::number(lat, 'f', 7), QString::number(lon, 'f', 7)));
    return;
  }
  // The pin stands on the pixel that holds the place (a pixel's centre, for a click).
  std::optional<std::pair<double, double>> px;
  if (const auto index = lonlat_to_pixel_index(lon, lat, *aff)) px = {double(index->first), double(index->second)};
  if (_register_location(lat, lon, std::nullopt, px, true, true, QStringLiteral("クリック追加"))) schedule_redraw();
}

void LocationRegistrationController::add_location_by_dialog() {
  if (!_require_image_loaded(QStringLiteral("地点追加"))) {
    exit_click_mode();
    return;
  }
  LocationInputDialog dlg(_window);
  if (dialogs().exec_dialog(dlg) != QDialog::Accepted) {
    exit_click_mode();
    return;
  }
  const auto v = dlg.values();
  if (!v) {
    show_warning(_window, QStringLiteral("入力エラー"), QStringLiteral("緯度と経度は数値で入力してください．"));
    exit_click_mode();
    return;
  }
  const auto& [lat, lon, name] = *v;
  if (!LocationModel::coord_in_range(lat, lon)) {
    show_warning(_window, QStringLiteral("入力エラー"),
                 QStringLiteral("緯度は -90 から 90，経度は -180 から 180 の範囲で入力してください．"));
    exit_click_mode();
    return;
  }
  _register_location(lat, lon, name, std::nullopt, true, true, QStringLiteral("地点追加"));
  schedule_redraw();
  exit_click_mode();
}

void LocationRegistrationController::add_locations_by_csv() {
  if (_import) return;  // one import at a time; its progress box keeps the window busy meanwhile
  if (!_require_image_loaded(QStringLiteral("CSV読み込み"))) {
    exit_click_mode();
    return;
  }
  QFileDialog fd(_window, QStringLiteral("CSVを選択"), user_state().last_dir(UserState::CSV),
                 QStringLiteral("CSV Files (*.csv);;All Files (*)"));
  fd.setFileMode(QFileDialog::ExistingFile);
  fd.setAcceptMode(QFileDialog::AcceptOpen);
  const auto answer = dialogs().exec_file_dialog(fd);
  if (!answer || answer->files.isEmpty()) {
    exit_click_mode();
    return;
  }
  user_state().remember_dir(UserState::CSV, answer->files.first());
  QSet<QString> registered;
  registered.reserve(_model->size());
  for (const LocationEntry* e : std::as_const(*_model).entries()) registered.insert(e->location_id.text());
  _import = std::make_unique<CsvImport>();
  _import->progress = dialogs().progress(_window, QStringLiteral("CSV を読み込んでいます…"),
                                         QStringLiteral("キャンセル"), [this] { _cancel_import(); });
  connect(&_import->watcher, &QFutureWatcher<CsvRead>::finished, this, &LocationRegistrationController::_on_csv_read);
  _import->watcher.setFuture(QtConcurrent::run(read_csv, answer->files.first(), registered));
  _import->tick.setInterval(100);
  connect(&_import->tick, &QTimer::timeout, this, &LocationRegistrationController::_on_import_tick);
  _import->tick.start();
}

void LocationRegistrationController::_on_csv_read() {
  if (!_import) return;
  const CsvRead r = _import->watcher.result();
  auto refuse = [&](QMessageBox::Icon icon, const QString& title, const QString& text) {
    _end_import();
    if (icon == QMessageBox::Critical)
      show_critical(_window, title, text);
    else if (icon == QMessageBox::Warning)
      show_warning(_window, title, text);
    else
      show_information(_window, title, text);
    exit_click_mode();
  };
  if (r.error) return refuse(QMessageBox::Critical, QStringLiteral("読み込みエラー"), *r.error);
  if (r.total == 0)
    return refuse(QMessageBox::Information, QStringLiteral("注意"),
                  QStringLiteral("CSV に地点の行がありません．緯度，経度，地点名の見出し行に続けて，1 行に 1 "
                                 "地点ずつ書いてください．"));
  // Checked before anything is registered: the import is taken whole or not at all.
  if (_model->size() + r.rows.size() > LocationModel::MAX_LOCATIONS)
    return refuse(QMessageBox::Warning, QStringLiteral("読み込みエラー"),
                  QStringLiteral("地点が多すぎます．1 つの画像に登録できる地点は %1 件までです．\n登録済み: %2 "
                                 "件，この CSV の新しい地点: %3 件")
                      .arg(LocationModel::MAX_LOCATIONS)
                      .arg(_model->size())
                      .arg(r.rows.size()));
  _import->skipped = r.skipped;
  _import->ids = _model->add_locations(r.rows);
  _import->skipped += r.rows.size() - _import->ids.size();
  _import->registered = true;
  for (qsizetype k = 0, i = 0; k < r.rows.size() && i < _import->ids.size(); ++k) {
    if (LocationId(r.rows[k].lat, r.rows[k].lon).text() != _import->ids[i]) continue;
    const auto px = _lonlat_to_pixel(r.rows[k].lon, r.rows[k].lat);
    if (px && std::isfinite(px->first) && std::isfinite(px->second))
      _pixel_cache.insert(_import->ids[i], {int(std::nearbyint(px->first)), int(std::nearbyint(px->second))});
    ++i;
  }
  if (!_import->ids.isEmpty()) {
    _ensure_time_series_window(true);
    connect(_tsw, &TimeSeriesWindow::built, this, &LocationRegistrationController::_on_import_tick,
            Qt::UniqueConnection);
  }
  schedule_redraw();
  _import->progress->set_label(QStringLiteral("地点をグラフに追加しています…"));
  _import->progress->set_range(int(_import->ids.size()));
  _on_import_tick();
}

void LocationRegistrationController::_on_import_tick() {
  if (!_import || !_import->registered) return;
  const qsizetype total = _import->ids.size();
  const qsizetype left = _tsw ? std::min<qsizetype>(_tsw->pending_builds(), total) : 0;
  if (left > 0) {
    // Nothing may follow this call: a window-modal progress box serves events inside it.
    _import->progress->set_value(int(total - left));
    return;
  }
  const qsizetype added = total, skipped = _import->skipped;
  _end_import();
  if (skipped > 0)
    show_information(_window, QStringLiteral("読み込み結果"),
                     QStringLiteral("追加: %1 件，重複などでスキップ: %2 件").arg(added).arg(skipped));
  exit_click_mode();
}

void LocationRegistrationController::_cancel_import() {
  if (!_import) return;
  // Cancel takes back the whole import: what it registered leaves the model in one batch.
  const QStringList ids = _import->ids;
  _end_import();
  MLOG_INFO(QStringLiteral("Location CSV import cancelled; %1 locations taken back").arg(ids.size()));
  _model->remove_locations(ids);
  if (_tsw && _model->size() == 0) {
    _tsw->close_silently();
  }
  exit_click_mode();
}

void LocationRegistrationController::_end_import() {
  if (!_import) return;
  // Possibly inside the watcher's or the progress box's own signal: let the import go later.
  CsvImport* done = _import.release();
  done->tick.stop();
  done->watcher.disconnect(this);
  done->progress.reset();
  if (_tsw) disconnect(_tsw, &TimeSeriesWindow::built, this, &LocationRegistrationController::_on_import_tick);
  QTimer::singleShot(0, [done] { delete done; });
  emit csv_import_finished();
}

void LocationRegistrationController::_ensure_time_series_window(bool show) {
  if (!_tsw) {
    auto* w = new TimeSeriesWindow(*_model);
    w->setAttribute(Qt::WA_DeleteOnClose);
    connect(w, &QObject::destroyed, this, &LocationRegistrationController::_on_tsw_destroyed);
    w->resize(1200, 700);
    // Down and right of the viewer, but inside its screen's available area.
    if (_window) window_placement::place(w, _window, _window->frameGeometry().topLeft() + QPoint(40, 40));
    connect(w, &TimeSeriesWindow::lsd_changed, this, &LocationRegistrationController::update_lsdview);
    connect(w, &TimeSeriesWindow::session_changed, this, &LocationRegistrationController::session_changed);
    connect(w, &TimeSeriesWindow::date_clicked, this, [this](const QString& date) {
      if (_show_date) _show_date(date);
    });
    w->set_map_date(_map_date);
    _tsw = w;
    emit tsw_generate();
  }
  if (show) {
    _tsw->show();
    _tsw->raise();
    _tsw->activateWindow();
  }
}

void LocationRegistrationController::_on_tsw_destroyed() {
  _tsw = nullptr;
  // Closed by the user, the chart takes its reference and model along with the locations.
  _reference_id.reset();
  _model_spec = {};
  // The chart went during an import: its locations go with the rest, quietly.
  _end_import();
  _overlay.clear(_viewer ? _viewer->scene() : nullptr);
  _model->clear();
  _pixel_cache.clear();
  exit_click_mode();
  emit tsw_destroy();
}

void LocationRegistrationController::schedule_redraw() {
  if (_redraw_pending) return;
  _redraw_pending = true;
  QTimer::singleShot(0, this, &LocationRegistrationController::_redraw);
}

void LocationRegistrationController::_redraw() {
  _redraw_pending = false;
  QGraphicsScene* scene = _viewer ? _viewer->scene() : nullptr;
  if (!scene) {
    show_warning(_window, QStringLiteral("警告"),
                 QStringLiteral("viewer の scene を取得できないため，ピンを描画できません．ImageViewer の scene "
                                "初期化（scene() が取得できること）を確認してください．"));
    return;
  }
  try {
    ++_redraws;
    const QList<const LocationEntry*> entries = std::as_const(*_model).entries();
    _overlay.sync(
        scene, entries, _pixel_cache, [this](double lon, double lat) { return _lonlat_to_pixel(lon, lat); },
        normalize_scene_scale(_layer.scene_scale ? _layer.scene_scale() : 1.0), &_dirty_ids, &_dirty_style_ids,
        &_removed_ids, _dirty_full_rebuild);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
  _dirty_full_rebuild = false;
  _dirty_ids.clear();
  _dirty_style_ids.clear();
  _removed_ids.clear();
}

TimeSeriesWindow* LocationRegistrationController::chart_window() const {
  return _tsw;
}

void LocationRegistrationController::close_chart_silently() {
  if (_tsw) _tsw->close_silently();
}

void LocationRegistrationController::update_lsdtsw(const QString& path) {
  if (_tsw) _tsw->remember_last_save_dir(path);
}

void LocationRegistrationController::update_lsdview(const QString& path) {
  // The window remembers its own save folder through the call it gave.
  if (_remember_window_save_dir) _remember_window_save_dir(path);
}
