#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>

inline const QString DEFAULT_PALETTE = QStringLiteral("default");

// The colour scale of one product kind: palette, reversed, doubled and the manual ends (absent:
// automatic). Member order is also the order of the members in the settings file.
struct SettingRowValues {
  QString palette = DEFAULT_PALETTE;
  bool reversed = false;
  bool doubled = false;
  // Manual ends may hold a fraction (a deformation of ±0.5 cm needs one).
  std::optional<double> max_value;
  std::optional<double> min_value;

  bool operator==(const SettingRowValues&) const = default;

  // One parsed JSON value as an optional integer; never fails (see the .cpp for the accepted forms).
  static std::optional<int64_t> _int_or_none(const nlohmann::ordered_json& value);
  // One parsed JSON value as an optional finite number, fraction kept; never fails (see the .cpp).
  static std::optional<double> _number_or_none(const nlohmann::ordered_json& value);
  // A range end as the file writes it: a whole number as an integer, so that files with whole
  // ends read and write back byte for byte; any other number as the shortest text that reads back.
  static nlohmann::ordered_json _number_json(double value);
  // Throws SettingsError with the first failing check's message.
  static SettingRowValues from_dict(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_dict() const;
};
