/*
 * Runs the axis step search over a table of ranges and compares the step and its decimals with
 * worked-out values. The expected step is the smallest 1, 2 or 5 times a power of ten whose number
 * of intervals stays within the limit; an empty, reversed or infinite range falls back to step 1
 * without decimals. The two functions are chained: the decimals are taken from the step just
 * computed.
 */
#include "axis_ticks.h"
#include "test_main.h"

#include <QTest>

#include <cmath>

class TestAxisTicks : public QObject {
  Q_OBJECT
 private slots:
  void step_data();
  void step();
};

void TestAxisTicks::step_data() {
  QTest::addColumn<double>("lo");
  QTest::addColumn<double>("hi");
  QTest::addColumn<int>("max_intervals");
  QTest::addColumn<double>("step");
  QTest::addColumn<int>("decimals");
  // The chart's old axis: −4.7 … 1.4 in four equal parts; now whole centimetres.
  QTest::newRow("old axis") << -4.7 << 1.4 << 8 << 1.0 << 0;
  QTest::newRow("padded small range") << -1.2 << 1.3 << 8 << 0.5 << 1;
  QTest::newRow("0 … 2: steps of 0.2 would be 10 parts") << 0.0 << 2.0 << 8 << 0.5 << 1;
  QTest::newRow("exactly 8 intervals of 1") << 0.0 << 8.0 << 8 << 1.0 << 0;
  QTest::newRow("just over 8 intervals of 1") << 0.0 << 8.0001 << 8 << 2.0 << 0;
  QTest::newRow("0.3 in 3 parts despite rounding") << 0.0 << 0.3 << 3 << 0.1 << 1;
  QTest::newRow("large") << -35.0 << 25.0 << 8 << 10.0 << 0;
  QTest::newRow("very large") << 0.0 << 3.0e5 << 6 << 5.0e4 << 0;
  QTest::newRow("millimetres") << 0.01 << 0.08 << 8 << 0.01 << 2;
  QTest::newRow("0.05 steps") << 0.0 << 0.3 << 8 << 0.05 << 2;
  QTest::newRow("empty range") << 2.0 << 2.0 << 8 << 1.0 << 0;
  QTest::newRow("reversed range") << 3.0 << 1.0 << 8 << 1.0 << 0;
  QTest::newRow("not finite") << 0.0 << double(INFINITY) << 8 << 1.0 << 0;
}

void TestAxisTicks::step() {
  QFETCH(double, lo);
  QFETCH(double, hi);
  QFETCH(int, max_intervals);
  QFETCH(double, step);
  QFETCH(int, decimals);
  const double got = nice_tick_step(lo, hi, max_intervals);
  // The tolerance is relative because the expected steps run from 0.01 to 50000.
  QVERIFY2(std::abs(got - step) <= 1e-12 * step, qPrintable(QString::number(got, 'g', 17)));
  QCOMPARE(tick_decimals(got), decimals);
  // Always a 1, 2 or 5 times a power of ten.
  const double mantissa = got / std::pow(10.0, std::floor(std::log10(got) + 1e-12));
  // A step of 0.05 has a logarithm near -1.3 and so a floor of -2, which makes the mantissa 0.05 /
  // 0.01 = 5.
  QVERIFY(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9);
}

MIRELO_TEST_GUILESS_MAIN(TestAxisTicks)
#include "tst_axis_ticks.moc"
