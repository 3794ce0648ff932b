// The date control of a window showing a time-series stack: steps swap the phase layer's values for
// another date's and keep the view, the colour scale and the pins; keys, play/pause, the chart's
// click and marker; the next date read ahead on the work pool.
#include "color_bar.h"
#include "date_stepper.h"
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "layer_document.h"
#include "location_registration_controller.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "time_series_window.h"
#include "viewer.h"
#include "viewer_test_settings.h"

#include <QDateTime>
#include <QLabel>
#include <QToolButton>
#include <QListWidget>
#include <QMutex>
#include <QScopeGuard>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

using namespace geotiff_fixtures;

namespace {

// Ascending and twelve days apart. The tests use one index for DATES, Stack::paths and the
// stepper's position, so this order must match the order in which the control lists the folder's
// dates.
const QStringList DATES = {"20230113", "20230125", "20230206", "20230218"};
// Date k holds ramp + 100 k: pixel (row, col) reads row × cols + col + 100 k.
constexpr double DATE_OFFSET = 100;

// A temporary folder with one file per date, removed by QTemporaryDir when the Stack dies. Tests
// declare it before the viewer, so reverse destruction takes the viewer down while its files still
// exist.
struct Stack {
  QTemporaryDir dir;
  Grid g = Grid{}.resized(40, 30);
  QStringList paths;
  Stack() {
    // The first date in the name is the same for every file; only the second one moves through
    // DATES.
    for (int k = 0; k < DATES.size(); ++k)
      paths << write_single(dir.path(), ts_name("20230101", DATES[k]), g, ramp(g, DATE_OFFSET * k));
  }
  // The expected value of a pixel: value(2, 3, 4) is 3 × 30 + 4 + 200 = 294. The same pixel
  // differs by 100 between neighbouring dates, so a frame left over from another date cannot pass
  // a comparison.
  double value(int k, int row, int col) const { return row * g.cols + col + DATE_OFFSET * k; }
};

// Counts the reads of each path (pool threads and the GUI thread read).
struct ReadCounter {
  QMutex mu;
  QHash<QString, int> reads;
  int of(const QString& path) {
    QMutexLocker lock(&mu);
    return reads.value(path);
  }
  DateReadAhead::Reader reader() {
    return [this](const QString& path, std::stop_token stop) {
      {
        QMutexLocker lock(&mu);
        ++reads[path];
      }
      return read_date_frame(path, stop);
    };
  }
};

// Drops only file k; the viewer gathers the other dates from the folder itself. It is shown first
// because isVisible() of a child is false while its window is hidden.
std::unique_ptr<Viewer> open_stack(const Stack& s, int k) {
  auto v = std::make_unique<Viewer>(nullptr, 0, small_tile_settings());
  v->show();
  v->dropped_file(s.paths[k]);
  return v;
}

}  // namespace

class TstDateStepper : public QObject {
  Q_OBJECT
 private slots:
  void control_only_for_stacks();
  void step_keeps_view_and_shows_values_data();
  void step_keeps_view_and_shows_values();
  void keys_data();
  void keys();
  void play_and_pause();
  void chart_click_and_marker();
  void read_ahead_hit();
  void read_ahead_follows_travel_data();
  void read_ahead_follows_travel();
  void stale_read_ahead_discarded();
  void other_grid_refused();
  void dates_beyond_the_budget_stay_windowed();
  void closing_stops_the_read_ahead();
  void a_stopped_read_gives_no_band();
};

void TstDateStepper::control_only_for_stacks() {
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, 1);
  QVERIFY(v->shows_time_series());
  QVERIFY(v->widgets().date_stepper->isVisible());
  QCOMPARE(v->widgets().date_stepper->count(), DATES.size());
  QCOMPARE(v->widgets().date_stepper->index(), 1);
  QVERIFY(v->widgets().date_stepper->date_label()->text().startsWith(QStringLiteral("2023-01-25")));

  QTemporaryDir other;
  const QString unw = write_single(other.path(), unw_name(), Grid{}, ramp(Grid{}));
  Viewer w(nullptr, 0, small_tile_settings());
  w.show();
  w.dropped_file(unw);
  QVERIFY(!w.shows_time_series());
  QVERIFY(!w.widgets().date_stepper->isVisible());
  // The arrow keys stay the canvas's own.
  QTest::keyClick(w.widgets().canvas, Qt::Key_Right);
  QCOMPARE(w.widgets().date_stepper->index(), -1);
}

