/*
 * Drives a controller of several viewer windows through its signals and methods and checks what
 * reaches each window, which windows are left and whether the end of the program was requested. A
 * Fixture owns one controller whose factory makes ScriptedViewer windows; these write down the
 * calls they receive, so a test emits a signal on one window and compares the records of the
 * others. The fixture's clock stands still until a test moves it. Dialogs are answered from a
 * queue that has to be filled before the action that opens them. The remembered user state is
 * shared by the whole process, so tests that attach it to a temporary file reset it as their last
 * step.
 */
#include "location_registration_controller.h"
#include "log_capture.h"
#include "scripted_dialogs.h"
#include "online_checker.h"
#include "pac_discovery.h"
#include "static_map.h"
#include "test_main.h"
#include "tile_server.h"
#include "custom_file_dialog.h"
#include "user_state.h"
#include "viewer_windows_ctrl.h"

#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

#include <deque>
#include <memory>

namespace {

// A window that records what the controller asks of it, and whose save answers from a script,
// so the relays and the save-all chain can be followed.
class ScriptedViewer : public Viewer {
 public:
  using Viewer::Viewer;
  // Answers for coming save() calls, taken from the front. Once the queue is empty, save() reports
  // success and hands the colour bar answer back as it came in.
  std::deque<SaveOutcome> save_script;
  // One entry per save() call, in order. An entry of nullopt means that no earlier window had
  // passed an answer on, so this window would have to ask.
  QList<std::optional<bool>> save_received;
  // The calls as text, in order of arrival. Tests compare whole strings, so a changed format here
  // has to be changed in the expected texts too; arg() writes doubles without trailing zeros, so
  // 36.0 appears as 36.
  QStringList calls;

  // Records only: the base is not called, so the window's view does not move and no further
  // signals follow from it. The order here is zoom, latitude, longitude.
  void set_zlatlon(double zoom, double lat, double lon) override {
    calls << QStringLiteral("set_zlatlon(%1,%2,%3)").arg(zoom).arg(lat).arg(lon);
  }
  // Longitude comes first here, unlike in set_zlatlon, and the recorded text keeps that order.
  void update_lonlat(double lon, double lat) override {
    calls << QStringLiteral("update_lonlat(%1,%2)").arg(lon).arg(lat);
  }
  void remove_crosshair() override {
    calls << QStringLiteral("remove_crosshair");
    Viewer::remove_crosshair();
  }
  // arg() takes the bool as an integer, so going offline is recorded as update_networkStatus(0).
  // The base runs as well, so the window itself still reacts to the change.
  void update_networkStatus(bool online) override {
    calls << QStringLiteral("update_networkStatus(%1)").arg(online);
    Viewer::update_networkStatus(online);
  }
  // The base has to run after the record is made: common_settings_scope reads the window's colour
  // scale and the text of its layer panel afterwards, and both would stay unchanged without it.
  void apply_common_settings(const CommonSettings& settings, bool overwrite_overrides) override {
    calls << QStringLiteral("apply_common_settings(%1)").arg(overwrite_overrides);
    Viewer::apply_common_settings(settings, overwrite_overrides);
  }
  // The three load functions stop at the record. No file is read, so tests can pass a path such as
  // /data/x.tif that does not exist, or files without content.
  void load_amp() override { calls << QStringLiteral("load_amp"); }
  void load_phase() override { calls << QStringLiteral("load_phase"); }
  void load_drop(const QString& path) override { calls << QStringLiteral("load_drop(%1)").arg(path); }

  // Notes the answer it was given before it looks at the script, so save_received also shows calls
  // whose scripted outcome is a cancelled dialog. The two coordinate ranges are ignored.
  SaveOutcome save(std::pair<double, double>, std::pair<double, double>, std::optional<bool> save_cbar) override {
    save_received.append(save_cbar);
    if (save_script.empty()) return {true, save_cbar};
    SaveOutcome o = save_script.front();
    save_script.pop_front();
    return o;
  }
};

// The clock and the end callback capture this, so a Fixture has to stay where it was built. t and
// ended are declared before ctrl and are therefore destroyed after it, which keeps them valid for
// a controller that still calls back while it is torn down.
struct Fixture {
  QDateTime t = QDateTime(QDate(2026, 12, 15), QTime(10, 0));
  int ended = 0;
  std::unique_ptr<ViewerWindowsCtrl> ctrl;

