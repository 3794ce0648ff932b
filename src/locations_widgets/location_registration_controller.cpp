/*
 * Keeps the registered locations of one image window, their pins on the viewer and their chart
 * window in step. Locations come in by click, dialog, CSV import or a restored session and go into
 * the model; the model's signals mark what changed, and one deferred redraw hands those marks to
 * the overlay. The chart works on the same model and lives with the locations: it is made when
 * they need it, and closing it empties the model. The layer is reached through callbacks, which
 * may be unset or give nothing, so they are tested before use.
 */
#include "location_registration_controller.h"

#include "coordinate_transform.h"
#include "csv_import.h"
#include "decimal_text.h"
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
#include <QGraphicsScene>
#include <QStatusBar>
#include <QTimer>

#include <cmath>

namespace {
const QString EXIT_TEXT = QStringLiteral("地点登録モードを解除しました．");
}  // namespace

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
  _session = std::make_unique<LocationSession>(*_model);
  // Asked for whenever the session wants the chart's state; absent while no chart is open.
  _session->set_chart_state([this]() -> std::optional<LocationSession::ChartState> {
    if (!_tsw) return std::nullopt;
    return LocationSession::ChartState{_tsw->reference_id(), _tsw->model_spec()};
  });
  // A chart already open has built its series from the model: it is not refilled behind its back.
  _session->set_may_restore([this] { return !_tsw; });
  connect(_session.get(), &LocationSession::restored, this, &LocationRegistrationController::_on_session_restored);
  // The model's signals only sort ids into added or shown anew, restyled and removed; the drawing
  // itself waits for _redraw.
  connect(_model, &LocationModel::location_added, this, [this](const QString& id) {
    _dirty_ids.insert(id);
    schedule_redraw();
  });
  // The cached pixel goes with the location, or a later location of the same id would get the old
  // one.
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
  // A full rebuild covers whatever single changes were waiting, so their ids are dropped. Cached
  // pixels stay for the locations the model still holds.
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
  _session->end();
  // A read still under way keeps its own copy of what it needs; nobody takes its result.
  _import.reset();
  if (_tsw) {
    // The chart shares our model: it goes with us, silently and without a second teardown.
    disconnect(_tsw, nullptr, this, nullptr);
    _tsw->set_die_silent(true);
    // Deleted now and not left to the event loop: the model is a child of this object and goes
    // only after this destructor's body, so the chart never outlives it.
    delete _tsw.data();
  }
  _overlay.clear(_viewer ? _viewer->scene() : nullptr);
}

// `path` is the shown raster, and its folder is the key: going from /a/1.tif to /a/2.tif changes
// only the main data path, while /b/1.tif moves the session and the model to another folder.
// Without a path both lose their folder.
void LocationRegistrationController::set_datadir(const std::optional<QString>& path) {
  // Another date of the stack already shown: the folder, its session and its chart stay.
  if (path && _model->data_dir() && QFileInfo(*path).absolutePath() == *_model->data_dir()) {
    _model->set_main_data_path(*path);
    return;
  }
  const std::optional<QString> dir = path ? std::optional<QString>(QFileInfo(*path).absolutePath()) : std::nullopt;
  // The session hears of the change first, while the model still names the old folder.
  _session->set_data_dir(dir);
  _model->set_data_dir(dir);
  _model->set_main_data_path(path);
}

// Kept here as well, so that a chart opened later starts with the date.
void LocationRegistrationController::set_map_date(const QString& date) {
  _map_date = date;
  if (_tsw) _tsw->set_map_date(date);
}

// Brings back what belongs to the restored locations: their pins, the chart, its model and, once
// the series are there, its reference. A session without locations opens no chart.
void LocationRegistrationController::_on_session_restored(const Session& s) {
  if (_model->size() == 0) return;
  _dirty_full_rebuild = true;
  schedule_redraw();
  _ensure_time_series_window(true);
  _tsw->set_model_spec(s.model);
  // The reference needs its series: set once every location is built.
  const auto apply_reference = [this, ref = s.reference_id] {
    // This may run long after the restore, so the chart is looked at again: it can be closed by
    // then.
    if (_tsw && ref) _session->quietly([&] { _tsw->set_reference(ref); });
  };
  if (_tsw->pending_builds() == 0) {
    apply_reference();
  } else {
    // The slot needs its own connection to cut it, and that exists only after connect returns,
    // hence the shared handle. Cut at the first `built`, it keeps later builds from putting the
    // restored reference back over a newer choice.
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = connect(_tsw, &TimeSeriesWindow::built, this, [conn, apply_reference] {
      disconnect(*conn);
      apply_reference();
    });
  }
  _status(QStringLiteral("前回の地点を復元しました（%1 件）．").arg(_model->size()));
}

