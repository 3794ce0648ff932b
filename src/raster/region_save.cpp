#include "region_save.h"

#include "atomic_file.h"

#include <png.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

namespace region_save {

namespace {

// Rounds to the nearest integer, halves to even; absent when the value does not fit an int.
std::optional<int> round_int(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double r = std::nearbyint(v);
  if (r < double(std::numeric_limits<int>::min()) || r > double(std::numeric_limits<int>::max())) return std::nullopt;
  return int(r);
}

}  // namespace

namespace {

// A corner that came from pixels (a rubber band) and went through longitude/latitude comes back a
// hair off its whole or half pixel; rounded as it is, halves would tip either way and the same
// band would give boxes one pixel apart. Within a millionth of a pixel the exact value is meant.
double snap_half(double v) {
  const double r = std::nearbyint(v * 2) / 2;
  return std::fabs(v - r) < 1e-6 ? r : v;
}

}  // namespace

std::optional<PixelBox> pixel_box(std::pair<double, double> rlat, std::pair<double, double> rlon,
                                  const GeoTransform& aff) {
  const auto a = lonlat_to_pixel(rlon.first, rlat.second, aff);
  const auto b = lonlat_to_pixel(rlon.second, rlat.first, aff);
  if (!a || !b) return std::nullopt;
  const auto x = round_int(snap_half(a->first));
  const auto y = round_int(snap_half(a->second));
  if (!x || !y) return std::nullopt;
  const auto w = round_int(snap_half(b->first) - *x);
  const auto h = round_int(snap_half(b->second) - *y);
  if (!w || !h) return std::nullopt;
  return PixelBox{*x, *y, *w, *h};
}

Cut cut(const PixelBox& box, int nx, int ny) {
  // 64-bit sums: a box far outside the raster must not wrap around into it.
  const int64_t x0 = std::max<int64_t>(0, box.x), x1 = std::min<int64_t>(nx, int64_t(box.x) + box.w);
  const int64_t y0 = std::max<int64_t>(0, box.y), y1 = std::min<int64_t>(ny, int64_t(box.y) + box.h);
  if (x0 >= x1 || y0 >= y1) return {};
  return {QRect(int(x0), int(y0), int(x1 - x0), int(y1 - y0)), QPoint(int(x0 - box.x), int(y0 - box.y))};
}

std::optional<Region> whole_region(const GeoTransform& aff, int nx, int ny) {
  const auto tl = pixel_to_lonlat(0, 0, aff);
  const auto br = pixel_to_lonlat(nx, ny, aff);
  if (!tl || !br) return std::nullopt;
  return Region{{br->second, tl->second}, {tl->first, br->first}};
}

QImage picture(const PixelBox& box, int nx, int ny, const std::function<QImage(const QRect&)>& render) {
  if (!box.valid()) return {};
  const Cut whole = cut(box, nx, ny);
  if (whole.dest == QPoint(0, 0) && whole.source.size() == QSize(box.w, box.h)) {
    // The box lies inside the raster (the whole image, as a rule): the rendering is the picture,
    // without a second picture of the same size to fill and copy into.
    QImage piece = render(whole.source).convertToFormat(QImage::Format_RGBA8888);
    if (piece.size() != whole.source.size()) return {};
    return piece;
  }
  QImage out(box.w, box.h, QImage::Format_RGBA8888);
  if (out.isNull()) return {};
  out.fill(QColor(255, 255, 255, 0));
  const Cut c = cut(box, nx, ny);
  if (c.source.isEmpty()) return out;
  const QImage piece = render(c.source).convertToFormat(QImage::Format_RGBA8888);
  if (piece.size() != c.source.size()) return {};
  for (int r = 0; r < piece.height(); ++r) {
    const uchar* src = piece.constScanLine(r);
    uchar* dst = out.scanLine(c.dest.y() + r) + std::size_t(c.dest.x()) * 4;
    std::memcpy(dst, src, std::size_t(piece.width()) * 4);
  }
  return out;
}

int strip_rows(int width) {
  const qint64 row_bytes = std::max<qint64>(1, width) * 4;
  return int(std::clamp<qint64>(STRIP_BYTES / row_bytes, 1, std::numeric_limits<int>::max()));
}

Strips picture_strips(const PixelBox& box, int nx, int ny, std::function<QImage(const QRect&)> render) {
  if (!box.valid()) return {};
  const Cut c = cut(box, nx, ny);
  auto rows = [box, c, render = std::move(render)](int y, int n) -> QImage {
    if (y < 0 || n <= 0 || y + n > box.h) return {};
    // Picture rows [p0, p1) of this strip show raster rows; the others lie above or below it.
    const int p0 = c.source.isEmpty() ? y : std::max(y, c.dest.y());
    const int p1 = c.source.isEmpty() ? y : std::min(y + n, c.dest.y() + c.source.height());
    const auto source_of = [&](int a, int b) {
      return QRect(c.source.x(), c.source.y() + (a - c.dest.y()), c.source.width(), b - a);
    };
    if (p0 == y && p1 == y + n && c.dest.x() == 0 && c.source.width() == box.w) {
      // The strip lies inside the raster (every strip of a whole image): the rendering is the strip.
      QImage piece = render(source_of(p0, p1)).convertToFormat(QImage::Format_RGBA8888);
      if (piece.size() != QSize(box.w, n)) return {};
      return piece;
    }
    QImage out(box.w, n, QImage::Format_RGBA8888);
    if (out.isNull()) return {};
    out.fill(QColor(255, 255, 255, 0));
    if (p0 >= p1) return out;
    const QImage piece = render(source_of(p0, p1)).convertToFormat(QImage::Format_RGBA8888);
    if (piece.size() != QSize(c.source.width(), p1 - p0)) return {};
    for (int r = 0; r < piece.height(); ++r) {
      uchar* dst = out.scanLine(p0 - y + r) + std::size_t(c.dest.x()) * 4;
      std::memcpy(dst, piece.constScanLine(r), std::size_t(piece.width()) * 4);
    }
    return out;
  };
  return Strips{box.w, box.h, std::move(rows)};
}

Strips strips_of(const QImage& rgba) {
  if (rgba.isNull()) return {};
  const QImage img = rgba.convertToFormat(QImage::Format_RGBA8888);
  // Each strip points into `img`, which the function keeps alive (shared, not copied).
  auto rows = [img](int y, int n) -> QImage {
    if (y < 0 || n <= 0 || y + n > img.height()) return {};
    return QImage(img.constScanLine(y), img.width(), n, img.bytesPerLine(), QImage::Format_RGBA8888);
  };
  return Strips{img.width(), img.height(), std::move(rows)};
}

GeoTransform geotransform(const GeoTransform& raster_aff, double lonmin, double latmax) {
  return GeoTransform{raster_aff.a, 0.0, lonmin, 0.0, raster_aff.e, latmax};
}

std::optional<Format> format_for_path(const QString& path) {
  const QString ext = QFileInfo(path).suffix().toLower();
  if (ext == QLatin1String("png")) return Format::Png;
  if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) return Format::Jpeg;
  if (ext.endsWith(QLatin1Char('f'))) return Format::GeoTiff;
  return std::nullopt;
}

