// Windows of one stack share the stack's session file: what each window registers comes back after
// a restart, whatever order they wrote in, a removal in one window takes away only what that
// window removed, and a write that dies leaves the file as the last whole write made it.
#include "atomic_file.h"
#include "location_session.h"
#include "session_file.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

namespace {

// A location per letter, each at its own place.
std::pair<double, double> place(QChar letter) {
  const int i = letter.unicode() - 'A';
  return {10.0 + i * 0.5, 130.0 + i * 0.25};
}

// One window's model and session on the stack.
struct Window {
  LocationModel model;
  LocationSession session{model};
  Window(const QString& folder, const QString& stack) {
    session.set_folder(folder);
    session.set_data_dir(stack);
    // The restore runs once the event loop is back.
    QCoreApplication::processEvents();
  }
  QString id_of(QChar letter) const {
    for (const LocationEntry* e : model.entries())
      if (e->lat == place(letter).first) return e->location_id.text();
    return {};
  }
  QStringList names() const {
    QStringList out;
    for (const LocationEntry* e : model.entries()) out << e->name;
    return out;
  }
};

}  // namespace

class TestLocationSession : public QObject {
  Q_OBJECT
 private slots:
  void windows_of_one_stack_data();
  void windows_of_one_stack();
  void windows_together_beyond_one_file();
  void first_access_removes_stale_temporaries();
};

void TestLocationSession::windows_of_one_stack_data() {
  // Steps, blank-separated, each led by the window (1 or 2): o opens the stack (restoring what is
  // stored), +X adds location X, -X removes it, rX=Y renames X to Y, c empties the window (its
  // chart closed), w writes, k writes but is killed before the rename.
  QTest::addColumn<QString>("steps");
  QTest::addColumn<QStringList>("after_restart");
  QTest::newRow("both empty at first, the first writes first")
      << "1o 2o 1+A 1+B 1+C 2+D 2+E 1w 2w" << QStringList{"A", "B", "C", "D", "E"};
  QTest::newRow("both empty at first, the second writes first")
      << "1o 2o 1+A 1+B 1+C 2+D 2+E 2w 1w" << QStringList{"D", "E", "A", "B", "C"};
  QTest::newRow("the second restored the first's")
      << "1o 1+A 1+B 1+C 1w 2o 2+D 2+E 2w 1+F 1w" << QStringList{"A", "B", "C", "D", "E", "F"};
  QTest::newRow("a removal takes only the window's own") << "1o 2o 1+A 1+B 2+C 1w 2w 1-A 1w" << QStringList{"B", "C"};
  QTest::newRow("a removal is not undone by a window that still shows it")
      << "1o 1+A 1+B 1w 2o 2-A 2w 1+C 1w" << QStringList{"B", "C"};
  QTest::newRow("one window emptied, the other's stay") << "1o 2o 1+A 2+B 1w 2w 1c 1w" << QStringList{"B"};
  QTest::newRow("a rename survives the other window's write")
      << "1o 1+A 1w 2o 2rA=Z 2w 1+B 1w" << QStringList{"Z", "B"};
  QTest::newRow("killed between the two writes: the first write's stay")
      << "1o 2o 1+A 1+B 1+C 2+D 2+E 1w 2k" << QStringList{"A", "B", "C"};
  QTest::newRow("killed, then written again")
      << "1o 2o 1+A 1+B 1+C 2+D 2+E 1w 2k 2w" << QStringList{"A", "B", "C", "D", "E"};
}

