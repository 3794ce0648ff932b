#pragma once

#include "setting_row_values.h"

#include <QString>

#include <optional>
#include <utility>

// The range a colour bar shows and the rendering uses, from a row's manual ends and the image's
// automatic range. Throws SettingsError when an automatic end has no automatic range to come from.
// No rounding: the callers round.
std::pair<double, double> compute_effective_colorbar_minmax(
    const std::optional<QString>& layer_key, const SettingRowValues& rs,
    const std::optional<std::pair<double, double>>& auto_minmax);

// The range that the colour bar and the rendering fall back on when the rule above fails: the
// manual ends where present; with none, ±3 for qe_qu and ±1 otherwise; a missing end mirrors the
// other; a maximum not above the minimum becomes the minimum plus 1.
std::pair<double, double> fallback_colorbar_minmax(const std::optional<QString>& layer_key, const SettingRowValues& rs);

// The range a scale shows and the rendering uses: the rule, or its fall-back when it fails. Typed
// (manual) ends are used exactly; automatic ends are rounded outward (minimum down, maximum up) to
// whole numbers.
std::pair<double, double> colorbar_scale_range(const std::optional<QString>& layer_key, const SettingRowValues& rs,
                                               const std::optional<std::pair<double, double>>& auto_minmax);