QString colorbar_path(const QString& path) {
  const QFileInfo fi(path);
  const QString ext = fi.suffix().toLower();
  const bool jpeg = ext == QLatin1String("jpg") || ext == QLatin1String("jpeg");
  const QString name =
      fi.completeBaseName() + (jpeg ? QStringLiteral("_colorbar.jpg") : QStringLiteral("_colorbar.png"));
  return fi.path() + QLatin1Char('/') + name;
}

namespace {

// libpng reports errors by a long jump back to the setjmp of the call that failed; each call
// below sets its own, and nothing with a destructor lives in these functions, so the jump skips
// no destructor. The strips themselves live in the caller.
class PngRows {
 public:
  explicit PngRows(QIODevice& dev) : _dev(dev) {}
  ~PngRows() {
    if (_png) png_destroy_write_struct(&_png, _info ? &_info : nullptr);
  }
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  // The header of a width × height RGBA picture. Fast: zlib's fastest level with the "sub" filter
  // on every row, which on rendered layers (flat palette bands modulated by brightness) makes files
  // smaller than libpng's adaptive filter choice at that level and takes about half the time of
  // the default level. Default: libpng's defaults (zlib's level 6, adaptive filters) and the
  // 72 dpi of a Qt-written PNG.
  bool begin(int width, int height, bool fast) {
    _png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (!_png) return false;
    _info = png_create_info_struct(_png);
    if (!_info) return false;
    if (setjmp(png_jmpbuf(_png))) return false;
    png_set_write_fn(_png, &_dev, &PngRows::write, [](png_structp) {});
    png_set_IHDR(_png, _info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (fast) {
      png_set_compression_level(_png, 1);
      png_set_filter(_png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    } else {
      png_set_pHYs(_png, _info, 2835, 2835, PNG_RESOLUTION_METER);
    }
    png_write_info(_png, _info);
    return true;
  }

  // `n` rows of RGBA, `stride` bytes apart.
  bool rows(const uchar* first, int n, qsizetype stride) {
    if (setjmp(png_jmpbuf(_png))) return false;
    for (int r = 0; r < n; ++r) png_write_row(_png, first + stride * r);
    return true;
  }

  bool end() {
    if (setjmp(png_jmpbuf(_png))) return false;
    png_write_end(_png, _info);
    return true;
  }

 private:
  static void write(png_structp p, png_bytep data, png_size_t n) {
    auto* d = static_cast<QIODevice*>(png_get_io_ptr(p));
    if (d->write(reinterpret_cast<const char*>(data), qint64(n)) != qint64(n)) png_error(p, "write");
  }

  QIODevice& _dev;
  png_structp _png = nullptr;
  png_infop _info = nullptr;
};

// A strip as it must come: the width asked for, n rows, RGBA8888.
bool strip_ok(const QImage& strip, int width, int n) {
  return strip.size() == QSize(width, n) && strip.format() == QImage::Format_RGBA8888;
}

// A strip that cannot be made (a rendering that failed) ends a write with this reason.
const char* const NO_STRIP = "the picture could not be made";

// Hands each strip of the picture, top to bottom, to `use(strip, first row, rows)` until `use`
// returns false. A strip that cannot be made stops the walk with NO_STRIP in `why`. True when
// every strip was made and used.
template <class Use>
bool for_each_strip(const Strips& picture, QString* why, Use use) {
  const int step = strip_rows(picture.width);
  for (int y = 0; y < picture.height; y += step) {
    const int n = std::min(step, picture.height - y);
    const QImage strip = picture.rows(y, n);
    if (!strip_ok(strip, picture.width, n)) {
      *why = QString::fromLatin1(NO_STRIP);
      return false;
    }
    if (!use(strip, y, n)) return false;
  }
  return true;
}

bool write_png(QIODevice& dev, const Strips& picture, bool fast, QString* why) {
  PngRows png(dev);
  if (!png.begin(picture.width, picture.height, fast)) return false;
  const bool all = for_each_strip(picture, why, [&png](const QImage& strip, int, int n) {
    return png.rows(strip.constBits(), n, strip.bytesPerLine());
  });
  return all && png.end();
}

// Qt's JPEG encoder takes a whole picture: the strips are gathered into one RGB picture (alpha
// dropped) first.
bool write_jpeg(QIODevice& dev, const Strips& picture, QString* why) {
  QImage rgb(picture.width, picture.height, QImage::Format_RGB888);
  if (rgb.isNull()) {
    *why = QStringLiteral("out of memory");
    return false;
  }
  const bool all = for_each_strip(picture, why, [&rgb, w = picture.width](const QImage& strip, int y, int n) {
    for (int r = 0; r < n; ++r) {
      const uchar* s = strip.constScanLine(r);
      uchar* d = rgb.scanLine(y + r);
      for (int x = 0; x < w; ++x) std::memcpy(d + 3 * std::size_t(x), s + 4 * std::size_t(x), 3);
    }
    return true;
  });
  return all && rgb.save(&dev, "JPEG", 75);
}

}  // namespace

namespace {

WriteResult failed(const AtomicFile& file) {
  return {false, file.error_text(), file.exists()};
}

}  // namespace

WriteResult write_picture(const QString& path, const Strips& picture, Format format, PngEffort effort,
                          Replace replace) {
  if (!picture.valid()) return {false, QStringLiteral("empty picture")};
  if (format == Format::GeoTiff) return {false, QStringLiteral("not a picture format")};
  AtomicFile file(path, replace);
  if (!file.open()) return failed(file);
  // On a whole large product the default level spends three quarters of the save in zlib.
  if (qint64(picture.width) * picture.height > LARGE_PNG_PIXELS) effort = PngEffort::Fast;
  QString why;
  const bool written = format == Format::Jpeg ? write_jpeg(file, picture, &why)
                                              : write_png(file, picture, effort == PngEffort::Fast, &why);
  if (!written && file.error_text().isEmpty()) {
    file.cancel();
    return {false, why.isEmpty() ? QStringLiteral("encoding failed") : why};
  }
  // A write that failed inside the encoder fails the commit as well, with the system's reason.
  if (!file.commit()) return failed(file);
  return {true, {}};
}

WriteResult write_picture(const QString& path, const QImage& rgba, Format format, PngEffort effort, Replace replace) {
  if (rgba.isNull()) return {false, QStringLiteral("empty picture")};
  return write_picture(path, strips_of(rgba), format, effort, replace);
}

namespace {

// libtiff words a failed write as "IO error writing tag data"; the system's reason is in errno,
// which no other call of the write sets to one of these.
QString gdal_reason() {
  const int err = errno;
  QString m = QString::fromUtf8(CPLGetLastErrorMsg());
  if (m.isEmpty()) m = QStringLiteral("GDAL write failed");
#ifdef EDQUOT
  const bool quota = err == EDQUOT;
#else
  const bool quota = false;  // MinGW has no disk quota errno: a full quota reads as ENOSPC there
#endif
  const bool write_error =
      err == ENOSPC || quota || err == EIO || err == EFBIG || err == EROFS || err == EACCES || err == EPERM;
  const QString system = write_error ? QString::fromLocal8Bit(std::strerror(err)) : QString();
  return system.isEmpty() || m.contains(system) ? m : system + QStringLiteral(" (") + m + QLatin1Char(')');
}

// GDAL's GeoTIFF driver, registered once.
GDALDriverH gtiff_driver() {
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAllRegister(); });
  return GDALGetDriverByName("GTiff");
}

// Closes a dataset written at `file`'s temporary name, then renames it over the name, or removes
// it and gives the reason. GDALClose reports the failure of the last blocks' write (a full disk
// shows up there).
WriteResult close_and_commit(GDALDatasetH ds, bool ok, AtomicFile& file) {
  const QString reason_before_close = ok ? QString() : gdal_reason();
  GDALClose(ds);
  QString reason = reason_before_close;
  if (ok && (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal)) reason = gdal_reason();
  if (!ok || !reason.isEmpty()) {
    file.cancel();
    return {false, reason};
  }
  if (!file.commit()) return failed(file);
  return {true, {}};
}

}  // namespace

