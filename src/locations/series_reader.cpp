#include "series_reader.h"

#include "coordinate_transform.h"
#include "file_pixel_map.h"
#include "log.h"
#include "tifdata.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <unordered_map>

struct SeriesReader::Open {
  int index = -1;
  // The file as the viewer places it: through the same warp to north-up WGS 84 when its CRS or grid
  // asks for one, so that a location reads the value the layer shows there.
  std::shared_ptr<GDALDataset> ds;
  GDALRasterBand* band = nullptr;
  GeoTransform aff;
  int rows = 0, cols = 0;
  bool single = false;
  std::optional<double> nodata;
  // For a warped file: its own pixel of a place, and that pixel's sample, as the viewer's read-out
  // names and shows it (the warp's samples near a pixel's edge may be a neighbour's).
  std::optional<FilePixelMap> pixels;
};

// Open files, most recently used first.
struct SeriesReader::Cache {
  // by_index stores iterators into this list, which stay valid while other entries are added,
  // moved or removed.
  std::list<std::unique_ptr<Open>> lru;
  std::unordered_map<int, std::list<std::unique_ptr<Open>>::iterator> by_index;
};

SeriesReader::SeriesReader(const QMap<QString, QString>& real_dates, int max_open)
    : _max_open(std::max(1, max_open)), _cache(std::make_unique<Cache>()) {
  GDALAllRegister();
  // QMap iterates in key order, so _dates comes out sorted by its date text, which the binary
  // search below depends on.
  for (auto it = real_dates.cbegin(); it != real_dates.cend(); ++it) {
    const QDate d = QDate::fromString(it.key(), QStringLiteral("yyyyMMdd"));
    if (!d.isValid()) {
      MLOG_WARNING(QStringLiteral("Time-series file left out (its name holds no valid date): %1").arg(it.value()));
      continue;
    }
    _dates.append({it.key(), it.value(), d.startOfDay().toMSecsSinceEpoch()});
  }
  // Looks for one eight-character start shared by the file names. 20200101_20200113.tif and
  // 20200101_20200125.tif give 20200101; a file with a different start clears it, and no date is
  // added.
  QString reference;
  for (const Date& d : std::as_const(_dates)) {
    const QString first = QFileInfo(d.path).fileName().left(8);
    if (reference.isEmpty()) reference = first;
    if (first != reference) {
      reference.clear();
      break;
    }
  }
  const QDate rd = QDate::fromString(reference, QStringLiteral("yyyyMMdd"));
  if (!reference.isEmpty() && rd.isValid() &&
      std::none_of(_dates.cbegin(), _dates.cend(), [&](const Date& d) { return d.text == reference; })) {
    // The new entry goes in at its sorted place. It has an empty path, and its last field marks it
    // as the reference, so _open passes it by.
    const auto at = std::lower_bound(_dates.begin(), _dates.end(), reference,
                                     [](const Date& d, const QString& t) { return d.text < t; });
    _dates.insert(at, Date{reference, QString(), rd.startOfDay().toMSecsSinceEpoch(), true});
  }
  // Sized after the insertion, so that its indexes match _dates.
  _bad.assign(size_t(_dates.size()), false);
}

SeriesReader::~SeriesReader() = default;

bool SeriesReader::usable(int i) const {
  std::lock_guard lock(_mutex);
  return i >= 0 && i < int(_bad.size()) && !_bad[size_t(i)];
}

int SeriesReader::open_count() const {
  std::lock_guard lock(_mutex);
  return int(_cache->lru.size());
}

