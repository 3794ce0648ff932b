/*
 * Checks how file names are sorted into kinds and how the file dialog offers, returns and displays
 * them. Rows from each _data slot reach the slot of the same name through QFETCH, one run per row,
 * and the slots share no state: each builds the dialog, scripted answers or temporary folder it
 * needs. The name checks need no window. The dialog is tested built directly, through its static
 * call with a queued answer, and finally shown on screen, where the drawn width of names matters.
 */
#include "custom_file_dialog.h"
#include "file_filter.h"
#include "scripted_dialogs.h"
#include "test_main.h"

#include <QFile>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

// Test columns carry their values by meta type, so the enum is declared to Qt before addColumn and
// QFETCH use it.
Q_DECLARE_METATYPE(FileFilter)

class TestFileFilter : public QObject {
  Q_OBJECT
 private slots:
  void filter_texts();
  void checkname_data();
  void checkname();
  void dialog_setup_data();
  void dialog_setup();
  void get_files_and_filter_data();
  void get_files_and_filter();
  void names_show_their_dates_data();
  void names_show_their_dates();
};

void TestFileFilter::filter_texts() {
  QCOMPARE(file_filter::qt_name_filter(FileFilter::DIF), QStringLiteral("干渉画像データ (dif_*-*.data.geo.tif)"));
  QCOMPARE(file_filter::qt_name_filter(FileFilter::QE), QStringLiteral("変位速度画像データ(準東西) (*_qe.data.tif)"));
  // The length counts the whole file name: "dif_" is 4, two dates with their separator 17,
  // ".data.geo.tif" 13, together 34. The time series form has no prefix but adds ".ts.cm", so 17 +
  // 6 + 13 = 36. Kinds without a fixed length give -1.
  QCOMPARE(file_filter::pathlen(FileFilter::DIF), 34);
  QCOMPARE(file_filter::pathlen(FileFilter::UNW), 34);
  QCOMPARE(file_filter::pathlen(FileFilter::TS), 36);
  QCOMPARE(file_filter::pathlen(FileFilter::AR), -1);
  QCOMPARE(file_filter::pathlen(FileFilter::OTHER_TIF), -1);
  // The count backs up the loop below: value() on a missing text returns a default kind instead of
  // failing, so a lost entry could pass the lookup.
  QCOMPARE(QT_FILTER_TO_ENUM().size(), 8);
  for (FileFilter f : file_filter::all()) QCOMPARE(QT_FILTER_TO_ENUM().value(file_filter::qt_name_filter(f)), f);
}

