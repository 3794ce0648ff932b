#pragma once

#include "location_model.h"
#include "qtutils.h"
#include "work_pool.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class LocationRegistrationController;

// One CSV import into a window's locations: the file is read and sifted by a task of the work
// pool, its new locations are registered in one batch, and the chart window builds their series
// in slices while the progress box shows how far it got. The box's cancel takes the whole import
// back. At the end (done, refused, failed or cancelled) `ended` is emitted once; the owner deletes
// the import afterwards, never inside that signal.
class CsvImport : public QObject {
  Q_OBJECT

 public:
  // `ctrl` owns the import and outlives it.
  CsvImport(LocationRegistrationController& ctrl, const QString& path);
  // A read still under way is told to stop; it ends on its own, keeping what it needs.
  ~CsvImport() override;

  // Starts the read; the progress box comes up if the import lasts.
  void start();
  // The user's cancel (also the progress box's button): what the import registered leaves again.
  void cancel();
  // Ends the import where it is, quietly (the chart that it fed has gone with its locations).
  void stop();

  // What the task makes of the file.
  struct Read {
    QList<CsvLocation> rows;  // the new locations, in file order
    qsizetype total = 0;      // records in the file
    qsizetype skipped = 0;    // already registered, or repeating an earlier record
    std::optional<QString> error;
  };
  // Reads and parses `path` and drops the records whose id is in `seen` or came earlier in the
  // file; stops early (an empty result) once `stop` is set.
  static Read read(const QString& path, QSet<QString> seen, const std::atomic<bool>* stop = nullptr);

 signals:
  void ended();

 private:
  // What the task and the import share; the task holds it alive past the import.
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mu;
    bool done = false;
    Read result;
  };
  void _on_tick();
  void _on_read(const Read& r);
  void _on_charted();

  LocationRegistrationController& _ctrl;
  QString _path;
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
  WorkPool::Task _task;
  std::unique_ptr<ProgressBox> _progress;
  QTimer _tick;
  QStringList _ids;  // registered by this import
  qsizetype _skipped = 0;
  bool _registered = false;
  bool _ended = false;
};
