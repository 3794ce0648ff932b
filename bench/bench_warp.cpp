// LIBS: mirelo_viewer Qt6::Widgets
//
// Opening a 5000 × 5000 float32 unwrapped phase in UTM (zone 54N, 30 m), which is read through a warp
// to a north-up WGS 84 grid, against the same values on a north-up EPSG:4326 grid of the same size
// (read as it is). Two measures per file, each from a cold start (a fresh TifData / a fresh window):
//   BM_Load      TifData::load_phase: open, read the band (through the warp), render the indices;
//   BM_FirstView a viewer window (headless, offscreen) from the dropped file to its first composed
//                view (load, colour-scale refresh, composition; the map cache is empty).
// The extra cost of the warp is the difference between the UTM and the EPSG:4326 rows.
#include "image_viewer.h"
#include "layer_prompts.h"
#include "path_utils.h"
#include "tifdata.h"
#include "viewer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

constexpr int N = 5000;

QString source_dir() {
  return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/..");
}

// A smooth unwrapped phase with a few no-data holes, as a processor writes it.
bool write_unw(const QString& path, int epsg, const double gt[6]) {
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.toUtf8().constData(), N, N, 1, GDT_Float32, nullptr);
  if (!ds) return false;
  ds->SetGeoTransform(const_cast<double*>(gt));
  OGRSpatialReference srs;
  srs.importFromEPSG(epsg);
  ds->SetSpatialRef(&srs);
  GDALRasterBand* b = ds->GetRasterBand(1);
  b->SetNoDataValue(0);
  std::vector<float> row(N);
  bool ok = true;
  for (int r = 0; r < N && ok; ++r) {
    for (int c = 0; c < N; ++c) {
      const bool hole = (r / 250 + c / 250) % 7 == 0 && (r % 250) < 40;
      row[size_t(c)] = hole ? 0.0f : float(3 * std::sin(r * 0.004) + 2 * std::cos(c * 0.003) + 0.001 * (r + c));
    }
    ok = b->RasterIO(GF_Write, 0, r, N, 1, row.data(), N, 1, GDT_Float32, 0, 0) == CE_None;
  }
  GDALClose(ds);
  return ok;
}

struct Files {
  QTemporaryDir dir;
  QString utm, wgs84;
  Files() {
    const QString name = QStringLiteral("unw_20230105-20230212.data.geo.tif");
    QDir(dir.path()).mkpath(QStringLiteral("utm"));
    QDir(dir.path()).mkpath(QStringLiteral("wgs84"));
    utm = dir.filePath(QStringLiteral("utm/") + name);
    wgs84 = dir.filePath(QStringLiteral("wgs84/") + name);
    const double gt_utm[6] = {390000, 30, 0, 4000000, 0, -30};
    if (!write_unw(utm, 32654, gt_utm)) std::abort();
    // The same pixel size as the UTM file's warped grid, so that both views need the same map level.
    const auto warped = TifData::open(utm);
    if (!warped) std::abort();
    const double gt_geo[6] = {warped->aff.c, warped->aff.a, 0, warped->aff.f, 0, warped->aff.e};
    if (!write_unw(wgs84, 4326, gt_geo)) std::abort();
  }
};

Files& files() {
  static Files f;
  return f;
}

const QString& path_of(int utm) {
  return utm ? files().utm : files().wgs84;
}

void BM_Load(benchmark::State& state) {
  const QString& p = path_of(int(state.range(0)));
  int rows = 0, cols = 0;
  for (auto _ : state) {
    TifData t;
    if (!t.load_phase(p).phs_path) state.SkipWithError("load failed");
    rows = t.shape().first;
    cols = t.shape().second;
  }
  state.counters["rows"] = rows;
  state.counters["cols"] = cols;
}
BENCHMARK(BM_Load)
    ->ArgName("utm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_FirstView(benchmark::State& state) {
  const QString& p = path_of(int(state.range(0)));
  QTemporaryDir base;
  const QString resources = qEnvironmentVariable("MIRELO_RESOURCE_DIR", source_dir() + QStringLiteral("/resources"));
  path_utils::set_bases(resources, base.path());
  QJsonObject conf = DEFAULT_SYSTEM_SETTINGS();
  conf.insert(QStringLiteral("debug"), QStringLiteral("0"));
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<Viewer>(nullptr, 0, SystemSettings(conf));
    v->resize(800, 600 + 64 + 40);
    v->show();
    v->widgets().canvas->resize(800, 600);
    QApplication::processEvents();
    state.ResumeTiming();
    v->load_drop(p);
    QApplication::processEvents();
    state.PauseTiming();
    if (!v->layers().has_render()) state.SkipWithError("nothing rendered");
    v.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstView)
    ->ArgName("utm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  files();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
