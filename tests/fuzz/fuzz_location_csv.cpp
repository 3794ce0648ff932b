// Location CSV reader: any bytes either give a list or fail with one of its three messages; a
// list holds finite coordinates and no empty names.
#include "location_model.h"

#include <QByteArray>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    const QList<CsvLocation> rows = LocationModel::parse_locations_csv(bytes);
    for (const CsvLocation& r : rows) {
      if (!std::isfinite(r.lat) || !std::isfinite(r.lon)) std::abort();
      if (r.name && r.name->isEmpty()) std::abort();
      // Every row makes a valid id.
      if (LocationId(r.lat, r.lon).text().count(QLatin1Char(',')) != 1) std::abort();
    }
  } catch (const LocationCsvError& e) {
    if (!(e.message.startsWith(QStringLiteral("CSV の読み込みに失敗しました．")) ||
          e.message.startsWith(QStringLiteral("必須列が見つかりません。")) ||
          e.message.startsWith(QStringLiteral("ファイル"))))
      std::abort();
  }
  return 0;
}
