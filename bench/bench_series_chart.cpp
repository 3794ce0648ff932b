// LIBS: mirelo_locations_widgets mirelo_testsupport
// The time-series chart window over a stack of 100 dates (500 × 500 float32, DEFLATE): with 1 000
// and 10 000 locations, the time from registering them until every value is read and the chart has
// been painted once, with the RSS that adds; then, on the finished chart, one repaint, one hover
// answer (the nearest point to a pointer position) and closing the window; and the figure of 100
// series at 16 × 10 cm and 300 dpi. Run pinned to two
// cores (taskset -c 0,1) for figures that compare.
#include "geotiff_fixtures.h"
#include "time_series_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <gdal_priv.h>

#include <memory>

using namespace geotiff_fixtures;

namespace {

constexpr int DATES = 100;
const Grid GRID = Grid{}.resized(500, 500);

struct Stack {
  QTemporaryDir dir;
  QString first;
};

const Stack& stack() {
  static std::unique_ptr<Stack> s;
  if (s) return *s;
  s = std::make_unique<Stack>();
  GDALAllRegister();
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  QTemporaryDir plain;
  for (int k = 0; k < DATES; ++k) {
    const QString name = ts_name("20200101", QDate(2020, 1, 2).addDays(6 * k).toString("yyyyMMdd"));
    const QString p = write_single(plain.path(), name, GRID, ramp(GRID, 0.1 * k));
    // Stored as the products are: DEFLATE.
    GDALDataset* src = GDALDataset::FromHandle(GDALOpen(p.toUtf8().constData(), GA_ReadOnly));
    char** opts = CSLSetNameValue(nullptr, "COMPRESS", "DEFLATE");
    const QString out = s->dir.filePath(name);
    GDALDataset* dst = gtiff->CreateCopy(out.toUtf8().constData(), src, FALSE, opts, nullptr, nullptr);
    CSLDestroy(opts);
    if (!dst) std::abort();
    GDALClose(GDALDataset::ToHandle(dst));
    GDALClose(GDALDataset::ToHandle(src));
    if (k == 0) s->first = out;
  }
  return *s;
}

QList<CsvLocation> rows(int n) {
  QList<CsvLocation> out;
  for (int i = 0; i < n; ++i) {
    const int r = (i * 7) % GRID.rows, c = (i * 13) % GRID.cols;
    const double shift = 0.00001 * (i / GRID.rows);
    out.append({36.0 - 0.001 * (r + 0.5) - shift, 139.0 + 0.001 * (c + 0.5) + shift, QStringLiteral("p%1").arg(i)});
  }
  return out;
}

double rss_mb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return 0;
}

void BM_chart(benchmark::State& st) {
  const int n = int(st.range(0));
  const Stack& s = stack();
  const QList<CsvLocation> locations = rows(n);
  double growth = 0, repaint_ms = 0, hover_ms = 0, close_ms = 0;
  for (auto _ : st) {
    const double before = rss_mb();
    LocationModel model;
    model.set_data_dir(QFileInfo(s.first).absolutePath());
    model.set_main_data_path(s.first);
    QElapsedTimer t;
    t.start();
    auto* w = new TimeSeriesWindow(model);
    w->set_die_silent(true);
    w->resize(1200, 700);
    w->show();
    model.add_locations(locations);
    while (!w->series_ready()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    w->chart()->repaint();
    st.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    if (w->series().ids().size() != n) st.SkipWithError("incomplete");
    growth = std::max(growth, rss_mb() - before);

    QElapsedTimer r;
    r.start();
    w->chart()->repaint();
    repaint_ms = double(r.nsecsElapsed()) / 1e6;
    const QPointF at = w->chart()->plot_area().center();
    r.restart();
    QMouseEvent move(QEvent::MouseMove, at, w->chart()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w->chart(), &move);
    hover_ms = double(r.nsecsElapsed()) / 1e6;
    r.restart();
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    close_ms = double(r.nsecsElapsed()) / 1e6;
  }
  st.counters["rss_growth_MB"] = growth;
  st.counters["repaint_ms"] = repaint_ms;
  st.counters["hover_ms"] = hover_ms;
  st.counters["close_ms"] = close_ms;
}

// The figure of 16 × 10 cm at 300 dpi with `range(0)` series and the legend inside.
void BM_figure(benchmark::State& st) {
  const int n = int(st.range(0));
  const Stack& s = stack();
  LocationModel model;
  model.set_data_dir(QFileInfo(s.first).absolutePath());
  TimeSeriesWindow w(model);
  w.set_die_silent(true);
  model.add_locations(rows(n));
  while (!w.series_ready()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ChartFigureOptions o = w.figure_options();
  o.title = w.default_figure_title();
  for (auto _ : st) benchmark::DoNotOptimize(w.render_chart_figure(o));
}

}  // namespace

BENCHMARK(BM_figure)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chart)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
