// Sessions of real viewer windows: the locations, their styles, the reference, the chart's model
// and the window's colour overrides come back when the same stack is shown again; closing asks
// only when locations would be lost; a session file cut short by a crash is moved aside, never
// lost, and the window starts without it.
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "location_registration_controller.h"
#include "log_capture.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "time_series_window.h"
#include "viewer.h"
#include "viewer_test_settings.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace geotiff_fixtures;

namespace {

const QString UNSAVED = QStringLiteral("保存されていない地点があります．閉じると地点は失われます．閉じますか？");
const QString ONLY_THIS = QStringLiteral("このウィンドウのみ閉じる");

// A stack of three dates in its own folder.
struct SessionStack {
  QTemporaryDir dir;
  QStringList files;
  SessionStack() {
    const Grid g = Grid{}.resized(40, 40);
    files << write_single(dir.path(), ts_name("20230101", "20230201"), g, ramp(g));
    files << write_single(dir.path(), ts_name("20230101", "20230213"), g, ramp(g, 5));
    files << write_single(dir.path(), ts_name("20230101", "20230302"), g, ramp(g, 9));
  }
};

// A window of the program: sessions kept in `folder` (none: sessions off).
std::unique_ptr<Viewer> window(const QString& folder) {
  auto v = std::make_unique<Viewer>(nullptr, 0, small_tile_settings());
  v->locations()->session()->set_folder(folder);
  v->show();
  return v;
}

void click(Viewer& v, int px, int py) {
  const double z = v.zoom();
  emit v.widgets().canvas->mouseReleaseLoc(int((px + 0.5) * z), int((py + 0.5) * z));
}

// Registers a location by a click at each pixel and waits for their series.
bool register_at(Viewer& v, const QList<QPoint>& pixels) {
  LocationRegistrationController* c = v.locations();
  const int expected = c->model()->size() + int(pixels.size());
  c->enter_click_mode();
  for (const QPoint& p : pixels) click(v, p.x(), p.y());
  c->exit_click_mode();
  return QTest::qWaitFor([c, expected] {
    return c->chart_window() && c->chart_window()->series_ready() && c->model()->size() == expected;
  });
}

bool register_three(Viewer& v) {
  return register_at(v, {{5, 7}, {15, 16}, {25, 25}});
}

QStringList ids(const LocationModel& model) {
  QStringList out;
  for (const LocationEntry* e : model.entries()) out << e->location_id.text();
  return out;
}

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TstViewerSessions : public QObject {
  Q_OBJECT
 private slots:
  void restored_in_a_new_window();
  void close_asks_only_when_locations_are_lost_data();
  void close_asks_only_when_locations_are_lost();
  void truncated_session_is_moved_aside();
  void two_windows_of_one_stack_keep_both();
};

void TstViewerSessions::restored_in_a_new_window() {
  SessionStack stack;
  QTemporaryDir user;
  const QString folder = user.filePath(QStringLiteral("sessions"));
  ScopedDialogs d;
  Session saved;
  {
    auto v = window(folder);
    v->dropped_file(stack.files[0]);
    QVERIFY(v->shows_time_series());
    LocationRegistrationController* c = v->locations();
    QVERIFY(register_three(*v));
    const QStringList ids = [&] {
      QStringList out;
      for (const LocationEntry* e : std::as_const(*c->model()).entries()) out << e->location_id.text();
      return out;
    }();
    UpdateOptions restyle;
    restyle.name = QStringLiteral("井戸 A");
    restyle.color = QColor(0x12, 0x34, 0x56);
    restyle.marker_shape = MarkerShape::Pentagon;
    c->model()->update_location(ids[0], restyle);
    c->model()->set_visible(ids[2], false);
    c->chart_window()->set_reference(ids[1]);
    SeriesModelSpec spec;
    spec.kind = SeriesModelKind::Seasonal;
    spec.step_ms = double(QDate(2023, 2, 10).startOfDay().toMSecsSinceEpoch());
    c->chart_window()->set_model_spec(spec);
    SettingRowValues own;
    own.palette = QStringLiteral("bcyr2");
    own.min_value = -3;
    own.max_value = 4;
    v->set_colour_override(QStringLiteral("ts"), own);
    // Written once the changes have stopped, not once per change.
    QSignalSpy written(c->session(), &LocationSession::written);
    QVERIFY(written.wait(5000));
    QCOMPARE(written.size(), 1);
    QCOMPARE(written[0][0].toBool(), true);
    saved = c->session()->current();
    QCOMPARE(saved.locations.size(), 3);
    QCOMPARE(saved.reference_id, std::optional<QString>(ids[1]));
    QVERIFY(!c->session()->locations_unsaved());
    // Closing: no question about the locations; closing the chart with the window keeps them.
    d->push_custom(ButtonLabel{ONLY_THIS});
    v->close();
    QCOMPARE(d->count("message"), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QCOMPARE(session_file::load(session_file::path_for(folder, stack.dir.path()), stack.dir.path()),
           std::optional<Session>(saved));

  // Another date of the same stack in a new window: everything comes back.
  auto v = window(folder);
  QSignalSpy restored(v->locations()->session(), &LocationSession::restored);
  v->dropped_file(stack.files[2]);
  QVERIFY(restored.wait(5000));
  LocationRegistrationController* c = v->locations();
  QTRY_VERIFY(c->chart_window() && c->chart_window()->series_ready() && c->chart_window()->reference_id());
  QCOMPARE(c->session()->current(), saved);
  QCOMPARE(v->colour_scale().overrides().value(QStringLiteral("ts")), saved.overrides.value(QStringLiteral("ts")));
  QCOMPARE(c->chart_window()->model_combo()->currentData().toInt(), int(SeriesModelKind::Seasonal));
  // Two visible locations, two pins.
  QTRY_COMPARE(c->overlay().item_count(), 2);
  // Restoring wrote nothing back.
  QSignalSpy written(c->session(), &LocationSession::written);
  QVERIFY(!written.wait(3 * LocationSession::DELAY_MS));
  v->set_die_silent(true);
  v->delete_();
}

void TstViewerSessions::close_asks_only_when_locations_are_lost_data() {
  QTest::addColumn<QString>("mode");  // "on", "off", "failing"
  QTest::addColumn<bool>("locations");
  QTest::addColumn<bool>("asked");
  QTest::newRow("session saved") << "on" << true << false;
  QTest::newRow("sessions off") << "off" << true << true;
  QTest::newRow("session cannot be written") << "failing" << true << true;
  QTest::newRow("sessions off, no location") << "off" << false << false;
}

void TstViewerSessions::close_asks_only_when_locations_are_lost() {
  QFETCH(QString, mode);
  QFETCH(bool, locations);
  QFETCH(bool, asked);
  SessionStack stack;
  QTemporaryDir user;
  QString folder;
  if (mode == QLatin1String("on")) folder = user.filePath(QStringLiteral("sessions"));
  if (mode == QLatin1String("failing")) {
    // A file where the folder should be: no session can be written.
    folder = user.filePath(QStringLiteral("blocked"));
    QFile f(folder);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  ScopedDialogs d;
  auto v = window(folder);
  v->dropped_file(stack.files[0]);
  if (locations) QVERIFY(register_three(*v));
  // Answering No keeps the window and every location.
  d->push_custom(ButtonLabel{ONLY_THIS});
  if (asked) d->push_button(QMessageBox::No);
  QVERIFY(v->close() != asked);
  QCOMPARE(d->pending(), 0);
  QCOMPARE(d->count("message"), asked ? 1 : 0);
  if (!asked) return;
  QCOMPARE(d->asked().last().text, UNSAVED);
  QCOMPARE(d->asked().last().title, QStringLiteral("確認"));
  QVERIFY(v->isVisible());
  QCOMPARE(v->locations()->model()->size(), 3);
  // Yes closes.
  d->push_custom(ButtonLabel{ONLY_THIS});
  d->push_button(QMessageBox::Yes);
  QVERIFY(v->close());
}

void TstViewerSessions::truncated_session_is_moved_aside() {
  SessionStack stack;
  QTemporaryDir user;
  const QString folder = user.filePath(QStringLiteral("sessions"));
  QVERIFY(QDir().mkpath(folder));
  const QString path = session_file::path_for(folder, stack.dir.path());
  Session s;
  s.data_dir = stack.dir.path();
  s.locations = {{35.5, 139.5, QStringLiteral("x"), QColor(Qt::red), MarkerShape::Circle, true}};
  const QByteArray whole = session_file::to_text(s);
  const QByteArray cut = whole.left(whole.size() * 2 / 3);  // a write that the crash cut short
  {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(cut);
  }
  ScopedDialogs d;
  LogCapture log;
  auto v = window(folder);
  QSignalSpy restored(v->locations()->session(), &LocationSession::restored);
  v->dropped_file(stack.files[0]);
  QTRY_VERIFY(!QFile::exists(path));
  const QStringList aside = QDir(folder).entryList({QStringLiteral("*.broken_*")}, QDir::Files | QDir::Hidden);
  QCOMPARE(aside.size(), 1);
  QCOMPARE(read_all(folder + QLatin1Char('/') + aside[0]), cut);
  QCOMPARE(log.records().filter(QRegularExpression(QStringLiteral("^WARNING .*セッション"))).size(), 1);
  // The window starts without a session.
  QCOMPARE(restored.size(), 0);
  QCOMPARE(v->locations()->model()->size(), 0);
  QVERIFY(!v->locations()->chart_window());
  // A new location starts a new session beside the old file.
  QVERIFY(register_three(*v));
  QSignalSpy written(v->locations()->session(), &LocationSession::written);
  QVERIFY(written.wait(5000));
  QVERIFY(QFile::exists(path));
  QCOMPARE(read_all(folder + QLatin1Char('/') + aside[0]), cut);
  v->set_die_silent(true);
  v->delete_();
}

void TstViewerSessions::two_windows_of_one_stack_keep_both() {
  SessionStack stack;
  QTemporaryDir user;
  const QString folder = user.filePath(QStringLiteral("sessions"));
  ScopedDialogs d;
  QStringList registered;
  {
    // Two dates of the stack, one in each window, both without locations yet.
    auto first = window(folder);
    auto second = window(folder);
    first->dropped_file(stack.files[0]);
    second->dropped_file(stack.files[1]);
    QVERIFY(first->shows_time_series() && second->shows_time_series());
    QVERIFY(register_three(*first));
    QVERIFY(register_at(*second, {{30, 8}, {8, 30}}));
    // Both close, as at the program's end; each goes once the event loop is back.
    for (Viewer* v : {first.release(), second.release()}) {
      registered += ids(*v->locations()->model());
      v->set_die_silent(true);
      v->delete_();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QCOMPARE(registered.size(), 5);
  // Started again: both windows' locations, the first window's first.
  auto v = window(folder);
  QSignalSpy restored(v->locations()->session(), &LocationSession::restored);
  v->dropped_file(stack.files[2]);
  QVERIFY(restored.wait(5000));
  QCOMPARE(ids(*v->locations()->model()), registered);
  v->set_die_silent(true);
  v->delete_();
}

MIRELO_TEST_MAIN(TstViewerSessions)
#include "tst_viewer_sessions.moc"
