/*
 * Converts one colour scale row from and to JSON. Reading is strict about names and about the
 * types of palette and flags, which throw SettingsError, but lenient about the two ends: whatever
 * cannot be read as a number becomes an empty optional, meaning automatic. Writing emits all five
 * members, with null for an automatic end, so that reading the result restores the same choice.
 */
#include "setting_row_values.h"

#include "decimal_text.h"
#include "settings_error.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using nlohmann::ordered_json;

namespace {

// The integers that a 64-bit value can hold; larger magnitudes read as automatic.
constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63

// qint64 and int64_t may be distinct C++ types of the same width, hence the explicit cast.
std::optional<int64_t> from_decimal_text(const std::string& text) {
  const std::optional<qint64> v = parse_decimal_int(QString::fromStdString(text));
  if (!v) return std::nullopt;
  return int64_t(*v);
}

}  // namespace

std::optional<double> SettingRowValues::_number_or_none(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case ordered_json::value_t::number_integer:
      return double(value.get<int64_t>());
    case ordered_json::value_t::number_unsigned:
      // Integers beyond 2^53 may be rounded to the nearest double here.
      return double(value.get<uint64_t>());
    case ordered_json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case ordered_json::value_t::string:
      // "NaN", "Infinity" and exponents are no decimal numbers.
      return parse_decimal_number(QString::fromStdString(value.get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
}

// Whole values are written without a fraction, so 3.0 becomes 3 while 2.5 stays 2.5. The magnitude
// test comes before the cast in the condition, which keeps the cast within the range of int64_t. A
// non-finite value stays a float, which the JSON library prints as null.
ordered_json SettingRowValues::_number_json(double value) {
  // Within ±2^53 every whole double is an exact integer.
  constexpr double EXACT = 9007199254740992.0;
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= EXACT)
    return ordered_json(int64_t(value));
  return ordered_json(value);
}

std::optional<int64_t> SettingRowValues::_int_or_none(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case ordered_json::value_t::number_integer:
      return value.get<int64_t>();
    case ordered_json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so ordinary positive numbers
      // arrive here. Without the test, 2^63 would turn negative in the cast.
      if (u > uint64_t(INT64_MAX)) return std::nullopt;
      return int64_t(u);
    }
    case ordered_json::value_t::number_float: {
      // Truncation goes towards zero: 2.7 gives 2 and -2.7 gives -2.
      const double d = std::trunc(value.get<double>());
      // The comparisons are uneven because -2^63 fits into int64_t and 2^63 does not. The test
      // must precede the cast, since converting a double outside the range is undefined behaviour.
      if (!std::isfinite(d) || d >= INT64_LIMIT || d < -INT64_LIMIT) return std::nullopt;
      return int64_t(d);
    }
    case ordered_json::value_t::string:
      return from_decimal_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

SettingRowValues SettingRowValues::from_dict(const ordered_json& value) {
  if (!value.is_object()) throw SettingsError(QStringLiteral("row value must be an object"));
  static const std::vector<std::string> known = {"doubled", "palette", "reversed", "max_value", "min_value"};
  std::vector<std::string> unknown;
  for (const auto& [k, v] : value.items())
    if (std::find(known.begin(), known.end(), k) == known.end()) unknown.push_back(k);
  if (!unknown.empty()) {
    // UTF-8 byte order is code-point order.
    std::sort(unknown.begin(), unknown.end());
    QStringList quoted;
    for (const auto& k : unknown) quoted << QLatin1Char('\'') + QString::fromStdString(k) + QLatin1Char('\'');
    throw SettingsError(QStringLiteral("unknown row keys: [%1]").arg(quoted.join(QStringLiteral(", "))));
  }
  SettingRowValues r;
  const auto palette = value.find("palette");
  // A null palette counts as absent and keeps the default, whereas null for either flag below
  // throws.
  if (palette != value.end() && !palette->is_null()) {
    if (!palette->is_string()) throw SettingsError(QStringLiteral("palette must be str"));
    r.palette = QString::fromStdString(palette->get<std::string>());
    // Trimming serves the test only; the stored name keeps its surrounding spaces.
    if (r.palette.trimmed().isEmpty()) throw SettingsError(QStringLiteral("palette must be non-empty str"));
  }
  const auto reversed = value.find("reversed");
  if (reversed != value.end()) {
    if (!reversed->is_boolean()) throw SettingsError(QStringLiteral("reversed must be bool"));
    r.reversed = reversed->get<bool>();
  }
  const auto doubled = value.find("doubled");
  if (doubled != value.end()) {
    if (!doubled->is_boolean()) throw SettingsError(QStringLiteral("doubled must be bool"));
    r.doubled = doubled->get<bool>();
  }
  // A present but unreadable end, such as "abc", overwrites the default with automatic. The two
  // ends are not compared, so a minimum above the maximum passes through.
  if (const auto mx = value.find("max_value"); mx != value.end()) r.max_value = _number_or_none(*mx);
  if (const auto mn = value.find("min_value"); mn != value.end()) r.min_value = _number_or_none(*mn);
  return r;
}

ordered_json SettingRowValues::to_dict() const {
  ordered_json o = ordered_json::object();
  o["palette"] = palette.toStdString();
  o["reversed"] = reversed;
  o["doubled"] = doubled;
  o["max_value"] = max_value ? _number_json(*max_value) : ordered_json(nullptr);
  o["min_value"] = min_value ? _number_json(*min_value) : ordered_json(nullptr);
  return o;
}
