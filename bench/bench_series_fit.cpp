// LIBS: mirelo_locations
// The models of the chart: 100 series of 100 dates (12 days apart, a few dates without a value)
// fitted with each model — linear, linear with annual and semi-annual terms, and that with a step.
// Goal: every model of all 100 series within 50 ms.
#include "series_model_fit.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int SERIES = 100;
constexpr int DATES = 100;
constexpr double DAY_MS = 86400000.0;
constexpr double START_MS = 1514937600000.0;  // 2018-01-03

struct Stack {
  std::vector<double> x;
  std::vector<SeriesValues> series;
  Stack() {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 0.3);
    for (int i = 0; i < DATES; ++i) x.push_back(START_MS + i * 12 * DAY_MS);
    for (int s = 0; s < SERIES; ++s) {
      SeriesValues v;
      for (int i = 0; i < DATES; ++i) {
        const double t = ms_to_years(x[size_t(i)]);
        v.push_back(i % 17 == 5 ? std::nullopt
                                : std::optional<double>(-0.02 * s * t + std::sin(2 * M_PI * t) + noise(rng)));
      }
      series.push_back(std::move(v));
    }
  }
};

void fit_all(benchmark::State& state, SeriesModelSpec spec) {
  static const Stack stack;
  for (auto _ : state) {
    double sum = 0;
    for (const SeriesValues& v : stack.series) sum += fit_series_model(stack.x, v, spec).velocity();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * SERIES);
}

void BM_fit_100x100_linear(benchmark::State& state) {
  fit_all(state, {SeriesModelKind::Linear, std::nullopt});
}
void BM_fit_100x100_seasonal(benchmark::State& state) {
  fit_all(state, {SeriesModelKind::Seasonal, std::nullopt});
}
void BM_fit_100x100_seasonal_step(benchmark::State& state) {
  fit_all(state, {SeriesModelKind::Seasonal, START_MS + 500 * DAY_MS});
}

}  // namespace

BENCHMARK(BM_fit_100x100_linear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fit_100x100_seasonal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fit_100x100_seasonal_step)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