void TstDateStepper::step_keeps_view_and_shows_values_data() {
  QTest::addColumn<int>("from");
  QTest::addColumn<int>("to");
  QTest::addColumn<bool>("by_key");
  // The key branch sends a single Right and ignores the target, so a by_key row needs to == from +
  // 1. The slider rows can jump over dates.
  QTest::newRow("next by key") << 0 << 1 << true;
  QTest::newRow("slider to last") << 0 << 3 << false;
  QTest::newRow("slider back to first") << 2 << 0 << false;
}

void TstDateStepper::step_keeps_view_and_shows_values() {
  QFETCH(int, from);
  QFETCH(int, to);
  QFETCH(bool, by_key);
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, from);
  // A zoom, a centre and a colour override of the window's own.
  v->set_zoom_level(2.0);
  v->center_on_lonlat(v->layers().txy(12, 9)->first, v->layers().txy(12, 9)->second);
  const QString key = v->active_layer_key().value_or(QString());
  QVERIFY(!key.isEmpty());
  SettingRowValues rs;
  rs.min_value = -50;
  rs.max_value = 450;
  v->set_colour_override(key, rs);
  const auto zoom = v->zoom();
  const auto centre = v->view_center();
  const auto aff = *v->layers().aff;
  QCOMPARE(v->layers().get_data_array(true, false).value(7, 5), s.value(from, 7, 5));

  // One step: one date shown by the document, one pass of the window.
  QSignalSpy shown(v->document(), &LayerDocument::date_changed);
  QSignalSpy passes(v.get(), &Viewer::pass_finished);
  if (by_key)
    QTest::keyClick(v->widgets().canvas, Qt::Key_Right);
  else
    v->widgets().date_stepper->slider()->setValue(to);
  QCOMPARE(shown.size(), 1);
  QCOMPARE(shown.first().at(0).toString(), DATES[to]);
  QCOMPARE(passes.size(), 1);

  QCOMPARE(v->widgets().date_stepper->index(), to);
  QCOMPARE(v->layers().phspath, s.paths[to]);
  for (const auto& [row, col] : {std::pair{7, 5}, std::pair{0, 0}, std::pair{39, 29}})
    QCOMPARE(v->layers().get_data_array(true, false).value(row, col), s.value(to, row, col));
  QCOMPARE(v->zoom(), zoom);
  QCOMPARE(v->view_center(), centre);
  QVERIFY(*v->layers().aff == aff);
  QCOMPARE(v->colour_scale().overrides().value(key), rs);
  QCOMPARE(v->widgets().colorbar->scale_min(), -50.0);
  QVERIFY(v->windowTitle().startsWith(QFileInfo(s.paths[to]).fileName()));
  QCOMPARE(v->locations()->model()->main_data_path, std::optional<QString>(s.paths[to]));
  QCOMPARE(v->widgets().date_stepper->date_label()->text().left(10),
           QDate::fromString(DATES[to], QStringLiteral("yyyyMMdd")).toString(Qt::ISODate));
}

void TstDateStepper::keys_data() {
  QTest::addColumn<int>("from");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("expected");
  QTest::newRow("left at the first") << 0 << int(Qt::Key_Left) << 0;
  QTest::newRow("right at the last") << 3 << int(Qt::Key_Right) << 3;
  QTest::newRow("left inside") << 2 << int(Qt::Key_Left) << 1;
  QTest::newRow("right inside") << 1 << int(Qt::Key_Right) << 2;
}

