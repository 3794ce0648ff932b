// LIBS: mirelo_raster PNG::PNG
//
// Saving the whole picture of an 8000 × 8000 interferogram (amplitude × phase, as the window shows
// it) to PNG and GeoTIFF: the writers that take the picture strip by strip against the path they
// replaced, which made the whole RGBA picture, converted it to RGB for a PNG, and handed a GeoTIFF
// to GDAL in one call. Both write the same pixels. Each case reports its wall time and the
// process's peak RSS while it ran (ru_maxrss, the peak reset before each case through
// /proc/self/clear_refs), with the loaded layers counted in, as in the window.
//
//   bench_region_save [benchmark options]
//   bench_region_save --rgba-tiff PATH   write the same RGBA pixels as an uncompressed GeoTIFF, for
//                                        comparing with gdal_translate by hand:
//     /usr/bin/time -v gdal_translate -of PNG PATH out.png
//     /usr/bin/time -v gdal_translate -co COMPRESS=DEFLATE -co PHOTOMETRIC=RGB -co ALPHA=YES PATH out.tif

#include "layer_prompts.h"
#include "region_save.h"
#include "tifdata.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <png.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int N = 8000;

class YesPrompts : public LayerPrompts {
 public:
  bool ask(const QString&) override { return true; }
  void critical(const QString&, const QString& text) override { std::fprintf(stderr, "error: %s\n", qPrintable(text)); }
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
};

PaletteTable palette() {
  PaletteTable t;
  Palette16 p;
  for (int k = 0; k < 16; ++k)
    p[size_t(k)].channels = {{QStringLiteral("r"), (k * 53) % 256},
                             {QStringLiteral("g"), (k * 97 + 31) % 256},
                             {QStringLiteral("b"), (255 - k * 16)}};
  t.insert(QStringLiteral("default"), p);
  return t;
}

// Float32 amplitude and wrapped phase, written row by row.
bool write_interferogram(const QString& path) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.toUtf8().constData(), N, N, 2, GDT_Float32, nullptr);
  if (!ds) return false;
  double gt[6] = {139.1, 0.0001, 0, 36.6, 0, -0.0001};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  ds->SetSpatialRef(&srs);
  std::vector<float> a(static_cast<size_t>(N)), p(static_cast<size_t>(N));
  bool ok = true;
  for (int r = 0; ok && r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      a[size_t(c)] = float(50 + 40 * std::sin(r * 0.013) * std::cos(c * 0.011) + (r * 31 + c * 17) % 23);
      p[size_t(c)] = float(std::remainder((r * 0.002 + c * 0.003) + 0.5 * std::sin(c * 0.001), 2 * std::numbers::pi));
    }
    ok = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, r, N, 1, a.data(), N, 1, GDT_Float32, 0, 0) == CE_None &&
         ds->GetRasterBand(2)->RasterIO(GF_Write, 0, r, N, 1, p.data(), N, 1, GDT_Float32, 0, 0) == CE_None;
  }
  GDALClose(ds);
  return ok;
}

struct Fixture {
  QTemporaryDir dir;
  TifData t;
  region_save::PixelBox box;
  GeoTransform gt;
};

Fixture* fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return f.get();
  f = std::make_unique<Fixture>();
  const QString path = f->dir.filePath(QStringLiteral("dif_20230105-20230212.data.geo.tif"));
  if (!write_interferogram(path)) return nullptr;
  if (!f->t.load_drop(path).phs_path || !f->t.aff) return nullptr;
  const auto [ny, nx] = f->t.shape();
  const auto region = region_save::whole_region(*f->t.aff, nx, ny);
  const auto box = region ? region_save::pixel_box(region->rlat, region->rlon, *f->t.aff) : std::nullopt;
  if (!box) return nullptr;
  f->box = *box;
  f->gt = region_save::geotransform(*f->t.aff, region->rlon.first, region->rlat.second);
  return f.get();
}

region_save::Strips strips(const Fixture& f) {
  const auto [ny, nx] = f.t.shape();
  return region_save::picture_strips(f.box, nx, ny,
                                     [&f](const QRect& r) { return f.t.render_image(RenderKind::Multiplied, r); });
}

QImage whole_picture(const Fixture& f) {
  const auto [ny, nx] = f.t.shape();
  return region_save::picture(f.box, nx, ny,
                              [&f](const QRect& r) { return f.t.render_image(RenderKind::Multiplied, r); });
}

// ---------------------------------------------------------------- the replaced whole-picture path

