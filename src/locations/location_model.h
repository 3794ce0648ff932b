#pragma once

#include "location_csv.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

// Shape of a location's chart markers. The chart maps these one to one onto its scatter shapes;
// the model keeps its own enum so that it needs no widget library. New locations cycle through the
// first four; the other two are chosen by hand.
enum class MarkerShape { Circle, Triangle, Rectangle, Star, RotatedRectangle, Pentagon };

// The identity of a location: latitude and longitude each rounded to 7 decimals (correctly rounded
// from the double's exact value, exact ties to the even digit).
class LocationId {
 public:
  LocationId() : LocationId(0, 0) {}
  LocationId(double lat, double lon);

  std::pair<double, double> key() const { return _key; }
  // "lat,lon", each in fixed notation with exactly 7 decimals.
  QString text() const { return _text; }
  bool operator==(const LocationId& o) const { return _key == o._key; }

  // One coordinate rounded to 7 decimals, as the text form writes it.
  static QString round7_text(double v);

 private:
  std::pair<double, double> _key;
  QString _text;
};

struct LocationEntry {
  LocationId location_id;
  double lat = 0;
  double lon = 0;
  QString name;
  QColor color;
  MarkerShape marker_shape = MarkerShape::Circle;
  bool visible = true;
};

// Optional arguments of add_location / update_location.
struct AddOptions {
  std::optional<QColor> color = std::nullopt;
  std::optional<MarkerShape> marker_shape = std::nullopt;
  bool visible = true;
  bool emit_signal = true;
};
struct UpdateOptions {
  std::optional<QString> name = std::nullopt;
  std::optional<QColor> color = std::nullopt;
  std::optional<MarkerShape> marker_shape = std::nullopt;
  bool emit_signal = true;
};

// The locations registered on one viewer: every change goes through here and is announced by a
// signal (delivered directly, so a listener sees the new state).
class LocationModel : public QObject {
  Q_OBJECT

 public:
  explicit LocationModel(QObject* parent = nullptr);

  // At most this many locations on one viewer: a chart of more series cannot be read, and each
  // series costs memory. A CSV that would go beyond it is refused before anything is registered.
  static constexpr int MAX_LOCATIONS = 10000;
  // A location CSV larger than this is refused before it is parsed (about 100 000 plain rows, far
  // more than MAX_LOCATIONS).
  static constexpr qint64 MAX_CSV_BYTES = qint64(4) << 20;
  // Whether the coordinates lie on the globe: latitude within ±90, longitude within ±180.
  static bool coord_in_range(double lat, double lon);

  static const QList<QColor>& color_palette();
  static const QList<MarkerShape>& marker_shape_palette();

  // The time-series file shown by the viewer (the chart's title names it).
  std::optional<QString> main_data_path;

  void set_data_dir(const std::optional<QString>& folder);
  std::optional<QString> data_dir() const { return _datadir; }
  void set_main_data_path(const std::optional<QString>& path);
  // Date text (characters 10–17 of the name) → path, for every *.ts.cm.data.geo.tif directly in the
  // data folder; empty without a data folder.
  QMap<QString, QString> get_real_dates() const;

  bool has_coord(double lat, double lon) const;
  // The live entry, or null.
  LocationEntry* get(const QString& id);
  const LocationEntry* get(const QString& id) const;
  // All entries in order of addition (pointers to the live records).
  QList<LocationEntry*> entries();
  QList<const LocationEntry*> entries() const;
  int size() const { return int(_order.size()); }

  std::optional<QString> add_location(double lat, double lon, const std::optional<QString>& name = std::nullopt,
                                      const AddOptions& options = {});
  // Many additions at once, in order, as add_location with default styles, visible. Rows whose
  // coordinates are registered (or repeat an earlier row) are skipped. One `locations_added` names
  // every added id; no per-location signal is emitted. Returns the added ids.
  QStringList add_locations(const QList<CsvLocation>& rows);
  void remove_location(const QString& id, bool emit = true);
  // Many removals announced by one `locations_removed` (ids not registered are ignored).
  void remove_locations(const QStringList& ids);
  void update_location(const QString& id, const UpdateOptions& options);
  void set_visible(const QString& id, bool visible, bool emit = true);
  void set_all_visible(bool visible, bool emit = true);
  void clear(bool emit = true, bool reset_style = true);

  // Reads the location CSV; throws LocationCsvError with the message to show. A file above
  // MAX_CSV_BYTES, and coordinates off the globe, fail the read.
  static QList<CsvLocation> read_locations_from_csv(const QString& path);
  // The same on bytes already read (the file reader and the fuzzer share it).
  static QList<CsvLocation> parse_locations_csv(const QByteArray& bytes);

 signals:
  void location_added(const QString& id);
  void location_removed(const QString& id);
  void location_updated(const QString& id);
  void location_visibility_changed(const QString& id, bool visible);
  void reset();
  // A batch: listeners rebuild once for all of it. Added entries are visible.
  void locations_added(const QStringList& ids);
  void locations_removed(const QStringList& ids);

 private:
  std::pair<QColor, MarkerShape> _alloc_style();

  QHash<QString, LocationEntry> _entries_by_id;
  QStringList _order;
  std::optional<QString> _datadir;
  int _next_style_index = 0;
};
