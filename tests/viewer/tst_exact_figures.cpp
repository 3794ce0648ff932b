// The first picture of a file too large to read whole comes at once, drawn with figures of a sample
// of it (the amplitude's mean, the value layer's range); the exact figures are computed on the work
// pool with a mark in the status bar, and the window then draws exactly what the whole-band path
// draws. Closing the window, loading another file or stepping to another date while a pass runs
// stops what is no longer wanted, and a save never holds a provisional picture.
#include "exact_figures.h"
#include "geotiff_fixtures.h"
#include "layer_document.h"
#include "navigation_helpers.h"
#include "path_utils.h"
#include "region_save.h"
#include "save_folder.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace geotiff_fixtures;
using render_kernels::Figure;

namespace {

const QString THIS_WINDOW = QStringLiteral("既存ウィンドウで読込");

// Passes that wait at their start until the test opens the gate (reporting progress meanwhile, so
// that a stop reaches them), then make the figure. A bound turns a broken stop into a failure
// instead of a hang.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  QList<Figure> started;
  int stopped = 0;

  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  int begun() {
    std::lock_guard l(m);
    return int(started.size());
  }
  int begun(Figure f) {
    std::lock_guard l(m);
    return int(started.count(f));
  }
  int ended_by_stop() {
    std::lock_guard l(m);
    return stopped;
  }
};

ExactFigures::Pass held_by(const std::shared_ptr<Gate>& g) {
  return [g](const RasterBand& band, Figure f, const render_kernels::Progress& progress) {
    {
      std::lock_guard l(g->m);
      g->started.push_back(f);
    }
    const QDeadlineTimer bound(30000);
    for (;;) {
      {
        std::unique_lock l(g->m);
        if (g->cv.wait_for(l, std::chrono::milliseconds(5), [&] { return g->open; })) break;
      }
      if (!progress(0.5)) {
        std::lock_guard l(g->m);
        ++g->stopped;
        return false;
      }
      if (bound.hasExpired()) return false;
    }
    return render_kernels::compute_figure(band, f, progress);
  };
}

// Amplitudes with a bright corner (the sample's mean is not the band's), phases over a cycle.
std::vector<double> amplitudes(const Grid& g, double scale) {
  std::vector<double> v(g.size());
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c)
      v[size_t(r) * size_t(g.cols) + size_t(c)] = scale * (1 + (r * 7 + c * 3) % 50 + (r < 40 && c < 40 ? 900 : 0));
  return v;
}
std::vector<double> phases(const Grid& g, double shift) {
  std::vector<double> v(g.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::remainder(0.013 * double(i) + shift, 6.283185307179586);
  return v;
}

QLabel* mark(const Viewer& v) {
  return v.findChild<QLabel*>(QStringLiteral("figures_progress"));
}

// Shows the stack's date of the file at `path`, as a step of the date control does.
bool show_file(Viewer& v, const QString& path) {
  const LayerDocument* doc = v.document();
  for (int i = 0; i < doc->date_count(); ++i)
    if (QFileInfo(doc->path_at(i)) == QFileInfo(path)) return v.show_date(doc->date_at(i));
  return false;
}

}  // namespace

class TstExactFigures : public QObject {
  Q_OBJECT

  QTemporaryDir _user;
  QTemporaryDir _data;
  const Grid _grid = Grid{}.resized(300, 420);
  QString _dif, _dif2, _unw, _velocity;
  QStringList _dates;

  // A window whose passes wait for `gate` (none: the real passes).
  static std::unique_ptr<Viewer> window(const std::shared_ptr<Gate>& gate = nullptr) {
    auto v = std::make_unique<Viewer>(nullptr, 0, nav_test::offline_settings());
    if (gate) v->findChild<ExactFigures*>()->set_pass(held_by(gate));
    v->show();
    return v;
  }
  // Drops `path` on the window; `windowed` reads its bands windowed whatever their size.
  static void drop(Viewer& v, const QString& path, bool windowed) {
    if (windowed) TifData::set_band_memory_budget(0);
    v.dropped_file(path);
    TifData::set_band_memory_budget(std::nullopt);
  }
  static void finish(std::unique_ptr<Viewer>& v) {
    v->set_die_silent(true);
    v->delete_();
    v.reset();
  }