void TstDateStepper::keys() {
  QFETCH(int, from);
  QFETCH(int, key);
  QFETCH(int, expected);
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, from);
  QSignalSpy chosen(v->document(), &LayerDocument::date_changed);
  QTest::keyClick(v->widgets().canvas, Qt::Key(key));
  QCOMPARE(v->widgets().date_stepper->index(), expected);
  QCOMPARE(v->layers().phspath, s.paths[expected]);
  QCOMPARE(chosen.size(), from == expected ? 0 : 1);
  // Other keys keep their meaning: + still zooms in.
  const double z = v->zoom();
  QTest::keyClick(v->widgets().canvas, Qt::Key_Plus);
  QTRY_VERIFY(v->zoom() > z);
}

void TstDateStepper::play_and_pause() {
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, 0);
  DateStepper* st = v->widgets().date_stepper;
  st->set_pace(0.1);
  QSignalSpy chosen(v->document(), &LayerDocument::date_changed);
  st->play_button()->click();
  QVERIFY(st->playing());
  QVERIFY(chosen.wait(5000));
  QCOMPARE(v->layers().phspath, s.paths[1]);
  st->play_button()->click();
  QVERIFY(!st->playing());
  const int paused_at = st->index();
  QCOMPARE(v->layers().phspath, s.paths[paused_at]);

  // Played on, it stops by itself at the last date.
  QSignalSpy playing(st, &DateStepper::playing_changed);
  st->play();
  QVERIFY(playing.wait(5000) || !st->playing());
  QTRY_VERIFY_WITH_TIMEOUT(!st->playing(), 5000);
  QCOMPARE(st->index(), DATES.size() - 1);
  QCOMPARE(v->layers().phspath, s.paths.last());
}

void TstDateStepper::chart_click_and_marker() {
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, 0);
  LocationRegistrationController* c = v->locations();
  emit v->widgets().pin_list->itemClicked(v->widgets().pin_list->item(0));  // click mode
  emit v->widgets().canvas->mouseReleaseLoc(int(5 * v->zoom()), int(7 * v->zoom()));
  QTRY_VERIFY(c->chart_window() && c->chart_window()->series_ready());
  TimeSeriesWindow* tsw = c->chart_window();
  QCOMPARE(tsw->map_date(), DATES[0]);
  const QList<QPointF> points = tsw->chart()->points(tsw->series().ids().first());
  // The third date's point clicked (a few pixels beside it): its date on the map, the marker moves
  // to it.
  const qint64 x2 = QDateTime(QDate::fromString(DATES[2], QStringLiteral("yyyyMMdd")), QTime(0, 0)).toMSecsSinceEpoch();
  QPointF third;
  for (const QPointF& p : points)
    if (qint64(p.x()) == x2) third = p;
  QCOMPARE(qint64(third.x()), x2);
  const auto x_before = tsw->map_date_marker_x();
  const QPointF at = tsw->chart()->map_to_position(third) + QPointF(3, -2);
  QMouseEvent press(QEvent::MouseButtonPress, at, tsw->chart()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(tsw->chart(), &press);
  QCOMPARE(v->layers().phspath, s.paths[2]);
  QCOMPARE(v->widgets().date_stepper->index(), 2);
  QCOMPARE(tsw->map_date(), DATES[2]);
  const auto x_after = tsw->map_date_marker_x();
  QVERIFY(x_after.has_value());
  QVERIFY(!x_before || *x_after > *x_before);
  QCOMPARE(tsw->series().ids().size(), 1);  // the marker is no series

  // A step by key moves the marker too.
  QTest::keyClick(v->widgets().canvas, Qt::Key_Left);
  QCOMPARE(tsw->map_date(), DATES[1]);
  v->set_die_silent(true);
  v->delete_();
}

