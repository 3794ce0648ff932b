/*
 * Fits a trend with optional seasonal and step terms to dated values, and writes the result as
 * text. fit_series_model drops the unusable dates, then sends a plain line to the closed form in
 * linear_fit and any other model through a QR factorisation and back substitution.
 * model_design_row fixes the order of the columns for both the fit and ModelFit::value_at, so
 * coefficients, errors and covariance share one index. A failed fit is told by its status, which
 * the formatters check before they read numbers.
 */
#include "series_model_fit.h"

#include "decimal_text.h"

#include <cmath>
#include <numbers>

namespace {

// A term whose column keeps less than this share of its length once the earlier columns are taken
// out carries nothing the others do not: the dates cannot tell it apart.
constexpr double RANK_TOLERANCE = 1e-9;

// Householder QR of the n × p matrix `a` (column-major) and the right-hand side `y`, both
// overwritten. Afterwards the upper triangle of a's first p rows is R and y's first p entries are
// Qᵀy. False when a column is (nearly) a combination of the earlier ones.
bool householder_qr(std::vector<double>& a, std::vector<double>& y, int n, int p) {
  auto at = [&](int i, int j) -> double& { return a[size_t(j) * size_t(n) + size_t(i)]; };
  std::vector<double> v(static_cast<size_t>(n));
  for (int k = 0; k < p; ++k) {
    double col = 0;
    for (int i = 0; i < n; ++i) col += at(i, k) * at(i, k);
    double sub = 0;
    for (int i = k; i < n; ++i) sub += at(i, k) * at(i, k);
    const double norm = std::sqrt(sub);
    // Reflections keep a column's length, so `col` is still its original squared length and the
    // ratio does not depend on units. The negated comparison also rejects a zero column and NaN. A
    // step column of all ones equals the offset column, leaves almost nothing after the first
    // reflection and ends here.
    if (!(norm > RANK_TOLERANCE * std::sqrt(col))) return false;
    // The sign opposite to the pivot makes the subtraction below add magnitudes instead of
    // cancelling them, and keeps vv above zero. For a column (3, 4): norm 5, alpha -5, v = (8, 4),
    // vv = 80, and the reflection gives (-5, 0).
    const double alpha = at(k, k) > 0 ? -norm : norm;
    double vv = 0;
    for (int i = k; i < n; ++i) {
      v[size_t(i)] = at(i, k) - (i == k ? alpha : 0.0);
      vv += v[size_t(i)] * v[size_t(i)];
    }
    // Applies the reflection I - 2vvᵀ/(vᵀv) in place through an accessor, so Q is never formed and
    // the same code serves the columns and the right-hand side.
    auto reflect = [&](auto&& get) {
      double d = 0;
      for (int i = k; i < n; ++i) d += v[size_t(i)] * get(i);
      const double f = 2 * d / vv;
      for (int i = k; i < n; ++i) get(i) -= f * v[size_t(i)];
    };
    for (int j = k + 1; j < p; ++j) reflect([&](int i) -> double& { return at(i, j); });
    reflect([&](int i) -> double& { return y[size_t(i)]; });
    // The image of column k is known beforehand, so it is written directly and the entries below
    // the diagonal are exact zeros.
    at(k, k) = alpha;
    for (int i = k + 1; i < n; ++i) at(i, k) = 0;
  }
  return true;
}

ModelFit linear_fit(const std::vector<double>& x_ms, const SeriesValues& values, const SeriesModelSpec& spec, int n) {
  ModelFit f;
  f.spec = spec;
  f.terms = 2;
  f.points = n;
  const std::optional<TrendFit> t = fit_trend(x_ms, values);
  if (!t) {
    // With two or more usable points, fit_trend gives nothing only when their dates are all equal.
    f.status = n < 2 ? FitStatus::NotEnoughDates : FitStatus::Degenerate;
    return f;
  }
  // The closed form of the chart's trend line, so that its numbers stay exactly what they were.
  f.status = FitStatus::Ok;
  f.t0 = t->mean_t;
  // Same order as the first two columns of model_design_row; with t0 at the mean date the offset
  // is the mean value.
  f.coef = {t->mean_v, t->velocity};
  double ssr = 0;
  for (size_t i = 0; i < x_ms.size() && i < values.size(); ++i) {
    if (!values[i] || !std::isfinite(*values[i]) || !std::isfinite(x_ms[i])) continue;
    const double r = *values[i] - t->value_at(x_ms[i]);
    ssr += r * r;
  }
  f.rms = std::sqrt(ssr / n);
  // With centred dates the offset and the slope are uncorrelated: var(offset) = s²/n.
  const double s2 = n > 2 ? ssr / (n - 2) : std::nan("");
  f.sigma = {std::sqrt(s2 / n), t->std_error};
  f.cov = {s2 / n, 0, 0, n > 2 ? t->std_error * t->std_error : std::nan("")};
  return f;
}

}  // namespace

