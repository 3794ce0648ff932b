/*
 * Checks two palette readers against each other: load_color, called reader A here, which throws
 * LoadError on text it can't place, and PaletteStore, reader B, which skips such text and carries
 * on. A generated section gives each index and channel its own value, so a wrong colour in a
 * result shows which entry it came from. A data table records, for one input at a time, what each
 * reader makes of it, and further tests cover agreement on plain input, raw values, the store's
 * cache and the installed palette file. The cache tests share the path bases and the store's
 * loaded state, so they set the bases first, then forget the loaded palettes, and undo both at the
 * end.
 */
#include "load_color.h"
#include "palette_store.h"
#include "path_utils.h"
#include "test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One section with colour k = (10k, 10k+1, 10k+2); `skip` lists "k_c" keys to leave out.
QString section(const QString& header, int count = 16, const QStringList& skip = {}) {
  QString s = header + QLatin1Char('\n');
  for (int k = 0; k < count; ++k)
    for (const char* c : {"r", "g", "b"}) {
      const QString key = QStringLiteral("%1_%2").arg(k).arg(QLatin1String(c));
      // The whole line is left out, so the reader sees a missing channel rather than one set to 0.
      if (skip.contains(key)) continue;
      const int v = 10 * k + (c[0] == 'r' ? 0 : c[0] == 'g' ? 1 : 2);
      s += QStringLiteral("cycle_color_%1=%2\n").arg(key).arg(v);
    }
  return s;
}

// Both overloads give the same "r,g,b" text, so an entry of A and a QColor of B can be compared as
// strings, and a mismatch prints readable numbers.
QString rgb_of(const PaletteEntry& e) {
  return QStringLiteral("%1,%2,%3").arg(e.r()).arg(e.g()).arg(e.b());
}
QString rgb_of(const QColor& c) {
  return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

// B's result is a list of pairs, searched in order for the first match. The flag is needed because
// an empty list alone could mean either an absent palette or one without colours.
QList<QColor> b_colors(const QList<QPair<QString, QList<QColor>>>& t, const QString& name, bool* found) {
  *found = false;
  for (const auto& p : t)
    if (p.first == name) {
      *found = true;
      return p.second;
    }
  return {};
}

}  // namespace

class TestPaletteReaders : public QObject {
  Q_OBJECT
 private slots:
  void differences_data();
  void differences();
  void well_formed_alike();
  void reader_a_keeps_raw_values();
  void store_loads_once_and_sorts();
  void store_unreadable_is_empty();
  void shipped_file();
};

