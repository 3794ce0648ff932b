#include "tifdata.h"

#include "file_pixel_map.h"
#include "layer_prompts.h"
#include "log.h"
#include "path_utils.h"
#include "render_kernels.h"
#include "work_pool.h"

#include <QDir>
#include <QFileInfo>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void ensure_gdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    // Whole bands are read straight into our own buffers; a large block cache would only hold a
    // second copy of them.
    if (!CPLGetConfigOption("GDAL_CACHEMAX", nullptr)) GDALSetCacheMax64(GIntBig(64) * 1024 * 1024);
  });
}

// Windowed bands are read through GDAL's block cache. 256 MB holds the blocks of several screens of
// two layers (a 256² float block is 256 KB) and a strip of the passes over the file; it never grows
// with the file. Files read whole keep the small cache: it would only hold a second copy.
void ensure_window_cache() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr GIntBig WINDOW_CACHE = GIntBig(256) * 1024 * 1024;
    if (!CPLGetConfigOption("GDAL_CACHEMAX", nullptr) && GDALGetCacheMax64() < WINDOW_CACHE)
      GDALSetCacheMax64(WINDOW_CACHE);
  });
}

// GDAL decodes the blocks of one read on threads of its own: as many as the work pool has, so that a
// read on the pool (a read-ahead, a pass over a large file) and the pool's pixel work together stay
// within the cores the program was given, not every core of the machine.
std::string gdal_num_threads() {
  return "NUM_THREADS=" + std::to_string(WorkPool::shared().concurrency());
}

int64_t physical_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (GlobalMemoryStatusEx(&st)) return int64_t(st.ullTotalPhys);
  return 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? int64_t(pages) * int64_t(page) : 0;
#endif
}

// A sixteenth of the memory per band, at most 512 MB: an 8000² single-precision band (256 MB) is
// still read whole on any desktop, a wide-swath one is windowed.
int64_t default_band_budget() {
  constexpr int64_t CAP = int64_t(512) << 20, FLOOR = int64_t(64) << 20;
  const int64_t phys = physical_memory();
  return phys > 0 ? std::clamp(phys / 16, FLOOR, CAP) : CAP;
}

std::atomic<int64_t> g_band_budget{-1};

struct ColorsState {
  std::mutex m;
  bool loaded = false;
  PaletteTable table;
};

ColorsState& colors_state() {
  static ColorsState s;
  return s;
}

QString palette_path() {
  return const_rc_path(QString::fromLatin1(load_color::PALETTE_FILE_NAME));
}

// The layout of GDAL's own error text is kept, with surrounding blanks removed.
QString gdal_message() {
  return QString::fromUtf8(CPLGetLastErrorMsg()).trimmed();
}

uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  // Byte order R, G, B, A in memory, whatever the host's endianness.
  uint32_t v;
  const uint8_t bytes[4] = {r, g, b, a};
  std::memcpy(&v, bytes, 4);
  return v;
}

const uint32_t WHITE = rgba(255, 255, 255, 255);
const uint32_t NO_DATA = rgba(255, 255, 255, 0);

// ---------------------------------------------------------------- placing a grid on the map

QString no_georeference_text(const QString& path) {
  return QStringLiteral(
             "このファイルには位置情報（座標参照系とジオトランスフォーム）がありません:\n%1\n"
             "地図上の位置とは関係なく，画素の並びのまま表示しますか？")
      .arg(path);
}

// Geographic, in degrees, on the WGS 84 ellipsoid with the Greenwich meridian: the geotransform then
// holds lon/lat directly. The test is by parameters, not by name, so that a provider's file written
// with a home-made "WGS 84" definition keeps being read as before.
bool is_wgs84_geographic(const OGRSpatialReference& srs) {
  if (!srs.IsGeographic() || srs.IsDerivedGeographic()) return false;
  OGRErr err = OGRERR_NONE;
  const double semi_major = srs.GetSemiMajor(&err);
  if (err != OGRERR_NONE) return false;
  const double inv_flattening = srs.GetInvFlattening(&err);
  if (err != OGRERR_NONE) return false;
  return std::fabs(semi_major - SRS_WGS84_SEMIMAJOR) < 1e-3 &&
         std::fabs(inv_flattening - SRS_WGS84_INVFLATTENING) < 1e-9 && srs.GetPrimeMeridian() == 0.0 &&
         std::fabs(srs.GetAngularUnits() - CPLAtof(SRS_UA_DEGREE_CONV)) < 1e-12;
}

bool is_north_up(const double gt[6]) {
  return gt[2] == 0.0 && gt[4] == 0.0 && gt[1] > 0.0 && gt[5] < 0.0;
}

// A warped grid many times larger than its file means a projection that GDAL can only cover with
// a huge box (near a pole, across the antimeridian); reading it would exhaust memory.
constexpr double MAX_WARP_GROWTH = 16.0;