// The fast PNG of a whole RGB picture, as it was written before (zlib level 1, "sub" filter).
bool old_fast_png(const QString& path, const QImage& rgb) {
  FILE* fp = std::fopen(QFile::encodeName(path).constData(), "wb");
  if (!fp) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, png_uint_32(rgb.width()), png_uint_32(rgb.height()), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  for (int y = 0; y < rgb.height(); ++y) png_write_row(png, rgb.constScanLine(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(fp) == 0;
}

bool old_geotiff(const QString& path, const QImage& img, const GeoTransform& gt) {
  char opt_rgb[] = "PHOTOMETRIC=RGB";
  char opt_alpha[] = "ALPHA=YES";
  char opt_compress[] = "COMPRESS=DEFLATE";
  char* options[] = {opt_rgb, opt_alpha, opt_compress, nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), QFile::encodeName(path).constData(), img.width(),
                               img.height(), 4, GDT_Byte, options);
  if (!ds) return false;
  auto coeffs = gt.to_gdal();
  GDALSetGeoTransform(ds, coeffs.data());
  const bool ok =
      GDALDatasetRasterIO(ds, GF_Write, 0, 0, img.width(), img.height(), const_cast<uchar*>(img.constBits()),
                          img.width(), img.height(), GDT_Byte, 4, nullptr, 4, int(img.bytesPerLine()), 1) == CE_None;
  GDALClose(ds);
  return ok;
}

// ---------------------------------------------------------------- memory

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// From here on ru_maxrss counts this case's peak only (Linux 4.0 and later).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// User and system time of every thread of the process: the rendering runs on the work pool, and
// on a loaded machine the wall time says little.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

enum Path { Streamed, Whole };
enum Out { Png, Tif };

void BM_save_whole_8000(benchmark::State& state) {
  const Path path = Path(state.range(0));
  const Out out = Out(state.range(1));
  Fixture* f = fixture();
  if (!f) return state.SkipWithError("fixture");
  const QString target = f->dir.filePath(out == Png ? QStringLiteral("out.png") : QStringLiteral("out.tif"));
  long start = 0, peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(target);
    start = rss_kb();
    reset_peak();
    const double cpu0 = process_cpu_s();
    state.ResumeTiming();
    bool ok = false;
    if (path == Streamed) {
      ok = out == Png ? region_save::write_picture(target, strips(*f), region_save::Format::Png).ok
                      : region_save::write_rgba_geotiff(target, strips(*f), f->gt, f->t.crs).ok;
    } else {
      const QImage picture = whole_picture(*f);
      ok = out == Png ? old_fast_png(target, picture.convertToFormat(QImage::Format_RGB888))
                      : old_geotiff(target, picture, f->gt);
    }
    peak = std::max(peak, peak_kb());
    cpu += process_cpu_s() - cpu0;
    if (!ok) return state.SkipWithError("write failed");
  }
  state.counters["start_rss_MiB"] = double(start) / 1024;
  state.counters["peak_rss_MiB"] = double(peak) / 1024;
  state.counters["above_start_MiB"] = double(peak - start) / 1024;
  state.counters["process_cpu_s"] = cpu / double(state.iterations());
  state.counters["file_MiB"] = double(QFile(target).size()) / (1024 * 1024);
  state.SetLabel(std::string(path == Streamed ? "streamed " : "whole picture ") + (out == Png ? "PNG" : "GeoTIFF"));
}

BENCHMARK(BM_save_whole_8000)
    ->ArgNames({"whole", "tif"})
    ->Args({Streamed, Png})
    ->Args({Whole, Png})
    ->Args({Streamed, Tif})
    ->Args({Whole, Tif})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same pixels as an uncompressed RGBA GeoTIFF.
int write_rgba_tiff(const char* path) {
  Fixture* f = fixture();
  if (!f) return 1;
  char opt_rgb[] = "PHOTOMETRIC=RGB";
  char opt_alpha[] = "ALPHA=YES";
  char* options[] = {opt_rgb, opt_alpha, nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path, N, N, 4, GDT_Byte, options);
  if (!ds) return 1;
  auto coeffs = f->gt.to_gdal();
  GDALSetGeoTransform(ds, coeffs.data());
  const region_save::Strips s = strips(*f);
  const int step = region_save::strip_rows(s.width);
  bool ok = true;
  for (int y = 0; ok && y < s.height; y += step) {
    const int n = std::min(step, s.height - y);
    const QImage strip = s.rows(y, n);
    ok = GDALDatasetRasterIO(ds, GF_Write, 0, y, s.width, n, const_cast<uchar*>(strip.constBits()), s.width, n,
                             GDT_Byte, 4, nullptr, 4, int(strip.bytesPerLine()), 1) == CE_None;
  }
  GDALClose(ds);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  GDALAllRegister();
  set_layer_prompts(std::make_shared<YesPrompts>());
  set_colors(palette());
  if (argc >= 3 && std::strcmp(argv[1], "--rgba-tiff") == 0) return write_rgba_tiff(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
