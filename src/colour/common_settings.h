#pragma once

#include "setting_row_spec.h"
#include "setting_row_values.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <utility>
#include <vector>

// The application-wide choices every window starts from: the background map type and one colour
// scale row per product kind. Copies are values (a window's copy never shows another's changes).
class CommonSettings {
 public:
  using Row = std::pair<QString, SettingRowValues>;

  QString map_type = DEFAULT_MAP_TYPE_OPTIONS().first();
  // Row id → values, in insertion order (the order in which the file lists them).
  std::vector<Row> rows;

  // The row of `id`, or null.
  const SettingRowValues* row(const QString& id) const;
  // Replaces the row of `id` in place, or appends it.
  void set_row(const QString& id, const SettingRowValues& values);

  // Same map type and the same ids with equal values; the order of the rows does not count.
  bool operator==(const CommonSettings& other) const;

  // Throws SettingsError with the first failing check's message. The result is not normalised.
  static CommonSettings from_dict(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_dict() const;
  // A copy with a known map type and exactly the rows of ALL_ROW_SPECS, in that order.
  CommonSettings normalized() const;
};

// Every row at its defaults, map type "標準地図".
CommonSettings default_settings();
