#pragma once

#include "common_settings.h"
#include "setting_row_values.h"

#include <QHash>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

// What a window's colour scale is made of, without the window: the window's own rows (chosen in
// its colour bar dialog) over its copy of the common settings, and the automatic range of each
// image, computed once per (path, layer key) for the window's lifetime. Where a range comes from
// (a band already in memory, or the file) is the source the window gives; the resolver only
// decides when to ask.
class ColourScaleResolver {
 public:
  // What a source found for one image: whether it could be read at all, and its automatic range
  // (absent when the image has none).
  struct RangeReading {
    bool read = false;
    std::optional<std::pair<double, double>> range;
  };
  using RangeSource = std::function<RangeReading(const QString& path, const QString& key)>;

  explicit ColourScaleResolver(CommonSettings common = {}, RangeSource source = {});

  // The window's copy of the common settings (always normalised).
  const CommonSettings& common() const { return _common; }
  void set_common(const CommonSettings& settings) { _common = settings.normalized(); }

  // The window's own rows by layer key; they win over the common rows.
  const QMap<QString, SettingRowValues>& overrides() const { return _override_rows; }
  void set_override(const QString& key, const SettingRowValues& values);
  void set_overrides(const QMap<QString, SettingRowValues>& rows) { _override_rows = rows; }
  // Drops every own row; true when there was one.
  bool clear_overrides();

  // The row that applies to `key`: the window's own, else the common one; none for an empty or
  // unknown key.
  std::optional<SettingRowValues> effective_row(const QString& key) const;
  // What the colour bar dialog starts from: the row that applies, else the default row.
  SettingRowValues initial_row(const QString& key) const;

  void set_range_source(RangeSource source) { _source = std::move(source); }
  // The automatic range of `path` for `key` (trimmed): asked of the source once, then remembered,
  // an absent range included. An image that could not be read is asked for again next time. None
  // for an empty path or without a source.
  std::optional<std::pair<double, double>> automatic_range(const QString& path, const QString& key);
  // Whether the range of (path, key) is already known.
  bool knows_range(const QString& path, const QString& key) const;
  // Forgets every remembered range (the next request asks the source again).
  void forget_ranges() { _image_minmax_cache.clear(); }

 private:
  CommonSettings _common;
  QMap<QString, SettingRowValues> _override_rows;
  RangeSource _source;
  QHash<QPair<QString, QString>, std::optional<std::pair<double, double>>> _image_minmax_cache;
};
