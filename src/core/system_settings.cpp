#include "system_settings.h"

#include "log.h"
#include "path_utils.h"
#include "user_file.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <stdexcept>

QJsonObject DEFAULT_SYSTEM_SETTINGS() {
  return QJsonObject{
      {QStringLiteral("tilesize"), QStringLiteral("2048")},
      {QStringLiteral("orvel_timer"), QStringLiteral("5000")},
      {QStringLiteral("network_timer"), QStringLiteral("5000")},
      {QStringLiteral("cache_timer"), QStringLiteral("300000")},
      {QStringLiteral("debug"), QStringLiteral("1")},
      {QStringLiteral("vpfactor"), QStringLiteral("1.0")},
      {QStringLiteral("tile_server"), QStringLiteral("https://tiles.invalid")},
  };
}

namespace {

std::optional<double> as_number(const QJsonValue& v) {
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
  if (v.isString()) {
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

std::optional<int> as_int(const QJsonValue& v) {
  if (v.isString()) {
    bool ok = false;
    const int i = v.toString().trimmed().toInt(&ok);
    if (ok) return i;
  }
  const auto d = as_number(v);
  if (d && *d >= INT32_MIN && *d <= INT32_MAX && std::floor(*d) == *d) return int(*d);
  return std::nullopt;
}

// What a numeric setting may hold. A value the program cannot work with (a tile of a few pixels or
// of gigabytes, a timer firing hundreds of times a second) is as wrong as one that is no number.
struct Range {
  const char* key;
  bool integer;
  double low, high;
};

constexpr Range RANGES[] = {
    {"tilesize", true, 256, 8192},
    {"orvel_timer", true, 200, 3600000},
    // The exit waits for one probe: its time-out stays below a minute.
    {"network_timer", false, 200, 60000},
    {"cache_timer", true, 200, 86400000},
    // Any integer: non-zero turns the outlines on.
    {"debug", true, INT32_MIN, INT32_MAX},
};

// Replaces every unusable numeric member by its default, with one WARNING for each, so that the
// readers below never meet one again.
void sanitise(QJsonObject& values) {
  const QJsonObject defaults = DEFAULT_SYSTEM_SETTINGS();
  for (const Range& r : RANGES) {
    const QString key = QString::fromLatin1(r.key);
    if (!values.contains(key)) {
      values.insert(key, defaults.value(key));
      continue;
    }
    const QJsonValue v = values.value(key);
    std::optional<double> d;
    if (r.integer) {
      if (const auto i = as_int(v)) d = *i;
    } else {
      d = as_number(v);
    }
    if (!d) {
      MLOG_WARNING(QStringLiteral("system.json: invalid value for '%1', using the default").arg(key));
    } else if (*d < r.low || *d > r.high) {
      MLOG_WARNING(QStringLiteral("system.json: value %1 for '%2' is outside %3 … %4, using the default")
                       .arg(*d, 0, 'g', 17)
                       .arg(key)
                       .arg(r.low, 0, 'g', 17)
                       .arg(r.high, 0, 'g', 17));
    } else {
      continue;
    }
    values.insert(key, defaults.value(key));
  }
  // The band around the view is clamped to 0 … 1 when read; a value that is no number at all
  // takes the default here, and one outside the clamp is worth a word.
  const QString vp = QStringLiteral("vpfactor");
  if (!values.contains(vp)) {
    values.insert(vp, defaults.value(vp));
  } else if (const auto d = as_number(values.value(vp))) {
    if (*d < 0.0 || *d > 1.0)
      MLOG_WARNING(
          QStringLiteral("system.json: value %1 for 'vpfactor' is outside 0 … 1, clamped").arg(*d, 0, 'g', 17));
  } else {
    MLOG_WARNING(QStringLiteral("system.json: invalid value for 'vpfactor', using the default"));
    values.insert(vp, defaults.value(vp));
  }
}

}  // namespace

SystemSettings::SystemSettings() : _values(DEFAULT_SYSTEM_SETTINGS()) {}
SystemSettings::SystemSettings(QJsonObject values) : _values(std::move(values)) {
  sanitise(_values);
}

int SystemSettings::get_int(const QString& key) const {
  if (const auto i = as_int(_values.value(key))) return *i;
  MLOG_WARNING(QStringLiteral("system.json: invalid value for '%1', using the default").arg(key));
  return as_int(DEFAULT_SYSTEM_SETTINGS().value(key)).value_or(0);
}

double SystemSettings::get_double(const QString& key) const {
  if (const auto d = as_number(_values.value(key))) return *d;
  MLOG_WARNING(QStringLiteral("system.json: invalid value for '%1', using the default").arg(key));
  return as_number(DEFAULT_SYSTEM_SETTINGS().value(key)).value_or(0.0);
}

double SystemSettings::vpfactor() const {
  return std::clamp(get_double(QStringLiteral("vpfactor")), 0.0, 1.0);
}

std::optional<QJsonObject> SystemSettings::proxies() const {
  const QJsonValue v = _values.value(QStringLiteral("proxies"));
  if (!v.isObject()) return std::nullopt;
  return v.toObject();
}

QString SystemSettings::tile_server() const {
  QJsonValue v = _values.value(QStringLiteral("tile_server"));
  if (!v.isString() || v.toString().trimmed().isEmpty()) {
    MLOG_WARNING(QStringLiteral("system.json: invalid value for 'tile_server', using the default"));
    v = DEFAULT_SYSTEM_SETTINGS().value(QStringLiteral("tile_server"));
  }
  QString s = v.toString().trimmed();
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

SystemSettings parse_system_settings(const QByteArray& text) {
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
  if (err.error != QJsonParseError::NoError) throw std::runtime_error(err.errorString().toStdString());
  if (!doc.isObject()) throw std::runtime_error("system.json does not hold a JSON object");
  QJsonObject merged = DEFAULT_SYSTEM_SETTINGS();
  const QJsonObject file = doc.object();
  for (auto it = file.begin(); it != file.end(); ++it) merged.insert(it.key(), it.value());
  return SystemSettings(merged);
}

SystemSettings load_system_settings(const QString& path) {
  try {
    constexpr qint64 MAX_BYTES = 1024 * 1024;  // a hand-edited settings file is a few hundred bytes
    const user_file::Content file = user_file::read(path, MAX_BYTES);
    if (file.outcome == user_file::Outcome::Missing) throw std::runtime_error(("no file " + path).toStdString());
    if (!file.ok()) throw std::runtime_error((path + ": " + file.reason).toStdString());
    return parse_system_settings(file.bytes);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Failed to load settings/system.json. Falling back to DEFAULT_SYSTEM_SETTINGS."), e);
    return SystemSettings();
  }
}

SystemSettings load_system_settings() {
  return load_system_settings(cfg_temp_dir(QStringLiteral("settings")) + QStringLiteral("/system.json"));
}
