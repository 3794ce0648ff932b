#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// Built-in defaults; every one is a JSON string, converted by its reader.
QJsonObject DEFAULT_SYSTEM_SETTINGS();

// The system settings: settings/system.json laid over the defaults, read once, then read-only.
class SystemSettings {
 public:
  SystemSettings();  // the defaults alone
  explicit SystemSettings(QJsonObject values);

  const QJsonObject& values() const { return _values; }
  bool contains(const QString& key) const { return _values.contains(key); }
  QJsonValue value(const QString& key) const { return _values.value(key); }

  // Readers convert a string or a number; an unconvertible value logs a WARNING naming the key
  // and gives the default's value.
  int get_int(const QString& key) const;
  double get_double(const QString& key) const;

  int tilesize() const { return get_int(QStringLiteral("tilesize")); }
  int orvel_timer() const { return get_int(QStringLiteral("orvel_timer")); }
  double network_timer() const { return get_double(QStringLiteral("network_timer")); }
  int cache_timer() const { return get_int(QStringLiteral("cache_timer")); }
  bool debug() const { return get_int(QStringLiteral("debug")) != 0; }
  double vpfactor() const;  // clamped to 0 … 1
  // The proxy configuration object, or nothing (then no HTTP session can be made).
  std::optional<QJsonObject> proxies() const;
  // Scheme and host of the tile server, without a trailing slash.
  QString tile_server() const;

 private:
  QJsonObject _values;
};

// Reads settings/system.json of the per-user settings folder. Never fails.
SystemSettings load_system_settings();
// The text of a system.json laid over the defaults; throws std::runtime_error when it is not a
// JSON object.
SystemSettings parse_system_settings(const QByteArray& text);
// Same as load_system_settings(), from an explicit file (tests).
SystemSettings load_system_settings(const QString& path);
