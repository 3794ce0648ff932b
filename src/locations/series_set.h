#pragma once

#include "location_model.h"
#include "series_analysis.h"
#include "series_model_fit.h"
#include "series_reader.h"
#include "work_pool.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

// The visible data range: X as date-times, Y possibly padded.
struct DataRange {
  QDateTime xmin, xmax;
  double ymin = 0, ymax = 0;
};

// The data of a chart of one viewer's locations: for every location it holds, the values read from
// the stack's files and whether they are in, and the fits of what is charted; the reference
// location that every series is charted relative to, and the model fitted to every series. Names,
// colours and visibility are the location model's. Reads run on the work pool, every location
// waiting at once, and can be cancelled. No widgets: a chart draws it, the exports write it.
class SeriesSet : public QObject {
  Q_OBJECT

 public:
  struct Series {
    QString location_id;
    // As read, one per date of the reader; empty until read.
    SeriesValues values;
    bool read = false;
    // The least-squares line of the charted values (absent below two points) and the chosen model
    // fitted to them; both made when the values come in and whenever the reference or the model
    // changes.
    std::optional<TrendFit> trend_fit;
    ModelFit model_fit;
  };

  // `real_dates`: date text → path (the model's get_real_dates).
  SeriesSet(const LocationModel& model, const QMap<QString, QString>& real_dates, QObject* parent = nullptr);
  // Stops a read under way and waits for it: one file at most.
  ~SeriesSet() override;

  const LocationModel& model() const { return _model; }
  const SeriesReader& reader() const { return *_reader; }
  // The dates of the reader as milliseconds since the epoch.
  std::vector<double> date_x_ms() const;
  // The date (YYYYMMDD) of the stack's file nearest to x (milliseconds; the points lie at midnight of
  // their dates), every file of the folder counted; absent without a file.
  std::optional<QString> file_date_nearest(double x_ms) const;

  // The locations held, in order of addition.
  const QStringList& ids() const { return _order; }
  const Series* get(const QString& id) const;
  bool contains(const QString& id) const { return _series.contains(id); }
  // A location to chart: its values are read by the next read. Ignored when held already.
  void add(const QString& id);
  // Drops the locations (a read under way still ends, and ignores them).
  void remove(const QStringList& ids);
  // Drops every location and the reference, silently.
  void clear();

  // Starts reading every location added since the last read, all at once, unless a read runs or
  // none waits; true when one started.
  bool start_read();
  // The read under way ends at its next file and reports its locations as not read.
  void cancel_read();
  bool reading() const { return !_reading.isEmpty(); }
  bool read_waiting() const { return !_to_read.isEmpty(); }
  // Files read so far by the read under way, of `reader().dates().size()`.
  int files_done() const { return _done ? _done->load() : 0; }

  std::optional<QString> reference_id() const { return _reference_id; }
  // A location not held clears the reference. True when it changed; the fits are made again.
  bool set_reference(const std::optional<QString>& id);
  const SeriesModelSpec& model_spec() const { return _model_spec; }
  // True when it changed; the fits are made again.
  bool set_model_spec(const SeriesModelSpec& spec);

  // The values charted for a location: relative to the reference while one is set (absent until
  // the reference is read), one per date of the reader, absent where there is none and on dates
  // whose file is left out for every series.
  SeriesValues charted_values(const QString& id) const;
  // The charted values as points (x in milliseconds, value), dates without a value left out.
  QList<QPointF> charted_points(const QString& id) const;
  // Over the charted points of every read series that the model shows; absent without one. With
  // the margin, Y is padded by the greater of 1 and a tenth of its span on each side.
  std::optional<DataRange> visible_range(bool y_margin = true) const;

 signals:
  // A read has ended with the values of `ids` in and their fits made. With `reference_read`, the
  // reference was among them: every series charted relative to it has changed as well.
  void read_finished(const QStringList& ids, bool reference_read);
  // A read was cancelled: the values of `ids` are not in.
  void read_cancelled(const QStringList& ids);
  // The reference changed (set, or its location removed); every fit has been made again.
  void reference_changed(const std::optional<QString>& previous);

 private:
  struct Read;
  void _finish_read();
  void _refit(Series& s);
  void _refit_all();

  const LocationModel& _model;
  QMap<QString, QString> _real_dates;
  std::shared_ptr<SeriesReader> _reader;
  QHash<QString, Series> _series;
  QStringList _order;
  std::optional<QString> _reference_id;
  SeriesModelSpec _model_spec;

  QStringList _to_read;
  QStringList _reading;
  std::shared_ptr<Read> _read;
  std::shared_ptr<std::atomic<int>> _done;
  WorkPool::Task _task;
};