// The file resampled to a north-up WGS 84 grid. Nearest neighbour, so that no phase or displacement
// value is ever blended with its neighbours. Each band keeps its no-data value; a band without one
// gets NaN, so that the area the file does not cover is no data rather than a false 0. Integer bands
// are then carried as doubles (exact), single precision stays single.
// `src_wkt` replaces the file's own CRS (a geotransform without any CRS is taken as WGS 84).
GDALDataset* warp_to_wgs84(GDALDataset* src, const char* src_wkt, QString* why) {
  const int n = src->GetRasterCount();
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->nBandCount = n;
  wo->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int) * size_t(n)));
  wo->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int) * size_t(n)));
  wo->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double) * size_t(n)));
  wo->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double) * size_t(n)));
  wo->padfSrcNoDataImag = static_cast<double*>(CPLCalloc(size_t(n), sizeof(double)));
  wo->padfDstNoDataImag = static_cast<double*>(CPLCalloc(size_t(n), sizeof(double)));
  std::vector<bool> declared(size_t(n), false);
  bool all_single = true, all_declared = true, one_type = true;
  const GDALDataType first_type = src->GetRasterBand(1)->GetRasterDataType();
  for (int i = 0; i < n; ++i) {
    GDALRasterBand* b = src->GetRasterBand(i + 1);
    wo->panSrcBands[i] = wo->panDstBands[i] = i + 1;
    int has = 0;
    const double nd = b->GetNoDataValue(&has);
    declared[size_t(i)] = has != 0;
    // NaN as a source no-data value marks nothing in an integer band and NaN samples in a float one.
    wo->padfSrcNoDataReal[i] = wo->padfDstNoDataReal[i] = has ? nd : std::numeric_limits<double>::quiet_NaN();
    all_single = all_single && b->GetRasterDataType() == GDT_Float32;
    all_declared = all_declared && has;
    one_type = one_type && b->GetRasterDataType() == first_type;
  }
  wo->eWorkingDataType = all_single ? GDT_Float32 : (all_declared && one_type ? first_type : GDT_Float64);
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "NO_DATA");
  // Each band is a layer of its own: no data in the amplitude must not blank the phase.
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "UNIFIED_SRC_NODATA", "NO");
  wo->papszWarpOptions =
      CSLSetNameValue(wo->papszWarpOptions, "NUM_THREADS", std::to_string(WorkPool::shared().concurrency()).c_str());

  wo->hSrcDS = GDALDataset::ToHandle(src);
  wo->eResampleAlg = GRA_NearestNeighbour;

  char** transformer_options = CSLSetNameValue(nullptr, "DST_SRS", wgs84_wkt().c_str());
  if (src_wkt) transformer_options = CSLSetNameValue(transformer_options, "SRC_SRS", src_wkt);
  CPLErrorReset();
  void* transformer = GDALCreateGenImgProjTransformer2(wo->hSrcDS, nullptr, transformer_options);
  CSLDestroy(transformer_options);
  const auto fail = [&](const QString& fallback) {
    const QString msg = gdal_message();
    if (why) *why = msg.isEmpty() ? fallback : msg;
    if (transformer) GDALDestroyTransformer(transformer);
    GDALDestroyWarpOptions(wo);
    return nullptr;
  };
  if (!transformer) return fail(QStringLiteral("no transformation to WGS 84"));
  // GDAL's choice of pixel size (the file's diagonal keeps its pixel count). GDAL's own grid rounds
  // the pixel counts to the nearest, which can cut off up to half a pixel of the file at the east
  // and south edges; here the grid covers the file's whole outline.
  double gt[6] = {0, 1, 0, 0, 0, -1};
  double extent[4] = {0, 0, 0, 0};
  int nx = 0, ny = 0;
  if (GDALSuggestedWarpOutput2(wo->hSrcDS, GDALGenImgProjTransform, transformer, gt, &nx, &ny, extent, 0) != CE_None ||
      !(gt[1] > 0))
    return fail(QStringLiteral("no grid on WGS 84"));
  const double res = gt[1];
  double west = gt[0], north = gt[3], east = gt[0] + nx * res, south = gt[3] - ny * res;
  {
    constexpr int STEPS = 100;
    const double w = src->GetRasterXSize(), h = src->GetRasterYSize();
    std::vector<double> xs, ys, zs;
    for (int i = 0; i <= STEPS; ++i) {
      const double f = double(i) / STEPS;
      for (const auto& [x, y] : {std::pair{f * w, 0.0}, {f * w, h}, {0.0, f * h}, {w, f * h}}) {
        xs.push_back(x);
        ys.push_back(y);
      }
    }
    zs.assign(xs.size(), 0.0);
    std::vector<int> ok(xs.size(), 0);
    GDALGenImgProjTransform(transformer, FALSE, int(xs.size()), xs.data(), ys.data(), zs.data(), ok.data());
    for (size_t i = 0; i < xs.size(); ++i) {
      if (!ok[i]) continue;
      west = std::min(west, xs[i]), east = std::max(east, xs[i]);
      south = std::min(south, ys[i]), north = std::max(north, ys[i]);
    }
  }
  // GDAL's step keeps the pixel count, so nearest neighbour drops source pixels wherever the grid
  // turns or stretches. The step here is no coarser than a source pixel: the diameter of the
  // largest circle inside it, divided by √2 (then every such circle holds a grid point), or its
  // smaller side when the file is only flipped; measured at the centre and the four corners. The
  // grid may not grow past MAX_WARP_GROWTH times the file (16 Mpx at least): beyond that the step
  // is as fine as that allows, and never coarser than GDAL's.
  const double src_pixels = double(src->GetRasterXSize()) * double(src->GetRasterYSize());
  double step = res;
  {
    const double w = src->GetRasterXSize(), h = src->GetRasterYSize();
    const std::pair<double, double> probes[] = {
        {w / 2, h / 2}, {0.5, 0.5}, {w - 0.5, 0.5}, {0.5, h - 0.5}, {w - 0.5, h - 0.5}};
    for (const auto& [px, py] : probes) {
      double xs[3] = {px, px + 1, px}, ys[3] = {py, py, py + 1}, zs[3] = {0, 0, 0};
      int ok[3] = {0, 0, 0};
      GDALGenImgProjTransform(transformer, FALSE, 3, xs, ys, zs, ok);
      if (!ok[0] || !ok[1] || !ok[2]) continue;
      const double ux = xs[1] - xs[0], uy = ys[1] - ys[0], vx = xs[2] - xs[0], vy = ys[2] - ys[0];
      const double area = std::fabs(ux * vy - uy * vx), lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
      if (!(area > 0 && lu > 0 && lv > 0)) continue;
      const bool flipped_only = (std::fabs(uy) <= 1e-9 * lu && std::fabs(vx) <= 1e-9 * lv) ||
                                (std::fabs(ux) <= 1e-9 * lu && std::fabs(vy) <= 1e-9 * lv);
      step = std::min(step, flipped_only ? std::min(lu, lv) : std::min(area / lu, area / lv) / std::sqrt(2.0));
    }
    const double budget = MAX_WARP_GROWTH * std::max(src_pixels, 1024.0 * 1024.0);
    step = std::min(res, std::max(step, std::sqrt((east - west) * (north - south) / budget)));
  }
  const double cols = std::ceil((east - west) / step - 1e-6);
  const double rows = std::ceil((north - south) / step - 1e-6);
  if (!(cols >= 1 && rows >= 1) || cols * rows > MAX_WARP_GROWTH * std::max(src_pixels, 1024.0 * 1024.0))
    return fail(QStringLiteral("its grid on WGS 84 would be %1 × %2 pixels, far more than the file's %3 × %4")
                    .arg(cols)
                    .arg(rows)
                    .arg(src->GetRasterXSize())
                    .arg(src->GetRasterYSize()));
  double dst_gt[6] = {west, step, 0, north, 0, -step};
  GDALSetGenImgProjTransformerDstGeoTransform(transformer, dst_gt);
  // 1/8 pixel of approximation, as gdalwarp: the exact transform of every pixel would cost more
  // than the whole rest of a load.
  wo->pTransformerArg = GDALCreateApproxTransformer(GDALGenImgProjTransform, transformer, 0.125);
  wo->pfnTransformer = GDALApproxTransform;
  GDALApproxTransformerOwnsSubtransformer(wo->pTransformerArg, TRUE);
  transformer = wo->pTransformerArg;
  GDALDatasetH warped = GDALCreateWarpedVRT(wo->hSrcDS, int(cols), int(rows), dst_gt, wo);
  if (!warped) return fail(QStringLiteral("cannot be placed on WGS 84"));
  // The warped dataset owns the transformer from here on.
  GDALDestroyWarpOptions(wo);
  GDALSetProjection(warped, wgs84_wkt().c_str());
  GDALDataset* vrt = GDALDataset::FromHandle(warped);
  for (int i = 0; i < n; ++i)
    if (!declared[size_t(i)]) vrt->GetRasterBand(i + 1)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
  return vrt;
}

}  // namespace