 private slots:
  void initTestCase() {
    QVERIFY(_user.isValid() && _data.isValid());
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    // One pool thread beside the GUI thread, as on the two-core machines the viewer meets.
    WorkPool::set_shared_concurrency(2);
    const QDir d(_data.path());
    for (const char* sub : {"dif", "dif2", "unw", "velocity", "stack"}) QVERIFY(d.mkpath(QString::fromLatin1(sub)));
    _dif = write_dif(d.filePath("dif"), _grid, amplitudes(_grid, 1), phases(_grid, 0));
    _dif2 = write_dif(d.filePath("dif2"), _grid, amplitudes(_grid, 3), phases(_grid, 1),
                      dif_name(QStringLiteral("20230301"), QStringLiteral("20230313")));
    QVERIFY(!write_dif(d.filePath("unw"), _grid, amplitudes(_grid, 2), phases(_grid, 2)).isEmpty());
    _unw = write_single(d.filePath("unw"), unw_name(), _grid, phases(_grid, 0.5));
    std::vector<double> vel = phases(_grid, 0.3);
    for (double& x : vel) x *= 40;
    _velocity = write_single(d.filePath("velocity"), velocity_name(QStringLiteral("ar")), _grid, vel);
    QVERIFY(!write_dif(d.filePath("stack"), _grid, amplitudes(_grid, 1), phases(_grid, 0)).isEmpty());
    for (int k = 0; k < 2; ++k) {
      std::vector<double> cm = phases(_grid, k);
      for (double& x : cm) x *= 3 + k;
      _dates << write_single(d.filePath("stack"), ts_name("20230101", k ? "20230125" : "20230113"), _grid, cm);
    }
    for (const QString& p : {_dif, _dif2, _unw, _velocity, _dates[0], _dates[1]}) QVERIFY(!p.isEmpty());
  }
  void cleanupTestCase() { WorkPool::set_shared_concurrency(WorkPool::default_concurrency()); }
  void cleanup() { TifData::set_band_memory_budget(std::nullopt); }