void TestPaletteReaders::differences_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("a_fails");
  QTest::addColumn<QString>("a_name");
  // A is addressed by colour index, B by position in its list. The two differ as soon as B drops
  // an incomplete colour.
  QTest::addColumn<int>("a_index");
  QTest::addColumn<QString>("a_rgb");
  QTest::addColumn<QString>("b_name");
  QTest::addColumn<int>("b_count");  // -1: palette absent
  QTest::addColumn<int>("b_pos");
  QTest::addColumn<QString>("b_rgb");

  const QString def = section(QStringLiteral("[COLOR_PALETTE_default]"));
  // A has a slot for index 15 even though no line sets it, and it reads as 0,0,0. B returns just
  // the 15 colours present, so its last position is 14.
  QTest::newRow("only 0-14") << section(QStringLiteral("[COLOR_PALETTE_p]"), 15) << false << "p" << 15 << "0,0,0"
                             << "p" << 15 << 14 << "140,141,142";
  // A keeps index 3 with the missing channel at 0. B drops the colour and closes the gap, so
  // position 3 holds index 4, which is 40,41,42.
  QTest::newRow("index 3 lacks b") << section(QStringLiteral("[COLOR_PALETTE_p]"), 16, {QStringLiteral("3_b")}) << false
                                   << "p" << 3 << "30,31,0"
                                   << "p" << 15 << 3 << "40,41,42";
  QTest::newRow("blank before bracket") << section(QStringLiteral("[COLOR_PALETTE_abc ]")) << false << "abc " << 1
                                        << "10,11,12"
                                        << "abc" << 16 << 1 << "10,11,12";
  // The extra line sets 2_g a second time and the later value wins in both readers: 21 becomes 300
  // in A, while B limits it to 255.
  QTest::newRow("value 300") << def + QStringLiteral("cycle_color_2_g=300\n") << false << "default" << 2 << "20,300,22"
                             << "default" << 16 << 2 << "20,255,22";
  QTest::newRow("comment at top") << QStringLiteral("# palettes\n") + def << true << "" << 0 << ""
                                  << "default" << 16 << 0 << "0,1,2";
  QTest::newRow("empty name") << section(QStringLiteral("[COLOR_PALETTE_]")) << false << "" << 4 << "40,41,42"
                              << "" << 16 << 4 << "40,41,42";
  // Index 16 is out of range for A, but B takes it as a 17th colour.
  QTest::newRow("index 16") << def + QStringLiteral("cycle_color_16_r=1\ncycle_color_16_g=2\ncycle_color_16_b=3\n")
                            << true << "" << 0 << ""
                            << "default" << 17 << 16 << "1,2,3";
  QTest::newRow("bad value") << def + QStringLiteral("cycle_color_1_r=red\n") << true << "" << 0 << ""
                             << "default" << 16 << 1 << "10,11,12";
  // A starts the palette afresh at the second header, so index 1 falls back to 0,0,0. B merges
  // both sections: only the red of index 0 changes, from 0 to 99.
  QTest::newRow("repeated section") << def + QStringLiteral("[COLOR_PALETTE_default]\ncycle_color_0_r=99\n") << false
                                    << "default" << 1 << "0,0,0"
                                    << "default" << 16 << 0 << "99,1,2";
  // A accepts the blanks around 5 but stores the value under the channel "r ", so r itself stays
  // 0. B gets no complete colour for p and leaves the palette out.
  QTest::newRow("blanks in key") << QStringLiteral("[COLOR_PALETTE_p]\ncycle_color_ 5 _r = 7\n") +
                                        section(QStringLiteral("[COLOR_PALETTE_q]"))
                                 << false << "p" << 5 << "0,0,0"
                                 << "p" << -1 << 0 << "";
  QTest::newRow("entry before section") << QStringLiteral("cycle_color_0_r=1\n") + def << true << "" << 0 << ""
                                        << "default" << 16 << 0 << "0,1,2";
  QTest::newRow("other section title") << QStringLiteral("[OTHER]\ncycle_color_0_r=1\n") + def << true << "" << 0 << ""
                                       << "default" << 16 << 0 << "0,1,2";
  QTest::newRow("two equals") << def + QStringLiteral("cycle_color_0_r==1\n") << true << "" << 0 << ""
                              << "default" << 16 << 0 << "0,1,2";
  QTest::newRow("crlf and blank lines") << QString(def).replace(QLatin1Char('\n'), QStringLiteral("\r\n\r\n")) << false
                                        << "default" << 15 << "150,151,152"
                                        << "default" << 16 << 15 << "150,151,152";
}

void TestPaletteReaders::differences() {
  QFETCH(QString, text);
  QFETCH(bool, a_fails);
  QFETCH(QString, a_name);
  QFETCH(int, a_index);
  QFETCH(QString, a_rgb);
  QFETCH(QString, b_name);
  QFETCH(int, b_count);
  QFETCH(int, b_pos);
  QFETCH(QString, b_rgb);

  if (a_fails) {
    QVERIFY_THROWS_EXCEPTION(load_color::LoadError, load_color::parse_text(text));
  } else {
    const PaletteTable a = load_color::parse_text(text);
    // On failure the names found are printed with a bar between them, which makes a trailing blank
    // as in "abc " visible.
    QVERIFY2(a.contains(a_name), qPrintable(a.keys().join(QLatin1Char('|'))));
    QCOMPARE(rgb_of(a[a_name][size_t(a_index)]), a_rgb);
  }
  bool found = false;
  const QList<QColor> b = b_colors(PaletteStore::parse_text(text), b_name, &found);
  QCOMPARE(found, b_count >= 0);
  if (b_count >= 0) {
    // The size check returns from the test on a mismatch, so the indexing below stays within the
    // list.
    QCOMPARE(b.size(), b_count);
    QCOMPARE(rgb_of(b[b_pos]), b_rgb);
  }
}

void TestPaletteReaders::well_formed_alike() {
  const QString text = section(QStringLiteral("[COLOR_PALETTE_default]")) + QLatin1Char('\n') +
                       section(QStringLiteral("[COLOR_PALETTE_bcyr2]"));
  const PaletteTable a = load_color::parse_text(text);
  const auto b = PaletteStore::parse_text(text);
  QCOMPARE(a.size(), 2);
  QCOMPARE(b.size(), 2);
  for (const auto& [name, colors] : b) {
    QCOMPARE(colors.size(), 16);
    for (int k = 0; k < 16; ++k) QCOMPARE(rgb_of(colors[k]), rgb_of(a[name][size_t(k)]));
  }
}

