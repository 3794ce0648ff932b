// LIBS: mirelo_viewer
//
// The colour scale of a window's active layer on a loaded 8000 × 8000 float32 unwrapped phase:
//   - the first automatic range of the layer (one parallel min/max scan of the loaded band, its
//     CPU time summed over the threads; no file is read: the path does not even exist);
//   - the refresh sequence after a switch of the layer panel with the automatic range cached
//     (click title, layer key, colour bar, re-rendering), and the re-rendering alone with the same
//     options, so that the refresh's own cost is the difference of the two (and, measured
//     directly, the refresh without its re-rendering).

#include "color_bar.h"
#include "path_utils.h"
#include "special_menu.h"
#include "tifdata.h"
#include "colour_scale_rule.h"
#include "viewer.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

constexpr int N = 8000;
const QString PATH = QStringLiteral("/nonexistent/unw_20230105-20230212.data.geo.tif");

// A window holding the layer as a load would leave it (without reading a file).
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
    std::vector<float> values(size_t(N) * N);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        const double dx = (c - N * 0.4) / N, dy = (r - N * 0.6) / N;
        values[size_t(r) * N + c] = float(20.0 * std::exp(-(dx * dx + dy * dy) * 8.0) + noise(rng));
      }
    w->tifdata.oth = RasterBand::from_floats(N, N, std::move(values), -9999.0);
    w->tifdata.phsfilt = FileFilter::UNW;
    w->tifdata.phspath = PATH;
    w->tifdata.aff = GeoTransform{0.0001, 0, 139.0, 0, -0.0001, 36.0};
    w->tifdata.shp = {N, N};
    w->tifdata.prepare_data();
    w->_last_phase_path = PATH;
    w->menu1->set_phase_label(PATH);
    return w;
  }();
  return *v;
}

void BM_first_automatic_range(benchmark::State& state) {
  Viewer& v = window();
  for (auto _ : state) {
    // What the window's first request reads: the phase-like layer already in memory.
    auto r = colour_scale_rule::layers_automatic_range(v.tifdata, PATH, QStringLiteral("unw"));
    if (!r) state.SkipWithError("no range");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_first_automatic_range)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_refresh_after_switch(benchmark::State& state) {
  Viewer& v = window();
  v._current_image_minmax(PATH, QStringLiteral("unw"));  // cached, as after the load
  for (auto _ : state) {
    v._sync_colorbar_click_title();
    v._sync_active_layer_key();
    v._apply_effective_colorbar_for_active();
  }
  if (!v.colorbar->is_scale_enabled() || v.current_layer_key != QStringLiteral("unw"))
    state.SkipWithError("the refresh did not reach the scale");
}
BENCHMARK(BM_refresh_after_switch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Everything the refresh does except the re-rendering: click title, key, row, scale range (cached
// automatic range) and the colour bar.
void BM_refresh_without_rerender(benchmark::State& state) {
  Viewer& v = window();
  v._current_image_minmax(PATH, QStringLiteral("unw"));
  for (auto _ : state) {
    v._sync_colorbar_click_title();
    v._sync_active_layer_key();
    const auto rs = v._effective_row_values(v.current_layer_key);
    const auto range = v._effective_scale_range(*rs);
    v._apply_colorbar_widget(*rs, v._effective_unit_for_layer_key(v.current_layer_key), range);
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_refresh_without_rerender)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_rerender_alone(benchmark::State& state) {
  Viewer& v = window();
  const SettingRowValues rs = *v.colour_scale().common().row(QStringLiteral("unw"));
  RenderOptions o;
  o.palette_name = rs.palette;
  o.reversed = rs.reversed;
  o.min_value = v.colorbar->scale_min();
  o.max_value = v.colorbar->scale_max();
  for (auto _ : state) v.tifdata.prepare_data(o);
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