void TestLocationSession::windows_of_one_stack() {
  QFETCH(QString, steps);
  QFETCH(QStringList, after_restart);
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("sessions"));
  const QString stack = dir.filePath(QStringLiteral("stack"));
  QVERIFY(QDir().mkpath(stack));
  std::unique_ptr<Window> windows[2];
  for (const QString& step : steps.split(QLatin1Char(' '))) {
    const int n = step[0].digitValue() - 1;
    const QChar op = step[1];
    if (op == QLatin1Char('o')) {
      windows[n] = std::make_unique<Window>(folder, stack);
      continue;
    }
    Window& w = *windows[n];
    if (op == QLatin1Char('+')) {
      const auto [lat, lon] = place(step[2]);
      QVERIFY(w.model.add_location(lat, lon, QString(step[2])));
    } else if (op == QLatin1Char('-')) {
      w.model.remove_location(w.id_of(step[2]));
    } else if (op == QLatin1Char('r')) {
      UpdateOptions rename;
      rename.name = step.mid(4);
      w.model.update_location(w.id_of(step[2]), rename);
    } else if (op == QLatin1Char('c')) {
      w.model.clear();
    } else if (op == QLatin1Char('w')) {
      AtomicFile::set_fault_hook({});
      QVERIFY(w.session.flush());
    } else if (op == QLatin1Char('k')) {
      // Every later write dies at its rename too, until a w: the program is going down.
      AtomicFile::set_fault_hook([](AtomicFile::Step s) { return s == AtomicFile::Step::Rename ? EIO : 0; });
      const std::optional<Session> before = session_file::load(*w.session.path(), stack);
      QVERIFY(!w.session.flush());
      QCOMPARE(session_file::load(*w.session.path(), stack), before);
    } else {
      QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
  }
  // The windows close: each writes what is pending (in vain after a k).
  for (auto& w : windows) w.reset();
  AtomicFile::set_fault_hook({});
  Window restarted(folder, stack);
  QCOMPARE(restarted.names(), after_restart);
  // Nothing but the stack's one file is left in the folder.
  QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
           QStringList{QFileInfo(*restarted.session.path()).fileName()});
}

void TestLocationSession::windows_together_beyond_one_file() {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("sessions"));
  const QString stack = dir.filePath(QStringLiteral("stack"));
  QVERIFY(QDir().mkpath(stack));
  // Each window within the limit, both together beyond what one file takes.
  const int each = LocationModel::MAX_LOCATIONS * 3 / 5;
  Window first(folder, stack), second(folder, stack);
  for (int i = 0; i < each; ++i) {
    QVERIFY(first.model.add_location(-50 + i * 0.01, 10));
    QVERIFY(second.model.add_location(50 - i * 0.01, 20));
  }
  QVERIFY(first.session.flush());
  // The file stays one that can be read; the second window knows some of its own are not in it.
  QVERIFY(!second.session.flush());
  QVERIFY(second.session.locations_unsaved());
  std::optional<Session> stored = session_file::load(*first.session.path(), stack);
  QVERIFY(stored);
  QCOMPARE(stored->locations.size(), LocationModel::MAX_LOCATIONS);
  QCOMPARE(stored->locations[each - 1].lon, 10.0);
  QCOMPARE(stored->locations[each].lon, 20.0);
  // Room made in the first window: the second's left-out ones follow at its next write.
  QStringList some;
  for (const LocationEntry* e : first.model.entries())
    if (some.size() < 2 * each - LocationModel::MAX_LOCATIONS) some << e->location_id.text();
  first.model.remove_locations(some);
  QVERIFY(first.session.flush());
  QVERIFY(second.session.flush());
  stored = session_file::load(*first.session.path(), stack);
  QVERIFY(stored);
  QCOMPARE(stored->locations.size(), LocationModel::MAX_LOCATIONS);
  QCOMPARE(std::count_if(stored->locations.cbegin(), stored->locations.cend(),
                         [](const SessionLocation& l) { return l.lon == 20.0; }),
           each);
}

void TestLocationSession::first_access_removes_stale_temporaries() {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("sessions"));
  QVERIFY(QDir().mkpath(folder));
  const QString stale = folder + QStringLiteral("/.") + QString(64, QLatin1Char('a')) + QStringLiteral(".json.k3x9");
  {
    QFile f(stale);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  namespace fs = std::filesystem;
  fs::last_write_time(fs::path(stale.toStdU16String()), fs::file_time_type::clock::now() - std::chrono::minutes(5));
  LocationModel model;
  LocationSession session(model);
  session.set_folder(folder);
  QVERIFY(!QFile::exists(stale));
}

MIRELO_TEST_GUILESS_MAIN(TestLocationSession)
#include "tst_location_session.moc"