const std::string& wgs84_wkt() {
  static const std::string wkt = [] {
    OGRSpatialReference srs;
    srs.importFromEPSG(4326);
    char* w = nullptr;
    std::string out;
    if (srs.exportToWkt(&w) == OGRERR_NONE && w) out = w;
    CPLFree(w);
    return out;
  }();
  return wkt;
}

// ---------------------------------------------------------------- palette table

const PaletteTable& COLORS() {
  ColorsState& s = colors_state();
  std::lock_guard lock(s.m);
  if (!s.loaded) {
    // Start-up normally loads it (init_colors); a late first use still gets the file, or nothing.
    try {
      s.table = load_color::main(palette_path());
    } catch (const load_color::LoadError& e) {
      MLOG_ERROR(QStringLiteral("Cannot load palette file %1: %2").arg(palette_path(), e.why));
    }
    s.loaded = true;
  }
  return s.table;
}

bool init_colors() {
  const QString path = palette_path();
  try {
    PaletteTable t = load_color::main(path);
    set_colors(t);
    return true;
  } catch (const load_color::LoadError& e) {
    QString where;
    if (e.line_no > 0)
      where = QStringLiteral("%1行目: %2").arg(e.line_no).arg(e.line.trimmed());
    else
      where = e.why;
    MLOG_ERROR(QStringLiteral("Cannot load palette file %1: line %2: %3: %4")
                   .arg(path)
                   .arg(e.line_no)
                   .arg(e.why, e.line.trimmed()));
    layer_prompts().critical(QStringLiteral("エラー"),
                             QStringLiteral("カラーパレットファイルを読み込めません:\n%1\n%2").arg(path, where));
    return false;
  }
}

void set_colors(const PaletteTable& table) {
  ColorsState& s = colors_state();
  std::lock_guard lock(s.m);
  s.table = table;
  s.loaded = true;
}

// ---------------------------------------------------------------- files

std::optional<OpenedTif> TifData::open(const QString& path, QString* error_text) {
  ensure_gdal();
  const auto refuse = [error_text](const QString& why) -> std::optional<OpenedTif> {
    if (error_text) *error_text = why;
    return std::nullopt;
  };
  // Only a plain GeoTIFF on disk is a layer. GDAL would also follow virtual paths and other
  // formats (a VRT under a .tif name fetches from any host, or blocks on a FIFO it names), and
  // reading a FIFO or a device would hang the window.
  if (path.startsWith(QLatin1String("/vsi"), Qt::CaseInsensitive) ||
      path.startsWith(QLatin1String("\\vsi"), Qt::CaseInsensitive))
    return refuse(QStringLiteral("virtual file systems are not opened"));
  const QFileInfo fi(path);
  if (!fi.exists()) return refuse(QStringLiteral("no such file"));
  if (!fi.isFile()) return refuse(QStringLiteral("not a regular file"));
  // An absolute path, so that no name is taken for one of GDAL's prefixes ("GTIFF_DIR:…").
  const QByteArray p = QDir::toNativeSeparators(fi.absoluteFilePath()).toUtf8();
  // COG files are GeoTIFF files: the GeoTIFF driver reads them.
  const char* const drivers[] = {"GTiff", nullptr};
  // Compressed blocks of one read are decoded on several threads: a read of many blocks (a whole
  // band, or a strip of a large one) is otherwise bound to one core by the decompression.
  const std::string threads = gdal_num_threads();
  const char* const options[] = {threads.c_str(), nullptr};
  CPLErrorReset();
  GDALDataset* raw = GDALDataset::FromHandle(
      GDALOpenEx(p.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, drivers, options, nullptr));
  if (!raw) {
    const QString msg = gdal_message();
    return refuse(msg.isEmpty() ? QStringLiteral("not a GeoTIFF file") : msg);
  }
  if (raw->GetRasterCount() < 1) {
    GDALClose(GDALDataset::ToHandle(raw));
    return refuse(QStringLiteral("no raster band"));
  }
  double gt[6] = {0, 1, 0, 0, 0, 1};
  const bool has_gt = raw->GetGeoTransform(gt) == CE_None;
  const bool has_gcps = !has_gt && raw->GetGCPCount() > 0;
  const OGRSpatialReference* srs = has_gcps ? raw->GetGCPSpatialRef() : raw->GetSpatialRef();
  Placement placement = Placement::AsIs;
  if (!has_gt && !has_gcps)
    placement = Placement::PixelGrid;
  else if (has_gcps || (srs && !is_wgs84_geographic(*srs)) || !is_north_up(gt))
    placement = Placement::Warped;

  OpenedTif f;
  f.path = path;
  f.placement = placement;
  if (placement == Placement::Warped) {
    QString why;
    // A grid without a CRS is read as lon/lat on WGS 84, as a north-up one is.
    GDALDataset* warped = warp_to_wgs84(raw, srs ? nullptr : wgs84_wkt().c_str(), &why);
    if (!warped) {
      GDALClose(GDALDataset::ToHandle(raw));
      return refuse(QStringLiteral("cannot be placed on WGS 84: %1").arg(why));
    }
    // The warped dataset holds its own reference to the file and closes it with itself.
    GDALReleaseDataset(GDALDataset::ToHandle(raw));
    f.source = raw;
    raw = warped;
    raw->GetGeoTransform(gt);
    f.crs = QString::fromStdString(wgs84_wkt());
  } else if (placement == Placement::PixelGrid) {
    // A stand-in grid from 0°, 0° towards south-east, kept inside the map's latitudes.
    const double rows = std::max(1, raw->GetRasterYSize()), cols = std::max(1, raw->GetRasterXSize());
    const double step = std::min({PIXEL_GRID_STEP, 80.0 / rows, 170.0 / cols});
    const double grid[6] = {0, step, 0, 0, 0, -step};
    std::memcpy(gt, grid, sizeof gt);
  } else if (srs) {
    char* wkt = nullptr;
    if (srs->exportToWkt(&wkt) == OGRERR_NONE && wkt) f.crs = QString::fromUtf8(wkt);
    CPLFree(wkt);
  }
  f.ds.reset(raw, [](GDALDataset* d) { GDALClose(GDALDataset::ToHandle(d)); });
  f.rows = raw->GetRasterYSize();
  f.cols = raw->GetRasterXSize();
  f.aff = GeoTransform::from_gdal(gt);
  return f;
}