int model_terms(const SeriesModelSpec& spec) {
  // Must equal the length of the row from model_design_row: a seasonal model with a step has 2 + 4
  // + 1 = 7 terms.
  return 2 + (spec.kind == SeriesModelKind::Seasonal ? 4 : 0) + (spec.step_ms ? 1 : 0);
}

std::vector<double> model_design_row(const SeriesModelSpec& spec, double x_ms, double t0) {
  const double t = ms_to_years(x_ms);
  std::vector<double> row{1.0, t - t0};
  if (spec.kind == SeriesModelKind::Seasonal) {
    // The phase uses t, not t - t0, so the sine and cosine coefficients do not shift with the mean
    // date of the data.
    const double w = 2 * std::numbers::pi * t;
    row.insert(row.end(), {std::sin(w), std::cos(w), std::sin(2 * w), std::cos(2 * w)});
  }
  // The step stays the last column, because step() and step_sigma() read the last entry.
  if (spec.step_ms) row.push_back(x_ms >= *spec.step_ms ? 1.0 : 0.0);
  return row;
}

ModelFit fit_series_model(const std::vector<double>& x_ms, const SeriesValues& values, const SeriesModelSpec& spec) {
  std::vector<double> xs, ys;
  for (size_t i = 0; i < x_ms.size() && i < values.size(); ++i)
    if (values[i] && std::isfinite(*values[i]) && std::isfinite(x_ms[i])) {
      xs.push_back(x_ms[i]);
      ys.push_back(*values[i]);
    }
  const int n = int(xs.size());
  // The unfiltered arrays are passed on, as fit_trend leaves out the unusable dates itself; n is
  // the count after the same filter.
  if (spec.kind == SeriesModelKind::Linear && !spec.step_ms) return linear_fit(x_ms, values, spec, n);

  ModelFit f;
  f.spec = spec;
  f.terms = model_terms(spec);
  f.points = n;
  const int p = f.terms;
  // As many dates as terms is still accepted: the fit then has no residual freedom and its errors
  // are NaN.
  if (n < p) {
    f.status = FitStatus::NotEnoughDates;
    return f;
  }
  // Centred dates keep the velocity column on the scale of the data (decades from the epoch, days apart).
  for (double x : xs) f.t0 += ms_to_years(x);
  f.t0 /= n;
  std::vector<double> a(size_t(n) * size_t(p));
  for (int i = 0; i < n; ++i) {
    const std::vector<double> row = model_design_row(spec, xs[size_t(i)], f.t0);
    for (int j = 0; j < p; ++j) a[size_t(j) * size_t(n) + size_t(i)] = row[size_t(j)];
  }
  // A copy, because the factorisation overwrites it and the residuals below need the original
  // values.
  std::vector<double> qty = ys;
  if (!householder_qr(a, qty, n, p)) {
    f.status = FitStatus::Degenerate;
    return f;
  }
  auto r = [&](int i, int j) { return a[size_t(j) * size_t(n) + size_t(i)]; };
  f.coef.assign(size_t(p), 0);
  // Back substitution runs from the last term up, as each one needs those after it. With R = [2 1;
  // 0 4] and qty = (4, 8), the last is 8 / 4 = 2 and the first (4 - 2) / 2 = 1. The rank test has
  // already ruled out a zero diagonal.
  for (int i = p - 1; i >= 0; --i) {
    double s = qty[size_t(i)];
    for (int j = i + 1; j < p; ++j) s -= r(i, j) * f.coef[size_t(j)];
    f.coef[size_t(i)] = s / r(i, i);
  }
  // R⁻¹ (upper triangular), column by column; (AᵀA)⁻¹ = R⁻¹R⁻ᵀ.
  std::vector<double> rinv(size_t(p) * size_t(p), 0);
  // Unlike `a`, rinv is row-major. Each column is solved from its diagonal upwards; the R of the
  // example above gives [0.5 -0.125; 0 0.25].
  for (int c = 0; c < p; ++c)
    for (int i = c; i >= 0; --i) {
      double s = i == c ? 1.0 : 0.0;
      for (int j = i + 1; j <= c; ++j) s -= r(i, j) * rinv[size_t(j) * size_t(p) + size_t(c)];
      rinv[size_t(i) * size_t(p) + size_t(c)] = s / r(i, i);
    }
  // Residuals from the data, not from the rotated right-hand side: no rounding of Q in them.
  double ssr = 0;
  for (int i = 0; i < n; ++i) {
    const std::vector<double> row = model_design_row(spec, xs[size_t(i)], f.t0);
    double m = 0;
    for (int j = 0; j < p; ++j) m += row[size_t(j)] * f.coef[size_t(j)];
    const double res = ys[size_t(i)] - m;
    ssr += res * res;
  }
  f.rms = std::sqrt(ssr / n);
  const double s2 = n > p ? ssr / (n - p) : std::nan("");
  f.cov.assign(size_t(p) * size_t(p), 0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0;
      // Entries of R⁻¹ below the diagonal are zero, so the products start at the larger index.
      for (int k = std::max(i, j); k < p; ++k)
        s += rinv[size_t(i) * size_t(p) + size_t(k)] * rinv[size_t(j) * size_t(p) + size_t(k)];
      f.cov[size_t(i) * size_t(p) + size_t(j)] = s2 * s;
    }
  f.sigma.resize(size_t(p));
  for (int j = 0; j < p; ++j) f.sigma[size_t(j)] = std::sqrt(f.cov[size_t(j) * size_t(p) + size_t(j)]);
  f.status = FitStatus::Ok;
  return f;
}