void TestPaletteReaders::reader_a_keeps_raw_values() {
  // Values are not clamped and signs are allowed around the index.
  const auto a = load_color::parse_text(QStringLiteral("[COLOR_PALETTE_x]\ncycle_color_+3_r= -5 \n"));
  QCOMPARE(a[QStringLiteral("x")][3].r(), qint64(-5));
  // The channel name is taken as written: "r " is not "r".
  const auto blank = load_color::parse_text(QStringLiteral("[COLOR_PALETTE_p]\ncycle_color_ 5 _r = 7\n"));
  QCOMPARE(blank[QStringLiteral("p")][5].channel(QStringLiteral("r ")), qint64(7));
  try {
    load_color::parse_text(QStringLiteral("[COLOR_PALETTE_x]\n\ncycle_color_3_r\n"));
    QFAIL("no error");
  } catch (const load_color::LoadError& e) {
    QCOMPARE(e.line_no, 3);
    QCOMPARE(e.line, QStringLiteral("cycle_color_3_r"));
  }
  QVERIFY_THROWS_EXCEPTION(load_color::LoadError, load_color::main(QStringLiteral("/nonexistent/palette.txt")));
}

void TestPaletteReaders::store_loads_once_and_sorts() {
  QTemporaryDir dir;
  QFile f(dir.filePath(QString::fromLatin1(load_color::PALETTE_FILE_NAME)));
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write((section(QStringLiteral("[COLOR_PALETTE_zeta]")) + section(QStringLiteral("[COLOR_PALETTE_Beta]")) +
           section(QStringLiteral("[COLOR_PALETTE_alpha]")) + section(QStringLiteral("[COLOR_PALETTE_äx]")))
              .toUtf8());
  f.close();
  // The bases must point at the new directory before the store is first asked, since it loads on
  // demand and keeps the result.
  path_utils::set_bases(dir.path(), dir.path());
  PaletteStore::forget_loaded();
  // The order is by character code, not by language rules: capital B precedes small a, and ä
  // follows z. Lookup is case-sensitive too, so "Alpha" finds nothing.
  QCOMPARE(PaletteStore::names(), (QStringList{QStringLiteral("Beta"), QStringLiteral("alpha"), QStringLiteral("zeta"),
                                               QStringLiteral("äx")}));
  QCOMPARE(PaletteStore::colors(QStringLiteral("alpha")).size(), 16);
  QVERIFY(PaletteStore::colors(QStringLiteral("Alpha")).isEmpty());
  // Loaded once: removing the file changes nothing during the run.
  QVERIFY(f.remove());
  QCOMPARE(PaletteStore::names().size(), 4);
  // Without this the four palettes would stay loaded and be visible to later tests.
  PaletteStore::forget_loaded();
  path_utils::reset_bases();
}

void TestPaletteReaders::store_unreadable_is_empty() {
  QTemporaryDir dir;
  path_utils::set_bases(dir.path(), dir.path());
  // The directory holds no palette file, and forgetting makes the store try to load again instead
  // of answering from an earlier load.
  PaletteStore::forget_loaded();
  QVERIFY(PaletteStore::names().isEmpty());
  QVERIFY(PaletteStore::colors(QStringLiteral("default")).isEmpty());
  PaletteStore::forget_loaded();
  path_utils::reset_bases();
}

void TestPaletteReaders::shipped_file() {
  // The environment variable must name the directory with the palette file; if unset, it yields an
  // empty string and the path starts at the root.
  const QString path = qEnvironmentVariable("MIRELO_RESOURCE_DIR") + QStringLiteral("/COLOR_PALETTE_xxxxx.txt");
  const PaletteTable a = load_color::main(path);
  const auto b = PaletteStore::_parse_file(path);
  // Just these two palettes are compared, so the file may hold others on which the readers differ.
  for (const QString& name : {QStringLiteral("default"), QStringLiteral("bcyr2")}) {
    QVERIFY(a.contains(name));
    bool found = false;
    const auto colors = b_colors(b, name, &found);
    QVERIFY(found);
    QCOMPARE(colors.size(), 16);
    for (int k = 0; k < 16; ++k) QCOMPARE(rgb_of(colors[k]), rgb_of(a[name][size_t(k)]));
  }
}

MIRELO_TEST_MAIN(TestPaletteReaders)
#include "tst_palette_readers.moc"
