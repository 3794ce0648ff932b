#pragma once

#include "film_writer.h"
#include "work_pool.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class DateStepper;
class QComboBox;
class QLabel;
class QProgressDialog;
class QSpinBox;
class Viewer;

// 「動画として保存」 of a window that shows a date of a time-series stack: the dates of a span as a
// film, each frame the window's whole-image picture of that date (its layers over its map), all in
// one colour scale: the window's row, its automatic ends taken over the whole span as the headless
// film takes them, with the colour bar and the date beneath. The frames are made
// and encoded on the work pool while a progress box offers to cancel; the window stays usable.
class FilmExport : public QObject {
  Q_OBJECT

 public:
  struct Request {
    QString from, to;  // YYYYMMDD of the stack's dates
    film::Format format = film::Format::Gif;
    int fps = 2;
    int size = 0;  // longer side of the picture; 0: the raster's own
    QString path;
  };

  // Adds the action to the window's date control.
  static FilmExport* attach(Viewer* viewer, DateStepper* stepper);
  explicit FilmExport(Viewer* viewer);
  ~FilmExport() override;  // cancels a film being made and waits for its task

  // The dialog, then the save dialog, then the film.
  void ask_and_start();
  // Starts making `r` from the window's state now. False, with the reason, when nothing can start.
  bool start(const Request& r, QString* why = nullptr);
  bool running() const { return _job != nullptr; }
  void cancel();

  static inline const QString ACTION_TEXT = QStringLiteral("動画として保存");

 signals:
  void progress(int done, int total);
  // The film was written to `path`, or not (cancelled: an empty reason).
  void finished(bool ok, const QString& path, const QString& reason);

 private:
  struct Job;
  void _on_progress(int done, int total);
  void _on_finished(bool ok, const QString& path, const QString& reason);
  Viewer* _viewer;
  std::shared_ptr<Job> _job;
  WorkPool::Task _task;
  QPointer<QProgressDialog> _box;
};

// The choices of a film: span, frames a second, format and size.
class FilmExportDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FilmExportDialog(const QStringList& dates, QWidget* parent = nullptr);
  FilmExport::Request request() const;

  QComboBox* from = nullptr;
  QComboBox* to = nullptr;
  QSpinBox* fps = nullptr;
  QComboBox* format = nullptr;
  QSpinBox* size = nullptr;
  QLabel* note = nullptr;
};
