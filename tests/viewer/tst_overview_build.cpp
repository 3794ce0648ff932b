// The window's request for overviews: the canvas menu's entry follows loading, the build runs off the
// GUI thread with a progress box whose cancel stops it, the outcome is told once, and a window closed
// mid-build stops the build instead of waiting for it to finish.
#include "geotiff_fixtures.h"
#include "navigation_helpers.h"
#include "overview_build.h"
#include "overview_cache.h"
#include "path_utils.h"
#include "qtutils.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace geotiff_fixtures;
using S = overview_cache::BuildResult::Status;

namespace {

QStringList files_in(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A build that runs until it is told to stop (or a generous bound passes, so that a broken cancel
// fails the test instead of hanging it); it counts its calls and the stops it saw.
struct EndlessBuilder {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  OverviewBuild::Builder builder() const {
    return [calls = calls, stopped = stopped](const QString&, const overview_cache::Progress& progress) {
      ++*calls;
      overview_cache::BuildResult r;
      const QDeadlineTimer bound(30000);
      while (!bound.hasExpired()) {
        if (!progress(0.25)) {
          *stopped = true;
          r.status = S::Cancelled;
          return r;
        }
        std::this_thread::yield();
      }
      r.status = S::Failed;
      r.error = QStringLiteral("never cancelled");
      return r;
    };
  }
};

}  // namespace

class TstOverviewBuild : public QObject {
  Q_OBJECT

  QTemporaryDir _user;
  QTemporaryDir _data;

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
  }

  void menu_entry_builds_for_the_loaded_file() {
    auto v = std::make_unique<Viewer>(nullptr, 0, nav_test::offline_settings());
    v->resize(800, 600);
    v->show();
    {
      std::unique_ptr<QMenu> menu(v->position_context_menu(QPoint(10, 10)));
      QAction* entry = menu->actions().last();
      QCOMPARE(entry->text(), QStringLiteral("概観を作成（大きなファイル用）"));
      QVERIFY(!entry->isEnabled());  // nothing loaded
    }
    const Grid g{.rows = 530, .cols = 600};
    const QString path = write_dif(_data.path(), g, ramp(g, 1), filled(g, 0.5));
    QVERIFY(!path.isEmpty());
    const QStringList data_before = files_in(_data.path());
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // the phase from the same file
    v->dropped_file(path);
    QVERIFY(v->layers().has_render());

    std::unique_ptr<QMenu> menu(v->position_context_menu(QPoint(10, 10)));
    QAction* entry = menu->actions().last();
    QVERIFY(entry->isEnabled());
    entry->trigger();
    QVERIFY(v->overview_job() && v->overview_job()->running());
    QSignalSpy done(v->overview_job(), &OverviewBuild::finished);
    QVERIFY(done.wait(60000));
    // One file behind both layers: one build, one line.
    QCOMPARE(v->overview_job()->results().size(), 1);
    QCOMPARE(int(v->overview_job()->results()[0].status), int(S::Built));
    // Success asks for nothing: the status bar says it.
    for (const auto& box : d->asked()) QVERIFY2(box.icon != QMessageBox::Information, qPrintable(box.text));
    QCOMPARE(v->widgets().statusbar->currentMessage(),
             QStringLiteral("概観を作成しました: ") + QFileInfo(path).fileName());
    QCOMPARE(d->progress_values().size(), size_t(1));
    QVERIFY(overview_cache::cached_for(path));
    QCOMPARE(files_in(_data.path()), data_before);
    QVERIFY(v->overviews_action()->isEnabled());
    v->set_die_silent(true);
    v->delete_();
  }

  void cancel_from_the_progress_box() {
    QWidget window;
    EndlessBuilder b;
    OverviewBuild ob(&window, b.builder());
    ScopedDialogs d;
    d->cancel_progress_at(1);  // once the build has begun
    QSignalSpy done(&ob, &OverviewBuild::finished);
    QVERIFY(ob.start({QStringLiteral("/data/a.tif"), QStringLiteral("/data/b.tif")}));
    QVERIFY(!ob.start({QStringLiteral("/data/c.tif")}));  // one build at a time
    QVERIFY(done.wait(40000));
    QVERIFY(!ob.running());
    QVERIFY(b.stopped->load());
    QCOMPARE(b.calls->load(), 1);  // the second file is not begun
    QCOMPARE(ob.results().size(), 2);
    QCOMPARE(int(ob.results()[1].status), int(S::Cancelled));
    QVERIFY(d->asked().isEmpty());  // a cancel is no failure: nothing to tell
  }

  void closing_the_window_stops_the_build() {
    auto window = std::make_unique<QWidget>();
    EndlessBuilder b;
    auto* ob = new OverviewBuild(window.get(), b.builder());
    ScopedDialogs d;
    QVERIFY(ob->start({QStringLiteral("/data/a.tif")}));
    QTRY_COMPARE_WITH_TIMEOUT(b.calls->load(), 1, 20000);
    window.reset();  // the build's owner goes while the build runs
    QVERIFY(b.stopped->load());
  }

  // Answers that come at once, with the real progress box: the message that follows is the one the
  // user can answer, and no progress box is left to show itself over it or after it.
  void immediate_answer_box_can_be_answered_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");  // the box that answers; empty: the answer is in the status bar
    QTest::newRow("small file") << int(S::TooSmall) << "";
    QTest::newRow("already built") << int(S::AlreadyCached) << "";
    QTest::newRow("failed") << int(S::Failed) << "概観を作成できませんでした: a.tif\nno space";
  }
  void immediate_answer_box_can_be_answered() {
    QFETCH(int, status);
    QFETCH(QString, text);
    QWidget window;
    window.resize(400, 300);
    window.show();
    OverviewBuild ob(&window, [status](const QString&, const overview_cache::Progress&) {
      overview_cache::BuildResult r;
      r.status = S(status);
      if (r.status == S::Failed) r.error = QStringLiteral("no space");
      return r;
    });
    ScopedDialogs d;
    d->use_real_progress();
    d->hold_notices(2 * DialogSeam::PROGRESS_MIN_DURATION_MS);
    QSignalSpy done(&ob, &OverviewBuild::finished);
    // The box that follows the answer (its own, or the next one the user meets) can be answered.
    const auto answer_then_box = [&](int n) {
      QVERIFY(ob.start({QStringLiteral("/data/a.tif")}));
      QVERIFY(done.wait(20000));
      if (text.isEmpty()) {
        QCOMPARE(d->asked().size(), n - 1);
        show_information(&window, QStringLiteral("注意"), QStringLiteral("next"));
      }
      QCOMPARE(d->asked().size(), n);
      QCOMPARE(d->asked()[n - 1].text, text.isEmpty() ? QStringLiteral("next") : text);
      QVERIFY(d->asked()[n - 1].answerable);
    };
    answer_then_box(1);
    // A second request answers the same way.
    answer_then_box(2);
    QTest::qWait(2 * DialogSeam::PROGRESS_MIN_DURATION_MS);
    QVERIFY(window.findChildren<QProgressDialog*>().isEmpty());
  }

