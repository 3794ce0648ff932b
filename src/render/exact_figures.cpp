#include "exact_figures.h"

#include "log.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

bool same(const TifData::PendingFigure& a, const TifData::PendingFigure& b) {
  return a.figure == b.figure && a.band.same_window(b.band);
}

}  // namespace

ExactFigures::ExactFigures(QObject* parent, Pass pass)
    : QObject(parent), _pass(std::move(pass)), _timer(new QTimer(this)) {
  if (!_pass)
    _pass = [](const RasterBand& band, render_kernels::Figure figure, const render_kernels::Progress& progress) {
      return render_kernels::compute_figure(band, figure, progress);
    };
  // The passes report through shared atomics; the window looks at them at a pace a person can see.
  _timer->setInterval(100);
  connect(_timer, &QTimer::timeout, this, &ExactFigures::_check);
}

ExactFigures::~ExactFigures() {
  for (std::vector<Entry>* list : {&_wanted, &_leaving})
    for (Entry& e : *list) {
      e.shared->stop = true;
      // Dropped if no thread took it yet; else it stops after the strip it reads.
      if (e.task.cancel()) continue;
      try {
        e.task.wait();
      } catch (...) {
      }
    }
}

void ExactFigures::_stop(Entry& e) {
  e.shared->stop = true;
  // A pass no thread has begun is dropped; one running ends after its strip, and is waited for only
  // by the destructor.
  if (!e.task.cancel()) _leaving.push_back(std::move(e));
}

void ExactFigures::retain(const std::vector<Pending>& figures) {
  std::vector<Entry> kept;
  for (Entry& e : _wanted) {
    if (std::any_of(figures.begin(), figures.end(), [&](const Pending& f) { return same(f, e.figure); }))
      kept.push_back(std::move(e));
    else
      _stop(e);
  }
  _wanted = std::move(kept);
  if (_wanted.empty()) _timer->stop();
  _reap();
}

void ExactFigures::want(const std::vector<Pending>& figures) {
  retain(figures);
  WorkPool& pool = WorkPool::shared();
  for (const Pending& f : figures) {
    if (std::any_of(_wanted.begin(), _wanted.end(), [&](const Entry& e) { return same(f, e.figure); })) continue;
    Entry e{f, std::make_shared<Shared>(), {}};
    e.task = pool.submit([s = e.shared, f, pass = _pass, self = this] {
      try {
        pass(f.band, f.figure, [s](double fraction) {
          s->fraction = fraction;
          return !s->stop.load();
        });
      } catch (const std::exception& ex) {
        // The figure stays provisional; the window keeps the picture it has.
        MLOG_WARNING(QStringLiteral("Exact figure not computed: %1").arg(QString::fromUtf8(ex.what())));
      }
      s->done = true;
      // Told at once rather than at the next look; the destructor waits for this task, so the
      // window (the receiver) still exists.
      if (!s->stop) QMetaObject::invokeMethod(self, &ExactFigures::_check, Qt::QueuedConnection);
    });
    _wanted.push_back(std::move(e));
  }
  if (_wanted.empty()) return;
  if (!_timer->isActive()) _timer->start();
  // A pool without threads of its own runs work only for those who wait: here, on the next turn.
  if (pool.concurrency() == 1)
    QTimer::singleShot(0, this, [this] {
      for (const Entry& e : _wanted) e.task.run_if_pending();
      _check();
    });
}

bool ExactFigures::running() const {
  return !_wanted.empty();
}

bool ExactFigures::computing(render_kernels::Figure figure) const {
  return std::any_of(_wanted.begin(), _wanted.end(), [&](const Entry& e) { return e.figure.figure == figure; });
}

int ExactFigures::percent() const {
  if (_wanted.empty()) return 100;
  double sum = 0;
  for (const Entry& e : _wanted) sum += e.shared->done ? 1.0 : std::clamp(e.shared->fraction.load(), 0.0, 1.0);
  return int(std::floor(100.0 * sum / double(_wanted.size())));
}

void ExactFigures::_reap() {
  // Only tasks that have ended go: the destructor must still wait for one that is ending.
  std::erase_if(_leaving, [](const Entry& e) { return e.task.run_if_pending(); });
}

void ExactFigures::_check() {
  _reap();
  if (_wanted.empty()) return;
  if (!std::all_of(_wanted.begin(), _wanted.end(), [](const Entry& e) { return e.shared->done.load(); })) {
    emit progress(percent());
    return;
  }
  _timer->stop();
  for (Entry& e : _wanted) _leaving.push_back(std::move(e));
  _wanted.clear();
  _reap();
  emit finished();
}
