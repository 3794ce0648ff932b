// LIBS: mirelo_viewer
// Cost of placing and blending one display tile on the canvas at the default tile size: every
// composition pass does this for each tile of the band around the viewport.
#include "image_viewer.h"

#include <QApplication>
#include <QColor>
#include <QImage>

#include <benchmark/benchmark.h>

namespace {

constexpr int TILE = 2048;

// Left 60 % layer, the rest no-data, as at the edge of a raster.
QImage layer_tile() {
  QImage img(TILE, TILE, QImage::Format_RGBA8888);
  img.fill(QColor(0, 0, 0, 0));
  for (int y = 0; y < TILE; ++y) {
    auto* px = img.scanLine(y);
    for (int x = 0; x < TILE * 6 / 10; ++x) {
      px[4 * x] = static_cast<uchar>(x);
      px[4 * x + 1] = static_cast<uchar>(y);
      px[4 * x + 2] = 128;
      px[4 * x + 3] = 255;
    }
  }
  return img;
}

QImage map_tile() {
  QImage img(TILE, TILE, QImage::Format_RGBA8888);
  img.fill(QColor(230, 220, 200));
  return img;
}

void BM_add_layer_tile(benchmark::State& state) {
  ImageViewer v;
  const QImage tile = layer_tile();
  for (auto _ : state) {
    v.clear_images();
    v.add_image(tile, 0, 0);
  }
}
BENCHMARK(BM_add_layer_tile)->Unit(benchmark::kMillisecond);

void BM_mod_image(benchmark::State& state) {
  ImageViewer v;
  v.add_image(layer_tile(), 0, 0);
  const QImage map = map_tile();
  const bool mult = state.range(0) != 0;
  for (auto _ : state) v.mod_image(map, 0, 0, mult, true);
  state.SetLabel(mult ? "multiply" : "underlay");
}
BENCHMARK(BM_mod_image)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_clear_orvel(benchmark::State& state) {
  ImageViewer v;
  v.add_image(layer_tile(), 0, 0);
  const QImage map = map_tile();
  for (auto _ : state) {
    state.PauseTiming();
    v.mod_image(map, 0, 0, true, true);
    state.ResumeTiming();
    v.clear_orvel();
  }
}
// Each iteration sets up a blended tile untimed (far longer than the timed part): a fixed count
// keeps the run short.
BENCHMARK(BM_clear_orvel)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
