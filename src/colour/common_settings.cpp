/*
 * Holds the map type and the scale rows, and converts them from and to JSON. from_dict checks
 * structure and types but accepts any map type text and any row id; normalized then replaces an
 * unknown map type, drops unknown rows and fills in absent ones. Code that needs a row for each
 * known id therefore has to work on a normalised copy.
 */
#include "common_settings.h"

#include "settings_error.h"

#include <QStringList>

#include <algorithm>
#include <string>

using nlohmann::ordered_json;

// The pointer leads into the vector: a later set_row that appends can move the rows and leave it
// dangling.
const SettingRowValues* CommonSettings::row(const QString& id) const {
  for (const auto& [k, v] : rows)
    if (k == id) return &v;
  return nullptr;
}

void CommonSettings::set_row(const QString& id, const SettingRowValues& values) {
  for (auto& [k, v] : rows)
    if (k == id) {
      v = values;
      return;
    }
  rows.emplace_back(id, values);
}

// Equal counts plus a lookup in one direction are enough as long as no id occurs twice, which
// set_row ensures.
bool CommonSettings::operator==(const CommonSettings& other) const {
  if (map_type != other.map_type || rows.size() != other.rows.size()) return false;
  for (const auto& [k, v] : rows) {
    const SettingRowValues* o = other.row(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

CommonSettings CommonSettings::from_dict(const ordered_json& value) {
  if (!value.is_object()) throw SettingsError(QStringLiteral("settings json must be an object"));
  std::vector<std::string> unknown;
  for (const auto& [k, v] : value.items())
    if (k != "map_type" && k != "rows") unknown.push_back(k);
  if (!unknown.empty()) {
    // Sorting makes the message independent of the order in the file: "b" before "a" still reads
    // ['a', 'b'].
    std::sort(unknown.begin(), unknown.end());
    QStringList quoted;
    for (const auto& k : unknown) quoted << QLatin1Char('\'') + QString::fromStdString(k) + QLatin1Char('\'');
    throw SettingsError(QStringLiteral("unknown settings keys: [%1]").arg(quoted.join(QStringLiteral(", "))));
  }
  CommonSettings s;
  if (const auto mt = value.find("map_type"); mt != value.end()) {
    if (!mt->is_string()) throw SettingsError(QStringLiteral("map_type must be str"));
    s.map_type = QString::fromStdString(mt->get<std::string>());
  }
  if (const auto rows = value.find("rows"); rows != value.end()) {
    if (!rows->is_object()) throw SettingsError(QStringLiteral("rows must be an object"));
    // JSON member names are always strings, so "rows keys must be str" cannot arise here.
    for (const auto& [k, v] : rows->items()) {
      const QString id = QString::fromStdString(k);
      const auto spec = row_spec(id);
      // A known row that omits "doubled" takes the value of its spec, for example true for "dif".
      // A value that is no object goes to the other branch, where the row's own from_dict rejects
      // it.
      if (v.is_object() && !v.contains("doubled") && spec) {
        ordered_json filled = v;
        filled["doubled"] = spec->doubled;
        s.set_row(id, SettingRowValues::from_dict(filled));
      } else {
        s.set_row(id, SettingRowValues::from_dict(v));
      }
    }
  }
  return s;
}

ordered_json CommonSettings::to_dict() const {
  ordered_json o = ordered_json::object();
  o["map_type"] = map_type.toStdString();
  ordered_json r = ordered_json::object();
  for (const auto& [k, v] : rows) r[k.toStdString()] = v.to_dict();
  o["rows"] = std::move(r);
  return o;
}

CommonSettings CommonSettings::normalized() const {
  CommonSettings n;
  n.map_type = DEFAULT_MAP_TYPE_OPTIONS().contains(map_type) ? map_type : DEFAULT_MAP_TYPE_OPTIONS().first();
  for (const auto& spec : DEFAULT_ROW_SPECS()) {
    SettingRowValues v = default_row_values_for_spec(spec);
    if (const SettingRowValues* given = row(spec.id)) {
      v = *given;
      // The flag belongs to the product kind, so a stored value that differs from the spec is
      // overruled.
      v.doubled = spec.doubled;
    }
    n.rows.emplace_back(spec.id, v);
  }
  for (const auto& spec : HIDDEN_ROW_SPECS()) n.rows.emplace_back(spec.id, default_row_values_for_spec(spec));
  return n;
}

CommonSettings default_settings() {
  return CommonSettings{}.normalized();
}