void TstDateStepper::read_ahead_hit() {
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, 0);
  ReadCounter counter;
  v->document()->read_ahead().set_reader(counter.reader());
  v->document()->read_ahead().request(s.paths[1]);
  QCOMPARE(v->document()->read_ahead().pending_path(), s.paths[1]);

  QTest::keyClick(v->widgets().canvas, Qt::Key_Right);
  QCOMPARE(v->layers().phspath, s.paths[1]);
  QCOMPARE(counter.of(s.paths[1]), 1);
  // The step asked for the next date.
  QCOMPARE(v->document()->read_ahead().pending_path(), s.paths[2]);
  QTRY_COMPARE(counter.of(s.paths[2]), 1);
  QTest::keyClick(v->widgets().canvas, Qt::Key_Right);
  QCOMPARE(v->layers().phspath, s.paths[2]);
  QCOMPARE(v->layers().get_data_array(true, false).value(3, 4), s.value(2, 3, 4));
  // Shown from the read-ahead: not read again.
  QCOMPARE(counter.of(s.paths[2]), 1);
  v->document()->read_ahead().clear();
}

void TstDateStepper::read_ahead_follows_travel_data() {
  QTest::addColumn<int>("from");
  QTest::addColumn<QList<int>>("keys");
  QTest::addColumn<int>("ahead");  // the date read ahead after the keys
  QTest::newRow("forward reads the next") << 0 << QList<int>{Qt::Key_Right} << 2;
  QTest::newRow("back reads the previous") << 3 << QList<int>{Qt::Key_Left} << 1;
  // From 1, Right shows 2 and Left shows 1 again; the last move was backwards, so 0 is read ahead,
  // not 2.
  QTest::newRow("turning back") << 1 << QList<int>{Qt::Key_Right, Qt::Key_Left} << 0;
  // Left from 1 shows 0, with nothing before it, so the only neighbour, 1, is read instead. The
  // next row is the mirror case at the last date.
  QTest::newRow("back at the first reads the second") << 1 << QList<int>{Qt::Key_Left} << 1;
  QTest::newRow("forward at the last reads the one before") << 2 << QList<int>{Qt::Key_Right} << 2;
}

void TstDateStepper::read_ahead_follows_travel() {
  QFETCH(int, from);
  QFETCH(QList<int>, keys);
  QFETCH(int, ahead);
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, from);
  DateStepper* st = v->widgets().date_stepper;
  ReadCounter counter;
  v->document()->read_ahead().set_reader(counter.reader());
  for (int key : keys) QTest::keyClick(v->widgets().canvas, Qt::Key(key));
  QCOMPARE(v->document()->read_ahead().pending_path(), s.paths[ahead]);
  QTRY_COMPARE(counter.of(s.paths[ahead]), 1);
  // The step to it is served from the read-ahead.
  QTest::keyClick(v->widgets().canvas, ahead < st->index() ? Qt::Key_Left : Qt::Key_Right);
  QVERIFY(v->windowTitle().startsWith(QFileInfo(s.paths[ahead]).fileName()));
  QCOMPARE(counter.of(s.paths[ahead]), 1);
  v->document()->read_ahead().clear();
}

void TstDateStepper::stale_read_ahead_discarded() {
  Stack s;
  ReadCounter counter;
  // Used without a window, so each take and request is the test's own. Declared after the counter,
  // it is destroyed before it.
  DateReadAhead ra(counter.reader());
  ra.request(s.paths[1]);
  // Lets the read begin first, so that the count of 2 further down is certain: one read for this
  // request and one for the later take.
  QTRY_COMPARE(counter.of(s.paths[1]), 1);
  // A step elsewhere: that file is read, and the stale entry goes.
  const DateFrame f = ra.take(s.paths[3]);
  QCOMPARE(f.path, s.paths[3]);
  QVERIFY(f.band.has_value());
  QCOMPARE(f.band->value(0, 1), s.value(3, 0, 1));
  // Taking a different path empties the slot as well; an empty string means nothing is pending.
  QCOMPARE(ra.pending_path(), QString());
  // Coming back to the stale date reads it anew.
  const DateFrame g = ra.take(s.paths[1]);
  QCOMPARE(g.path, s.paths[1]);
  QCOMPARE(counter.of(s.paths[1]), 2);
  // A newer request replaces an older one.
  ra.request(s.paths[0]);
  ra.request(s.paths[2]);
  // There is one slot and the last request holds it. Nothing is claimed about reads of the first
  // date, since its job may or may not have begun by then.
  QCOMPARE(ra.pending_path(), s.paths[2]);
  const DateFrame h = ra.take(s.paths[2]);
  QCOMPARE(h.band->value(2, 2), s.value(2, 2, 2));
  QCOMPARE(counter.of(s.paths[2]), 1);
}