void LocationRegistrationController::_status(const QString& text) {
  if (!_statusbar) {
    MLOG_ERROR(QStringLiteral("statusbar is not accesible. (already deleted?)"));
    return;
  }
  _statusbar->showMessage(text);
}

// Needs both a shown image and its transform, with a box naming `purpose` when one is missing. An
// exception from the callbacks counts as not loaded, without a box.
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
    // The click on the pin may already have checked the action; leaving the mode unchecks it
    // again.
    exit_click_mode();
    return;
  }
  _click_mode = true;
  if (_pin_action) {
    // Must come first: setChecked does nothing on an action that is not checkable.
    _pin_action->setCheckable(true);
    _pin_action->setChecked(true);
  }
  _status(QStringLiteral("地点登録モード: 画像上をクリックして地点を追加します．再度ピンアイコンで解除します．"));
}

// Also the common way out of refused, cancelled and finished registrations, so it must work when
// the mode was never on.
void LocationRegistrationController::exit_click_mode() {
  _click_mode = false;
  if (_pin_action) _pin_action->setChecked(false);
  _status(EXIT_TEXT);
}

// Longitude comes first here, as in add_location_at, but second in _register_location. Absent
// without a transform.
std::optional<std::pair<double, double>> LocationRegistrationController::_lonlat_to_pixel(double lon,
                                                                                          double lat) const {
  const std::optional<GeoTransform> aff = _layer.affine ? _layer.affine() : std::nullopt;
  if (!aff) return std::nullopt;
  return lonlat_to_pixel(lon, lat, *aff);
}

// The shared way in for a click and the dialog: checks the limit, adds to the model, caches the
// pin's pixel and opens the chart if asked. Returns the new id, or nothing when the limit is
// reached or the model refuses the location; `origin` opens the status message.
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
      _status(QStringLiteral("%1: 既に登録済み（%2,%3）").arg(origin, fixed_text(lat, 7), fixed_text(lon, 7)));
    return std::nullopt;
  }
  // A redraw asked for by the model's signal waits for the event loop, so the pixel is cached
  // before the pins are drawn. Values that are not finite are kept out, as they have no int; the
  // location stays registered without a cached pixel. Halves go to the even neighbour in the
  // default rounding mode: 10.5 gives 10, 11.5 gives 12.
  if (!pixel) pixel = _lonlat_to_pixel(lon, lat);
  if (pixel && std::isfinite(pixel->first) && std::isfinite(pixel->second))
    _pixel_cache.insert(*id, {int(std::nearbyint(pixel->first)), int(std::nearbyint(pixel->second))});
  if (ensure_window) _ensure_time_series_window(true);
  return id;
}

// Does nothing outside click mode or without an image and its transform. The mode stays on
// afterwards, so one click can follow another.
void LocationRegistrationController::add_location_at(double lon, double lat) {
  if (!_click_mode) return;
  if (!_layer.shown || !_layer.shown()) return;
  const std::optional<GeoTransform> aff = _layer.affine ? _layer.affine() : std::nullopt;
  if (!aff) return;
  // Beside a raster near a pole or the antimeridian a click can fall off the globe.
  if (!LocationModel::coord_in_range(lat, lon)) {
    _status(QStringLiteral("クリック追加: 範囲外の座標です（%1,%2）").arg(fixed_text(lat, 7), fixed_text(lon, 7)));
    return;
  }
  // The pin stands on the pixel that holds the place (a pixel's centre, for a click).
  std::optional<std::pair<double, double>> px;
  // Without an index `px` stays empty, and _register_location works the pixel out from the
  // coordinates.
  if (const auto index = lonlat_to_pixel_index(lon, lat, *aff)) px = {double(index->first), double(index->second)};
  if (_register_location(lat, lon, std::nullopt, px, true, true, QStringLiteral("クリック追加"))) schedule_redraw();
}

// One location per call: every way out, accepted or not, leaves click mode.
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
  // The typed place has no pixel yet; it is worked out from the coordinates.
  _register_location(lat, lon, name, std::nullopt, true, true, QStringLiteral("地点追加"));
  schedule_redraw();
  exit_click_mode();
}

// Only starts the import and returns. Once it runs, the import itself leaves click mode at its
// end, and _end_import clears the way for the next one.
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
  _import = std::make_unique<CsvImport>(*this, answer->files.first());
  // Connected before the start, so that the end cannot be missed.
  connect(_import.get(), &CsvImport::ended, this, &LocationRegistrationController::_end_import);
  _import->start();
}

