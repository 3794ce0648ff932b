#include "location_session.h"

#include "log.h"

#include <QSet>

LocationSession::LocationSession(LocationModel& model, QObject* parent) : QObject(parent), _model(model) {
  _timer.setSingleShot(true);
  _timer.setInterval(DELAY_MS);
  connect(&_timer, &QTimer::timeout, this, &LocationSession::_write);
  // Every change of the locations is a change of the session.
  connect(&_model, &LocationModel::location_added, this, &LocationSession::changed);
  connect(&_model, &LocationModel::location_removed, this, &LocationSession::changed);
  connect(&_model, &LocationModel::location_updated, this, &LocationSession::changed);
  connect(&_model, &LocationModel::location_visibility_changed, this, &LocationSession::changed);
  connect(&_model, &LocationModel::reset, this, &LocationSession::changed);
  connect(&_model, &LocationModel::locations_added, this, &LocationSession::changed);
  connect(&_model, &LocationModel::locations_removed, this, &LocationSession::changed);
}

LocationSession::~LocationSession() {
  // Gone without the window's close (the program's own end): what is pending is kept all the same.
  end();
}

void LocationSession::set_folder(const QString& folder) {
  _folder = folder;
  if (!_folder.isEmpty()) session_file::remove_stale_temporaries(_folder, QDateTime::currentDateTime());
}

void LocationSession::set_data_dir(const std::optional<QString>& data_dir) {
  // A change still pending belongs to the stack shown so far.
  flush();
  _path.reset();
  _ok = false;
  _dirty = false;
  _base = {};
  _data_dir = data_dir;
  if (!_data_dir || _folder.isEmpty() || _ended) return;
  _path = session_file::path_for(_folder, *_data_dir);
  _base.data_dir = *_data_dir;
  // After the load that set the folder has finished: the window's rendering and view come first.
  QTimer::singleShot(0, this, &LocationSession::_restore);
}

Session LocationSession::current() const {
  Session s;
  s.data_dir = _data_dir.value_or(QString());
  for (const LocationEntry* e : std::as_const(_model).entries())
    s.locations.append({e->lat, e->lon, e->name, e->color, e->marker_shape, e->visible});
  if (const std::optional<ChartState> chart = _chart_state ? _chart_state() : std::nullopt) {
    s.reference_id = chart->reference_id;
    s.model = chart->model;
  } else {
    s.reference_id = _reference_id;
    s.model = _model_spec;
  }
  if (_hooks.overrides) s.overrides = _hooks.overrides();
  return s;
}

void LocationSession::changed() {
  if (_quiet || _ended) return;
  _dirty = true;
  _ok = false;
  if (_path) _timer.start();
}

void LocationSession::quietly(const std::function<void()>& f) {
  const bool was = _quiet;
  _quiet = true;
  f();
  _quiet = was;
}

void LocationSession::_write() {
  _timer.stop();
  if (!_path || !_data_dir) return;
  const Session mine = current();
  // Another window of this stack may have written since: its part stays.
  const std::optional<Session> stored = session_file::load(*_path, *_data_dir);
  Session out = stored ? session_file::merge(*stored, _base, mine) : mine;
  // Windows together may hold more than one file takes: the stored ones come first, and what does
  // not fit is this window's to keep, not written, so that closing asks before it is lost.
  QSet<QString> left_out;
  if (out.locations.size() > LocationModel::MAX_LOCATIONS) {
    for (qsizetype i = LocationModel::MAX_LOCATIONS; i < out.locations.size(); ++i)
      left_out.insert(LocationId(out.locations[i].lat, out.locations[i].lon).text());
    out.locations.resize(LocationModel::MAX_LOCATIONS);
    if (out.reference_id && left_out.contains(*out.reference_id)) out.reference_id.reset();
    MLOG_WARNING(
        QStringLiteral("セッションに入りきらない地点があります（%1 件）．path=%2").arg(left_out.size()).arg(*_path));
  }
  QString error;
  const bool saved = session_file::save(out, *_path, &error);
  if (!saved) {
    MLOG_WARNING(QStringLiteral("セッションを保存できませんでした．path=%1 理由=%2").arg(*_path, error));
  } else {
    _base = mine;
    // What was left out counts as not yet written: the next write tries it again.
    _base.locations.removeIf(
        [&](const SessionLocation& l) { return left_out.contains(LocationId(l.lat, l.lon).text()); });
  }
  _ok = saved && left_out.isEmpty();
  _dirty = !_ok;
  emit written(_ok);
}

bool LocationSession::flush() {
  if (_dirty && _path && !_ended) _write();
  return _model.size() == 0 || (_path && _ok && !_dirty);
}

void LocationSession::end() {
  if (_ended) return;
  flush();
  _timer.stop();
  _ended = true;
}

void LocationSession::chart_closed() {
  _reference_id.reset();
  _model_spec = {};
}

void LocationSession::_restore() {
  if (!_path || !_data_dir || _ended || _model.size() > 0) return;
  if (_may_restore && !_may_restore()) return;
  const std::optional<Session> s = session_file::load(*_path, *_data_dir);
  if (!s) return;
  quietly([&] {
    if (_hooks.apply_overrides) {
      try {
        _hooks.apply_overrides(s->overrides);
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
      // Added quietly: the owner rebuilds its pins once and the chart builds itself from the model.
      options.emit_signal = false;
      // An empty name would get the next default name, as a name saved blank was given one.
      _model.add_location(l.lat, l.lon, l.name, options);
    }
    _base = *s;
    emit restored(*s);
  });
  _ok = true;
  _dirty = false;
}
