#include "series_set.h"

#include "log.h"

#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// One read: the task writes the values, then marks it finished; the GUI thread takes them after
// the task has ended.
struct SeriesSet::Read {
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  std::vector<SeriesReader::Values> values;
};

SeriesSet::SeriesSet(const LocationModel& model, const QMap<QString, QString>& real_dates, QObject* parent)
    : QObject(parent), _model(model), _real_dates(real_dates), _reader(std::make_shared<SeriesReader>(real_dates)) {}

SeriesSet::~SeriesSet() {
  if (!_read) return;
  _read->cancel = true;
  // Dropped if no thread took it; else it ends after the file it reads.
  if (_task.cancel()) return;
  try {
    _task.wait();
  } catch (...) {
  }
}

std::vector<double> SeriesSet::date_x_ms() const {
  std::vector<double> x;
  x.reserve(size_t(_reader->dates().size()));
  for (const SeriesReader::Date& d : _reader->dates()) x.push_back(double(d.x_ms));
  return x;
}

std::optional<QString> SeriesSet::file_date_nearest(double x_ms) const {
  std::optional<QString> best;
  double best_d = 0;
  for (auto it = _real_dates.cbegin(); it != _real_dates.cend(); ++it) {
    const QDate date = QDate::fromString(it.key(), QStringLiteral("yyyyMMdd"));
    const double d = std::abs(double(QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch()) - x_ms);
    if (!best || d < best_d) {
      best = it.key();
      best_d = d;
    }
  }
  return best;
}

const SeriesSet::Series* SeriesSet::get(const QString& id) const {
  const auto it = _series.constFind(id);
  return it == _series.cend() ? nullptr : &*it;
}

void SeriesSet::add(const QString& id) {
  if (_series.contains(id)) return;
  Series s;
  s.location_id = id;
  _series.insert(id, s);
  _order.append(id);
  _to_read.append(id);
}

void SeriesSet::remove(const QStringList& ids) {
  QSet<QString> gone;
  for (const QString& id : ids)
    if (_series.remove(id)) gone.insert(id);
  if (gone.isEmpty()) return;
  // One pass over each list, not one search per id.
  auto is_gone = [&](const QString& id) { return gone.contains(id); };
  _order.removeIf(is_gone);
  _to_read.removeIf(is_gone);
  // The reference leaving takes the relative view with it.
  if (_reference_id && gone.contains(*_reference_id)) set_reference(std::nullopt);
}

void SeriesSet::clear() {
  _series.clear();
  _order.clear();
  _to_read.clear();
  _reference_id.reset();
}

bool SeriesSet::start_read() {
  if (reading() || _to_read.isEmpty()) return false;
  _reading = std::exchange(_to_read, {});
  std::vector<std::pair<double, double>> where;
  where.reserve(size_t(_reading.size()));
  for (const QString& id : std::as_const(_reading)) {
    const LocationEntry* e = _model.get(id);
    where.push_back(e ? std::make_pair(e->lat, e->lon) : std::make_pair(0.0, 0.0));
  }
  auto read = std::make_shared<Read>();
  auto done = std::make_shared<std::atomic<int>>(0);
  _read = read;
  _done = done;
  WorkPool& pool = WorkPool::shared();
  // The destructor waits for this task, so `this` (the receiver) still exists when it reports.
  _task = pool.submit([reader = _reader, where = std::move(where), read, done, self = this] {
    try {
      read->values = reader->read_many(where, [&](int d, int) {
        done->store(d);
        return !read->cancel.load();
      });
    } catch (const std::exception& e) {
      // Taken as not read: the caller does not keep the locations half-charted.
      MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
      read->values.clear();
    }
    read->finished = true;
    QMetaObject::invokeMethod(self, &SeriesSet::_finish_read, Qt::QueuedConnection);
  });
  // A pool without threads of its own runs work only for those who wait: here, on the next turn.
  if (pool.concurrency() == 1)
    QTimer::singleShot(0, this, [this] {
      if (_read) _task.run_if_pending();
    });
  return true;
}