  void provisional_first_then_exact_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("windowed");
    QTest::addColumn<bool>("mean_provisional");
    QTest::addColumn<QString>("mark_text");
    QTest::newRow("interferogram, windowed") << "dif" << true << true << "明るさを計算中… ";
    QTest::newRow("unwrapped phase over an interferogram, windowed") << "unw" << true << true << "明るさを計算中… ";
    QTest::newRow("velocity alone, windowed") << "velocity" << true << false << "色の範囲を計算中… ";
    QTest::newRow("interferogram, read whole") << "dif" << false << false << "";
  }
  void provisional_first_then_exact() {
    QFETCH(QString, file);
    QFETCH(bool, windowed);
    QFETCH(bool, mean_provisional);
    QFETCH(QString, mark_text);
    const QString path = file == QLatin1String("dif") ? _dif : file == QLatin1String("unw") ? _unw : _velocity;
    ScopedDialogs d;
    auto whole = window();
    if (file != QLatin1String("velocity")) d->push_button(QMessageBox::Yes);  // the other layer too
    drop(*whole, path, false);
    QVERIFY(whole->layers().has_render());
    const QImage want = whole->get_tif_orvel().first;

    auto gate = std::make_shared<Gate>();
    auto v = window(gate);
    if (file != QLatin1String("velocity")) d->push_button(QMessageBox::Yes);
    drop(*v, path, windowed);
    QCOMPARE(d->pending(), 0);
    QVERIFY(v->layers().has_render());
    QCOMPARE(v->layers().provisional(), mean_provisional);
    if (!windowed) {
      // A file read whole has its figures at once: no provisional state, no mark, no pass.
      QVERIFY(mark(*v)->isHidden());
      QVERIFY(v->layers().pending_figures().empty());
      QCOMPARE(v->get_tif_orvel().first, want);
      QCOMPARE(gate->begun(), 0);
      finish(v);
      finish(whole);
      return;
    }
    QVERIFY(!mark(*v)->isHidden());
    QVERIFY2(mark(*v)->text().startsWith(mark_text) && mark(*v)->text().endsWith(QLatin1Char('%')),
             qPrintable(mark(*v)->text()));
    QTRY_VERIFY(gate->begun() >= 1);
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    gate->release();
    QTRY_VERIFY_WITH_TIMEOUT(mark(*v)->isHidden(), 20000);
    QVERIFY(v->layers().pending_figures().empty());
    QVERIFY(!v->layers().provisional());
    QVERIFY(!passes.isEmpty());  // drawn again
    QCOMPARE(v->get_tif_orvel().first, want);
    QCOMPARE(gate->ended_by_stop(), 0);
    finish(v);
    finish(whole);
  }

  // Closing the window while its pass runs stops the pass and waits for it: nothing of the window
  // is touched afterwards (ThreadSanitizer and AddressSanitizer watch this one).
  void closing_the_window_stops_its_passes() {
    ScopedDialogs d;
    auto gate = std::make_shared<Gate>();
    auto v = window(gate);
    d->push_button(QMessageBox::Yes);
    drop(*v, _unw, true);
    QTRY_VERIFY(gate->begun() >= 1);
    finish(v);
    QCOMPARE(gate->ended_by_stop(), gate->begun());
  }

  // Another file loaded in the window while the pass for the first runs: that pass stops, the new
  // file's figures are computed and drawn.
  void loading_another_file_stops_the_old_pass() {
    ScopedDialogs d;
    auto whole = window();
    d->push_button(QMessageBox::Yes);
    drop(*whole, _dif, false);
    d->push_custom(THIS_WINDOW);
    drop(*whole, _dif2, false);
    const QImage want = whole->get_tif_orvel().first;

    auto gate = std::make_shared<Gate>();
    auto v = window(gate);
    d->push_button(QMessageBox::Yes);
    drop(*v, _dif, true);
    QTRY_COMPARE(gate->begun(), 1);
    d->push_custom(THIS_WINDOW);
    drop(*v, _dif2, true);
    QCOMPARE(d->pending(), 0);
    QTRY_COMPARE(gate->ended_by_stop(), 1);
    QVERIFY(v->layers().provisional());
    QTRY_COMPARE(gate->begun(), 2);
    gate->release();
    QTRY_VERIFY_WITH_TIMEOUT(mark(*v)->isHidden(), 20000);
    QVERIFY(!v->layers().provisional());
    QCOMPARE(v->get_tif_orvel().first, want);
    finish(v);
    finish(whole);
  }

  // A step to another date replaces the value layer: a pass for the old date's range ends, the
  // amplitude's goes on (it is not begun again), and the stepped picture is the exact one.
  void date_step_keeps_the_amplitude_pass() {
    ScopedDialogs d;
    auto whole = window();
    d->push_button(QMessageBox::Yes);  // the interferogram of the folder as amplitude
    drop(*whole, _dates[0], false);
    QVERIFY(whole->shows_time_series());
    QVERIFY(show_file(*whole, _dates[1]));
    const QImage want = whole->get_tif_orvel().first;

    auto gate = std::make_shared<Gate>();
    auto v = window(gate);
    d->push_button(QMessageBox::Yes);
    // Every read of this window windowed, the read-ahead's too: a budget put back after the drop
    // would race with the read-ahead of the next date, which starts on the pool at the load.
    TifData::set_band_memory_budget(0);
    drop(*v, _dates[0], false);
    QCOMPARE(v->layers().pending_figures().size(), size_t(2));
    QTRY_VERIFY(gate->begun(Figure::Mean) == 1);
    QVERIFY(show_file(*v, _dates[1]));
    // The amplitude's mean is still wanted, once; the old date's range went with its band. The new
    // date's range is wanted too unless the read-ahead had it ready before the step.
    const auto pending = v->layers().pending_figures();
    QCOMPARE(int(std::count_if(
                 pending.begin(), pending.end(),
                 [&](const auto& p) { return p.figure == Figure::Mean && p.band.same_window(*v->layers().amp); })),
             1);
    QVERIFY(std::all_of(pending.begin(), pending.end(), [&](const auto& p) {
      return p.band.same_window(*v->layers().amp) || p.band.same_window(*v->layers().oth);
    }));
    QVERIFY(!mark(*v)->isHidden());
    gate->release();
    QTRY_VERIFY_WITH_TIMEOUT(mark(*v)->isHidden(), 20000);
    QCOMPARE(gate->begun(Figure::Mean), 1);
    QVERIFY(!v->layers().provisional());
    QCOMPARE(v->get_tif_orvel().first, want);
    finish(v);
    finish(whole);
  }

  // A region saved while the picture is provisional holds the exact picture: the save makes the
  // figure itself rather than write what the window shows meanwhile.
  void save_while_provisional_writes_the_exact_picture() {
    QTemporaryDir out;
    SaveFolder::shared()->set(out.path());
    ScopedDialogs d;
    auto whole = window();
    d->push_button(QMessageBox::Yes);
    drop(*whole, _dif, false);
    auto gate = std::make_shared<Gate>();
    auto v = window(gate);
    d->push_button(QMessageBox::Yes);
    drop(*v, _dif, true);
    QVERIFY(v->layers().provisional());

    const auto region = region_save::whole_region(*v->layers().aff, _grid.cols, _grid.rows);
    QVERIFY(region);
    const QString a = out.filePath(QStringLiteral("whole.png")), b = out.filePath(QStringLiteral("windowed.png"));
    d->push_file(FileDialogAnswer{{a}, QString()});
    QVERIFY(whole->save(region->rlat, region->rlon, false).success);
    d->push_file(FileDialogAnswer{{b}, QString()});
    QVERIFY(v->save(region->rlat, region->rlon, false).success);
    QCOMPARE(d->pending(), 0);
    const QImage wa(a), wb(b);
    QVERIFY(!wa.isNull());
    QCOMPARE(wb, wa);
    QVERIFY(!v->layers().provisional());
    gate->release();
    QTRY_VERIFY_WITH_TIMEOUT(mark(*v)->isHidden(), 20000);
    finish(v);
    finish(whole);
  }
};

MIRELO_TEST_MAIN(TstExactFigures)
#include "tst_exact_figures.moc"
