// LIBS: mirelo_raster
// Decoding one float32 band whole, as a layer load does: RasterBand::read against the same read into
// a zero-filled std::vector (what a plain resize costs before GDAL overwrites every sample).
#include <benchmark/benchmark.h>
#include <gdal_priv.h>

#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include "raster_band.h"

namespace {

struct Fixture {
  QTemporaryDir dir;
  QByteArray path;
  explicit Fixture(int n) {
    GDALAllRegister();
    path = dir.filePath(QStringLiteral("band.tif")).toUtf8();
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = drv->Create(path.constData(), n, n, 1, GDT_Float32, nullptr);
    std::vector<float> row(static_cast<size_t>(n));
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) row[size_t(x)] = float(x ^ y) * 0.001f;
      if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, y, n, 1, row.data(), n, 1, GDT_Float32, 0, 0) != CE_None)
        std::fprintf(stderr, "fixture write failed\n");
    }
    GDALClose(ds);
    // One read first, so that both variants measure decoding from GDAL's block cache, not the
    // first fetch from the disk.
    GDALDataset* rd = GDALDataset::Open(path.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    std::vector<float> all(static_cast<size_t>(n) * static_cast<size_t>(n));
    if (rd->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, n, n, all.data(), n, n, GDT_Float32, 0, 0) != CE_None)
      std::fprintf(stderr, "fixture read failed\n");
    GDALClose(rd);
  }
};

Fixture& fixture(int n) {
  static Fixture f2000(2000), f4000(4000);
  return n == 2000 ? f2000 : f4000;
}

void BM_band_read(benchmark::State& st) {
  const int n = int(st.range(0));
  Fixture& f = fixture(n);
  GDALDataset* ds = GDALDataset::Open(f.path.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
  for (auto _ : st) {
    auto b = RasterBand::read(ds->GetRasterBand(1));
    if (!b) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(b);
  }
  GDALClose(ds);
  st.SetBytesProcessed(int64_t(st.iterations()) * n * n * 4);
}

void BM_band_read_zero_filled(benchmark::State& st) {
  const int n = int(st.range(0));
  Fixture& f = fixture(n);
  GDALDataset* ds = GDALDataset::Open(f.path.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
  for (auto _ : st) {
    std::vector<float> v(static_cast<size_t>(n) * static_cast<size_t>(n));
    if (ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, n, n, v.data(), n, n, GDT_Float32, 0, 0) != CE_None)
      st.SkipWithError("read failed");
    benchmark::DoNotOptimize(v.data());
  }
  GDALClose(ds);
  st.SetBytesProcessed(int64_t(st.iterations()) * n * n * 4);
}

}  // namespace

BENCHMARK(BM_band_read)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_band_read_zero_filled)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