  Fixture() {
    // Every window comes from this factory, which is what allows v() to cast to ScriptedViewer
    // without a check. The last argument is the clock: it reads t at each call, so changing t
    // moves the controller's time.
    ctrl = std::make_unique<ViewerWindowsCtrl>(
        SystemSettings(), default_settings(),
        [](ViewerWindowsCtrl* c, int vid, const SystemSettings& s) { return new ScriptedViewer(c, vid, s); },
        [this] { return t; });
    // Counts instead of quitting, so the test process goes on after the last window has closed.
    ctrl->end_program = [this] { ++ended; };
  }
  // i is a position in the controller's list, not a window id. The two differ after a close: with
  // ids 1 and 2 left, v(0) is window 1.
  ScriptedViewer* v(int i) { return static_cast<ScriptedViewer*>(ctrl->viewers.at(i)); }
  QList<int> ids() const {
    QList<int> out;
    for (const Viewer* w : ctrl->viewers) out << w->id();
    return out;
  }
  QList<bool> syncs() const {
    QList<bool> out;
    for (const Viewer* w : ctrl->viewers) out << w->is_synced();
    return out;
  }
  // What a press of the sync button does in window i: flip, then report to the controller.
  void press_sync(int i, double zoom = 1, double lat = 0, double lon = 0) {
    Viewer* w = ctrl->viewers.at(i);
    // The flip has to come before the signal, because the signal carries the new state as its last
    // argument. Emitting first would report the old state.
    w->set_sync(!w->is_synced());
    emit w->togglesync(w->id(), zoom, lat, lon, w->is_synced());
  }
  // The flag is set before close(), so no question about which window to close comes up. The
  // window leaves the controller's list during the call, and the windows behind it move down one
  // position.
  void close_silently(int i) {
    Viewer* w = ctrl->viewers.at(i);
    w->set_die_silent(true);
    w->close();
  }
};

}  // namespace

// Qt Test runs each private slot as a test; where a slot of the same name with _data exists, it
// runs once per row of that table. Each test builds its own windows, so no window carries over
// from one row to the next.
class TstViewerWindowsCtrl : public QObject {
  Q_OBJECT

 private slots:
  // After window 0 closes, the ids 1 and 2 are in use, so the next window takes 0 and the one
  // after it 3. New windows go to the end of the list whatever their id, hence the order 1, 2, 0,
  // 3.
  void ids_take_smallest_free() {
    Fixture f;
    f.ctrl->vadd(0);
    f.ctrl->vadd();
    f.ctrl->vadd();
    QCOMPARE(f.ids(), QList<int>({0, 1, 2}));
    f.close_silently(0);
    QCOMPARE(f.ids(), QList<int>({1, 2}));
    f.ctrl->vadd();
    f.ctrl->vadd();
    QCOMPARE(f.ids(), QList<int>({1, 2, 0, 3}));
    QCOMPARE(f.ended, 0);
  }

  void sync_button_enabled_from_two_windows() {
    Fixture f;
    f.ctrl->vadd(0);
    QVERIFY(!f.v(0)->is_sync_enabled());
    f.ctrl->vadd();
    QVERIFY(f.v(0)->is_sync_enabled() && f.v(1)->is_sync_enabled());
    // Enabling the button is not the same as pressing it: a second window makes syncing possible,
    // but both windows stay unsynced until somebody asks for it.
    QCOMPARE(f.syncs(), QList<bool>({false, false}));
    f.ctrl->vadd();
    QVERIFY(f.v(2)->is_sync_enabled());
  }

  // Scenarios: windows to open, sync presses (index), closes (index) in order, expected flags.
  void sync_groups_data() {
    QTest::addColumn<int>("windows");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<bool>>("expected");
    QTest::newRow("one press syncs both") << 2 << QStringList{"p1"} << QList<bool>{true, true};
    // One press in a window switches every window on.
    QTest::newRow("three synced, 1 leaves") << 3 << QStringList{"p0", "p1"} << QList<bool>{true, false, true};
    // p0 switches all three on, p1 takes window 1 out and leaves 0 and 2. When p2 takes out window
    // 2, window 0 would be a group of one, so it is switched off as well.
    QTest::newRow("last pair breaks up") << 3 << QStringList{"p0", "p1", "p2"} << QList<bool>{false, false, false};
    // The first p2 takes window 2 out while 0 and 1 stay together; the second p2 brings it back. A
    // press while a group exists joins that group.
    QTest::newRow("third joins group") << 3 << QStringList{"p0", "p2", "p2"} << QList<bool>{true, true, true};
    QTest::newRow("two synced, one closes") << 2 << QStringList{"p0", "c1"} << QList<bool>{false};
    QTest::newRow("three synced, one closes") << 3 << QStringList{"p0", "c2"} << QList<bool>{true, true};
    // Window 2 has left before, so closing window 1 leaves only window 0 in the group and ends it.
    // The two remaining windows are both off, although two windows could still be synced.
    QTest::newRow("pair of three, one closes") << 3 << QStringList{"p0", "p2", "c1"} << QList<bool>{false, false};
  }
  void sync_groups() {
    QFETCH(int, windows);
    QFETCH(QStringList, steps);
    QFETCH(QList<bool>, expected);
    Fixture f;
    for (int i = 0; i < windows; ++i) f.ctrl->vadd();
    for (const QString& s : steps) {
      // A step is a letter and a position, so "p2" gives 2. The position counts in the list as it
      // is at that step, which matters for steps after a close.
      const int i = s.mid(1).toInt();
      if (s.startsWith(QLatin1Char('p')))
        f.press_sync(i);
      else
        f.close_silently(i);
    }
    QCOMPARE(f.syncs(), expected);
    // A group never has a single member.
    QVERIFY(f.syncs().count(true) != 1);
    if (f.ctrl->viewers.size() == 1) QVERIFY(!f.v(0)->is_sync_enabled());
  }