void TestFileFilter::checkname_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("chosen");  // -1: none
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<FileFilter>("kind");
  const int none = -1;
  QTest::newRow("dif ok") << "/data/dif_20230105-20230212.data.geo.tif" << none << true << FileFilter::DIF;
  // Kind and acceptance are separate answers: the start of the name settles the kind, and bad
  // dates only turn the acceptance to false. Equal dates pass, so the order is not strict.
  QTest::newRow("dif swapped") << "dif_20230212-20230105.data.geo.tif" << none << false << FileFilter::DIF;
  QTest::newRow("dif equal dates") << "dif_20230105-20230105.data.geo.tif" << none << true << FileFilter::DIF;
  QTest::newRow("month 13") << "dif_20231305-20240105.data.geo.tif" << none << false << FileFilter::DIF;
  QTest::newRow("30 February") << "dif_20230230-20230301.data.geo.tif" << none << false << FileFilter::DIF;
  QTest::newRow("29 Feb leap") << "dif_20240229-20240301.data.geo.tif" << none << true << FileFilter::DIF;
  // 1900 divides by 100 but not by 400, so it has no 29 February, while 2024 in the row above
  // does.
  QTest::newRow("29 Feb 1900") << "dif_19000229-20240301.data.geo.tif" << none << false << FileFilter::DIF;
  // "+2023010" fills the eight places of a date, so the name still has 34 characters and a length
  // check alone would let it through.
  QTest::newRow("signed digits") << "dif_+2023010-20230212.data.geo.tif" << none << false << FileFilter::DIF;
  // The prefix that decides is "dif" without the underscore, so this name is a rejected DIF and
  // not an accepted OTHER_TIF.
  QTest::newRow("difference.tif") << "difference.tif" << none << false << FileFilter::DIF;
  // The prefix is case sensitive: in capitals the name falls through to OTHER_TIF, where its dates
  // do not count.
  QTest::newRow("upper case") << "DIF_20230105-20230212.data.geo.tif" << none << true << FileFilter::OTHER_TIF;
  QTest::newRow("unw ok") << "unw_20230105-20230212.data.geo.tif" << none << true << FileFilter::UNW;
  // Still 34 characters with valid dates in their places; neither the separator nor the ending is
  // compared for this kind.
  QTest::newRow("unw tail unchecked") << "unw_20230105x20230212.data.geo.xyz" << none << true << FileFilter::UNW;
  QTest::newRow("ts ok") << "20230105_20230212.ts.cm.data.geo.tif" << none << true << FileFilter::TS;
  QTest::newRow("ts 37 chars") << "20230105_202302120.ts.cm.data.geo.tif" << none << false << FileFilter::TS;
  QTest::newRow("ts order") << "20230212_20230105.ts.cm.data.geo.tif" << none << false << FileFilter::TS;
  // The name outweighs the filter chosen in the dialog, here and in the other rows that pass one.
  QTest::newRow("qu any filter") << "anything_qu.data.tif" << int(FileFilter::DIF) << true << FileFilter::QU;
  QTest::newRow("ar under DIF filter") << "x_ar.data.tif" << int(FileFilter::DIF) << true << FileFilter::AR;
  // The ending is matched without a separator before it, so any name whose stem ends in "ar"
  // counts.
  QTest::newRow("polar is AR") << "polar.data.tif" << none << true << FileFilter::AR;
  QTest::newRow("dr") << "a.dr.data.tif" << none << true << FileFilter::DR;
  QTest::newRow("qe") << "b_qe.data.tif" << none << true << FileFilter::QE;
  QTest::newRow("other") << "/x/y/dem.tif" << int(FileFilter::UNW) << true << FileFilter::OTHER_TIF;
  // The name fits two kinds; the prefix is tried ahead of the ending, and the name then fails as a
  // DIF.
  QTest::newRow("dif beats ts") << "dif_a.ts.cm.data.geo.tif" << none << false << FileFilter::DIF;
  QTest::newRow("folder name ignored") << "/dif_20230105-20230212.data.geo.tif/x_qu.data.tif" << none << true
                                       << FileFilter::QU;
}

void TestFileFilter::checkname() {
  QFETCH(QString, path);
  QFETCH(int, chosen);
  QFETCH(bool, accepted);
  QFETCH(FileFilter, kind);
  // The leading :: is needed because this slot has the same name and would hide the free function.
  // A chosen value of -1 becomes an empty optional.
  const auto r = ::checkname(path, chosen < 0 ? std::nullopt : std::optional<FileFilter>(FileFilter(chosen)));
  QCOMPARE(r.first, accepted);
  QCOMPARE(r.second, kind);
}

void TestFileFilter::dialog_setup_data() {
  QTest::addColumn<bool>("with_list");
  QTest::addColumn<QStringList>("filters");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("expected_title");
  QTest::addColumn<QString>("expected_selected");
  QStringList all;
  for (FileFilter f : file_filter::all()) all << file_filter::qt_name_filter(f);
  const QString dif = file_filter::qt_name_filter(FileFilter::DIF);
  const QString other = file_filter::qt_name_filter(FileFilter::OTHER_TIF);
  // Here the list is not passed to the dialog; the filters column only states what it must offer
  // by itself. An empty title likewise gives way to the default one.
  QTest::newRow("defaults") << false << all << QString() << QStringLiteral("ファイルダイアログ") << other;
  QTest::newRow("dif only") << true << QStringList{dif} << QStringLiteral("T") << QStringLiteral("T") << dif;
}

void TestFileFilter::dialog_setup() {
  QFETCH(bool, with_list);
  QFETCH(QStringList, filters);
  QFETCH(QString, title);
  QFETCH(QString, expected_title);
  QFETCH(QString, expected_selected);
  CustomFileDialog d(nullptr, with_list ? std::optional<QStringList>(filters) : std::nullopt, title);
  QCOMPARE(d.windowTitle(), expected_title);
  QCOMPARE(d.nameFilters(), filters);
  QCOMPARE(d.selectedNameFilter(), expected_selected);
  QCOMPARE(d.fileMode(), QFileDialog::ExistingFiles);
  QCOMPARE(d.viewMode(), QFileDialog::Detail);
  // The widget's own selection reports the kind back.
  QCOMPARE(d.result_payload().second, QT_FILTER_TO_ENUM().value(expected_selected));
}

