#include "series_model_fit.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Cells of the generated table: a date without a value, and a value that is no number (nodata).
constexpr double FIT_GAP = std::numeric_limits<double>::infinity();
constexpr double NODATA = std::numeric_limits<double>::quiet_NaN();
constexpr double NO_STEP = -std::numeric_limits<double>::infinity();

struct NumpyCase {
  const char* name;
  SeriesModelKind kind;
  double step_ms;
  std::vector<double> x_ms, values, coef, sigma;
  double rms, annual, semiannual;
};

const std::vector<NumpyCase>& numpy_cases() {
  static const std::vector<NumpyCase> cases = {
#include "series_fit_table.inc"
#include "test_main.h"
  };
  return cases;
}

SeriesValues to_values(const std::vector<double>& cells) {
  SeriesValues v;
  for (double c : cells) v.push_back(c == FIT_GAP ? std::nullopt : std::optional<double>(c));
  return v;
}

SeriesModelSpec to_spec(SeriesModelKind kind, double step_ms) {
  SeriesModelSpec s{kind, std::nullopt};
  if (step_ms != NO_STEP) s.step_ms = step_ms;
  return s;
}

bool close(double got, double want, double rel = 1e-9) {
  return std::abs(got - want) <= rel * std::abs(want);
}

constexpr double DAY_MS = 86400000.0;

}  // namespace

class TestSeriesModelFit : public QObject {
  Q_OBJECT
 private slots:
  void against_numpy_data();
  void against_numpy();
  void linear_is_the_trend_line();
  void no_fit_data();
  void no_fit();
  void exact_terms_are_recovered();
  void rounded_texts_have_no_negative_zero_data();
  void rounded_texts_have_no_negative_zero();
};

void TestSeriesModelFit::against_numpy_data() {
  QTest::addColumn<int>("index");
  for (size_t i = 0; i < numpy_cases().size(); ++i) QTest::newRow(numpy_cases()[i].name) << int(i);
}

// Synthetic series with known terms and noise, with dates without values and nodata values among
// them, fitted by numpy's lstsq (see gen_fit_table.py): the same coefficients, standard errors,
// residual RMS and amplitudes.
void TestSeriesModelFit::against_numpy() {
  QFETCH(int, index);
  const NumpyCase& c = numpy_cases()[size_t(index)];
  const ModelFit fit = fit_series_model(c.x_ms, to_values(c.values), to_spec(c.kind, c.step_ms));
  QVERIFY(fit.ok());
  QCOMPARE(fit.coef.size(), c.coef.size());
  QCOMPARE(fit.sigma.size(), c.sigma.size());
  for (size_t j = 0; j < c.coef.size(); ++j) {
    QVERIFY2(
        close(fit.coef[j], c.coef[j]),
        qPrintable(QStringLiteral("coef %1: %2 vs %3").arg(j).arg(fit.coef[j], 0, 'g', 17).arg(c.coef[j], 0, 'g', 17)));
    QVERIFY2(
        close(fit.sigma[j], c.sigma[j]),
        qPrintable(
            QStringLiteral("sigma %1: %2 vs %3").arg(j).arg(fit.sigma[j], 0, 'g', 17).arg(c.sigma[j], 0, 'g', 17)));
  }
  QVERIFY(close(fit.rms, c.rms));
  QVERIFY(close(fit.annual_amplitude(), c.annual) || (c.annual == 0 && fit.annual_amplitude() == 0));
  QVERIFY(close(fit.semiannual_amplitude(), c.semiannual) || (c.semiannual == 0 && fit.semiannual_amplitude() == 0));
  // The model curve runs through the fitted values: its mean residual is zero (the offset term).
  double sum = 0;
  int n = 0;
  const SeriesValues v = to_values(c.values);
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] && std::isfinite(*v[i])) {
      sum += *v[i] - fit.value_at(c.x_ms[i]);
      ++n;
    }
  QVERIFY(std::abs(sum / n) < 1e-9);
}

// The linear model is the chart's trend line, bit for bit.
void TestSeriesModelFit::linear_is_the_trend_line() {
  for (const NumpyCase& c : numpy_cases()) {
    const SeriesValues v = to_values(c.values);
    const auto trend = fit_trend(c.x_ms, v);
    const ModelFit fit = fit_series_model(c.x_ms, v, {});
    QVERIFY(trend && fit.ok());
    QCOMPARE(fit.velocity(), trend->velocity);
    QCOMPARE(fit.velocity_sigma(), trend->std_error);
    QCOMPARE(fit.value_at(c.x_ms.front()), trend->value_at(c.x_ms.front()));
    QCOMPARE(format_model_velocity(fit), format_velocity(*trend));
  }
}

void TestSeriesModelFit::no_fit_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<double>("step_days");  // days after the first date; NaN for none
  QTest::addColumn<int>("dates");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("text");
  const double none = std::nan("");
  const int lin = int(SeriesModelKind::Linear), sea = int(SeriesModelKind::Seasonal);
  QTest::newRow("linear, one date") << lin << none << 1 << int(FitStatus::NotEnoughDates)
                                    << QStringLiteral("日付が足りません（値のある日付 1，必要 2）");
  QTest::newRow("seasonal, five dates") << sea << none << 5 << int(FitStatus::NotEnoughDates)
                                        << QStringLiteral("日付が足りません（値のある日付 5，必要 6）");
  QTest::newRow("seasonal + step, six dates") << sea << 30.0 << 6 << int(FitStatus::NotEnoughDates)
                                              << QStringLiteral("日付が足りません（値のある日付 6，必要 7）");
  QTest::newRow("step before every date")
      << lin << -5.0 << 20 << int(FitStatus::Degenerate)
      << QStringLiteral("当てはめできません（段差の日付が値のある日付の範囲外です）");
  QTest::newRow("step after every date") << sea << 5000.0 << 40 << int(FitStatus::Degenerate)
                                         << QStringLiteral(
                                                "当てはめできません（段差の日付が値のある日付の範囲外です）");
}