std::optional<RasterBand> TifData::band_of(const OpenedTif& file, int band, QString* error, std::stop_token stop) {
  CPLErrorReset();
  GDALRasterBand* b = band >= 1 && band <= file.ds->GetRasterCount() ? file.ds->GetRasterBand(band) : nullptr;
  if (!b) {
    if (error) *error = QStringLiteral("band %1 is missing (the file has %2)").arg(band).arg(file.ds->GetRasterCount());
    return std::nullopt;
  }
  const int64_t sample = b->GetRasterDataType() == GDT_Float32 ? 4 : 8;
  const int64_t bytes = int64_t(b->GetXSize()) * int64_t(b->GetYSize()) * sample;
  if (bytes <= band_memory_budget()) return RasterBand::read(b, error, std::move(stop));
  ensure_window_cache();
  // A warp's grid is not the file's: the file's overviews (or those cached for it) fit only the file.
  const QString overview_file = file.placement == Placement::Warped ? QString() : file.path;
  auto r = RasterBand::open_windowed(file.ds, band, file.io_lock, error, overview_file, file.source);
  if (r)
    MLOG_INFO(QStringLiteral("Band %1 read windowed (%2 MB decoded): %3").arg(band).arg(bytes >> 20).arg(file.path));
  return r;
}

std::optional<RasterBand> TifData::_read_band(const OpenedTif& file, int band) const {
  QString msg;
  if (auto r = band_of(file, band, &msg)) return r;
  _report_unreadable(file.path, msg);
  return std::nullopt;
}

void TifData::_report_unreadable(const QString& path, const QString& gdal_message) const {
  MLOG_WARNING(QStringLiteral("Cannot read GeoTIFF %1: %2").arg(path, gdal_message));
  error(QStringLiteral("GeoTIFFとして読み込めません:\n%1\n%2").arg(path, gdal_message));
}

bool TifData::_same_region(const OpenedTif& file, const GeoTransform& aff_, const QString& crs_,
                           std::pair<int, int> shape_) const {
  if (!(file.aff == aff_)) return false;
  // Rendering multiplies the layers pixel by pixel: a pair of different sizes is no region pair.
  if (file.rows != shape_.first || file.cols != shape_.second) return false;
  if (file.crs == crs_) return true;
  if (file.crs.isEmpty() || crs_.isEmpty()) return false;
  OGRSpatialReference a, b;
  const QByteArray wa = file.crs.toUtf8(), wb = crs_.toUtf8();
  if (a.importFromWkt(wa.constData()) != OGRERR_NONE || b.importFromWkt(wb.constData()) != OGRERR_NONE) return false;
  return a.IsSame(&b);
}

bool TifData::check_region(const OpenedTif& file) const {
  if (!aff) return false;
  return _same_region(file, *aff, crs, shape());
}

void TifData::_take_georeference(const OpenedTif& file) {
  aff = file.aff;
  crs = file.crs;
}