  void joining_window_gives_its_view_to_the_group() {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.ctrl->vadd();
    // With no group yet, this one press switches all three windows on; its view is 2, 35, 139.
    f.press_sync(0, 2, 35.0, 139.0);
    f.press_sync(2);  // 0 and 1 stay synced
    // The records are emptied here so that the earlier presses cannot satisfy the check below.
    for (int i = 0; i < 3; ++i) f.v(i)->calls.clear();
    // The view of the joining window wins over the one the group had. The joining window gets the
    // call too, so all three end on the same values.
    f.press_sync(2, 0.25, 36.0, 140.0);
    for (int i = 0; i < 3; ++i) QVERIFY(f.v(i)->calls.contains(QStringLiteral("set_zlatlon(0.25,36,140)")));
  }

  // press_sync has already set the window's own flag when the signal goes out, so the controller
  // must actively take it back; merely ignoring the request would leave a single synced window.
  void single_window_cannot_sync() {
    Fixture f;
    f.ctrl->vadd();
    f.press_sync(0);
    QVERIFY(!f.v(0)->is_synced());
    QVERIFY(!f.v(0)->is_sync_enabled());
  }

  void relays_at_most_every_tenth_second() {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.ctrl->vadd();
    f.press_sync(0);
    // Sets the controller's stored time to the fixture's clock, so that the spacing of the moves
    // below is counted from a known start.
    f.ctrl->now = f.t;
    for (int i = 0; i < 3; ++i) f.v(i)->calls.clear();
    // A drag: moves 50 ms apart from window 1.
    for (int k = 1; k <= 6; ++k) {
      f.t = f.t.addMSecs(50);
      // The moves come at 50, 100, 150 ms and so on with latitudes 36, 37, 38 and so on. Only
      // those that complete 100 ms since the last relay get through: k = 2, 4 and 6, which are
      // latitudes 37, 39 and 41.
      emit f.v(1)->shiftsync(1, 1, 35.0 + k, 139.0);
    }
    // Keeps only the view changes, so other recorded calls cannot disturb the comparison.
    auto relayed = [](const ScriptedViewer* w) {
      QStringList out;
      for (const QString& c : w->calls)
        if (c.startsWith(QStringLiteral("set_zlatlon"))) out << c;
      return out;
    };
    const QStringList expected{"set_zlatlon(1,37,139)", "set_zlatlon(1,39,139)", "set_zlatlon(1,41,139)"};
    QCOMPARE(relayed(f.v(0)), expected);
    QCOMPARE(relayed(f.v(2)), expected);
    // The window that is being dragged gets nothing back; an echo would set its view to a position
    // it has already left.
    QVERIFY(relayed(f.v(1)).isEmpty());
  }

  void cursor_becomes_crosshair_elsewhere() {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.ctrl->vadd();
    f.press_sync(0);
    f.press_sync(2);  // 2 leaves, 0 and 1 stay
    for (int i = 0; i < 3; ++i) f.v(i)->calls.clear();
    emit f.v(0)->lonlat_notify(0, 139.5, 35.5);
    // Whole lists are compared here, so one further recorded call in any of the three windows
    // fails the test. The window under the cursor drops its own crosshair, its partner shows one,
    // and window 2 outside the group hears nothing.
    QCOMPARE(f.v(0)->calls, QStringList{"remove_crosshair"});
    QCOMPARE(f.v(1)->calls, QStringList{"update_lonlat(139.5,35.5)"});
    QVERIFY(f.v(2)->calls.isEmpty());
  }

  void save_all_passes_colour_bar_answer_on() {
    Fixture f;
    for (int i = 0; i < 4; ++i) f.ctrl->vadd();
    f.press_sync(0);
    f.press_sync(3);                                // window 3 leaves the group
    f.v(0)->save_script = {{false, std::nullopt}};  // first dialog cancelled: nothing asked
    f.v(1)->save_script = {{true, true}};           // asked here, answered yes
    f.v(2)->save_script = {{true, true}};
    // The request comes from window 1, yet saving follows the list: window 0 is asked before it
    // and receives no answer. A cancelled save does not stop the chain, and the yes given in
    // window 1 reaches window 2.
    emit f.v(1)->saveall(35, 36, 139, 140);
    QCOMPARE(f.v(0)->save_received, QList<std::optional<bool>>({std::nullopt}));
    QCOMPARE(f.v(1)->save_received, QList<std::optional<bool>>({std::nullopt}));
    QCOMPARE(f.v(2)->save_received, QList<std::optional<bool>>({true}));
    QVERIFY(f.v(3)->save_received.isEmpty());
  }

