// LIBS: mirelo_batch_export
//
// `mirelo export` of 20 interferograms of 2000 × 2000 pixels (float32 amplitude and wrapped phase)
// to PNG on two threads, against `gdaldem color-relief` rendering the same phase bands with the
// same 16 colours, two processes at a time. Ours computes more: the amplitude brightness and its
// multiplication with the palette colour. The ratio of the two wall times is printed at the end.
//
//   bench_export [benchmark options]
// The resource folder comes from MIRELO_RESOURCE_DIR, else the build tree's bin folder.

#include "batch_export.h"
#include "log.h"
#include "memory_tuning.h"
#include "path_utils.h"
#include "tifdata.h"
#include "work_pool.h"

#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr int N = 2000;
constexpr int FILES = 20;
constexpr int CORES = 2;

struct Fixture {
  QTemporaryDir dir;
  QStringList files;
  QString table;  // gdaldem colour table
};

Fixture* g_fixture = nullptr;
double g_ours = 0, g_gdaldem = 0;

bool write_interferogram(const QString& path, int seed) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.toUtf8().constData(), N, N, 2, GDT_Float32, nullptr);
  if (!ds) return false;
  double gt[6] = {139.0, 0.0001, 0, 36.0, 0, -0.0001};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  ds->SetSpatialRef(&srs);
  std::vector<float> amp(size_t(N) * N), phs(size_t(N) * N);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      const size_t i = size_t(r) * N + size_t(c);
      amp[i] = float(40.0 + 30.0 * std::sin(0.01 * (r + seed)) * std::cos(0.013 * c) + (r * 31 + c * 17) % 23);
      phs[i] = float(std::remainder(0.002 * (r - N / 2.0) * (r - N / 2.0) / 50.0 + 0.003 * c * (1 + seed % 5),
                                    2 * std::numbers::pi));
    }
  bool ok = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, N, N, amp.data(), N, N, GDT_Float32, 0, 0) == CE_None &&
            ds->GetRasterBand(2)->RasterIO(GF_Write, 0, 0, N, N, phs.data(), N, N, GDT_Float32, 0, 0) == CE_None;
  GDALClose(ds);
  return ok;
}

// The palette of interferograms as a gdaldem table: colour k at the centre k·π/8 of its bin (the
// upper half of the circle as negative phases), nearest entry wins, so the bins are the viewer's.
QString write_table(const QString& path) {
  const PaletteTable& pal = COLORS();
  const auto it = pal.constFind(QStringLiteral("default"));
  if (it == pal.constEnd()) return {};
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  QTextStream s(&f);
  for (int k = 0; k < 16; ++k) {
    const double centre = (k <= 8 ? k : k - 16) * std::numbers::pi / 8;
    const PaletteEntry& c = (*it)[size_t(k)];
    s << QString::number(centre, 'g', 17) << ' ' << c.r() << ' ' << c.g() << ' ' << c.b() << '\n';
    if (k == 8)
      s << QString::number(-std::numbers::pi, 'g', 17) << ' ' << c.r() << ' ' << c.g() << ' ' << c.b() << '\n';
  }
  return path;
}

Fixture* fixture() {
  if (g_fixture) return g_fixture;
  auto* f = new Fixture;
  for (int i = 0; i < FILES; ++i) {
    const QString name = QStringLiteral("dif_202301%1-202302%1.data.geo.tif").arg(i + 1, 2, 10, QLatin1Char('0'));
    const QString path = f->dir.filePath(name);
    if (!write_interferogram(path, i)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return nullptr;
    }
    f->files << path;
  }
  f->table = write_table(f->dir.filePath(QStringLiteral("palette.txt")));
  g_fixture = f;
  return f;
}

void BM_mirelo_export(benchmark::State& state) {
  Fixture* f = fixture();
  if (!f) return state.SkipWithError("fixture");
  WorkPool::set_shared_concurrency(CORES);
  ExportOptions o;
  o.files = f->files;
  o.out_dir = f->dir.filePath(QStringLiteral("ours"));
  double total = 0;
  for (auto _ : state) {
    QString out_text, err_text;
    QTextStream out(&out_text), err(&err_text);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = batch_export::run(o, default_settings(), SystemSettings(), out, err, false);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0) return state.SkipWithError(qPrintable(err_text));
  }
  g_ours = total / double(state.iterations());
  state.counters["files"] = FILES;
}

void BM_gdaldem_color_relief(benchmark::State& state) {
  Fixture* f = fixture();
  if (!f || f->table.isEmpty()) return state.SkipWithError("fixture");
  const QString out = f->dir.filePath(QStringLiteral("gdaldem"));
  QDir().mkpath(out);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Two processes at a time, one per core.
    int next = 0;
    std::vector<QProcess*> running;
    bool failed = false;
    while (next < FILES || !running.empty()) {
      while (next < FILES && int(running.size()) < CORES) {
        auto* p = new QProcess;
        p->start(QStringLiteral("gdaldem"),
                 {QStringLiteral("color-relief"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("2"),
                  QStringLiteral("-nearest_color_entry"), QStringLiteral("-of"), QStringLiteral("PNG"), f->files[next],
                  f->table, out + QStringLiteral("/%1.png").arg(next)});
        running.push_back(p);
        ++next;
      }
      QProcess* p = running.front();
      running.erase(running.begin());
      p->waitForFinished(-1);
      failed = failed || p->exitCode() != 0;
      delete p;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) return state.SkipWithError("gdaldem failed");
  }
  g_gdaldem = total / double(state.iterations());
}

BENCHMARK(BM_mirelo_export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_gdaldem_color_relief)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  memory_tuning::keep_freed_blocks();  // as the program does before it dispatches the export
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString res = qEnvironmentVariable("MIRELO_RESOURCE_DIR");
  if (res.isEmpty()) res = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
  QTemporaryDir user;
  path_utils::set_bases(res, user.path());
  GDALAllRegister();
  mlog::set_echo(false);
  if (!init_colors()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_gdaldem > 0)
    std::printf(
        "20 interferograms 2000x2000 to PNG on %d cores: mirelo export %.2f s, gdaldem color-relief %.2f s, "
        "ratio %.2f\n",
        CORES, g_ours, g_gdaldem, g_ours / g_gdaldem);
  delete g_fixture;
  return 0;
}
