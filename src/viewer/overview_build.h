#pragma once

#include "overview_cache.h"
#include "qtutils.h"
#include "work_pool.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;
class QWidget;

// A window's request for overviews of its files: the files built in turn by one task on the work
// pool, a progress box with a cancel button meanwhile, and one message about the outcome at the
// end. The box is modal to its window only: other windows stay usable. A cancel leaves nothing
// behind (the cache removes the parts).
class OverviewBuild : public QObject {
  Q_OBJECT

 public:
  using Builder =
      std::function<overview_cache::BuildResult(const QString& path, const overview_cache::Progress& progress)>;

  // Without a builder, overview_cache::build.
  explicit OverviewBuild(QWidget* window, Builder builder = {});
  // A running build is cancelled and waited for: it ends at GDAL's next progress report.
  ~OverviewBuild() override;

  // Starts building for `paths`; false (nothing started) when a build runs or there is no path.
  bool start(const QStringList& paths);
  bool running() const { return bool(_run); }
  // The user's cancel (also the progress box's button).
  void cancel();

  // Results of the last build that ended, one per path.
  const QList<overview_cache::BuildResult>& results() const { return _results; }
  // The message shown at the end: in the window's status bar unless a file failed (then in a
  // critical box); empty when there is nothing to say (everything was cancelled).
  struct Message {
    bool failure = false;
    QString text;
  };
  static Message message_for(const QStringList& paths, const QList<overview_cache::BuildResult>& results);

  static constexpr int PROGRESS_STEPS = 1000;
  // How long the window's status bar shows that the overviews were made.
  static constexpr int SUCCESS_MESSAGE_MS = 15000;

 signals:
  // The build ended (built, refused, failed or cancelled) and its message was shown.
  void finished();

 private:
  // What the task and the window share; the task holds it alive past the window.
  struct Shared {
    std::atomic<bool> cancel{false};
    std::atomic<int> index{0};
    std::atomic<double> fraction{0};
    std::mutex mu;
    bool done = false;
    QList<overview_cache::BuildResult> results;
  };
  struct Run {
    QStringList paths;
    std::shared_ptr<Shared> shared;
    WorkPool::Task task;
    std::unique_ptr<ProgressBox> progress;
  };
  void _tick();

  QWidget* _window;
  Builder _builder;
  QTimer* _timer;
  std::unique_ptr<Run> _run;
  QList<overview_cache::BuildResult> _results;
};
