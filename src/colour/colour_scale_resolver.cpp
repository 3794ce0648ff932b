/*
 * Decides which scale row and which automatic range apply to an image. Row lookups try the
 * window's own rows and then the normalised common settings; range lookups try the cache and then
 * the source. Lookups trim the key, so " dif " and "dif" lead to the same entry.
 */
#include "colour_scale_resolver.h"

ColourScaleResolver::ColourScaleResolver(CommonSettings common, RangeSource source)
    : _common(common.normalized()), _source(std::move(source)) {}

void ColourScaleResolver::set_override(const QString& key, const SettingRowValues& values) {
  _override_rows.insert(key.trimmed(), values);
}

bool ColourScaleResolver::clear_overrides() {
  if (_override_rows.isEmpty()) return false;
  _override_rows.clear();
  return true;
}

std::optional<SettingRowValues> ColourScaleResolver::effective_row(const QString& key_arg) const {
  const QString key = key_arg.trimmed();
  if (key.isEmpty()) return std::nullopt;
  if (const auto it = _override_rows.constFind(key); it != _override_rows.constEnd()) return *it;
  if (const SettingRowValues* row = _common.row(key)) return *row;
  return std::nullopt;
}

SettingRowValues ColourScaleResolver::initial_row(const QString& key) const {
  return effective_row(key).value_or(SettingRowValues{});
}

std::optional<std::pair<double, double>> ColourScaleResolver::automatic_range(const QString& path,
                                                                              const QString& key_arg) {
  if (path.isEmpty() || !_source) return std::nullopt;
  const QPair<QString, QString> cache_key{path, key_arg.trimmed()};
  if (const auto it = _image_minmax_cache.constFind(cache_key); it != _image_minmax_cache.constEnd()) return *it;
  const RangeReading found = _source(cache_key.first, cache_key.second);
  // A successful reading without a range is stored as an empty optional, so the lookup above can
  // tell "has none" from "not asked yet". A failed reading leaves no entry, which is what makes
  // the next call try again.
  if (found.read) _image_minmax_cache.insert(cache_key, found.range);
  return found.range;
}

bool ColourScaleResolver::knows_range(const QString& path, const QString& key) const {
  return _image_minmax_cache.contains({path, key.trimmed()});
}
