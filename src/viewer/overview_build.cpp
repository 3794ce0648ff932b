/*
 * Builds overviews for a list of files in one work-pool task and reports the outcome in one
 * message. The task and the window meet only in Shared: the task writes index, fraction and at
 * last the results, and the window writes cancel. A timer on the GUI thread polls it through
 * _tick, which moves the progress box and, once done is set, drops the run, shows the message and
 * emits finished.
 */
#include "overview_build.h"

#include "log.h"

#include <QFileInfo>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

OverviewBuild::OverviewBuild(QWidget* window, Builder builder)
    : QObject(window), _window(window), _builder(std::move(builder)), _timer(new QTimer(this)) {
  if (!_builder)
    _builder = [](const QString& p, const overview_cache::Progress& f) { return overview_cache::build(p, f); };
  // The task reports through shared atomics; the window looks at them at a pace a person can see.
  _timer->setInterval(100);
  connect(_timer, &QTimer::timeout, this, &OverviewBuild::_tick);
}

OverviewBuild::~OverviewBuild() {
  if (!_run) return;
  _run->shared->cancel = true;
  // Dropped if no thread took it yet; else it stops at the next progress report.
  if (!_run->task.cancel()) _run->task.wait();
}

bool OverviewBuild::start(const QStringList& paths) {
  if (_run || paths.isEmpty()) return false;
  auto run = std::make_unique<Run>();
  run->paths = paths;
  run->shared = std::make_shared<Shared>();
  // The task captures the shared state, the paths and the builder by value and not this object, so
  // it never touches the window.
  run->task = WorkPool::shared().submit([s = run->shared, paths, builder = _builder] {
    QList<overview_cache::BuildResult> out;
    for (int i = 0; i < paths.size(); ++i) {
      s->index = i;
      s->fraction = 0;
      overview_cache::BuildResult r;
      if (s->cancel) {
        // After a cancel the loop still goes through the remaining paths, so results keep one
        // entry per path, in order.
        r.status = overview_cache::BuildResult::Status::Cancelled;
      } else {
        try {
          r = builder(paths[i], [s](double f) {
            s->fraction = f;
            // Returning false asks the builder to stop, which is how a cancel reaches a file being
            // built.
            return !s->cancel.load();
          });
        } catch (const std::exception& e) {
          // One file's exception is kept as its result, and the next files are still built.
          r.status = overview_cache::BuildResult::Status::Failed;
          r.error = QString::fromUtf8(e.what());
        }
      }
      out.append(r);
    }
    // Results and done change under one lock, so a tick that sees done also sees the full list.
    std::lock_guard lock(s->mu);
    s->results = std::move(out);
    s->done = true;
  });
  run->progress = dialogs().progress(_window, QStringLiteral("概観を作成しています…"), QStringLiteral("キャンセル"),
                                     [this] { cancel(); });
  run->progress->set_range(PROGRESS_STEPS);
  _run = std::move(run);
  _timer->start();
  return true;
}

// Only raises the flag; the run ends at a later tick, once the task has set done.
void OverviewBuild::cancel() {
  if (_run) _run->shared->cancel = true;
}

void OverviewBuild::_tick() {
  if (!_run) return;
  Shared& s = *_run->shared;
  bool done = false;
  {
    std::lock_guard lock(s.mu);
    done = s.done;
    if (done) _results = s.results;
  }
  if (!done) {
    // Each file counts as an equal share: with two of four files done and the third half built, (2
    // + 0.5) / 4 = 0.625 sets step 625 of 1000.
    const double whole = (s.index.load() + std::clamp(s.fraction.load(), 0.0, 1.0)) / double(_run->paths.size());
    // Nothing may follow this call: a window-modal progress box serves events inside it.
    _run->progress->set_value(int(std::floor(whole * PROGRESS_STEPS)));
    return;
  }
  // Copied because the run that owns the list is dropped before the message is made. With _run
  // gone, running() is already false when finished is emitted, so a listener may start the next
  // build.
  const QStringList paths = _run->paths;
  _timer->stop();
  _run.reset();  // closes the progress box
  const Message m = message_for(paths, _results);
  if (!m.text.isEmpty()) {
    if (m.failure) {
      show_critical(_window, QStringLiteral("エラー"), m.text);
    } else if (auto* bar = _window ? _window->findChild<QStatusBar*>() : nullptr) {
      // Good news needs no answer: a box would stop the user for nothing.
      bar->showMessage(QString(m.text).replace(QLatin1Char('\n'), QStringLiteral("　")), SUCCESS_MESSAGE_MS);
    }
  }
  emit finished();
}

// Adds a line per file, except for cancelled ones, so a wholly cancelled build gives an empty
// text. A single failure marks the whole message as a failure, and the lines of the other files
// then appear in the critical box too.
OverviewBuild::Message OverviewBuild::message_for(const QStringList& paths,
                                                  const QList<overview_cache::BuildResult>& results) {
  using S = overview_cache::BuildResult::Status;
  Message m;
  QStringList lines;
  for (int i = 0; i < results.size() && i < paths.size(); ++i) {
    const QString name = QFileInfo(paths[i]).fileName();
    const auto& r = results[i];
    switch (r.status) {
      case S::Built:
        lines << QStringLiteral("概観を作成しました: %1").arg(name);
        break;
      case S::AlreadyCached:
        lines << QStringLiteral("概観は作成済みです: %1").arg(name);
        break;
      case S::OwnOverviews:
        lines << QStringLiteral("ファイルに概観が含まれています: %1").arg(name);
        break;
      case S::TooSmall:
        lines << QStringLiteral("小さなファイルには概観は要りません: %1").arg(name);
        break;
      case S::Cancelled:
        break;
      case S::Failed:
        m.failure = true;
        MLOG_ERROR(QStringLiteral("overviews of %1 failed: %2").arg(paths[i], r.error));
        lines << QStringLiteral("概観を作成できませんでした: %1\n%2").arg(name, r.error);
        break;
    }
  }
  m.text = lines.join(QLatin1Char('\n'));
  return m;
}