// Too few dates for the model's terms, or a term the dates cannot tell apart: a stated reason,
// never numbers.
void TestSeriesModelFit::no_fit() {
  QFETCH(int, kind);
  QFETCH(double, step_days);
  QFETCH(int, dates);
  QFETCH(int, status);
  QFETCH(QString, text);
  const double start = 1514937600000.0;
  std::vector<double> x;
  SeriesValues v;
  for (int i = 0; i < dates; ++i) {
    x.push_back(start + i * 12 * DAY_MS);
    v.push_back(std::sin(i * 0.7) + 0.01 * i);
  }
  SeriesModelSpec spec{SeriesModelKind(kind), std::nullopt};
  if (!std::isnan(step_days)) spec.step_ms = start + step_days * DAY_MS;
  const ModelFit fit = fit_series_model(x, v, spec);
  QCOMPARE(int(fit.status), status);
  QVERIFY(!fit.ok());
  QVERIFY(fit.coef.empty());
  QVERIFY(std::isnan(fit.value_at(start)));
  QCOMPARE(format_model_fit(fit), text);
}

// Without noise every term comes back as put in, and the read-out names each one.
void TestSeriesModelFit::exact_terms_are_recovered() {
  const double start = 1514937600000.0, step_ms = start + 300 * DAY_MS;
  std::vector<double> x;
  SeriesValues v;
  for (int i = 0; i < 80; ++i) {
    const double xm = start + i * 11 * DAY_MS, t = ms_to_years(xm);
    x.push_back(xm);
    const double w = 2 * M_PI * t;
    v.push_back(3 - 1.5 * t + 0.6 * std::sin(w) + 0.8 * std::cos(w) + 0.3 * std::cos(2 * w) +
                (xm >= step_ms ? -2.0 : 0.0));
  }
  v[7].reset();  // a date without a value
  const ModelFit fit = fit_series_model(x, v, {SeriesModelKind::Seasonal, step_ms});
  QVERIFY(fit.ok());
  QCOMPARE(fit.points, 79);
  QVERIFY(std::abs(fit.velocity() + 1.5) < 1e-9);
  QVERIFY(std::abs(fit.annual_amplitude() - 1.0) < 1e-9);
  QVERIFY(std::abs(fit.semiannual_amplitude() - 0.3) < 1e-9);
  QVERIFY(std::abs(*fit.step() + 2.0) < 1e-9);
  QVERIFY(fit.rms < 1e-9);
  QCOMPARE(format_model_fit(fit), QStringLiteral("速度: -1.500 ± 0.000 cm/年\n年周振幅: 1.000 ± 0.000 cm\n"
                                                 "半年周振幅: 0.300 ± 0.000 cm\n段差: -2.000 ± 0.000 cm\n"
                                                 "残差RMS: 0.000 cm"));
  // The legend's lines under the name: velocity, annual amplitude, step.
  QCOMPARE(format_model_legend(fit), QStringLiteral("-1.500 ± 0.000 cm/年\n年周振幅 1.000 cm\n段差 -2.000 cm"));
  // Across the step the curve jumps by the step.
  QVERIFY(std::abs(fit.value_at(step_ms) - fit.value_at(step_ms - 1) + 2.0) < 1e-6);
}

void TestSeriesModelFit::rounded_texts_have_no_negative_zero_data() {
  QTest::addColumn<double>("velocity");  // cm per year, without noise
  QTest::addColumn<double>("step");      // cm, at the middle date; 0 for no step
  QTest::addColumn<QString>("legend");
  QTest::newRow("tiny negative velocity") << -1e-6 << 0.0 << "0.000 ± 0.000 cm/年";
  QTest::newRow("velocity just short of -0.0005") << -0.0004 << 0.0 << "0.000 ± 0.000 cm/年";
  QTest::newRow("velocity that rounds to -0.001") << -0.0006 << 0.0 << "-0.001 ± 0.000 cm/年";
  QTest::newRow("tiny negative step") << 1.0 << -0.0002 << "1.000 ± 0.000 cm/年\n段差 0.000 cm";
}

// Velocities, errors and steps that round to zero read as zero, whichever side of it they are:
// "-0.000" in a legend would say the ground sinks.
void TestSeriesModelFit::rounded_texts_have_no_negative_zero() {
  QFETCH(double, velocity);
  QFETCH(double, step);
  QFETCH(QString, legend);
  const double start = 1514937600000.0, step_ms = start + 200 * DAY_MS;
  std::vector<double> x;
  SeriesValues v;
  for (int i = 0; i < 40; ++i) {
    const double xm = start + i * 12 * DAY_MS;
    x.push_back(xm);
    v.push_back(2 + velocity * (ms_to_years(xm) - ms_to_years(start)) + (xm >= step_ms ? step : 0.0));
  }
  SeriesModelSpec spec{SeriesModelKind::Linear, std::nullopt};
  if (step != 0) spec.step_ms = step_ms;
  const ModelFit fit = fit_series_model(x, v, spec);
  QVERIFY(fit.ok());
  QCOMPARE(format_model_legend(fit), legend);
  QVERIFY2(!format_model_fit(fit).contains(QStringLiteral("-0.000")), qPrintable(format_model_fit(fit)));
  if (step == 0) {
    const auto trend = fit_trend(x, v);
    QVERIFY(trend);
    QCOMPARE(format_velocity(*trend), legend);
  }
}

MIRELO_TEST_GUILESS_MAIN(TestSeriesModelFit)
#include "tst_series_model_fit.moc"
