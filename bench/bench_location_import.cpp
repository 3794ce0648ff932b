// LIBS: mirelo_locations_widgets mirelo_testsupport
// Importing a location CSV into a viewer with a time-series layer of 20 dates (200 × 200 float32):
// the time from choosing the file until every location is registered, pinned and charted, the RSS
// that the import adds, and how long the event loop goes unserved meanwhile (the longest gap
// between two ticks of a 5 ms timer). Then a close request of the viewer in the middle of an import:
// how long until it is answered and the viewer's locations are gone.
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "location_registration_controller.h"
#include "scripted_dialogs.h"
#include "tifdata.h"
#include "time_series_window.h"

#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

using namespace geotiff_fixtures;

namespace {

constexpr int DATES = 20;
const Grid GRID = Grid{}.resized(200, 200);

struct DataFolder {
  QTemporaryDir dir;
  QString first;
};

const DataFolder& data_folder() {
  static std::unique_ptr<DataFolder> f;
  if (f) return *f;
  f = std::make_unique<DataFolder>();
  for (int k = 0; k < DATES; ++k) {
    const QString p = write_single(
        f->dir.path(), ts_name("20230101", QDate(2023, 2, 1).addDays(6 * k).toString("yyyyMMdd")), GRID, ramp(GRID, k));
    if (k == 0) f->first = p;
  }
  return *f;
}

// `rows` distinct locations on the raster, one per pixel centre (row-major).
QString csv_file(int rows) {
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("l%1.csv").arg(rows));
  if (QFile::exists(path)) return path;
  QByteArray body = "緯度,経度,地点名\n";
  for (int i = 0; i < rows; ++i) {
    const int r = (i / GRID.cols) % GRID.rows, c = i % GRID.cols;
    // Beyond one location per pixel the coordinates move by a tenth of a pixel per round.
    const double shift = 0.0001 * (i / (GRID.rows * GRID.cols));
    body += QByteArray::number(36.0 - 0.001 * (r + 0.5) - shift, 'f', 7) + ',' +
            QByteArray::number(139.0 + 0.001 * (c + 0.5) + shift, 'f', 7) + ",p" + QByteArray::number(i) + '\n';
  }
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size()) std::abort();
  return path;
}

double rss_mb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return 0;
}

struct Rig {
  QWidget window;
  ImageViewer* canvas = new ImageViewer(&window);
  QStatusBar* status = new QStatusBar(&window);
  QAction* pin = new QAction(&window);
  TifData tif;
  LocationRegistrationController* ctrl;
  Rig() {
    tif.load_phase(data_folder().first);
    tif.prepare_data();
    ctrl = new LocationRegistrationController(
        &window, canvas, {[this] { return tif.has_render(); }, [this] { return tif.aff; }, [] { return 1.0; }}, status,
        pin);
    ctrl->set_datadir(data_folder().first);
  }
  ~Rig() {
    if (ctrl && ctrl->chart_window()) ctrl->chart_window()->set_die_silent(true);
    delete ctrl;
  }
  bool done(int rows) const {
    if (ctrl->importing()) return false;
    if (rows > LocationModel::MAX_LOCATIONS) return true;  // refused
    return ctrl->model()->size() == rows && ctrl->chart_window() && ctrl->chart_window()->series_ready();
  }
};

// The longest time the event loop went without serving a 5 ms timer.
struct GapMeter {
  QTimer timer;
  QElapsedTimer since;
  qint64 worst = 0;
  GapMeter() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] { worst = std::max(worst, since.restart()); });
    since.start();
    timer.start();
  }
};

void BM_csv_import(benchmark::State& st) {
  const int rows = int(st.range(0));
  const QString path = csv_file(rows);
  data_folder();
  double growth = 0, gap = 0;
  for (auto _ : st) {
    ScopedDialogs d;
    d->push_file(FileDialogAnswer{{path}, {}});
    d->push_button(QMessageBox::Ok);  // the box that refuses a file above the limit
    const double before = rss_mb();
    Rig rig;
    GapMeter meter;
    QElapsedTimer t;
    t.start();
    rig.ctrl->add_locations_by_csv();
    while (!rig.done(rows)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();  // the coalesced pin redraw and chart refresh
    // and the chart window painted once with every series.
    if (rig.ctrl->chart_window()) rig.ctrl->chart_window()->repaint();
    st.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    const int expected = rows > LocationModel::MAX_LOCATIONS ? 0 : rows;
    if (rig.ctrl->model()->size() != expected || rig.ctrl->overlay().item_count() != expected)
      st.SkipWithError("incomplete");
    growth = std::max(growth, rss_mb() - before);
    gap = std::max(gap, double(meter.worst));
  }
  st.counters["rss_growth_MB"] = growth;
  st.counters["max_event_gap_ms"] = gap;
}

// A close request of the viewer `delay_ms` after the import began.
void BM_close_during_import(benchmark::State& st) {
  const int rows = int(st.range(0));
  const int delay_ms = int(st.range(1));
  const QString path = csv_file(rows);
  data_folder();
  double worst = 0;
  for (auto _ : st) {
    ScopedDialogs d;
    d->push_file(FileDialogAnswer{{path}, {}});
    auto rig = std::make_unique<Rig>();
    QElapsedTimer asked;
    qint64 answered = -1;
    // The viewer takes its controller (and so the chart and the import) with it when it closes.
    QTimer::singleShot(delay_ms, [&] {
      asked.start();
      QTimer::singleShot(0, [&] {
        rig.reset();
        answered = asked.nsecsElapsed();
      });
    });
    rig->ctrl->add_locations_by_csv();
    while (answered < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    st.SetIterationTime(double(answered) / 1e9);
    worst = std::max(worst, double(answered) / 1e6);
  }
  st.counters["close_answered_ms"] = worst;
}

}  // namespace

// 10 000 is the most a viewer accepts; 100 000 rows are refused after the background read.
BENCHMARK(BM_csv_import)
    ->Arg(250)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_close_during_import)
    ->Args({1000, 20})
    ->Args({1000, 300})
    ->Args({1000, 800})
    ->Args({1000, 15000})  // after the whole import: 2000 series in the chart
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