SeriesReader::Open* SeriesReader::_open(int i) {
  if (_bad[size_t(i)] || _dates[i].reference) return nullptr;
  if (auto it = _cache->by_index.find(i); it != _cache->by_index.end()) {
    _cache->lru.splice(_cache->lru.begin(), _cache->lru, it->second);
    return _cache->lru.front().get();
  }
  const QString& path = _dates[i].path;
  auto f = std::make_unique<Open>();
  f->index = i;
  CPLErrorReset();
  // One-pixel reads of uncompressed files go straight to the file instead of through whole blocks
  // in GDAL's block cache, which many files and locations would thrash.
  const CPLString previous = CPLGetThreadLocalConfigOption("GTIFF_DIRECT_IO", "");
  CPLSetThreadLocalConfigOption("GTIFF_DIRECT_IO", "YES");
  QString why;
  const std::optional<OpenedTif> opened = TifData::open(path, &why);
  CPLSetThreadLocalConfigOption("GTIFF_DIRECT_IO", previous.empty() ? nullptr : previous.c_str());
  // A file without georeference has no place for a location.
  if (!opened || opened->placement == Placement::PixelGrid) {
    if (opened) why = QStringLiteral("no georeference");
    MLOG_WARNING(QStringLiteral("Time-series file left out (cannot be read): %1 %2").arg(path, why));
    _bad[size_t(i)] = true;
    return nullptr;
  }
  f->ds = opened->ds;
  f->aff = opened->aff;
  if (opened->placement == Placement::Warped) {
    f->pixels = FilePixelMap::for_file(path, opened->aff);
    if (!f->pixels || !f->pixels->warped()) {
      MLOG_WARNING(QStringLiteral("Time-series file left out (cannot be read): %1 %2")
                       .arg(path, QString::fromUtf8(CPLGetLastErrorMsg())));
      _bad[size_t(i)] = true;
      return nullptr;
    }
  }
  f->band = f->ds->GetRasterBand(1);
  f->rows = f->ds->GetRasterYSize();
  f->cols = f->ds->GetRasterXSize();
  f->single = f->band->GetRasterDataType() == GDT_Float32;
  int has = 0;
  const double nd = f->band->GetNoDataValue(&has);
  if (has) f->nodata = nd;
  while (int(_cache->lru.size()) >= _max_open) {
    _cache->by_index.erase(_cache->lru.back()->index);
    _cache->lru.pop_back();
  }
  _cache->lru.push_front(std::move(f));
  _cache->by_index[i] = _cache->lru.begin();
  return _cache->lru.front().get();
}

std::optional<double> SeriesReader::_value(Open& f, int i, double lat, double lon) {
  double v = 0;
  if (f.pixels) {
    const auto p = f.pixels->file_pixel(lon, lat);
    const auto sample = p ? f.pixels->file_sample(1, p->first, p->second) : std::nullopt;
    if (!sample) return std::nullopt;  // outside the file
    v = *sample;
  } else {
    const auto p = lonlat_to_pixel_index(lon, lat, f.aff);
    if (!p) return std::nullopt;
    const int64_t fx = p->first, fy = p->second;
    if (!(fx >= 0 && fx < f.cols && fy >= 0 && fy < f.rows)) return std::nullopt;
    if (f.band->RasterIO(GF_Read, int(fx), int(fy), 1, 1, &v, 1, 1, GDT_Float64, 0, 0, nullptr) != CE_None) {
      MLOG_WARNING(QStringLiteral("Time-series file left out (cannot be read): %1 %2")
                       .arg(_dates[i].path, QString::fromUtf8(CPLGetLastErrorMsg())));
      _bad[size_t(i)] = true;
      return std::nullopt;
    }
  }
  if (!std::isfinite(v)) return std::nullopt;
  if (f.nodata) {
    // Compare in the file's precision: a float32 nodata written as a double may not equal the
    // double of its float32 samples.
    if (f.single ? float(v) == float(*f.nodata) : v == *f.nodata) return std::nullopt;
  }
  return v;
}

SeriesReader::Values SeriesReader::read(double lat, double lon) {
  auto all = read_many({{lat, lon}});
  return all.empty() ? Values(size_t(_dates.size())) : std::move(all.front());
}

std::vector<SeriesReader::Values> SeriesReader::read_many(const std::vector<std::pair<double, double>>& latlon,
                                                          const Progress& progress) {
  std::lock_guard lock(_mutex);
  const int n = int(_dates.size());
  std::vector<Values> out(latlon.size(), Values(size_t(n)));
  // Files form the outer loop, so one opening serves the whole list of places, even with more
  // files than the cache holds.
  for (int i = 0; i < n; ++i) {
    if (Open* f = _open(i)) {
      for (size_t k = 0; k < latlon.size() && !_bad[size_t(i)]; ++k)
        out[k][size_t(i)] = _value(*f, i, latlon[k].first, latlon[k].second);
      // A read error can come after some places have been filled. Those are cleared too, so that a
      // failed file leaves its date absent throughout.
      if (_bad[size_t(i)])
        for (Values& v : out) v[size_t(i)].reset();
    }
    // The callback runs while _mutex is held, so it must not wait for another thread that needs
    // this reader. Returning false discards what has been read.
    if (progress && !progress(i + 1, n)) return {};
  }
  // Runs last because it looks at the other dates: the reference date gets 0 where a place has a
  // value on some date, while a place without data stays absent throughout.
  for (int i = 0; i < n; ++i) {
    if (!_dates[i].reference) continue;
    for (Values& v : out)
      if (std::any_of(v.cbegin(), v.cend(), [](const std::optional<double>& x) { return x.has_value(); }))
        v[size_t(i)] = 0.0;
  }
  return out;
}
