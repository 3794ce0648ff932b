#pragma once

#include "series_analysis.h"

#include <QString>

#include <optional>
#include <vector>

// Least-squares models of one charted series beyond the straight line: a linear trend, optionally
// with annual and semi-annual terms, optionally with a step (a jump at a chosen date, e.g. an
// earthquake or an antenna change). Pure arithmetic on dated values, no widgets.
//
// The model, with t the date in Julian years since the epoch and t0 the mean date of the values:
//   v(t) = offset + velocity·(t − t0)
//          [+ a1·sin 2πt + b1·cos 2πt + a2·sin 4πt + b2·cos 4πt]   (seasonal)
//          [+ step·H(t − t_step)]                                   (step; H = 1 from the step date on)
// Standard errors come from the residuals: s² = Σr² / (n − p), covariance s²·(AᵀA)⁻¹.

enum class SeriesModelKind { Linear, Seasonal };

struct SeriesModelSpec {
  SeriesModelKind kind = SeriesModelKind::Linear;
  // The step's date in milliseconds since the epoch; a date on or after it takes the step.
  std::optional<double> step_ms;
  bool operator==(const SeriesModelSpec&) const = default;
};

enum class FitStatus {
  Ok,
  NotEnoughDates,  // fewer usable dates than terms of the model
  Degenerate,      // terms that the dates cannot tell apart (all dates equal, a step outside the dates)
};

struct ModelFit {
  FitStatus status = FitStatus::NotEnoughDates;
  SeriesModelSpec spec;
  int points = 0;  // dates used in the fit
  int terms = 0;   // columns of the model
  double t0 = 0;   // mean date of the fit, years since the epoch
  // Coefficients in the order offset, velocity, [a1, b1, a2, b2], [step]; their standard errors
  // (NaN when the fit has no residual freedom) and the covariance, row-major terms × terms.
  std::vector<double> coef, sigma, cov;
  double rms = 0;  // root mean square of the residuals, √(Σr² / n)

  bool ok() const { return status == FitStatus::Ok; }
  bool seasonal() const { return spec.kind == SeriesModelKind::Seasonal; }
  bool has_step() const { return spec.step_ms.has_value(); }
  double velocity() const { return coef.size() > 1 ? coef[1] : 0; }
  double velocity_sigma() const { return sigma.size() > 1 ? sigma[1] : std::nan(""); }
  // Amplitudes of the annual and semi-annual terms (0 without the seasonal terms) and their
  // standard errors by first-order propagation.
  double annual_amplitude() const { return _amplitude(2); }
  double semiannual_amplitude() const { return _amplitude(4); }
  double annual_amplitude_sigma() const { return _amplitude_sigma(2); }
  double semiannual_amplitude_sigma() const { return _amplitude_sigma(4); }
  std::optional<double> step() const;
  std::optional<double> step_sigma() const;
  // The model's value at a date (milliseconds since the epoch).
  double value_at(double x_ms) const;

 private:
  double _amplitude(int first) const;
  double _amplitude_sigma(int first) const;
};

// One row of the model's design matrix.
std::vector<double> model_design_row(const SeriesModelSpec& spec, double x_ms, double t0);
int model_terms(const SeriesModelSpec& spec);

// Fits the model to the values; dates without a value, or with a value or date that is not
// finite, are left out. The linear model alone gives exactly fit_trend's velocity and error.
ModelFit fit_series_model(const std::vector<double>& x_ms, const SeriesValues& values, const SeriesModelSpec& spec);

// The fit's read-out, one quantity per line: 速度, 年周振幅, 半年周振幅, 段差, 残差RMS (the seasonal
// and step lines only for models that have them); or the reason there is no fit.
QString format_model_fit(const ModelFit& fit);
// The velocity line alone ("1.234 ± 0.056 cm/年"), or the short reason there is no fit.
QString format_model_velocity(const ModelFit& fit);
// The legend's lines under a series name: the velocity, then the seasonal amplitude and the step
// for models that have them ("1.234 ± 0.056 cm/年\n年周振幅 0.512 cm\n段差 -1.200 cm").
QString format_model_legend(const ModelFit& fit);