std::optional<OpenedTif> TifData::_find_interferogram(const QString& folder, const OpenedTif& like) const {
  QDir dir(folder);
  // Sorted by name, so that the same folder always offers the same interferogram.
  const QStringList names =
      dir.entryList(file_filter::patterns(FileFilter::DIF), QDir::Files | QDir::Readable, QDir::Name);
  for (const QString& n : names) {
    const QString p = dir.filePath(n);
    if (!checkname(p, FileFilter::DIF).first) continue;
    auto f = open(p);
    if (!f) continue;
    if (!_same_region(*f, like.aff, like.crs, {like.rows, like.cols})) continue;
    return f;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- loading

std::optional<std::pair<OpenedTif, FileFilter>> TifData::_open_checked(const QString& path,
                                                                       std::optional<FileFilter> kind,
                                                                       const QString& bad_name_text,
                                                                       bool other_layer_present,
                                                                       const QString& region_text) const {
  const auto [accepted, named_kind] = filename_ok(path, kind);
  if (!accepted) {
    error(bad_name_text);
    return std::nullopt;
  }
  QString why;
  auto file = open(path, &why);
  if (!file) {
    _report_unreadable(path, why);
    return std::nullopt;
  }
  if (file->placement == Placement::Warped)
    MLOG_INFO(QStringLiteral("Placed through a warp to north-up WGS 84 (%1 × %2 pixels): %3")
                  .arg(file->cols)
                  .arg(file->rows)
                  .arg(path));
  // Drawn anywhere on the map, a file without georeference would pass for data of that place.
  if (file->placement == Placement::PixelGrid) {
    MLOG_WARNING(QStringLiteral("GeoTIFF without georeference: %1").arg(path));
    if (!layer_prompts().warn_yes_no(QStringLiteral("警告"), no_georeference_text(path))) return std::nullopt;
  }
  if (other_layer_present && !check_region(*file)) {
    error(region_text);
    return std::nullopt;
  }
  return std::make_pair(std::move(*file), named_kind);
}

LoadResult TifData::load_amp(const std::optional<QString>& filename) {
  QString path;
  std::optional<FileFilter> kind;
  if (!filename) {
    const auto [files, k] = get_filename(QStringList{file_filter::qt_name_filter(FileFilter::DIF)},
                                         QStringLiteral("振幅レイヤのファイルを選択してください"));
    if (files.isEmpty()) return {};
    path = files.first();
    kind = k;
  } else {
    path = *filename;
    kind = FileFilter::DIF;
  }
  const bool phase_present = phs || oth;
  const auto opened =
      _open_checked(path, kind, QStringLiteral("ファイル名が命名規則に準拠していません: \n%1").arg(path), phase_present,
                    QStringLiteral("画像の領域が位相レイヤの領域と一致しません"));
  if (!opened) return {};
  const OpenedTif* file = &opened->first;
  const FileFilter named_kind = opened->second;
  std::optional<RasterBand> phase_band;
  if (!phase_present && layer_prompts().ask(QStringLiteral("位相レイヤも干渉画像から読み込みますか？"))) {
    phase_band = _read_band(*file, 2);
    if (!phase_band) return {};
  }
  auto amp_band = _read_band(*file, 1);
  if (!amp_band) return {};

  LoadResult result{path, std::nullopt};
  if (phase_band) {
    phspath = path;
    phsfilt = named_kind;
    phs = std::move(phase_band);
    oth.reset();
    result.phs_path = path;
  }
  ampfilt = named_kind;
  amppath = path;
  amp = std::move(amp_band);
  shp = {amp->rows(), amp->cols()};
  _take_georeference(*file);
  prepare_data();
  MLOG_INFO(QStringLiteral("Amplitude layer loaded: %1").arg(path));
  return result;
}

LoadResult TifData::load_phase(const std::optional<QString>& filename) {
  QString path;
  std::optional<FileFilter> kind;
  if (!filename) {
    const auto [files, k] = get_filename(std::nullopt, QStringLiteral("位相レイヤのファイルを選択してください"));
    if (files.isEmpty()) return {};
    path = files.first();
    kind = k;
  } else {
    path = *filename;
  }
  const bool amp_present = amp.has_value();
  const auto opened =
      _open_checked(path, kind, QStringLiteral("ファイル名が命名規則に準拠していません:\n %1").arg(path), amp_present,
                    QStringLiteral("画像の領域が振幅レイヤの領域と一致しません"));
  if (!opened) return {};
  const OpenedTif* file = &opened->first;
  const FileFilter named_kind = opened->second;

  LoadResult result{std::nullopt, path};
  std::optional<RasterBand> new_phs, new_oth, new_amp;
  QString new_amppath;
  if (named_kind == FileFilter::DIF) {
    new_phs = _read_band(*file, 2);
    if (!new_phs) return {};
    if (!amp_present && layer_prompts().ask(QStringLiteral("振幅レイヤも干渉画像から読み込みますか？"))) {
      new_amp = _read_band(*file, 1);
      if (!new_amp) return {};
      new_amppath = path;
    }
  } else {
    new_oth = _read_band(*file, 1);
    if (!new_oth) return {};
    // An interferogram of the same region in the folder can serve as the amplitude.
    if (const auto found = _find_interferogram(QFileInfo(path).absolutePath(), *file)) {
      if (layer_prompts().ask(
              QStringLiteral("使用可能な干渉画像が見つかりました。\n振幅レイヤとして読み込みますか？"))) {
        new_amp = _read_band(*found, 1);
        if (!new_amp) return {};
        new_amppath = found->path;
      }
    }
  }

  if (!amp_present) _take_georeference(*file);
  phsfilt = named_kind;
  phspath = path;
  if (new_phs) {
    oth.reset();
    phs = std::move(new_phs);
    shp = {phs->rows(), phs->cols()};
  } else {
    phs.reset();
    oth = std::move(new_oth);
    shp = {oth->rows(), oth->cols()};
  }
  if (new_amp) {
    amp = std::move(new_amp);
    amppath = new_amppath;
    ampfilt = FileFilter::DIF;
    result.amp_path = new_amppath;
  }
  prepare_data();
  MLOG_INFO(QStringLiteral("Phase layer loaded: %1").arg(path));
  return result;
}

LoadResult TifData::load_drop(const QString& path) {
  const QString n = QFileInfo(path).fileName();
  if (n.startsWith(QLatin1String("dif_")) && n.endsWith(QLatin1String(".data.geo.tif"))) return load_amp(path);
  return load_phase(path);
}

// ---------------------------------------------------------------- rendering

std::pair<int, int> TifData::shape() const {
  if (amp) return {amp->rows(), amp->cols()};
  if (phs) return {phs->rows(), phs->cols()};
  if (oth) return {oth->rows(), oth->cols()};
  return {0, 0};
}

void TifData::_make_luts() {
  for (int k = 0; k < 16; ++k) _pal_lut[size_t(k)] = rgba(_pal[size_t(k)][0], _pal[size_t(k)][1], _pal[size_t(k)][2]);
  for (int i = 0; i < 256; ++i) _grey_lut[size_t(i)] = rgba(uint8_t(i), uint8_t(i), uint8_t(i));
  _mul_lut.resize(16 * 256);
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 256; ++i) {
      const auto& c = _pal[size_t(k)];
      _mul_lut[size_t(k * 256 + i)] =
          rgba(render_kernels::multiplied(c[0], uint8_t(i)), render_kernels::multiplied(c[1], uint8_t(i)),
               render_kernels::multiplied(c[2], uint8_t(i)));
    }
}

void TifData::prepare_data(const RenderOptions& options) {
  // Palette: blank or unknown names take "default".
  QString name = options.palette_name.value_or(QString()).trimmed();
  if (name.isEmpty()) name = QStringLiteral("default");
  const PaletteTable& table = COLORS();
  auto it = table.constFind(name);
  if (it == table.constEnd()) it = table.constFind(QStringLiteral("default"));
  if (it == table.constEnd()) {
    MLOG_WARNING(QStringLiteral("Palette %1 and the default palette are missing; rendering in black").arg(name));
    _pal = {};
  } else {
    for (int k = 0; k < 16; ++k) {
      const PaletteEntry& e = (*it)[size_t(k)];
      // The 8-bit lookup cannot hold values outside 0–255; they saturate.
      _pal[size_t(k)] = {uint8_t(std::clamp<qint64>(e.r(), 0, 255)), uint8_t(std::clamp<qint64>(e.g(), 0, 255)),
                         uint8_t(std::clamp<qint64>(e.b(), 0, 255))};
    }
  }
  _make_luts();

  // The index buffers are reused from one rendering to the next: a re-render of a large layer then
  // costs no allocation and no page faults. A windowed layer has none: its rows are rendered when
  // asked for, with the mean or range found here (a pass over the file, once per band).
  _options = options;
  _amp_windowed = amp && amp->windowed();
  _phase_windowed = (phs && phs->windowed()) || (oth && oth->windowed());
  bool provisional_mean = false, provisional_bins = false;
  _amp_mean = _amp_windowed ? render_kernels::mean(*amp, _figures, &provisional_mean) : std::nullopt;
  _unw = phsfilt == FileFilter::UNW;
  _reversed = options.reversed;
  if (_phase_windowed && oth)
    _bins = render_kernels::value_bounds(*oth, _unw, options.min_value, options.max_value, _figures, &provisional_bins);
  _provisional = provisional_mean || provisional_bins;
  if (amp && !_amp_windowed) {
    I.resize(amp->size());
    render_kernels::brightness(*amp, I.data());
  } else {
    std::vector<uint8_t>().swap(I);
  }
  if (phs && !_phase_windowed) {
    J.resize(phs->size());
    render_kernels::phase_index(*phs, J.data());
  } else if (oth && !_phase_windowed) {
    J.resize(oth->size());
    render_kernels::value_index(*oth, _unw, options.min_value, options.max_value, J.data());
  } else {
    std::vector<uint8_t>().swap(J);
  }
  if (!J.empty() && options.reversed) render_kernels::reverse_index(J.data(), J.size());
  _rendered = true;

  const auto [rows, cols] = shape();
  if (const auto p = txy(0, 0)) std::tie(lonmin, latmax) = *p;
  if (const auto p = txy(rows - 1, cols - 1)) std::tie(lonmax, latmin) = *p;
}

std::vector<TifData::PendingFigure> TifData::pending_figures() const {
  using render_kernels::Figure;
  std::vector<PendingFigure> out;
  if (amp && amp->windowed() && !render_kernels::figure_known(*amp, Figure::Mean)) out.push_back({*amp, Figure::Mean});
  // The range is wanted even when the rendering has its bounds: the window's automatic range is it.
  const Figure range = phsfilt == FileFilter::UNW ? Figure::RangeCm : Figure::Range;
  if (oth && oth->windowed() && !render_kernels::figure_known(*oth, range)) out.push_back({*oth, range});
  return out;
}

void TifData::render_row(RenderKind kind, int row, int col0, int count, uint8_t* out) const {
  if (_amp_windowed || _phase_windowed) {
    _render_rows_windowed(kind, row, 1, col0, count, out);
    return;
  }
  uint32_t* o = reinterpret_cast<uint32_t*>(out);
  const int cols = shape().second;
  const size_t base = size_t(row) * size_t(cols) + size_t(col0);
  const bool with_I = !I.empty();
  const bool with_J = !J.empty();
  if (kind == RenderKind::White || (kind == RenderKind::Amplitude && !with_I) ||
      (kind == RenderKind::Phase && !with_J) || (kind == RenderKind::Multiplied && !(with_I && with_J))) {
    std::fill(o, o + count, WHITE);
    return;
  }
  if (kind == RenderKind::Phase) {
    for (int i = 0; i < count; ++i) {
      const uint8_t j = J[base + size_t(i)];
      o[i] = j < 16 ? _pal_lut[j] : NO_DATA;
    }
    return;
  }
  const uint8_t* Ir = I.data() + base;
  if (kind == RenderKind::Amplitude) {
    for (int i = 0; i < count; ++i) o[i] = _grey_lut[Ir[i]];
  } else {
    const uint8_t* Jr = J.data() + base;
    for (int i = 0; i < count; ++i) {
      const uint8_t j = Jr[i];
      o[i] = j < 16 ? _mul_lut[size_t(j) * 256 + Ir[i]] : NO_DATA;
    }
  }
  // Pixels without amplitude: transparent (the brightness array holds 0 there).
  if (amp->precision() == RasterBand::Precision::Single) {
    const float* a = amp->row_f(row) + col0;
    for (int i = 0; i < count; ++i)
      if (!amp->valid_sample(a[i])) o[i] = NO_DATA;
  } else {
    const double* a = amp->row_d(row) + col0;
    for (int i = 0; i < count; ++i)
      if (!amp->valid_sample(a[i])) o[i] = NO_DATA;
  }
}

void TifData::render_rows(RenderKind kind, int row0, int nrows, int col0, int count, uint8_t* out) const {
  if (_amp_windowed || _phase_windowed) {
    _render_rows_windowed(kind, row0, nrows, col0, count, out);
    return;
  }
  for (int y = 0; y < nrows; ++y) render_row(kind, row0 + y, col0, count, out + size_t(y) * size_t(count) * 4);
}

namespace {

// Samples of rows of one band, per thread: the pool's threads render rows at once. Kept from one
// call to the next, so that a pass over a file allocates (and faults in) its strips once.
struct RowScratch {
  std::vector<float> f;
  std::vector<double> d;
};

// Reads rows of `b` through `read` into the scratch in the band's precision; the samples of row y
// are then at `y * n` of the one of f, d that is not null.
template <typename Read>
bool read_samples(const RasterBand& b, size_t total, RowScratch& s, const float*& f, const double*& d, Read read) {
  if (b.precision() == RasterBand::Precision::Single) {
    s.f.resize(total);
    f = s.f.data();
    return read(s.f.data());
  }
  s.d.resize(total);
  d = s.d.data();
  return read(s.d.data());
}

}  // namespace

bool TifData::_all_white(RenderKind kind) const {
  const bool with_I = has_I(), with_J = has_J();
  return kind == RenderKind::White || (kind == RenderKind::Amplitude && !with_I) ||
         (kind == RenderKind::Phase && !with_J) || (kind == RenderKind::Multiplied && !(with_I && with_J));
}

void TifData::_render_rows_windowed(RenderKind kind, int row0, int nrows, int col0, int count, uint8_t* out) const {
  const size_t n = size_t(count), total = n * size_t(std::max(nrows, 0));
  if (_all_white(kind)) {
    std::fill_n(reinterpret_cast<uint32_t*>(out), total, WHITE);
    return;
  }
  thread_local RowScratch amp_rows, phase_rows;
  const bool need_amp = kind != RenderKind::Phase, need_phase = kind != RenderKind::Amplitude;
  // Each windowed band is read once for all the rows: one read of whole rows, whose blocks GDAL
  // decodes on every core, where a read per row took the dataset's lock and the block cache's row
  // by row (and two threads queued for it at every row).
  const float *af = nullptr, *pf = nullptr;
  const double *ad = nullptr, *pd = nullptr;
  if (need_amp && _amp_windowed)
    read_samples(*amp, total, amp_rows, af, ad, [&](auto* p) { return amp->read_rows(row0, nrows, col0, count, p); });
  const RasterBand* pb = phs ? &*phs : oth ? &*oth : nullptr;
  if (need_phase && _phase_windowed)
    read_samples(*pb, total, phase_rows, pf, pd, [&](auto* p) { return pb->read_rows(row0, nrows, col0, count, p); });
  const size_t cols = size_t(shape().second);
  for (int y = 0; y < nrows; ++y) {
    const size_t off = size_t(y) * n, base = size_t(row0 + y) * cols + size_t(col0);
    const float* a_f = nullptr;
    const double* a_d = nullptr;
    const uint8_t* Ir = nullptr;
    if (need_amp) {
      if (_amp_windowed) {
        a_f = af ? af + off : nullptr;
        a_d = ad ? ad + off : nullptr;
      } else {
        Ir = I.data() + base;
        if (amp->precision() == RasterBand::Precision::Single)
          a_f = amp->row_f(row0 + y) + col0;
        else
          a_d = amp->row_d(row0 + y) + col0;
      }
    }
    const float* p_f = nullptr;
    const double* p_d = nullptr;
    const uint8_t* Jr = nullptr;
    if (need_phase) {
      if (_phase_windowed) {
        p_f = pf ? pf + off : nullptr;
        p_d = pd ? pd + off : nullptr;
      } else {
        Jr = J.data() + base;
      }
    }
    _render_samples(kind, count, a_f, a_d, Ir, p_f, p_d, Jr, out + off * 4);
  }
}

void TifData::_render_samples(RenderKind kind, int count, const float* a_f, const double* a_d, const uint8_t* Ir,
                              const float* p_f, const double* p_d, const uint8_t* Jr, uint8_t* out) const {
  uint32_t* o = reinterpret_cast<uint32_t*>(out);
  const size_t n = size_t(count);
  thread_local std::vector<uint8_t> i_row, j_row;
  if (kind != RenderKind::Phase && !Ir) {
    i_row.resize(n);
    if (a_f)
      render_kernels::brightness_row(*amp, a_f, count, _amp_mean, i_row.data());
    else
      render_kernels::brightness_row(*amp, a_d, count, _amp_mean, i_row.data());
    Ir = i_row.data();
  }
  if (kind != RenderKind::Amplitude && !Jr) {
    j_row.resize(n);
    uint8_t* j = j_row.data();
    const RasterBand& b = phs ? *phs : *oth;
    if (phs) {
      if (p_f)
        render_kernels::phase_index_row(b, p_f, count, j);
      else
        render_kernels::phase_index_row(b, p_d, count, j);
    } else {
      if (p_f)
        render_kernels::value_index_row(b, p_f, count, _unw, _bins.first, _bins.second, j);
      else
        render_kernels::value_index_row(b, p_d, count, _unw, _bins.first, _bins.second, j);
    }
    // A whole index array was reversed when it was made; an index computed here is reversed now.
    if (_reversed) render_kernels::reverse_index(j, n);
    Jr = j;
  }
  if (kind == RenderKind::Phase) {
    for (int i = 0; i < count; ++i) o[i] = Jr[i] < 16 ? _pal_lut[Jr[i]] : NO_DATA;
    return;
  }
  if (kind == RenderKind::Amplitude) {
    for (int i = 0; i < count; ++i) o[i] = _grey_lut[Ir[i]];
  } else {
    for (int i = 0; i < count; ++i) o[i] = Jr[i] < 16 ? _mul_lut[size_t(Jr[i]) * 256 + Ir[i]] : NO_DATA;
  }
  // Pixels without amplitude: transparent.
  if (a_f) {
    for (int i = 0; i < count; ++i)
      if (!amp->valid_sample(a_f[i])) o[i] = NO_DATA;
  } else {
    for (int i = 0; i < count; ++i)
      if (!amp->valid_sample(a_d[i])) o[i] = NO_DATA;
  }
}

std::vector<QSize> TifData::overview_sizes(RenderKind kind) const {
  if (!_rendered || _all_white(kind)) return {};
  // Bands read whole keep their exact pictures: a layer shown from a whole band has no overviews.
  std::vector<const RasterBand*> bands;
  if (kind != RenderKind::Phase) {
    if (!_amp_windowed) return {};
    bands.push_back(&*amp);
  }
  if (kind != RenderKind::Amplitude) {
    const RasterBand* pb = phs ? &*phs : &*oth;
    if (!pb->windowed()) return {};
    bands.push_back(pb);
  }
  std::vector<QSize> sizes = bands.front()->overview_sizes();
  for (size_t i = 1; i < bands.size(); ++i) {
    const std::vector<QSize> other = bands[i]->overview_sizes();
    std::erase_if(sizes, [&](QSize s) { return std::find(other.begin(), other.end(), s) == other.end(); });
  }
  return sizes;
}

bool TifData::render_overview_rows(RenderKind kind, QSize level, int row0, int nrows, uint8_t* out) const {
  const int count = level.width();
  const size_t n = size_t(std::max(count, 0)), total = n * size_t(std::max(nrows, 0));
  if (_all_white(kind)) {
    std::fill_n(reinterpret_cast<uint32_t*>(out), total, WHITE);
    return true;
  }
  thread_local RowScratch amp_rows, phase_rows;
  const float *af = nullptr, *pf = nullptr;
  const double *ad = nullptr, *pd = nullptr;
  bool ok = true;
  if (kind != RenderKind::Phase)
    ok = read_samples(*amp, total, amp_rows, af, ad,
                      [&](auto* p) { return amp->read_overview_rows(level, row0, nrows, p); }) &&
         ok;
  const RasterBand* pb = phs ? &*phs : oth ? &*oth : nullptr;
  if (kind != RenderKind::Amplitude)
    ok = read_samples(*pb, total, phase_rows, pf, pd,
                      [&](auto* p) { return pb->read_overview_rows(level, row0, nrows, p); }) &&
         ok;
  for (int y = 0; y < nrows; ++y) {
    const size_t off = size_t(y) * n;
    _render_samples(kind, count, af ? af + off : nullptr, ad ? ad + off : nullptr, nullptr, pf ? pf + off : nullptr,
                    pd ? pd + off : nullptr, nullptr, out + off * 4);
  }
  return ok;
}

QImage TifData::render_image(RenderKind kind, const QRect& region) const {
  if (!_rendered) return QImage();
  const auto [rows, cols] = shape();
  QRect r = region.isNull() ? QRect(0, 0, cols, rows) : region.intersected(QRect(0, 0, cols, rows));
  if (r.isEmpty()) return QImage();
  QImage img(r.width(), r.height(), QImage::Format_RGBA8888);
  if (img.isNull()) return img;
  render_kernels::parallel_rows(r.height(), size_t(r.width()), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) render_row(kind, r.top() + y, r.left(), r.width(), img.scanLine(y));
  });
  return img;
}