  void message_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("failure");
    QTest::addColumn<QString>("text");
    QTest::newRow("built") << int(S::Built) << false << "概観を作成しました: a.tif";
    QTest::newRow("cached") << int(S::AlreadyCached) << false << "概観は作成済みです: a.tif";
    QTest::newRow("own") << int(S::OwnOverviews) << false << "ファイルに概観が含まれています: a.tif";
    QTest::newRow("small") << int(S::TooSmall) << false << "小さなファイルには概観は要りません: a.tif";
    QTest::newRow("failed") << int(S::Failed) << true << "概観を作成できませんでした: a.tif\nno space";
    QTest::newRow("cancelled") << int(S::Cancelled) << false << "";
  }
  void message() {
    QFETCH(int, status);
    QFETCH(bool, failure);
    QFETCH(QString, text);
    overview_cache::BuildResult r;
    r.status = S(status);
    if (r.status == S::Failed) r.error = QStringLiteral("no space");
    const auto m = OverviewBuild::message_for({QStringLiteral("/d/a.tif")}, {r});
    QCOMPARE(m.failure, failure);
    QCOMPARE(m.text, text);
    // A failure among others makes the box a critical one, with every line.
    overview_cache::BuildResult ok;
    ok.status = S::Built;
    const auto two = OverviewBuild::message_for({QStringLiteral("/d/b.tif"), QStringLiteral("/d/a.tif")}, {ok, r});
    QCOMPARE(two.failure, failure);
    QVERIFY(two.text.startsWith(QStringLiteral("概観を作成しました: b.tif")));
  }
};

MIRELO_TEST_MAIN(TstOverviewBuild)
#include "tst_overview_build.moc"