void SeriesSet::cancel_read() {
  if (!_read) return;
  _read->cancel = true;
  if (_task.cancel()) {
    // Never begun: it ends now, told on the next turn as a read that ran would be.
    _read->finished = true;
    QMetaObject::invokeMethod(this, &SeriesSet::_finish_read, Qt::QueuedConnection);
  }
}

void SeriesSet::_finish_read() {
  if (!_read || !_read->finished) return;
  try {
    _task.wait();  // ended but for its return: nothing left to run
  } catch (...) {
  }
  const std::shared_ptr<Read> read = std::exchange(_read, nullptr);
  _task = {};
  _done.reset();
  const QStringList ids = std::exchange(_reading, {});
  if (read->cancel || read->values.size() != size_t(ids.size())) {
    emit read_cancelled(ids);
    return;
  }
  QStringList in;
  bool reference_read = false;
  for (qsizetype k = 0; k < ids.size(); ++k) {
    const auto it = _series.find(ids[k]);
    if (it == _series.end()) continue;  // removed while it was read
    it->values = std::move(read->values[size_t(k)]);
    it->read = true;
    in.append(ids[k]);
    if (_reference_id == ids[k]) reference_read = true;
  }
  if (reference_read) {
    _refit_all();
  } else {
    for (const QString& id : std::as_const(in)) _refit(_series[id]);
  }
  emit read_finished(in, reference_read);
}

bool SeriesSet::set_reference(const std::optional<QString>& id) {
  const std::optional<QString> next = id && _series.contains(*id) ? id : std::nullopt;
  if (next == _reference_id) return false;
  const std::optional<QString> previous = std::exchange(_reference_id, next);
  _refit_all();
  emit reference_changed(previous);
  return true;
}

bool SeriesSet::set_model_spec(const SeriesModelSpec& spec) {
  if (spec == _model_spec) return false;
  _model_spec = spec;
  _refit_all();
  return true;
}

SeriesValues SeriesSet::charted_values(const QString& id) const {
  const Series* s = get(id);
  if (!s) return {};
  SeriesValues v = s->values;
  if (_reference_id) {
    const Series* ref = get(*_reference_id);
    v = relative_series(v, ref && ref->read ? ref->values : SeriesValues());
  }
  // A file left out for every series has no value in any of them.
  for (size_t i = 0; i < v.size(); ++i)
    if (!_reader->usable(int(i))) v[i].reset();
  return v;
}

QList<QPointF> SeriesSet::charted_points(const QString& id) const {
  const QList<SeriesReader::Date>& dates = _reader->dates();
  const SeriesValues v = charted_values(id);
  QList<QPointF> points;
  for (qsizetype i = 0; i < dates.size() && size_t(i) < v.size(); ++i)
    if (v[size_t(i)]) points.append(QPointF(double(dates[i].x_ms), *v[size_t(i)]));
  return points;
}

std::optional<DataRange> SeriesSet::visible_range(bool y_margin) const {
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  bool any = false;
  for (const QString& id : _order) {
    const LocationEntry* e = _model.get(id);
    const Series* s = get(id);
    if (!e || !e->visible || !s->read) continue;
    for (const QPointF& p : charted_points(id)) {
      any = true;
      x0 = std::min(x0, p.x());
      x1 = std::max(x1, p.x());
      y0 = std::min(y0, p.y());
      y1 = std::max(y1, p.y());
    }
  }
  if (!any) return std::nullopt;
  if (y_margin) {
    const double m = std::max(1.0, (y1 - y0) / 10.0);
    y0 -= m;
    y1 += m;
  }
  return DataRange{QDateTime::fromMSecsSinceEpoch(qint64(x0)), QDateTime::fromMSecsSinceEpoch(qint64(x1)), y0, y1};
}

void SeriesSet::_refit(Series& s) {
  if (!s.read) {
    s.trend_fit.reset();
    s.model_fit = {};
    return;
  }
  const std::vector<double> x = date_x_ms();
  const SeriesValues v = charted_values(s.location_id);
  s.trend_fit = fit_trend(x, v);
  s.model_fit = fit_series_model(x, v, _model_spec);
}

void SeriesSet::_refit_all() {
  for (auto it = _series.begin(); it != _series.end(); ++it) _refit(*it);
}