void TestFileFilter::get_files_and_filter_data() {
  QTest::addColumn<bool>("accept");
  QTest::addColumn<QString>("filter");
  QTest::addColumn<int>("kind");  // -1: none
  QTest::newRow("unw chosen") << true << file_filter::qt_name_filter(FileFilter::UNW) << int(FileFilter::UNW);
  // An unknown filter text loses the kind but not the files: the two paths still come back.
  QTest::newRow("foreign filter text") << true << QStringLiteral("All (*)") << -1;
  QTest::newRow("cancelled") << false << QString() << -1;
}

void TestFileFilter::get_files_and_filter() {
  QFETCH(bool, accept);
  QFETCH(QString, filter);
  QFETCH(int, kind);
  ScopedDialogs d;
  if (accept)
    d->push_file(FileDialogAnswer{{QStringLiteral("/a/b.tif"), QStringLiteral("/a/c.tif")}, filter});
  else
    d->push_file(std::nullopt);
  // The answer must be queued before this call, which takes it in place of a user's choice. With
  // no list given, the request must carry all 8 filters.
  const auto [files, k] = CustomFileDialog::get_files_and_filter(nullptr, std::nullopt, QStringLiteral("選択"));
  QCOMPARE(d->count(QStringLiteral("file")), 1);
  QCOMPARE(d->asked().first().title, QStringLiteral("選択"));
  QCOMPARE(d->asked().first().filters.size(), 8);
  QCOMPARE(files.size(), accept ? 2 : 0);
  QCOMPARE(k.has_value(), kind >= 0);
  if (k) QCOMPARE(int(*k), kind);
}

// Files of one stack differ only in their dates: the dialog's list shows them, wherever they sit.
void TestFileFilter::names_show_their_dates_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QStringList>("dates");
  QTest::newRow("time series") << "20230105_20230212.ts.cm.data.geo.tif" << QStringList{"20230105", "20230212"};
  QTest::newRow("interferogram") << "dif_20230105-20230212.data.geo.tif" << QStringList{"20230105", "20230212"};
  QTest::newRow("unwrapped") << "unw_20230105-20230212.data.geo.tif" << QStringList{"20230105", "20230212"};
  // This name has 63 characters against 36 for the plain form, so only the later date is required
  // to stay readable.
  QTest::newRow("long area prefix") << "tokyo_bay_north_descending_20230105_20230212.ts.cm.data.geo.tif"
                                    << QStringList{"20230212"};
}

void TestFileFilter::names_show_their_dates() {
  QFETCH(QString, name);
  QFETCH(QStringList, dates);
  QTemporaryDir dir;
  QFile f(dir.filePath(name));
  QVERIFY(f.open(QIODevice::WriteOnly));
  // An empty file is enough, since only its name is shown.
  f.close();
  CustomFileDialog d;
  d.setDirectory(dir.path());
  // Column widths and item rectangles are meaningful only once the dialog is laid out on screen.
  d.show();
  // This is the object name inside Qt's own dialog; a native one has no such child, and the test
  // would stop at the next check.
  auto* view = d.findChild<QTreeView*>(QStringLiteral("treeView"));
  QVERIFY(view);
  auto* model = qobject_cast<QFileSystemModel*>(view->model());
  QVERIFY(model);
  // The model lists the folder in the background, so the row appears some time after show() and
  // has to be polled for.
  QTRY_VERIFY(model->index(dir.filePath(name)).isValid() &&
              view->visualRect(model->index(dir.filePath(name))).isValid());
  // The text as the view draws it: its elision, in the room its name column leaves beside the icon.
  const int room = view->columnWidth(0) - view->iconSize().width() - 12;
  const QString shown = view->fontMetrics().elidedText(name, view->textElideMode(), room);
  for (const QString& date : dates) QVERIFY2(shown.contains(date), qPrintable(shown));
  // The whole name column is in sight, without scrolling.
  QVERIFY2(view->columnWidth(0) <= view->viewport()->width(),
           qPrintable(QStringLiteral("%1 > %2").arg(view->columnWidth(0)).arg(view->viewport()->width())));
}

MIRELO_TEST_MAIN(TestFileFilter)
#include "tst_file_filter.moc"