  void new_window_requests_load_into_new_window_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("call");
    QTest::newRow("amp") << "amp"
                         << "load_amp";
    QTest::newRow("phase") << "phase"
                           << "load_phase";
    QTest::newRow("drop") << "drop"
                          << "load_drop(/data/x.tif)";
  }
  void new_window_requests_load_into_new_window() {
    QFETCH(QString, request);
    QFETCH(QString, call);
    Fixture f;
    f.ctrl->vadd(0);
    if (request == QStringLiteral("amp")) emit f.v(0)->newamp();
    if (request == QStringLiteral("phase")) emit f.v(0)->newphase();
    if (request == QStringLiteral("drop")) emit f.v(0)->newdrop(QStringLiteral("/data/x.tif"));
    // Exactly one window is added per request, with id 1 as the smallest free one. The two checks
    // that follow tell a load into the new window from a load into the one that sent the request.
    QCOMPARE(f.ids(), QList<int>({0, 1}));
    QVERIFY(f.v(1)->calls.contains(call));
    QVERIFY(!f.v(0)->calls.contains(call));
  }

  // Files named on a command line, or handed over by a later start: the first into the empty
  // window, each other one in a new window; a name that is no GeoTIFF is reported and skipped.
  void files_from_a_command_line() {
    QTemporaryDir dir;
    // Non-ASCII letters and a space in the name show that a path arrives in load_drop unchanged.
    const QString a = dir.filePath(QStringLiteral("観測 a.tif")), b = dir.filePath(QStringLiteral("b.tif"));
    // Empty files are enough: they have to exist under the right name, while load_drop in
    // ScriptedViewer does not look inside.
    for (const QString& p : {a, b}) {
      QFile f(p);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Fixture f;
    ScopedDialogs d;
    f.ctrl->vadd(0);
    // The missing name stands between the two good ones, so the test also shows that a refusal
    // does not end the loop and does not use up a window.
    f.ctrl->open_files({a, dir.filePath(QStringLiteral("missing.tif")), b});
    QCOMPARE(f.ids(), QList<int>({0, 1}));
    QCOMPARE(f.v(0)->calls.filter(QStringLiteral("load_drop")), QStringList{QStringLiteral("load_drop(%1)").arg(a)});
    QCOMPARE(f.v(1)->calls.filter(QStringLiteral("load_drop")), QStringList{QStringLiteral("load_drop(%1)").arg(b)});
    QCOMPARE(d->count(QStringLiteral("message")), 1);
    QCOMPARE(user_state().last_dir(UserState::OPEN), dir.path());  // the open dialog goes on from there
    // Forgets the folder stored just above; it is deleted with this test and would otherwise
    // remain the start folder for later tests in the process.
    user_state().reset();
  }

  // Many files at once (a hand-over holds thousands): above ten, one question; then at most the
  // maximum opens and one box names the rest.
  void many_files_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("answer");  // to the question, if one is asked
    QTest::addColumn<bool>("asked");
    QTest::addColumn<int>("opened");
    // The limit rows are computed from the controller's constant, so they follow when the maximum
    // changes. The rows for 11 files hold only while the maximum is at least 11, and those for 60
    // only while it is below 60.
    const int max = ViewerWindowsCtrl::MAX_OPEN_FILES;
    // The answer 0 is not used in rows without a question: nothing is pushed for them, and an
    // unexpected question would show up in the list of boxes.
    QTest::newRow("9") << 9 << 0 << false << 9;
    QTest::newRow("10") << 10 << 0 << false << 10;
    QTest::newRow("11, yes") << 11 << int(QMessageBox::Yes) << true << 11;
    QTest::newRow("11, no") << 11 << int(QMessageBox::No) << true << 0;
    QTest::newRow("the maximum, yes") << max << int(QMessageBox::Yes) << true << max;
    QTest::newRow("one more than the maximum") << max + 1 << int(QMessageBox::Yes) << true << max;
    QTest::newRow("many, yes") << 60 << int(QMessageBox::Yes) << true << max;
    QTest::newRow("many, no") << 60 << int(QMessageBox::No) << true << 0;
  }
  void many_files() {
    QFETCH(int, files);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(int, opened);
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < files; ++i) {
      paths << dir.filePath(QStringLiteral("f%1.tif").arg(i));
      QFile f(paths.last());
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Fixture f;
    ScopedDialogs d;
    f.ctrl->vadd(0);
    // The answer must be queued before open_files, which shows the question while it runs.
    if (asked) d->push_button(QMessageBox::StandardButton(answer));
    f.ctrl->open_files(paths);
    QStringList loaded;
    // Joins the loads of all windows in list order. Comparing this with paths shows both that no
    // file was loaded twice and that the order of the names was kept.
    for (int i = 0; i < f.ctrl->viewers.size(); ++i) loaded += f.v(i)->calls.filter(QStringLiteral("load_drop"));
    QCOMPARE(loaded.size(), opened);
    // Window 0 exists before any file is opened. The first file goes into it, so 11 files make 11
    // windows rather than 12, and answering No still leaves one.
    QCOMPARE(f.ctrl->viewers.size(), std::max(1, opened));
    for (int i = 0; i < opened; ++i) QCOMPARE(loaded[i], QStringLiteral("load_drop(%1)").arg(paths[i]));
    // A queued answer that was not used means that the expected question did not come.
    QCOMPARE(d->pending(), 0);
    QList<ScriptedDialogs::Asked> boxes = d->asked();
    if (asked) {
      QVERIFY(!boxes.isEmpty());
      QCOMPARE(boxes.first().icon, QMessageBox::Question);
      QCOMPARE(boxes.first().text, QStringLiteral("%1 個のファイルを開きますか？").arg(files));
      boxes.removeFirst();
    }
    // Answering No counts as nothing left over: the user has just declined all files, so no second
    // box lists them. For 60 files and Yes, what remains is 60 less the maximum.
    const int left = opened > 0 ? files - opened : 0;
    QCOMPARE(boxes.size(), left > 0 ? 1 : 0);
    if (left > 0) {
      const QString text = boxes.first().text;
      QVERIFY2(text.contains(QStringLiteral("%1 個のファイルは開きませんでした").arg(left)), qPrintable(text));
      // paths[opened] is the first file that was not opened, so it must be the first name in the
      // box.
      QVERIFY(text.contains(QDir::toNativeSeparators(paths[opened])));
      QVERIFY(!text.contains(QDir::toNativeSeparators(paths[opened - 1]) + QLatin1Char('\n')));
      // The box names a limited number of files. The last one named has the index opened + named -
      // 1; whatever lies beyond it is given only as a number at the end of the text.
      const int named = std::min(left, ViewerWindowsCtrl::MAX_NAMED_FILES);
      QVERIFY(text.contains(QDir::toNativeSeparators(paths[opened + named - 1])));
      if (left > named) QVERIFY(text.endsWith(QStringLiteral("ほか %1 個").arg(left - named)));
    }
    // From the last to the first, because each close shortens the list; going upwards would skip
    // windows and run past the end.
    for (int i = f.ctrl->viewers.size() - 1; i >= 0; --i) f.close_silently(i);
  }

  // A name that cannot be opened says why: no such file, or no GeoTIFF there.
  void command_line_file_refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("first_line");
    QTest::newRow("no such file") << "nosuch.tif"
                                  << "ファイルがありません．";
    // Existence is looked at before the extension: the name is no GeoTIFF name either, but the
    // user is told that the file is not there.
    QTest::newRow("no such file, other extension") << "nosuch.txt"
                                                   << "ファイルがありません．";
    QTest::newRow("not a GeoTIFF name") << "notes.txt"
                                        << "GeoTIFFファイルを開けません．";
    QTest::newRow("a folder") << "folder.tif"
                              << "GeoTIFFファイルを開けません．";
  }
  void command_line_file_refused() {
    QFETCH(QString, name);
    QFETCH(QString, first_line);
    QTemporaryDir dir;
    // A folder with the extension .tif exists, so neither the name nor mere existence is enough to
    // pass.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.tif")));
    QFile notes(dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    Fixture f;
    ScopedDialogs d;
    f.ctrl->vadd(0);
    const QString path = dir.filePath(name);
    f.ctrl->open_files({path});
    QCOMPARE(f.v(0)->calls.filter(QStringLiteral("load_drop")), QStringList());
    QCOMPARE(d->asked().size(), 1);
    QCOMPARE(d->asked().first().icon, QMessageBox::Critical);
    // The second line names the path with the platform's own separators, backslashes on Windows,
    // so the expected text needs the same conversion.
    QCOMPARE(d->asked().first().text, first_line + QLatin1Char('\n') + QDir::toNativeSeparators(path));
    user_state().reset();
  }

  // The first window of the next run comes back where the last one was closed.
  void window_geometry_comes_back() {
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("window_state.json"));
    user_state().attach(state);
    // Inside the test screen's available area with room for a frame: a place beyond it would be
    // brought back inside (remembered_geometry_off_every_screen).
    const QRect where(130, 90, 500, 380);
    // Leaves 10 pixels at the sides and the bottom and 40 at the top for the frame. The adjusted
    // rectangle runs from (120, 50) to (639, 479), so a screen of 640 × 480 is just large enough.
    QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(where.adjusted(-10, -40, 10, 10)));
    {
      // The block ends the first run: its controller is destroyed before the state is attached
      // again, so the second run can take nothing from it.
      Fixture f;
      f.ctrl->vadd(0);
      f.v(0)->setGeometry(where);
      f.close_silently(0);
      QCOMPARE(f.ended, 1);
    }
    QVERIFY(QFile::exists(state));
    // Attaching the same path again makes the state come from the file, as in a fresh process.
    user_state().attach(state);  // the next run
    Fixture next;
    next.ctrl->vadd(0);
    QCOMPARE(next.v(0)->geometry(), where);
    // A window opened from another one is placed beside it, not on top of the remembered place.
    emit next.v(0)->newdrop(QStringLiteral("/data/x.tif"));
    QVERIFY(next.v(1)->geometry().topLeft() != where.topLeft());
    user_state().reset();
  }

  // A place remembered on a larger or another screen (3000 × 2500 at (-1400, 20) from a screen
  // that is gone) comes back inside the available area of a present screen, as a new window does.
  void remembered_geometry_off_every_screen_data() {
    QTest::addColumn<QRect>("remembered");
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    QTest::newRow("larger, left of the screen") << QRect(-1400, 20, 3000, 2500);
    // On an available area of 800 × 600 at the origin this starts at (699, 549) and is 400 × 300
    // large, so it ends at (1098, 848): the corner is visible, most of the window is not.
    QTest::newRow("beyond the right and bottom")
        << QRect(avail.right() - 100, avail.bottom() - 50, avail.width() / 2, avail.height() / 2);
    QTest::newRow("far away") << QRect(20000, -9000, 640, 480);
  }
  void remembered_geometry_off_every_screen() {
    QFETCH(QRect, remembered);
    QTemporaryDir dir;
    user_state().attach(dir.filePath(QStringLiteral("window_state.json")));
    {
      // A widget that is not shown serves to produce the bytes of saveGeometry(), because the
      // stored form is Qt's own and is not meant to be put together by hand.
      QWidget w;
      w.setGeometry(remembered);
      user_state().set_geometry(w.saveGeometry());
    }
    Fixture f;
    f.ctrl->vadd(0);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    Viewer* v = f.ctrl->viewers.first();
    // Before the window is on the screen, frameGeometry() does not yet contain the title bar and
    // borders, and the check below would pass for a window whose frame sticks out.
    QVERIFY(QTest::qWaitForWindowExposed(v));
    QVERIFY2(avail.contains(v->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                .arg(v->frameGeometry().x())
                                                                .arg(v->frameGeometry().y())
                                                                .arg(v->frameGeometry().width())
                                                                .arg(v->frameGeometry().height())));
    f.close_silently(0);
    user_state().reset();
  }

  // The open dialog starts in the folder of the last file opened, in this run and the next.
  void open_dialog_starts_in_the_last_folder() {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("第 1 期"));
    QVERIFY(QDir().mkpath(data));
    const QString state = dir.filePath(QStringLiteral("window_state.json"));
    user_state().attach(state);
    ScopedDialogs d;
    // The scripted dialog returns a path without looking for it, so a.tif need not exist; only its
    // folder matters.
    d->push_file(FileDialogAnswer{{data + QStringLiteral("/a.tif")}, QString()});
    (void)CustomFileDialog::get_files_and_filter(nullptr, std::nullopt, QString());
    // A cancelled dialog must leave the remembered folder alone. The third dialog proves it by
    // starting there again.
    d->push_file(std::nullopt);
    (void)CustomFileDialog::get_files_and_filter(nullptr, std::nullopt, QString());
    user_state().attach(state);  // the next run
    d->push_file(std::nullopt);
    (void)CustomFileDialog::get_files_and_filter(nullptr, std::nullopt, QString());
    QCOMPARE(d->file_dialogs().size(), 3);
    // Guards against a false success: had the first dialog started in the folder already, the two
    // comparisons below would show nothing.
    QVERIFY(d->file_dialogs()[0].directory != data);
    QCOMPARE(d->file_dialogs()[1].directory, data);
    QCOMPARE(d->file_dialogs()[2].directory, data);
    user_state().reset();
  }

  void close_question_answers_data() {
    QTest::addColumn<int>("answer");  // 0 only this, 1 all, 2 cancel, 3 box closed
    QTest::addColumn<QList<int>>("left");
    QTest::addColumn<int>("ended");
    QTest::newRow("only this window") << 0 << QList<int>{1, 2} << 0;
    QTest::newRow("all windows") << 1 << QList<int>{} << 1;
    QTest::newRow("cancel") << 2 << QList<int>{0, 1, 2} << 0;
    QTest::newRow("closed box") << 3 << QList<int>{0, 1, 2} << 0;
  }
  void close_question_answers() {
    QFETCH(int, answer);
    QFETCH(QList<int>, left);
    QFETCH(int, ended);
    ScopedDialogs d;
    Fixture f;
    for (int i = 0; i < 3; ++i) f.ctrl->vadd();
    // The position in this list is the number in the answer column, so rows and answers have to be
    // kept in step. nullopt stands for a box closed without a choice.
    const QList<std::optional<ButtonLabel>> answers{QStringLiteral("このウィンドウのみ閉じる"),
                                                    QStringLiteral("全ウィンドウを閉じてアプリ終了"),
                                                    QMessageBox::Cancel, std::nullopt};
    d->push_custom(answers[answer]);
    // Taken before the close, since afterwards v(0) may be another window or out of range. The
    // QPointer turns null when the window is deleted, which the last check waits for.
    QPointer<Viewer> first = f.v(0);
    f.v(0)->close();
    // One question covers the whole action. When all windows are to close, the other two must not
    // ask again.
    QCOMPARE(d->count(QStringLiteral("custom")), 1);
    const auto& asked = d->asked().first();
    QCOMPARE(asked.title, QStringLiteral("確認"));
    QCOMPARE(asked.text, QStringLiteral("どのウィンドウを閉じますか？"));
    // Only the first two labels are compared; the cancel button's label is left out.
    QCOMPARE(asked.buttons.mid(0, 2), QStringList({"このウィンドウのみ閉じる", "全ウィンドウを閉じてアプリ終了"}));
    QCOMPARE(f.ids(), left);
    QCOMPARE(f.ended, ended);
    // The flag that tells background work to stop must be set exactly when the program ends, not
    // when a single window closes.
    QCOMPARE(f.ctrl->killme.is_set(), ended == 1);
    if (left.contains(0)) QVERIFY(first->isVisible());
    // Closed windows are released once the event loop runs.
    QTRY_COMPARE(first.isNull(), !left.contains(0));
  }

  // Closing every window asks first when any window holds locations that no session keeps, not
  // only the window being closed; No keeps every window.
  void close_all_asks_for_any_windows_locations_data() {
    QTest::addColumn<bool>("locations");  // window 1 holds a location without a session
    QTest::addColumn<int>("answer");      // to the question about the locations
    QTest::addColumn<QList<int>>("left");
    // NoButton marks the row in which the question about locations must not come, so no answer is
    // queued for it.
    QTest::newRow("no location anywhere") << false << int(QMessageBox::NoButton) << QList<int>{};
    QTest::newRow("another window's location, No") << true << int(QMessageBox::No) << QList<int>{0, 1};
    QTest::newRow("another window's location, Yes") << true << int(QMessageBox::Yes) << QList<int>{};
  }
  void close_all_asks_for_any_windows_locations() {
    QFETCH(bool, locations);
    QFETCH(int, answer);
    QFETCH(QList<int>, left);
    ScopedDialogs d;
    Fixture f;
    f.ctrl->vadd();
    f.ctrl->vadd();
    // No stack shown in window 1: no session can hold the location.
    if (locations) QVERIFY(f.v(1)->locations()->model()->add_location(35.5, 139.5));
    // The order of the two pushes follows the order of the boxes: first which windows to close,
    // then whether the locations may be lost. Window 0 is the one being closed, while the location
    // sits in window 1.
    d->push_custom(QStringLiteral("全ウィンドウを閉じてアプリ終了"));
    if (answer != QMessageBox::NoButton) d->push_button(QMessageBox::StandardButton(answer));
    f.v(0)->close();
    QCOMPARE(d->pending(), 0);
    QCOMPARE(d->count(QStringLiteral("message")), locations ? 1 : 0);
    if (locations)
      QCOMPARE(d->asked().last().text,
               QStringLiteral("保存されていない地点があります．閉じると地点は失われます．閉じますか？"));
    QCOMPARE(f.ids(), left);
    // Answering No cancels the whole action, including the close of the window that started it, so
    // both windows remain and no end is requested.
    QCOMPARE(f.ended, left.isEmpty() ? 1 : 0);
  }

  void online_event_reaches_every_window() {
    Fixture f;
    f.ctrl->vadd();
    f.ctrl->vadd();
    emit f.ctrl->online_event(false);
    QVERIFY(f.v(0)->calls.contains(QStringLiteral("update_networkStatus(0)")));
    QVERIFY(f.v(1)->calls.contains(QStringLiteral("update_networkStatus(0)")));
  }

  void common_settings_scope() {
    Fixture f;
    f.ctrl->vadd();
    f.ctrl->vadd();
    // Window 1 has its own row for ts.
    SettingRowValues own;
    own.palette = QStringLiteral("jet");
    own.min_value = -1;
    f.v(1)->set_colour_override(QStringLiteral("ts"), own);
    CommonSettings s = default_settings();
    s.map_type = QStringLiteral("写真");
    // Works on a copy of the row, which is written back with set_row. Together with map_type this
    // makes s differ from the defaults in two places.
    SettingRowValues unw = *s.row(QStringLiteral("unw"));
    unw.max_value = 9;
    s.set_row(QStringLiteral("unw"), unw);

    f.ctrl->apply_common_settings(s, QStringLiteral("future_only"));
    // The controller's copy changes in both scopes; the scope decides only whether windows that
    // are already open hear of it.
    QCOMPARE(f.ctrl->app_common_settings, s);
    for (int i : {0, 1}) {
      QVERIFY(!f.v(i)->calls.contains(QStringLiteral("apply_common_settings(1)")));
      QCOMPARE(f.v(i)->colour_scale().common(), default_settings());
    }
    // The row that window 1 set for itself survives future_only, whereas all_open below removes
    // it.
    QCOMPARE(f.v(1)->colour_scale().overrides().size(), 1);
    f.ctrl->vadd();
    QCOMPARE(f.v(2)->colour_scale().common(), s);  // a later window starts from the new settings

    CommonSettings t = s;
    t.map_type = QStringLiteral("白地図");
    f.ctrl->apply_common_settings(t, QStringLiteral("all_open"));
    for (int i : {0, 1, 2}) {
      QCOMPARE(f.v(i)->calls.last(), QStringLiteral("apply_common_settings(1)"));
      QCOMPARE(f.v(i)->colour_scale().common(), t);
      QVERIFY(f.v(i)->colour_scale().overrides().isEmpty());
      QVERIFY(f.v(i)->widgets().layer_panel->l3->text().contains(QStringLiteral("白地図")));
    }
    // A window's copy is its own: changing the controller's copy does not show through.
    f.ctrl->app_common_settings.map_type = QStringLiteral("English");
    // Window 0 keeps the map type it was given with all_open. With a shared object it would now
    // report the other one.
    QCOMPARE(f.v(0)->colour_scale().common().map_type, QStringLiteral("白地図"));
  }

  void network_mark_shows_state_and_reason() {
    Fixture f;
    // The body is replaced before start(), which is what runs it on the check thread.
    f.ctrl->set_online_check_body([](ViewerWindowsCtrl& c) {
      // The real probe body on its thread; without `proxies` it reports the configuration error.
      check_isOnline(
          c.sysconf, c.killme, c.network_timeoutSec, [&c](bool online) { emit c.online_event(online); }, 2.0,
          [&c](const NetworkStatus& status) { emit c.network_status(status); });
    });
    // start() also opens the first window: vadd is not called before this point, yet window 0
    // exists in the lines below.
    f.ctrl->start();
    const auto mark = [&f](int i) { return f.v(i)->findChild<QLabel*>(QStringLiteral("network_mark")); };
    QVERIFY(mark(0));
    // The report is emitted on the check thread and reaches the window through the event loop, so
    // the test has to keep that loop running while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(mark(0)->text().contains(QStringLiteral("プロキシ設定エラー")), 10000);
    QVERIFY2(mark(0)->toolTip().contains(QStringLiteral("no 'proxies' object")), qPrintable(mark(0)->toolTip()));
    // A window opened after the report shows it as well, without waiting for another probe.
    f.ctrl->vadd();
    QCOMPARE(mark(1)->text(), mark(0)->text());
    QCOMPARE(mark(1)->toolTip(), mark(0)->toolTip());
    emit f.ctrl->network_status(NetworkStatus{NetworkStatus::State::Offline, QStringLiteral("proxy authentication")});
    for (int i : {0, 1}) {
      QVERIFY(mark(i)->text().contains(QStringLiteral("オフライン")));
      QVERIFY(mark(i)->toolTip().contains(QStringLiteral("proxy authentication")));
    }
    // The body uses the controller and its flags by reference, so its thread is ended before the
    // fixture goes out of scope.
    f.ctrl->stop_checkonline_thread();
  }

  void closing_all_windows_mid_download_ends_at_once() {
    // The tile server drips its answers; the window's worker is inside a download when every
    // window closes. The program waits for the pool that stops the workers before it ends.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      qunsetenv(v);
    // No PAC file and no proxy variables: the requests go straight to the local server, whatever
    // the machine is set up for.
    set_pac_discovery([] { return std::optional<PacFile>(); });
    TileServer server;
    QVERIFY(server.start());
    TileServer::Reply drip = TileServer::png_reply(TileServer::make_png(Qt::darkGreen));
    drip.behaviour = TileServer::Behaviour::Drip;
    server.set_default(drip);
    QJsonObject conf = DEFAULT_SYSTEM_SETTINGS();
    conf.insert(QStringLiteral("tile_server"), server.root());
    conf.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
    int ended = 0;
    // The worker's waits and time-outs a minute long: a close that sat one out would take a
    // minute, far beyond the loose bound below, however loaded the machine.
    const Viewer::MapFactory slow_map = [](bool debug, const SystemSettings& s) {
      StaticMapOptions o;
      o.wait_step = 60.0;
      o.request_timeout = 60.0;
      o.transfer_limit = 120.0;
      return std::make_unique<StaticMap>(debug, s, o);
    };
    // Built by hand rather than with a Fixture, because this test needs its own system settings
    // and a map factory, and lets real time pass.
    ViewerWindowsCtrl ctrl(SystemSettings(conf), CommonSettings{},
                           [slow_map](ViewerWindowsCtrl* c, int vid, const SystemSettings& s) {
                             return new ScriptedViewer(c, vid, s, std::nullopt, slow_map);
                           });
    ctrl.end_program = [&ended] { ++ended; };
    Viewer* v = ctrl.vadd(0);
    v->update_networkStatus(true);
    // Both ranges are 0.00001 degrees wide, while a tile at zoom 17 covers 360 / 131072, about
    // 0.0027 degrees of longitude. Very few tiles are asked for, and one dripping answer is enough
    // to keep the worker busy.
    v->map_engine()->get_missing_tiles(17, {139.70001, 139.70002}, {35.60001, 35.60002}, true);
    QTRY_VERIFY_WITH_TIMEOUT(server.total_requests() >= 1, 10000);  // the worker is in the download
    QElapsedTimer t;
    t.start();
    ctrl.vclose_all();
    // The clock stops only after the pool is empty; vclose_all alone may return while the work of
    // stopping the workers is still running there.
    QThreadPool::globalInstance()->waitForDone();
    const qint64 ms = t.elapsed();
    qInfo("closing and waiting for the workers took %lld ms", ms);
    QVERIFY2(ms < 10000, qPrintable(QString::number(ms)));
    QCOMPARE(ended, 1);
  }

  void stopping_the_online_thread_data() {
    QTest::addColumn<bool>("cooperative");
    QTest::addColumn<QString>("line");
    QTest::newRow("ends on the flag") << true << "workerN:    KILLED";
    QTest::newRow("does not end in time") << false << "workerN:    FAILED";
  }
  void stopping_the_online_thread() {
    QFETCH(bool, cooperative);
    QFETCH(QString, line);
    LogCapture log;
    Fixture f;
    // Shortens the wait for the thread to 50 ms, so the row in which it does not end costs little
    // time.
    f.ctrl->network_timeoutSec = 0.05;
    EventFlag release;
    // The first variant looks at killme every 10 ms and leaves once it is set. The second ignores
    // killme and waits for release, so from the controller's side it is a thread that does not
    // stop.
    f.ctrl->set_online_check_body([&](ViewerWindowsCtrl& c) {
      if (cooperative)
        while (!c.killme.wait(0.01)) {
        }
      else
        release.wait(30);
    });
    f.ctrl->start();
    QCOMPARE(f.ctrl->stop_checkonline_thread(), cooperative);
    // Lets the second variant finish now instead of after its 30 seconds; for the first it has no
    // effect.
    release.set();
    const QStringList msgs = log.messages();
    QVERIFY(msgs.contains(QStringLiteral("workerN: Stopping online-check thread...")));
    QVERIFY(msgs.contains(line));
  }
};

// The test class is declared in a .cpp file, so its moc output has to be included after it.
// Without that include the class lacks its meta-object and the program does not link.
MIRELO_TEST_MAIN(TstViewerWindowsCtrl)
#include "tst_viewer_windows_ctrl.moc"