void LocationRegistrationController::_end_import() {
  // Inside the import's own call: it goes once control is back in the event loop.
  if (CsvImport* done = _import.release()) done->deleteLater();
  // _import is already empty here, so a listener may start the next import at once.
  emit csv_import_finished();
}

// Makes the chart if there is none and otherwise keeps the one that is open; `show` decides only
// whether it is brought to the front.
void LocationRegistrationController::_ensure_time_series_window(bool show) {
  if (!_tsw) {
    auto* w = new TimeSeriesWindow(*_model);
    // Closing deletes the window, and its destroyed signal is what runs _on_tsw_destroyed and
    // clears the locations.
    w->setAttribute(Qt::WA_DeleteOnClose);
    connect(w, &QObject::destroyed, this, &LocationRegistrationController::_on_tsw_destroyed);
    w->resize(1200, 700);
    // Down and right of the viewer, but inside its screen's available area.
    if (_window) window_placement::place(w, _window, _window->frameGeometry().topLeft() + QPoint(40, 40));
    connect(w, &TimeSeriesWindow::lsd_changed, this, &LocationRegistrationController::update_lsdview);
    connect(w, &TimeSeriesWindow::session_changed, _session.get(), &LocationSession::changed);
    connect(w, &TimeSeriesWindow::date_clicked, this, [this](const QString& date) {
      if (_show_date) _show_date(date);
    });
    w->set_map_date(_map_date);
    // Set before the signal, so that a listener asking chart_window() gets the new window.
    _tsw = w;
    emit tsw_generate();
  }
  if (show) {
    _tsw->show();
    _tsw->raise();
    _tsw->activateWindow();
  }
}

// The order matters. The pointer goes first, so that nothing below reaches for a window being
// destroyed; CsvImport::stop, for one, tests it. The session is told while the model still has its
// locations, and the import is stopped before the model is emptied.
void LocationRegistrationController::_on_tsw_destroyed() {
  _tsw = nullptr;
  // Closed by the user, the chart takes its reference and model along with the locations.
  _session->chart_closed();
  // The chart went during an import: its locations go with the rest, quietly.
  if (_import) _import->stop();
  _overlay.clear(_viewer ? _viewer->scene() : nullptr);
  _model->clear();
  _pixel_cache.clear();
  exit_click_mode();
  emit tsw_destroy();
}

// Gathers a burst into one drawing: a hundred changes before control is back in the event loop
// make one _redraw. The timer is bound to this object, so a controller destroyed meanwhile is not
// called.
void LocationRegistrationController::schedule_redraw() {
  if (_redraw_pending) return;
  _redraw_pending = true;
  QTimer::singleShot(0, this, &LocationRegistrationController::_redraw);
}

void LocationRegistrationController::_redraw() {
  // Cleared before the early return below, or a missing scene would block every later redraw. In
  // that case the marks are kept for the next one.
  _redraw_pending = false;
  QGraphicsScene* scene = _viewer ? _viewer->scene() : nullptr;
  if (!scene) {
    show_warning(_window, QStringLiteral("警告"),
                 QStringLiteral("viewer の scene を取得できないため，ピンを描画できません．ImageViewer の scene "
                                "初期化（scene() が取得できること）を確認してください．"));
    return;
  }
  try {
    // Counts the attempts that had a scene, including one whose sync throws.
    ++_redraws;
    const QList<const LocationEntry*> entries = std::as_const(*_model).entries();
    _overlay.sync(
        scene, entries, _pixel_cache, [this](double lon, double lat) { return _lonlat_to_pixel(lon, lat); },
        normalize_scene_scale(_layer.scene_scale ? _layer.scene_scale() : 1.0), &_dirty_ids, &_dirty_style_ids,
        &_removed_ids, _dirty_full_rebuild);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
  // The marks are used up whether the sync finished or threw; the next redraw starts from the
  // changes made since.
  _dirty_full_rebuild = false;
  _dirty_ids.clear();
  _dirty_style_ids.clear();
  _removed_ids.clear();
}

// Null while no chart is open.
TimeSeriesWindow* LocationRegistrationController::chart_window() const {
  return _tsw;
}

void LocationRegistrationController::close_chart_silently() {
  if (_tsw) _tsw->close_silently();
}

// Hands a save folder to the chart; without one it is dropped. update_lsdview is the other
// direction, fed by the chart's lsd_changed.
void LocationRegistrationController::update_lsdtsw(const QString& path) {
  if (_tsw) _tsw->remember_last_save_dir(path);
}

void LocationRegistrationController::update_lsdview(const QString& path) {
  // The window remembers its own save folder through the call it gave.
  if (_remember_window_save_dir) _remember_window_save_dir(path);
}
