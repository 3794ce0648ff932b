#pragma once

#include <QString>

// The unit of the values of each kind of layer, by the layer key of its settings row (dif, unw,
// ts, ar_dr, qe_qu, other). Every place that names a unit takes it from here: the read-out, the
// colour bar and its settings, the chart's axis, legend and tooltips, and the exported tables, so
// that one kind never reads in two units.
namespace value_unit {

// Displacement: interferograms (their phase read as the displacement it stands for), unwrapped
// phase and time-series dates.
QString displacement();
// Displacement velocity: the velocity products, and the trend fitted to a time series.
QString velocity();
// The unit of `layer_key`; empty for a key without one (other) or unknown.
QString of_layer(const QString& layer_key);
// "{title} [{unit}]", or the title alone without a unit.
QString titled(const QString& title, const QString& unit);

}  // namespace value_unit