double ModelFit::_amplitude(int first) const {
  // `first` is the index of the sine coefficient, with the cosine right after it. The size test
  // also covers a failed fit, whose coefficients are empty.
  if (!seasonal() || coef.size() < size_t(first) + 2) return 0;
  return std::hypot(coef[size_t(first)], coef[size_t(first) + 1]);
}

double ModelFit::_amplitude_sigma(int first) const {
  if (!seasonal() || coef.size() < size_t(first) + 2) return std::nan("");
  const double a = coef[size_t(first)], b = coef[size_t(first) + 1], amp = std::hypot(a, b);
  const size_t p = size_t(terms), i = size_t(first), j = i + 1;
  // The propagation divides by the amplitude, so at zero it has no defined result.
  if (!(amp > 0)) return std::nan("");
  // The gradient of the amplitude is (a, b) / amp. For a = 3, b = 4, variances 0.01 and 0.04 and
  // no covariance: (0.09 + 0.64) / 25 = 0.0292, an error of about 0.171.
  const double var = (a * a * cov[i * p + i] + b * b * cov[j * p + j] + 2 * a * b * cov[i * p + j]) / (amp * amp);
  return std::sqrt(var);
}

std::optional<double> ModelFit::step() const {
  if (!has_step() || !ok()) return std::nullopt;
  return coef.back();
}

std::optional<double> ModelFit::step_sigma() const {
  if (!has_step() || !ok()) return std::nullopt;
  return sigma.back();
}

double ModelFit::value_at(double x_ms) const {
  // NaN marks a failed fit here; a sum over its empty coefficients would look like a real value of
  // 0.
  if (!ok()) return std::nan("");
  const std::vector<double> row = model_design_row(spec, x_ms, t0);
  double v = 0;
  for (size_t j = 0; j < row.size() && j < coef.size(); ++j) v += row[j] * coef[j];
  return v;
}

namespace {

QString with_error(double v, double e, const QString& unit) {
  QString s = fixed_text(v, 3);
  // An undefined error is left out together with its sign, which leaves "1.234 cm/年".
  if (std::isfinite(e)) s += QStringLiteral(" ± ") + fixed_text(e, 3);
  return s + unit;
}

QString no_fit_reason(const ModelFit& fit) {
  if (fit.status == FitStatus::NotEnoughDates)
    return QStringLiteral("日付が足りません（値のある日付 %1，必要 %2）").arg(fit.points).arg(fit.terms);
  return fit.has_step() ? QStringLiteral("当てはめできません（段差の日付が値のある日付の範囲外です）")
                        : QStringLiteral("当てはめできません（値のある日付が全て同じです）");
}

}  // namespace

QString format_model_velocity(const ModelFit& fit) {
  if (!fit.ok()) return no_fit_reason(fit);
  return with_error(fit.velocity(), fit.velocity_sigma(), QStringLiteral(" cm/年"));
}

QString format_model_fit(const ModelFit& fit) {
  if (!fit.ok()) return no_fit_reason(fit);
  QStringList lines;
  lines << QStringLiteral("速度: ") + format_model_velocity(fit);
  if (fit.seasonal()) {
    lines << QStringLiteral("年周振幅: ") +
                 with_error(fit.annual_amplitude(), fit.annual_amplitude_sigma(), QStringLiteral(" cm"));
    lines << QStringLiteral("半年周振幅: ") +
                 with_error(fit.semiannual_amplitude(), fit.semiannual_amplitude_sigma(), QStringLiteral(" cm"));
  }
  // step_sigma() holds a value whenever step() does, since both test the same conditions.
  if (const auto s = fit.step())
    lines << QStringLiteral("段差: ") + with_error(*s, *fit.step_sigma(), QStringLiteral(" cm"));
  lines << QStringLiteral("残差RMS: ") + fixed_text(fit.rms, 3) + QStringLiteral(" cm");
  return lines.join(QLatin1Char('\n'));
}

QString format_model_legend(const ModelFit& fit) {
  QString s = format_model_velocity(fit);
  // For a failed fit the text so far is the reason, and it stands alone.
  if (!fit.ok()) return s;
  if (fit.seasonal())
    s += QStringLiteral("\n年周振幅 ") + fixed_text(fit.annual_amplitude(), 3) + QStringLiteral(" cm");
  if (const auto st = fit.step()) s += QStringLiteral("\n段差 ") + fixed_text(*st, 3) + QStringLiteral(" cm");
  return s;
}
