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
  std::optional<int64_t> max_value;
  std::optional<int64_t> min_value;

  bool operator==(const SettingRowValues&) const = default;

  // One parsed JSON value as an optional integer; never fails (see the .cpp for the accepted forms).
  static std::optional<int64_t> _int_or_none(const nlohmann::ordered_json& value);
  // Throws SettingsError with the first failing check's message.
  static SettingRowValues from_dict(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_dict() const;
};
