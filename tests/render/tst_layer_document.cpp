// A window's layers without the window: a time-series stack stepped through by the document alone,
// the date it shows, the next date read ahead the way the steps go, and the dates it refuses.
#include "geotiff_fixtures.h"
#include "layer_document.h"
#include "path_utils.h"
#include "test_main.h"
#include "tifdata.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace geotiff_fixtures;

namespace {

const QStringList DATES = {"20230113", "20230125", "20230206", "20230218"};

// Date k holds ramp + 100 k.
struct Stack {
  QTemporaryDir dir;
  Grid g = Grid{}.resized(12, 9);
  QMap<QString, QString> dates;
  QStringList paths;
  Stack() {
    for (int k = 0; k < DATES.size(); ++k) {
      paths << write_single(dir.path(), ts_name("20230101", DATES[k]), g, ramp(g, 100.0 * k));
      dates.insert(DATES[k], paths.last());
    }
  }
};

}  // namespace

class TstLayerDocument : public QObject {
  Q_OBJECT

  QTemporaryDir _user;

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
  }

  // Steps from date `from` to each of `to`: what each step gives, the date shown after it and
  // the date read ahead then.
  void steps_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<QList<int>>("to");
    QTest::addColumn<QList<int>>("shown");  // the index after each step
    QTest::addColumn<int>("ahead");         // the index read ahead after the last step
    QTest::addColumn<int>("emitted");       // date_changed signals
    QTest::newRow("forward") << 0 << QList<int>{1, 2} << QList<int>{1, 2} << 3 << 2;
    QTest::newRow("back") << 3 << QList<int>{2} << QList<int>{2} << 1 << 1;
    QTest::newRow("turning back") << 1 << QList<int>{2, 1} << QList<int>{2, 1} << 0 << 2;
    QTest::newRow("to the same date") << 2 << QList<int>{2} << QList<int>{2} << 3 << 0;
    QTest::newRow("beyond the last") << 1 << QList<int>{4} << QList<int>{1} << 2 << 0;
    QTest::newRow("at the last, forward") << 2 << QList<int>{3} << QList<int>{3} << 2 << 1;
  }
  void steps() {
    QFETCH(int, from);
    QFETCH(QList<int>, to);
    QFETCH(QList<int>, shown);
    QFETCH(int, ahead);
    QFETCH(int, emitted);
    Stack s;
    LayerDocument doc;
    QVERIFY(doc.load_phase(s.paths[from]).phs_path);
    doc.set_stack(s.dates);
    QCOMPARE(doc.date_index(), from);
    QCOMPARE(doc.stack(), QFileInfo(s.paths[from]).canonicalPath());
    QSignalSpy changed(&doc, &LayerDocument::date_changed);
    for (int k = 0; k < to.size(); ++k) {
      doc.show_date_at(to[k]);
      QCOMPARE(doc.date_index(), shown[k]);
      QCOMPARE(doc.layers().phspath, s.paths[shown[k]]);
      QCOMPARE(doc.layers().oth->value(2, 3), 2.0 * s.g.cols + 3 + 100.0 * shown[k]);
    }
    QCOMPARE(changed.size(), emitted);
    if (emitted > 0) {
      QCOMPARE(changed.last().at(0).toString(), DATES[shown.last()]);
      QCOMPARE(changed.last().at(1).toString(), s.paths[shown.last()]);
    }
    QCOMPARE(doc.ahead_index(), ahead);
    QCOMPARE(doc.read_ahead().pending_path(), s.paths[ahead]);
  }

  void refused_dates_leave_the_layer_data() {
    QTest::addColumn<bool>("other_grid");
    QTest::newRow("unreadable") << false;
    QTest::newRow("other grid") << true;
  }
  void refused_dates_leave_the_layer() {
    QFETCH(bool, other_grid);
    Stack s;
    LayerDocument doc;
    QVERIFY(doc.load_phase(s.paths[0]).phs_path);
    doc.set_stack(s.dates);
    doc.read_ahead().clear();
    if (other_grid)
      QVERIFY(write_single(s.dir.path(), QFileInfo(s.paths[1]).fileName(), Grid{}, ramp(Grid{})) == s.paths[1]);
    else
      QVERIFY(QFile::remove(s.paths[1]));
    QSignalSpy changed(&doc, &LayerDocument::date_changed);
    QString detail;
    const auto r = doc.show_date_at(1, false, &detail);
    QCOMPARE(r, other_grid ? LayerDocument::DateStep::OtherGrid : LayerDocument::DateStep::Unreadable);
    QCOMPARE(detail.isEmpty(), other_grid);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(doc.date_index(), 0);
    QCOMPARE(doc.layers().phspath, s.paths[0]);
    QCOMPARE(doc.layers().oth->value(0, 1), 1.0);
  }

  // A step another window took comes with the signal, so that the window does not report it back.
  void followed_steps_say_so() {
    Stack s;
    LayerDocument doc;
    QVERIFY(doc.load_phase(s.paths[0]).phs_path);
    doc.set_stack(s.dates);
    QSignalSpy changed(&doc, &LayerDocument::date_changed);
    QCOMPARE(doc.show_date_at(1, true), LayerDocument::DateStep::Shown);
    QCOMPARE(doc.show_date_at(2), LayerDocument::DateStep::Shown);
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(0).at(2).toBool(), true);
    QCOMPARE(changed.at(1).at(2).toBool(), false);
  }
};

MIRELO_TEST_MAIN(TstLayerDocument)
#include "tst_layer_document.moc"