WriteResult write_rgba_geotiff(const QString& path, const Strips& picture, const GeoTransform& gt,
                               const QString& crs_wkt, Replace replace) {
  if (!picture.valid()) return {false, QStringLiteral("empty picture")};
  GDALDriverH driver = gtiff_driver();
  if (!driver) return {false, QStringLiteral("GDAL has no GeoTIFF driver")};

  AtomicFile file(path, replace);
  if (!file.reserve()) return failed(file);
  const auto fail = [&](const QString& reason) {
    file.cancel();
    return WriteResult{false, reason};
  };

  const QByteArray tmp_path = QFile::encodeName(file.temporary_path());
  char opt_rgb[] = "PHOTOMETRIC=RGB";
  char opt_alpha[] = "ALPHA=YES";
  char opt_compress[] = "COMPRESS=DEFLATE";
  // A picture of a very large product may pass 4 GiB even compressed; classic TIFF up to 2 GiB of
  // pixels, as before.
  char opt_bigtiff[] = "BIGTIFF=IF_SAFER";
  char* options[] = {opt_rgb, opt_alpha, opt_compress, opt_bigtiff, nullptr};
  CPLErrorReset();
  errno = 0;
  GDALDatasetH ds = GDALCreate(driver, tmp_path.constData(), picture.width, picture.height, 4, GDT_Byte, options);
  if (!ds) return fail(gdal_reason());
  auto coeffs = gt.to_gdal();
  bool ok = GDALSetGeoTransform(ds, coeffs.data()) == CE_None;
  if (ok && !crs_wkt.isEmpty()) ok = GDALSetProjection(ds, crs_wkt.toUtf8().constData()) == CE_None;
  if (ok) GDALSetRasterColorInterpretation(GDALGetRasterBand(ds, 4), GCI_AlphaBand);
  QString strip_error;
  if (ok)
    ok = for_each_strip(picture, &strip_error, [ds, w = picture.width](const QImage& strip, int y, int n) {
      // Pixel-interleaved RGBA rows straight from the strip; GDAL only reads the buffer.
      bool written = GDALDatasetRasterIO(ds, GF_Write, 0, y, w, n, const_cast<uchar*>(strip.constBits()), w, n,
                                         GDT_Byte, 4, nullptr, 4, int(strip.bytesPerLine()), 1) == CE_None;
      // The strip's blocks go to the file now: GDAL's block cache would otherwise keep dirty
      // blocks up to its whole size (a share of the machine's memory) before it writes any.
      // Flushing band 1 writes the pixel-interleaved blocks of all four.
      for (int b = 1; written && b <= 4; ++b) written = GDALFlushRasterCache(GDALGetRasterBand(ds, b)) == CE_None;
      return written;
    });
  if (!strip_error.isEmpty()) {
    GDALClose(ds);
    return fail(strip_error);
  }
  return close_and_commit(ds, ok, file);
}

