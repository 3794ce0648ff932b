// LIBS: mirelo_locations
// Series of clicked and imported locations over 100 time-series files of 2000 × 2000 float32
// (uncompressed; tiled 256 × 256 and striped variants): one location with the dataset cache warm and
// cold (a new reader, every file opened), 100 locations of a CSV cold, and the plain rule of
// opening each file and reading its whole band 1 for every value, for comparison. Then the arithmetic
// that follows a read: the velocity fit of one series, and the CSV table of 100 locations × 100
// dates relative to a reference (rows built, sorted and written).
#include "location_model.h"
#include "series_analysis.h"
#include "series_export.h"
#include "series_reader.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gdal_priv.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// Times point reads across a stack of rasters, then the fitting and CSV export that work on such
// series. The read benchmarks share raster sets built on first use, one per layout, whose
// date-to-path map feeds the readers, while seeded random points keep the runs repeatable. The fit
// and export benchmarks use synthetic series in memory and need no raster. Rasters and series are
// prepared ahead of the timing loops, so a reader built inside a loop pays for its own opens in
// each iteration.
constexpr int N = 2000;
constexpr int FILES = 100;

struct Folder {
  QTemporaryDir dir;
  QMap<QString, QString> dates;
};

// Writes the files once per layout.
const Folder& folder(bool tiled) {
  // Google Benchmark may call one benchmark function several times to settle its iteration count;
  // the static slots keep those calls from writing the rasters again. They live until the process
  // exits, so returned references stay valid.
  static std::unique_ptr<Folder> f[2];
  auto& slot = f[tiled ? 1 : 0];
  if (slot) return *slot;
  slot = std::make_unique<Folder>();
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  std::vector<float> band(size_t(N) * N);
  for (int k = 0; k < FILES; ++k) {
    // Each date adds 1 to the same ramp: at row 500, column 500 the value is 5.5 for k = 0 and
    // 104.5 for k = 99.
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) band[size_t(r) * N + c] = float(r * 0.01 + c * 0.001 + k);
    const QString name = QStringLiteral("20200101_%1.ts.cm.data.geo.tif")
                             .arg(QDate(2020, 1, 2).addDays(k * 6).toString(QStringLiteral("yyyyMMdd")));
    const QString path = slot->dir.filePath(name);
    // A null list leaves GTiff at its default striped layout.
    char** opts = nullptr;
    if (tiled) {
      opts = CSLSetNameValue(opts, "TILED", "YES");
      opts = CSLSetNameValue(opts, "BLOCKXSIZE", "256");
      opts = CSLSetNameValue(opts, "BLOCKYSIZE", "256");
    }
    GDALDataset* ds = drv->Create(path.toUtf8().constData(), N, N, 1, GDT_Float32, opts);
    CSLDestroy(opts);
    const double gt[6] = {139.0, 0.0001, 0, 36.0, 0, -0.0001};
    ds->SetGeoTransform(const_cast<double*>(gt));
    ds->GetRasterBand(1)->SetNoDataValue(std::nan(""));
    if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, N, N, band.data(), N, N, GDT_Float32, 0, 0, nullptr) != CE_None)
      std::abort();
    // Closing flushes the data to disk, so the path is registered only once the file is complete.
    GDALClose(GDALDataset::ToHandle(ds));
    // Skips the 9 characters of "20200101_" and keeps the second date, 20200102 for k = 0.
    slot->dates.insert(name.mid(9, 8), path);
  }
  return *slot;
}

// Pairs are latitude, then longitude. The offsets stay below 0.2 degrees, the raster's extent
// (2000 pixels of 0.0001), so the points fall inside it.
std::vector<std::pair<double, double>> locations(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 0.2);
  std::vector<std::pair<double, double>> out;
  for (int i = 0; i < n; ++i) out.push_back({36.0 - u(rng), 139.0 + u(rng)});
  return out;
}

