#pragma once

#include "system_settings.h"

#include <QJsonObject>

// Windows of the viewer tests: small display tiles, no debug outlines, the default tile server
// and no proxy configuration (their tile workers end at once).
inline SystemSettings small_tile_settings() {
  QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
  o.insert(QStringLiteral("tilesize"), QStringLiteral("256"));
  o.insert(QStringLiteral("debug"), QStringLiteral("0"));
  return SystemSettings(o);
}