WriteResult write_rgba_geotiff(const QString& path, const QImage& rgba, const GeoTransform& gt, const QString& crs_wkt,
                               Replace replace) {
  if (rgba.isNull()) return {false, QStringLiteral("empty picture")};
  return write_rgba_geotiff(path, strips_of(rgba), gt, crs_wkt, replace);
}

namespace {

// One float32 band of src.width() × src.height() samples on the grid `gt` (the source grid's
// origin moved to the cut's corner) and CRS, with `nodata`; `read_row(r, out)` gives row r of the
// cut. Row by row, so that a large region is never held whole.
WriteResult write_float_rows(const QString& path, QSize size, const GeoTransform& gt, const QString& crs_wkt,
                             double nodata, const std::function<bool(int, float*)>& read_row, Replace replace) {
  GDALDriverH driver = gtiff_driver();
  if (!driver) return {false, QStringLiteral("GDAL has no GeoTIFF driver")};
  AtomicFile file(path, replace);
  if (!file.reserve()) return failed(file);
  const auto fail = [&](const QString& reason) {
    file.cancel();
    return WriteResult{false, reason};
  };
  const QByteArray tmp_path = QFile::encodeName(file.temporary_path());
  char opt_compress[] = "COMPRESS=DEFLATE";
  char opt_predictor[] = "PREDICTOR=3";  // floating-point differencing: smaller files of smooth values
  char opt_tiled[] = "TILED=YES";
  char opt_bigtiff[] = "BIGTIFF=IF_SAFER";
  char* options[] = {opt_compress, opt_predictor, opt_tiled, opt_bigtiff, nullptr};
  CPLErrorReset();
  errno = 0;
  GDALDatasetH ds = GDALCreate(driver, tmp_path.constData(), size.width(), size.height(), 1, GDT_Float32, options);
  if (!ds) return fail(gdal_reason());
  auto coeffs = gt.to_gdal();
  bool ok = GDALSetGeoTransform(ds, coeffs.data()) == CE_None;
  if (ok && !crs_wkt.isEmpty()) ok = GDALSetProjection(ds, crs_wkt.toUtf8().constData()) == CE_None;
  GDALRasterBandH out = GDALGetRasterBand(ds, 1);
  if (ok) ok = GDALSetRasterNoDataValue(out, nodata) == CE_None;
  std::vector<float> row(size_t(size.width()));
  for (int r = 0; ok && r < size.height(); ++r)
    ok = read_row(r, row.data()) &&
         GDALRasterIO(out, GF_Write, 0, r, size.width(), 1, row.data(), size.width(), 1, GDT_Float32, 0, 0) == CE_None;
  return close_and_commit(ds, ok, file);
}

// -srcwin: the grid `aff` with its origin moved to the upper-left corner of pixel (x, y).
GeoTransform moved_to(const GeoTransform& aff, int x, int y) {
  GeoTransform gt = aff;
  gt.c = aff.a * x + aff.b * y + aff.c;
  gt.f = aff.d * x + aff.e * y + aff.f;
  return gt;
}

struct GdalCloser {
  void operator()(void* ds) const {
    if (ds) GDALClose(ds);
  }
};

}  // namespace

