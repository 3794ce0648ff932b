// A window's colour scale without the window: its own rows win over its copy of the common
// settings, and the automatic range of an image is asked for once per (path, key), except after a
// failed read.
#include "colour_scale_resolver.h"
#include "test_main.h"

#include <QTest>

namespace {

SettingRowValues row(const QString& palette, std::optional<double> mn = {}, std::optional<double> mx = {}) {
  SettingRowValues r;
  r.palette = palette;
  r.min_value = mn;
  r.max_value = mx;
  return r;
}

using Range = std::optional<std::pair<double, double>>;

}  // namespace

class TstColourScaleResolver : public QObject {
  Q_OBJECT

 private slots:
  void effective_row_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("own");
    QTest::addColumn<QString>("palette");  // empty: no row
    QTest::newRow("own row wins") << "ts" << true << "bwr";
    QTest::newRow("common row without one") << "ts" << false << "jet";
    QTest::newRow("key trimmed") << " ts " << true << "bwr";
    QTest::newRow("other key keeps the common row") << "unw" << true << "gray";
    QTest::newRow("empty key") << "" << true << "";
    QTest::newRow("unknown key") << "xyz" << true << "";
  }
  void effective_row() {
    QFETCH(QString, key);
    QFETCH(bool, own);
    QFETCH(QString, palette);
    CommonSettings common = default_settings();
    common.set_row(QStringLiteral("ts"), row(QStringLiteral("jet")));
    common.set_row(QStringLiteral("unw"), row(QStringLiteral("gray")));
    ColourScaleResolver r(common);
    if (own) r.set_override(QStringLiteral(" ts"), row(QStringLiteral("bwr"), -2, 3));
    const auto got = r.effective_row(key);
    QCOMPARE(got.has_value(), !palette.isEmpty());
    if (got) QCOMPARE(got->palette, palette);
    // The dialog starts from the same row, or from the default one.
    QCOMPARE(r.initial_row(key).palette, palette.isEmpty() ? DEFAULT_PALETTE : palette);
  }

  // New common settings keep the window's own rows unless they are dropped; dropping says whether
  // there were any (the session is only touched when something changed).
  void common_settings_and_own_rows() {
    ColourScaleResolver r;
    QCOMPARE(r.common(), default_settings());  // normalised: every row exists
    QVERIFY(!r.clear_overrides());
    r.set_override(QStringLiteral("unw"), row(QStringLiteral("bwr")));
    CommonSettings next = default_settings();
    next.set_row(QStringLiteral("unw"), row(QStringLiteral("jet")));
    next.rows.erase(next.rows.begin());  // normalising puts the missing row back
    r.set_common(next);
    QVERIFY(r.common().row(QStringLiteral("dif")));
    QCOMPARE(r.effective_row(QStringLiteral("unw"))->palette, QStringLiteral("bwr"));
    QVERIFY(r.clear_overrides());
    QVERIFY(r.overrides().isEmpty());
    QCOMPARE(r.effective_row(QStringLiteral("unw"))->palette, QStringLiteral("jet"));
  }

  // Each (path, key) is read once, an image without a range included; a failed read is tried again.
  void automatic_range_is_read_once() {
    QHash<QPair<QString, QString>, int> asked;
    bool fail = true;
    ColourScaleResolver r({}, [&](const QString& path, const QString& key) {
      ++asked[{path, key}];
      if (fail) return ColourScaleResolver::RangeReading{false, std::nullopt};
      if (path == QLatin1String("flat.tif")) return ColourScaleResolver::RangeReading{true, std::nullopt};
      return ColourScaleResolver::RangeReading{true, std::pair{-double(path.size()), double(key.size())}};
    });
    QCOMPARE(r.automatic_range(QStringLiteral("a.tif"), QStringLiteral("ts")), Range());
    QVERIFY(!r.knows_range(QStringLiteral("a.tif"), QStringLiteral("ts")));
    fail = false;
    QCOMPARE(r.automatic_range(QStringLiteral("a.tif"), QStringLiteral("ts")), Range(std::pair{-5.0, 2.0}));
    QCOMPARE(r.automatic_range(QStringLiteral("a.tif"), QStringLiteral(" ts ")), Range(std::pair{-5.0, 2.0}));
    QCOMPARE(asked.value({QStringLiteral("a.tif"), QStringLiteral("ts")}), 2);
    QCOMPARE(r.automatic_range(QStringLiteral("a.tif"), QStringLiteral("unw")), Range(std::pair{-5.0, 3.0}));
    QCOMPARE(r.automatic_range(QStringLiteral("flat.tif"), QStringLiteral("ts")), Range());
    QCOMPARE(r.automatic_range(QStringLiteral("flat.tif"), QStringLiteral("ts")), Range());
    QCOMPARE(asked.value({QStringLiteral("flat.tif"), QStringLiteral("ts")}), 1);
    QVERIFY(r.knows_range(QStringLiteral("flat.tif"), QStringLiteral("ts")));
    QCOMPARE(r.automatic_range(QString(), QStringLiteral("ts")), Range());
    QVERIFY(!asked.contains({QString(), QStringLiteral("ts")}));
    r.forget_ranges();
    QVERIFY(!r.knows_range(QStringLiteral("a.tif"), QStringLiteral("ts")));
    r.automatic_range(QStringLiteral("a.tif"), QStringLiteral("ts"));
    QCOMPARE(asked.value({QStringLiteral("a.tif"), QStringLiteral("ts")}), 3);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstColourScaleResolver)
#include "tst_colour_scale_resolver.moc"
