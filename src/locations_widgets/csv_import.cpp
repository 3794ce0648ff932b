#include "csv_import.h"

#include "location_registration_controller.h"
#include "log.h"
#include "time_series_window.h"

#include <QPointer>

#include <cmath>

namespace {

// While the file is read, its end is looked for often; while the chart builds, at a pace a person
// can see.
constexpr int READ_POLL_MS = 20;
constexpr int CHART_POLL_MS = 100;

// A box that ends the import. The window may close while it is open, and the controller with it.
void tell(QPointer<LocationRegistrationController> ctrl, QPointer<QWidget> window, QMessageBox::Icon icon,
          const QString& title, const QString& text) {
  if (icon == QMessageBox::Critical)
    show_critical(window, title, text);
  else if (icon == QMessageBox::Warning)
    show_warning(window, title, text);
  else
    show_information(window, title, text);
  if (ctrl) ctrl->exit_click_mode();
}

}  // namespace

CsvImport::Read CsvImport::read(const QString& path, QSet<QString> seen, const std::atomic<bool>* stop) {
  Read out;
  try {
    const QList<CsvLocation> all = LocationModel::read_locations_from_csv(path);
    out.total = all.size();
    out.rows.reserve(all.size());
    for (const CsvLocation& r : all) {
      if (stop && stop->load(std::memory_order_relaxed)) return Read{};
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

CsvImport::CsvImport(LocationRegistrationController& ctrl, const QString& path) : _ctrl(ctrl), _path(path) {
  connect(&_tick, &QTimer::timeout, this, &CsvImport::_on_tick);
}

CsvImport::~CsvImport() {
  _shared->stop = true;
  _task.cancel();
}

void CsvImport::start() {
  QSet<QString> registered;
  registered.reserve(_ctrl._model->size());
  for (const LocationEntry* e : std::as_const(*_ctrl._model).entries()) registered.insert(e->location_id.text());
  _progress = dialogs().progress(_ctrl._window, QStringLiteral("CSV を読み込んでいます…"), QStringLiteral("キャンセル"),
                                 [this] { cancel(); });
  WorkPool& pool = WorkPool::shared();
  _task = pool.submit([s = _shared, path = _path, registered] {
    Read r = read(path, registered, &s->stop);
    std::lock_guard lock(s->mu);
    s->result = std::move(r);
    s->done = true;
  });
  // A pool of one has no thread of its own: the read is this thread's, once the event loop turns.
  if (pool.concurrency() == 1) QTimer::singleShot(0, this, [this] { _task.run_if_pending(); });
  _tick.start(READ_POLL_MS);
}

void CsvImport::_on_tick() {
  if (_ended) return;
  if (_registered) return _on_charted();
  Read r;
  {
    std::lock_guard lock(_shared->mu);
    if (!_shared->done) return;
    r = std::move(_shared->result);
  }
  _on_read(r);
}

void CsvImport::_on_read(const Read& r) {
  auto refuse = [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
    const QPointer<LocationRegistrationController> ctrl(&_ctrl);
    const QPointer<QWidget> window = _ctrl._window;
    stop();
    // The import may be gone from here on.
    tell(ctrl, window, icon, title, text);
  };
  if (r.error) return refuse(QMessageBox::Critical, QStringLiteral("読み込みエラー"), *r.error);
  if (r.total == 0)
    return refuse(QMessageBox::Information, QStringLiteral("注意"),
                  QStringLiteral("CSV に地点の行がありません．緯度，経度，地点名の見出し行に続けて，1 行に 1 "
                                 "地点ずつ書いてください．"));
  LocationModel& model = *_ctrl._model;
  // Checked before anything is registered: the import is taken whole or not at all.
  if (model.size() + r.rows.size() > LocationModel::MAX_LOCATIONS)
    return refuse(QMessageBox::Warning, QStringLiteral("読み込みエラー"),
                  QStringLiteral("地点が多すぎます．1 つの画像に登録できる地点は %1 件までです．\n登録済み: %2 "
                                 "件，この CSV の新しい地点: %3 件")
                      .arg(LocationModel::MAX_LOCATIONS)
                      .arg(model.size())
                      .arg(r.rows.size()));
  _skipped = r.skipped;
  _ids = model.add_locations(r.rows);
  _skipped += r.rows.size() - _ids.size();
  _registered = true;
  for (qsizetype k = 0, i = 0; k < r.rows.size() && i < _ids.size(); ++k) {
    if (LocationId(r.rows[k].lat, r.rows[k].lon).text() != _ids[i]) continue;
    const auto px = _ctrl._lonlat_to_pixel(r.rows[k].lon, r.rows[k].lat);
    if (px && std::isfinite(px->first) && std::isfinite(px->second))
      _ctrl._pixel_cache.insert(_ids[i], {int(std::nearbyint(px->first)), int(std::nearbyint(px->second))});
    ++i;
  }
  if (!_ids.isEmpty()) {
    _ctrl._ensure_time_series_window(true);
    connect(_ctrl._tsw, &TimeSeriesWindow::built, this, &CsvImport::_on_tick, Qt::UniqueConnection);
  }
  _ctrl.schedule_redraw();
  _progress->set_label(QStringLiteral("地点をグラフに追加しています…"));
  _progress->set_range(int(_ids.size()));
  _tick.setInterval(CHART_POLL_MS);
  _on_charted();
}

void CsvImport::_on_charted() {
  const qsizetype total = _ids.size();
  qsizetype left = _ctrl._tsw ? std::min<qsizetype>(_ctrl._tsw->pending_builds(), total) : 0;
  // Charted means read as well: until the values are in, the last step is still to come (and the
  // import can still be taken back).
  if (left == 0 && total > 0 && _ctrl._tsw && !_ctrl._tsw->series_ready()) left = 1;
  if (left > 0) {
    // Nothing may follow this call: a window-modal progress box serves events inside it.
    _progress->set_value(int(total - left));
    return;
  }
  const qsizetype skipped = _skipped;
  const QPointer<LocationRegistrationController> ctrl(&_ctrl);
  const QPointer<QWidget> window = _ctrl._window;
  stop();
  // The import may be gone from here on.
  if (skipped > 0)
    show_information(window, QStringLiteral("読み込み結果"),
                     QStringLiteral("追加: %1 件，重複などでスキップ: %2 件").arg(total).arg(skipped));
  if (ctrl) ctrl->exit_click_mode();
}

void CsvImport::cancel() {
  if (_ended) return;
  // Cancel takes back the whole import: what it registered leaves the model in one batch.
  const QStringList ids = _ids;
  LocationRegistrationController& ctrl = _ctrl;
  stop();
  // The import may be gone from here on; the controller is not (the box's cancel runs in its window).
  MLOG_INFO(QStringLiteral("Location CSV import cancelled; %1 locations taken back").arg(ids.size()));
  ctrl._model->remove_locations(ids);
  if (ctrl._tsw && ctrl._model->size() == 0) ctrl._tsw->close_silently();
  ctrl.exit_click_mode();
}

void CsvImport::stop() {
  if (_ended) return;
  _ended = true;
  _tick.stop();
  _shared->stop = true;
  _task.cancel();
  if (_ctrl._tsw) disconnect(_ctrl._tsw, &TimeSeriesWindow::built, this, &CsvImport::_on_tick);
  // Closed and gone before any box that follows.
  _progress.reset();
  emit ended();
}
