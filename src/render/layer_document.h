#pragma once

#include "coordinate_transform.h"
#include "file_filter.h"
#include "raster_band.h"
#include "tifdata.h"
#include "work_pool.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class ExactFigures;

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

// Reads a stack file as a layer load reads it (whole within the band memory budget, windowed on its
// file beyond it), without any question or message box: safe on a pool thread. A stop requested of
// `stop` ends a whole read early (no band).
DateFrame read_date_frame(const QString& path, std::stop_token stop = {});

// The next date's file read ahead on the work pool, one entry keyed by path. A request for another
// path drops the one before: a step elsewhere makes it stale, and it is never handed out.
class DateReadAhead {
 public:
  using Reader = std::function<DateFrame(const QString& path, std::stop_token stop)>;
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
  // Drops the entry: a read nobody started never runs, one running is told to stop and ends at its
  // next row of blocks.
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
  std::stop_source _stop;
  WorkPool::Task _task;
};

// The layer switches that decide which layer the colour scale is for.
struct LayerSwitches {
  bool phase_on = false;
  bool amp_on = false;
};

// The layer the colour scale is for: its file (the colour bar's click title), its product kind and
// the key of its colour-scale row. All absent before anything is rendered; the key also when
// neither the kind nor the path tells it.
struct ColourScaleTarget {
  std::optional<QString> image_path;
  std::optional<FileFilter> kind;
  std::optional<QString> layer_key;
  bool operator==(const ColourScaleTarget&) const = default;
};

// With the phase switch on, the phase layer (its file, else the amplitude's); with only the
// amplitude switch on, the amplitude layer; with both off, the phase layer's kind, else the
// amplitude's. The key comes from the kind, else from the file's path.
ColourScaleTarget resolve_colour_scale(const LayerSwitches& status, const TifData& layers);

// One window's layers as a document without widgets: the layers themselves (loaded, dropped,
// rendered only here), the cursor over the dates of a time-series stack with the next date read
// ahead, and the passes for the exact figures of large files. Whoever shows the layers listens:
// `date_changed` after a date step, `rendering_changed` whenever the renderings were made anew.
class LayerDocument : public QObject {
  Q_OBJECT

 public:
  explicit LayerDocument(QObject* parent = nullptr);
  ~LayerDocument() override;

  const TifData& layers() const { return _layers; }
  ExactFigures& figures() const { return *_figures; }

  // ---- the layers ----
  // The loading flows of TifData (questions and messages through the layer prompts).
  LoadResult load_amp(const std::optional<QString>& path = std::nullopt);
  LoadResult load_phase(const std::optional<QString>& path = std::nullopt);
  LoadResult load_drop(const QString& path);
  // Takes the amplitude layer out (its rendering is left until the next `render`).
  void drop_amp();
  // Renders the layers with `options`.
  void render(const RenderOptions& options);
  // The exact figures that the layers lack are computed from now on (passes for figures no longer
  // among them stop); `retain_figures` only stops those.
  void want_exact_figures();
  void retain_figures();
  // Stops every read and pass of the document (a closing window): returns at once, what runs ends
  // at its next row of blocks or strip.
  void stop();

  // ---- the dates of a time-series stack ----
  // The stack's files by date text (YYYYMMDD, sorted by the map); the date shown is the phase
  // layer's. The date after it is read ahead. Empty: no stack.
  void set_stack(const QMap<QString, QString>& dates);
  int date_count() const { return int(_paths.size()); }
  // The index of the date shown; -1 when no date of the stack is shown.
  int date_index() const { return _index; }
  QString date_at(int i) const { return _dates.value(i); }
  QString path_at(int i) const { return _paths.value(i); }
  int index_of_date(const QString& date) const { return int(_dates.indexOf(date)); }
  // The stack whose date is shown (its folder, as the file system names it); empty when none.
  QString stack() const;
  // The date to read ahead: the neighbour in the direction of the last step (forward before any
  // step), the other neighbour at the end of the stack; -1 with fewer than two dates.
  int ahead_index() const;

  enum class DateStep {
    Shown,       // the date is shown now (date_changed was emitted)
    Same,        // it was shown already
    NoDate,      // no such date, or no stack
    Unreadable,  // its file cannot be read (`detail` says why)
    OtherGrid,   // its file lies on another grid
  };
  // Shows date `i` in place of the phase layer's values: one read (or the read-ahead's), one swap,
  // one `date_changed`. `followed`: a step another window took, handed on with the signal.
  DateStep show_date_at(int i, bool followed = false, QString* detail = nullptr);
  DateReadAhead& read_ahead() { return _read_ahead; }

 signals:
  // Date `date` of the stack is shown, from the file at `path`.
  void date_changed(const QString& date, const QString& path, bool followed);
  // The stack's dates were given anew (`set_stack`).
  void stack_changed();
  void rendering_changed();

 private:
  TifData _layers;
  ExactFigures* _figures;
  QStringList _dates, _paths;
  int _index = -1;
  int _direction = 1;  // +1 after a step forward, -1 after a step back
  DateReadAhead _read_ahead;
};