WriteResult write_values_geotiff(const QString& path, const RasterBand& band, const PixelBox& box,
                                 const GeoTransform& aff, const QString& crs_wkt, Replace replace) {
  const QRect src = cut(box, band.cols(), band.rows()).source;
  if (src.isEmpty()) return {false, QStringLiteral("the region does not overlap the layer")};
  // Samples without data keep their value; a band without a no-data value marks none but NaN.
  const double nodata = band.has_nodata() ? band.nodata() : std::numeric_limits<double>::quiet_NaN();
  // A windowed band reads only the region.
  return write_float_rows(
      path, src.size(), moved_to(aff, src.x(), src.y()), crs_wkt, nodata,
      [&](int r, float* row) { return band.read_rows(src.y() + r, 1, src.x(), src.width(), row); }, replace);
}

std::optional<PixelBox> file_pixel_box(const Region& region, const GeoTransform& file_gt, const QString& file_crs_wkt) {
  OGRSpatialReference wgs84, own;
  wgs84.importFromEPSG(4326);
  wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  const QByteArray wkt = file_crs_wkt.toUtf8();
  if (wkt.isEmpty() || own.importFromWkt(wkt.constData()) != OGRERR_NONE) return std::nullopt;
  own.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> to_file(OGRCreateCoordinateTransformation(&wgs84, &own));
  if (!to_file) return std::nullopt;
  // The region's outline, each edge sampled densely: in the file's CRS its edges are curves.
  constexpr int STEPS = 64;
  const auto [south, north] = region.rlat;
  const auto [west, east] = region.rlon;
  std::vector<double> xs, ys;
  for (int i = 0; i <= STEPS; ++i) {
    const double f = double(i) / STEPS;
    const double lon = west + (east - west) * f, lat = south + (north - south) * f;
    for (const auto& [x, y] : {std::pair{lon, north}, {lon, south}, {west, lat}, {east, lat}}) {
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  std::vector<int> ok(xs.size(), 0);
  to_file->Transform(xs.size(), xs.data(), ys.data(), nullptr, ok.data());
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (!ok[i]) continue;
    const auto p = lonlat_to_pixel(xs[i], ys[i], file_gt);
    if (!p) continue;
    x0 = std::min(x0, p->first), x1 = std::max(x1, p->first);
    y0 = std::min(y0, p->second), y1 = std::max(y1, p->second);
  }
  if (!(x0 <= x1 && y0 <= y1)) return std::nullopt;
  // Every pixel that some part of the region covers; an edge on a pixel boundary (within a
  // millionth of a pixel) takes no pixel beyond it.
  constexpr double EPS = 1e-6;
  const auto px0 = round_int(std::floor(x0 + EPS)), py0 = round_int(std::floor(y0 + EPS));
  const auto px1 = round_int(std::ceil(x1 - EPS)), py1 = round_int(std::ceil(y1 - EPS));
  if (!px0 || !py0 || !px1 || !py1) return std::nullopt;
  return PixelBox{*px0, *py0, *px1 - *px0, *py1 - *py0};
}

std::optional<WriteResult> write_file_values_geotiff(const QString& path, const QString& source, int band_number,
                                                     const Region& region, const GeoTransform& layer_aff,
                                                     const QString& layer_crs, Replace replace) {
  gtiff_driver();  // registers the drivers
  const char* const drivers[] = {"GTiff", nullptr};
  CPLErrorReset();
  // GDAL takes UTF-8 names on every system, as the layers were opened.
  const QByteArray name = QDir::toNativeSeparators(QFileInfo(source).absoluteFilePath()).toUtf8();
  std::unique_ptr<void, GdalCloser> ds(
      GDALOpenEx(name.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
  if (!ds) return std::nullopt;
  double g[6];
  if (GDALGetGeoTransform(ds.get(), g) != CE_None) return std::nullopt;  // no grid of its own to write on
  const GeoTransform file_gt = GeoTransform::from_gdal(g);
  const QString file_crs = QString::fromUtf8(GDALGetProjectionRef(ds.get()));
  if (file_crs.isEmpty()) return std::nullopt;
  if (file_gt == layer_aff) {
    OGRSpatialReference a, b;
    const QByteArray wa = file_crs.toUtf8(), wb = layer_crs.toUtf8();
    if (a.importFromWkt(wa.constData()) == OGRERR_NONE && b.importFromWkt(wb.constData()) == OGRERR_NONE &&
        a.IsSame(&b))
      return std::nullopt;  // the layer is the file's own grid
  }
  GDALRasterBandH b = band_number >= 1 && band_number <= GDALGetRasterCount(ds.get())
                          ? GDALGetRasterBand(ds.get(), band_number)
                          : nullptr;
  if (!b) return WriteResult{false, QStringLiteral("band %1 is missing").arg(band_number)};
  const auto box = file_pixel_box(region, file_gt, file_crs);
  const QRect src = box ? cut(*box, GDALGetRasterXSize(ds.get()), GDALGetRasterYSize(ds.get())).source : QRect();
  if (src.isEmpty()) return WriteResult{false, QStringLiteral("the region does not overlap the layer")};
  int has_nodata = 0;
  const double nd = GDALGetRasterNoDataValue(b, &has_nodata);
  return write_float_rows(
      path, src.size(), moved_to(file_gt, src.x(), src.y()), file_crs,
      has_nodata ? nd : std::numeric_limits<double>::quiet_NaN(),
      [&](int r, float* row) {
        return GDALRasterIO(b, GF_Read, src.x(), src.y() + r, src.width(), 1, row, src.width(), 1, GDT_Float32, 0, 0) ==
               CE_None;
      },
      replace);
}

bool picture_too_large(qint64 width, qint64 height) {
  return width > 0 && height > 0 && width * height > MAX_PICTURE_BYTES / 4;
}

QString too_large_text(qint64 width, qint64 height) {
  return QStringLiteral("保存範囲が大きすぎます（%1 × %2 画素）．").arg(width).arg(height);
}

}  // namespace region_save
