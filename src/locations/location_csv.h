#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

struct LocationEntry;

// The location file: the reader of the import and the writer whose file it reads back.

// One record of the location CSV: latitude, longitude, name (absent when the cell was empty).
struct CsvLocation {
  double lat = 0;
  double lon = 0;
  std::optional<QString> name = std::nullopt;
  bool operator==(const CsvLocation&) const = default;
};

// A text cell as a CSV file holds it so that a spreadsheet shows it rather than runs it: a text
// starting with =, +, - or @ (a formula) gets a leading apostrophe, as does one that starts with an
// apostrophe already, so that the reader can take exactly one off (unguard_csv_text).
QString guard_csv_text(const QString& text);
QString unguard_csv_text(const QString& text);

// A failure of the location CSV reader; what() is not used, `message` carries the text to show.
class LocationCsvError : public std::runtime_error {
 public:
  explicit LocationCsvError(const QString& message) : std::runtime_error(message.toStdString()), message(message) {}
  QString message;
};

// The location file that the location CSV import reads: UTF-8 with a byte-order mark, CR LF line
// ends, the header 緯度,経度,地点名, then one row per location in the given order. Coordinates are
// written in the shortest form that reads back to the same double, so the import registers the
// same ids; a name is guarded as in the tables and its line breaks become blanks (the import reads
// one record per line, and trims the name).
QByteArray format_locations_csv(const QList<LocationEntry>& entries);

class LocationModel;

// Reads the location CSV (the import's file): UTF-8 or code page 932, a header naming 緯度, 経度
// and 地点名 in any order, one location per further line. Throws LocationCsvError with the
// message to show; a file above LocationModel::MAX_CSV_BYTES, and coordinates off the globe, fail
// the read.
QList<CsvLocation> read_location_csv(const QString& path);
// The same on bytes already read (the file reader and the fuzzer share it).
QList<CsvLocation> parse_location_csv(const QByteArray& bytes);

// Every location of the model, shown or hidden, in its order; empty without one.
QByteArray locations_csv(const LocationModel& model);
