#pragma once

#include "coordinate_transform.h"
#include "raster_band.h"
#include "work_pool.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QDoubleSpinBox;
class QLabel;
class QSlider;
class QTimer;
class QToolButton;

// Band 1 of one file of a time-series stack with its grid, read off the GUI thread; `band` is absent
// (and `error` says why) when the file could not be read.
struct DateFrame {
  QString path;
  GeoTransform aff;
  QString crs;
  int rows = 0;
  int cols = 0;
  std::optional<RasterBand> band;
  QString error;
};

// Reads a stack file without any question or message box (safe on a pool thread).
DateFrame read_date_frame(const QString& path);

// The next date's file read ahead on the work pool, one entry keyed by path. A request for another
// path drops the one before: a step elsewhere makes it stale, and it is never handed out.
class DateReadAhead {
 public:
  using Reader = std::function<DateFrame(const QString& path)>;
  explicit DateReadAhead(Reader reader = read_date_frame);
  ~DateReadAhead();
  DateReadAhead(const DateReadAhead&) = delete;
  DateReadAhead& operator=(const DateReadAhead&) = delete;

  // Starts reading `path` on the pool (nothing when it is the entry already).
  void request(const QString& path);
  // The frame of `path`: the read-ahead's when it holds that path (waiting for it if still
  // running), else read here and now. Either way the entry is emptied.
  DateFrame take(const QString& path);
  // The path held or being read; empty when none.
  QString pending_path() const { return _path; }
  // Waits until the pending read has ended (the next `take` of its path then only swaps data).
  void wait() const {
    if (_task.valid()) _task.wait();
  }
  void clear();
  // Replaces the way files are read (tests count the reads).
  void set_reader(Reader reader) {
    clear();
    _reader = std::move(reader);
  }

 private:
  struct Slot;
  Reader _reader;
  QString _path;
  std::shared_ptr<Slot> _slot;
  WorkPool::Task _task;
};

// The date control of a window showing a time-series stack: a slider over the stack's dates with
// the date shown beside it, play/pause at a chosen pace, and ←/→ on a watched widget.
class DateStepper : public QWidget {
  Q_OBJECT

 public:
  explicit DateStepper(QWidget* parent = nullptr);

  // The stack's files by date text (YYYYMMDD, sorted by the map), and the one shown now.
  void set_dates(const QMap<QString, QString>& dates, const QString& current_path);
  int count() const { return int(_paths.size()); }
  int index() const { return _index; }
  QString date_at(int i) const { return _dates.value(i); }
  QString path_at(int i) const { return _paths.value(i); }
  int index_of_date(const QString& date) const { return int(_dates.indexOf(date)); }
  // Moves to date `i` (clamped) and asks for it; false when it stays.
  bool set_index(int i);
  bool step(int delta) { return set_index(_index + delta); }
  // Marks date `i` as shown without asking for it (a step the window refused goes back).
  void mark_index(int i);
  // The date to read ahead: the neighbour in the direction of the last step (forward before any
  // step), the other neighbour at the end of the stack; -1 with fewer than two dates.
  int ahead_index() const;
  QString ahead_path() const { return path_at(ahead_index()); }

  void play();
  void pause();
  bool playing() const;
  // Seconds between two steps while playing.
  double pace() const;
  void set_pace(double seconds);

  // ←/→ step while `w` has the focus; other keys go on as before.
  void watch_keys(QWidget* w);

  QSlider* slider = nullptr;
  QLabel* date_label = nullptr;
  QToolButton* play_button = nullptr;
  QDoubleSpinBox* pace_box = nullptr;
  // The next date's file, read while the current one is looked at.
  DateReadAhead read_ahead;

 signals:
  void date_chosen(const QString& date, const QString& path);
  void playing_changed(bool playing);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _show_label();
  void _tick();
  QStringList _dates, _paths;
  int _index = -1;
  int _direction = 1;  // +1 after a step forward, -1 after a step back
  QTimer* _timer = nullptr;
};

// "20230201" → "2023-02-01"; other texts unchanged.
QString date_text(const QString& yyyymmdd);
