#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The values that the time-series files of a data folder hold at locations, one per observation
// date. Files are opened once and kept open in a small cache (least recently used closed first);
// each value is a one-pixel read. A location outside a file, or on a pixel without data (declared
// nodata, NaN, ±Inf), has no value for that date. A file that cannot be opened or read is left out
// for every series and reported once.
//
// Thread-safe: every read holds the reader's lock, so a worker may read while the GUI thread waits.
class SeriesReader {
 public:
  struct Date {
    QString text;  // YYYYMMDD
    QString path;  // the file of that date
    qint64 x_ms;   // that date at 00:00 local time, milliseconds since the epoch
    // The stack's reference date, which no file holds: every value there is 0 by definition.
    bool reference = false;
  };
  using Values = std::vector<std::optional<double>>;
  // Called after each file with (files done, files in all); returning false cancels the read.
  using Progress = std::function<bool(int done, int total)>;

  // `real_dates`: date text → path. Names whose date is not a valid date are left out (logged).
  // When every file names one reference date (the first date of YYYYMMDD_YYYYMMDD) and no file is
  // of that date, the reference date is a date of the series too: each location that has a value
  // on any date has 0 there, so that the chart, the trend and the export start from the zero that
  // the displacements are measured from.
  explicit SeriesReader(const QMap<QString, QString>& real_dates, int max_open = 256);
  ~SeriesReader();
  SeriesReader(const SeriesReader&) = delete;
  SeriesReader& operator=(const SeriesReader&) = delete;

  // The usable dates, in ascending order.
  const QList<Date>& dates() const { return _dates; }
  // Whether date i can be charted: false once its file failed to open or read.
  bool usable(int i) const;

  // One value per date of `dates()` at (lat, lon).
  Values read(double lat, double lon);
  // The same for many locations, each file visited once for all of them. Empty when cancelled.
  std::vector<Values> read_many(const std::vector<std::pair<double, double>>& latlon, const Progress& progress = {});

  // Files held open now (tests, benchmarks).
  int open_count() const;

 private:
  struct Open;
  Open* _open(int i);
  std::optional<double> _value(Open& f, int i, double lat, double lon);

  QList<Date> _dates;
  std::vector<bool> _bad;
  int _max_open;
  mutable std::mutex _mutex;
  struct Cache;
  std::unique_ptr<Cache> _cache;
};
