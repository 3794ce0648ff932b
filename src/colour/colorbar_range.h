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
