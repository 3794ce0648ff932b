// LIBS: mirelo_viewer
//
// The colour scale of a window's active layer on a loaded 8000 × 8000 float32 unwrapped phase:
//   - the first automatic range of the layer (one parallel min/max scan of the loaded band, its
//     CPU time summed over the threads; the band is the one in memory, no file is read);
//   - the refresh sequence after a switch of the layer panel with the automatic range cached
//     (click title, layer key, colour bar, re-rendering), and the re-rendering alone with the same
//     options, so that the refresh's own cost is the difference of the two (and, measured
//     directly, the refresh without its re-rendering).

#include "color_bar.h"
#include "path_utils.h"
#include "special_menu.h"
#include "tifdata.h"
#include "colour_scale_rule.h"
#include "layer_document.h"
#include "viewer.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QDir>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace {

constexpr int N = 8000;

// The layer's file, written once: a smooth bump with noise, georeferenced near 139° E, 36° N.
QString write_layer() {
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("unw_20230105-20230212.data.geo.tif"));
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.toUtf8().constData(), N, N, 1, GDT_Float32, nullptr);
  if (!ds) std::abort();
  double gt[6] = {139.0, 0.0001, 0, 36.0, 0, -0.0001};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  ds->SetSpatialRef(&srs);
  ds->GetRasterBand(1)->SetNoDataValue(-9999.0);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> row(static_cast<size_t>(N));
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      const double dx = (c - N * 0.4) / N, dy = (r - N * 0.6) / N;
      row[size_t(c)] = float(20.0 * std::exp(-(dx * dx + dy * dy) * 8.0) + noise(rng));
    }
    if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, r, N, 1, row.data(), N, 1, GDT_Float32, 0, 0) != CE_None)
      std::abort();
  }
  GDALClose(ds);
  return path;
}

// A window that has loaded the layer.
Viewer& window() {
  static Viewer* v = [] {
    QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
    o.insert(QStringLiteral("tilesize"), QStringLiteral("256"));
    // A fixed proxy: the window's tile worker makes its session without discovery and, never
    // told that the server is reachable, fetches nothing.
    const QJsonObject proxy{{QStringLiteral("http"), QStringLiteral("http://127.0.0.1:9")},
                            {QStringLiteral("https"), QStringLiteral("http://127.0.0.1:9")}};
    o.insert(QStringLiteral("proxies"),
             QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("HTTP")}, {QStringLiteral("HTTP"), proxy}});
    auto* w = new Viewer(nullptr, 0, SystemSettings(o), default_settings());
    w->load_drop(write_layer());
    if (w->layers().phspath.isEmpty()) std::abort();
    return w;
  }();
  return *v;
}

const QString& path() {
  static const QString p = window().layers().phspath;
  return p;
}

void BM_first_automatic_range(benchmark::State& state) {
  Viewer& v = window();
  for (auto _ : state) {
    // What the window's first request reads: the phase-like layer already in memory.
    auto r = colour_scale_rule::layers_automatic_range(v.layers(), path(), QStringLiteral("unw"));
    if (!r) state.SkipWithError("no range");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_first_automatic_range)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The colour bar's part of a refresh: which layer and row, the scale range (cached automatic range)
// and the colour bar itself.
std::pair<SettingRowValues, std::pair<double, double>> refresh_bar(Viewer& v) {
  const ColourScaleTarget t = resolve_colour_scale({true, false}, v.layers());
  const QString key = t.layer_key.value_or(QString());
  const SettingRowValues rs = *v.colour_scale().effective_row(key);
  const auto range = colour_scale_rule::scale_range(key, rs, v.automatic_range(t.image_path.value_or(QString()), key));
  ColorBar* bar = v.widgets().colorbar;
  bar->set_click_title(t.image_path.value_or(QString()));
  bar->set_palette(rs.palette);
  bar->set_reversed(rs.reversed);
  bar->set_scale_range(range.first, range.second, QStringLiteral("cm"));
  return {rs, range};
}

RenderOptions options_of(const SettingRowValues& rs, std::pair<double, double> range) {
  RenderOptions o;
  o.palette_name = rs.palette;
  o.reversed = rs.reversed;
  o.doubled = rs.doubled;
  o.min_value = range.first;
  o.max_value = range.second;
  return o;
}

void BM_refresh_after_switch(benchmark::State& state) {
  Viewer& v = window();
  v.automatic_range(path(), QStringLiteral("unw"));  // cached, as after the load
  for (auto _ : state) {
    const auto [rs, range] = refresh_bar(v);
    v.document()->render(options_of(rs, range));
  }
  if (!v.widgets().colorbar->is_scale_enabled() || v.active_layer_key() != QStringLiteral("unw"))
    state.SkipWithError("the refresh did not reach the scale");
}
BENCHMARK(BM_refresh_after_switch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Everything the refresh does except the re-rendering: click title, key, row, scale range (cached
// automatic range) and the colour bar.
void BM_refresh_without_rerender(benchmark::State& state) {
  Viewer& v = window();
  v.automatic_range(path(), QStringLiteral("unw"));
  for (auto _ : state) benchmark::DoNotOptimize(refresh_bar(v));
}
BENCHMARK(BM_refresh_without_rerender)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_rerender_alone(benchmark::State& state) {
  Viewer& v = window();
  const SettingRowValues rs = *v.colour_scale().common().row(QStringLiteral("unw"));
  const std::pair<double, double> range{v.widgets().colorbar->scale_min(), v.widgets().colorbar->scale_max()};
  for (auto _ : state) v.document()->render(options_of(rs, range));
}
BENCHMARK(BM_rerender_alone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The shipped palettes: of the checkout, or of the resource folder named as the tests name it.
  const QString rc = qEnvironmentVariable("MIRELO_RESOURCE_DIR", QStringLiteral(MIRELO_SOURCE_DIR "/resources"));
  path_utils::set_bases(rc, QDir::tempPath() + QStringLiteral("/mirelo_bench_user"));
  init_colors();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