void BM_click_warm(benchmark::State& st) {
  SeriesReader r(folder(st.range(0)).dates);
  // This untimed read takes the first-use cost out of the loop.
  r.read(35.95, 139.05);
  const auto where = locations(1000, 1);
  size_t i = 0;
  for (auto _ : st) {
    const auto& w = where[i++ % where.size()];
    benchmark::DoNotOptimize(r.read(w.first, w.second));
  }
}

void BM_click_cold(benchmark::State& st) {
  const auto& f = folder(st.range(0));
  const auto where = locations(1000, 2);
  size_t i = 0;
  for (auto _ : st) {
    // Construction and destruction are both timed. The operating system's page cache is not
    // dropped, so cold refers to the reader only.
    SeriesReader r(f.dates);
    benchmark::DoNotOptimize(r.read(where[i % where.size()].first, where[i % where.size()].second));
    ++i;
  }
}

void BM_csv100_cold(benchmark::State& st) {
  const auto& f = folder(st.range(0));
  unsigned seed = 3;
  for (auto _ : st) {
    SeriesReader r(f.dates);
    // A new seed per iteration gives fresh points; drawing them is timed too.
    benchmark::DoNotOptimize(r.read_many(locations(100, seed++)));
  }
}

// One location, each file opened and its whole band read for the one value.
void BM_click_whole_band_per_value(benchmark::State& st) {
  const auto& f = folder(st.range(0));
  std::vector<float> band(size_t(N) * N);
  for (auto _ : st) {
    double sum = 0;
    for (const QString& path : f.dates) {
      GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.toUtf8().constData(), GA_ReadOnly));
      if (ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, N, N, band.data(), N, N, GDT_Float32, 0, 0, nullptr) != CE_None)
        std::abort();
      // Row 500, column 500 is the one value kept out of the 16 MB read per file.
      sum += band[size_t(500) * N + 500];
      GDALClose(GDALDataset::ToHandle(ds));
    }
    benchmark::DoNotOptimize(sum);
  }
}

SeriesValues noisy_series(int dates, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, 0.5);
  SeriesValues v;
  // Gaps fall at k = 5, 22, 39, 56, 73 and 90, whatever the seed, so all series of equal length
  // miss the same dates.
  for (int k = 0; k < dates; ++k) v.push_back(k % 17 == 5 ? std::nullopt : std::optional<double>(0.03 * k + n(rng)));
  return v;
}

std::vector<double> dates_ms(int dates) {
  std::vector<double> x;
  for (int k = 0; k < dates; ++k)
    x.push_back(double(QDate(2020, 1, 2).addDays(k * 6).startOfDay().toMSecsSinceEpoch()));
  return x;
}

void BM_trend_fit_100_dates(benchmark::State& st) {
  const auto x = dates_ms(100);
  const auto v = noisy_series(100, 4);
  for (auto _ : st) benchmark::DoNotOptimize(fit_trend(x, v));
}

void BM_csv_100x100_relative(benchmark::State& st) {
  const auto x = dates_ms(100);
  const SeriesValues ref = noisy_series(100, 5);
  QList<ExportSeries> series;
  // Seeds 6 to 105 differ from the reference's 5, so no series shares its noise.
  for (int i = 0; i < 100; ++i)
    series.append({35.0 + i * 1e-4, 139.0 + i * 1e-4, QStringLiteral("地点%1").arg(i + 1), x,
                   relative_series(noisy_series(100, 6 + unsigned(i)), ref)});
  for (auto _ : st) {
    const QByteArray bytes = format_export_csv(build_export_rows(series), reference_value_header("地点1"));
    benchmark::DoNotOptimize(bytes.size());
  }
}

}  // namespace

BENCHMARK(BM_trend_fit_100_dates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_csv_100x100_relative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_click_warm)->ArgName("tiled")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_click_cold)->ArgName("tiled")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_csv100_cold)->ArgName("tiled")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
// Each iteration reads about 1.6 GB, hence the fixed count of two.
BENCHMARK(BM_click_whole_band_per_value)
    ->ArgName("tiled")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