std::vector<TifData::UnreadablePart> TifData::unreadable_parts() const {
  std::vector<UnreadablePart> out;
  const auto add = [&](const std::optional<RasterBand>& b, const QString& path) {
    if (!b) return;
    std::vector<QRect> blocks = b->unreadable();
    if (blocks.empty()) return;
    const auto same = std::find_if(out.begin(), out.end(), [&](const UnreadablePart& p) { return p.path == path; });
    if (same == out.end()) {
      out.push_back({path, std::move(blocks)});
      return;
    }
    // Both layers of one interferogram: one entry for the file.
    for (const QRect& r : blocks)
      if (std::find(same->blocks.begin(), same->blocks.end(), r) == same->blocks.end()) same->blocks.push_back(r);
  };
  add(amp, amppath);
  add(phs, phspath);
  add(oth, phspath);
  return out;
}

int64_t TifData::band_memory_budget() {
  const int64_t b = g_band_budget.load(std::memory_order_relaxed);
  return b >= 0 ? b : default_band_budget();
}

void TifData::set_band_memory_budget(std::optional<int64_t> bytes) {
  g_band_budget.store(bytes ? std::max<int64_t>(*bytes, 0) : -1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- georeference and values

std::optional<LonLat> TifData::txy(double row, double col) const {
  if (!aff) return std::nullopt;
  return pixel_to_lonlat(col + 0.5, row + 0.5, *aff);
}

std::optional<std::pair<int64_t, int64_t>> TifData::idx(double lon, double lat) const {
  if (!aff) return std::nullopt;
  const auto p = lonlat_to_pixel_index(lon, lat, *aff);
  if (!p) return std::nullopt;
  return std::make_pair(p->second, p->first);
}

LonLat TifData::center() const {
  // Floor division, as for any (possibly empty) shape.
  const auto [rows, cols] = shp;
  const auto fdiv = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  return txy(fdiv(rows), fdiv(cols)).value_or(LonLat{0, 0});
}

std::pair<double, double> TifData::resolution() const {
  if (!aff) return {0, 0};
  return {aff->a, aff->e};
}

double DataArray::value(int row, int col) const {
  if (!band || row < 0 || col < 0 || row >= band->rows() || col >= band->cols()) return std::nan("");
  return shown(band->value(row, col));
}

double DataArray::shown(double v) const {
  if (!band || !band->valid_sample(v)) return std::nan("");
  if (!in_cm) return v;
  if (band->precision() == RasterBand::Precision::Single) {
    const float cm = render_kernels::scaled_value(float(v), true);
    if (std::isfinite(cm)) return double(cm);
    // A sample near the float range has more centimetres than a float holds: shown as the
    // number it is, not as infinity.
  }
  return render_kernels::scaled_value(v, true);
}

DataArray TifData::get_data_array(bool phase_visible, bool amp_visible) const {
  if (phase_visible && phs) return {QStringLiteral("PHS"), &*phs, false, 2};
  if (phase_visible && oth) return {QStringLiteral("PHS"), &*oth, phsfilt == FileFilter::UNW};
  if (amp_visible && amp) return {QStringLiteral("AMP"), &*amp, false};
  return {};
}

std::pair<bool, FileFilter> TifData::filename_ok(const QString& name, std::optional<FileFilter> kind) {
  return checkname(name, kind);
}

std::pair<QStringList, std::optional<FileFilter>> TifData::get_filename(const std::optional<QStringList>& filters,
                                                                        const QString& title) {
  return layer_prompts().get_files(filters, title);
}

bool TifData::error(const QString& message) {
  layer_prompts().critical(QStringLiteral("エラー"), message);
  return false;
}

// ---------------------------------------------------------------- single values

std::optional<double> latlontif_to_val(double lat, double lon, const QString& path) {
  QString why;
  const auto f = TifData::open(path, &why);
  if (!f) {
    MLOG_WARNING(QStringLiteral("Cannot read GeoTIFF %1: %2").arg(path, why));
    return std::nullopt;
  }
  if (f->placement == Placement::Warped) {
    // The file's own pixel and sample, as the read-out and the series name them.
    const auto map = FilePixelMap::for_file(path, f->aff);
    const auto p = map ? map->file_pixel(lon, lat) : std::nullopt;
    if (!p) return 0.0;
    return map->file_sample(1, p->first, p->second).value_or(0.0);
  }
  const auto p = lonlat_to_pixel_index(lon, lat, f->aff);
  if (!p) return 0.0;
  const int64_t fx = p->first, fy = p->second;
  if (!(fx >= 0 && fx < f->cols && fy >= 0 && fy < f->rows)) return 0.0;
  GDALRasterBand* b = f->ds->GetRasterBand(1);
  double v = 0;
  CPLErrorReset();
  if (b->RasterIO(GF_Read, int(fx), int(fy), 1, 1, &v, 1, 1, GDT_Float64, 0, 0) != CE_None) {
    MLOG_WARNING(QStringLiteral("Cannot read GeoTIFF %1: %2").arg(path, gdal_message()));
    return std::nullopt;
  }
  return v;
}