void TstDateStepper::other_grid_refused() {
  Stack s;
  // A date of the folder on another grid.
  const QString odd = write_single(s.dir.path(), ts_name("20230101", "20230302"), Grid{}, ramp(Grid{}));
  ScopedDialogs d;
  auto v = open_stack(s, 3);
  QCOMPARE(v->widgets().date_stepper->count(), DATES.size() + 1);
  QTest::keyClick(v->widgets().canvas, Qt::Key_Right);
  QCOMPARE(v->layers().phspath, s.paths[3]);
  // The control has to return to 3 along with the layer; otherwise it would name a date that the
  // map does not show.
  QCOMPARE(v->widgets().date_stepper->index(), 3);
  QVERIFY(v->widgets().statusbar->currentMessage().contains(QFileInfo(odd).fileName()));
  // The old values are still there: 30 + 1 + 300 = 331.
  QCOMPARE(v->layers().get_data_array(true, false).value(1, 1), s.value(3, 1, 1));
}

void TstDateStepper::dates_beyond_the_budget_stay_windowed() {
  // Each date decodes to 40 × 30 floats; a budget below that keeps every band on its file.
  Stack s;
  TifData::set_band_memory_budget(1024);
  const auto restore = qScopeGuard([] { TifData::set_band_memory_budget(std::nullopt); });
  ScopedDialogs d;
  auto v = open_stack(s, 0);
  QVERIFY(v->layers().oth && v->layers().oth->windowed());
  for (int k = 1; k < DATES.size(); ++k) {
    QTest::keyClick(v->widgets().canvas, Qt::Key_Right);
    QCOMPARE(v->layers().phspath, s.paths[k]);
    QVERIFY2(v->layers().oth->windowed(), qPrintable(s.paths[k]));
    QCOMPARE(v->layers().get_data_array(true, false).value(7, 5), s.value(k, 7, 5));
  }
}

void TstDateStepper::closing_stops_the_read_ahead() {
  // A read that only a stop ends early (a slow disk, a large compressed date): the window that
  // closes meanwhile tells it to stop instead of waiting for it.
  Stack s;
  ScopedDialogs d;
  auto v = open_stack(s, 0);
  std::atomic<bool> started{false}, stopped{false};
  v->document()->read_ahead().set_reader([&](const QString& path, std::stop_token stop) {
    started = true;
    // Without a stop the read takes as long as one of many gigabytes would.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stopped = stop.stop_requested();
    DateFrame f;
    f.path = path;
    return f;
  });
  v->document()->read_ahead().request(s.paths[2]);
  QTRY_VERIFY(started);
  v->set_die_silent(true);
  v->delete_();
  QVERIFY2(stopped, "the read ran to its end: closing waited for it");
  QCOMPARE(v->document()->read_ahead().pending_path(), QString());
}

void TstDateStepper::a_stopped_read_gives_no_band() {
  Stack s;
  std::stop_source stop;
  const DateFrame read = read_date_frame(s.paths[1], stop.get_token());
  QVERIFY(read.band);
  QCOMPARE(read.band->value(3, 4), s.value(1, 3, 4));
  stop.request_stop();
  const DateFrame stopped = read_date_frame(s.paths[1], stop.get_token());
  QVERIFY(!stopped.band);
  QCOMPARE(stopped.error, QStringLiteral("stopped"));
}

// The .moc included next holds the meta-object code of the Q_OBJECT class above, so it has to
// follow the class definition.
MIRELO_TEST_MAIN(TstDateStepper)
#include "tst_date_stepper.moc"
